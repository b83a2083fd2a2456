// Second-order filter sections (RBJ Audio EQ Cookbook).
//
//   BiquadCoeffs       computed from user units (Hz, octaves, dB, Q) whenever
//                      a parameter moves, never per sample; normalized so
//                      a0 == 1
//   BiquadState        transposed direct form II: the two state values of one
//                      channel, in double so that a low centre frequency at a
//                      high rate keeps its precision
//   StereoBiquadState  the same for two channels side by side in one vector
//   StereoBiquadDf1    direct form I for two channels: the recursion through
//                      the last output is one multiply and one subtraction,
//                      shorter than in the transposed form, for loops where
//                      that chain sets the pace (about 7 % of the
//                      distortion's cost)
//
//   [main or audio thread] everything (no allocation)
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/dsp/simd.h"

namespace velmora::dsp {

struct BiquadCoeffs {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;

  // Peaking band: gainDb at freqHz; bandwidthOct between the frequencies
  // where the boost or cut is half its dB value (exact well below Nyquist; the
  // bilinear transform bends bands that come near it). Gain 0 gives b == a
  // exactly.
  static BiquadCoeffs peaking(double sampleRate, double freqHz, double bandwidthOct, double gainDb) {
    const Angle w = angle(sampleRate, freqHz);
    const double alpha = w.sin * std::sinh(std::numbers::ln2 / 2.0 * bandwidthOct * w.w0 / w.sin);
    const double a = std::pow(10.0, gainDb / 40.0);
    return normalized(1.0 + alpha * a, -2.0 * w.cos, 1.0 - alpha * a,  //
                      1.0 + alpha / a, -2.0 * w.cos, 1.0 - alpha / a);
  }

  // Low-pass of quality q (0.7071: Butterworth).
  static BiquadCoeffs lowPass(double sampleRate, double freqHz, double q) {
    const Angle w = angle(sampleRate, freqHz);
    const double alpha = w.sin / (2.0 * q);
    const double b = 1.0 - w.cos;
    return normalized(b / 2.0, b, b / 2.0, 1.0 + alpha, -2.0 * w.cos, 1.0 - alpha);
  }

  // Band-pass with 0 dB at its peak freqHz; q = centre / bandwidth (-3 dB).
  static BiquadCoeffs bandPass(double sampleRate, double freqHz, double q) {
    const Angle w = angle(sampleRate, freqHz);
    const double alpha = w.sin / (2.0 * q);
    return normalized(alpha, 0.0, -alpha, 1.0 + alpha, -2.0 * w.cos, 1.0 - alpha);
  }

 private:
  struct Angle {
    double w0, sin, cos;
  };
  // Keeps the frequency inside (0, 0.49 * rate) so that a record checked for
  // another rate still gives a stable filter.
  static Angle angle(double sampleRate, double freqHz) {
    const double f = std::clamp(freqHz, 1.0, 0.49 * sampleRate);
    const double w0 = 2.0 * std::numbers::pi * f / sampleRate;
    return {w0, std::sin(w0), std::cos(w0)};
  }
  static BiquadCoeffs normalized(double b0, double b1, double b2, double a0, double a1, double a2) {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
  }
};

struct BiquadState {
  double z1 = 0.0, z2 = 0.0;

  double process(const BiquadCoeffs& c, double x) {
    const double y = c.b0 * x + z1;
    z1 = c.b1 * x - c.a1 * y + z2;
    z2 = c.b2 * x - c.a2 * y;
    return y;
  }
  void reset() { z1 = z2 = 0.0; }
};

struct StereoBiquadState {
  Double2 z1{}, z2{};  // {left, right}

  Double2 process(const BiquadCoeffs& c, Double2 x) {
    const Double2 y = c.b0 * x + z1;
    z1 = c.b1 * x - c.a1 * y + z2;
    z2 = c.b2 * x - c.a2 * y;
    return y;
  }
  void reset() { z1 = z2 = Double2{}; }

  // The left lane alone, for a mono signal.
  BiquadState left() const { return {z1[0], z2[0]}; }
  void setLeft(const BiquadState& s) {
    z1[0] = s.z1;
    z2[0] = s.z2;
  }
};

struct StereoBiquadDf1 {
  Double2 x1{}, x2{}, y1{}, y2{};  // {left, right}

  Double2 process(const BiquadCoeffs& c, Double2 x) {
    const Double2 y = (c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a2 * y2) - c.a1 * y1;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
  void reset() { x1 = x2 = y1 = y2 = Double2{}; }
};

}  // namespace velmora::dsp
