// Rate conversion: a steady tone at the buffer's rate comes out of the
// output at the same frequency and level, with a residual far below it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>

#include "engine_rig.h"

namespace velmora::test {
namespace {

struct Fit {
  double snrDb;  // tone power against the power of everything else
  double amplitude;
};

// Least-squares fit of a cos + b sin + c at `hz`, by the normal equations.
Fit fitTone(const std::vector<float>& x, double hz, int rateHz) {
  double m[3][3] = {}, v[3] = {};
  const double w = 2 * std::numbers::pi * hz / rateHz;
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double basis[3] = {std::cos(w * n), std::sin(w * n), 1.0};
    for (int i = 0; i < 3; ++i) {
      v[i] += basis[i] * x[n];
      for (int j = 0; j < 3; ++j) m[i][j] += basis[i] * basis[j];
    }
  }
  // Gaussian elimination; the matrix is well conditioned for many periods.
  for (int i = 0; i < 3; ++i)
    for (int k = i + 1; k < 3; ++k) {
      const double f = m[k][i] / m[i][i];
      for (int j = 0; j < 3; ++j) m[k][j] -= f * m[i][j];
      v[k] -= f * v[i];
    }
  double coef[3];
  for (int i = 2; i >= 0; --i) {
    double s = v[i];
    for (int j = i + 1; j < 3; ++j) s -= m[i][j] * coef[j];
    coef[i] = s / m[i][i];
  }
  double signal = 0, residual = 0;
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double model = coef[0] * std::cos(w * n) + coef[1] * std::sin(w * n) + coef[2];
    signal += model * model;
    residual += (x[n] - model) * (x[n] - model);
  }
  return {10 * std::log10(signal / std::max(residual, 1e-300)), std::hypot(coef[0], coef[1])};
}

// Frequency from the first and last rising zero crossing, interpolated.
double measuredHz(const std::vector<float>& x, int rateHz) {
  double first = -1, last = -1;
  int crossings = 0;
  for (std::size_t n = 1; n < x.size(); ++n)
    if (x[n - 1] < 0 && x[n] >= 0) {
      const double at = (n - 1) + x[n - 1] / (x[n - 1] - x[n]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  return crossings > 1 ? (crossings - 1) * rateHz / (last - first) : 0.0;
}

struct Case {
  int inRateHz, channels;
  double hz;
  double minSnrDb;
  int outRateHz = 48000;
};

class EngineResample : public ::testing::TestWithParam<Case> {};

TEST_P(EngineResample, KeepsAToneCleanAndInTune) {
  const Case c = GetParam();
  const int kOutRate = c.outRateHz;
  OfflineRig rig(kOutRate, 512);
  auto buffer = rig.load(sine(c.inRateHz, c.channels, 2L * c.inRateHz, c.hz, 0.5));
  ASSERT_TRUE(buffer);
  ASSERT_TRUE(buffer->Play(0).ok());
  const std::vector<float> out = rig.render(kOutRate * 3 / 2);
  for (int side = 0; side < 2; ++side) {
    // A second of steady tone, clear of the start.
    const std::vector<float> steady = channelOf(out, side, kOutRate / 5, kOutRate / 5 + kOutRate);
    const Fit fit = fitTone(steady, c.hz, kOutRate);
    std::printf("%6d -> %6d Hz, %dch, %5.0f Hz tone, side %d: SNR %6.1f dB, level %+.5f dB\n", c.inRateHz,
                kOutRate, c.channels, c.hz, side, fit.snrDb, 20 * std::log10(fit.amplitude / 0.5));
    EXPECT_GE(fit.snrDb, c.minSnrDb) << c.inRateHz << " Hz, side " << side;
    EXPECT_NEAR(fit.amplitude, 0.5, 0.5 * 0.001) << c.inRateHz << " Hz, side " << side;  // 0.01 dB
    EXPECT_NEAR(measuredHz(steady, kOutRate), c.hz, 0.01) << c.inRateHz << " Hz, side " << side;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, EngineResample,
                         ::testing::Values(Case{44100, 2, 1000, 90}, Case{44100, 1, 5000, 90},
                                           Case{22050, 2, 1000, 90}, Case{32000, 1, 3000, 90},
                                           Case{96000, 2, 1000, 90},
                                           Case{48000, 2, 1000, 130},  // no conversion at all
                                           Case{48000, 2, 1000, 110, 44100}, Case{44100, 2, 19000, 110},
                                           Case{24000, 2, 1000, 110}, Case{48000, 1, 7000, 110, 24000},
                                           Case{30011, 2, 1000, 90}),  // no small ratio: the fallback
                         [](const auto& info) {
                           return std::to_string(info.param.inRateHz) + "to" +
                                  std::to_string(info.param.outRateHz) + "Hz_" +
                                  std::to_string(info.param.channels) + "ch_" +
                                  std::to_string(static_cast<int>(info.param.hz)) + "Hz";
                         });

}  // namespace
}  // namespace velmora::test
