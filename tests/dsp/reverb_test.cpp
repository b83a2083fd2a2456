// Reverb on offline renders: the decay time by Schroeder's backward
// integration, the high band's shorter decay, a level that stays about the
// same across the mix, and a tail that never grows.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "dsp/measure.h"
#include "dsp/offline_fx.h"
#include "platform/dsp/fdn_reverb.h"

namespace velmora {
namespace {

using dsp::BiquadCoeffs;
using test::Planar;

dsp::WavesReverbParams reverb(float timeMs, float ratio, float mixDb = 0.0f) {
  return dsp::WavesReverbParams{0.0f, mixDb, timeMs, ratio};
}

// Left output for an impulse on the left, fully wet, long enough for the
// tail to fall far under the range the decay is measured over.
std::vector<float> impulseResponse(const dsp::WavesReverbParams& params, double rate) {
  const long frames = static_cast<long>(rate * (2.0 * params.reverbTime / 1000.0 + 0.3));
  Planar in = test::silence(2, frames);
  in[0][0] = 1.0f;
  return test::render<dsp::FdnReverb>(params, in, rate, 512)[0];
}

// The first reflections of an impulse, one per line and all of the same
// strength (later ones, through the matrix, are weaker): at eight pairwise
// coprime delays between 31 and 70 ms, so their echoes never pile up.
TEST(FdnReverb, LinesHaveMutuallyPrimeDelays) {
  for (const double rate : {8000.0, 44100.0, 192000.0}) {
    const std::vector<float> ir = impulseResponse(reverb(300.0f, 0.999f), rate);
    const long end = static_cast<long>(0.075 * rate);
    float peak = 0.0f;
    for (long i = 0; i < end; ++i) peak = std::max(peak, std::abs(ir[i]));
    std::vector<long> arrivals;
    for (long i = 0; i < end; ++i)
      if (std::abs(ir[i]) > 0.9f * peak) arrivals.push_back(i);
    ASSERT_EQ(arrivals.size(), 8u) << rate << ": " << ::testing::PrintToString(arrivals);
    EXPECT_GE(arrivals.front(), std::lround(0.031 * rate));
    EXPECT_LE(arrivals.back(), std::lround(0.070 * rate));
    for (std::size_t a = 0; a < arrivals.size(); ++a)
      for (std::size_t b = a + 1; b < arrivals.size(); ++b)
        EXPECT_EQ(std::gcd(arrivals[a], arrivals[b]), 1) << arrivals[a] << " and " << arrivals[b] << " at " << rate;
  }
}

struct DecayCase {
  double rate;
  float timeMs, ratio;
};

class ReverbDecay : public ::testing::TestWithParam<DecayCase> {};

// Over the whole band: T30 within 10 % of reverbTime, with the highs decaying
// as slowly as the lows (ratio 0.999) or far faster (the default 0.001).
TEST_P(ReverbDecay, BroadbandDecayTimeIsReverbTime) {
  const DecayCase& c = GetParam();
  const double t60 = test::decayTimeMs(impulseResponse(reverb(c.timeMs, c.ratio), c.rate), c.rate);
  EXPECT_NEAR(t60, c.timeMs, 0.1 * c.timeMs);
}

INSTANTIATE_TEST_SUITE_P(TimesAndRates, ReverbDecay,
                         ::testing::Values(DecayCase{44100, 500, 0.999f}, DecayCase{44100, 1000, 0.999f},
                                           DecayCase{44100, 2000, 0.999f}, DecayCase{8000, 1000, 0.999f},
                                           DecayCase{96000, 500, 0.999f}, DecayCase{44100, 1000, 0.001f},
                                           DecayCase{192000, 2000, 0.001f}));

class ReverbBands : public ::testing::TestWithParam<DecayCase> {};

// Below 500 Hz the tail takes reverbTime (within 10 %); from 8 to 16 kHz it
// takes ratio x reverbTime (within 15 %). T20 on each band, cut out of the
// impulse response with 8th-order filters.
TEST_P(ReverbBands, LowBandTakesReverbTimeHighBandRatioTimesThat) {
  const DecayCase& c = GetParam();
  const std::vector<float> ir = impulseResponse(reverb(c.timeMs, c.ratio), c.rate);
  const auto low = test::filtered(ir, BiquadCoeffs::lowPass(c.rate, 500, std::sqrt(0.5)), 4);
  const auto high = test::filtered(test::filtered(ir, test::highPass(c.rate, 8000, std::sqrt(0.5)), 4),
                                   BiquadCoeffs::lowPass(c.rate, 16000, std::sqrt(0.5)), 4);
  EXPECT_NEAR(test::decayTimeMs(low, c.rate, 20), c.timeMs, 0.1 * c.timeMs);
  EXPECT_NEAR(test::decayTimeMs(high, c.rate, 20), c.ratio * c.timeMs, 0.15 * c.ratio * c.timeMs);
}

INSTANTIATE_TEST_SUITE_P(RatiosAndRates, ReverbBands,
                         ::testing::Values(DecayCase{44100, 1000, 0.5f}, DecayCase{44100, 2000, 0.25f},
                                           DecayCase{96000, 2000, 0.5f}, DecayCase{48000, 1000, 0.25f}));

// Steady noise: the output level stays within 1.5 dB of the input's whether
// fully wet, half wet or dry, for short and long tails.
TEST(FdnReverb, LevelStaysAboutTheSameAcrossTheMix) {
  const double rate = 44100;
  const long frames = 6 * 44100, from = 4 * 44100, length = frames - from;
  const Planar in = {test::noise(frames, 0.3f, 5), test::noise(frames, 0.3f, 6)};
  const double inDb = test::rmsDb(in[0], from, length);
  for (const float timeMs : {300.0f, 2000.0f}) {
    for (const float mixDb : {0.0f, -3.0f, -10.0f, -96.0f}) {
      const Planar out = test::render<dsp::FdnReverb>(reverb(timeMs, 0.999f, mixDb), in, rate, 512);
      for (int ch = 0; ch < 2; ++ch)
        EXPECT_NEAR(test::rmsDb(out[ch], from, length), inDb, 1.5) << timeMs << " ms, mix " << mixDb << " dB";
    }
  }
}

// The longest, brightest tail after a loud burst: every 50 ms of it is
// quieter than the one before, it has fallen 60 dB by 1.2 x reverbTime, and no
// sample is ever subnormal (such numbers would slow the processor down).
TEST(FdnReverb, TailNeverGrows) {
  const double rate = 48000;
  const long burst = 24000, frames = 9 * 48000, step = 2400;
  Planar audio = {test::noise(frames, 1.0f, 7), test::noise(frames, 1.0f, 8)};
  for (auto& ch : audio) std::fill(ch.begin() + burst, ch.end(), 0.0f);
  const Planar out = test::render<dsp::FdnReverb>(reverb(3000.0f, 0.999f), audio, rate, 256);
  for (const auto& ch : out) {
    const double startDb = test::rmsDb(ch, burst, step);
    double previous = startDb;
    for (long from = burst + 4 * step; from + step <= frames; from += step) {
      const double db = test::rmsDb(ch, from, step);
      EXPECT_LT(db, previous + 0.5) << "at " << from / rate << " s";
      previous = std::min(previous, db);
    }
    EXPECT_LT(test::rmsDb(ch, burst + 36 * 4800, step), startDb - 60.0);
    for (const float v : ch) ASSERT_NE(std::fpclassify(v), FP_SUBNORMAL);
  }
}

}  // namespace
}  // namespace velmora
