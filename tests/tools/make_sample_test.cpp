// The sample generator: same bytes every run, and a file of the promised shape.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "support/support.h"
#include "tools/run_program.h"

namespace velmora::test {
namespace {

// The build made samplePath(); a second run must give the same bytes.
TEST(MakeSample, TwoRunsGiveIdenticalBytes) {
  const std::string dir = tempDir(), again = dir + "/again.wav";
  const ProgramResult r = runProgram("make_sample", {again});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string first = readText(samplePath());
  EXPECT_GT(first.size(), 1'000'000u);
  EXPECT_TRUE(first == readText(again));
  // Only the one file: no temporary file left next to it.
  int files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1);
}

TEST(MakeSample, IsTenSecondsOfStereo16BitMusicEndingInSilence) {
  SF_INFO info{};
  SNDFILE* f = sf_open(samplePath().c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  sf_close(f);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(info.samplerate, 44100);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.frames, 441000);

  Wav wav;
  ASSERT_TRUE(readWav(samplePath(), wav));
  double peak = 0, sum[2] = {}, sideEnergy = 0, energy = 0;
  long lastSound = 0;
  for (long i = 0; i < wav.frames(); ++i) {
    const double l = wav.samples[2 * i], r = wav.samples[2 * i + 1];
    peak = std::max({peak, std::abs(l), std::abs(r)});
    sum[0] += l;
    sum[1] += r;
    sideEnergy += (l - r) * (l - r);
    energy += l * l + r * r;
    if (l != 0 || r != 0) lastSound = i;
  }
  const double peakDb = 20 * std::log10(peak);
  EXPECT_LT(peakDb, -0.5);  // about -1 dBFS: loud, never clipped
  EXPECT_GT(peakDb, -1.5);
  for (double s : sum) EXPECT_LT(std::abs(s / wav.frames()), 1e-3) << "DC offset";
  EXPECT_GT(sideEnergy, 0.01 * energy) << "the two channels should differ";
  // The last hit dies away into about a second of digital silence.
  const double silentSec = static_cast<double>(wav.frames() - 1 - lastSound) / wav.sampleRate;
  EXPECT_GT(silentSec, 0.8);
  EXPECT_LT(silentSec, 1.5);
}

// Looped, the sample wraps from its last frame to its first. That joint is a
// smaller step than many inside the music (it is the step from silence to
// the first hit's first sample), and the first hit does rise within 2 ms.
TEST(MakeSample, LoopsWithoutAClick) {
  Wav wav;
  ASSERT_TRUE(readWav(samplePath(), wav));
  const long n = wav.frames();
  const long twoMs = wav.sampleRate / 500;
  for (int c = 0; c < 2; ++c) {
    const auto at = [&](long i) { return static_cast<double>(wav.samples[2 * i + c]); };
    double inside = 0, firstPeak = 0;
    for (long i = 1; i < n; ++i) inside = std::max(inside, std::abs(at(i) - at(i - 1)));
    for (long i = 0; i < twoMs; ++i) firstPeak = std::max(firstPeak, std::abs(at(i)));
    const double joint = std::abs(at(0) - at(n - 1));
    std::printf("channel %d: step across the joint %.6f, largest inside %.6f\n", c, joint, inside);
    EXPECT_LT(joint, 0.01 * inside) << "channel " << c;
    EXPECT_GT(firstPeak, 0.05) << "channel " << c << ": the first hit should be under way after 2 ms";
  }
}

}  // namespace
}  // namespace velmora::test
