// The rack against the scriptable fake platform: refused calls, odd answers
// and records the real engine never gives, and the exact calls made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/rack_test_page.h"
#include "audio/audio_state.h"
#include "effects/rack.h"
#include "support/fake_platform.h"
#include "ui/controls.h"

namespace velmora {
namespace {

using test::Calls;

// Runs the rack on a page of controls and a fake sound buffer, then checks the log of platform
// calls, the records given to the effects and what the controls show. A test sets boxes and
// sliders, may script a refusal or an odd answer on the fake, and calls SetupEffects, applyClick
// or OutputAllCurrentStates. The fixture and the rack share one page and one audio state, so a
// change to either counts at the next rack call. Logged calls and scripted failures stay until
// cleared, which is why tests that compare whole logs clear the calls of their own preparation
// first.
const std::string kEcho = dsp::GUID_DSFX_STANDARD_ECHO;
const std::string kChorus = dsp::GUID_DSFX_STANDARD_CHORUS;
const std::string kDistortion = dsp::GUID_DSFX_STANDARD_DISTORTION;
const std::string kFlanger = dsp::GUID_DSFX_STANDARD_FLANGER;

// The page starts with the Distortion box checked, so a test that touches no box still gets a
// chain of one. Members are built in the order they are declared, and the rack takes the page and
// the state, so both must stand above it.
class RackOnFake : public ::testing::Test {
 protected:
  RackOnFake() {
    buffer_ =
        std::make_shared<test::FakeBuffer>(fake_, ds::DSBCAPS_CTRLFX | ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN);
    // The rack already exists at this point but reads the state at each call, so filling it in
    // here is early enough. Tests rely on the same when they reset the buffer or clear soundLoaded
    // later.
    state_.soundBuffer = buffer_;
    state_.soundLoaded = true;
    // Collects the warnings in messages_ instead of leaving a message box waiting for a click.
    ui::setMessageHook([this](const ui::Message& m) { messages_.push_back(m); });
  }
  // The hook holds this, so it has to go before the members do; otherwise a later message would
  // write into a destroyed messages_.
  ~RackOnFake() override { ui::setMessageHook({}); }

  void check(const char* box, int value = 1) { ui::setCheckBoxValue(*page_.box(box), value); }
  // Only these enable boxes checked.
  void enableOnly(std::initializer_list<const char*> boxes) {
    // Clearing the boxes first matters because Distortion is checked from the start and would join
    // the chain unasked.
    for (const char* box : test::kEnableBoxes) check(box, 0);
    for (const char* box : boxes) check(box);
  }
  int slider(const char* name) { return page_.slider(name)->value(); }
  bool selected(const char* name) { return page_.option(name)->isChecked(); }
  // Builds the chain from the boxes and forgets the calls that took.
  void setUpChain() {
    ASSERT_TRUE(rack_.SetupEffects().ok());
    fake_->clearCalls();
  }
  // Puts a record straight into the effect, past SetAllParameters. It leaves no entry in the call
  // log, and it can plant values such as NaN for the read-back to meet. The effect must be in the
  // chain already, so call setUpChain first; the assertion ends the helper before a null effect is
  // used.
  template <class P>
  void holds(dsp::FxKind kind, const P& record) {
    ASSERT_TRUE(buffer_->effect(kind)) << "not in the chain";
    buffer_->effect(kind)->setParamsDirectly(record);
  }
  // The one record the effect of P's kind was given.
  template <class P>
  P sent() {
    P p{};
    const auto fx = buffer_->effect(P::kind);
    // Exactly one record is expected: none means the push never reached the effect, two mean it
    // was pushed twice. In the failing cases the zeroed or first record is still returned, so the
    // test can go on to its field checks.
    EXPECT_TRUE(fx && fx->applied.size() == 1u);
    // The fake keeps a record as raw bytes, so P has to be a plain struct whose layout matches
    // what was pushed.
    if (fx && !fx->applied.empty()) std::memcpy(&p, fx->applied.front().bytes.data(), sizeof p);
    return p;
  }

  std::shared_ptr<test::FakePlatform> fake_ = test::FakePlatform::make();
  std::shared_ptr<test::FakeBuffer> buffer_;
  audio::AudioState state_;
  test::RackTestPage page_;
  effects::EffectRack rack_{page_, state_};
  std::vector<ui::Message> messages_;
};

// The rack asks for all the effects, in the chain or not, and in this order; the ones that are
// missing are answered with not found, which the rack drops. One push or one read-back therefore
// logs eight fetches, however many boxes are checked.
Calls allFetches() {
  Calls calls;
  for (const auto& fx : dsp::allEffects()) calls.push_back("GetObjectInPath(" + std::string(fx.classId) + ")");
  return calls;
}

// Takes the left list by value, so the parts of an expected log can be chained without changing
// their sources.
Calls operator+(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- SetupEffects ----

TEST_F(RackOnFake, SetupRequestsTheEnabledEffectsInChainOrder) {
  enableOnly({"chkFlanger", "chkChorus", "chkEcho", "chkDistortion"});  // tab order differs from chain order
  ASSERT_TRUE(rack_.SetupEffects().ok());
  // The status is asked once, then the whole chain goes out in a single request. Were the order
  // taken from the pages, Chorus (page 0) would come before Echo (page 2).
  EXPECT_EQ(fake_->calls,
            (Calls{"GetStatus", "SetFX(" + kEcho + "," + kChorus + "," + kDistortion + "," + kFlanger + ")"}));
}

TEST_F(RackOnFake, SetupWithNoBoxCheckedRequestsAnEmptyChain) {
  enableOnly({});
  const auto labels = test::labelTexts(page_);
  ASSERT_TRUE(rack_.SetupEffects().ok());
  // An empty chain is still requested, not skipped, since that is what removes the effects of an
  // earlier one. With no results to report, no label is written.
  EXPECT_EQ(fake_->calls, (Calls{"GetStatus", "SetFX()"}));
  EXPECT_EQ(test::labelTexts(page_), labels);
}

TEST_F(RackOnFake, AGreyedBoxCountsAsEnabled) {
  check("chkEcho", 2);
  rack_.applyClick();
  // The first, empty request is the clear that a click makes before it builds the new chain.
  // Distortion appears because its box is checked from the start.
  EXPECT_EQ(fake_->callsOf("SetFX"), (Calls{"SetFX()", "SetFX(" + kEcho + "," + kDistortion + ")"}));
  EXPECT_EQ(fake_->callsOf("SetAllParameters"),
            (Calls{"SetAllParameters(" + kEcho + ")", "SetAllParameters(" + kDistortion + ")"}));
}

// A guard that holds SetupEffects back returns success, so the caller cannot tell it from a chain
// that was set; the call log is what tells them apart here.
TEST_F(RackOnFake, SetupGuardsEndQuietly) {
  buffer_->statusOverride = ds::DSBSTATUS_PLAYING | ds::DSBSTATUS_LOOPING;
  EXPECT_TRUE(rack_.SetupEffects().ok());
  buffer_->statusOverride = ds::DSBSTATUS_LOOPING;  // only the playing bit is tested
  EXPECT_TRUE(rack_.SetupEffects().ok());
  // The first status comes from the playing run, which ended there; the second belongs to the
  // looping run, which went on to its request.
  EXPECT_EQ(fake_->calls, (Calls{"GetStatus", "GetStatus", "SetFX(" + kDistortion + ")"}));

  fake_->clearCalls();
  state_.soundLoaded = false;
  EXPECT_TRUE(rack_.SetupEffects().ok());
  state_.soundLoaded = true;
  state_.soundBuffer.reset();
  EXPECT_TRUE(rack_.SetupEffects().ok());
  // Without a loaded sound or without a buffer the rack returns before it makes a single platform
  // call, so a null buffer is not touched.
  EXPECT_TRUE(fake_->calls.empty());
}

// SetupEffects hands code and reason to its caller as they are. Not found is no exception here,
// although the steps of an Apply click drop that code.
TEST_F(RackOnFake, SetupPassesAFailureOnUnchanged) {
  fake_->failOn("GetStatus", ds::DSERR_GENERIC, "status lost");
  ds::Status s = rack_.SetupEffects();
  EXPECT_EQ(s.code, ds::DSERR_GENERIC);
  EXPECT_EQ(s.reason, "status lost");

  fake_->clearFailures();
  fake_->failOn("SetFX", ds::DSERR_OBJECTNOTFOUND, "refused");  // even this code is passed on
  s = rack_.SetupEffects();
  EXPECT_EQ(s.code, ds::DSERR_OBJECTNOTFOUND);
  EXPECT_EQ(s.reason, "refused");
}

TEST_F(RackOnFake, StatusTextsOfEveryResultCode) {
  for (const char* box : test::kEnableBoxes) check(box);
  // Answers are matched by place in the chain, labels by page. The first answer, 0, belongs to
  // Echo and shows on label 2; the last, -1, belongs to Flanger and shows on label 4.
  fake_->fxResults = {0, 1, 2, 3, 4, 5, 6, -1};  // answers in chain order
  ASSERT_TRUE(rack_.SetupEffects().ok());
  const std::pair<int, const char*> expected[] = {
      {2, "PRESENT (DSFXR_PRESENT)"},         {0, "HARDWARE (DSFXR_LOCHARDWARE)"}, {1, "SOFTWARE (DSFXR_LOCSOFTWARE)"},
      {5, "UNALLOCATED (DSFXR_UNALLOCATED)"}, {6, "FAILED (DSFXR_FAILED)"},        {7, "UNKNOWN (DSFXR_UNKNOWN)"},
      {3, "UNKNOWN (DSFXR_UNKNOWN)"},         {4, "UNKNOWN (DSFXR_UNKNOWN)"},
  };
  for (const auto& [label, text] : expected)
    EXPECT_EQ(page_.status(label)->text().toStdString(), std::string("Current Status: ") + text) << label;
  // The effects use pages 0 to 7, so label 8 keeps its initial text.
  EXPECT_EQ(page_.status(8)->text(), "Current Status: Unknown");
}

// ---- Apply Effects ----

TEST_F(RackOnFake, ApplyCallsInOrder) {
  enableOnly({"chkEcho", "chkDistortion"});
  rack_.applyClick();
  // The first two status queries are the click's own test for playing and looping; the third is
  // made by SetupEffects after the clear. Push and read-back then each fetch all the effects
  // again, and touch only the two that are in the chain. That makes 5 + 8 + 2 + 8 + 2 = 25 calls.
  const Calls expected =
      Calls{"GetStatus", "GetStatus", "SetFX()", "GetStatus", "SetFX(" + kEcho + "," + kDistortion + ")"} +
      allFetches() + Calls{"SetAllParameters(" + kEcho + ")", "SetAllParameters(" + kDistortion + ")"} + allFetches() +
      Calls{"GetAllParameters(" + kEcho + ")", "GetAllParameters(" + kDistortion + ")"};
  EXPECT_EQ(fake_->calls, expected);
  EXPECT_TRUE(messages_.empty());
  // The effect objects fetched are not kept.
  EXPECT_EQ(buffer_->effect(dsp::FxKind::Echo).use_count(), 2);  // the chain and this expression
}

TEST_F(RackOnFake, ApplyBeforeABufferExistsDoesNothing) {
  state_.soundLoaded = false;
  rack_.applyClick();
  state_.soundLoaded = true;
  state_.soundBuffer.reset();
  rack_.applyClick();
  // Checked after both clicks, so neither the missing sound nor the missing buffer let a call
  // through.
  EXPECT_TRUE(fake_->calls.empty());
  EXPECT_TRUE(messages_.empty());
}

// Playing is tested in the first answer, looping in the second.
TEST_F(RackOnFake, ApplyWhileTheSoundPlaysWarnsAndChangesNothing) {
  // Gives the page a chain and a written status label first, so that a wrongly repeated setup
  // would have something to disturb.
  setUpChain();
  check("chkEcho");
  const auto values = test::controlValues(page_);
  const auto labels = test::labelTexts(page_);
  for (std::int32_t status :
       {ds::DSBSTATUS_PLAYING, ds::DSBSTATUS_PLAYING | ds::DSBSTATUS_LOOPING, ds::DSBSTATUS_LOOPING}) {
    SCOPED_TRACE(status);
    messages_.clear();
    fake_->clearCalls();
    buffer_->statusOverride = status;
    rack_.applyClick();
    // Both queries are made even when the first one already says playing, and the clear never
    // follows.
    EXPECT_EQ(fake_->calls, (Calls{"GetStatus", "GetStatus"}));
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].text, "You must stop the sound first...!");
    EXPECT_EQ(messages_[0].title, "Warning");
    EXPECT_EQ(messages_[0].icon, QMessageBox::Information);
  }
  EXPECT_EQ(test::controlValues(page_), values);
  EXPECT_EQ(test::labelTexts(page_), labels);
}

// Answers that real buffers never give show which bit is tested in which answer.
TEST_F(RackOnFake, ApplyTestsPlayingInTheFirstAnswerAndLoopingInTheSecond) {
  // Both bits are set, but each in the answer where it is not looked at, so the click goes ahead:
  // one request to clear and one to build.
  buffer_->statusAnswers = {ds::DSBSTATUS_LOOPING, ds::DSBSTATUS_PLAYING};
  rack_.applyClick();
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(fake_->count("SetFX"), 2);

  fake_->clearCalls();
  // Now looping stands in the second answer, which is enough for the warning by itself.
  buffer_->statusAnswers = {0, ds::DSBSTATUS_LOOPING};
  rack_.applyClick();
  EXPECT_EQ(messages_.size(), 1u);
  EXPECT_EQ(fake_->calls, (Calls{"GetStatus", "GetStatus"}));
}

// The policy drops not found and treats the failed test as true, so the step it guards, the
// warning, runs although nothing is known to be playing.
TEST_F(RackOnFake, AStatusQueryNotFoundLeadsToTheWarning) {
  fake_->failOn("GetStatus", ds::DSERR_OBJECTNOTFOUND, "no status", {}, 2, 1);  // the second query
  rack_.applyClick();
  EXPECT_EQ(fake_->calls, (Calls{"GetStatus", "GetStatus"}));
  EXPECT_EQ(messages_.size(), 1u);
}

// A failure of another kind stops the run at once: no second query, no warning and no change to
// the chain.
TEST_F(RackOnFake, AStatusQueryFailingOtherwiseEndsQuietly) {
  fake_->failOn("GetStatus", ds::DSERR_GENERIC);
  rack_.applyClick();
  EXPECT_EQ(fake_->calls, (Calls{"GetStatus"}));
  EXPECT_TRUE(messages_.empty());
}

TEST_F(RackOnFake, ARefusedClearEndsTheClick) {
  setUpChain();
  const auto labels = test::labelTexts(page_);
  fake_->failOn("SetFX", ds::DSERR_INVALIDCALL);
  check("chkEcho");
  rack_.applyClick();
  // The missing third GetStatus shows that SetupEffects was not entered after the refused clear,
  // so no label could be rewritten.
  EXPECT_EQ(fake_->calls, (Calls{"GetStatus", "GetStatus", "SetFX()"}));
  EXPECT_EQ(test::labelTexts(page_), labels);
}

// Here the clear goes through and the request after it is refused. The click ends without fetching
// an effect, so nothing is pushed or read back, and lblStatus(1) still shows the text from the
// earlier setup.
TEST_F(RackOnFake, ARefusedChainRequestLeavesTheLabelsAsTheyWere) {
  setUpChain();  // lblStatus(1) now shows the distortion's status
  check("chkEcho");
  const auto labels = test::labelTexts(page_);
  const auto values = test::controlValues(page_);
  fake_->failOn("SetFX", ds::DSERR_FXUNAVAILABLE, "refused", "", 2);  // the request after the clear
  rack_.applyClick();
  EXPECT_EQ(fake_->callsOf("SetFX"), (Calls{"SetFX()", "SetFX(" + kEcho + "," + kDistortion + ")"}));
  EXPECT_EQ(test::labelTexts(page_), labels);
  EXPECT_EQ(fake_->count("GetObjectInPath"), 0);
  EXPECT_EQ(fake_->count("SetAllParameters"), 0);
  EXPECT_EQ(test::controlValues(page_), values);
  EXPECT_TRUE(messages_.empty());
}

TEST_F(RackOnFake, ARecordRefusedMidChainStopsThePushAndTheRefresh) {
  enableOnly({"chkEcho", "chkChorus", "chkFlanger"});
  page_.slider("sld_Echo_Feedback")->setValue(5);
  page_.slider("sld_Echo_LeftDelay")->setValue(0);  // a refresh would show the 1 the effect holds
  // Chorus stands between Echo and Flanger in the chain, so the refusal leaves one effect served
  // before it and one not reached after it.
  fake_->failOn("SetAllParameters", ds::DSERR_INVALIDPARAM, "refused", kChorus);
  const auto values = test::controlValues(page_);
  rack_.applyClick();

  const auto echo = buffer_->effect(dsp::FxKind::Echo)->params<dsp::EchoParams>();
  // What was pushed before the refusal is not taken back: Echo keeps the new feedback of 5 and the
  // delay it raised from 0 to 1.
  EXPECT_EQ(echo.feedback, 5.0f);
  EXPECT_EQ(echo.leftDelay, 1.0f);
  EXPECT_EQ(buffer_->effect(dsp::FxKind::Echo)->applied.size(), 1u);
  // A refused record is not counted as applied, yet the attempt is in the log below. Flanger has
  // neither a record nor an attempt.
  EXPECT_TRUE(buffer_->effect(dsp::FxKind::Chorus)->applied.empty());
  EXPECT_TRUE(buffer_->effect(dsp::FxKind::Flanger)->applied.empty());
  EXPECT_EQ(buffer_->effect(dsp::FxKind::Flanger)->params<dsp::FlangerParams>().delay,
            dsp::defaults<dsp::FlangerParams>().delay);
  EXPECT_EQ(fake_->callsOf("SetAllParameters"),
            (Calls{"SetAllParameters(" + kEcho + ")", "SetAllParameters(" + kChorus + ")"}));
  EXPECT_EQ(fake_->count("GetAllParameters"), 0);
  // The left delay slider still shows the 0 that was set, not the 1 the effect holds, because the
  // refresh did not run.
  EXPECT_EQ(test::controlValues(page_), values);
}

TEST_F(RackOnFake, AFetchFailingOtherwiseStopsBeforeAnyPush) {
  // Flanger is the last effect fetched. The seven good fetches before it lead to no push, which
  // shows that the rack fetches all the effects before it pushes a record.
  fake_->failOn("GetObjectInPath", ds::DSERR_GENERIC, "broken", dsp::GUID_DSFX_STANDARD_FLANGER);
  rack_.applyClick();
  EXPECT_EQ(fake_->count("GetObjectInPath"), 8);
  EXPECT_EQ(fake_->count("SetAllParameters"), 0);
  EXPECT_EQ(fake_->count("GetAllParameters"), 0);
}

TEST_F(RackOnFake, AnAdjustedRecordIsASuccess) {
  enableOnly({"chkEcho", "chkDistortion"});
  // failOn can script a success code as well. The rack must look at whether the status is a
  // failure, not at whether the code is zero, or the distortion would be left out.
  fake_->failOn("SetAllParameters", ds::S_ADJUSTED, "clamped", kEcho);
  rack_.applyClick();
  EXPECT_EQ(fake_->count("SetAllParameters"), 2);
  EXPECT_EQ(fake_->count("GetAllParameters"), 2);
}

// The policy drops the lost fetch, so the other seven still run. Echo comes first in the chain,
// though, and the click ends there without a push, leaving out even the distortion that was found.
TEST_F(RackOnFake, AFetchNotFoundForAnEnabledEffectEndsQuietly) {
  enableOnly({"chkEcho", "chkDistortion"});
  fake_->failOn("GetObjectInPath", ds::DSERR_OBJECTNOTFOUND, "lost", kEcho);
  rack_.applyClick();
  EXPECT_EQ(fake_->count("GetObjectInPath"), 8);
  EXPECT_EQ(fake_->count("SetAllParameters"), 0);
  EXPECT_EQ(fake_->count("GetAllParameters"), 0);
}

// Gathering: the exact record each control set gives.
TEST_F(RackOnFake, GatherTakesEveryFieldFromItsControl) {
  enableOnly({"chkEcho", "chkChorus", "chkGargle", "chkFlanger"});
  page_.slider("sld_Echo_WetDry")->setValue(3);
  check("chkEcho_PanDelay");
  page_.slider("sld_Chorus_Feedback")->setValue(-99);
  page_.option("opt_Chorus_Triangle")->setChecked(true);
  page_.slider("sld_Gargle_Rate")->setValue(1000);
  page_.option("Opt_Gargle_Square")->setChecked(true);
  // Neither flanger option set: the field stays 0.
  for (const char* name : {"Opt_Flanger_Sine", "Opt_Flanger_Triangle"}) {
    // Qt does not let the checked button of an exclusive set be unchecked directly, so exclusivity
    // has to go before both options can be off.
    page_.option(name)->setAutoExclusive(false);
    page_.option(name)->setChecked(false);
  }
  fake_->acceptRule = false;  // keep the records as given
  rack_.applyClick();

  const auto e = sent<dsp::EchoParams>();
  EXPECT_EQ(e.wetDryMix, 3.0f);
  EXPECT_EQ(e.feedback, 10.0f);
  EXPECT_EQ(e.panDelay, 1);
  const auto c = sent<dsp::ChorusParams>();
  // Controls the test did not move give their initial positions, so this also pins the starting
  // values of the chorus page.
  EXPECT_EQ(c.wetDryMix, 50.0f);
  EXPECT_EQ(c.depth, 10.0f);
  EXPECT_EQ(c.feedback, -99.0f);
  EXPECT_EQ(c.frequency, 1.0f);
  // Triangle is sent as 0 for the chorus, and square as 1 for the gargle below. The read-back uses
  // the same numbers the other way round.
  EXPECT_EQ(c.waveform, 0);
  EXPECT_EQ(c.delay, 16.0f);
  EXPECT_EQ(c.phase, 3);
  const auto g = sent<dsp::GargleParams>();
  EXPECT_EQ(g.rateHz, 1000);
  EXPECT_EQ(g.waveShape, 1);
  const auto f = sent<dsp::FlangerParams>();
  // With no option chosen the record goes out with 0, the same number that stands for triangle.
  EXPECT_EQ(f.waveform, 0);
  EXPECT_EQ(f.feedback, -50.0f);
  EXPECT_EQ(f.phase, 2);
}

// ---- The read-back ----

TEST_F(RackOnFake, ReadBackRoundsHalfToEven) {
  enableOnly({"chkChorus"});
  setUpChain();
  // The values are ties and near-ties, so cutting off or rounding halves upwards would show: 3.5
  // must give 4 and 24.5 must give 24.
  dsp::ChorusParams c{};
  c.delay = 2.5f;  // write order: delay, depth, feedback, frequency, wetDryMix, phase
  c.depth = 3.5f;
  c.feedback = -0.5f;
  c.frequency = 1.1f;
  c.wetDryMix = 24.5f;
  c.phase = 4;
  c.waveform = 0;
  holds(dsp::FxKind::Chorus, c);
  rack_.OutputAllCurrentStates();
  EXPECT_EQ(slider("sld_Chorus_Delay"), 2);
  EXPECT_EQ(slider("sld_Chorus_Depth"), 4);
  EXPECT_EQ(slider("sld_Chorus_Feedback"), 0);
  EXPECT_EQ(slider("sld_Chorus_Frequency"), 1);
  EXPECT_EQ(slider("sld_Chorus_WetDry"), 24);
  EXPECT_EQ(slider("sld_Chorus_Phase"), 4);
  EXPECT_TRUE(selected("opt_Chorus_Triangle"));
  EXPECT_FALSE(selected("opt_Chorus_Sine"));
}

TEST_F(RackOnFake, ReadBackOptionsAndPanDelay) {
  enableOnly({"chkEcho", "chkGargle", "chkFlanger"});
  setUpChain();
  // The cases run in sequence on one page and the last depends on the one before: 1 selects sine
  // and square, then 2 matches neither option, so the same pair must still be selected.
  struct Case {
    std::int32_t value;
    bool one, zero;  // expected: sine/square, triangle
  };
  // Starting from sine / triangle-gargle selected; 2 leaves the pair as it was.
  for (const Case& k : {Case{0, false, true}, Case{1, true, false}, Case{2, true, false}}) {
    SCOPED_TRACE(k.value);
    auto f = dsp::defaults<dsp::FlangerParams>();
    f.waveform = k.value;
    holds(dsp::FxKind::Flanger, f);
    auto g = dsp::defaults<dsp::GargleParams>();
    g.waveShape = k.value;
    holds(dsp::FxKind::Gargle, g);
    auto e = dsp::defaults<dsp::EchoParams>();
    // The pan delay goes to a check box that has a third, greyed state at 2, so that case uses 1
    // to keep the echo out of the question.
    e.panDelay = k.value == 2 ? 1 : k.value;
    holds(dsp::FxKind::Echo, e);
    rack_.OutputAllCurrentStates();
    EXPECT_EQ(selected("Opt_Flanger_Sine"), k.one);
    EXPECT_EQ(selected("Opt_Flanger_Triangle"), k.zero);
    EXPECT_EQ(selected("Opt_Gargle_Square"), k.one);
    EXPECT_EQ(selected("Opt_Gargle_Triangle"), k.zero);
    EXPECT_EQ(ui::checkBoxValue(*page_.box("chkEcho_PanDelay")), e.panDelay);
  }
}

// The effects are in the chain and only their reads fail. The policy drops not found, so the rack
// goes on with the zeroed records it meant to fill and writes them to the controls.
TEST_F(RackOnFake, AReadNotFoundWritesZeros) {
  enableOnly({"chkEcho", "chkChorus", "chkGargle", "chkFlanger"});
  // The box and the square option are set to something other than 0 first, so that the zeros
  // written later can be seen.
  check("chkEcho_PanDelay");
  page_.option("Opt_Gargle_Square")->setChecked(true);
  setUpChain();
  fake_->failOn("GetAllParameters", ds::DSERR_OBJECTNOTFOUND);
  rack_.OutputAllCurrentStates();

  for (const char* prefix : {"sld_Echo_", "sld_Chorus_", "sld_Gargle_", "sld_Flanger_"})
    for (const QSlider* s : page_.findChildren<QSlider*>())
      if (s->objectName().startsWith(prefix)) {  // 0, or the slider's minimum where 0 lies below it
        // Qt holds a slider's value within its range: where the minimum is negative 0 fits, and
        // where it is 1 the slider shows 1.
        EXPECT_EQ(s->value(), std::max(0, s->minimum())) << s->objectName().toStdString();
      }
  EXPECT_TRUE(selected("opt_Chorus_Triangle"));
  EXPECT_TRUE(selected("Opt_Gargle_Triangle"));
  EXPECT_TRUE(selected("Opt_Flanger_Triangle"));
  EXPECT_EQ(ui::checkBoxValue(*page_.box("chkEcho_PanDelay")), 0);
  // An effect that could not be fetched is skipped as a whole, unlike one whose read is answered
  // with not found.
  EXPECT_EQ(slider("sld_Distortion_Gain"), -18);  // not in the chain: untouched
}

// A value with no slider position ends the run at that step: the controls
// written before it show the record, all later ones keep their values.
TEST_F(RackOnFake, AFailingWriteEndsTheReadBack) {
  enableOnly({"chkEcho", "chkChorus"});
  setUpChain();
  // A delay of 5 differs from the slider's 16, so a read-back that went on to the chorus would
  // show.
  auto chorus = dsp::defaults<dsp::ChorusParams>();
  chorus.delay = 5;
  holds(dsp::FxKind::Chorus, chorus);
  const float unfit[] = {std::numeric_limits<float>::quiet_NaN(), 1e20f, -1e20f,
                         std::numeric_limits<float>::infinity()};
  for (float value : unfit) {
    SCOPED_TRACE(value);
    // Put back in each round, so that the 3 found afterwards was written in that round and is not
    // left over from the last one.
    page_.slider("sld_Echo_Feedback")->setValue(10);
    // The fields run wet/dry, feedback, left delay, right delay, pan delay. The bad value is the
    // left delay, the second one written, so the feedback of 3 gets through and the 6, 7 and 1 do
    // not.
    dsp::EchoParams echo{7.0f, 3.0f, value, 6.0f, 1};  // write order: feedback, leftDelay, ...
    holds(dsp::FxKind::Echo, echo);
    rack_.OutputAllCurrentStates();
    EXPECT_EQ(slider("sld_Echo_Feedback"), 3);
    EXPECT_EQ(slider("sld_Echo_LeftDelay"), 10);
    EXPECT_EQ(slider("sld_Echo_RightDelay"), 10);
    EXPECT_EQ(slider("sld_Echo_WetDry"), 10);
    EXPECT_EQ(ui::checkBoxValue(*page_.box("chkEcho_PanDelay")), 0);
    EXPECT_EQ(slider("sld_Chorus_Delay"), 16);
  }
  // A pan delay with no 16-bit value fails the last echo step: the chorus stays as it was.
  dsp::EchoParams echo{7.0f, 3.0f, 4.0f, 6.0f, 70000};
  holds(dsp::FxKind::Echo, echo);
  rack_.OutputAllCurrentStates();
  // The four sliders are written before the pan delay, so the wet/dry mix shows 7. 70000 is above
  // the 16-bit limit of 32767, and the box keeps its 0.
  EXPECT_EQ(slider("sld_Echo_WetDry"), 7);
  EXPECT_EQ(ui::checkBoxValue(*page_.box("chkEcho_PanDelay")), 0);
  EXPECT_EQ(slider("sld_Chorus_Delay"), 16);
}

TEST_F(RackOnFake, ReadBackSkipsWhatIsNotThereAndStopsOnOtherFailures) {
  setUpChain();  // Distortion alone
  dsp::DistortionParams d{-30, 40, 1000, 900, 5000};
  holds(dsp::FxKind::Distortion, d);
  const auto values = test::controlValues(page_);

  fake_->failOn("GetAllParameters", ds::DSERR_GENERIC);
  rack_.OutputAllCurrentStates();
  EXPECT_EQ(test::controlValues(page_), values);
  // The seven missing effects are passed over and the one read fails. No control shows the planted
  // record, so a failed read ends the run before its first write.
  EXPECT_EQ(fake_->calls, allFetches() + Calls{"GetAllParameters(" + kDistortion + ")"});

  // With the failure gone, the same record reaches the sliders, so it was the refused read that
  // held it back above.
  fake_->clearFailures();
  fake_->clearCalls();
  rack_.OutputAllCurrentStates();
  EXPECT_EQ(slider("sld_Distortion_Gain"), -30);
  EXPECT_EQ(slider("sld_Distortion_Edge"), 40);
  EXPECT_EQ(slider("sld_Distortion_PostEQCenterFrq"), 1000);
  EXPECT_EQ(slider("sld_Distortion_PostEQBandWidth"), 900);
  EXPECT_EQ(slider("sld_Distortion_Prelow"), 5000);

  state_.soundBuffer.reset();
  rack_.OutputAllCurrentStates();  // no buffer: returns, writes nothing
}

}  // namespace
}  // namespace velmora
