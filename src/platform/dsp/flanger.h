// Flanger: a short delay (0..8 ms) swept by an LFO and mixed with the dry
// sound, a moving comb filter; feedback sharpens its teeth.
// Centre delay 0..4 ms; the core is shared with the other modulated-delay
// effect (modulated_delay.h).
#pragma once

#include "platform/dsp/effect.h"
#include "platform/dsp/modulated_delay.h"

namespace velmora::dsp {

class Flanger {
 public:
  static constexpr double kMaxDelayMs = 4.0;  // top of the centre-delay range

  void prepare(double sampleRate, int maxBlock, int numChannels);  // [main thread]
  void setParams(const ds::FlangerParams& params);                 // [audio thread]
  void process(const Block& block) { core_.process(block); }       // [audio thread]
  void reset() { core_.reset(); }                                  // [audio thread]

 private:
  ModulatedDelay core_{kMaxDelayMs};
};

}  // namespace velmora::dsp
