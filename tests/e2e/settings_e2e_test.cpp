// Settings kept across runs of the real program, on a real display (Xvfb)
// and the real sound server: `velmora --settings first.txt tone.flac`,
// Create and Play from the keyboard, then Save Settings... (Ctrl+S) into a
// new file through the file dialog; the program is started again with
// `--settings` of the saved file, Create and Play. Both recordings are the
// tone as velmora-render --settings renders it offline, and the saved file
// renders to the same samples as the first.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "capture.h"
#include "support/support.h"

namespace velmora::test {
namespace {

constexpr double kToneHz = 330.0;
constexpr int kToneFrames = kCaptureRate * 3 / 2;

bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// One run: the program with SETTINGS and TONE; Create, Play; with SAVE, the
// settings saved there through the dialog once the tone has played.
const char* const kSession = R"sh(
set -u
export QT_QPA_PLATFORM=xcb
"$VELMORA" --settings "$SETTINGS" "$TONE" 2>>"$DIR/velmora.err" &
pid=$!
main=$(timeout 20 xdotool search --sync --onlyvisible --name '^Velmora: Applying' | head -n 1)
[ -n "$main" ] || { kill "$pid"; exit 3; }
sleep 0.3
keys() { xdotool windowfocus "$1"; sleep 0.2; shift; xdotool key "$@"; }
keys "$main" alt+c
sleep 0.5
keys "$main" alt+p
sleep 2.2
if [ -n "$SAVE" ]; then
  keys "$main" ctrl+s
  dialog=$(timeout 20 xdotool search --sync --onlyvisible --name '^Save Settings' | head -n 1)
  if [ -n "$dialog" ]; then
    sleep 0.5
    keys "$dialog" ctrl+a
    xdotool type --delay 5 "$SAVE"
    xdotool key Return
    for _ in $(seq 1 50); do [ -s "$SAVE" ] && break; sleep 0.1; done
  fi
fi
kill "$pid"; sleep 0.3; kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
exit 0
)sh";

// The recording holds `ref` (the offline render), at its level and within 20 dB of it.
void expectRecorded(const std::string& recording, const Wav& ref, const char* what) {
  SCOPED_TRACE(what);
  Wav rec;
  ASSERT_TRUE(readWav(recording, rec));
  const long from = kCaptureRate / 10, count = kCaptureRate;
  const std::vector<double> recL = channel(rec.samples, 0), refL = channel(ref.samples, 0);
  const long lag = align(recL, refL, from, kCaptureRate / 5);
  ASSERT_GE(lag + from, 0);
  ASSERT_LE(lag + from + count, static_cast<long>(recL.size())) << "the tone was not recorded whole";
  double diff = 0;
  for (long i = from; i < from + count; ++i) {
    const double d = recL[static_cast<std::size_t>(lag + i)] - refL[static_cast<std::size_t>(i)];
    diff += d * d;
  }
  const double refEnergy = energy(refL, from, count);
  EXPECT_NEAR(10 * std::log10(energy(recL, lag + from, count) / refEnergy), 0.0, 1.0) << "level";
  EXPECT_GT(10 * std::log10(refEnergy / std::max(diff, 1e-30)), 20.0) << "the recording is not the render";
}

TEST(SettingsEndToEnd, SavedAndOpenedAgainTheSameSoundIsHeard) {
  VELMORA_REQUIRE_SOUND_SERVER();
  const std::string velmora = buildDir() + "/velmora", render = buildDir() + "/velmora-render";
  if (access(velmora.c_str(), X_OK) != 0) GTEST_SKIP() << "velmora is not built in " << buildDir();
  for (const char* tool : {"xvfb-run", "xdotool"})
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";

  const std::string dir = tempDir();
  Wav tone{kCaptureRate, 2, {}};
  for (int i = 0; i < kToneFrames; ++i) {
    const float s = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * kToneHz * i / kCaptureRate));
    tone.samples.push_back(s);
    tone.samples.push_back(0.5f * s);
  }
  const std::string tonePath = dir + "/tone.flac";
  ASSERT_TRUE(writeWav(tonePath, tone, SF_FORMAT_FLAC | SF_FORMAT_PCM_24));
  std::ofstream(dir + "/session.sh") << kSession;

  // The first settings: distortion and gargle on, away from their first values.
  const std::string first = dir + "/first.txt", saved = dir + "/saved.txt";
  ASSERT_EQ(std::system(("'" + render + "' --print-settings --effect distortion:gain=-12,edge=40 --effect "
                         "gargle:rateHz=7,waveShape=1 > '" + first + "'")
                            .c_str()),
            0);
  const auto offline = [&](const std::string& settings, const std::string& out) {
    const std::string command = "'" + render + "' --settings '" + settings + "' '" + tonePath + "' '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    Wav wav;
    EXPECT_TRUE(readWav(out, wav)) << out;
    return wav;
  };
  const Wav reference = offline(first, dir + "/reference.wav");

  const auto session = [&](const std::string& settings, const std::string& save, const std::string& recording) {
    Recorder recorder(recording);
    ASSERT_TRUE(recorder.started()) << "cannot start parec";
    const std::string run = "VELMORA='" + velmora + "' SETTINGS='" + settings + "' TONE='" + tonePath + "' SAVE='" +
                            save + "' DIR='" + dir + "' xvfb-run -a -s '-screen 0 1024x768x24 -nolisten tcp' sh '" +
                            dir + "/session.sh'";
    ASSERT_EQ(std::system(run.c_str()), 0) << run;
    recorder.stop();
  };
  session(first, saved, dir + "/first.wav");
  std::ifstream err(dir + "/velmora.err");
  const std::string said((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  ASSERT_NE(std::ifstream(saved).peek(), EOF) << "Save Settings wrote nothing; velmora said: " << said;
  session(saved, "", dir + "/second.wav");

  expectRecorded(dir + "/first.wav", reference, "the first run");
  expectRecorded(dir + "/second.wav", reference, "the run with the saved settings");
  const Wav again = offline(saved, dir + "/again.wav");
  EXPECT_TRUE(again.samples == reference.samples) << "the saved settings render otherwise";
}

}  // namespace
}  // namespace velmora::test
