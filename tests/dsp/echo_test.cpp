// Echo on offline renders: impulse taps, the dry signal at wet 0, ping-pong,
// and parameter changes without clicks.
#include "platform/dsp/echo.h"

#include <gtest/gtest.h>

#include <cmath>

#include "dsp/offline_fx.h"

namespace velmora {
namespace {

using test::Planar;

dsp::EchoParams echoParams(float mix, float feedback, float leftMs, float rightMs, int panDelay) {
  return dsp::EchoParams{mix, feedback, leftMs, rightMs, panDelay};
}

struct TapCase {
  double rate;
  int block;
  float leftMs, rightMs, feedback, mix;
  int panDelay;
};

// Impulse 1 on the left and -0.5 on the right (straight), or 1 on the left
// only (pan delay). Every sample is compared with the expected train:
// the dry impulse scaled by 1 - mix, then taps at each delay, the first at
// mix, each next one feedback/100 of the one before. With pan delay the taps
// alternate left (at L), right (at L+R), left (at 2L+R), ...
class EchoTaps : public ::testing::TestWithParam<TapCase> {};

TEST_P(EchoTaps, ImpulseGivesTapsAtTheDelaysEachFeedbackTimesTheLast) {
  const TapCase& tc = GetParam();
  const long left = std::lround(tc.leftMs * tc.rate / 1000.0);
  const long right = std::lround(tc.rightMs * tc.rate / 1000.0);
  const long frames = 6 * (left + right) + 100;
  const float mix = tc.mix / 100.0f, fb = tc.feedback / 100.0f;

  Planar in = test::silence(2, frames);
  in[0][0] = 1.0f;
  if (!tc.panDelay) in[1][0] = -0.5f;
  const Planar out = test::render<dsp::Echo>(echoParams(tc.mix, tc.feedback, tc.leftMs, tc.rightMs, tc.panDelay), in,
                                             tc.rate, tc.block);

  Planar want = test::silence(2, frames);
  want[0][0] = 1.0f - mix;
  if (!tc.panDelay) {
    want[1][0] = -0.5f * (1.0f - mix);
    const long delays[2] = {left, right};
    const float start[2] = {1.0f, -0.5f};
    for (int c = 0; c < 2; ++c) {
      float level = start[c] * mix;
      for (long at = delays[c]; at < frames; at += delays[c], level *= fb) want[c][at] = level;
    }
  } else {
    float level = mix;
    for (long at = left, side = 0; at < frames; side ^= 1, level *= fb) {
      want[side][at] = level;
      at += side == 0 ? right : left;
    }
  }
  for (int c = 0; c < 2; ++c) {
    int wrong = 0;
    for (long i = 0; i < frames && wrong < 5; ++i) {
      if (std::fabs(out[c][i] - want[c][i]) > 1e-5f) {
        ADD_FAILURE() << "channel " << c << " frame " << i << ": " << out[c][i] << ", want " << want[c][i];
        ++wrong;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EchoTaps,
                         ::testing::Values(TapCase{44100, 512, 500, 500, 50, 50, 0},  // defaults
                                           TapCase{8000, 1, 2000, 1000, 90, 100, 0},  // longest delay, block of 1
                                           TapCase{48000, test::kIrregularBlocks, 1, 10, 30, 100, 0},  // shortest delay
                                           TapCase{22050, 64, 20, 20, 0, 100, 0},       // no feedback: one tap
                                           TapCase{192000, 4096, 100, 250, 70, 40, 1},  // ping-pong
                                           TapCase{44100, 333, 10, 20, 100, 100, 1}));  // ping-pong, taps never fade

struct DryCase {
  double rate;
  int block;
  dsp::EchoParams params;  // wetDryMix 0
  bool fromWet;            // start at wet 50, then move to 0
};

class EchoDry : public ::testing::TestWithParam<DryCase> {};

// Wet 0 leaves the signal exactly as it came, whatever the delay memory holds:
// from the start, or once the mix has ramped down from 50.
TEST_P(EchoDry, WetZeroGivesTheDrySignalExactly) {
  const DryCase& dc = GetParam();
  const long frames = static_cast<long>(dc.rate);  // 1 s
  Planar in{test::noise(frames, 1.0f, 1), test::noise(frames, 0.7f, 2)};
  Planar out = in;
  dsp::Echo echo;
  echo.prepare(dc.rate, test::maxBlockOf(dc.block), 2);
  dsp::EchoParams first = dc.params;
  if (dc.fromWet) first.wetDryMix = 50;
  echo.setParams(first);
  const long change = frames / 2, settled = change + static_cast<long>(0.05 * dc.rate);
  test::runBlocks(echo, out, dc.block, 0, frames, [&](long pos) {
    if (pos >= change) echo.setParams(dc.params);
  });
  const long from = dc.fromWet ? settled : 0;
  for (int c = 0; c < 2; ++c)
    for (long i = from; i < frames; ++i) ASSERT_EQ(out[c][i], in[c][i]) << "channel " << c << " frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Table, EchoDry,
                         ::testing::Values(DryCase{44100, 512, echoParams(0, 50, 500, 500, 0), false},
                                           DryCase{8000, 1, echoParams(0, 100, 1, 2000, 1), false},
                                           DryCase{96000, test::kIrregularBlocks, echoParams(0, 70, 30, 7, 0), true},
                                           DryCase{48000, 256, echoParams(0, 100, 250, 125, 1), true}));

struct ChangeCase {
  const char* what;
  double rate;
  int block;
  dsp::EchoParams to;  // from the defaults
};

class EchoChange : public ::testing::TestWithParam<ChangeCase> {};

// A sine plays through the echo at its defaults; one parameter jumps. The
// output stays as smooth as a sine of its level (no step), through the change
// and after it. Short blocks: a block is the shortest ramp there is.
TEST_P(EchoChange, ParameterJumpDoesNotClick) {
  const ChangeCase& cc = GetParam();
  // Sine and moment of change chosen off any round number, so that the old
  // and new outputs differ when the change comes.
  const double hz = 131.7;
  const long frames = static_cast<long>(2.5 * cc.rate), change = static_cast<long>(1.5123 * cc.rate);
  Planar audio{test::sine(hz, cc.rate, frames, 0.5f), test::sine(hz, cc.rate, frames, -0.3f)};
  dsp::Echo echo;
  echo.prepare(cc.rate, test::maxBlockOf(cc.block), 2);
  echo.setParams(dsp::defaults<dsp::EchoParams>());
  test::runBlocks(echo, audio, cc.block, 0, frames, [&](long pos) {
    if (pos >= change) echo.setParams(cc.to);
  });
  for (int c = 0; c < 2; ++c) {
    EXPECT_LT(test::stepRatio(audio[c], change - 1000, frames, hz, cc.rate, 0.3), 1.35) << cc.what << ", channel " << c;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EchoChange,
    ::testing::Values(ChangeCase{"left delay 500 -> 120 ms", 44100, 32, echoParams(50, 50, 120, 500, 0)},
                      ChangeCase{"both delays 500 -> 1999 ms", 8000, 1, echoParams(50, 50, 1999, 1999, 0)},
                      ChangeCase{"wet 50 -> 100 %", 48000, 16, echoParams(100, 50, 500, 500, 0)},
                      ChangeCase{"pan delay 0 -> 1", 44100, 64, echoParams(50, 50, 500, 310, 1)}));

// A mono block runs the left line alone: the same as the left of a stereo
// render (straight routing), through delay changes and ramps too.
TEST(Echo, MonoIsTheLeftChannelOfStereo) {
  const double rate = 44100;
  const long frames = static_cast<long>(rate);
  const std::vector<float> left = test::noise(frames, 0.8f, 11), right = test::noise(frames, 0.8f, 12);
  auto run = [&](Planar audio) {
    dsp::Echo echo;
    echo.prepare(rate, test::maxBlockOf(test::kIrregularBlocks), static_cast<int>(audio.size()));
    echo.setParams(echoParams(60, 70, 35, 80, 0));
    test::runBlocks(echo, audio, test::kIrregularBlocks, 0, frames, [&](long pos) {
      if (pos > frames / 2) echo.setParams(echoParams(30, 40, 12, 80, 0));
    });
    return audio;
  };
  const Planar mono = run(Planar{left}), stereo = run(Planar{left, right});
  for (long n = 0; n < frames; ++n) ASSERT_EQ(mono[0][n], stereo[0][n]) << "frame " << n;
}

// After the input stops, the echo tail decays without ever producing
// subnormal numbers (the slow path of the FPU), with or without pan delay.
TEST(Echo, DecayingTailHasNoSubnormals) {
  for (int pan = 0; pan <= 1; ++pan) {
    const double rate = 48000;
    const long frames = static_cast<long>(30 * rate);
    Planar audio = test::silence(2, frames);
    audio[0] = test::noise(frames, 1.0f, 3);
    audio[1] = test::noise(frames, 1.0f, 4);
    std::fill(audio[0].begin() + 4800, audio[0].end(), 0.0f);
    std::fill(audio[1].begin() + 4800, audio[1].end(), 0.0f);
    audio = test::render<dsp::Echo>(echoParams(50, 50, 10, 13, pan), audio, rate, 480);
    long subnormal = 0;
    for (const auto& ch : audio)
      for (float v : ch) subnormal += std::fpclassify(v) == FP_SUBNORMAL;
    EXPECT_EQ(subnormal, 0) << "pan delay " << pan;
    EXPECT_LT(std::fabs(audio[0].back()), 1e-12f);
  }
}

}  // namespace
}  // namespace velmora
