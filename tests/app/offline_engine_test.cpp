// The window on the real engine, rendering offline: Create, Play, Pause,
// Stop and loop as heard in the output, and a second Create while playing.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cmath>

#include "support/support.h"
#include "window_harness.h"

namespace velmora::test {
namespace {

// Works the window through its own buttons, boxes and scroll bars on an engine that renders
// offline, and judges the result by the samples, the buffer's status and its position. Each test
// calls start first, which builds the offline system and hands it to the window harness, and then
// clicks Create, since the status and position helpers read the buffer that Create makes. The
// sound moves on by the frames a test asks for through listen, so durations here are frame counts
// at kRate and not waiting time.
constexpr int kRate = 48000;
constexpr int kToneFrames = kRate / 2;  // the test sample: half a second

// RMS of one channel (0 left, 1 right) of interleaved stereo.
double rms(const std::vector<float>& stereo, int channel, std::size_t fromFrame = 0) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = fromFrame * 2 + channel; i < stereo.size(); i += 2, ++n) sum += double(stereo[i]) * stereo[i];
  // A fromFrame at or past the end leaves n at 0; returning 0.0 avoids the division and fails a
  // check for sound.
  return n ? std::sqrt(sum / n) : 0.0;
}

// Sound: clearly above the noise floor (the design chain, Distortion with its
// band-pass after the shaper, leaves a 440 Hz tone about -45 dB).
constexpr double kHeard = 1e-3;
// Silence, after a stop's short fade of at most 10 ms.
constexpr std::size_t kFadeFrames = kRate / 100;
bool silent(const std::vector<float>& stereo, std::size_t fromFrame = kFadeFrames) {
  // Steps through both channels. With the default of 480 frames the scan starts at sample 960, and
  // a range with nothing in it counts as silent, so render more than fromFrame frames.
  for (std::size_t i = fromFrame * 2; i < stereo.size(); ++i)
    if (std::fabs(stereo[i]) > 1e-6f) return false;
  return true;
}

class OfflineEngine : public ::testing::Test {
 protected:
  // A folder holding a half-second 440 Hz stereo tone as Sample_Stereo.wav.
  static QString toneFolder() {
    // The static runs the lambda once per test program, so the tests share one folder and must not
    // change the file in it.
    static const std::string folder = [] {
      const std::string dir = tempDir();
      Wav wav{kRate, 2, {}};
      for (int i = 0; i < kToneFrames; ++i) {
        // Half a second holds 220 whole cycles of 440 Hz, so the tone joins onto itself without a
        // jump when it loops.
        const float s = 0.25f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / kRate));
        wav.samples.push_back(s);
        wav.samples.push_back(s);
      }
      writeWav(dir + "/Sample_Stereo.wav", wav);
      return dir;
    }();
    return QString::fromStdString(folder);
  }

  void start(QString folder = toneFolder()) {
    ds::OfflineSystem::Options options;
    options.sampleRate = kRate;
    offline = std::make_shared<ds::OfflineSystem>(options);
    harness = std::make_unique<WindowHarness>(offlineRoots(offline), folder);
    ASSERT_EQ(harness->programEnds, 0);
  }
  std::int32_t status() {
    // -1 is no status expected here, so a query that leaves it alone cannot pass for the stopped
    // status 0.
    std::int32_t s = -1;
    EXPECT_TRUE(harness->state().soundBuffer->GetStatus(s).ok());
    return s;
  }
  std::int32_t position() {
    std::int32_t p = -1;
    EXPECT_TRUE(harness->state().soundBuffer->GetCurrentPosition(p).ok());
    return p;
  }
  std::vector<float> listen(int frames) { return offline->render(frames); }

  std::shared_ptr<ds::OfflineSystem> offline;
  std::unique_ptr<WindowHarness> harness;
};

TEST_F(OfflineEngine, CreateWithTheProgramsOwnSample) {
  start({});  // the sample made by the build, next to the test program
  auto* devices = harness->control<QComboBox>("cmbDevices");
  EXPECT_GE(devices->count(), 2) << "the default output, then the offline output";
  harness->click("cmdCreate");
  EXPECT_TRUE(harness->messages.empty()) << (harness->messages.empty() ? "" : harness->messages[0].text.toStdString());
  ASSERT_TRUE(harness->state().soundLoaded);
  EXPECT_EQ(harness->text("lblmisc(0)"), "Current Status: Loading/Initialisation was successful");
  EXPECT_EQ(offline->openDevices(), 1);
  EXPECT_EQ(status(), 0);
  EXPECT_TRUE(silent(listen(4800), 0)) << "Create does not play";
}

TEST_F(OfflineEngine, MissingSampleIsFatal) {
  start(QString::fromStdString(tempDir()));  // an empty folder
  harness->click("cmdCreate");
  ASSERT_EQ(harness->messages.size(), 1u);
  EXPECT_TRUE(harness->messages[0].text.startsWith("Could not create the sound buffer."));
  EXPECT_TRUE(harness->messages[0].text.endsWith("Result code 0x80070002 (DSERR_FILENOTFOUND)"))
      << harness->messages[0].text.toStdString();
  EXPECT_EQ(harness->programEnds, 1);
}

TEST_F(OfflineEngine, PlayPauseStopAsHeard) {
  start();
  harness->click("cmdCreate");
  ASSERT_TRUE(harness->state().soundLoaded);

  harness->click("cmdPlay");
  EXPECT_EQ(status(), ds::DSBSTATUS_PLAYING);
  EXPECT_GT(rms(listen(4800), 0), kHeard);

  harness->click("cmdPause");
  EXPECT_EQ(status(), 0);
  const std::int32_t paused = position();
  EXPECT_GT(paused, 0);
  EXPECT_TRUE(silent(listen(4800)));
  EXPECT_EQ(position(), paused) << "Pause keeps the place";

  harness->click("cmdPlay");
  listen(2400);
  EXPECT_GT(position(), paused) << "and Play goes on from it";

  harness->click("cmdStop");
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(position(), 0);
  EXPECT_TRUE(silent(listen(4800)));
  harness->click("cmdStop");  // on a stopped buffer: only rewinds
  EXPECT_EQ(position(), 0);
}

TEST_F(OfflineEngine, OnceEndsAtTheEndAndLoopGoesOn) {
  start();
  harness->click("cmdCreate");
  ASSERT_TRUE(harness->state().soundLoaded);

  harness->click("cmdPlay");
  // 33600 frames: the tone fills the first 24000, the check below skips 4800 more, and the last
  // 4800 must be silent.
  std::vector<float> once = listen(kToneFrames + kRate / 5);
  EXPECT_EQ(status(), 0) << "a single play stops by itself";
  EXPECT_GT(rms(once, 0), kHeard);
  EXPECT_TRUE(silent(once, kToneFrames + kRate / 10));

  ui::setCheckBoxValue(*harness->control<QCheckBox>("chkLooping"), 1);
  harness->click("cmdPlay");
  EXPECT_EQ(status(), ds::DSBSTATUS_PLAYING | ds::DSBSTATUS_LOOPING);
  std::vector<float> looped = listen(kToneFrames + kRate / 5);
  EXPECT_EQ(status(), ds::DSBSTATUS_PLAYING | ds::DSBSTATUS_LOOPING);
  // Looks at the same last 4800 frames that were silent after the single play, so sound there must
  // come from a second round.
  EXPECT_GT(rms(looped, 0, kToneFrames + kRate / 10), kHeard) << "the loop starts again";

  ui::setCheckBoxValue(*harness->control<QCheckBox>("chkLooping"), 0);
  EXPECT_EQ(status(), ds::DSBSTATUS_PLAYING | ds::DSBSTATUS_LOOPING) << "the box counts only at the next Play";
  harness->click("cmdPause");
  EXPECT_EQ(status(), 0);
}

TEST_F(OfflineEngine, SecondCreateWhilePlayingStartsSilent) {
  start();
  harness->click("cmdCreate");
  harness->click("cmdPlay");
  EXPECT_GT(rms(listen(2400), 0), kHeard);
  harness->control<QScrollBar>("scrlVol")->setValue(-5000);
  harness->click("cmdCreate");
  ASSERT_TRUE(harness->state().soundLoaded);
  EXPECT_EQ(offline->openDevices(), 1) << "the old device is gone";
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(position(), 0);
  EXPECT_TRUE(silent(listen(4800)));
  EXPECT_EQ(harness->text("lblVol"), "50%") << "the read-outs stay";
  harness->click("cmdPlay");
  // A tone near -45 dB taken down by the scroll bar's 50 dB would have an RMS near 2e-5, below
  // kHeard, so hearing it shows that the new buffer does not carry the old setting over.
  EXPECT_GT(rms(listen(4800), 0), kHeard);
}

TEST_F(OfflineEngine, VolumeAndBalanceReachTheBuffer) {
  start();
  harness->click("cmdCreate");
  // The renders below add up to 43200 frames, more than the tone's 24000, so a single play would
  // end before the last measurement.
  ui::setCheckBoxValue(*harness->control<QCheckBox>("chkLooping"), 1);
  harness->click("cmdPlay");
  listen(4800);  // past the start
  const double full = rms(listen(9600), 0);
  harness->control<QScrollBar>("scrlVol")->setValue(-2000);  // -20 dB
  listen(4800);
  // -20 dB is a factor of 10^(-20/20) = 0.1. The 4800 frames rendered before measuring keep the
  // change itself out of the figure, and 9600 frames hold 88 whole cycles.
  EXPECT_NEAR(rms(listen(9600), 0) / full, 0.1, 0.01);
  harness->control<QScrollBar>("scrlVol")->setValue(0);
  harness->control<QScrollBar>("scrlBalance")->setValue(-10000);  // all left
  listen(4800);
  const std::vector<float> left = listen(9600);
  EXPECT_NEAR(rms(left, 0) / full, 1.0, 0.02);
  EXPECT_LT(rms(left, 1), 1e-4);
}

}  // namespace
}  // namespace velmora::test
