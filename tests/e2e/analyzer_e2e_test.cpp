// The program as a user starts it, on a real display (Xvfb) and the real
// sound server: `velmora --analyzer tone.flac`, then Create and Play from the
// keyboard (xdotool). The recorded output is the tone as the engine renders
// it offline through the first chain (Distortion at its defaults), and the
// analyzer's window changes while the tone plays.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "support/support.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

constexpr double kToneHz = 440.0;
constexpr int kToneFrames = kCaptureRate * 3 / 2;

bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Drives the window from a shell under xvfb-run; writes two screenshots of
// the analyzer and the program's CPU share while the analyzer shows.
const char* const kSession = R"sh(
set -u
export QT_QPA_PLATFORM=xcb
"$VELMORA" --analyzer "$TONE" 2>"$DIR/velmora.err" &
pid=$!
main=$(xdotool search --sync --onlyvisible --name '^Velmora: Applying' | head -n 1)
xdotool search --sync --onlyvisible --name '^Velmora: Analyzer' >/dev/null
sleep 0.5
xdotool windowfocus "$main"; sleep 0.2
xdotool key --window "$main" alt+c
sleep 0.5
xdotool search --name '^Velmora: Analyzer - tone.flac$' > "$DIR/analyzer.id" || true
xdotool key --window "$main" alt+p
sleep 0.2
ticks() { awk '{ print $14 + $15 }' /proc/$pid/stat; }
import -window "$(head -n 1 "$DIR/analyzer.id")" "$DIR/shot1.png"
t0=$(ticks); s0=$(date +%s.%N)
sleep 0.6
t1=$(ticks); s1=$(date +%s.%N)
import -window "$(head -n 1 "$DIR/analyzer.id")" "$DIR/shot2.png"
echo "$t0 $t1 $s0 $s1 $(getconf CLK_TCK)" > "$DIR/cpu.txt"
sleep 1.2
kill "$pid"; sleep 0.3; kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
exit 0
)sh";

TEST(AnalyzerEndToEnd, PlaysTheGivenSoundAndTheAnalyzerMoves) {
  VELMORA_REQUIRE_SOUND_SERVER();
  const std::string velmora = buildDir() + "/velmora";
  if (access(velmora.c_str(), X_OK) != 0) GTEST_SKIP() << "velmora is not built in " << buildDir();
  for (const char* tool : {"xvfb-run", "xdotool", "import"})
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";

  const std::string dir = tempDir();
  Wav tone{kCaptureRate, 2, {}};
  for (int i = 0; i < kToneFrames; ++i) {
    const float s = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * kToneHz * i / kCaptureRate));
    tone.samples.push_back(s);
    tone.samples.push_back(s);
  }
  const std::string tonePath = dir + "/tone.flac";
  ASSERT_TRUE(writeWav(tonePath, tone, SF_FORMAT_FLAC | SF_FORMAT_PCM_24));
  std::ofstream(dir + "/session.sh") << kSession;

  // The reference: the same file through the same first chain, offline.
  const std::string reference = dir + "/reference.wav";
  ASSERT_EQ(
      std::system(
          ("'" + buildDir() + "/velmora-render' --effect distortion '" + tonePath + "' '" + reference + "'").c_str()),
      0);

  const std::string recording = dir + "/recorded.wav";
  Recorder recorder(recording);
  ASSERT_TRUE(recorder.started()) << "cannot start parec";
  const std::string run = "VELMORA='" + velmora + "' TONE='" + tonePath + "' DIR='" + dir +
                          "' xvfb-run -a -s '-screen 0 1024x768x24 -nolisten tcp' sh '" + dir + "/session.sh'";
  ASSERT_EQ(std::system(run.c_str()), 0) << run;
  recorder.stop();

  std::ifstream err(dir + "/velmora.err");
  const std::string said((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::ifstream(dir + "/analyzer.id").peek(), EOF)
      << "after Create the analyzer's title names the sound; velmora said: " << said;

  // The two moments look different.
  const QImage one(QString::fromStdString(dir + "/shot1.png")), two(QString::fromStdString(dir + "/shot2.png"));
  ASSERT_FALSE(one.isNull() || two.isNull()) << "no screenshots";
  EXPECT_EQ(one.size(), two.size());
  EXPECT_NE(one, two) << "the analyzer did not move";

  // The recording is the tone as rendered offline.
  Wav rec, ref;
  ASSERT_TRUE(readWav(recording, rec));
  ASSERT_TRUE(readWav(reference, ref));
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
  EXPECT_GT(10 * std::log10(refEnergy / std::max(diff, 1e-30)), 20.0) << "the recording is not the tone";

  // What the whole program took of one core while the analyzer showed (printed, not asserted).
  std::ifstream cpu(dir + "/cpu.txt");
  double t0 = 0, t1 = 0, s0 = 0, s1 = 0, hz = 100;
  if (cpu >> t0 >> t1 >> s0 >> s1 >> hz && s1 > s0)
    std::printf("velmora with the analyzer open, playing: %.1f %% of one core over %.2f s\n",
                100.0 * (t1 - t0) / hz / (s1 - s0), s1 - s0);
}

// What the analyzer costs the whole program, measured as the playing cost
// is (the CPU time of all its threads from /proc, over the same time): the
// window playing a long sound under Xvfb, the analyzer hidden and shown in
// turns (shown by Ctrl+L, closed by Esc), VELMORA_ANALYZER_SECONDS a turn
// (default 1: a quick check; 10 give figures). Printed, not asserted.
const char* const kCostSession = R"sh(
set -u
export QT_QPA_PLATFORM=xcb
"$VELMORA" "$SOUND" 2>"$DIR/velmora.err" &
pid=$!
main=$(xdotool search --sync --onlyvisible --name '^Velmora: Applying' | head -n 1)
sleep 0.5
xdotool windowfocus "$main"; sleep 0.2
xdotool key --window "$main" alt+c; sleep 0.5
xdotool key --window "$main" alt+p; sleep 0.5
cpu() { cat /proc/$pid/task/*/schedstat | awk '{ s += $1 } END { printf "%.0f", s }'; }
now() { date +%s%N; }
for round in $(seq 1 "$ROUNDS"); do
  c0=$(cpu); w0=$(now); sleep "$TURN"; c1=$(cpu); w1=$(now)
  echo "hidden $((c1 - c0)) $((w1 - w0))" >> "$DIR/cost.txt"
  xdotool windowfocus --sync "$main"; sleep 0.1; xdotool key ctrl+l
  analyzer=$(xdotool search --sync --onlyvisible --name '^Velmora: Analyzer' | head -n 1)
  sleep 0.5
  c0=$(cpu); w0=$(now); sleep "$TURN"; c1=$(cpu); w1=$(now)
  echo "shown $((c1 - c0)) $((w1 - w0))" >> "$DIR/cost.txt"
  xdotool windowfocus --sync "$analyzer"; sleep 0.1; xdotool key Escape; sleep 0.5
  xdotool search --onlyvisible --name '^Velmora: Analyzer' >/dev/null && echo "still shown" >> "$DIR/cost.txt"
done
kill "$pid"; sleep 0.3; kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
exit 0
)sh";

TEST(AnalyzerEndToEnd, WhatTheAnalyzerAddsToThePlayingProgram) {
  VELMORA_REQUIRE_SOUND_SERVER();
  const std::string velmora = buildDir() + "/velmora";
  if (access(velmora.c_str(), X_OK) != 0) GTEST_SKIP() << "velmora is not built in " << buildDir();
  for (const char* tool : {"xvfb-run", "xdotool"})
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed";
  const char* seconds = std::getenv("VELMORA_ANALYZER_SECONDS");
  const double turn = seconds && std::atof(seconds) > 0 ? std::atof(seconds) : 1.0;
  const int rounds = turn >= 5 ? 3 : 2;

  // The sample four times over: longer than every turn together, played once.
  Wav sample, longer;
  ASSERT_TRUE(readWav(samplePath(), sample));
  longer = {sample.sampleRate, sample.channels, {}};
  const int copies = static_cast<int>(std::ceil((2 * rounds * (turn + 1.5) + 3) / 10.0));
  for (int i = 0; i < copies; ++i) longer.samples.insert(longer.samples.end(), sample.samples.begin(), sample.samples.end());
  const std::string dir = tempDir();
  ASSERT_TRUE(writeWav(dir + "/long.wav", longer));
  std::ofstream(dir + "/cost.sh") << kCostSession;
  const std::string run = "VELMORA='" + velmora + "' SOUND='" + dir + "/long.wav' DIR='" + dir + "' TURN=" +
                          std::to_string(turn) + " ROUNDS=" + std::to_string(rounds) +
                          " xvfb-run -a -s '-screen 0 1280x1024x24 -nolisten tcp' sh '" + dir + "/cost.sh'";
  ASSERT_EQ(std::system(run.c_str()), 0) << run;

  std::ifstream in(dir + "/cost.txt");
  std::string what;
  double ns = 0, wall = 0, cpu[2] = {0, 0}, time[2] = {0, 0};
  int turns[2] = {0, 0};
  bool closed = true;
  while (in >> what) {
    if (what == "still") {
      closed = false;
      in >> what;
      continue;
    }
    in >> ns >> wall;
    const int k = what == "shown" ? 1 : 0;
    cpu[k] += ns;
    time[k] += wall;
    ++turns[k];
  }
  EXPECT_TRUE(closed) << "Esc did not close the analyzer";
  ASSERT_EQ(turns[0], rounds);
  ASSERT_EQ(turns[1], rounds);
  const double hidden = 100 * cpu[0] / time[0], shown = 100 * cpu[1] / time[1];
  std::printf("velmora playing, %d x %.1f s a turn: analyzer hidden %.2f %%, shown %.2f %% of one core; "
              "the analyzer adds %.2f %%\n",
              rounds, turn, hidden, shown, shown - hidden);
  RecordProperty("hiddenPct", std::to_string(hidden));
  RecordProperty("shownPct", std::to_string(shown));
}

}  // namespace
}  // namespace velmora::test
