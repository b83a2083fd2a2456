// The effect chain of a buffer, on the real engine and the real effects:
// SetFX rules, fetching effect objects, parameter records through them, and
// what is heard (parameters, the buffer's rate, tails).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine_rig.h"

namespace velmora::test {
namespace {

using Buffer = ds::DirectSoundSecondaryBuffer8;

// What one SetFX call answered: the overall status and one result per requested effect, in the
// order of the request.
struct ChainAnswer {
  ds::Status status;
  std::vector<std::int32_t> results;
};

// The results start at -1, so an entry that SetFX left untouched shows in a comparison. An empty
// list asks for a chain of no effects, and a null identifier is passed on as it is.
ChainAnswer setChain(Buffer& buffer, const std::vector<const char*>& classIds) {
  std::vector<ds::EffectDescriptor> d;
  for (const char* id : classIds) d.push_back(ds::EffectDescriptor{0, 0, id, 0, 0});
  ChainAnswer a{{}, std::vector<std::int32_t>(classIds.size(), -1)};
  a.status = buffer.SetFX(static_cast<std::int32_t>(d.size()), d.data(), a.results.data());
  return a;
}

// The index counts among the effects of this class, not among all slots of the chain. The
// interface identifier comes from the same description, so the two match. Any failure gives null;
// a test that needs the error code calls GetObjectInPath itself.
std::shared_ptr<ds::DirectSoundFX> fetch(Buffer& buffer, const dsp::EffectDescription& fx, int index = 0) {
  std::shared_ptr<ds::DirectSoundFX> out;
  const ds::Status s = buffer.GetObjectInPath(fx.classId, index, fx.iid, out);
  return s.ok() ? out : nullptr;
}

const dsp::EffectDescription& info(dsp::FxKind kind) { return dsp::describe(kind); }

// Each row brings a fresh buffer into one state, then asks for a new chain. The missing flag is
// answered before the state: without it a playing buffer gets DSERR_CONTROLUNAVAIL, not
// DSERR_INVALIDCALL. Paused and ended buffers count as stopped.
TEST(EngineFx, SetFxNeedsAStoppedBufferMadeWithTheEffectsFlag) {
  OfflineRig rig;
  enum class State { Stopped, Playing, Looping, Paused, Ended };
  const struct {
    std::int32_t flags;
    State state;
    ds::HResult code;
  } rows[] = {
      {ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN, State::Stopped, ds::DSERR_CONTROLUNAVAIL},
      {ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN, State::Playing, ds::DSERR_CONTROLUNAVAIL},
      {kAllControls, State::Playing, ds::DSERR_INVALIDCALL},
      {kAllControls, State::Looping, ds::DSERR_INVALIDCALL},
      {kAllControls, State::Paused, ds::DS_OK},
      {kAllControls, State::Ended, ds::DS_OK},
      {kAllControls, State::Stopped, ds::DS_OK},
  };
  for (const auto& r : rows) {
    auto buffer = rig.load(sine(48000, 2, 2000, 440, 0.5), r.flags);
    ASSERT_TRUE(buffer);
    const bool fx = r.flags & ds::DSBCAPS_CTRLFX;
    if (fx) {
      // A chain is set up first, so that a refused call has something to leave in place.
      ASSERT_TRUE(setChain(*buffer, {dsp::GUID_DSFX_STANDARD_ECHO}).status.ok());
    }
    // Holding this pointer keeps the first echo alive, so the comparison below can't be fooled by
    // a new object at the same address.
    auto echo = fx ? fetch(*buffer, info(dsp::FxKind::Echo)) : nullptr;
    switch (r.state) {
      case State::Stopped: break;
      case State::Playing: ASSERT_TRUE(buffer->Play(0).ok()); break;
      case State::Looping: ASSERT_TRUE(buffer->Play(ds::DSBPLAY_LOOPING).ok()); break;
      // Paused means stopped partway, after 512 of the 2000 frames.
      case State::Paused:
        ASSERT_TRUE(buffer->Play(0).ok());
        rig.render(512);
        ASSERT_TRUE(buffer->Stop().ok());
        break;
      // Rendering 4096 frames outlasts the 2000 of the sound; the status check makes sure that it
      // ended by itself, without a Stop.
      case State::Ended:
        ASSERT_TRUE(buffer->Play(0).ok());
        rig.render(4096);
        ASSERT_EQ(statusOf(*buffer), 0);
        break;
    }
    const ChainAnswer a = setChain(*buffer, {dsp::GUID_DSFX_STANDARD_GARGLE});
    EXPECT_EQ(a.status.code, r.code) << static_cast<int>(r.state);
    if (!fx) continue;
    // On failure the chain is the one before; on success the new one.
    EXPECT_EQ(fetch(*buffer, info(dsp::FxKind::Echo)) == echo, r.code != ds::DS_OK);
    // The gargle is there only if the call succeeded, so a refused chain can't have been put in
    // partly.
    EXPECT_EQ(fetch(*buffer, info(dsp::FxKind::Gargle)) != nullptr, r.code == ds::DS_OK);
  }
}

// One unknown identifier refuses the whole request, yet each effect still gets its own result. In
// the first row the middle one is unknown, and the gargle after it is still reported as present.
TEST(EngineFx, AChainIsMadeWholeOrNotAtAll) {
  OfflineRig rig;
  auto buffer = rig.load(sine(48000, 2, 2000, 440, 0.5));
  ASSERT_TRUE(buffer);
  ASSERT_TRUE(setChain(*buffer, {dsp::GUID_DSFX_STANDARD_ECHO}).status.ok());
  const auto echo = fetch(*buffer, info(dsp::FxKind::Echo));
  ASSERT_TRUE(echo);

  const struct {
    std::vector<const char*> ids;
    std::vector<std::int32_t> results;
  } rows[] = {
      {{dsp::GUID_DSFX_STANDARD_CHORUS, "GUID_DSFX_STANDARD_BOGUS", dsp::GUID_DSFX_STANDARD_GARGLE},
       {ds::DSFXR_PRESENT, ds::DSFXR_UNKNOWN, ds::DSFXR_PRESENT}},
      {{"guid_dsfx_standard_echo"}, {ds::DSFXR_UNKNOWN}},  // identifiers match exactly
      {{dsp::GUID_DSFX_WAVES_REVERB, nullptr}, {ds::DSFXR_PRESENT, ds::DSFXR_UNKNOWN}},
      {{"", dsp::GUID_DSFX_STANDARD_FLANGER, "IID_DirectSoundFXEcho"},
       {ds::DSFXR_UNKNOWN, ds::DSFXR_PRESENT, ds::DSFXR_UNKNOWN}},
  };
  for (const auto& r : rows) {
    const ChainAnswer a = setChain(*buffer, r.ids);
    EXPECT_EQ(a.status.code, ds::DSERR_FXUNAVAILABLE);
    EXPECT_FALSE(a.status.reason.empty());
    EXPECT_EQ(a.results, r.results);
    // The same object is expected, not just another echo: a chain torn down and built again would
    // fail here.
    EXPECT_EQ(fetch(*buffer, info(dsp::FxKind::Echo)), echo) << "the chain changed";
    // Known effects from the refused request must not have slipped in beside the echo.
    for (const dsp::EffectDescription& fx : dsp::allEffects()) {
      if (fx.kind != dsp::FxKind::Echo) {
        EXPECT_FALSE(fetch(*buffer, fx)) << fx.name;
      }
    }
  }
}

TEST(EngineFx, AllEightInChainOrderThenCleared) {
  OfflineRig rig;
  auto buffer = rig.load(sine(44100, 1, 2000, 440, 0.5));
  ASSERT_TRUE(buffer);
  std::vector<const char*> ids;
  for (const dsp::EffectDescription& fx : dsp::allEffects()) ids.push_back(fx.classId);
  const ChainAnswer a = setChain(*buffer, ids);
  ASSERT_TRUE(a.status.ok()) << a.status.reason;
  EXPECT_EQ(a.status.code, ds::DS_OK);
  // In a chain that was made, each result says where the effect runs; in the refused chains above,
  // a known effect was only reported as present.
  EXPECT_EQ(a.results, std::vector<std::int32_t>(8, ds::DSFXR_LOCSOFTWARE));
  for (const dsp::EffectDescription& fx : dsp::allEffects()) {
    auto object = fetch(*buffer, fx);
    ASSERT_TRUE(object) << fx.name;
    EXPECT_EQ(object->kind(), fx.kind);
    // A new effect holds the defaults.
    dsp::AnyRecord held, defaults;
    dsp::defaultRecord(fx, defaults.bytes.data());
    ASSERT_TRUE(object->GetAllParameters(held.bytes.data(), fx.recordSize).ok());
    // The records are compared byte for byte over the effect's own record size, as AnyRecord can
    // be larger than the record it holds.
    EXPECT_EQ(std::memcmp(held.bytes.data(), defaults.bytes.data(), fx.recordSize), 0) << fx.name;
  }
  ASSERT_TRUE(buffer->Play(0).ok());
  rig.render(4096);  // runs them all once
  // The chain can only be cleared on a buffer that isn't playing, so Stop comes before the next
  // SetFX.
  ASSERT_TRUE(buffer->Stop().ok());

  // A count of 0 needs no arrays: null for both is accepted and empties the chain.
  ASSERT_TRUE(buffer->SetFX(0, nullptr, nullptr).ok());
  for (const dsp::EffectDescription& fx : dsp::allEffects()) EXPECT_FALSE(fetch(*buffer, fx)) << fx.name;
}

TEST(EngineFx, GetObjectInPathFindsTheIndexthEffectOfAClass) {
  OfflineRig rig;
  auto buffer = rig.load(sine(48000, 2, 2000, 440, 0.5));
  ASSERT_TRUE(buffer);
  // Two echoes around a gargle tell an index within a class from a slot number: echo 1 is in the
  // third slot, and gargle 0 in the second.
  ASSERT_TRUE(
      setChain(*buffer, {dsp::GUID_DSFX_STANDARD_ECHO, dsp::GUID_DSFX_STANDARD_GARGLE, dsp::GUID_DSFX_STANDARD_ECHO})
          .status.ok());
  // The error codes split in two: a class that isn't in the chain, or an index past its last
  // effect, is not found; a negative index, or an interface that doesn't belong to the class, is
  // an invalid parameter.
  const struct {
    const char* classId;
    std::int32_t index;
    const char* iid;
    ds::HResult code;
  } rows[] = {
      {dsp::GUID_DSFX_STANDARD_ECHO, 0, dsp::IID_DirectSoundFXEcho, ds::DS_OK},
      {dsp::GUID_DSFX_STANDARD_ECHO, 1, dsp::IID_DirectSoundFXEcho, ds::DS_OK},
      {dsp::GUID_DSFX_STANDARD_ECHO, 2, dsp::IID_DirectSoundFXEcho, ds::DSERR_OBJECTNOTFOUND},
      {dsp::GUID_DSFX_STANDARD_GARGLE, 0, dsp::IID_DirectSoundFXGargle, ds::DS_OK},
      {dsp::GUID_DSFX_STANDARD_GARGLE, 1, dsp::IID_DirectSoundFXGargle, ds::DSERR_OBJECTNOTFOUND},
      {dsp::GUID_DSFX_STANDARD_CHORUS, 0, dsp::IID_DirectSoundFXChorus, ds::DSERR_OBJECTNOTFOUND},
      {"GUID_NOTHING", 0, dsp::IID_DirectSoundFXEcho, ds::DSERR_OBJECTNOTFOUND},
      {dsp::GUID_DSFX_STANDARD_ECHO, 0, dsp::IID_DirectSoundFXGargle, ds::DSERR_INVALIDPARAM},
      {dsp::GUID_DSFX_STANDARD_ECHO, 0, "", ds::DSERR_INVALIDPARAM},
      {dsp::GUID_DSFX_STANDARD_ECHO, -1, dsp::IID_DirectSoundFXEcho, ds::DSERR_INVALIDPARAM},
  };
  for (const auto& r : rows) {
    std::shared_ptr<ds::DirectSoundFX> object;
    const ds::Status s = buffer->GetObjectInPath(r.classId, r.index, r.iid, object);
    EXPECT_EQ(s.code, r.code) << r.classId << " " << r.index << " " << r.iid;
    // The object is set exactly when the call succeeds.
    EXPECT_EQ(object != nullptr, s.ok());
  }
  const auto first = fetch(*buffer, info(dsp::FxKind::Echo), 0);
  EXPECT_EQ(fetch(*buffer, info(dsp::FxKind::Echo), 0), first) << "one object per effect";
  // Two effects of one class have separate objects, so each can hold its own parameters.
  EXPECT_NE(fetch(*buffer, info(dsp::FxKind::Echo), 1), first);
}

TEST(EngineFx, ParameterRecordsFollowTheAcceptedValuesRule) {
  OfflineRig rig;
  // The low rate matters below: a third of 8000 Hz lies under the 8000 Hz that the distortion is
  // asked for.
  auto at8k = rig.load(sine(8000, 1, 800, 440, 0.5));
  ASSERT_TRUE(at8k);
  ASSERT_TRUE(setChain(*at8k, {dsp::GUID_DSFX_STANDARD_ECHO, dsp::GUID_DSFX_STANDARD_DISTORTION,
                               dsp::GUID_DSFX_STANDARD_CHORUS})
                  .status.ok());
  auto echo = fetch(*at8k, info(dsp::FxKind::Echo));
  auto distortion = fetch(*at8k, info(dsp::FxKind::Distortion));
  auto chorus = fetch(*at8k, info(dsp::FxKind::Chorus));
  ASSERT_TRUE(echo && distortion && chorus);

  const dsp::EchoParams good{20, 30, 40, 50, 1};
  EXPECT_EQ(ds::setParams(*echo, good).code, ds::DS_OK);
  dsp::EchoParams e{};
  ASSERT_TRUE(ds::getParams(*echo, e).ok());
  EXPECT_EQ(std::memcmp(&e, &good, sizeof e), 0);

  // Clamped: held and read back.
  EXPECT_EQ(ds::setParams(*echo, dsp::EchoParams{20, 150, 0, 50, 1}).code, ds::S_ADJUSTED);
  // Feedback 150 is held as 100 and a left delay of 0 as 1, and S_ADJUSTED tells the caller that
  // the record held isn't the one given. This reading is also what the refused calls below are
  // compared with.
  ASSERT_TRUE(ds::getParams(*echo, e).ok());
  EXPECT_EQ(e.feedback, 100.0f);
  EXPECT_EQ(e.leftDelay, 1.0f);
  // Refused: everything stays as it was.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN has no nearest value in a range, so it can't be clamped. Like the 2 in the last field, it
  // refuses the whole record, including the fields that are in range.
  EXPECT_EQ(ds::setParams(*echo, dsp::EchoParams{nan, 10, 10, 10, 0}).code, ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(ds::setParams(*echo, dsp::EchoParams{10, 10, 10, 10, 2}).code, ds::DSERR_INVALIDPARAM);
  dsp::EchoParams after{};
  ASSERT_TRUE(ds::getParams(*echo, after).ok());
  EXPECT_EQ(std::memcmp(&after, &e, sizeof e), 0);

  // Frequencies are clamped to a third of the buffer's own rate.
  EXPECT_EQ(ds::setParams(*distortion, dsp::DistortionParams{-18, 15, 8000, 2400, 8000}).code, ds::S_ADJUSTED);
  dsp::DistortionParams d{};
  ASSERT_TRUE(ds::getParams(*distortion, d).ok());
  // 8000 / 3 is 2666.67, and the limit held is its whole part, 2666.
  EXPECT_EQ(d.postEQCenterFrequency, 2666.0f);
  EXPECT_EQ(d.preLowpassCutoff, 2666.0f);
  EXPECT_EQ(ds::setParams(*chorus, dsp::ChorusParams{50, 10, 25, 1.1f, 1, 16, 5}).code, ds::DSERR_INVALIDPARAM);

  // Records of the wrong size or kind.
  dsp::AnyRecord raw;
  // The size must match exactly: 4 bytes short is refused, and so is a larger buffer that would
  // have room for the record.
  EXPECT_EQ(echo->SetAllParameters(raw.bytes.data(), sizeof(dsp::EchoParams) - 4).code, ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(echo->GetAllParameters(raw.bytes.data(), sizeof(dsp::AnyRecord)).code, ds::DSERR_INVALIDPARAM);
  EXPECT_EQ(echo->SetAllParameters(nullptr, sizeof(dsp::EchoParams)).code, ds::DSERR_INVALIDPARAM);
  // An echo can't be read through the record of another effect.
  dsp::GargleParams g{};
  EXPECT_EQ(ds::getParams(*echo, g).code, ds::DSERR_INVALIDPARAM);
}

// Level of the left channel from frame `from` to the end; the caller uses `from` to leave out
// fades and parameter changes at the start.
double levelDb(const std::vector<float>& out, long from) { return toDb(rms(channelOf(out, 0, from))); }

// A narrow boost at 1 kHz on a 44.1 kHz buffer played at 48 kHz: heard at
// the full gain only if the chain runs at the buffer's rate; and not heard
// any more once the chain is replaced, though its object still answers.
TEST(EngineFx, ParametersAreHeardAtTheBuffersRate) {
  OfflineRig rig(48000, 512);
  auto buffer = rig.load(sine(44100, 2, 44100 * 4, 1000, 0.1));
  ASSERT_TRUE(buffer);
  ASSERT_TRUE(setChain(*buffer, {dsp::GUID_DSFX_STANDARD_PARAMEQ}).status.ok());
  auto eq = fetch(*buffer, info(dsp::FxKind::ParamEq));
  ASSERT_TRUE(eq);
  // The band is narrow so that a wrong rate shows. Filters worked out for 48 kHz but run on 44.1
  // kHz frames would peak at 1000 * 44100 / 48000, about 919 Hz, and the 1000 Hz tone would miss
  // most of the boost. A gain of 0 gives the level to compare with.
  ASSERT_TRUE(ds::setParams(*eq, dsp::ParamEQParams{1000, 1, 0}).ok());
  ASSERT_TRUE(buffer->Play(ds::DSBPLAY_LOOPING).ok());
  // 200 ms are rendered and only the second half is measured, past the fade-in; the later
  // measurements use the same window.
  const double flat = levelDb(rig.render(9600), 4800);

  ASSERT_TRUE(ds::setParams(*eq, dsp::ParamEQParams{1000, 1, 12}).ok());  // while playing
  const double boosted = levelDb(rig.render(9600), 4800);
  EXPECT_NEAR(boosted - flat, 12.0, 0.2);

  // SetFX refuses a playing buffer, so the sound is stopped before its chain is removed.
  ASSERT_TRUE(buffer->Stop().ok());
  ASSERT_TRUE(setChain(*buffer, {}).status.ok());
  ASSERT_TRUE(buffer->Play(ds::DSBPLAY_LOOPING).ok());
  // The object taken from the old chain still accepts and returns values. The cut of 15 dB must
  // not be heard, so the level has to be back at `flat`.
  EXPECT_EQ(ds::setParams(*eq, dsp::ParamEQParams{1000, 1, -15}).code, ds::DS_OK);
  dsp::ParamEQParams held{};
  ASSERT_TRUE(ds::getParams(*eq, held).ok());
  EXPECT_EQ(held.gain, -15.0f);
  EXPECT_NEAR(levelDb(rig.render(9600), 4800), flat, 0.05);
}

// Parameters given while stopped are there from the first frame of the next
// play, not ramped in from what the effect held before.
TEST(EngineFx, ParametersSetWhileStoppedApplyFromTheFirstFrame) {
  OfflineRig rig(48000, 512);
  const Wav tone = sine(48000, 2, 48000, 500, 0.5);
  auto buffer = rig.load(tone);
  ASSERT_TRUE(buffer);
  ASSERT_TRUE(setChain(*buffer, {dsp::GUID_DSFX_STANDARD_ECHO}).status.ok());
  auto echo = fetch(*buffer, info(dsp::FxKind::Echo));
  ASSERT_TRUE(echo);
  // Largest difference from the source on either side, with output frame 0 taken as the tone's
  // frame `from`. The first 200 frames are left out because the fade-in changes them.
  auto worstAfterFadeIn = [&](const std::vector<float>& out, long from) {
    double worst = 0;
    for (long i = 200; i < static_cast<long>(out.size() / 2); ++i)
      for (int c = 0; c < 2; ++c)
        worst =
            std::max(worst, static_cast<double>(std::fabs(out[static_cast<std::size_t>(2 * i + c)] -
                                                          tone.samples[static_cast<std::size_t>(2 * (from + i) + c)])));
    return worst;
  };
  // The second round starts with the effect still holding the all-wet values of the first, so a
  // ramp from them to dry would show as a difference.
  for (int round = 0; round < 2; ++round) {  // on a new chain, then after playing with other values
    ASSERT_TRUE(ds::setParams(*echo, dsp::EchoParams{0, 0, 500, 500, 0}).ok());  // dry
    ASSERT_TRUE(buffer->SetCurrentPosition(0).ok());
    ASSERT_TRUE(buffer->Play(0).ok());
    EXPECT_LT(worstAfterFadeIn(rig.render(4800), 0), 1e-6) << "round " << round;
    ASSERT_TRUE(buffer->Stop().ok());
    // The fade-out is rendered to its end, so the new values are given to a silent buffer.
    rig.render(512);                                                            // faded out
    ASSERT_TRUE(ds::setParams(*echo, dsp::EchoParams{100, 50, 1, 1, 0}).ok());  // all wet
    // No seek comes before this play, so it goes on from frame 4800, which is the offset passed
    // below. The echo comes 1 ms late, 48 frames, which is half a period of the 500 Hz tone:
    // all-wet output is in opposite phase to the source and differs by far more than the limit.
    ASSERT_TRUE(buffer->Play(0).ok());
    EXPECT_GT(worstAfterFadeIn(rig.render(4800), 4800), 0.01) << "round " << round;
    ASSERT_TRUE(buffer->Stop().ok());
    rig.render(512);
  }
}

// After a one-shot play the echoes go on ringing while the buffer already
// reports stopped, until they fade below hearing; Stop ends them at once.
TEST(EngineFx, TailsRingOutAfterTheEndAndStopSilencesThem) {
  OfflineRig rig(48000, 480);
  // The sound is half as long as the 100 ms echo delay, so the echoes are separate bursts with
  // silence between them.
  auto buffer = rig.load(sine(48000, 2, 2400, 1000, 0.5));  // 50 ms
  ASSERT_TRUE(buffer);
  ASSERT_TRUE(setChain(*buffer, {dsp::GUID_DSFX_STANDARD_ECHO}).status.ok());
  auto echo = fetch(*buffer, info(dsp::FxKind::Echo));
  ASSERT_TRUE(echo && ds::setParams(*echo, dsp::EchoParams{50, 50, 100, 100, 0}).ok());

  ASSERT_TRUE(buffer->Play(0).ok());
  // One block past the end of the sound: the buffer already reports stopped and rewound while its
  // first echo is still to come.
  rig.render(2400 + 480);
  EXPECT_EQ(statusOf(*buffer), 0);
  EXPECT_EQ(positionOf(*buffer), 0);
  // This render starts 2880 frames after the play did, so that much is taken off the positions
  // below. The first echo, frames 4800 to 7200 of the play, is at 1920 to 4320 here.
  const std::vector<float> tail = rig.render(48000 * 2);  // echoes every 100 ms, halving
  EXPECT_GT(peak(channelOf(tail, 0, 4800 - 2880, 7200 - 2880)), 0.05) << "no first echo";
  // This range begins at frame 48000 of the play, where the tenth echo starts; after nine halvings
  // it has 1/512 of the first one's level and must still be there.
  EXPECT_GT(peak(channelOf(tail, 0, 48000 - 2880, 48000)), 1e-4) << "rang out too soon";
  // Exact zero is expected although halving alone would leave a tiny remainder: the twentieth
  // echo, at frame 96000 of the play, falls in this range, so the tail must have been ended by
  // then.
  EXPECT_EQ(peak(channelOf(tail, 0, 48000 * 2 - 4800)), 0.0) << "still ringing below -90 dB";

  // Once more, now stopped while ringing.
  ASSERT_TRUE(buffer->Play(0).ok());
  // 7680 frames into the play the first echo is over and the second is due at 9600.
  rig.render(2400 + 4800 + 480);
  ASSERT_TRUE(buffer->Stop().ok());
  // Left alone, the second echo would fall at frames 1920 to 4320 of this render. After Stop, all
  // but the first 200 frames, left for the fade, must be silent.
  const std::vector<float> stopped = rig.render(4800);
  EXPECT_EQ(peak(channelOf(stopped, 0, 200)), 0.0);
  EXPECT_LT(largestStep(channelOf(stopped, 0)), 0.05) << "cut, not faded";
}

}  // namespace
}  // namespace velmora::test
