// The engine with a real second thread: one thread renders without pause
// while the main thread makes and drops buffers and devices, plays, stops,
// seeks, changes gains, chains and parameters. Every call must answer as
// documented; build with -DVELMORA_SANITIZE=thread to check the hand-overs.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "engine_rig.h"

namespace velmora::test {
namespace {

TEST(EngineThreads, MainThreadCallsRaceTheAudioThreadSafely) {
  OfflineRig rig(48000, 256);
  const std::string dir = tempDir();
  const std::string files[] = {dir + "/a.wav", dir + "/b.wav", dir + "/c.wav"};
  ASSERT_TRUE(writeWav(files[0], sine(44100, 2, 4410, 440, 0.3)));
  ASSERT_TRUE(writeWav(files[1], sine(48000, 1, 2400, 660, 0.3)));
  ASSERT_TRUE(writeWav(files[2], sine(22050, 2, 22050, 330, 0.3)));

  // Relaxed order is enough for both atomics, as they carry only a stop flag and a count; the join
  // is what orders the two threads at the end.
  std::atomic<bool> done{false};
  std::atomic<long> blocks{0};
  std::thread audio([&] {
    std::vector<float> out(2 * 256);
    while (!done.load(std::memory_order_relaxed)) {
      rig.system->render(out.data(), 256);
      blocks.fetch_add(1, std::memory_order_relaxed);
    }
  });

  // The seed is fixed, so the numbers are the same in each run. How they are spent can still
  // differ, because a SetFX refused during play changes the chain that case 5 walks and so the
  // number of picks it makes.
  std::mt19937 rng(20240601);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::shared_ptr<ds::DirectSoundSecondaryBuffer8>> buffers;
  std::vector<std::shared_ptr<ds::DirectSoundFX>> heldEffects;
  std::vector<std::int32_t> results(8);
  for (int step = 0; step < 3000; ++step) {
    if (buffers.empty() || pick(10) == 0) {
      if (!rig.device || pick(30) == 0) {
        // The buffers go first, so that the test holds none of them when it lets go of the device.
        // Effects in heldEffects are kept on purpose and so live past the device too.
        buffers.clear();
        rig.device.reset();
        ASSERT_TRUE(rig.root->DirectSoundCreate("offline:default", rig.device).ok());
      }
      ds::BufferDescription desc{};
      desc.lFlags = kAllControls;
      std::shared_ptr<ds::DirectSoundSecondaryBuffer8> b;
      ASSERT_TRUE(rig.device->CreateSoundBufferFromFile(files[pick(3)], desc, b).ok());
      buffers.push_back(b);
      // With five buffers, one of the first four is dropped: the newest stays, and later steps
      // choose among at most four.
      if (buffers.size() > 4) buffers.erase(buffers.begin() + pick(4));
      continue;
    }
    auto& b = *buffers[static_cast<std::size_t>(pick(static_cast<int>(buffers.size())))];
    std::int32_t status = 0, position = 0;
    switch (pick(9)) {
      case 0: ASSERT_TRUE(b.Play(pick(2) ? ds::DSBPLAY_LOOPING : 0).ok()); break;
      case 1: ASSERT_TRUE(b.Stop().ok()); break;
      case 2: ASSERT_TRUE(b.SetCurrentPosition(4 * pick(2000)).ok()); break;
      // Covers the full ranges, both ends included: volume 0 down to -10000, pan -10000 to 10000.
      case 3: ASSERT_TRUE(b.SetVolume(-pick(10001)).ok() && b.SetPan(pick(20001) - 10000).ok()); break;
      case 4: {
        std::vector<ds::EffectDescriptor> d;
        // Zero to three effects, repeats allowed, which stays within the eight entries of results.
        // Zero passes an empty chain.
        for (int i = pick(4); i > 0; --i)
          d.push_back({0, 0, dsp::allEffects()[static_cast<std::size_t>(pick(8))].classId, 0, 0});
        ASSERT_TRUE(b.GetStatus(status).ok());
        const ds::Status s = b.SetFX(static_cast<std::int32_t>(d.size()), d.data(), results.data());
        // The sound may have ended between the two calls: stopped is fine too.
        if (status & ds::DSBSTATUS_PLAYING) {
          // The status is read before SetFX, so a buffer seen playing may give either answer. The
          // reverse cannot happen: only this thread calls Play, so a buffer seen stopped is still
          // stopped and must accept the chain.
          EXPECT_TRUE(s.code == ds::DSERR_INVALIDCALL || s.ok()) << ds::resultName(s.code);
        } else {
          EXPECT_TRUE(s.ok()) << s.reason;
        }
        break;
      }
      case 5:
        for (const dsp::EffectDescription& fx : dsp::allEffects()) {
          std::shared_ptr<ds::DirectSoundFX> object;
          // All known effects are asked for, and those the current chain lacks are skipped.
          if (b.GetObjectInPath(fx.classId, 0, fx.iid, object).failed()) continue;
          dsp::AnyRecord p;
          dsp::defaultRecord(fx, p.bytes.data());
          // The pick of 0 to 99 is divided by 99, so both ends can occur: 0 gives f.min and 99
          // gives f.max. Enum fields keep their default, since a value between two choices would
          // not be valid.
          for (const dsp::FieldDescription& f : fx.fields)
            if (f.type != dsp::FieldType::Enum)
              dsp::writeField(f, p.bytes.data(), f.min + (f.max - f.min) * pick(100) / 99.0);
          ASSERT_TRUE(object->SetAllParameters(p.bytes.data(), fx.recordSize).ok());
          if (pick(4) == 0) heldEffects.push_back(object);  // outlives its chain
        }
        break;
      case 6:
        ASSERT_TRUE(b.GetStatus(status).ok() && b.GetCurrentPosition(position).ok());
        EXPECT_GE(position, 0);
        break;
      case 7:
        if (!heldEffects.empty()) {
          dsp::AnyRecord p;
          auto& fx = *heldEffects[static_cast<std::size_t>(pick(static_cast<int>(heldEffects.size())))];
          const dsp::EffectDescription& info = dsp::describe(fx.kind());
          // The chain this effect came from may be gone by now; reading and writing its parameters
          // must still succeed.
          ASSERT_TRUE(fx.GetAllParameters(p.bytes.data(), info.recordSize).ok());
          ASSERT_TRUE(fx.SetAllParameters(p.bytes.data(), info.recordSize).ok());
        }
        break;
      case 8: std::this_thread::sleep_for(std::chrono::microseconds(200)); break;
    }
  }
  const long rendered = blocks.load();
  // Buffers and device are released while the other thread still renders, so teardown is raced
  // too. The join must come before the last render, which would otherwise run on two threads at
  // once.
  buffers.clear();
  rig.device.reset();
  done = true;
  audio.join();
  EXPECT_GT(rendered, 10) << "the audio thread hardly ran";
  rig.render(256);
  // heldEffects is still alive here, so this also shows that a kept effect does not hold its
  // device open.
  EXPECT_EQ(rig.system->openDevices(), 0);
}

}  // namespace
}  // namespace velmora::test
