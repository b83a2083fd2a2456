// Parametric EQ on offline renders: the boost or cut at the centre, half of
// it at the band edges, nothing far away; 0 dB passes the input bit for bit;
// changes glide without clicks.
#include "platform/dsp/param_eq.h"

#include <gtest/gtest.h>

#include <cmath>

#include "dsp/measure.h"
#include "dsp/offline_fx.h"

namespace velmora {
namespace {

using test::Planar;

// Steady-state gain in dB of a tone through the EQ, over a window of whole
// periods (about a second).
double toneGainDb(const dsp::ParamEQParams& params, double rate, double hz) {
  const long settle = static_cast<long>(0.5 * rate);
  const long window = std::lround(std::round(hz) * rate / hz);
  Planar in = {test::sine(hz, rate, settle + window, 0.25f)};
  const Planar out = test::render<dsp::ParamEq>(params, in, rate, 512);
  return test::toDb(test::toneAmplitude(out[0], hz, rate, settle, window) / 0.25);
}

struct BandCase {
  double rate;
  float centerHz, semitones, gainDb;
};

class ParamEqBand : public ::testing::TestWithParam<BandCase> {};

// Centre: the gain within 0.1 dB. Where the band lies well below Nyquist
// (so the bilinear transform hardly warps it), its edges centre *
// 2^(+-octaves / 2) get half the gain in dB, and four octaves further out
// under a tenth of it.
TEST_P(ParamEqBand, GainAtCentreHalfAtEdgesNoneFarAway) {
  const BandCase& c = GetParam();
  const dsp::ParamEQParams params{c.centerHz, c.semitones, c.gainDb};
  EXPECT_NEAR(toneGainDb(params, c.rate, c.centerHz), c.gainDb, 0.1);

  const double octaves = c.semitones / 12.0;
  const double upper = c.centerHz * std::exp2(octaves / 2.0), lower = c.centerHz * std::exp2(-octaves / 2.0);
  if (upper > c.rate / 8.0) return;
  EXPECT_NEAR(toneGainDb(params, c.rate, upper), c.gainDb / 2.0, 0.25);
  EXPECT_NEAR(toneGainDb(params, c.rate, lower), c.gainDb / 2.0, 0.25);
  EXPECT_LT(std::abs(toneGainDb(params, c.rate, lower / 16.0)), std::abs(c.gainDb) / 10.0);
}

INSTANTIATE_TEST_SUITE_P(RatesAndBands, ParamEqBand,
                         ::testing::Values(BandCase{8000, 1000, 12, 6},
                                           BandCase{8000, 2666, 36, -15},  // a third of the rate
                                           BandCase{44100, 80, 1, 15}, BandCase{44100, 8000, 12, -15},
                                           BandCase{44100, 14700, 24, 12}, BandCase{48000, 16000, 36, 9},
                                           BandCase{96000, 2000, 3, -6}, BandCase{192000, 320, 36, 15},
                                           BandCase{192000, 16000, 1, -15}));

// 0 dB is the identity, bit for bit: from the start, and again once a boost
// has been switched back off and the filter has come to rest.
TEST(ParamEq, FlatBandPassesTheInputBitForBit) {
  const double rate = 48000;
  for (const float center : {80.0f, 1000.0f, 16000.0f}) {
    for (const int block : {1, 512, test::kIrregularBlocks}) {
      const Planar in = {test::noise(24000, 0.8f, 1), test::noise(24000, 0.8f, 2)};
      const Planar out = test::render<dsp::ParamEq>(dsp::ParamEQParams{center, 12.0f, 0.0f}, in, rate, block);
      ASSERT_EQ(out, in) << "center " << center << " block " << block;
    }
  }

  dsp::ParamEq eq;
  eq.prepare(rate, 512, 2);
  eq.setParams({1000.0f, 12.0f, 12.0f});
  Planar audio = {test::noise(96000, 0.5f, 3), test::noise(96000, 0.5f, 4)};
  const Planar in = audio;
  test::runBlocks(eq, audio, 512, 0, 24000);
  eq.setParams({1000.0f, 12.0f, 0.0f});
  test::runBlocks(eq, audio, 512, 24000, 96000);
  for (int ch = 0; ch < 2; ++ch)
    for (long i = 48000; i < 96000; ++i) ASSERT_EQ(audio[ch][i], in[ch][i]) << "frame " << i;
}

// Jumps of gain, centre and width glide: no step between samples much beyond
// what a tone of the window's level takes anyway. (A narrow boost jumping
// from 80 Hz to 16 kHz at once steps over 3 times that.)
TEST(ParamEq, ChangesGlideWithoutClicks) {
  const double rate = 44100, hz = 440;
  struct Jump {
    dsp::ParamEQParams from, to;
  };
  for (const Jump& j :
       {Jump{{440, 12, -15}, {440, 12, 15}}, Jump{{80, 1, 15}, {16000, 1, 15}}, Jump{{440, 1, 15}, {440, 36, 15}}}) {
    dsp::ParamEq eq;
    eq.prepare(rate, 512, 1);
    eq.setParams(j.from);
    Planar audio = {test::sine(hz, rate, 44100, 0.5f)};
    test::runBlocks(eq, audio, 512, 0, 44100, [&](long frame) {
      if (frame == 22016) eq.setParams(j.to);
    });
    EXPECT_LT(test::stepRatio(audio[0], 21000, 24000, hz, rate, 0.01), 2.0) << j.to.center;
  }
}

}  // namespace
}  // namespace velmora
