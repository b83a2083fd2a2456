// The real output: the engine plays the sample through SDL into the private
// PulseAudio server's null sink "capture" (scripts/pulse.sh), whose monitor
// parec records; the recording must match the same sound rendered offline
// by the same engine, at the same level, with pan as asked.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "platform/dsound.h"
#include "platform/platform_objects.h"
#include "pulse_server.h"
#include "support/support.h"

namespace velmora::test {
namespace {

namespace ds = velmora::ds;
using namespace std::chrono_literals;

constexpr auto kLeadIn = 300ms;  // recording before the sound and after it
constexpr auto kPlayFor = 1000ms;
constexpr long kReferenceFrames = kCaptureRate * 11 / 10;

struct Match {
  double levelDb[2];  // recorded against reference, per side
  double snrDb[2];    // reference against the difference
};

Match compare(const std::vector<float>& recorded, const std::vector<float>& reference) {
  // Compare 0.1 s to 0.9 s of the sound: clear of the start and of Stop.
  const long from = kCaptureRate / 10, count = kCaptureRate * 8 / 10;
  const long lag = align(channel(recorded, 0), channel(reference, 0), from, kCaptureRate / 5);
  Match m{};
  for (int c = 0; c < 2; ++c) {
    const std::vector<double> rec = channel(recorded, c), ref = channel(reference, c);
    if (lag + from < 0 || lag + from + count > static_cast<long>(rec.size())) {
      m.levelDb[c] = m.snrDb[c] = -999;
      continue;
    }
    double diff = 0;
    for (long i = from; i < from + count; ++i) {
      const double d = rec[static_cast<std::size_t>(lag + i)] - ref[static_cast<std::size_t>(i)];
      diff += d * d;
    }
    const double refEnergy = energy(ref, from, count);
    m.levelDb[c] = 10 * std::log10(energy(rec, lag + from, count) / refEnergy);
    m.snrDb[c] = 10 * std::log10(refEnergy / std::max(diff, 1e-30));
  }
  return m;
}

// Plays the sample on the "Capture" output for a second while recording.
std::vector<float> playAndRecord(std::int32_t pan) {
  const std::string path = tempDir() + "/recorded.wav";
  std::shared_ptr<ds::DirectX8> root;
  EXPECT_TRUE(ds::createDirectX8(root).ok());
  std::shared_ptr<ds::DirectSoundEnum8> list;
  EXPECT_TRUE(root->GetDSEnum(list).ok());
  std::string guid;
  std::int32_t count = 0;
  EXPECT_TRUE(list->GetCount(count).ok());
  for (std::int32_t i = 2; i <= count; ++i) {
    std::string description;
    EXPECT_TRUE(list->GetDescription(i, description).ok());
    if (description == "Capture") {
      EXPECT_TRUE(list->GetGuid(i, guid).ok());
    }
  }
  EXPECT_FALSE(guid.empty()) << "no output \"Capture\" among " << count - 1;
  std::shared_ptr<ds::DirectSound8> device;
  const ds::Status opened = root->DirectSoundCreate(guid, device);
  EXPECT_TRUE(opened.ok()) << opened.reason;
  if (!device) return {};
  ds::BufferDescription desc{};
  desc.lFlags = ds::DSBCAPS_CTRLPAN | ds::DSBCAPS_CTRLVOLUME;
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
  EXPECT_TRUE(device->CreateSoundBufferFromFile(samplePath(), desc, buffer).ok());
  if (!buffer) return {};
  EXPECT_TRUE(buffer->SetPan(pan).ok());

  Recorder recorder(path);
  EXPECT_TRUE(recorder.started()) << "cannot start parec";
  std::this_thread::sleep_for(kLeadIn);
  EXPECT_TRUE(buffer->Play(0).ok());
  std::this_thread::sleep_for(kPlayFor);
  std::int32_t status = 0;
  EXPECT_TRUE(buffer->GetStatus(status).ok());
  EXPECT_EQ(status, ds::DSBSTATUS_PLAYING);
  EXPECT_TRUE(buffer->Stop().ok());
  std::this_thread::sleep_for(kLeadIn);
  recorder.stop();

  Wav recorded;
  EXPECT_TRUE(readWav(path, recorded)) << "parec wrote no readable " << path;
  EXPECT_EQ(recorded.sampleRate, kCaptureRate);
  EXPECT_EQ(recorded.channels, 2);
  return recorded.samples;
}

TEST(RealOutput, ListsTheSinksWithStableIdentifiers) {
  VELMORA_REQUIRE_SOUND_SERVER();
  std::shared_ptr<ds::DirectX8> root;
  ASSERT_TRUE(ds::createDirectX8(root).ok());
  std::shared_ptr<ds::DirectSoundEnum8> list;
  ASSERT_TRUE(root->GetDSEnum(list).ok());
  root.reset();  // the list outlives its root
  std::int32_t count = 0;
  ASSERT_TRUE(list->GetCount(count).ok());
  ASSERT_GE(count, 2);
  std::string first;
  ASSERT_TRUE(list->GetGuid(1, first).ok());
  ASSERT_TRUE(first.starts_with(realOutputSystem()) && first.ends_with(":default")) << first;
  const std::string driver = first.substr(0, first.size() - std::string("default").size());
  bool capture = false;
  for (std::int32_t i = 2; i <= count; ++i) {
    std::string description, guid;
    ASSERT_TRUE(list->GetDescription(i, description).ok() && list->GetGuid(i, guid).ok());
    EXPECT_EQ(guid, driver + description);
    capture |= description == "Capture";
  }
  EXPECT_TRUE(capture) << "the null sink \"Capture\" is not listed";

  // The same identifiers from a fresh root, and a stale one is refused.
  ASSERT_TRUE(ds::createDirectX8(root).ok());
  std::shared_ptr<ds::DirectSound8> device;
  EXPECT_TRUE(root->DirectSoundCreate(first, device).ok());
  device.reset();
  const ds::Status gone = root->DirectSoundCreate(driver + "No Such Output", device);
  EXPECT_EQ(gone.code, ds::DSERR_NODRIVER);
  EXPECT_FALSE(gone.reason.empty());
}

TEST(RealOutput, PlaysTheSampleAsRenderedOffline) {
  VELMORA_REQUIRE_SOUND_SERVER();
  const std::vector<float> reference = renderSampleOffline(kReferenceFrames);
  const std::vector<float> recorded = playAndRecord(0);
  ASSERT_FALSE(reference.empty());
  ASSERT_FALSE(recorded.empty());
  const Match m = compare(recorded, reference);
  for (int c = 0; c < 2; ++c) {
    EXPECT_NEAR(m.levelDb[c], 0.0, 0.5) << "side " << c;
    EXPECT_GT(m.snrDb[c], 30.0) << "side " << c;
  }
}

TEST(RealOutput, PanLowersOneSide) {
  VELMORA_REQUIRE_SOUND_SERVER();
  constexpr std::int32_t kPan = -2173;  // right side 21.73 dB down
  const std::vector<float> reference = renderSampleOffline(kReferenceFrames, kPan);
  const std::vector<float> centred = renderSampleOffline(kReferenceFrames);
  const std::vector<float> recorded = playAndRecord(kPan);
  ASSERT_FALSE(reference.empty() || centred.empty() || recorded.empty());
  const Match m = compare(recorded, reference);
  const Match law = compare(reference, centred);  // exact: same engine, same timing
  EXPECT_NEAR(law.levelDb[0], 0.0, 0.01);
  EXPECT_NEAR(law.levelDb[1], -21.73, 0.01);
  for (int c = 0; c < 2; ++c) {
    EXPECT_NEAR(m.levelDb[c], 0.0, 0.5) << "side " << c;
    EXPECT_GT(m.snrDb[c], 30.0) << "side " << c;
  }
}

}  // namespace
}  // namespace velmora::test
