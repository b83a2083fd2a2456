// Low-frequency oscillator: a phase in cycles and the two shapes the
// modulation effects use, both in -1..1 and in step with each other:
//
//   phase    0     1/4    1/2    3/4    1
//   sine     0      1      0     -1     0
//   triangle 0      1      0     -1     0
//
// A second channel reads the same phase plus an offset in cycles
// (1/4 = 90 degrees ahead).
//
//   [main thread]  prepare
//   [audio thread] everything else
#pragma once

#include <cmath>

namespace velmora::dsp {

class Lfo {
 public:
  void prepare(double sampleRate) { sampleRate_ = sampleRate; }

  // 0 Hz holds the phase.
  void setFrequency(double hz) { increment_ = hz / sampleRate_; }
  double increment() const { return increment_; }  // cycles per frame

  void reset(double phaseCycles = 0.0) { phase_ = phaseCycles - std::floor(phaseCycles); }
  double phase() const { return phase_; }  // cycles, 0..1

  void advance(int numFrames) {
    phase_ += increment_ * numFrames;
    phase_ -= std::floor(phase_);
  }

  // The shapes at a phase in cycles, -0.5 <= phaseCycles < 2^20. Branch-free,
  // no library calls: cheap enough to run per sample.
  static float triangleAt(float phaseCycles) {
    const Folded f = fold(phaseCycles);
    return f.sign * 4.0f * f.quarter;
  }
  static float sineAt(float phaseCycles) {
    const Folded f = fold(phaseCycles);
    const float x = 6.28318530718f * f.quarter;  // 0..pi/2
    const float x2 = x * x;
    // Taylor series to x^11: error below 1e-7 on 0..pi/2.
    const float s =
        x * (1.0f - x2 * (1.0f / 6.0f) *
                        (1.0f - x2 * (1.0f / 20.0f) *
                                    (1.0f - x2 * (1.0f / 42.0f) *
                                                (1.0f - x2 * (1.0f / 72.0f) * (1.0f - x2 * (1.0f / 110.0f))))));
    return f.sign * s;
  }

 private:
  // A phase reduced to a quarter cycle 0..1/4 and the half it lies in.
  struct Folded {
    float quarter;
    float sign;
  };
  static Folded fold(float p) {
    const float q = p - static_cast<float>(static_cast<int>(p + 0.5f));  // -1/2..1/2
    const float a = std::fabs(q);
    return {0.25f - std::fabs(a - 0.25f), q < 0.0f ? -1.0f : 1.0f};
  }

  double sampleRate_ = 48000.0;
  double increment_ = 0.0;
  double phase_ = 0.0;
};

}  // namespace velmora::dsp
