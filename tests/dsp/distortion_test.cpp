// Distortion on offline renders: harmonic distortion rises with edge, aliases
// stay far under the harmonics, the band and the output gain act as set.
#include "platform/dsp/distortion.h"

#include <gtest/gtest.h>

#include <cmath>

#include "dsp/measure.h"
#include "dsp/offline_fx.h"

namespace velmora {
namespace {

using test::Planar;

// A tone of whole-hertz frequency through the distortion; the spectrum of one
// second after half a second of settling.
test::Spectrum distortedTone(const ds::DistortionParams& params, double rate, double hz, float amplitude) {
  const long settle = static_cast<long>(rate / 2), window = static_cast<long>(rate);
  const Planar in = {test::sine(hz, rate, settle + window, amplitude),
                     test::sine(hz, rate, settle + window, amplitude)};
  const Planar out = test::render<dsp::Distortion>(params, in, rate, 512);
  EXPECT_EQ(out[0], out[1]);  // the channels run the same way
  return test::splitHarmonics(out[0], hz, rate, settle, window);
}

ds::DistortionParams withEdge(float edge) {
  auto p = ds::defaults<ds::DistortionParams>();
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

// Nearly linear (edge 0, a quiet tone), the output follows the post band-pass
// of 0 dB peak and Q = centre / bandwidth, |H| = 1 / sqrt(1 + Q^2 (f/fc - fc/f)^2),
// relative to its centre; the gain in dB shifts everything by itself.
TEST(Distortion, BandAndGainShapeTheOutput) {
  const double rate = 48000;
  struct Probe {
    float centerHz, bandwidthHz, hz;
  };
  for (const Probe& pr :
       {Probe{2400, 2400, 600}, Probe{2400, 2400, 4800}, Probe{1000, 100, 1100}, Probe{500, 4000, 3000}}) {
    auto p = withEdge(0.0f);
    p.postEQCenterFrequency = pr.centerHz;
    p.postEQBandwidth = pr.bandwidthHz;
    p.preLowpassCutoff = 8000.0f;
    const double atCentre = std::sqrt(2.0 * distortedTone(p, rate, pr.centerHz, 0.01f).fundamental);
    const double atProbe = std::sqrt(2.0 * distortedTone(p, rate, pr.hz, 0.01f).fundamental);
    const double q = pr.centerHz / pr.bandwidthHz, x = pr.hz / pr.centerHz - pr.centerHz / pr.hz;
    const double lowpass = 1.0 / std::sqrt(1.0 + std::pow(pr.hz / 8000.0, 4.0)) /
                           (1.0 / std::sqrt(1.0 + std::pow(pr.centerHz / 8000.0, 4.0)));
    EXPECT_NEAR(test::toDb(atProbe / atCentre), test::toDb(lowpass / std::sqrt(1.0 + q * q * x * x)), 0.5)
        << pr.centerHz << " Hz / " << pr.bandwidthHz << " Hz at " << pr.hz << " Hz";
  }
  auto loud = withEdge(60.0f), quiet = loud;
  loud.gain = 0.0f;
  quiet.gain = -24.0f;
  const double ratio = std::sqrt(distortedTone(quiet, rate, 1000, 0.5f).fundamental /
                                 distortedTone(loud, rate, 1000, 0.5f).fundamental);
  EXPECT_NEAR(test::toDb(ratio), -24.0, 0.01);
}

}  // namespace
}  // namespace velmora
