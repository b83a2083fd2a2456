// Compare's loudness on the recorded sink, an opt-in measurement: the
// sample looped into the real output through each effect alone at its
// defaults and through all eight, the dry gain matched as the window does
// (a LoudnessMatch stepped every 200 ms), Compare off and then on; of each
// recording, exactly one round of the sample after a warm-up, its integrated
// loudness by libebur128. Printed as a table, and each pair within 0.5 LU.
//
//   source scripts/pulse.sh   # in a shell of its own: the private server
//   VELMORA_LOUDNESS=1 build/velmora_e2e_tests --gtest_filter='CompareLoudness*'   # about 5 minutes
#include <ebur128.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "platform/dsound.h"
#include "platform/dsp/effects.h"
#include "platform/loudness_match.h"
#include "platform/platform_objects.h"
#include "pulse_server.h"
#include "support/support.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

constexpr double kWarmUpS = 4.0;
constexpr double kRoundS = 10.0;  // the sample's length
constexpr auto kStep = 200ms;

// One play of the sample looped through `chain` with Compare as given; the
// integrated loudness of one round of it as recorded.
double recordedLoudness(ds::DirectSound8& device, const std::vector<const char*>& chain, bool compare,
                        const std::string& path) {
  ds::BufferDescription desc{};
  desc.lFlags = ds::DSBCAPS_CTRLFX | ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN;
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
  EXPECT_TRUE(device.CreateSoundBufferFromFile(samplePath(), desc, buffer).ok());
  if (!buffer) return -HUGE_VAL;
  std::vector<ds::EffectDescriptor> d;
  for (const char* id : chain) d.push_back({0, 0, id, 0, 0});
  std::vector<std::int32_t> results(d.size() + 1);
  EXPECT_TRUE(buffer->SetFX(static_cast<std::int32_t>(d.size()), d.data(), results.data()).ok());
  ds::LoudnessMatch match;
  match.setTap(ds::tapBuffer(*buffer));
  ds::compareDry(*buffer, compare);
  EXPECT_TRUE(buffer->Play(ds::DSBPLAY_LOOPING).ok());
  auto playFor = [&](double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      std::this_thread::sleep_for(kStep);
      match.update(std::chrono::duration<double>(kStep).count());
      ds::setDryGain(*buffer, match.dryGain());
    }
  };
  playFor(kWarmUpS);
  {
    Recorder recorder(path);
    EXPECT_TRUE(recorder.started()) << "cannot start parec";
    playFor(kRoundS + 1.0);
  }
  EXPECT_TRUE(buffer->Stop().ok());
  Wav recorded;
  if (!readWav(path, recorded)) {
    ADD_FAILURE() << "parec wrote no readable " << path;
    return -HUGE_VAL;
  }
  const long from = kCaptureRate / 2, frames = static_cast<long>(kRoundS * kCaptureRate);
  if (recorded.frames() < from + frames) {
    ADD_FAILURE() << "the recording is shorter than a round";
    return -HUGE_VAL;
  }
  ebur128_state* meter = ebur128_init(2, kCaptureRate, EBUR128_MODE_I);
  ebur128_add_frames_float(meter, recorded.samples.data() + 2 * from, static_cast<std::size_t>(frames));
  double lufs = -HUGE_VAL;
  ebur128_loudness_global(meter, &lufs);
  ebur128_destroy(&meter);
  return lufs;
}

TEST(CompareLoudness, OnTheRecordedSinkEachEffectAloneAndAllEight) {
  if (!std::getenv("VELMORA_LOUDNESS")) GTEST_SKIP() << "an opt-in measurement: VELMORA_LOUDNESS=1";
  VELMORA_REQUIRE_SOUND_SERVER();
  std::shared_ptr<ds::DirectX8> root;
  ASSERT_TRUE(ds::createDirectX8(root).ok());
  const std::string guid = outputGuid(*root, "Capture");
  ASSERT_FALSE(guid.empty()) << "no output \"Capture\"";
  std::shared_ptr<ds::DirectSound8> device;
  ASSERT_TRUE(root->DirectSoundCreate(guid, device).ok());

  std::vector<std::vector<const char*>> chains;
  std::vector<const char*> all;
  for (const dsp::EffectDescription& effect : dsp::allEffects()) {
    chains.push_back({effect.classId});
    all.push_back(effect.classId);
  }
  chains.push_back(all);
  const std::string dir = tempDir();
  std::printf("integrated loudness of one round of the sample, recorded:\n");
  for (std::size_t i = 0; i < chains.size(); ++i) {
    const std::string name = chains[i].size() == 1 ? chains[i].front() : "all eight";
    const double off = recordedLoudness(*device, chains[i], false, dir + "/off.wav");
    const double on = recordedLoudness(*device, chains[i], true, dir + "/on.wav");
    std::printf("  %-32s Compare off %7.2f LUFS, on %7.2f LUFS: %+.2f LU\n", name.c_str(), off, on, on - off);
    std::fflush(stdout);
    RecordProperty(name + "_LU", std::to_string(on - off));
    EXPECT_NEAR(on, off, 0.5) << name;
  }
}

}  // namespace
}  // namespace velmora::test
