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

class Gargle : public EffectBase<Gargle, ds::GargleParams> {
 public:
  void process(const Block& block);  // [audio thread]
  void reset();                      // [audio thread]

  // Gain of each shape at phase p (cycles, 0..1); edgeCycles: width of the
  // square's ramps in cycles (0 = hard switch).
  // In float or double.
  template <class T>
  static T triangleGain(T p) {
    return T(1) - std::fabs(T(2) * p - T(1));
  }
  template <class T>
  static T squareGain(T p, T edgeCycles) {
    // The triangle crosses 1/2 at p = 1/4 and 3/4 with slope ±2 per cycle, so
    // scaling (tri − 1/2) by 1/(2·edge) gives ramps `edge` cycles wide there.
    T g = T(0.5) + (triangleGain(p) - T(0.5)) / std::max(T(2) * edgeCycles, T(1e-9));
    g = g > T(0) ? g : T(0);
    return g < T(1) ? g : T(1);
  }

 private:
  friend EffectBase;
  void setUp(double sampleRate, int maxBlock, int numChannels);  // [main thread] from prepare()
  void setTargets(const ds::GargleParams& params);

  enum class Shape { Triangle, Square, Blend };
  template <Shape S>
  void run(const Block& block, Ramp square, int channels);

  double sampleRate_ = 48000.0;
  double increment_ = 0.0;  // cycles per frame
  double phase_ = 0.0;      // cycles, 0..1
  float edgeCycles_ = 0.0f;
  int numChannels_ = 0;
  LinearSmoother square_;  // 0 triangle .. 1 square
};

}  // namespace velmora::dsp
