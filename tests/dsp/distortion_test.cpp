// Distortion on offline renders: harmonic distortion rises with edge, aliases
// stay far under the harmonics, a quiet sound keeps its level whatever the
// band, the band places the added harmonics, the output gain acts as set.
#include "platform/dsp/distortion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>

#include "dsp/measure.h"
#include "dsp/offline_fx.h"

namespace velmora {
namespace {

using test::Planar;

// A tone of whole-hertz frequency through the distortion; the spectrum of one
// second after half a second of settling.
test::Spectrum distortedTone(const dsp::DistortionParams& params, double rate, double hz, float amplitude) {
  const long settle = static_cast<long>(rate / 2), window = static_cast<long>(rate);
  const Planar in = {test::sine(hz, rate, settle + window, amplitude),
                     test::sine(hz, rate, settle + window, amplitude)};
  const Planar out = test::render<dsp::Distortion>(params, in, rate, 512);
  EXPECT_EQ(out[0], out[1]);  // the channels run the same way
  return test::splitHarmonics(out[0], hz, rate, settle, window);
}

dsp::DistortionParams withEdge(float edge) {
  auto p = dsp::defaults<dsp::DistortionParams>();
  p.edge = edge;
  return p;
}

class DistortionAtRate : public ::testing::TestWithParam<double> {};

// Total harmonic distortion of a 1 kHz tone at -6 dBFS, defaults otherwise:
// it grows with each step of edge, from a trace to a heavy clip.
TEST_P(DistortionAtRate, HarmonicDistortionRisesWithEdge) {
  const double rate = GetParam();
  double previous = 0.0;
  for (const float edge : {0.0f, 20.0f, 40.0f, 60.0f, 80.0f, 100.0f}) {
    const test::Spectrum s = distortedTone(withEdge(edge), rate, 1000.0, 0.5f);
    const double thd = std::sqrt(s.harmonics / s.fundamental);
    EXPECT_GT(thd, previous) << "edge " << edge;
    previous = thd;
  }
}

// A full-scale 5 kHz tone, hard driven, through a wide band: what lies between
// the harmonics (aliases folded back from above Nyquist) stays at least 30 dB
// under the harmonics the clipper adds.
TEST_P(DistortionAtRate, AliasesStayFarUnderTheHarmonics) {
  const double rate = GetParam();
  for (const float edge : {50.0f, 100.0f}) {
    auto p = withEdge(edge);
    p.gain = 0.0f;
    p.postEQCenterFrequency = 5000.0f;
    p.postEQBandwidth = 8000.0f;
    const test::Spectrum s = distortedTone(p, rate, 5000.0, 1.0f);
    EXPECT_LT(10.0 * std::log10(s.rest / s.harmonics), -30.0) << "edge " << edge;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, DistortionAtRate, ::testing::Values(44100.0, 48000.0, 96000.0));

// A tone too quiet to be clipped passes at the set gain at every edge,
// wherever the band lies (on the tone, below it, above it, wide or narrow):
// the band shapes only what the clipper adds, and for such a tone that is
// nothing. The level is taken against the low-pass's own response. The gain
// in dB shifts everything by itself.
TEST(Distortion, TheSoundKeepsItsLevelWhateverTheBand) {
  const double rate = 48000;
  const long settle = static_cast<long>(rate / 4), window = static_cast<long>(rate / 4);
  struct Probe {
    float centerHz, bandwidthHz, hz;
  };
  const Probe probes[] = {{2400, 2400, 100}, {2400, 2400, 600}, {2400, 2400, 2400}, {1000, 100, 1000},
                          {1000, 100, 3000}, {500, 4000, 3000}, {8000, 8000, 7000}, {100, 100, 5000}};
  struct Level {
    float edge, amplitude;
  };
  const Level levels[] = {{0, 0.01f}, {0, 0.001f}, {15, 0.001f}, {50, 0.001f}, {100, 0.001f}};
  const dsp::BiquadCoeffs lp = dsp::BiquadCoeffs::lowPass(rate, 8000.0, std::sqrt(0.5));
  for (const Level& lv : levels)
    for (const Probe& pr : probes) {
      auto p = withEdge(lv.edge);
      p.gain = 0.0f;
      p.postEQCenterFrequency = pr.centerHz;
      p.postEQBandwidth = pr.bandwidthHz;
      p.preLowpassCutoff = 8000.0f;
      const Planar in = {test::sine(pr.hz, rate, settle + window, lv.amplitude),
                         test::sine(pr.hz, rate, settle + window, lv.amplitude)};
      const Planar out = test::render<dsp::Distortion>(p, in, rate, 512);
      const double level = test::toneAmplitude(out[0], pr.hz, rate, settle, window) / lv.amplitude;
      const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * pr.hz / rate);
      const double lowpass = std::abs((lp.b0 + lp.b1 * z + lp.b2 * z * z) / (1.0 + lp.a1 * z + lp.a2 * z * z));
      EXPECT_NEAR(test::toDb(level / lowpass), 0.0, 0.1)
          << "edge " << lv.edge << ", " << test::toDb(lv.amplitude) << " dBFS, band " << pr.centerHz << " Hz / "
          << pr.bandwidthHz << " Hz, tone " << pr.hz << " Hz";
    }
  auto loud = withEdge(60.0f), quiet = loud;
  loud.gain = 0.0f;
  quiet.gain = -24.0f;
  const double ratio =
      std::sqrt(distortedTone(quiet, rate, 1000, 0.5f).fundamental / distortedTone(loud, rate, 1000, 0.5f).fundamental);
  EXPECT_NEAR(test::toDb(ratio), -24.0, 0.01);
}

// A chain of gains can bring the distortion any level a float holds: it
// comes out finite and bounded at every edge, and a quiet sound after it
// plays as before.
TEST(Distortion, AnyLoudnessComesOutFiniteAndTheEffectRecovers) {
  const double rate = 48000;
  const long loud = 4800, quiet = 24000;
  for (const float edge : {0.0f, 15.0f, 100.0f})
    for (const float amplitude : {1e2f, 1e6f, 1e12f, 1e30f}) {
      auto p = withEdge(edge);
      p.gain = 0.0f;
      std::vector<float> x = test::sine(1000, rate, loud + quiet, 0.1f);
      for (long i = 0; i < loud; ++i) x[i] *= amplitude * 10.0f;
      const std::vector<float> y = test::render<dsp::Distortion>(p, {x, x}, rate, 512)[0];
      const auto peak = [&y](long from, long to) {
        float m = 0.0f;
        for (long i = from; i < to; ++i) m = std::isfinite(y[i]) ? std::max(m, std::fabs(y[i])) : INFINITY;
        return m;
      };
      const bool finite = std::isfinite(peak(0, loud + quiet));
      const float peakLoud = peak(0, loud), peakEnd = peak(loud + quiet / 2, loud + quiet);  // rung out
      EXPECT_TRUE(finite) << "edge " << edge << ", amplitude " << amplitude;
      EXPECT_LT(peakLoud, 1000.0f) << "edge " << edge << ", amplitude " << amplitude;
      EXPECT_LT(peakEnd, 0.5f) << "edge " << edge << ", amplitude " << amplitude;
    }
}

// Hard driven, the added harmonics gather in the band: a 200 Hz tone's
// harmonics around 3 kHz are much louder with the band there than with the
// band at 7 kHz, and the other way round, while the tone itself stays.
TEST(Distortion, TheBandPlacesTheAddedHarmonics) {
  const double rate = 48000, hz = 200;
  const long settle = static_cast<long>(rate / 2), window = static_cast<long>(rate);
  const auto render = [&](float centerHz) {
    auto p = withEdge(100.0f);
    p.gain = 0.0f;
    p.postEQCenterFrequency = centerHz;
    p.postEQBandwidth = 1000.0f;
    const Planar in = {test::sine(hz, rate, settle + window, 0.5f), test::sine(hz, rate, settle + window, 0.5f)};
    return test::render<dsp::Distortion>(p, in, rate, 512)[0];
  };
  // Energy of the odd harmonics within 500 Hz of a frequency.
  const auto around = [&](const std::vector<float>& y, double centre) {
    double e = 0;
    for (double f = hz; f < rate / 2; f += 2 * hz)
      if (std::fabs(f - centre) <= 500) e += std::pow(test::toneAmplitude(y, f, rate, settle, window), 2);
    return e;
  };
  const std::vector<float> low = render(3000), high = render(7000);
  EXPECT_GT(10 * std::log10(around(low, 3000) / around(high, 3000)), 10.0);
  EXPECT_GT(10 * std::log10(around(high, 7000) / around(low, 7000)), 10.0);
  EXPECT_NEAR(test::toDb(test::toneAmplitude(low, hz, rate, settle, window) /
                         test::toneAmplitude(high, hz, rate, settle, window)),
              0.0, 1.0);
}

// Power spectrum of x[from, from + n), n a power of two, under a 4-term
// Blackman-Harris window (side lobes at -92 dB).
std::vector<double> windowedPowerSpectrum(const std::vector<float>& x, long from, int n) {
  std::vector<std::complex<double>> a(n);
  for (int i = 0; i < n; ++i) {
    const double t = 2.0 * std::numbers::pi * i / n;
    const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
    a[i] = x[from + i] * w;
  }
  for (int i = 1, j = 0; i < n; ++i) {  // radix-2 FFT: bit reversal, then butterflies
    int bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (int len = 2; len <= n; len <<= 1) {
    const std::complex<double> step = std::polar(1.0, -2.0 * std::numbers::pi / len);
    for (int i = 0; i < n; i += len) {
      std::complex<double> w = 1.0;
      for (int k = 0; k < len / 2; ++k, w *= step) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
  std::vector<double> power(n / 2);
  for (int i = 0; i < n / 2; ++i) power[i] = std::norm(a[i]);
  return power;
}

// The strongest line that is not a harmonic of `hz` (nor DC), in dB against
// the tone itself. Lines within the window's main lobe of a harmonic count as
// that harmonic.
double strongestAliasDbc(const std::vector<float>& x, long from, int n, double hz, double rate) {
  const std::vector<double> power = windowedPowerSpectrum(x, from, n);
  const double binHz = rate / n;
  constexpr int kLobe = 8;  // bins either side of a harmonic
  std::vector<bool> harmonic(power.size(), false);
  for (int b = 0; b <= kLobe; ++b) harmonic[b] = true;
  for (double f = hz; f < rate / 2; f += hz) {
    const long centre = std::lround(f / binHz);
    for (long b = centre - kLobe; b <= centre + kLobe; ++b)
      if (b >= 0 && b < static_cast<long>(power.size())) harmonic[b] = true;
  }
  double tone = 0.0, alias = 0.0;
  const long toneBin = std::lround(hz / binHz);
  for (long b = toneBin - 2; b <= toneBin + 2; ++b) tone = std::max(tone, power[b]);
  for (std::size_t b = 0; b < power.size(); ++b)
    if (!harmonic[b]) alias = std::max(alias, power[b]);
  return 10.0 * std::log10(std::max(alias, 1e-30) / tone);
}

// Tones of 1 to 7 kHz up to full scale, at every edge, band wide open at
// 8 kHz, gain 0, after the output's hard clip at full scale: the strongest
// alias stays 50 dB under the tone at 44.1 kHz, and no higher at 48 and
// 96 kHz. At 48 kHz whole-kilohertz tones would fold their aliases exactly
// onto their own harmonics, so the tones there are a few hertz off. Prints
// the worst figure of each row.
TEST(Distortion, AliasesStayFiftyDecibelsUnderTheTone) {
  struct Row {
    double rate;
    double tones[5];
  };
  const Row rows[] = {{44100, {1000, 2000, 3000, 5000, 7000}},
                      {48000, {1009, 2003, 3001, 5003, 7001}},
                      {96000, {1009, 2003, 3001, 5003, 7001}}};
  const float amplitudes[] = {0.5f, 0.9f, 1.0f};
  const float edges[] = {0, 25, 50, 75, 100};
  constexpr long kSettle = 8192;
  constexpr int kWindow = 16384;
  for (const Row& row : rows)
    for (const float edge : edges) {
      std::printf("%6.0f Hz, edge %3.0f:", row.rate, edge);
      for (const double hz : row.tones) {
        double worst = -300.0;
        for (const float amplitude : amplitudes) {
          auto p = withEdge(edge);
          p.gain = 0.0f;
          p.postEQCenterFrequency = 8000.0f;
          p.postEQBandwidth = 8000.0f;
          const Planar in = {test::sine(hz, row.rate, kSettle + kWindow, amplitude),
                             test::sine(hz, row.rate, kSettle + kWindow, amplitude)};
          std::vector<float> out = test::render<dsp::Distortion>(p, in, row.rate, 512)[0];
          for (float& v : out) v = std::clamp(v, -1.0f, 1.0f);  // as the output does
          const double dbc = strongestAliasDbc(out, kSettle, kWindow, hz, row.rate);
          EXPECT_LT(dbc, -50.0) << row.rate << " Hz, edge " << edge << ", " << hz << " Hz at " << amplitude;
          worst = std::max(worst, dbc);
        }
        std::printf("  %4.0f Hz %6.1f", hz, worst);
      }
      std::printf("  dBc\n");
    }
}

}  // namespace
}  // namespace velmora
