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

  // The shapes at a phase in cycles, -0.5 <= phaseCycles < 2^20, in float
  // or double. Branch-free, no library calls: cheap enough to run per sample.
  template <class T>
  static T triangleAt(T phaseCycles) {
    const Folded<T> f = fold(phaseCycles);
    return f.sign * T(4) * f.quarter;
  }
  template <class T>
  static T sineAt(T phaseCycles) {
    const Folded<T> f = fold(phaseCycles);
    const T x = T(6.283185307179586) * f.quarter;  // 0..pi/2
    const T x2 = x * x;
    // Taylor series to x^11: error below 1e-7 on 0..pi/2.
    const T s = x * (T(1) - x2 * (T(1) / T(6)) *
                                (T(1) - x2 * (T(1) / T(20)) *
                                            (T(1) - x2 * (T(1) / T(42)) *
                                                        (T(1) - x2 * (T(1) / T(72)) * (T(1) - x2 * (T(1) / T(110)))))));
    return f.sign * s;
  }

 private:
  // A phase reduced to a quarter cycle 0..1/4 and the half it lies in.
  template <class T>
  struct Folded {
    T quarter;
    T sign;
  };
  template <class T>
  static Folded<T> fold(T p) {
    const T q = p - static_cast<T>(static_cast<int>(p + T(0.5)));  // -1/2..1/2
    const T a = std::fabs(q);
    return {T(0.25) - std::fabs(a - T(0.25)), q < T(0) ? T(-1) : T(1)};
  }

  double sampleRate_ = 48000.0;
  double increment_ = 0.0;
  double phase_ = 0.0;
};

}  // namespace velmora::dsp
