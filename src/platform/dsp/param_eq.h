// Parametric EQ: one peaking band (RBJ), applied to every channel.
//
//   center     Hz, 80..16000 (at most a third of the rate)
//   bandwidth  semitones, 1..36 (octaves = semitones / 12)
//   gain       dB, -15..15; 0 passes the input unchanged
//
// Changes glide over 20 ms; coefficients follow every kChunkFrames frames.
#pragma once

#include "platform/dsp/biquad.h"
#include "platform/dsp/effect.h"
#include "platform/dsp/smoother.h"

namespace velmora::dsp {

class ParamEq : public EffectBase<ParamEq, ds::ParamEQParams> {
 public:
  void process(const Block& block);  // [audio thread]
  void reset();                      // [audio thread]

 private:
  friend EffectBase;
  void setUp(double sampleRate, int maxBlock, int numChannels);  // [main thread] from prepare()
  void setTargets(const ds::ParamEQParams& params);

  static constexpr int kChunkFrames = 32;

  bool moving() const;
  bool settled() const;
  void updateCoeffs(int numFrames);
  void filter(const Block& block, int start, int numFrames);

  double sampleRate_ = 44100.0;
  MultiplicativeSmoother centerHz_;
  LinearSmoother bandwidthSemitones_, gainDb_;
  BiquadCoeffs coeffs_;
  StereoBiquadState state_;  // lane 0 left (and a mono signal), lane 1 right
};

}  // namespace velmora::dsp
