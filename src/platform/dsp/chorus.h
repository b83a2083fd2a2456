// Chorus: copies of the sound delayed by 0..40 ms and swept by a slow LFO,
// thickening it; feedback adds resonance.
// Centre delay 0..20 ms; the core is shared with the other modulated-delay
// effect (modulated_delay.h).
#pragma once

#include "platform/dsp/effect.h"
#include "platform/dsp/modulated_delay.h"

namespace velmora::dsp {

class Chorus {
 public:
  static constexpr double kMaxDelayMs = 20.0;  // top of the centre-delay range

  void prepare(double sampleRate, int maxBlock, int numChannels);  // [main thread]
  void setParams(const ds::ChorusParams& params);                  // [audio thread]
  void process(const Block& block) { core_.process(block); }       // [audio thread]
  void reset() { core_.reset(); }                                  // [audio thread]

 private:
  ModulatedDelay core_{kMaxDelayMs};
};

}  // namespace velmora::dsp
