// Rate conversion: a steady tone at the buffer's rate comes out of the
// output at the same frequency and level, with a residual far below it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include "engine_rig.h"
#include "platform/resampler.h"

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
    std::printf("%6d -> %6d Hz, %dch, %5.0f Hz tone, side %d: SNR %6.1f dB, level %+.5f dB\n", c.inRateHz, kOutRate,
                c.channels, c.hz, side, fit.snrDb, 20 * std::log10(fit.amplitude / 0.5));
    EXPECT_GE(fit.snrDb, c.minSnrDb) << c.inRateHz << " Hz, side " << side;
    EXPECT_NEAR(fit.amplitude, 0.5, 0.5 * 0.001) << c.inRateHz << " Hz, side " << side;  // 0.01 dB
    EXPECT_NEAR(measuredHz(steady, kOutRate), c.hz, 0.01) << c.inRateHz << " Hz, side " << side;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, EngineResample,
                         ::testing::Values(Case{44100, 2, 1000, 90}, Case{44100, 1, 5000, 90}, Case{22050, 2, 1000, 90},
                                           Case{32000, 1, 3000, 90}, Case{96000, 2, 1000, 90},
                                           Case{48000, 2, 1000, 130},  // no conversion at all
                                           Case{48000, 2, 1000, 110, 44100}, Case{44100, 2, 19000, 110},
                                           Case{24000, 2, 1000, 110}, Case{48000, 1, 7000, 110, 24000},
                                           Case{30011, 2, 1000, 90}),  // no small ratio: the fallback
                         [](const auto& info) {
                           return std::to_string(info.param.inRateHz) + "to" + std::to_string(info.param.outRateHz) +
                                  "Hz_" + std::to_string(info.param.channels) + "ch_" +
                                  std::to_string(static_cast<int>(info.param.hz)) + "Hz";
                         });

// The converter on its own, as the voice drives it: any split of the input
// and output into calls gives the same sound, reset() starts it afresh, and
// output frame n stands at input time n * in / out.
using ds::engine::Resampler;
using Method = Resampler::Method;

struct ConverterCase {
  int inRateHz, outRateHz, channels;
  Method expected;
};

class Converter : public ::testing::TestWithParam<ConverterCase> {};

// Runs `in` through `r` with input calls of inSizes[k] frames and output
// room of outSizes[k] frames, in turn, until `outFrames` frames are made.
std::vector<float> convert(Resampler& r, const std::vector<float>& in, int channels, long outFrames,
                           const std::vector<long>& inSizes, const std::vector<long>& outSizes) {
  std::vector<float> out(static_cast<std::size_t>(outFrames * channels));
  long read = 0, made = 0;
  const long inFrames = static_cast<long>(in.size()) / channels;
  for (std::size_t k = 0; made < outFrames; ++k) {
    const long give = std::min(inSizes[k % inSizes.size()], inFrames - read);
    const long room = std::min(outSizes[k % outSizes.size()], outFrames - made);
    long used = -1, gen = -1;
    r.process(in.data() + read * channels, give, out.data() + made * channels, room, used, gen);
    EXPECT_TRUE(used >= 0 && used <= give && gen >= 0 && gen <= room);
    if (give > 0 && room > 0 && used == 0 && gen == 0) {
      ADD_FAILURE() << "no progress with " << give << " frames in and room for " << room;
      break;
    }
    if (give == 0 && gen == 0) break;  // input ran out
    read += used;
    made += gen;
  }
  out.resize(static_cast<std::size_t>(made * channels));
  return out;
}

TEST_P(Converter, GivesTheSameSoundHoweverItIsFedAndStartsAfreshAfterReset) {
  const ConverterCase c = GetParam();
  Resampler r;
  ASSERT_TRUE(r.prepare(c.channels, c.inRateHz, c.outRateHz).ok());
  EXPECT_EQ(r.method(), c.expected);

  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  std::vector<float> in(static_cast<std::size_t>(c.inRateHz / 5 * c.channels));  // 0.2 s
  for (float& x : in) x = noise(random);
  const long outFrames = c.outRateHz / 10;  // leaves the converter's delay to spare

  const std::vector<float> whole = convert(r, in, c.channels, outFrames, {1 << 30}, {1 << 30});
  ASSERT_EQ(static_cast<long>(whole.size()), outFrames * c.channels);
  r.reset();
  const std::vector<float> pieces = convert(r, in, c.channels, outFrames, {1, 7, 256, 3, 1000, 64}, {512, 1, 5, 33});
  ASSERT_EQ(pieces.size(), whole.size());
  double worst = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) worst = std::max(worst, std::fabs(double{whole[i]} - pieces[i]));
  // libsamplerate's sinc converter steps its phase in floating point, so a
  // different split may round a little differently there.
  EXPECT_LE(worst, c.expected == Method::Polyphase ? 0.0 : 1e-5);

  if (c.expected != Method::Polyphase) return;
  // A tone at sample level, phase and all: frame n is the tone at n / out s.
  const double hz = 1000;
  for (long i = 0; i < static_cast<long>(in.size()) / c.channels; ++i)
    for (int ch = 0; ch < c.channels; ++ch)
      in[static_cast<std::size_t>(i * c.channels + ch)] =
          static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / c.inRateHz));
  r.reset();
  const std::vector<float> tone = convert(r, in, c.channels, outFrames, {256}, {512});
  double error = 0;
  for (long n = c.outRateHz / 50; n < outFrames; ++n)  // clear of the start
    for (int ch = 0; ch < c.channels; ++ch)
      error = std::max(error, std::fabs(tone[static_cast<std::size_t>(n * c.channels + ch)] -
                                        0.5 * std::sin(2 * std::numbers::pi * hz * n / c.outRateHz)));
  EXPECT_LE(error, 0.5e-5);  // 100 dB below the tone
}

INSTANTIATE_TEST_SUITE_P(Ratios, Converter,
                         ::testing::Values(ConverterCase{44100, 48000, 2, Method::Polyphase},
                                           ConverterCase{48000, 44100, 2, Method::Polyphase},
                                           ConverterCase{24000, 48000, 1, Method::Polyphase},
                                           ConverterCase{96000, 48000, 2, Method::Polyphase},
                                           ConverterCase{11025, 48000, 2, Method::Polyphase},  // 640 phases
                                           ConverterCase{8000, 192000, 1, Method::Polyphase},  // 24 up
                                           ConverterCase{48000, 8000, 1, Method::Polyphase},   // 6 down
                                           ConverterCase{30011, 48000, 2, Method::SincFastest},
                                           ConverterCase{11025, 384000, 2, Method::SincFastest},  // 5120 phases
                                           ConverterCase{192000, 8000, 1, Method::SincFastest}),  // 2112 taps
                         [](const auto& info) {
                           return std::to_string(info.param.inRateHz) + "to" + std::to_string(info.param.outRateHz) +
                                  "Hz_" + std::to_string(info.param.channels) + "ch";
                         });

// Downsampling: a tone above the output's band, just past the filter's
// stopband edge, must not fold back into the band as an audible alias.
struct AliasCase {
  int inRateHz, outRateHz;
  double hz;  // folds to outRateHz - hz
};

class ConverterAliases : public ::testing::TestWithParam<AliasCase> {};

TEST_P(ConverterAliases, AreRejectedBy110Db) {
  const AliasCase c = GetParam();
  Resampler r;
  ASSERT_TRUE(r.prepare(1, c.inRateHz, c.outRateHz).ok());
  ASSERT_EQ(r.method(), Method::Polyphase);
  std::vector<float> in(static_cast<std::size_t>(c.inRateHz / 5));
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * c.hz * static_cast<double>(i) / c.inRateHz));
  const std::vector<float> out = convert(r, in, 1, c.outRateHz / 10, {256}, {512});
  const std::vector<float> steady(out.begin() + c.outRateHz / 50, out.end());
  const double db = toDb(rms(steady) / (0.5 / std::numbers::sqrt2));
  std::printf("%6d -> %6d Hz, %5.0f Hz tone folding to %5.0f Hz: %6.1f dB\n", c.inRateHz, c.outRateHz, c.hz,
              c.outRateHz - c.hz, db);
  EXPECT_LE(db, -110);
}

INSTANTIATE_TEST_SUITE_P(Ratios, ConverterAliases,
                         ::testing::Values(AliasCase{96000, 44100, 25000}, AliasCase{96000, 48000, 27000},
                                           AliasCase{48000, 32000, 18000}, AliasCase{44100, 22050, 12500}),
                         [](const auto& info) {
                           return std::to_string(info.param.inRateHz) + "to" + std::to_string(info.param.outRateHz) +
                                  "Hz_" + std::to_string(static_cast<int>(info.param.hz)) + "Hz";
                         });

}  // namespace
}  // namespace velmora::test
