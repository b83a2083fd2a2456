// Gargle: full-depth amplitude modulation. The gain runs from 0 up to 1 and
// back down once per period (1/rateHz), in one of two shapes that share a
// phase:
//
//   triangle  gain = 1 − |2p − 1|                  p = phase in cycles, 0..1
//   square    gain = 1 for p in (1/4, 3/4), else 0 (where the triangle is above 1/2)
//
// The square's edges are straight ramps of at most 0.1 ms (and at most 1/16 of
// a period), short enough to leave the square's shape and timing intact but
// without the click of a hard switch. A change of shape crossfades over 10 ms;
// a change of rate keeps the phase running, so it cannot click.
// Both channels get the same gain.
#pragma once

#include <algorithm>
#include <cmath>

#include "platform/dsp/effect.h"
#include "platform/dsp/smoother.h"

namespace velmora::dsp {

struct GargleParams {
  std::int32_t rateHz;     // Hz, modulation rate
  std::int32_t waveShape;  // DSFXGARGLE_WAVE_*
  static constexpr FxKind kind = FxKind::Gargle;
};
inline constexpr const char* GUID_DSFX_STANDARD_GARGLE = "GUID_DSFX_STANDARD_GARGLE";
inline constexpr const char* IID_DirectSoundFXGargle = "IID_DirectSoundFXGargle";
constexpr std::int32_t DSFXGARGLE_WAVE_TRIANGLE = 0, DSFXGARGLE_WAVE_SQUARE = 1;

class Gargle : public EffectBase<Gargle, GargleParams> {
 public:
  void process(const Block& block);  // [audio thread]
  void reset();                      // [audio thread]

  // Gain of each shape at phase p (cycles, 0..1); edgeCycles: width of the
  // square's ramps in cycles (0 = hard switch).
  static float triangleGain(float p) { return 1.0f - std::fabs(2.0f * p - 1.0f); }
  static float squareGain(float p, float edgeCycles) {
    // The triangle crosses 1/2 at p = 1/4 and 3/4 with slope ±2 per cycle, so
    // scaling (tri − 1/2) by 1/(2·edge) gives ramps `edge` cycles wide there.
    float g = 0.5f + (triangleGain(p) - 0.5f) / std::max(2.0f * edgeCycles, 1e-9f);
    g = g > 0.0f ? g : 0.0f;
    return g < 1.0f ? g : 1.0f;
  }

 private:
  friend EffectBase;
  void setUp(double sampleRate, int maxBlock, int numChannels);  // [main thread] from prepare()
  void setTargets(const GargleParams& params);

  enum class Shape { Triangle, Square, Blend };
  template <Shape S>
  void run(const Block& block, Ramp square, int channels);

  double sampleRate_ = 48000.0;
  double increment_ = 0.0;  // cycles per frame
  // The phase at the start of the current 8-frame step of a grid counted
  // from reset(), and how far into that step the next frame lies: each
  // frame's gain is then worked out the same way whatever block it falls in.
  double phase_ = 0.0;  // cycles, 0..1
  int gridOffset_ = 0;  // frames, 0..7
  float edgeCycles_ = 0.0f;
  int numChannels_ = 0;
  LinearSmoother square_;  // 0 triangle .. 1 square
};

inline constexpr Choice kGargleShapes[] = {{DSFXGARGLE_WAVE_TRIANGLE, "triangle"}, {DSFXGARGLE_WAVE_SQUARE, "square"}};
inline constexpr FieldDescription kGargleFields[] = {
    VELMORA_I32(GargleParams, rateHz, "Hz", 1, 1000, 20),
    VELMORA_ENUM(GargleParams, waveShape, "", kGargleShapes, 0),
};

inline constexpr EffectDescription kGargleDescription{FxKind::Gargle,
                                                      "gargle",
                                                      "Gargle",
                                                      GUID_DSFX_STANDARD_GARGLE,
                                                      IID_DirectSoundFXGargle,
                                                      sizeof(GargleParams),
                                                      kGargleFields,
                                                      &makeAs<Gargle, GargleParams>,
                                                      &noLatency};

}  // namespace velmora::dsp
