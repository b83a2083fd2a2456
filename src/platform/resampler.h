// Sample-rate conversion of a buffer's sound to its output's rate.
//
// When the two rates stand in a ratio L/M with a small L (44.1 <-> 48 kHz is
// 160/147, doubling 2/1, halving 1/2, 32 -> 48 kHz 3/2), a polyphase FIR
// filter does it: a Kaiser-windowed sinc designed once in prepare(), one
// row of taps per output phase, so that every output frame is one dot
// product over the input (no interpolation between phases, no per-frame
// design). It passes 0 to 91 % of the lower rate's Nyquist frequency flat,
// and rejects by about 120 dB every image or alias that would land in that
// band; only what lies in the transition band (91 to 109 %) can fold, and
// it folds to above 91 %.
//
// L is at most kMaxPhases (every pair of the usual rates from 8 to 192 kHz
// but 11.025 kHz to 192 kHz), and a phase at most 1024 taps (downsampling
// by up to about 11.8). Other ratios go to libsamplerate's band-limited
// sinc converter (SRC_SINC_FASTEST: flat to 80 % of the lower Nyquist
// frequency).
#pragma once

#include <vector>

#include "platform/result.h"

struct SRC_STATE_tag;

namespace velmora::ds::engine {

class Resampler {
 public:
  // How the conversion is done. Auto picks Polyphase when the ratio allows
  // it, else SincFastest; the others force one (for comparisons).
  enum class Method { Auto, Polyphase, SincFastest, SincMedium };

  // Largest L (output phases) of a ratio L/M the polyphase filter takes.
  static constexpr int kMaxPhases = 1280;

  Resampler();
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // [main] Sets up a converter from inRateHz to outRateHz for interleaved
  // frames of `channels` samples (1 or 2 for the polyphase filter); designs
  // the filter and allocates all its memory.
  Status prepare(int channels, int inRateHz, int outRateHz, Method method = Method::Auto);

  // [audio] Converts up to inFrames input frames into at most outFrames
  // output frames; reports how many of each it used and made. The converter
  // keeps a short history, so it may take input before giving output; with
  // input and room for output it always uses or makes at least one frame.
  void process(const float* in, long inFrames, float* out, long outFrames, long& usedFrames, long& madeFrames);

  // [audio] Forgets the history (after a cut in the sound).
  void reset();

  Method method() const { return method_; }   // the one prepare() chose
  int tapsPerPhase() const { return taps_; }  // 0 unless Polyphase

 private:
  void takeInput(const float* in, long frames);
  void makeFrame(float* out);

  Method method_ = Method::Auto;
  int channels_ = 0;

  // Polyphase filter. Output frame n stands at input time n * M / L: input
  // frame `base_ + taps_ / 2 - 1` of the history plus phase_ / L.
  int phases_ = 0;                   // L
  int stepWhole_ = 0;                // M / L: whole input frames per output frame
  int stepPhase_ = 0;                // M % L
  int taps_ = 0;                     // per phase, a multiple of 8
  std::vector<float> coefficients_;  // phases_ rows of taps_, each row in input order
  std::vector<float> history_[2];    // planar input; taps_ + kInputRoom frames
  int filled_ = 0;                   // frames in history_
  int base_ = 0;                     // first history frame under the next output's taps
  int phase_ = 0;                    // 0 .. phases_ - 1

  // libsamplerate.
  SRC_STATE_tag* state_ = nullptr;
  double ratio_ = 1.0;  // output frames per input frame
};

}  // namespace velmora::ds::engine
