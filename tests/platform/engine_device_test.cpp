// The device list, device creation and buffer creation of the engine, on an
// offline system.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <fstream>

#include "engine_rig.h"
#include "platform/wave_file.h"

namespace velmora::test {
namespace {

struct Listed {
  std::string description, guid;
};

// Entries are numbered from 1 to the count, so the loop runs 1..count inclusive. The checks are
// EXPECT, not ASSERT, because ASSERT can only return from a void function. An entry whose lookup
// fails is still added, so the size follows the count.
std::vector<Listed> listOf(ds::DirectSoundEnum8& list) {
  std::int32_t count = 0;
  EXPECT_TRUE(list.GetCount(count).ok());
  std::vector<Listed> out;
  for (std::int32_t i = 1; i <= count; ++i) {
    Listed e;
    EXPECT_TRUE(list.GetDescription(i, e.description).ok());
    EXPECT_TRUE(list.GetGuid(i, e.guid).ok());
    out.push_back(e);
  }
  return out;
}

// The list is taken from a root that is dropped before the first read, so it must answer without
// it. The test keeps `system` itself, which lets a second root be built later over the same
// outputs.
TEST(EngineDevices, ListsDefaultFirstThenEachOutputAndOutlivesItsRoot) {
  ds::OfflineSystem::Options options;
  options.outputs = {"Speakers", "Headphones"};
  auto system = std::make_shared<ds::OfflineSystem>(options);
  std::shared_ptr<ds::DirectX8> root;
  ASSERT_TRUE(ds::createDirectX8(root, system).ok());
  std::shared_ptr<ds::DirectSoundEnum8> list;
  ASSERT_TRUE(root->GetDSEnum(list).ok());
  root.reset();

  const std::vector<Listed> entries = listOf(*list);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].guid, "offline:default");
  // The wording of the default entry is left open; it only has to have one.
  EXPECT_FALSE(entries[0].description.empty());
  EXPECT_EQ(entries[1].description, "Speakers");
  EXPECT_EQ(entries[1].guid, "offline:Speakers");
  EXPECT_EQ(entries[2].description, "Headphones");
  EXPECT_EQ(entries[2].guid, "offline:Headphones");

  std::string text;
  // With three entries, 0 and 4 are the nearest indices outside the valid 1 to 3.
  EXPECT_EQ(list->GetDescription(0, text).code, ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(list->GetGuid(4, text).code, ds::DSERR_INVALIDPARAM);

  // An identifier from a list whose root is gone opens on a new root.
  ASSERT_TRUE(ds::createDirectX8(root, system).ok());
  // The identifiers must mean the same to the new root as they did to the one that listed them.
  for (const Listed& e : entries) {
    std::shared_ptr<ds::DirectSound8> device;
    EXPECT_TRUE(root->DirectSoundCreate(e.guid, device).ok()) << e.guid;
    EXPECT_TRUE(device);
  }
}

TEST(EngineDevices, UnknownOutputsFailWithNoDriver) {
  auto system = std::make_shared<ds::OfflineSystem>();
  std::shared_ptr<ds::DirectX8> root;
  ASSERT_TRUE(ds::createDirectX8(root, system).ok());
  // In turn: a right prefix with an output that does not exist, a prefix of another kind, a prefix
  // with no name after it, and an output's name without its prefix.
  for (const char* guid : {"offline:Gone", "sdl:pulseaudio:default", "offline:", "Offline Output"}) {
    std::shared_ptr<ds::DirectSound8> device;
    const ds::Status s = root->DirectSoundCreate(guid, device);
    EXPECT_EQ(s.code, ds::DSERR_NODRIVER) << guid;
    EXPECT_FALSE(s.reason.empty()) << guid;
    EXPECT_FALSE(device) << guid;
  }
  EXPECT_EQ(system->openDevices(), 0);
}

TEST(EngineDevices, CountsOpenDevicesUntilReleased) {
  auto system = std::make_shared<ds::OfflineSystem>();
  std::shared_ptr<ds::DirectX8> root;
  ASSERT_TRUE(ds::createDirectX8(root, system).ok());
  std::shared_ptr<ds::DirectSound8> a, b;
  ASSERT_TRUE(root->DirectSoundCreate("offline:default", a).ok());
  // This output exists in a system made with default options. Opened beside the default entry it
  // counts as a device of its own, hence 2.
  ASSERT_TRUE(root->DirectSoundCreate("offline:Offline Output", b).ok());
  EXPECT_EQ(system->openDevices(), 2);
  root.reset();  // devices outlive their root
  a.reset();
  EXPECT_EQ(system->openDevices(), 1);
  // Rendering must still work with the root and one of the two devices gone.
  system->render(512);
  b.reset();
  EXPECT_EQ(system->openDevices(), 0);
}

TEST(EngineDevices, AcceptsOnlyTheNormalCooperativeLevel) {
  OfflineRig rig;
  // The first argument is the same in each row, so the level alone decides the answer: 1 passes,
  // its neighbours and a negative value do not.
  const struct {
    std::int32_t level;
    ds::HResult code;
  } rows[] = {{1, ds::DS_OK},
              {0, ds::DSERR_INVALIDPARAM},
              {2, ds::DSERR_INVALIDPARAM},
              {3, ds::DSERR_INVALIDPARAM},
              {-1, ds::DSERR_INVALIDPARAM}};
  for (const auto& r : rows) EXPECT_EQ(rig.device->SetCooperativeLevel(1234, r.level).code, r.code) << r.level;
}

TEST(EngineDevices, BufferDescriptionIsFilledFromTheFile) {
  OfflineRig rig;
  const std::string dir = tempDir();
  // A `sndFormat` of 0 leaves the sample format to writeWav, and the row expects 32-bit float, tag
  // 3, from it; tag 1 is integer PCM.
  const struct {
    int rateHz, channels, sndFormat;
    std::int16_t tag, bits;
  } rows[] = {
      {44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16},
      {22050, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 16},
      {48000, 2, 0, 3, 32},
      {8000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 24},
  };
  for (const auto& r : rows) {
    const long frames = 1234;
    // The rates differ from row to row, so each row gets a file of its own.
    const std::string path = dir + "/f" + std::to_string(r.rateHz) + ".wav";
    ASSERT_TRUE(writeWav(path, sine(r.rateHz, r.channels, frames, 440, 0.5), r.sndFormat));
    // The description starts zeroed, so the values checked below can only come from the load; the
    // flags are the caller's and must come back unchanged.
    ds::BufferDescription desc{};
    desc.lFlags = ds::DSBCAPS_CTRLVOLUME;
    std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
    ASSERT_TRUE(rig.device->CreateSoundBufferFromFile(path, desc, buffer).ok()) << path;
    ASSERT_TRUE(buffer);
    // A 24-bit mono frame takes 1 * 24 / 8 = 3 bytes, so 1234 frames make 3702 bytes; a float
    // stereo frame takes 8, making 9872.
    const int blockAlign = r.channels * r.bits / 8;
    EXPECT_EQ(desc.lFlags, ds::DSBCAPS_CTRLVOLUME);
    EXPECT_EQ(desc.lBufferBytes, frames * blockAlign);
    EXPECT_EQ(desc.fxFormat.nFormatTag, r.tag);
    EXPECT_EQ(desc.fxFormat.nChannels, r.channels);
    EXPECT_EQ(desc.fxFormat.lSamplesPerSec, r.rateHz);
    EXPECT_EQ(desc.fxFormat.nBlockAlign, blockAlign);
    EXPECT_EQ(desc.fxFormat.nBitsPerSample, r.bits);
  }
}

TEST(EngineDevices, FailedLoadsPassTheLoadersAnswerAndMakeNothing) {
  OfflineRig rig;
  const std::string dir = tempDir();
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // a loader opens it.
  std::ofstream(dir + "/text.wav") << "this is not a wave file at all, just some words";
  const struct {
    std::string path;
    ds::HResult code;
  } rows[] = {{dir + "/missing.wav", ds::DSERR_FILENOTFOUND},
              {dir, ds::DSERR_FILENOTFOUND},
              {dir + "/text.wav", ds::DSERR_BADFORMAT}};
  for (const auto& r : rows) {
    ds::DecodedWave direct;
    // The loader is asked directly first, and its reason is the one the device must pass on; the
    // expected code comes from the row instead.
    const ds::Status expected = ds::loadWaveFile(r.path, direct);
    ds::BufferDescription desc{};
    desc.lFlags = kAllControls;
    std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
    const ds::Status s = rig.device->CreateSoundBufferFromFile(r.path, desc, buffer);
    EXPECT_EQ(s.code, r.code) << r.path;
    EXPECT_EQ(s.reason, expected.reason);
    EXPECT_FALSE(buffer);
    // A failed load must leave the description's size and format at their zeroes, not half filled.
    EXPECT_EQ(desc.lBufferBytes, 0);
    EXPECT_EQ(desc.fxFormat.nChannels, 0);
  }
}

}  // namespace
}  // namespace velmora::test
