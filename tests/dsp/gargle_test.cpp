// Gargle on offline renders: a constant input comes back as the modulator,
// whose period, depth and shape are measured; changes keep it continuous.
#include "platform/dsp/gargle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "dsp/offline_fx.h"

namespace velmora {
namespace {

using test::Planar;

constexpr double kLongestEdgeMs = 0.1;  // documented bound on a square edge

struct ModulatorCase {
  double rate;
  int block;
  int rateHz;
  int shape;
};

// Frames where the gain rises through 1/2, interpolated between samples.
std::vector<double> risingCrossings(const std::vector<float>& g) {
  std::vector<double> at;
  for (std::size_t n = 1; n < g.size(); ++n)
    if (g[n - 1] < 0.5f && g[n] >= 0.5f) at.push_back(n - 1 + (0.5 - g[n - 1]) / (g[n] - g[n - 1]));
  return at;
}

class Modulator : public ::testing::TestWithParam<ModulatorCase> {};

// Input 1 on the left and -0.5 on the right: the left output is the gain
// itself, the right one the same gain times -0.5.
TEST_P(Modulator, ConstantInputReturnsTheModulator) {
  const ModulatorCase& mc = GetParam();
  const double period = mc.rate / mc.rateHz;
  const long frames = std::max(static_cast<long>(8 * period), static_cast<long>(mc.rate / 4));
  Planar in{std::vector<float>(frames, 1.0f), std::vector<float>(frames, -0.5f)};
  const Planar out = test::render<dsp::Gargle>(dsp::GargleParams{mc.rateHz, mc.shape}, in, mc.rate, mc.block);
  const std::vector<float>& g = out[0];

  for (long n = 0; n < frames; ++n) ASSERT_FLOAT_EQ(out[1][n], -0.5f * g[n]) << "frame " << n;

  // Full depth: from 0 to 1 (a triangle sampled within one frame of its tips).
  const auto [lo, hi] = std::minmax_element(g.begin(), g.end());
  EXPECT_LE(*lo, 2.0 / period + 1e-6);
  EXPECT_GE(*hi, 1.0 - 2.0 / period - 1e-6);
  EXPECT_GE(*lo, 0.0f);
  EXPECT_LE(*hi, 1.0f);

  // Period sampleRate / rate: rising crossings of 1/2 that far apart.
  const std::vector<double> up = risingCrossings(g);
  ASSERT_GE(up.size(), 4u);
  EXPECT_NEAR((up.back() - up.front()) / (up.size() - 1), period, 0.01);
  for (std::size_t k = 1; k < up.size(); ++k) EXPECT_NEAR(up[k] - up[k - 1], period, 1.0);

  // Shape, with the phase taken from the first crossing (1/4 cycle in).
  const auto cyclesAt = [&](long n) { return (n - up.front()) / period + 0.25; };
  if (mc.shape == dsp::DSFXGARGLE_WAVE_TRIANGLE) {
    double worst = 0;
    for (long n = 0; n < frames; ++n) {
      const double p = cyclesAt(n) - std::floor(cyclesAt(n));
      worst = std::max(worst, std::fabs(g[n] - (1.0 - std::fabs(2.0 * p - 1.0))));
    }
    EXPECT_LT(worst, 1e-3);
  } else {
    // Fully on over the middle half of each cycle, fully off over the rest,
    // with edges no longer than 0.1 ms (plus one frame of sampling).
    const double edge = (kLongestEdgeMs * mc.rate / 1000.0 + 1.0) / period;  // cycles
    long onWrong = 0, offWrong = 0, between = 0;
    for (long n = 0; n < frames; ++n) {
      const double p = cyclesAt(n) - std::floor(cyclesAt(n));
      const double fromEdge = std::min({std::fabs(p - 0.25), std::fabs(p - 0.75), p + 0.25, 1.25 - p});
      if (g[n] > 1e-4f && g[n] < 1.0f - 1e-4f) ++between;
      if (fromEdge <= edge / 2) continue;
      if (p > 0.25 && p < 0.75)
        onWrong += g[n] != 1.0f;
      else
        offWrong += g[n] != 0.0f;
    }
    EXPECT_EQ(onWrong, 0);
    EXPECT_EQ(offWrong, 0);
    const double cycles = frames / period;
    EXPECT_LE(between, (cycles + 1) * 2 * (kLongestEdgeMs * mc.rate / 1000.0 + 1.0)) << "edges too long";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Modulator,
    ::testing::Values(ModulatorCase{44100, 512, 20, dsp::DSFXGARGLE_WAVE_TRIANGLE},  // defaults
                      ModulatorCase{8000, 1, 1000, dsp::DSFXGARGLE_WAVE_TRIANGLE},   // 8 frames a period
                      ModulatorCase{22050, 37, 7, dsp::DSFXGARGLE_WAVE_TRIANGLE},
                      ModulatorCase{8000, 64, 1000, dsp::DSFXGARGLE_WAVE_SQUARE},
                      ModulatorCase{48000, test::kIrregularBlocks, 333, dsp::DSFXGARGLE_WAVE_SQUARE},  // 144.14 frames
                      ModulatorCase{96000, 256, 20, dsp::DSFXGARGLE_WAVE_SQUARE},
                      ModulatorCase{192000, 4096, 1, dsp::DSFXGARGLE_WAVE_SQUARE}));

struct ChangeCase {
  const char* what;
  double rate;
  int block;
  dsp::GargleParams from, to;
  double changeCycles;  // when, in cycles of `from`: where the two shapes differ
};

class GargleChange : public ::testing::TestWithParam<ChangeCase> {};

// Across a change of rate or shape the gain never steps further between two
// frames than it does anyway with either setting alone: the phase runs on,
// and the shapes crossfade.
TEST_P(GargleChange, ChangeKeepsTheGainContinuous) {
  const ChangeCase& cc = GetParam();
  const long frames = static_cast<long>(0.5 * cc.rate);
  const long changeAt = static_cast<long>(cc.changeCycles * cc.rate / cc.from.rateHz);
  auto maxStep = [](const std::vector<float>& g, long from, long to) {
    float step = 0;
    for (long n = std::max(from, 1L); n < to; ++n) step = std::max(step, std::fabs(g[n] - g[n - 1]));
    return step;
  };
  const Planar ones{std::vector<float>(frames, 1.0f)};
  const float alone = std::max(maxStep(test::render<dsp::Gargle>(cc.from, ones, cc.rate, cc.block)[0], 0, frames),
                               maxStep(test::render<dsp::Gargle>(cc.to, ones, cc.rate, cc.block)[0], 0, frames));
  Planar g = ones;
  dsp::Gargle gargle;
  gargle.prepare(cc.rate, test::maxBlockOf(cc.block), 1);
  gargle.setParams(cc.from);
  test::runBlocks(gargle, g, cc.block, 0, frames, [&](long pos) {
    if (pos >= changeAt) gargle.setParams(cc.to);
  });
  EXPECT_LE(maxStep(g[0], changeAt - 10, frames), 1.05f * alone + 1e-6f) << cc.what;
}

INSTANTIATE_TEST_SUITE_P(Table, GargleChange,
                         ::testing::Values(ChangeCase{"rate 20 -> 1000 Hz", 44100, 64, {20, 0}, {1000, 0}, 1.8},
                                           ChangeCase{"rate 1 -> 50 Hz", 8000, 1, {1, 0}, {50, 0}, 0.4},
                                           ChangeCase{"triangle -> square", 48000, 1, {20, 0}, {20, 1}, 1.2},
                                           ChangeCase{"square -> triangle", 96000, 1, {333, 1}, {333, 0}, 10.65}));

}  // namespace
}  // namespace velmora
