// Chorus and flanger on offline renders: the delay trajectory (period, shape,
// swing, phase between channels), bounded feedback, clean parameter changes.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

#include "dsp/offline_fx.h"
#include "platform/dsp/modulated_delay.h"

namespace velmora {
namespace {

using test::Planar;

enum class Kind { Chorus, Flanger };
const char* nameOf(Kind k) { return k == Kind::Chorus ? "chorus" : "flanger"; }

// Both records have the same fields; rows hold them in this one form.
struct ModParams {
  float wetDryMix, depth, feedback, frequency;
  int waveform;
  float delay;
  int phase;
  template <class Record>
  Record as() const {
    return Record{wetDryMix, depth, feedback, frequency, waveform, delay, phase};
  }
};

template <class Fx, class Record>
struct Runner {
  Fx fx;
  Runner(double rate, int block, int channels) { fx.prepare(rate, test::maxBlockOf(block), channels); }
  void set(const ModParams& p) { fx.setParams(p.as<Record>()); }
};

// Renders `audio` with the effect of `kind`; `change`, when given, replaces
// the parameters from frame `changeAt` on.
Planar renderMod(Kind kind, const ModParams& params, Planar audio, double rate, int block,
                 const ModParams* change = nullptr, long changeAt = 0) {
  auto go = [&](auto& runner) {
    runner.set(params);
    test::runBlocks(runner.fx, audio, block, 0, static_cast<long>(audio[0].size()), [&](long pos) {
      if (change && pos >= changeAt) runner.set(*change);
    });
  };
  if (kind == Kind::Chorus) {
    Runner<dsp::Chorus, dsp::ChorusParams> r(rate, block, static_cast<int>(audio.size()));
    go(r);
  } else {
    Runner<dsp::Flanger, dsp::FlangerParams> r(rate, block, static_cast<int>(audio.size()));
    go(r);
  }
  return audio;
}

float shapeAt(int waveform, double cycles) {
  const double s = std::sin(2.0 * std::numbers::pi * cycles);
  return static_cast<float>(waveform == dsp::DSFX_WAVE_SINE ? s : 2.0 / std::numbers::pi * std::asin(s));
}

// --- Delay trajectory -------------------------------------------------------
//
// Fully wet, no feedback, the input a slow ramp x[n] = slope*n - 2: the
// output is then x[n - d[n]] (the interpolation is exact on straight lines),
// so each output sample tells the delay in samples at that frame.

struct TrajectoryCase {
  Kind kind;
  double rate;
  int block;
  int waveform;
  int phase;  // 0..4
  float frequencyHz, delayMs, depthPct;
};

class Trajectory : public ::testing::TestWithParam<TrajectoryCase> {};

// The ramp climbs from -2 to 2 over this many frames: slow enough for a
// render, steep enough to read the delay to within 0.01 frame in float.
constexpr long kRampFrames = 1L << 17;
constexpr float kRampSlope = 4.0f / kRampFrames;

TEST_P(Trajectory, DelayFollowsTheLfoShapePeriodAndPhase) {
  const TrajectoryCase& tc = GetParam();
  const double centre = tc.delayMs * tc.rate / 1000.0, swing = centre * tc.depthPct / 100.0;
  const bool moving = tc.frequencyHz > 0;
  const long period = moving ? std::lround(tc.rate / tc.frequencyHz) : 1000;
  const long start = static_cast<long>(2 * centre) + 16, window = 2 * period;
  const long frames = start + window;
  ASSERT_LT(frames, kRampFrames);
  Planar ramp = test::silence(2, frames);
  for (long n = 0; n < frames; ++n) ramp[0][n] = ramp[1][n] = kRampSlope * n - 2.0f;

  const ModParams p{100, tc.depthPct, 0, tc.frequencyHz, tc.waveform, tc.delayMs, tc.phase};
  const Planar out = renderMod(tc.kind, p, ramp, tc.rate, tc.block);

  double phaseOf[2] = {0, 0};
  for (int c = 0; c < 2; ++c) {
    std::vector<double> d(frames);
    for (long n = 0; n < frames; ++n) d[n] = n - (out[c][n] + 2.0) / kRampSlope;
    if (!moving) {
      const auto [lo, hi] = std::minmax_element(d.begin() + start, d.end());
      EXPECT_LT(*hi - *lo, 0.05) << nameOf(tc.kind) << " channel " << c << ": frequency 0 is a static delay";
      EXPECT_GE(*lo, centre - swing - 0.01);
      EXPECT_LE(*hi, centre + swing + 0.01);
      continue;
    }
    // Mean and fundamental over two whole periods give the centre and phase.
    double mean = 0;
    std::complex<double> fundamental = 0;
    for (long n = start; n < frames; ++n) {
      mean += d[n];
      fundamental += d[n] * std::polar(1.0, -2.0 * std::numbers::pi * tc.frequencyHz * n / tc.rate);
    }
    mean /= window;
    const double phase = (std::arg(fundamental) + std::numbers::pi / 2) / (2.0 * std::numbers::pi);
    phaseOf[c] = phase;
    EXPECT_NEAR(mean, centre, 0.02 + 1e-3 * swing) << nameOf(tc.kind) << " channel " << c;
    // The whole trajectory against the chosen shape at that phase: the other
    // shape differs by up to 21 % of the swing, so 1 % tells them apart.
    double worst = 0;
    long worstAt = 0;
    for (long n = start; n < frames; ++n) {
      const double want = centre + swing * shapeAt(tc.waveform, tc.frequencyHz * n / tc.rate + phase);
      if (std::fabs(d[n] - want) > worst) worst = std::fabs(d[n] - want), worstAt = n;
    }
    EXPECT_LT(worst, 0.01 * swing + 0.02)
        << nameOf(tc.kind) << " channel " << c << " frame " << worstAt << ": delay " << d[worstAt];
  }
  if (moving) {
    const double wantCycles = (tc.phase - 2) * 0.25;  // right minus left
    double diff = phaseOf[1] - phaseOf[0] - wantCycles;
    diff -= std::round(diff);
    EXPECT_NEAR(diff, 0.0, 2e-3) << nameOf(tc.kind) << ": right minus left, in cycles";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Trajectory,
    ::testing::Values(
        TrajectoryCase{Kind::Chorus, 44100, 512, dsp::DSFX_WAVE_SINE, dsp::DSFX_PHASE_90, 2.5f, 16, 10},
        TrajectoryCase{Kind::Chorus, 8000, 1, dsp::DSFX_WAVE_TRIANGLE, dsp::DSFX_PHASE_NEG_180, 10, 20, 95},
        TrajectoryCase{Kind::Chorus, 192000, 4096, dsp::DSFX_WAVE_SINE, dsp::DSFX_PHASE_NEG_90, 5, 8, 50},
        TrajectoryCase{Kind::Chorus, 16000, 64, dsp::DSFX_WAVE_TRIANGLE, dsp::DSFX_PHASE_90, 0, 10, 40},
        TrajectoryCase{Kind::Flanger, 48000, test::kIrregularBlocks, dsp::DSFX_WAVE_SINE, dsp::DSFX_PHASE_ZERO, 5, 2,
                       90},
        TrajectoryCase{Kind::Flanger, 96000, 128, dsp::DSFX_WAVE_TRIANGLE, dsp::DSFX_PHASE_180, 2.5f, 4, 50},
        TrajectoryCase{Kind::Flanger, 22050, 37, dsp::DSFX_WAVE_SINE, dsp::DSFX_PHASE_90, 10, 1, 80},
        TrajectoryCase{Kind::Flanger, 44100, 256, dsp::DSFX_WAVE_SINE, dsp::DSFX_PHASE_ZERO, 0, 3, 100}));

// --- Static delay -----------------------------------------------------------
//
// Frequency 0 holds the LFO at phase 0, where both shapes are 0: the delay is
// exactly the centre delay.

struct ImpulseCase {
  Kind kind;
  double rate;
  int block;
  float delayMs, feedbackPct, mixPct;
};

class StaticImpulse : public ::testing::TestWithParam<ImpulseCase> {};

// An impulse comes back at every multiple of the delay, the first at the wet
// share, each next one feedback/100 of the one before (negative feedback
// alternates the sign); the dry impulse at the dry share.
TEST_P(StaticImpulse, TapsAtMultiplesOfTheDelayScaledByFeedback) {
  const ImpulseCase& ic = GetParam();
  const long delay = std::lround(ic.delayMs * ic.rate / 1000.0);
  const long frames = 12 * delay + 50;
  Planar in = test::silence(2, frames);
  in[0][0] = 1.0f;
  in[1][0] = -0.25f;
  const ModParams p{ic.mixPct, 50, ic.feedbackPct, 0, dsp::DSFX_WAVE_SINE, ic.delayMs, dsp::DSFX_PHASE_ZERO};
  const Planar out = renderMod(ic.kind, p, in, ic.rate, ic.block);
  const float mix = ic.mixPct / 100.0f, fb = ic.feedbackPct / 100.0f;
  for (int c = 0; c < 2; ++c) {
    std::vector<float> want(frames, 0.0f);
    want[0] = in[c][0] * (1.0f - mix);
    float level = in[c][0] * mix;
    for (long at = delay; at < frames; at += delay, level *= fb) want[at] = level;
    for (long n = 0; n < frames; ++n)
      ASSERT_NEAR(out[c][n], want[n], 1e-5f) << nameOf(ic.kind) << " channel " << c << " frame " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StaticImpulse,
                         ::testing::Values(ImpulseCase{Kind::Chorus, 48000, 512, 16, 25,
                                                       50},  // default delay, feedback, mix
                                           ImpulseCase{Kind::Chorus, 8000, 1, 20, -99, 100},
                                           ImpulseCase{Kind::Flanger, 48000, test::kIrregularBlocks, 2, -50, 50},
                                           ImpulseCase{Kind::Flanger, 192000, 64, 0.5f, 99, 30}));

// A fractional delay of half a frame delays a sine at an eighth of the rate
// within 1 % of the ideal (third-order interpolation: 0.9 %; straight-line
// interpolation would lose 8 %).
TEST(ChorusFlanger, HalfFrameDelayIsInterpolatedAtLeastCubically) {
  for (Kind kind : {Kind::Chorus, Kind::Flanger}) {
    const double rate = 48000, delay = 48.5;  // frames
    const long frames = 4000;
    const double hz = rate / 8;
    Planar in{test::sine(hz, rate, frames, 1.0f)};
    const ModParams p{
        100, 50, 0, 0, dsp::DSFX_WAVE_SINE, static_cast<float>(delay * 1000.0 / rate), dsp::DSFX_PHASE_ZERO};
    const Planar out = renderMod(kind, p, in, rate, 256);
    double worst = 0;
    for (long n = 100; n < frames; ++n)
      worst = std::max(worst, std::fabs(out[0][n] - std::sin(2 * std::numbers::pi * hz * (n - delay) / rate)));
    EXPECT_LT(worst, 0.01) << nameOf(kind);
  }
}

// --- Feedback ---------------------------------------------------------------

enum class Input { Noise, Quiet, Dc, Square, Resonant, Huge, NanAndInf };
const char* nameOf(Input in) {
  static const char* names[] = {"noise", "quiet noise", "dc", "square", "resonant sine", "huge", "nan and inf"};
  return names[static_cast<int>(in)];
}

struct FeedbackCase {
  Kind kind;
  double rate;
  ModParams params;
  Input input;
};

class Feedback : public ::testing::TestWithParam<FeedbackCase> {};

// Feedback at the ends of its range, with the LFO sweeping, cannot blow up:
// the output stays within what a loop of gain 0.99 can reach (100 times the
// input peak), stops growing, and a NaN or infinity in the input passes
// without getting stuck in the loop. Quiet noise (-40 dBFS) stays far below
// the loop's safety limit, so there the loop itself must be stable.
TEST_P(Feedback, ExtremeFeedbackStaysBounded) {
  const FeedbackCase& fc = GetParam();
  const long frames = static_cast<long>(3 * fc.rate);
  const double centreHz = 1000.0 / fc.params.delay;  // first resonance of the loop
  std::vector<float> x = test::noise(frames, 1.0f, 5);
  for (long n = 0; n < frames; ++n) {
    switch (fc.input) {
      case Input::Noise:
      case Input::NanAndInf: break;
      case Input::Quiet: x[n] *= 0.01f; break;
      case Input::Dc: x[n] = 1.0f; break;
      case Input::Square: x[n] = (n / 50) % 2 ? 1.0f : -1.0f; break;
      case Input::Resonant: x[n] = static_cast<float>(std::sin(2 * std::numbers::pi * centreHz * n / fc.rate)); break;
      case Input::Huge: x[n] *= 1e6f; break;
    }
  }
  const long poisonAt = frames / 3;
  if (fc.input == Input::NanAndInf) {
    x[poisonAt] = std::numeric_limits<float>::quiet_NaN();
    x[poisonAt + 100] = std::numeric_limits<float>::infinity();
  }
  float inPeak = 0;
  for (float v : x)
    if (std::isfinite(v)) inPeak = std::max(inPeak, std::fabs(v));

  const Planar out = renderMod(fc.kind, fc.params, Planar{x, x}, fc.rate, 256);
  for (int c = 0; c < 2; ++c) {
    double peak = 0, rms[2] = {0, 0};
    long bad = 0;
    for (long n = 0; n < frames; ++n) {
      const bool poisoned = fc.input == Input::NanAndInf && (n == poisonAt || n == poisonAt + 100);
      if (poisoned) continue;
      if (!std::isfinite(out[c][n])) ++bad;
      peak = std::max(peak, static_cast<double>(std::fabs(out[c][n])));
      if (n >= frames - 2 * fc.rate) rms[n >= frames - fc.rate] += out[c][n] * out[c][n];
    }
    EXPECT_EQ(bad, 0) << nameOf(fc.kind) << " " << nameOf(fc.input) << " channel " << c;
    EXPECT_LE(peak, 100.0 * inPeak) << nameOf(fc.kind) << " " << nameOf(fc.input);
    // Level of the last second against the one before (a loop that grows
    // would grow exponentially).
    EXPECT_LE(std::sqrt(rms[1]), 1.5 * std::sqrt(rms[0]) + 1e-9)
        << nameOf(fc.kind) << " " << nameOf(fc.input) << ": still growing";
  }
}

constexpr ModParams kFastSweep{50, 100, 99, 10, dsp::DSFX_WAVE_SINE, 4, dsp::DSFX_PHASE_90};
ModParams withFeedback(ModParams p, float fb) {
  p.feedback = fb;
  return p;
}
ModParams withDelay(ModParams p, float ms) {
  p.delay = ms;
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Feedback,
    ::testing::Values(FeedbackCase{Kind::Flanger, 44100, kFastSweep, Input::Noise},
                      FeedbackCase{Kind::Flanger, 48000, kFastSweep, Input::Quiet},
                      FeedbackCase{Kind::Chorus, 32000, withFeedback(kFastSweep, -99), Input::Quiet},
                      FeedbackCase{Kind::Flanger, 8000, withFeedback(kFastSweep, -99), Input::Square},
                      FeedbackCase{Kind::Flanger, 192000, kFastSweep, Input::Dc},
                      FeedbackCase{Kind::Flanger, 48000, withFeedback(kFastSweep, -99), Input::NanAndInf},
                      FeedbackCase{Kind::Chorus, 48000, withDelay(kFastSweep, 20), Input::Resonant},
                      FeedbackCase{Kind::Chorus, 22050, withFeedback(withDelay(kFastSweep, 10), -99), Input::Noise},
                      FeedbackCase{Kind::Chorus, 44100, ModParams{100, 10, 99, 1.1f, 1, 16, 3}, Input::Dc},
                      FeedbackCase{Kind::Chorus, 96000, withDelay(kFastSweep, 20), Input::Huge}));

// After the input stops, the feedback tail never produces subnormal numbers.
TEST(ChorusFlanger, DecayingTailHasNoSubnormals) {
  for (Kind kind : {Kind::Chorus, Kind::Flanger}) {
    for (float fb : {60.0f, -60.0f}) {
      const double rate = 44100;
      const long frames = static_cast<long>(20 * rate);
      Planar audio = test::silence(2, frames);
      audio[0] = test::noise(frames, 1.0f, 6);
      audio[1] = test::noise(frames, 1.0f, 7);
      for (auto& ch : audio) std::fill(ch.begin() + 4410, ch.end(), 0.0f);
      audio = renderMod(kind, ModParams{50, 50, fb, 3, 1, 2, 3}, audio, rate, 441);
      long subnormal = 0;
      for (const auto& ch : audio)
        for (float v : ch) subnormal += std::fpclassify(v) == FP_SUBNORMAL;
      EXPECT_EQ(subnormal, 0) << nameOf(kind) << " feedback " << fb;
      EXPECT_LT(std::fabs(audio[0].back()), 1e-12f) << nameOf(kind) << " feedback " << fb;
    }
  }
}

// A mono block runs the left channel's path alone: the same as the left of a
// stereo render, through parameter changes too.
TEST(ChorusFlanger, MonoIsTheLeftChannelOfStereo) {
  for (Kind kind : {Kind::Chorus, Kind::Flanger}) {
    const double rate = 48000;
    const long frames = static_cast<long>(rate / 2);
    const std::vector<float> left = test::noise(frames, 0.8f, 13), right = test::noise(frames, 0.8f, 14);
    const ModParams from{50, 40, 60, 3, dsp::DSFX_WAVE_TRIANGLE, 3, dsp::DSFX_PHASE_90};
    const ModParams to{70, 80, -40, 5, dsp::DSFX_WAVE_SINE, 2, dsp::DSFX_PHASE_NEG_180};
    const Planar mono = renderMod(kind, from, Planar{left}, rate, test::kIrregularBlocks, &to, frames / 2);
    const Planar stereo = renderMod(kind, from, Planar{left, right}, rate, test::kIrregularBlocks, &to, frames / 2);
    for (long n = 0; n < frames; ++n) ASSERT_EQ(mono[0][n], stereo[0][n]) << nameOf(kind) << " frame " << n;
  }
}

// --- Parameter changes ------------------------------------------------------

struct ChangeCase {
  const char* what;
  Kind kind;
  double rate;
  int block;
  ModParams from, to;
};

class Change : public ::testing::TestWithParam<ChangeCase> {};

// A sine plays; one parameter jumps. The output stays as smooth as a sine of
// its level: the tap glides to its new place instead of jumping. Short
// blocks: a block is the shortest ramp there is.
TEST_P(Change, ParameterJumpDoesNotClick) {
  const ChangeCase& cc = GetParam();
  // Sine and moment of change chosen off any round number, so that the old
  // and new outputs differ when the change comes.
  const double hz = 131.7;
  const long frames = static_cast<long>(1.5 * cc.rate), changeAt = static_cast<long>(0.7513 * cc.rate);
  Planar audio{test::sine(hz, cc.rate, frames, 0.5f), test::sine(hz, cc.rate, frames, 0.5f)};
  audio = renderMod(cc.kind, cc.from, audio, cc.rate, cc.block, &cc.to, changeAt);
  for (int c = 0; c < 2; ++c)
    EXPECT_LT(test::stepRatio(audio[c], changeAt - 1000, frames, hz, cc.rate, 0.3), 1.35)
        << nameOf(cc.kind) << ": " << cc.what << ", channel " << c;
}

constexpr ModParams kChorus{50, 10, 25, 1.1f, dsp::DSFX_WAVE_SINE, 16, dsp::DSFX_PHASE_90};
constexpr ModParams kFlanger{50, 100, -50, 0.25f, dsp::DSFX_WAVE_SINE, 2, dsp::DSFX_PHASE_ZERO};
ModParams with(ModParams p, float ModParams::*field, float v) {
  p.*field = v;
  return p;
}
ModParams withInt(ModParams p, int ModParams::*field, int v) {
  p.*field = v;
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Change,
    ::testing::Values(
        ChangeCase{"delay 16 -> 4 ms", Kind::Chorus, 44100, 32, kChorus, with(kChorus, &ModParams::delay, 4)},
        ChangeCase{"depth 10 -> 100 %", Kind::Chorus, 8000, 64, kChorus, with(kChorus, &ModParams::depth, 100)},
        ChangeCase{"waveform sine -> triangle", Kind::Chorus, 48000, 1, with(kChorus, &ModParams::depth, 60),
                   withInt(with(kChorus, &ModParams::depth, 60), &ModParams::waveform, dsp::DSFX_WAVE_TRIANGLE)},
        ChangeCase{"phase 90 -> -90", Kind::Chorus, 44100, 16, kChorus,
                   withInt(kChorus, &ModParams::phase, dsp::DSFX_PHASE_NEG_90)},
        ChangeCase{"wet 50 -> 100 %", Kind::Flanger, 96000, 8, kFlanger, with(kFlanger, &ModParams::wetDryMix, 100)},
        ChangeCase{"delay 2 -> 4 ms", Kind::Flanger, 44100, 1, kFlanger, with(kFlanger, &ModParams::delay, 4)},
        ChangeCase{"phase 0 -> 180", Kind::Flanger, 22050, 64, kFlanger,
                   withInt(kFlanger, &ModParams::phase, dsp::DSFX_PHASE_180)}));

}  // namespace
}  // namespace velmora
