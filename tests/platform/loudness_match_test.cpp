// The dry gain of Compare on the real engine and the real effects: the
// sample looped through each effect alone at its defaults and through all
// eight, its output with Compare on has the integrated loudness of its
// output with Compare off within 0.5 LU (measured by libebur128 on the
// output, as a meter on the sink would); on a steady sound the gain stands
// still; the true peak meter reads an inter-sample peak that the samples miss.
#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "engine_rig.h"
#include "platform/loudness_match.h"

namespace velmora::test {
namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 480;
constexpr int kUpdateBlocks = 10;  // the window updates the match every 100 ms
constexpr double kWarmUpS = 4.0;
constexpr double kMeasureS = 20.0;  // two rounds of the sample

struct Played {
  double integratedLufs = -HUGE_VAL;
  std::vector<double> gainsDb;  // after each update, from the warm-up's end
};

// Plays `sound` looped through `chain`, matching the dry gain as the window
// does, with Compare on or off all along; the output's integrated loudness
// after the warm-up.
Played play(const std::string& sound, const std::vector<const char*>& chain, bool compare) {
  OfflineRig rig(kRate, kBlock);
  ds::BufferDescription desc{};
  desc.lFlags = kAllControls;
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
  EXPECT_TRUE(rig.device->CreateSoundBufferFromFile(sound, desc, buffer).ok());
  if (!buffer) return {};
  std::vector<ds::EffectDescriptor> d;
  for (const char* id : chain) d.push_back({0, 0, id, 0, 0});
  std::vector<std::int32_t> results(d.size() + 1);
  EXPECT_TRUE(buffer->SetFX(static_cast<std::int32_t>(d.size()), d.data(), results.data()).ok());
  ds::LoudnessMatch match;
  match.setTap(ds::tapBuffer(*buffer));
  ds::compareDry(*buffer, compare);
  EXPECT_TRUE(buffer->Play(ds::DSBPLAY_LOOPING).ok());

  Played run;
  ebur128_state* meter = ebur128_init(2, kRate, EBUR128_MODE_I);
  const long warmUp = static_cast<long>(kWarmUpS * kRate) / kBlock, total = warmUp + static_cast<long>(kMeasureS * kRate) / kBlock;
  for (long block = 0; block < total; ++block) {
    const std::vector<float> out = rig.render(kBlock);
    if (block >= warmUp) ebur128_add_frames_float(meter, out.data(), kBlock);
    if ((block + 1) % kUpdateBlocks == 0) {
      match.update(kUpdateBlocks * kBlock / static_cast<double>(kRate));
      ds::setDryGain(*buffer, match.dryGain());
      if (block >= warmUp) run.gainsDb.push_back(match.dryGainDb());
    }
  }
  ebur128_loudness_global(meter, &run.integratedLufs);
  ebur128_destroy(&meter);
  return run;
}

TEST(LoudnessMatch, CompareKeepsTheIntegratedLoudnessOfEachEffectAndOfAllEight) {
  const std::vector<std::vector<const char*>> chains = {
      {dsp::GUID_DSFX_STANDARD_ECHO},
      {dsp::GUID_DSFX_STANDARD_CHORUS},
      {dsp::GUID_DSFX_STANDARD_DISTORTION},
      {dsp::GUID_DSFX_STANDARD_GARGLE},
      {dsp::GUID_DSFX_STANDARD_PARAMEQ},
      {dsp::GUID_DSFX_WAVES_REVERB},
      {dsp::GUID_DSFX_STANDARD_COMPRESSOR},
      {dsp::GUID_DSFX_STANDARD_FLANGER},
      {dsp::GUID_DSFX_STANDARD_ECHO, dsp::GUID_DSFX_STANDARD_CHORUS, dsp::GUID_DSFX_STANDARD_DISTORTION,
       dsp::GUID_DSFX_STANDARD_GARGLE, dsp::GUID_DSFX_STANDARD_PARAMEQ, dsp::GUID_DSFX_WAVES_REVERB,
       dsp::GUID_DSFX_STANDARD_COMPRESSOR, dsp::GUID_DSFX_STANDARD_FLANGER},
  };
  const Played plain = play(samplePath(), {}, false);
  for (const auto& chain : chains) {
    const std::string name = chain.size() == 1 ? chain.front() : "all eight";
    const Played wet = play(samplePath(), chain, false);
    const Played compared = play(samplePath(), chain, true);
    std::printf("  %-32s wet %7.2f LUFS, dry %7.2f LUFS, compared %7.2f LUFS: %+.2f LU\n", name.c_str(),
                wet.integratedLufs, plain.integratedLufs, compared.integratedLufs,
                compared.integratedLufs - wet.integratedLufs);
    RecordProperty(name + "_LU", std::to_string(compared.integratedLufs - wet.integratedLufs));
    EXPECT_NEAR(compared.integratedLufs, wet.integratedLufs, 0.5) << name;
  }
}

TEST(LoudnessMatch, OnASteadySoundTheGainStandsStill) {
  // A tone through Gargle and through Echo: steady levels, each its own way.
  // (The spread is printed: on a steady sound it is a few hundredths of a dB.)
  const std::string dir = tempDir();
  const Wav tone = sine(kRate, 2, kRate * 2, 330, 0.3);
  ASSERT_TRUE(writeWav(dir + "/tone.wav", tone));
  for (const char* id : {dsp::GUID_DSFX_STANDARD_GARGLE, dsp::GUID_DSFX_STANDARD_ECHO}) {
    const Played run = play(dir + "/tone.wav", {id}, true);
    ASSERT_GT(run.gainsDb.size(), 100u);
    // Once the echoes have built up and the 3 s window is full of them: the last ten seconds.
    const auto [low, high] = std::minmax_element(run.gainsDb.end() - 100, run.gainsDb.end());
    std::printf("  %-32s dry gain %+.2f dB, spread %.3f dB\n", id, run.gainsDb.back(), *high - *low);
    EXPECT_LT(*high - *low, 0.1) << id << ": the dry gain moved on a steady sound";
  }
}

TEST(LoudnessMatch, TruePeakSeesBetweenTheSamples) {
  // A sine at a quarter of the rate with its peaks between the samples:
  // every sample is at 0.707 of the peak (-3 dB), the true peak at 0 dB.
  OfflineRig rig(kRate, kBlock);
  Wav wave{kRate, 2, {}};
  for (int i = 0; i < kRate; ++i) {
    const float s = static_cast<float>(std::sin(2 * std::numbers::pi * (i + 0.5) / 4.0));
    wave.samples.push_back(s);
    wave.samples.push_back(0.5f * s);
  }
  ds::TruePeakMeter meter;
  meter.add(wave.samples.data(), kRate);
  EXPECT_NEAR(20 * std::log10(meter.peak()), 0.0, 0.3);
  EXPECT_NEAR(20 * std::log10(peak(wave.samples)), -3.01, 0.01);
}

}  // namespace
}  // namespace velmora::test
