// Sample-rate conversion of a buffer's sound to its output's rate, with
// libsamplerate's band-limited sinc converter (SRC_SINC_FASTEST: about 97 dB
// signal-to-noise, flat to 80 % of the lower Nyquist frequency).
#pragma once

#include "platform/result.h"

struct SRC_STATE_tag;

namespace velmora::ds::engine {

class Resampler {
 public:
  Resampler() = default;
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // [main] Sets up a converter from inRateHz to outRateHz for interleaved
  // frames of `channels` samples; allocates all its memory.
  Status prepare(int channels, int inRateHz, int outRateHz);

  // [audio] Converts up to inFrames input frames into at most outFrames
  // output frames; reports how many of each it used and made. The converter
  // keeps a short history, so it may take input before giving output.
  void process(const float* in, long inFrames, float* out, long outFrames, long& usedFrames,
               long& madeFrames);

  // [audio] Forgets the history (after a cut in the sound).
  void reset();

 private:
  SRC_STATE_tag* state_ = nullptr;
  double ratio_ = 1.0;  // output frames per input frame
};

}  // namespace velmora::ds::engine
