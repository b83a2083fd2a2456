// From the window to the loudspeaker: Create on the "Capture" output, enable
// Echo, Apply Effects, Play. The private PulseAudio server's null sink
// "capture" (scripts/pulse.sh) records what SDL sends it, and the recording
// must carry the echo: fitted against the dry sample (the same engine,
// offline, no effects), it holds a second copy of the sound 10 ms later at
// the echo's level, and nothing at a lag where there is no echo.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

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

#include "app/controls.h"
#include "app/frm_main.h"
#include "platform/engine.h"
#include "support/support.h"

extern char** environ;

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

constexpr int kRate = 48000;           // the null sink's rate
constexpr int kEchoLag = kRate / 100;  // 10 ms, the top of the delay sliders
constexpr int kNoEchoLag = kRate * 15 / 1000;  // 15 ms: nothing should be there
constexpr auto kLeadIn = 300ms;        // recording before the sound and after it
constexpr auto kPlayFor = 1200ms;

// Records the capture sink's monitor into a WAV file until stopped.
class Recorder {
 public:
  explicit Recorder(const std::string& path) {
    std::vector<std::string> args = {"parec", "-d", "capture.monitor", "--format=float32le",
                                     "--rate=" + std::to_string(kRate), "--channels=2",
                                     "--latency-msec=20", "--file-format=wav", path};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    started_ = posix_spawnp(&pid_, "parec", nullptr, nullptr, argv.data(), environ) == 0;
  }
  ~Recorder() { stop(); }
  bool started() const { return started_; }
  void stop() {  // SIGINT lets parec finish the file's header
    if (!started_) return;
    started_ = false;
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = 0;
  bool started_ = false;
};

std::vector<double> leftOf(const std::vector<float>& stereo) {
  std::vector<double> out(stereo.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = stereo[2 * i];
  return out;
}

// The dry sample through the same engine, offline at the sink's rate.
std::vector<float> renderDry(int frames) {
  ds::OfflineSystem::Options options;
  options.sampleRate = kRate;
  auto system = std::make_shared<ds::OfflineSystem>(options);
  std::shared_ptr<ds::DirectX8> root;
  std::shared_ptr<ds::DirectSoundEnum8> list;
  std::string guid;
  std::shared_ptr<ds::DirectSound8> device;
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
  ds::BufferDescription desc{};
  desc.lFlags = ds::DSBCAPS_CTRLFX | ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN;
  EXPECT_TRUE(ds::createDirectX8(root, system).ok());
  EXPECT_TRUE(root->GetDSEnum(list).ok() && list->GetGuid(1, guid).ok());
  EXPECT_TRUE(root->DirectSoundCreate(guid, device).ok());
  EXPECT_TRUE(device->CreateSoundBufferFromFile(samplePath(), desc, buffer).ok());
  if (!buffer) return {};
  EXPECT_TRUE(buffer->Play(0).ok());
  return system->render(frames);
}

// Where the reference starts inside the recording: the lag that best
// correlates a 0.2 s stretch of it (normalised), searched around the first sound.
long align(const std::vector<double>& rec, const std::vector<double>& ref, long from, long count) {
  const auto onset = [](const std::vector<double>& x) {
    for (std::size_t i = 0; i < x.size(); ++i)
      if (std::fabs(x[i]) > 1e-3) return static_cast<long>(i);
    return -1L;
  };
  const long guess = onset(rec) - onset(ref);
  long best = guess;
  double bestScore = -2;
  for (long lag = guess - 1000; lag <= guess + 1000; ++lag) {
    if (lag + from < 0 || lag + from + count > static_cast<long>(rec.size())) continue;
    double xy = 0, yy = 0, xx = 0;
    for (long i = from; i < from + count; ++i) {
      xy += ref[i] * rec[lag + i];
      yy += rec[lag + i] * rec[lag + i];
      xx += ref[i] * ref[i];
    }
    const double score = xy / std::sqrt(std::max(xx * yy, 1e-30));
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  return best;
}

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
  const char* server = std::getenv("PULSE_SERVER");
  if (!server || !*server) {
    const char* why = "PULSE_SERVER is not set: this test needs the private PulseAudio server that scripts/test.sh "
                      "starts (or `source scripts/pulse.sh`)";
    const char* ci = std::getenv("CI");
    if (ci && *ci) FAIL() << why;
    GTEST_SKIP() << why;
  }

  std::vector<app::Message> messages;
  app::setMessageHook([&](const app::Message& m) { messages.push_back(m); });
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
  app::setCheckBoxValue(*window.findChild<QCheckBox*>(QStringLiteral("chkDistortion")), 0);
  app::setCheckBoxValue(*window.findChild<QCheckBox*>(QStringLiteral("chkEcho")), 1);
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
  const std::vector<double> rec = leftOf(recorded.samples);
  const std::vector<double> ref = leftOf(renderDry(kRate * 3 / 2));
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
  app::setMessageHook({});
}

}  // namespace
}  // namespace velmora::test
