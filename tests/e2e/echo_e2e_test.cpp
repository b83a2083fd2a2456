// From the window to the loudspeaker: Create on the "Capture" output, enable
// Echo, Apply Effects, Play. The private PulseAudio server's null sink
// "capture" (scripts/pulse.sh) records what SDL sends it, and the recording
// must carry the echo: fitted against the dry sample (the same engine,
// offline, no effects), it holds a second copy of the sound 10 ms later at
// the echo's level, and nothing at a lag where there is no echo.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QSlider>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/frm_main.h"
#include "capture.h"
#include "platform/platform_objects.h"
#include "support/support.h"
#include "ui/controls.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

constexpr int kRate = kCaptureRate;
constexpr int kEchoLag = kRate / 100;          // 10 ms, the top of the delay sliders
constexpr int kNoEchoLag = kRate * 15 / 1000;  // 15 ms: nothing should be there
constexpr auto kLeadIn = 300ms;                // recording before the sound and after it
constexpr auto kPlayFor = 1200ms;

// Least-squares gains g of rec(lag + t) ~ sum_k g[k] * ref(t - taps[k]), over t in [from, from + count).
std::array<double, 3> fitTaps(const std::vector<double>& rec, const std::vector<double>& ref, long lag, long from,
                              long count, const std::array<long, 3>& taps) {
  double a[3][4] = {};
  for (long t = from; t < from + count; ++t) {
    const double y = rec[lag + t];
    const double x[3] = {ref[t - taps[0]], ref[t - taps[1]], ref[t - taps[2]]};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) a[r][c] += x[r] * x[c];
      a[r][3] += x[r] * y;
    }
  }
  for (int p = 0; p < 3; ++p) {  // Gauss-Jordan; the matrix is a positive definite Gram matrix
    for (int r = 0; r < 3; ++r) {
      if (r == p) continue;
      const double f = a[r][p] / a[p][p];
      for (int c = p; c < 4; ++c) a[r][c] -= f * a[p][c];
    }
  }
  return {a[0][3] / a[0][0], a[1][3] / a[1][1], a[2][3] / a[2][2]};
}

TEST(EchoEndToEnd, TheRecordedSoundCarriesTheEcho) {
  VELMORA_REQUIRE_SOUND_SERVER();

  std::vector<ui::Message> messages;
  ui::setMessageHook([&](const ui::Message& m) { messages.push_back(m); });
  int programEnds = 0;
  app::frmMain window({{}, [&] { ++programEnds; }, QString::fromStdString(buildDir())});
  const auto control = [&](const char* name) { return window.findChild<QWidget*>(QString::fromLatin1(name)); };
  const auto slider = [&](const char* name) { return window.findChild<QSlider*>(QString::fromLatin1(name)); };

  auto* devices = window.findChild<QComboBox*>(QStringLiteral("cmbDevices"));
  ASSERT_TRUE(devices);
  const int capture = devices->findText(QStringLiteral("Capture"));
  ASSERT_GE(capture, 0) << "the null sink \"Capture\" is not listed";
  devices->setCurrentIndex(capture);
  qobject_cast<QAbstractButton*>(control("cmdCreate"))->click();
  ASSERT_TRUE(window.audioState().soundLoaded);

  // Echo alone, one repeat: 10 % wet, 10 ms on both sides, no feedback.
  ui::setCheckBoxValue(*window.findChild<QCheckBox*>(QStringLiteral("chkDistortion")), 0);
  ui::setCheckBoxValue(*window.findChild<QCheckBox*>(QStringLiteral("chkEcho")), 1);
  slider("sld_Echo_Feedback")->setValue(0);
  slider("sld_Echo_WetDry")->setValue(10);
  slider("sld_Echo_LeftDelay")->setValue(10);
  slider("sld_Echo_RightDelay")->setValue(10);
  qobject_cast<QAbstractButton*>(control("cmdApply"))->click();
  EXPECT_EQ(slider("sld_Echo_LeftDelay")->value(), 10);  // as read back from the effect

  const std::string path = tempDir() + "/echo.wav";
  Recorder recorder(path);
  ASSERT_TRUE(recorder.started()) << "cannot start parec";
  std::this_thread::sleep_for(kLeadIn);
  qobject_cast<QAbstractButton*>(control("cmdPlay"))->click();
  std::this_thread::sleep_for(kPlayFor);
  qobject_cast<QAbstractButton*>(control("cmdStop"))->click();
  std::this_thread::sleep_for(kLeadIn);
  recorder.stop();
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(programEnds, 0);

  Wav recorded;
  ASSERT_TRUE(readWav(path, recorded)) << "parec wrote no readable " << path;
  ASSERT_EQ(recorded.sampleRate, kRate);
  ASSERT_EQ(recorded.channels, 2);
  const std::vector<double> rec = channel(recorded.samples, 0);
  const std::vector<double> ref = channel(renderSampleOffline(kRate * 3 / 2), 0);
  ASSERT_FALSE(ref.empty());

  // Fit 0.1 s to 1.0 s of the sound: clear of the start and of Stop.
  const long from = kRate / 10, count = kRate * 9 / 10;
  const long lag = align(rec, ref, from, kRate / 5);
  ASSERT_GE(lag + from, 0);
  ASSERT_LE(lag + from + count, static_cast<long>(rec.size()));
  const auto g = fitTaps(rec, ref, lag, from, count, {0, kEchoLag, kNoEchoLag});
  RecordProperty("dryGain", std::to_string(g[0]));
  RecordProperty("echoGain", std::to_string(g[1]));
  RecordProperty("gainAt15ms", std::to_string(g[2]));

  // wetDryMix 10 %: the dry sound at 90 % and one echo at 10 % of full level.
  EXPECT_NEAR(g[0], 0.9, 0.02);
  EXPECT_NEAR(g[1], 0.1, 0.01);
  EXPECT_LT(std::fabs(g[2]), 0.01);
  ui::setMessageHook({});
}

}  // namespace
}  // namespace velmora::test
