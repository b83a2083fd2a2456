// Compressor on offline renders: the static curve, the attack and release
// time constants, the look-ahead, and the stereo link.
#include "platform/dsp/compressor.h"

#include <gtest/gtest.h>

#include <cmath>

#include "dsp/measure.h"
#include "dsp/offline_fx.h"

namespace velmora {
namespace {

using test::Planar;

float dbToLevel(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

// Constant levels (steps of DC) in, gain of each frame out, in dB.
std::vector<double> gainTrajectoryDb(const dsp::CompressorParams& params, double rate, const std::vector<float>& level,
                                     long delay = 0) {
  const Planar out = test::render<dsp::Compressor>(params, Planar{level}, rate, 512);
  std::vector<double> gain(level.size(), 0.0);
  for (std::size_t i = static_cast<std::size_t>(delay); i < level.size(); ++i)
    gain[i] = test::toDb(out[0][i] / level[i - delay]);
  return gain;
}

// Frames until `trajectory` has gone `share` of the way from `from` to its
// value at the end.
double framesToReach(const std::vector<double>& trajectory, long from, double share) {
  const double start = trajectory[from], end = trajectory.back();
  for (std::size_t i = from; i < trajectory.size(); ++i)
    if (std::abs(trajectory[i] - start) >= share * std::abs(end - start)) return static_cast<double>(i - from);
  return -1.0;
}

struct CurveCase {
  double rate;
  float thresholdDb, ratio, makeupDb;
};

class CompressorCurve : public ::testing::TestWithParam<CurveCase> {};

// Steady level L in dB: out = L + makeup under the knee, and
// threshold + (L - threshold) / ratio + makeup above it, within 0.02 dB.
TEST_P(CompressorCurve, StaticCurveHasSlopeOneOverRatioAboveThreshold) {
  const CurveCase& c = GetParam();
  const dsp::CompressorParams params{c.makeupDb, 1.0f, 50.0f, c.thresholdDb, c.ratio, 0.0f};
  for (double levelDb = -66.0; levelDb <= 0.0; levelDb += 6.0) {
    if (std::abs(levelDb - c.thresholdDb) <= dsp::Compressor::kKneeDb / 2.0) continue;
    const std::vector<float> level(static_cast<std::size_t>(c.rate / 2), dbToLevel(levelDb));
    const double over = std::max(0.0, levelDb - c.thresholdDb);
    const double expectedDb = levelDb - over + over / c.ratio + c.makeupDb;
    EXPECT_NEAR(levelDb + gainTrajectoryDb(params, c.rate, level).back(), expectedDb, 0.02) << levelDb << " dB in";
  }
}

INSTANTIATE_TEST_SUITE_P(Curves, CompressorCurve,
                         ::testing::Values(CurveCase{44100, -20, 3, 0}, CurveCase{44100, -40, 100, 30},
                                           CurveCase{96000, -10, 1, -12}, CurveCase{8000, -50, 4, 60},
                                           CurveCase{192000, 0, 2, 6}));

struct TimeCase {
  double rate;
  float attackMs, releaseMs;
};

class CompressorTimes : public ::testing::TestWithParam<TimeCase> {};

// A step from under the threshold to 18 dB of reduction: the reduction grows
// 1 - 1/e of the way in `attack` ms; the step back: it shrinks by that share
// in `release` ms (each within 2 %, or a frame).
TEST_P(CompressorTimes, AttackAndReleaseAreTheTimeConstants) {
  const TimeCase& c = GetParam();
  const dsp::CompressorParams params{0.0f, c.attackMs, c.releaseMs, -20.0f, 10.0f, 0.0f};
  const long quiet = static_cast<long>(c.rate / 10);
  const long loud = static_cast<long>(c.rate * (c.attackMs * 10.0 / 1000.0 + 0.05));
  const long after = static_cast<long>(c.rate * (c.releaseMs * 10.0 / 1000.0 + 0.05));

  std::vector<float> up(quiet + loud, dbToLevel(-40.0));
  std::fill(up.begin() + quiet, up.end(), 1.0f);
  const double attackFrames = framesToReach(gainTrajectoryDb(params, c.rate, up), quiet, 1.0 - std::exp(-1.0));
  EXPECT_NEAR(attackFrames, c.attackMs * c.rate / 1000.0, std::max(1.0, 0.02 * c.attackMs * c.rate / 1000.0));

  std::vector<float> down(loud + after, 1.0f);
  std::fill(down.begin() + loud, down.end(), dbToLevel(-40.0));
  const double releaseFrames = framesToReach(gainTrajectoryDb(params, c.rate, down), loud, 1.0 - std::exp(-1.0));
  EXPECT_NEAR(releaseFrames, c.releaseMs * c.rate / 1000.0, std::max(1.0, 0.02 * c.releaseMs * c.rate / 1000.0));
}

INSTANTIATE_TEST_SUITE_P(Times, CompressorTimes,
                         ::testing::Values(TimeCase{44100, 10, 200}, TimeCase{48000, 1, 50}, TimeCase{96000, 100, 1000},
                                           TimeCase{8000, 0.5, 3000}, TimeCase{192000, 0.01, 50}));

// With a predelay, the main path comes out that much later, and the
// reduction has already gone 1 - e^(-predelay / attack) of its way when the
// step does. The right channel, barely above silence, gets the left's gain.
TEST(Compressor, LookAheadAndStereoLink) {
  const double rate = 48000;
  const dsp::CompressorParams params{0.0f, 2.0f, 200.0f, -20.0f, 10.0f, 4.0f};
  const long delay = 192, step = 4800, frames = 9600;  // 4 ms
  Planar in = {std::vector<float>(frames, dbToLevel(-40.0)), std::vector<float>(frames, dbToLevel(-60.0))};
  std::fill(in[0].begin() + step, in[0].end(), 1.0f);
  const Planar out = test::render<dsp::Compressor>(params, in, rate, 256);

  for (long i = delay; i < frames; ++i) {
    ASSERT_NEAR(out[1][i] / in[1][i - delay], out[0][i] / in[0][i - delay], 1e-5) << "frame " << i;
  }
  EXPECT_LT(out[0][step + delay - 1], 0.01f);  // the step arrives exactly `delay` frames late
  EXPECT_GT(out[0][step + delay], 0.1f);
  const double finalReductionDb = -test::toDb(out[0].back());
  const double reductionAtArrivalDb = -test::toDb(out[0][step + delay]);
  EXPECT_NEAR(reductionAtArrivalDb / finalReductionDb, 1.0 - std::exp(-4.0 / 2.0), 0.01);
}

// A new predelay crossfades to the new tap: no click on a tone, and then the
// output is the input that much later.
TEST(Compressor, PredelayChangeCrossfades) {
  const double rate = 44100, hz = 300;
  dsp::Compressor comp;
  comp.prepare(rate, 512, 1);
  comp.setParams({0.0f, 10.0f, 200.0f, 0.0f, 1.0f, 0.0f});  // ratio 1: gain 0 dB throughout
  Planar audio = {test::sine(hz, rate, 44100, 0.5f)};
  const Planar in = audio;
  test::runBlocks(comp, audio, 512, 0, 44100, [&](long frame) {
    if (frame == 10240) comp.setParams({0.0f, 10.0f, 200.0f, 0.0f, 1.0f, 4.0f});
  });
  EXPECT_LT(test::stepRatio(audio[0], 9000, 12000, hz, rate, 0.01), 1.1);
  const long delay = std::lround(0.004 * rate);
  for (long i = 20000; i < 44100; ++i) ASSERT_NEAR(audio[0][i], in[0][i - delay], 1e-5) << "frame " << i;
}

}  // namespace
}  // namespace velmora
