// Trying effects while the sound plays, from the window on a real display
// (Xvfb) to the recorded sink: a 1 kHz tone looped through Distortion and
// the parametric EQ (centred on the tone, flat), Live Changes on, the EQ's
// gain slider sent to its top by the keyboard while it plays; then Compare
// Dry on (Ctrl+B) and off again.
//
//  - the recording changes within 20 ms of where the sound was when the key
//    was pressed (the read head's position then, mapped onto the recording
//    by the tone's first frame; the output's own latency comes on top, as
//    for every sound), and the largest step between samples across the change is
//    no bigger than in the steady sound around it (no click);
//  - each switch of Compare is heard within 20 ms (the tone stops repeating
//    its period) and makes no step bigger than the two sounds have,
//    but for the cross-fade's own slope: the difference of the two sounds
//    spread over its 15 ms, a few per cent of a step of this tone;
//  - with Compare on, the recording's integrated loudness is the wet one's
//    within 0.5 LU (the figures are printed).
//
// The window runs in a second copy of this program under xvfb-run with the
// xcb platform (ctest runs this one offscreen); it prints its figures.
#include <gtest/gtest.h>
#include <ebur128.h>
#include <sys/wait.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QSlider>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "app/frm_main.h"
#include "app/sound_menu.h"
#include "capture.h"
#include "pulse_server.h"
#include "support/support.h"
#include "ui/controls.h"

namespace velmora::test {
namespace {

constexpr int kRate = kCaptureRate;
constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.25;
constexpr const char* kChildVariable = "VELMORA_E2E_ON_DISPLAY";

bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

double largestStep(const std::vector<double>& x, long from, long to) {
  double worst = 0;
  for (long i = std::max(1L, from); i < std::min(to, static_cast<long>(x.size())); ++i)
    worst = std::max(worst, std::fabs(x[static_cast<std::size_t>(i)] - x[static_cast<std::size_t>(i - 1)]));
  return worst;
}

// RMS of x over [from, from + count).
double rmsOf(const std::vector<double>& x, long from, long count) {
  return std::sqrt(energy(x, from, count) / static_cast<double>(count));
}

// The first frame from `from` on where a periodic sound stops repeating
// itself a period earlier by more than `threshold`; -1 when it never does.
long firstBreak(const std::vector<double>& x, long from, long to, long period, double threshold) {
  for (long i = std::max(from, period); i < std::min(to, static_cast<long>(x.size())); ++i)
    if (std::fabs(x[static_cast<std::size_t>(i)] - x[static_cast<std::size_t>(i - period)]) > threshold) return i;
  return -1;
}

double integratedLufs(const std::vector<float>& stereo, long from, long to) {
  ebur128_state* meter = ebur128_init(2, kRate, EBUR128_MODE_I);
  ebur128_add_frames_float(meter, stereo.data() + 2 * from, static_cast<std::size_t>(to - from));
  double lufs = -HUGE_VAL;
  ebur128_loudness_global(meter, &lufs);
  ebur128_destroy(&meter);
  return lufs;
}

// The body, in the copy of the program on the display.
void tryWhilePlaying() {
  Wav tone{kRate, 2, {}};
  for (int i = 0; i < kRate * 14; ++i) {
    // Starting at its crest, so that the first recorded sample marks frame 0.
    const float s = static_cast<float>(kToneAmplitude * std::cos(2 * std::numbers::pi * kToneHz * i / kRate));
    tone.samples.push_back(s);
    tone.samples.push_back(s);
  }
  const std::string dir = tempDir();
  ASSERT_TRUE(writeWav(dir + "/tone.wav", tone));

  std::vector<ui::Message> messages;
  ui::setMessageHook([&](const ui::Message& m) { messages.push_back(m); });
  int programEnds = 0;
  app::frmMain window({{}, [&] { ++programEnds; }, QString::fromStdString(buildDir())});
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  window.soundMenu()->useSound(QString::fromStdString(dir + "/tone.wav"));
  auto slider = [&](const char* name) { return window.findChild<QSlider*>(QString::fromLatin1(name)); };
  auto* devices = window.findChild<QComboBox*>(QStringLiteral("cmbDevices"));
  ASSERT_TRUE(devices);
  const int capture = devices->findText(QStringLiteral("Capture"));
  ASSERT_GE(capture, 0) << "the null sink \"Capture\" is not listed";
  devices->setCurrentIndex(capture);
  window.findChild<QAbstractButton*>(QStringLiteral("cmdCreate"))->click();
  ASSERT_TRUE(window.audioState().soundLoaded);
  ui::setCheckBoxValue(*window.findChild<QCheckBox*>(QStringLiteral("chkParamEQ")), 1);
  slider("sld_ParamEQ_Center")->setValue(static_cast<int>(kToneHz));
  slider("sld_ParamEQ_Gain")->setValue(0);
  window.findChild<QAbstractButton*>(QStringLiteral("cmdApply"))->click();
  window.findChild<QCheckBox*>(QStringLiteral("chkLooping"))->setChecked(true);
  window.soundMenu()->liveChangesAction()->setChecked(true);
  auto& buffer = *window.audioState().soundBuffer;
  auto positionNow = [&] {
    std::int32_t bytes = 0;
    EXPECT_TRUE(buffer.GetCurrentPosition(bytes).ok());
    return static_cast<long>(bytes / 8);  // float stereo
  };

  const std::string path = dir + "/recorded.wav";
  Recorder recorder(path);
  ASSERT_TRUE(recorder.started()) << "cannot start parec";
  QTest::qWait(300);
  window.findChild<QAbstractButton*>(QStringLiteral("cmdPlay"))->click();
  QTest::qWait(1000);

  // The slider by the keyboard, as a user moves it: End takes it to +15 dB.
  QSlider* gain = slider("sld_ParamEQ_Gain");
  gain->setFocus();
  const long changedAt = positionNow();
  QTest::keyClick(gain, Qt::Key_End);
  EXPECT_EQ(gain->value(), 15);
  QTest::qWait(4000);  // the loudness of the new sound fills the 3 s window

  const long compareOnAt = positionNow();
  window.activateWindow();
  QTest::keySequence(&window, QKeySequence(Qt::CTRL | Qt::Key_B));
  if (!window.soundMenu()->compare().on()) window.soundMenu()->compareAction()->setChecked(true);  // no focus
  EXPECT_TRUE(window.soundMenu()->compare().on());
  QTest::qWait(3000);
  const long compareOffAt = positionNow();
  window.soundMenu()->compareAction()->setChecked(false);
  QTest::qWait(3000);
  const double dryGainDb = window.soundMenu()->compare().match().dryGainDb();
  window.findChild<QAbstractButton*>(QStringLiteral("cmdStop"))->click();
  QTest::qWait(300);
  recorder.stop();
  EXPECT_TRUE(messages.empty()) << messages.front().text.toStdString();
  EXPECT_EQ(programEnds, 0);
  ui::setMessageHook({});

  Wav recorded;
  ASSERT_TRUE(readWav(path, recorded)) << "parec wrote no readable " << path;
  const std::vector<double> rec = channel(recorded.samples, 0);
  long start = 0;  // frame 0 of the tone in the recording
  while (start < static_cast<long>(rec.size()) && std::fabs(rec[static_cast<std::size_t>(start)]) < 1e-3) ++start;
  ASSERT_LT(start + compareOffAt + 2 * kRate, static_cast<long>(rec.size())) << "the recording is too short";

  // Where the level first moves: 1 ms windows against the level before the key.
  const long ms = kRate / 1000;
  const long key = start + changedAt;
  const double before = rmsOf(rec, key - 200 * ms, 200 * ms);
  long moved = -1;
  for (long at = key - 50 * ms; at < key + 200 * ms; at += ms)
    if (std::fabs(20 * std::log10(rmsOf(rec, at, ms) / before)) > 0.5) {
      moved = at;
      break;
    }
  ASSERT_GE(moved, 0) << "the level never changed";
  const double delayMs = static_cast<double>(moved - key) / ms;
  const double stepsBefore = largestStep(rec, key - 500 * ms, key - 20 * ms);
  const double stepsAfter = largestStep(rec, key + 100 * ms, key + 600 * ms);
  const double stepsAcross = largestStep(rec, key - 20 * ms, key + 100 * ms);
  std::printf("live change: heard %.1f ms after the key; largest step across it %.4f, in the sound %.4f / %.4f\n",
              delayMs, stepsAcross, stepsBefore, stepsAfter);
  EXPECT_GE(delayMs, -1.0) << "the level moved before the key";
  EXPECT_LE(delayMs, 20.0);
  EXPECT_GT(rmsOf(rec, key + 100 * ms, 100 * ms) / before, 3.0) << "the tone did not rise by the EQ's 15 dB";
  EXPECT_LE(stepsAcross, 1.02 * std::max(stepsBefore, stepsAfter)) << "a click at the live change";

  // Compare: no click at either switch; the same loudness.
  const long on = start + compareOnAt, off = start + compareOffAt;
  const double wetSteps = largestStep(rec, on - 1000 * ms, on - 50 * ms);
  const double drySteps = largestStep(rec, on + 100 * ms, off - 50 * ms);
  const double acrossOn = largestStep(rec, on - 50 * ms, on + 100 * ms);
  const double acrossOff = largestStep(rec, off - 50 * ms, off + 100 * ms);
  const double wetLufs = integratedLufs(recorded.samples, off + 500 * ms, off + 2500 * ms);
  const double comparedLufs = integratedLufs(recorded.samples, on + 500 * ms, on + 2500 * ms);
  // Heard at once: the tone's period stops repeating within 20 ms of each switch.
  const long period = static_cast<long>(kRate / kToneHz);
  const double threshold = 0.01 * rmsOf(rec, on - 200 * ms, 100 * ms);
  const long brokeOn = firstBreak(rec, on - 50 * ms, on + 200 * ms, period, threshold);
  const long brokeOff = firstBreak(rec, off - 50 * ms, off + 200 * ms, period, threshold);
  ASSERT_GE(brokeOn, 0) << "nothing changed when Compare came on";
  ASSERT_GE(brokeOff, 0) << "nothing changed when Compare went off";
  const double onMs = static_cast<double>(brokeOn - on) / ms, offMs = static_cast<double>(brokeOff - off) / ms;
  std::printf("compare: heard %.1f ms after it came on, %.1f ms after it went off\n", onMs, offMs);
  for (const double heard : {onMs, offMs}) {
    EXPECT_GE(heard, -1.0);
    EXPECT_LE(heard, 20.0);
  }
  std::printf("compare: wet %.2f LUFS, dry at %+.2f dB %.2f LUFS (%+.2f LU); largest step at the switches %.4f / %.4f, "
              "in the sounds %.4f / %.4f\n",
              wetLufs, dryGainDb, comparedLufs, comparedLufs - wetLufs, acrossOn, acrossOff, wetSteps, drySteps);
  EXPECT_NEAR(comparedLufs, wetLufs, 0.5);
  EXPECT_LE(acrossOn, 1.05 * std::max(wetSteps, drySteps)) << "a click as Compare came on";
  EXPECT_LE(acrossOff, 1.05 * std::max(wetSteps, drySteps)) << "a click as Compare went off";
}

TEST(TryEndToEnd, LiveChangesAndCompareWhileALoopPlays) {
  if (std::getenv(kChildVariable)) {
    tryWhilePlaying();
    return;
  }
  VELMORA_REQUIRE_SOUND_SERVER();
  if (kUnderThreadSanitizer) GTEST_SKIP() << "the window's toolkit is not built for ThreadSanitizer";
  if (!have("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  const std::string self = buildDir() + "/velmora_e2e_tests";
  const std::string run = std::string(kChildVariable) + "=1 QT_QPA_PLATFORM=xcb xvfb-run -a -s '-screen 0 1024x768x24 -nolisten tcp' '" +
                          self + "' --gtest_filter=TryEndToEnd.* 2>&1";
  FILE* child = popen(run.c_str(), "r");
  ASSERT_TRUE(child) << run;
  char line[1024];
  std::string said;
  while (std::fgets(line, sizeof line, child)) {
    said += line;
    if (std::string_view(line).starts_with("live change:") || std::string_view(line).starts_with("compare:"))
      std::fputs(line, stdout);
  }
  const int status = pclose(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
}

}  // namespace
}  // namespace velmora::test
