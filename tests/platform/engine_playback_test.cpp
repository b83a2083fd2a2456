// Playback through the real engine, rendered offline at the buffer's own rate
// (no rate conversion, so that positions and levels are exact): status bits,
// positions, the volume and pan law, the control flags, fades, mixing and
// releasing objects in any order. The transport tests run for both ways a
// buffer holds its file: decoded whole, and played from disk by its
// decoding thread (which the offline render waits for, so that it is exact).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "engine_rig.h"

namespace velmora::test {
namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;
constexpr double kSilent = -1000;  // "no sound at all" in the tables below

class Transport : public ::testing::TestWithParam<Held> {};
INSTANTIATE_TEST_SUITE_P(BothKinds, Transport, ::testing::Values(Held::Whole, Held::Streamed),
                         [](const auto& info) { return heldName(info.param); });

TEST_P(Transport, StatusAndPositionFollowPlayStopLoopAndTheEnd) {
  OfflineRig rig(kRate, kBlock, GetParam());
  constexpr long kFrames = 3000;  // ends inside the sixth block
  auto buffer = rig.load(constant(kRate, 2, kFrames, 0.25f));
  ASSERT_TRUE(buffer);

  enum class Act { None, PlayOnce, PlayLoop, Stop };
  const struct Step {
    Act act;
    long render;  // frames rendered after the act
    std::int32_t status;
    long frame;  // reported position after the render, in frames
  } steps[] = {
      {Act::None, 0, 0, 0},
      {Act::PlayOnce, 0, 1, 0},  // at once
      {Act::None, 5 * kBlock, 1, 5 * kBlock},
      {Act::None, kBlock, 0, 0},  // the end fell in this block: stopped, back at 0
      {Act::None, kBlock, 0, 0},
      {Act::PlayLoop, 0, 5, 0},
      {Act::None, 6 * kBlock, 5, 6 * kBlock - kFrames},  // wrapped round
      {Act::Stop, 0, 0, 6 * kBlock - kFrames},
      {Act::None, 2 * kBlock, 0, 6 * kBlock - kFrames},  // stopped: the position stays
      {Act::PlayOnce, 1000, 1, 6 * kBlock - kFrames + 1000},
      {Act::PlayLoop, 2000, 5, 6 * kBlock - kFrames + 3000 - kFrames},  // loop switched on while playing
      {Act::PlayOnce, kFrames - 72 - 1, 1, kFrames - 1},                // and off again
      {Act::None, 1, 0, 0},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    const ds::Status done = s.act == Act::PlayOnce   ? buffer->Play(0)
                            : s.act == Act::PlayLoop ? buffer->Play(ds::DSBPLAY_LOOPING)
                            : s.act == Act::Stop     ? buffer->Stop()
                                                     : ds::Status::success();
    ASSERT_TRUE(done.ok()) << "step " << i;
    if (s.render) rig.render(s.render);
    EXPECT_EQ(statusOf(*buffer), s.status) << "step " << i;
    EXPECT_EQ(positionOf(*buffer), s.frame * 8) << "step " << i;  // float stereo: 8 bytes a frame
  }
}

TEST_P(Transport, PositionsAreBytesOfTheFilesFormat) {
  OfflineRig rig(kRate, kBlock, GetParam());
  auto buffer = rig.load(constant(kRate, 2, 3000, 0.25f), kAllControls, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  ASSERT_TRUE(buffer);
  const struct {
    std::int32_t set;
    ds::HResult code;
    std::int32_t reads;  // afterwards
  } rows[] = {
      {400, ds::DS_OK, 400},
      {401, ds::DS_OK, 400},  // within a frame: its start
      {11996, ds::DS_OK, 11996},
      {12000, ds::DSERR_INVALIDPARAM, 11996},
      {-4, ds::DSERR_INVALIDPARAM, 11996},
      {0, ds::DS_OK, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(buffer->SetCurrentPosition(r.set).code, r.code) << r.set;
    EXPECT_EQ(positionOf(*buffer), r.reads) << r.set;
  }

  ASSERT_TRUE(buffer->SetCurrentPosition(400).ok());
  ASSERT_TRUE(buffer->Play(0).ok());
  rig.render(kBlock);
  EXPECT_EQ(positionOf(*buffer), 400 + 4 * kBlock);
  ASSERT_TRUE(buffer->SetCurrentPosition(8000).ok());  // while playing
  EXPECT_EQ(positionOf(*buffer), 8000);
  rig.render(kBlock);
  EXPECT_EQ(positionOf(*buffer), 8000 + 4 * kBlock);
}

TEST_P(Transport, PlayResumesWhereStopLeftOff) {
  OfflineRig rig(kRate, kBlock, GetParam());
  // A slow ramp: each sample tells where in the sound it came from.
  Wav ramp = constant(kRate, 1, 20000, 0);
  for (long i = 0; i < 20000; ++i) ramp.samples[static_cast<std::size_t>(i)] = static_cast<float>(i) / 40000.0f;
  auto buffer = rig.load(ramp);
  ASSERT_TRUE(buffer);

  ASSERT_TRUE(buffer->Play(0).ok());
  rig.render(1000);
  ASSERT_TRUE(buffer->Stop().ok());
  EXPECT_EQ(positionOf(*buffer), 4 * 1000);
  const std::vector<float> afterStop = rig.render(2 * kBlock);
  EXPECT_EQ(peak(channelOf(afterStop, 0, 200)), 0.0) << "still sounding 200 frames after Stop";
  EXPECT_EQ(positionOf(*buffer), 4 * 1000);

  ASSERT_TRUE(buffer->Play(0).ok());
  const std::vector<float> resumed = rig.render(2000);
  for (long k : {200L, 500L, 1999L}) {
    EXPECT_FLOAT_EQ(resumed[static_cast<std::size_t>(2 * k)], ramp.samples[static_cast<std::size_t>(1000 + k)]) << k;
    EXPECT_FLOAT_EQ(resumed[static_cast<std::size_t>(2 * k + 1)], ramp.samples[static_cast<std::size_t>(1000 + k)]);
  }
  EXPECT_EQ(positionOf(*buffer), 4 * 3000);
}

// Level of each side against the law: gain 10^(v/2000); pan lowers one side
// by |pan|/100 dB; they add up; -100 dB or lower is silence.
TEST_P(Transport, VolumeAndPanFollowTheDecibelLaw) {
  const struct {
    std::int32_t volume, pan;
    double leftDb, rightDb;
  } rows[] = {
      {0, 0, 0, 0},           {-600, 0, -6, -6},       {-2000, 0, -20, -20},        {0, -2173, 0, -21.73},
      {0, 870, -8.7, 0},      {-1000, 500, -15, -10},  {-1000, -8999, -10, -99.99}, {-1000, -9000, -10, kSilent},
      {0, 10000, kSilent, 0}, {0, -10000, 0, kSilent}, {-9999, 0, -99.99, -99.99},  {-10000, 0, kSilent, kSilent},
  };
  for (int channels : {1, 2}) {
    OfflineRig rig(kRate, kBlock, GetParam());
    auto buffer = rig.load(sine(kRate, channels, kRate, 1500, 0.5));  // 32 frames a period
    ASSERT_TRUE(buffer);
    ASSERT_TRUE(buffer->Play(ds::DSBPLAY_LOOPING).ok());
    const double full = 0.5 / std::sqrt(2.0);
    for (const auto& r : rows) {
      ASSERT_TRUE(buffer->SetVolume(r.volume).ok());
      ASSERT_TRUE(buffer->SetPan(r.pan).ok());
      const std::vector<float> out = rig.render(8 * kBlock);  // ramps settle in a few ms
      const double expected[2] = {r.leftDb, r.rightDb};
      for (int c = 0; c < 2; ++c) {
        const std::vector<float> side = channelOf(out, c, 4 * kBlock);
        if (expected[c] == kSilent) {
          EXPECT_EQ(peak(side), 0.0) << r.volume << "/" << r.pan << " side " << c;
        } else {
          EXPECT_NEAR(toDb(rms(side) / full), expected[c], 0.01)
              << r.volume << "/" << r.pan << " side " << c << ", " << channels << " channel(s)";
        }
      }
      std::int32_t v = 1, p = 1;
      EXPECT_TRUE(buffer->GetVolume(v).ok() && buffer->GetPan(p).ok());
      EXPECT_EQ(v, r.volume);
      EXPECT_EQ(p, r.pan);
    }
  }
}

TEST(EnginePlayback, RefusesVolumeAndPanOutsideTheirRanges) {
  OfflineRig rig(kRate, kBlock);
  auto buffer = rig.load(constant(kRate, 2, 1000, 0.25f));
  ASSERT_TRUE(buffer);
  ASSERT_TRUE(buffer->SetVolume(-500).ok());
  ASSERT_TRUE(buffer->SetPan(300).ok());
  for (std::int32_t v : {1, -10001, 10000}) EXPECT_EQ(buffer->SetVolume(v).code, ds::DSERR_INVALIDPARAM) << v;
  for (std::int32_t p : {10001, -10001, 20000}) EXPECT_EQ(buffer->SetPan(p).code, ds::DSERR_INVALIDPARAM) << p;
  std::int32_t v = 0, p = 0;
  EXPECT_TRUE(buffer->GetVolume(v).ok() && buffer->GetPan(p).ok());
  EXPECT_EQ(v, -500);
  EXPECT_EQ(p, 300);
}

TEST(EnginePlayback, EachControlNeedsItsFlag) {
  OfflineRig rig(kRate, kBlock);
  const ds::HResult no = ds::DSERR_CONTROLUNAVAIL;
  for (std::int32_t flags : {0, ds::DSBCAPS_CTRLVOLUME, ds::DSBCAPS_CTRLPAN, ds::DSBCAPS_CTRLFX, kAllControls}) {
    auto buffer = rig.load(constant(kRate, 2, 1000, 0.25f), flags);
    ASSERT_TRUE(buffer);
    const bool volume = flags & ds::DSBCAPS_CTRLVOLUME, pan = flags & ds::DSBCAPS_CTRLPAN,
               fx = flags & ds::DSBCAPS_CTRLFX;
    std::int32_t value = 0;
    std::shared_ptr<ds::DirectSoundFX> object;
    EXPECT_EQ(buffer->SetVolume(-100).code, volume ? ds::DS_OK : no) << flags;
    EXPECT_EQ(buffer->GetVolume(value).code, volume ? ds::DS_OK : no) << flags;
    EXPECT_EQ(buffer->SetPan(100).code, pan ? ds::DS_OK : no) << flags;
    EXPECT_EQ(buffer->GetPan(value).code, pan ? ds::DS_OK : no) << flags;
    EXPECT_EQ(buffer->SetFX(0, nullptr, nullptr).code, fx ? ds::DS_OK : no) << flags;
    EXPECT_EQ(buffer->GetObjectInPath(dsp::GUID_DSFX_STANDARD_ECHO, 0, dsp::IID_DirectSoundFXEcho, object).code,
              fx ? ds::DSERR_OBJECTNOTFOUND : no)
        << flags;
    // Transport needs no flag.
    EXPECT_TRUE(buffer->Play(0).ok() && buffer->Stop().ok() && buffer->SetCurrentPosition(0).ok());
  }
}

// Play, Stop, a seek and gain changes all ramp: no step between neighbouring
// samples is much larger than the tone's own (2 pi f A / rate = 0.029).
TEST_P(Transport, TransportAndGainChangesMakeNoClicks) {
  OfflineRig rig(kRate, kBlock, GetParam());
  auto buffer = rig.load(sine(kRate, 2, kRate, 440, 0.5));
  ASSERT_TRUE(buffer);
  std::vector<float> out;
  auto run = [&](long frames) {
    const std::vector<float> part = rig.render(frames);
    out.insert(out.end(), part.begin(), part.end());
  };
  ASSERT_TRUE(buffer->Play(ds::DSBPLAY_LOOPING).ok());
  run(4100);
  ASSERT_TRUE(buffer->Stop().ok());
  run(1000);
  ASSERT_TRUE(buffer->Play(ds::DSBPLAY_LOOPING).ok());
  run(3000);
  ASSERT_TRUE(buffer->SetCurrentPosition(8 * 777).ok());  // another phase
  run(3000);
  ASSERT_TRUE(buffer->SetVolume(-4000).ok());
  run(2000);
  ASSERT_TRUE(buffer->SetVolume(0).ok());
  ASSERT_TRUE(buffer->SetPan(10000).ok());
  run(2000);
  ASSERT_TRUE(buffer->Play(0).ok());
  run(kRate);  // plays out to the end
  // A cut would step by up to 0.5; a fade adds at most 0.5/96 to the tone's step.
  const double tone = 2 * M_PI * 440 * 0.5 / kRate;
  EXPECT_LT(largestStep(channelOf(out, 0)), tone * 1.3);
  EXPECT_LT(largestStep(channelOf(out, 1)), tone * 1.3);
  EXPECT_GT(peak(channelOf(out, 0)), 0.49);
}

// A play from the very start out of silence gives frame 0 as written (a
// constant 0.5 is 0.5 at once); one that resumes in the middle fades in.
TEST_P(Transport, APlayFromTheStartBeginsAsWrittenAResumeFadesIn) {
  const struct {
    const char* name;
    std::function<void(ds::DirectSoundSecondaryBuffer8&, OfflineRig&)> before;  // then Play(0)
    bool asWritten;
  } rows[] = {
      {"first play", [](auto&, auto&) {}, true},
      {"after a one-shot end",
       [](auto& b, auto& rig) {
         ASSERT_TRUE(b.Play(0).ok());
         rig.render(4 * kBlock);  // ends, and its tail rings out
       },
       true},
      {"after stop and rewind",
       [](auto& b, auto& rig) {
         ASSERT_TRUE(b.Play(0).ok());
         rig.render(kBlock);
         ASSERT_TRUE(b.Stop().ok());
         rig.render(kBlock);
         ASSERT_TRUE(b.SetCurrentPosition(0).ok());
       },
       true},
      {"resumed in the middle",
       [](auto& b, auto& rig) {
         ASSERT_TRUE(b.Play(0).ok());
         rig.render(kBlock);
         ASSERT_TRUE(b.Stop().ok());
         rig.render(kBlock);
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OfflineRig rig(kRate, kBlock, GetParam());
    auto buffer = rig.load(constant(kRate, 2, 1500, 0.5f));
    ASSERT_TRUE(buffer);
    row.before(*buffer, rig);
    ASSERT_TRUE(buffer->Play(0).ok());
    const std::vector<float> out = rig.render(kBlock);
    if (row.asWritten) {
      EXPECT_EQ(out[0], 0.5f);
      EXPECT_EQ(out[1], 0.5f);
    } else {
      EXPECT_LT(out[0], 0.05f);  // the fade's first step
      EXPECT_EQ(out[2 * 200], 0.5f) << "faded in within 2 ms";
    }
  }
}

TEST(EnginePlayback, VoicesAddUpAndTheSumIsClipped) {
  OfflineRig rig(kRate, kBlock);
  const struct {
    float a, b, sum;
  } rows[] = {{0.3f, 0.4f, 0.7f}, {0.8f, 0.8f, 1.0f}, {-0.7f, -0.6f, -1.0f}, {0.5f, -0.5f, 0.0f}};
  for (const auto& r : rows) {
    auto a = rig.load(constant(kRate, 1, 4000, r.a));
    auto b = rig.load(constant(kRate, 2, 4000, r.b));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->Play(0).ok() && b->Play(0).ok());
    const std::vector<float> out = rig.render(2 * kBlock);
    EXPECT_FLOAT_EQ(out[2 * 800], r.sum);
    EXPECT_FLOAT_EQ(out[2 * 800 + 1], r.sum);
    rig.render(8 * kBlock);  // both end
  }
}

// Objects may go in any order, while the sound plays; what goes silences at
// once and nothing touches freed memory (run under a sanitizer to see it).
TEST(EnginePlayback, ObjectsCanBeReleasedInAnyOrderWhilePlaying) {
  enum What { System, Root, Device, Buffer };
  std::array<What, 4> order{System, Root, Device, Buffer};
  do {
    OfflineRig rig(kRate, kBlock);
    auto buffer = rig.load(sine(kRate, 2, kRate, 440, 0.5));
    ASSERT_TRUE(buffer);
    ASSERT_TRUE(buffer->SetVolume(-600).ok());
    ASSERT_TRUE(buffer->Play(ds::DSBPLAY_LOOPING).ok());
    rig.render(kBlock);
    bool silenced = false;
    for (What w : order) {
      switch (w) {
        case System: rig.system.reset(); break;
        case Root: rig.root.reset(); break;
        case Device:
          rig.device.reset();
          silenced = true;
          if (rig.system) {
            EXPECT_EQ(rig.system->openDevices(), 0);
          }
          break;
        case Buffer:
          buffer.reset();
          silenced = true;
          break;
      }
      if (buffer) {  // still answers
        std::int32_t s = 0, p = 0;
        EXPECT_TRUE(buffer->GetStatus(s).ok() && buffer->SetPan(-300).ok() && buffer->GetCurrentPosition(p).ok());
      }
      if (!rig.system) continue;  // nobody renders any more
      rig.render(kBlock);         // the fade-out, if any
      const std::vector<float> next = rig.render(kBlock);
      if (silenced) {
        EXPECT_EQ(peak(next), 0.0) << "order " << order[0] << order[1] << order[2] << order[3];
      }
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace
}  // namespace velmora::test
