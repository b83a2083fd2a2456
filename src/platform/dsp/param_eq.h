// Parametric EQ: one peaking band (RBJ), applied to every channel.
//
//   center     Hz, 80..16000 (at most a third of the rate)
//   bandwidth  semitones, 1..36 (octaves = semitones / 12)
//   gain       dB, -15..15; 0 passes the input unchanged
//
// Changes glide over 20 ms; coefficients follow every kChunkFrames frames.
#pragma once

#include <cstdint>

#include "platform/dsp/biquad.h"
#include "platform/dsp/effect.h"
#include "platform/dsp/smoother.h"

namespace velmora::dsp {

struct ParamEQParams {
  float center;     // Hz
  float bandwidth;  // semitones
  float gain;       // dB
  static constexpr FxKind kind = FxKind::ParamEq;
};
inline constexpr const char* GUID_DSFX_STANDARD_PARAMEQ = "GUID_DSFX_STANDARD_PARAMEQ";
inline constexpr const char* IID_DirectSoundFXParamEq = "IID_DirectSoundFXParamEq";

class ParamEq : public EffectBase<ParamEq, ParamEQParams> {
 public:
  void process(const Block& block);  // [audio thread]
  void reset();                      // [audio thread]

 private:
  friend EffectBase;
  void setUp(double sampleRate, int maxBlock, int numChannels);  // [main thread] from prepare()
  void setTargets(const ParamEQParams& params);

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

inline constexpr FieldDescription kParamEqFields[] = {
    VELMORA_F32_THIRD(ParamEQParams, center, "Hz", 80, 16000, 8000),
    VELMORA_F32(ParamEQParams, bandwidth, "semitones", 1, 36, 12),
    VELMORA_F32(ParamEQParams, gain, "dB", -15, 15, 0),
};

inline constexpr EffectDescription kParamEqDescription{FxKind::ParamEq,
                                                       "parameq",
                                                       "Parametric EQ",
                                                       GUID_DSFX_STANDARD_PARAMEQ,
                                                       IID_DirectSoundFXParamEq,
                                                       sizeof(ParamEQParams),
                                                       kParamEqFields,
                                                       &makeAs<ParamEq, ParamEQParams>,
                                                       &noLatency};

}  // namespace velmora::dsp
