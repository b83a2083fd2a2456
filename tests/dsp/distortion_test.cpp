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

// Nearly linear (edge 0, a quiet tone), the sound passes at the set gain
// wherever the band lies: the band shapes only what the clipper adds, and at
// this drive that is a trace (the clipper's small-signal slope is 1.118, so
// at most +0.97 dB in the band). The gain in dB shifts everything by itself.
TEST(Distortion, TheSoundKeepsItsLevelWhateverTheBand) {
  const double rate = 48000;
  struct Probe {
    float centerHz, bandwidthHz, hz;
  };
  for (const Probe& pr : {Probe{2400, 2400, 100}, Probe{2400, 2400, 600}, Probe{2400, 2400, 2400},
                          Probe{1000, 100, 1000}, Probe{1000, 100, 3000}, Probe{500, 4000, 3000}}) {
    auto p = withEdge(0.0f);
    p.gain = 0.0f;
    p.postEQCenterFrequency = pr.centerHz;
    p.postEQBandwidth = pr.bandwidthHz;
    p.preLowpassCutoff = 8000.0f;
    const double level = std::sqrt(2.0 * distortedTone(p, rate, pr.hz, 0.01f).fundamental) / 0.01;
    const double lowpass = 1.0 / std::sqrt(1.0 + std::pow(pr.hz / 8000.0, 4.0));
    EXPECT_GT(test::toDb(level / lowpass), -0.3) << pr.centerHz << " Hz / " << pr.bandwidthHz << " Hz at " << pr.hz;
    EXPECT_LT(test::toDb(level / lowpass), 1.1) << pr.centerHz << " Hz / " << pr.bandwidthHz << " Hz at " << pr.hz;
  }
  auto loud = withEdge(60.0f), quiet = loud;
  loud.gain = 0.0f;
  quiet.gain = -24.0f;
  const double ratio = std::sqrt(distortedTone(quiet, rate, 1000, 0.5f).fundamental /
                                 distortedTone(loud, rate, 1000, 0.5f).fundamental);
  EXPECT_NEAR(test::toDb(ratio), -24.0, 0.01);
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

}  // namespace
}  // namespace velmora
