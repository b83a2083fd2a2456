// Measurements on rendered signals for the filter, dynamics and reverb tests:
// tone levels, harmonic content, decay time.
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "platform/dsp/biquad.h"

namespace velmora::test {

inline double toDb(double ratio) { return 20.0 * std::log10(ratio); }

// Amplitude of the component at `hz` in x[from, from + length), by correlation
// with a sine and a cosine. Exact for a window of whole periods.
inline double toneAmplitude(const std::vector<float>& x, double hz, double rate, long from, long length) {
  double s = 0.0, c = 0.0;
  for (long i = 0; i < length; ++i) {
    const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    s += x[from + i] * std::sin(phase);
    c += x[from + i] * std::cos(phase);
  }
  return 2.0 * std::hypot(s, c) / static_cast<double>(length);
}

inline double meanSquare(const std::vector<float>& x, long from, long length) {
  double sum = 0.0;
  for (long i = from; i < from + length; ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum / static_cast<double>(length);
}

inline double rmsDb(const std::vector<float>& x, long from, long length) {
  return 10.0 * std::log10(meanSquare(x, from, length));
}

// Power of a periodic signal of fundamental f0 split into the fundamental,
// the other harmonics below Nyquist (DC included), and everything else. The
// window must hold a whole number of periods (e.g. one second at whole-hertz
// f0 and rate), so that the parts add up to the total by Parseval.
struct Spectrum {
  double fundamental, harmonics, rest;
};
inline Spectrum splitHarmonics(const std::vector<float>& x, double f0, double rate, long from, long length) {
  Spectrum out{0.0, 0.0, 0.0};
  const double dc = [&] {
    double sum = 0.0;
    for (long i = from; i < from + length; ++i) sum += x[i];
    return sum / static_cast<double>(length);
  }();
  out.harmonics = dc * dc;
  for (int k = 1; k * f0 < rate / 2.0; ++k) {
    const double a = toneAmplitude(x, k * f0, rate, from, length);
    (k == 1 ? out.fundamental : out.harmonics) += a * a / 2.0;
  }
  out.rest = std::max(0.0, meanSquare(x, from, length) - out.fundamental - out.harmonics);
  return out;
}

// A high-pass of quality q (RBJ Audio EQ Cookbook), for cutting the top band
// out of a measurement.
inline dsp::BiquadCoeffs highPass(double rate, double hz, double q) {
  const double w0 = 2.0 * std::numbers::pi * hz / rate;
  const double alpha = std::sin(w0) / (2.0 * q), cos = std::cos(w0), a0 = 1.0 + alpha;
  const double b = 1.0 + cos;
  return {b / 2.0 / a0, -b / a0, b / 2.0 / a0, -2.0 * cos / a0, (1.0 - alpha) / a0};
}

// Runs x through `sections` copies of one biquad (a steeper band for measuring).
inline std::vector<float> filtered(std::vector<float> x, const dsp::BiquadCoeffs& c, int sections) {
  for (int s = 0; s < sections; ++s) {
    dsp::BiquadState state;
    for (float& v : x) v = static_cast<float>(state.process(c, v));
  }
  return x;
}

// Decay time to -60 dB of an impulse response, in ms: Schroeder's backward
// integration, then a straight line fitted to the decay curve between -5 dB
// and -5 - spanDb (T30 for 30, T20 for 20), extended to 60 dB.
inline double decayTimeMs(const std::vector<float>& ir, double rate, double spanDb = 30.0) {
  std::vector<double> energy(ir.size() + 1, 0.0);
  for (std::size_t i = ir.size(); i-- > 0;) energy[i] = energy[i + 1] + static_cast<double>(ir[i]) * ir[i];
  double n = 0, st = 0, sd = 0, stt = 0, std_ = 0;
  for (std::size_t i = 0; i < ir.size(); ++i) {
    const double db = 10.0 * std::log10(energy[i] / energy[0] + 1e-300);
    if (db > -5.0 || db < -5.0 - spanDb) continue;
    const double t = static_cast<double>(i) / rate;
    n += 1;
    st += t;
    sd += db;
    stt += t * t;
    std_ += t * db;
  }
  const double slopeDbPerS = (n * std_ - st * sd) / (n * stt - st * st);
  return -60.0 / slopeDbPerS * 1000.0;
}

}  // namespace velmora::test
