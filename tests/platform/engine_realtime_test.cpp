// The audio thread's rules, measured: while OfflineSystem::render runs (the
// caller's thread then plays the audio thread), nothing allocates, frees or
// locks a mutex, whatever the main thread did between two renders.
//
// This program's global operator new/delete, malloc family and
// pthread_mutex_lock/trylock are replaced by counting versions
// (support/counting.h); they count only on a thread that has armed them, and
// only while it is armed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>

#include "engine_rig.h"
#include "platform/device_clock.h"
#include "platform/mixer.h"
#include "platform/voice.h"
#include "support/counting.h"

namespace velmora::test {
namespace {

TEST(EngineRealtime, TheCountersCount) { expectTheCountersCount(); }

// A busy session: all eight effects, rate conversion, every transport and
// gain call, parameter changes, chain replacement, a tail, buffers made and
// dropped while playing, a second device, the device dropped last. The main
// thread's calls happen between renders, unarmed. Two buffers have an
// analyzer tap that the main thread reads between renders, as the analyzer
// window does. The same for buffers that play their files from disk, whose
// decoding threads run beside the render.
class RealtimeSession : public ::testing::TestWithParam<Held> {};
INSTANTIATE_TEST_SUITE_P(BothKinds, RealtimeSession, ::testing::Values(Held::Whole, Held::Streamed),
                         [](const auto& info) { return heldName(info.param); });

TEST_P(RealtimeSession, RenderNeitherAllocatesNorLocks) {
  if (VELMORA_SANITIZED) GTEST_SKIP() << "a sanitizer owns the allocator and the locks";
  OfflineRig rig(48000, 512, GetParam());
  std::vector<float> out(2 * 4096);
  float loudest = 0;
  long armedRenders = 0;
  std::shared_ptr<ds::AnalyzerTap> taps[2];
  std::int64_t tapRead[2] = {0, 0};
  std::vector<float> tapDry(2 * ds::AnalyzerTap::kRingFrames), tapWet(tapDry.size());
  auto render = [&](int frames) {
    {
      Armed armed;
      rig.system->render(out.data(), frames);
    }
    ++armedRenders;
    for (int t = 0; t < 2; ++t) {
      int count = 0;
      if (taps[t]) tapRead[t] = taps[t]->read(tapRead[t], 4096, tapDry.data(), tapWet.data(), count) + count;
    }
    for (int i = 0; i < 2 * frames; ++i) loudest = std::max(loudest, std::fabs(out[static_cast<std::size_t>(i)]));
  };

  auto a = rig.load(sine(44100, 2, 44100, 440, 0.3));
  auto b = rig.load(sine(48000, 1, 24000, 660, 0.3));
  ASSERT_TRUE(a && b);
  std::vector<ds::EffectDescriptor> all;
  for (const dsp::EffectDescription& fx : dsp::allEffects()) all.push_back({0, 0, fx.classId, 0, 0});
  std::vector<std::int32_t> results(all.size());
  ASSERT_TRUE(a->SetFX(8, all.data(), results.data()).ok());
  ds::EffectDescriptor two[] = {{0, 0, dsp::GUID_DSFX_STANDARD_ECHO, 0, 0}, {0, 0, dsp::GUID_DSFX_WAVES_REVERB, 0, 0}};
  ASSERT_TRUE(b->SetFX(2, two, results.data()).ok());
  taps[0] = ds::tapBuffer(*a);
  taps[1] = ds::tapBuffer(*b);
  ASSERT_TRUE(taps[0] && taps[1]);

  const Counts before = counts();
  ASSERT_TRUE(a->Play(ds::DSBPLAY_LOOPING).ok());
  ASSERT_TRUE(b->Play(0).ok());
  render(4096);
  render(333);  // an odd size

  // New parameters for every effect, while playing.
  for (const dsp::EffectDescription& fx : dsp::allEffects()) {
    std::shared_ptr<ds::DirectSoundFX> object;
    ASSERT_TRUE(a->GetObjectInPath(fx.classId, 0, fx.iid, object).ok());
    dsp::AnyRecord p;
    ASSERT_TRUE(object->GetAllParameters(p.bytes.data(), fx.recordSize).ok());
    for (const dsp::FieldDescription& f : fx.fields)
      if (f.type != dsp::FieldType::Enum) dsp::writeField(f, p.bytes.data(), f.min + 0.7 * (f.max - f.min));
    ASSERT_TRUE(object->SetAllParameters(p.bytes.data(), fx.recordSize).ok());
  }
  render(2048);

  ASSERT_TRUE(a->SetVolume(-1200).ok() && a->SetPan(-3000).ok());
  render(1024);
  ds::setDryGain(*a, 0.5f);  // Compare: the dry sound, its gain moving, and back
  ds::compareDry(*a, true);
  render(1024);
  ds::setDryGain(*a, 0.7f);
  render(512);
  ds::compareDry(*a, false);
  render(1024);
  ds::untapBuffer(*b);  // the analyzer closed and opened again
  render(512);
  taps[1] = ds::tapBuffer(*b);
  tapRead[1] = 0;
  render(512);
  ASSERT_TRUE(a->Stop().ok());  // pause
  render(1024);
  ASSERT_TRUE(a->Play(0).ok());
  render(1024);
  ASSERT_TRUE(a->SetCurrentPosition(8 * 35000).ok());  // seek while playing
  render(4096);
  render(4096);
  render(4096);  // a plays out and rings on; b ended long ago
  std::int32_t status = 1;
  ASSERT_TRUE(a->GetStatus(status).ok());
  EXPECT_EQ(status, 0);
  render(4096);

  // A new chain while b's tail rings: the old chain goes back to be freed.
  ASSERT_TRUE(b->SetFX(8, all.data(), results.data()).ok());
  ASSERT_TRUE(b->Play(ds::DSBPLAY_LOOPING).ok());
  render(2048);

  // A buffer made while others play, then buffers dropped while playing.
  auto c = rig.load(sine(22050, 1, 22050, 550, 0.3));
  ASSERT_TRUE(c && c->Play(ds::DSBPLAY_LOOPING).ok());
  ASSERT_TRUE(a->Play(ds::DSBPLAY_LOOPING).ok());
  render(2048);
  b.reset();
  render(1024);
  a.reset();
  render(1024);

  // A second device comes and goes.
  std::shared_ptr<ds::DirectSound8> second;
  ASSERT_TRUE(rig.root->DirectSoundCreate("offline:default", second).ok());
  render(512);
  second.reset();
  render(512);

  // The device goes under a playing buffer.
  rig.device.reset();
  render(1024);
  c.reset();
  render(512);

  const Counts after = counts();
  EXPECT_GT(loudest, 0.1f) << "nothing was played";
  EXPECT_GT(tapRead[0], 20000) << "the tap saw the sound";
  EXPECT_GT(armedRenders, 15);
  EXPECT_EQ(after.allocations - before.allocations, 0) << "allocations while rendering";
  EXPECT_EQ(after.frees - before.frees, 0) << "frees while rendering";
  EXPECT_EQ(after.locks - before.locks, 0) << "mutex locks while rendering";
}

// The real output's recovery path: a device's mixer pulled in turn by its
// own clock (the pump) and by streams that come, stall, come back and go,
// as when the server is stopped, restarted or its sink removed. Every pull
// and hand-over is armed; a stream that joins a running sound fades in.
TEST(EngineRealtime, HandOversBetweenStreamsAndTheDeviceClockNeitherAllocateNorLock) {
  if (VELMORA_SANITIZED) GTEST_SKIP() << "a sanitizer owns the allocator and the locks";
  namespace en = velmora::ds::engine;
  constexpr int kRate = 48000, kFrames = 480;  // a 10 ms callback
  constexpr std::int64_t kMs = 1'000'000;
  en::Mixer mixer(kRate);
  const Wav tone = sine(kRate, 2, kRate, 440, 0.3);
  en::Voice::Setup setup;
  setup.channels = 2;
  setup.rateHz = kRate;
  setup.frames = tone.frames();
  setup.outputRateHz = kRate;
  setup.samples = tone.samples;
  std::unique_ptr<en::Voice> voice;
  ASSERT_TRUE(en::Voice::create(std::move(setup), voice).ok());
  en::Voice* v = voice.release();
  mixer.post(en::Command{en::Command::Type::AddVoice, false, 0, v});
  mixer.post(en::Command{en::Command::Type::Play, true, 1, v});

  en::Feed feed;
  feed.mixer.store(&mixer);
  std::int64_t now = 1000 * kMs;
  feed.wokenAt.store(now);  // as a Play does
  en::PumpClock pump(feed, kRate, now);
  en::StreamJoin first(feed, 1, kRate), second(feed, 2, kRate);
  std::vector<float> scratch(2 * 2048), out(2 * kFrames);
  const int fadeFrames = static_cast<int>(en::kJoinFadeSeconds * kRate);
  auto peak = [&](int from, int to) {
    float p = 0;
    for (int i = from; i < to; ++i) p = std::max({p, std::fabs(out[2 * i]), std::fabs(out[2 * i + 1])});
    return p;
  };

  const Counts before = counts();
  float joinStart = 1, joinAfter = 0, firstPeak = 0;
  bool stalledToPump = false, secondTookOver = false;
  {
    Armed armed;
    for (int k = 0; k < 5; ++k) pump.run(now += 10 * kMs, scratch.data(), 2048);  // the clock alone
    feed.attach(1, now);                                                          // the host opens a stream
    for (int k = 0; k < 5; ++k) {
      first.fill(out.data(), kFrames, now += 10 * kMs);
      pump.run(now, scratch.data(), 2048);  // leaves it to the stream
    }
    firstPeak = peak(0, kFrames);
    // The stream's thread is held up (a stopped server): the clock takes over.
    for (int k = 0; k < 20; ++k) pump.run(now += 10 * kMs, scratch.data(), 2048);
    stalledToPump = feed.source.load() == en::kPump;
    // It comes back, joining a sound that ran on: it fades in.
    first.fill(out.data(), kFrames, now += 10 * kMs);
    joinStart = peak(0, 2);
    joinAfter = peak(fadeFrames, kFrames);
    // Lost: the host lets it go; the clock runs; a new stream takes over.
    feed.detach(1);
    for (int k = 0; k < 5; ++k) {
      pump.run(now += 10 * kMs, scratch.data(), 2048);
      first.fill(out.data(), kFrames, now);  // the old one only gets silence
    }
    feed.attach(2, now);
    second.fill(out.data(), kFrames, now += 10 * kMs);
    secondTookOver = feed.source.load() == 2 && peak(0, 2) < 0.05f && peak(fadeFrames, kFrames) > 0.25f;
  }
  const Counts after = counts();
  feed.shut();  // [main] the device closes
  first.fill(out.data(), kFrames, now += 10 * kMs);
  EXPECT_EQ(peak(0, kFrames), 0.0f) << "a closed device still sounds";

  EXPECT_GT(firstPeak, 0.25f) << "the stream did not play the sound";
  EXPECT_TRUE(stalledToPump) << "the clock did not take over from a stalled stream";
  EXPECT_LT(joinStart, 0.05f) << "the stream came back at full level at once";
  EXPECT_GT(joinAfter, 0.25f);
  EXPECT_TRUE(secondTookOver) << "a new stream did not take over, fading in";
  EXPECT_EQ(after.allocations - before.allocations, 0) << "allocations in the recovery path";
  EXPECT_EQ(after.frees - before.frees, 0) << "frees in the recovery path";
  EXPECT_EQ(after.locks - before.locks, 0) << "mutex locks in the recovery path";
  mixer.collect();
}

}  // namespace
}  // namespace velmora::test
