// Start-up, creation, transport and shutdown against the fake platform:
// the calls made and their order, the enabled controls in each state, the
// messages, and the fatal end of the program.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTabBar>
#include <QTest>
#include <cstring>
#include <functional>

#include "audio/create.h"
#include "audio/transport.h"
#include "window_harness.h"

namespace velmora::test {
namespace {

// Runs the main window on a fake platform that logs each call as a string, then compares that log,
// the window's state and its messages with what is expected. A test scripts the fake first
// (outputs, an empty buffer, a failing call), builds the window with start(), and mostly clears
// the log just before the step it examines. Anything that should affect loading has to be scripted
// before start(), because the window reads the outputs there. The parameterised fatal tests reuse
// the same fixture with one scripted failure per row.
const char* const kSoundControls[] = {"scrlVol",  "scrlBalance", "cmdPlay", "cmdStop",
                                      "cmdPause", "chkLooping",  "TabBar1"};
// Checked in both states: choosing a device and creating again must stay possible when there is no
// buffer.
const char* const kAlwaysEnabled[] = {"cmbDevices", "cmdCreate", "cmdApply"};

class AudioLifecycle : public ::testing::Test {
 protected:
  // The default list repeats "Speakers" on purpose, so a lookup by name would pick output 1 where
  // a lookup by position picks output 3.
  void start(std::vector<std::string> outputs = {"Speakers", "Headphones", "Speakers"}, QString folder = "C:\\Audio") {
    fake->setOutputs(outputs);
    harness = std::make_unique<WindowHarness>(fake->rootFactory(), folder);
  }
  // Dereferences the harness, so it may be used only after start().
  WindowHarness& h() { return *harness; }
  QComboBox* devices() { return h().control<QComboBox>("cmbDevices"); }
  // Calls of the platform's objects themselves, without the effect rack's.
  Calls deviceCalls() const {
    Calls out;
    // rfind with position 0 is a prefix test. "SetFX" is dropped for containing "FX", while
    // "~DirectSound8" stays, so release orders can be compared without listing the effects between
    // them.
    for (const std::string& c : fake->calls)
      if (c.find("FX") == std::string::npos && c.rfind("GetObjectInPath", 0) != 0 &&
          c.find("Parameters") == std::string::npos && c != "GetStatus")
        out.push_back(c);
    return out;
  }
  void expectSoundControls(bool enabled) {
    for (const char* name : kSoundControls) EXPECT_EQ(h().control(name)->isEnabled(), enabled) << name;
    for (const char* name : kAlwaysEnabled) EXPECT_TRUE(h().control(name)->isEnabled()) << name;
  }

  // Declared before the harness and therefore destroyed after it, so the window's last releases
  // happen while this pointer still holds the fake.
  std::shared_ptr<FakePlatform> fake = FakePlatform::make();
  std::unique_ptr<WindowHarness> harness;
};

TEST_F(AudioLifecycle, LoadListsEveryOutputInOrderAndKeepsOnlyTheList) {
  start();
  ASSERT_EQ(devices()->count(), 3);
  EXPECT_EQ(devices()->itemText(0), "Speakers");
  EXPECT_EQ(devices()->itemText(1), "Headphones");
  EXPECT_EQ(devices()->itemText(2), "Speakers") << "a repeated description is listed again";
  EXPECT_EQ(devices()->currentIndex(), 0);
  EXPECT_FALSE(devices()->isEditable());
  EXPECT_EQ(h().text("lblmisc(0)"), "Not Yet initialised");
  // Platform indexes start at 1 while combo box rows start at 0. The root is made for the listing
  // and released at its end; only the list object outlives loading.
  EXPECT_EQ(fake->calls, (Calls{"DirectX8", "GetDSEnum", "GetCount", "GetDescription(1)", "GetDescription(2)",
                                "GetDescription(3)", "~DirectX8"}));
  EXPECT_FALSE(h().state().dxRoot);
  EXPECT_TRUE(h().state().deviceEnum);
  EXPECT_FALSE(h().state().soundLoaded);
  expectSoundControls(false);
  EXPECT_TRUE(h().messages.empty());
}

// The states Not created -> Ready -> No buffer -> Ready, and what each enables.
TEST_F(AudioLifecycle, SoundControlsFollowTheBuffer) {
  start();
  auto* panel = h().window->effectPanel();
  expectSoundControls(false);
  EXPECT_EQ(panel->currentIndex(), 7);
  // isVisibleTo() asks relative to the panel, so the answer does not depend on the window itself
  // being shown.
  EXPECT_TRUE(panel->widget(7)->isVisibleTo(panel)) << "the page on show stays visible while disabled";

  h().click("cmdCreate");
  EXPECT_TRUE(h().state().soundLoaded);
  EXPECT_EQ(h().text("lblmisc(0)"), "Current Status: Loading/Initialisation was successful");
  expectSoundControls(true);

  // Unlike failOn(), this yields no buffer without an error result, which takes the non-fatal
  // path: one message and the program goes on.
  fake->emptyBuffer = true;
  h().click("cmdCreate");
  // The previous Create had set this to true, so a failed Create has to reset it and not merely
  // leave it alone.
  EXPECT_FALSE(h().state().soundLoaded);
  EXPECT_FALSE(h().state().soundBuffer);
  EXPECT_TRUE(h().state().dxRoot && h().state().soundDevice) << "root and device of the failed click stay";
  EXPECT_EQ(h().text("lblmisc(0)"), "Current Status: Loading/Initialisation was successful") << "left as it was";
  expectSoundControls(false);
  ASSERT_EQ(h().messages.size(), 1u);
  EXPECT_EQ(h().messages[0].text, "Unable to initialise DirectSound8, please check drivers.");
  EXPECT_EQ(h().messages[0].title, "Fatal Error");
  EXPECT_EQ(h().messages[0].icon, QMessageBox::Critical);
  EXPECT_EQ(h().programEnds, 0) << "an empty buffer is not fatal";

  fake->emptyBuffer = false;
  h().click("cmdCreate");
  EXPECT_TRUE(h().state().soundLoaded);
  expectSoundControls(true);
}

TEST_F(AudioLifecycle, EmptyBufferOnFirstCreateLeavesTheStatusLine) {
  start();
  fake->emptyBuffer = true;
  h().click("cmdCreate");
  EXPECT_EQ(h().text("lblmisc(0)"), "Not Yet initialised");
  EXPECT_EQ(h().messages.size(), 1u);
  EXPECT_EQ(fake->count("SetFX"), 0) << "no chain without a buffer";
}

TEST_F(AudioLifecycle, CreateOpensTheChosenOutputWithTheSampleNextToTheProgram) {
  start();
  // Row 2 is the second "Speakers"; it must become GetGuid(3), row plus one.
  devices()->setCurrentIndex(2);
  fake->clearCalls();
  h().click("cmdCreate");
  const Calls expected{"DirectX8", "GetGuid(3)", "DirectSoundCreate({fake-output-3})", "SetCooperativeLevel(1)",
                       "CreateSoundBufferFromFile(C:\\Audio\\Sample_Stereo.wav)"};
  // Fatal on purpose: the next line forms begin() + expected.size(), which is undefined if fewer
  // calls were logged. Only the beginning is compared, since the effect chain's calls follow.
  ASSERT_GE(fake->calls.size(), expected.size());
  EXPECT_EQ(Calls(fake->calls.begin(), fake->calls.begin() + expected.size()), expected);
  EXPECT_EQ(fake->lastWindow, static_cast<ds::WindowHandle>(h().window->winId()));
  EXPECT_EQ(fake->lastLevel, 1);

  // Every byte of the description zero but the flags 0x2C0.
  ds::BufferDescription zero;
  // memset instead of an initialiser, because the memcmp below also compares padding bytes, which
  // an initialiser need not clear.
  std::memset(&zero, 0, sizeof zero);
  zero.lFlags = 0x2C0;
  EXPECT_EQ(std::memcmp(&fake->lastDescription, &zero, sizeof zero), 0);
  EXPECT_EQ(fake->buffer()->flags, 0x2C0);
  EXPECT_FALSE(fake->buffer()->playing) << "Create does not play";
  // Create does not push the scroll bars' positions to the buffer; they reach it only when a bar
  // moves.
  EXPECT_EQ(fake->count("SetVolume") + fake->count("SetPan") + fake->count("Play"), 0);
}

TEST_F(AudioLifecycle, SamplePathIsTheProgramFolderAndABackslashName) {
  EXPECT_EQ(audio::samplePath("C:\\Audio"), "C:\\Audio\\Sample_Stereo.wav");
  start({"Speakers"}, {});  // the default: the program's own folder
  h().click("cmdCreate");
  // Qt returns the folder with forward slashes on each platform, so the joined path mixes
  // separators and is expected to.
  EXPECT_EQ(fake->lastPath, QCoreApplication::applicationDirPath().toStdString() + "\\Sample_Stereo.wav");
}

TEST_F(AudioLifecycle, SecondCreateWhilePlayingReleasesBufferDeviceRootFirst) {
  start();
  h().click("cmdCreate");
  h().click("cmdPlay");
  h().control<QScrollBar>("scrlVol")->setValue(-5000);
  h().control<QScrollBar>("scrlBalance")->setValue(250);
  fake->clearCalls();
  h().click("cmdCreate");
  const Calls calls = deviceCalls();
  // With a buffer loaded, the old objects go first, from the innermost outwards, and only then is
  // the new root made.
  const Calls expected{"~DirectSoundSecondaryBuffer8", "~DirectSound8", "~DirectX8", "DirectX8"};
  ASSERT_GE(calls.size(), expected.size());
  EXPECT_EQ(Calls(calls.begin(), calls.begin() + expected.size()), expected);
  EXPECT_EQ(fake->count("Stop"), 0) << "the old buffer is released while it plays";
  EXPECT_FALSE(fake->buffer()->playing);
  // The scroll bar still stands at -5000 and its label at 50%, yet the new buffer is at 0 until
  // the bar moves again.
  EXPECT_EQ(fake->buffer()->volume, 0) << "the new buffer keeps the platform's volume";
  EXPECT_EQ(h().text("lblVol"), "50%");
  // 250 / 100 is 2.5, and the half goes to 2, not 3.
  EXPECT_EQ(h().text("lblBalance"), "2% Right");
  EXPECT_EQ(fake->live.buffers, 1);
  EXPECT_EQ(fake->live.devices, 1);
}

TEST_F(AudioLifecycle, CreateAfterAnEmptyBufferReplacesRootAndDevice) {
  start();
  fake->emptyBuffer = true;
  h().click("cmdCreate");
  fake->emptyBuffer = false;
  fake->clearCalls();
  h().click("cmdCreate");
  const Calls calls = deviceCalls();
  // A different order from a Create over a loaded buffer: each new object is made first, and the
  // old one is released when it is replaced. Root and device therefore each overlap briefly with
  // their successors.
  const Calls expected{"DirectX8", "~DirectX8", "GetGuid(1)", "DirectSoundCreate({fake-output-1})", "~DirectSound8"};
  ASSERT_GE(calls.size(), expected.size());
  EXPECT_EQ(Calls(calls.begin(), calls.begin() + expected.size()), expected);
}

TEST_F(AudioLifecycle, UnloadReleasesBufferListDeviceRootWithoutStopping) {
  start();
  h().click("cmdCreate");
  h().click("cmdPlay");
  fake->clearCalls();
  h().window->close();
  EXPECT_EQ(deviceCalls(), (Calls{"~DirectSoundSecondaryBuffer8", "~DirectSoundEnum8", "~DirectSound8", "~DirectX8"}));
  // After closing, this flag no longer implies that a buffer exists; the live counts below are all
  // zero.
  EXPECT_TRUE(h().state().soundLoaded) << "Unload leaves it";
  EXPECT_EQ(fake->live.roots + fake->live.enums + fake->live.devices + fake->live.buffers, 0);
}

TEST_F(AudioLifecycle, UnloadBeforeCreateReleasesOnlyTheList) {
  start();
  fake->clearCalls();
  h().window->close();
  EXPECT_EQ(fake->calls, (Calls{"~DirectSoundEnum8"}));
}

TEST_F(AudioLifecycle, TransportCallsTheBuffer) {
  start();
  h().click("cmdCreate");
  auto* looping = h().control<QCheckBox>("chkLooping");
  struct Case {
    std::function<void()> act;
    Calls calls;
  };
  // The rows run in order on one buffer and one check box, so each starts from what the last one
  // left. Only box value 1 loops: row three sets it and gets Play(1), row four repeats that
  // without touching the box, row five sets 2 and gets Play(0). The second Stop shows that
  // stopping is not skipped when already stopped.
  const Case cases[] = {
      {[&] { h().click("cmdPlay"); }, {"Play(0)"}},
      {[&] { h().click("cmdPause"); }, {"Stop"}},
      {[&] {
         ui::setCheckBoxValue(*looping, 1);
         h().click("cmdPlay");
       },
       {"Play(1)"}},
      {[&] { h().click("cmdPlay"); }, {"Play(1)"}},  // again, the box read anew
      {[&] {
         ui::setCheckBoxValue(*looping, 2);
         h().click("cmdPlay");
       },
       {"Play(0)"}},  // greyed plays once
      {[&] { h().click("cmdStop"); }, {"Stop", "SetCurrentPosition(0)"}},
      {[&] { h().click("cmdStop"); }, {"Stop", "SetCurrentPosition(0)"}},
  };
  for (const Case& c : cases) {
    fake->clearCalls();
    c.act();
    // The whole log is compared, so a handler that also queried the status would fail here.
    EXPECT_EQ(fake->calls, c.calls);
  }
}

TEST_F(AudioLifecycle, WithoutABufferNothingIsCalled) {
  start();
  fake->emptyBuffer = true;
  h().click("cmdCreate");
  fake->clearCalls();
  audio::AudioState& state = h().state();
  const audio::SoundControls& controls = h().window->soundControls();
  // Called directly because the buttons are disabled without a buffer and Qt ignores clicks on
  // them.
  EXPECT_FALSE(audio::play(state, controls));
  EXPECT_FALSE(audio::pause(state));
  EXPECT_FALSE(audio::stop(state));
  // setValue() signals a change even on a disabled bar, so the handler runs: the label must follow
  // while the platform is left alone.
  h().control<QScrollBar>("scrlVol")->setValue(-5000);
  h().control<QScrollBar>("scrlBalance")->setValue(-51);
  EXPECT_EQ(h().text("lblVol"), "50%");
  // 51 / 100 is 0.51 and reads as 1, so the label rounds and does not truncate.
  EXPECT_EQ(h().text("lblBalance"), "1% Left");
  EXPECT_TRUE(fake->calls.empty());
}

// Only the nine events reach the program: anything else a user does to the
// window calls nothing.
TEST_F(AudioLifecycle, OtherControlsReachNothing) {
  start();
  h().click("cmdCreate");
  h().window->show();
  fake->clearCalls();
  auto* panel = h().window->effectPanel();
  devices()->setCurrentIndex(1);
  panel->setCurrentIndex(2);
  h().control<QCheckBox>("chkEcho")->click();
  h().control<QCheckBox>("chkNull")->click();
  h().control<QCheckBox>("chkLooping")->click();
  h().control<QCheckBox>("chkEcho_PanDelay")->click();
  h().control<QSlider>("sld_Echo_Feedback")->setValue(5);
  h().button("Opt_Gargle_Square")->click();
  // Return and Escape would press a default button or close an ordinary dialog; here neither may
  // happen.
  QTest::keyClick(h().window.get(), Qt::Key_Return);
  QTest::keyClick(h().window.get(), Qt::Key_Escape);
  // front() is evaluated only when the expectation fails, that is, when the log has an entry.
  EXPECT_TRUE(fake->calls.empty()) << fake->calls.front();
  EXPECT_TRUE(h().messages.empty());
  EXPECT_TRUE(h().window->isVisible());
  // The new device choice counts at the next Create.
  h().click("cmdCreate");
  EXPECT_EQ(fake->callsOf("GetGuid"), Calls{"GetGuid(2)"});
}

TEST_F(AudioLifecycle, NoOutputAtAll) {
  start({});
  EXPECT_EQ(devices()->count(), 0);
  EXPECT_EQ(devices()->currentIndex(), -1);
  EXPECT_EQ(h().programEnds, 0) << "an empty list is not a failure";
  fake->clearCalls();
  h().click("cmdCreate");
  ASSERT_EQ(h().messages.size(), 1u);
  EXPECT_TRUE(h().messages[0].text.startsWith("No audio output is available."));
  EXPECT_EQ(h().programEnds, 0);
  // Create gives up before making even a root, so this case differs from an empty buffer, which
  // keeps a root and device.
  EXPECT_TRUE(fake->calls.empty()) << "nothing is made or released";
  EXPECT_FALSE(h().state().soundLoaded);
  expectSoundControls(false);
}

// The fatal policy: any failure of a handler (but Apply's) shows what failed,
// why and the code, then ends the program; nothing is undone.
struct FatalCase {
  const char* name;
  const char* op;
  // Narrows the failure to a call with this argument: "2" lets the first output's name be read and
  // fails on the second.
  const char* arg;
  // Which matching call fails, counted from 1. CreateRoot needs 2, because loading has already
  // made the first root.
  int nth;
  // Null when the failure occurs inside start() itself.
  std::function<void(WindowHarness&)> act;  // after a successful start
  const char* what;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FatalCase; otherwise failures print raw bytes.
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class FatalPolicy : public AudioLifecycle, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalPolicy, ShowsTheFailureAndEndsTheProgram) {
  const FatalCase& c = GetParam();
  // Must precede start(), or the Load rows would have nothing left to fail.
  fake->failOn(c.op, ds::DSERR_NODRIVER, "the output went away", c.arg, c.nth);
  start();
  if (c.act) {
    // Proves that loading succeeded, so the ending checked below comes from the action.
    ASSERT_EQ(h().programEnds, 0);
    c.act(h());
  }
  ASSERT_EQ(h().messages.size(), 1u);
  const ui::Message& m = h().messages[0];
  EXPECT_EQ(m.icon, QMessageBox::Critical);
  EXPECT_EQ(m.text, QString::fromUtf8(c.what) + "\n\nthe output went away\n\nResult code 0x88780078 (DSERR_NODRIVER)");
  EXPECT_EQ(h().programEnds, 1);
  EXPECT_TRUE(h().window->hasEnded());

  // Nothing more reaches the platform once the program has ended.
  fake->clearCalls();
  for (const char* button : {"cmdCreate", "cmdPlay", "cmdStop", "cmdPause", "cmdApply"}) h().button(button)->click();
  // Scroll bars signal even when disabled, so this checks that the handler itself refuses. The
  // value must differ from the current one to signal at all; the Volume row leaves -500.
  h().control<QScrollBar>("scrlVol")->setValue(-100);
  EXPECT_TRUE(fake->calls.empty());
  EXPECT_EQ(h().messages.size(), 1u);
}

void create(WindowHarness& h) { h.click("cmdCreate"); }
// The first click must succeed, since without a buffer the second button is disabled and the
// scripted failure would never be reached.
void createThen(WindowHarness& h, const char* button) {
  h.click("cmdCreate");
  h.click(button);
}

// The names become test suffixes and must be unique. Pause and Stop fail the same platform call
// but expect different texts, so the message belongs to the handler's step; in Rewind the stop
// succeeds and the following call fails.
INSTANTIATE_TEST_SUITE_P(
    EveryHandler, FatalPolicy,
    ::testing::Values(
        FatalCase{"LoadRoot", "DirectX8", "", 1, nullptr, "Could not start the audio platform."},
        FatalCase{"LoadList", "GetDSEnum", "", 1, nullptr, "Could not get the list of audio outputs."},
        FatalCase{"LoadCount", "GetCount", "", 1, nullptr, "Could not count the audio outputs."},
        FatalCase{"LoadName", "GetDescription", "2", 1, nullptr, "Could not read the name of audio output 2."},
        FatalCase{"CreateRoot", "DirectX8", "", 2, create, "Could not start the audio platform."},
        FatalCase{"CreateGuid", "GetGuid", "", 1, create, "Could not get the identifier of the chosen output."},
        FatalCase{"CreateDevice", "DirectSoundCreate", "", 1, create, "Could not open the chosen output."},
        FatalCase{"CreateLevel", "SetCooperativeLevel", "", 1, create,
                  "Could not set the cooperative level of the output."},
        FatalCase{"CreateBuffer", "CreateSoundBufferFromFile", "", 1, create, "Could not create the sound buffer."},
        FatalCase{"CreateChain", "SetFX", "", 1, create, "Could not set up the effect chain."},
        FatalCase{"Play", "Play", "", 1, [](WindowHarness& h) { createThen(h, "cmdPlay"); },
                  "Could not play the sound."},
        FatalCase{"Pause", "Stop", "", 1, [](WindowHarness& h) { createThen(h, "cmdPause"); },
                  "Could not pause the sound."},
        FatalCase{"Stop", "Stop", "", 1, [](WindowHarness& h) { createThen(h, "cmdStop"); },
                  "Could not stop the sound."},
        FatalCase{"Rewind", "SetCurrentPosition", "", 1, [](WindowHarness& h) { createThen(h, "cmdStop"); },
                  "Could not rewind the sound."},
        FatalCase{"Volume", "SetVolume", "", 1,
                  [](WindowHarness& h) {
                    h.click("cmdCreate");
                    // The first SetVolume is the one scripted to fail, which works because Create
                    // makes none.
                    h.control<QScrollBar>("scrlVol")->setValue(-500);
                  },
                  "Could not set the volume."},
        FatalCase{"Balance", "SetPan", "", 1,
                  [](WindowHarness& h) {
                    h.click("cmdCreate");
                    h.control<QScrollBar>("scrlBalance")->setValue(500);
                  },
                  "Could not set the balance."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioLifecycle, FatalCreateUndoesNothing) {
  fake->failOn("CreateSoundBufferFromFile", ds::DSERR_FILENOTFOUND,
               "cannot open C:\\x\\Sample_Stereo.wav: no such file");
  start({"Speakers"}, "C:\\x");
  h().click("cmdCreate");
  ASSERT_EQ(h().messages.size(), 1u);
  EXPECT_EQ(h().messages[0].text,
            "Could not create the sound buffer.\n\ncannot open C:\\x\\Sample_Stereo.wav: no such file\n\n"
            "Result code 0x80070002 (DSERR_FILENOTFOUND)");
  EXPECT_TRUE(h().state().dxRoot && h().state().soundDevice) << "kept as stored";
  EXPECT_FALSE(h().state().soundLoaded);
  EXPECT_EQ(h().text("lblmisc(0)"), "Not Yet initialised");
  expectSoundControls(false);
}

TEST(FatalText, NamesUnknownCodesOnlyInHex) {
  // -5 as an unsigned 32-bit number is 0xFFFFFFFB; a code without a known name gets no bracketed
  // name after it.
  const QString text = app::frmMain::fatalText({"Could not play the sound.", ds::Status{-5, ""}});
  EXPECT_EQ(text, "Could not play the sound.\n\nResult code 0xFFFFFFFB");
}

}  // namespace
}  // namespace velmora::test
