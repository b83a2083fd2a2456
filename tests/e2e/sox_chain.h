// SoX's nearest counterparts of the eight effects with their defaults, in
// the order of the platform's catalogue: the peer in the cost figures.
#pragma once

#include <string>
#include <vector>

namespace velmora::test {

inline const std::vector<std::string> kSoxChain = {"echo",      "0.8",      "0.6",
                                                   "500",       "0.5",  // echo
                                                   "chorus",    "0.5",      "0.9",
                                                   "25",        "0.4",      "1.1",
                                                   "1.6",       "-s",               // chorus (SoX: > 20 ms)
                                                   "overdrive", "18",       "15",   // distortion
                                                   "tremolo",   "20",       "100",  // gargle
                                                   "equalizer", "8000",     "1o",
                                                   "0",       // parameq
                                                   "reverb",  // waves
                                                   "compand",   "0.01,0.2", "-60,-60,-20,-20,0,-13.33",
                                                   "0",         "-90",      "0.004",  // compressor
                                                   "flanger",   "2",        "2",
                                                   "-50",       "50",       "0.25",
                                                   "sine",      "50",       "lin"};  // flanger

}  // namespace velmora::test
