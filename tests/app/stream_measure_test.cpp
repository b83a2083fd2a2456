// Opt-in measurement (not a test of behaviour): how long choosing a long
// sound in the window and creating its buffer take, the program's memory
// while it plays, and the CPU it takes to play, for a sound played from disk
// beside the same sound decoded whole.
//
//   VELMORA_STREAM_MEASURE=1 build/velmora_app_tests --gtest_filter='StreamMeasure.*'
//
// Columns: choose and create in ms; the resident memory before choosing,
// while playing and at its peak in MB; the CPU of the whole program while
// playing at real-time pace in % of one core; the CPU that one second of
// sound cost, rendered flat out, in ms: the rendering thread's ("mix") and
// the other threads' ("rest", the decoding thread when the sound streams).
//
// The files (a 10-minute FLAC and a 3-hour WAV of 44.1 kHz 16-bit stereo
// noise, 1.9 GB) are made once in $VELMORA_STREAM_MEASURE_DIR (default
// /tmp/velmora-stream-measure) and kept. Each case runs in a process of its
// own (this program again), so that its peak memory is its own: the real
// window on the offscreen platform with the offline engine, the file chosen
// as a drop or Open Sound chooses it, Create clicked, then Play (looping)
// rendered at real-time pace for $VELMORA_STREAM_SECONDS (default 10) while
// the process's CPU time is counted, then 20 s of it rendered as fast as it
// goes, three times: the least CPU time that one second of sound cost on the
// rendering thread (the audio thread's part) and on the others (the
// decoding thread).
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/sound_menu.h"
#include "support/support.h"
#include "window_harness.h"

namespace velmora::test {
namespace {

std::string measureDir() {
  const char* dir = std::getenv("VELMORA_STREAM_MEASURE_DIR");
  return dir && *dir ? dir : "/tmp/velmora-stream-measure";
}

// `seconds` of 44.1 kHz 16-bit stereo noise in `format`, made once.
std::string soundFile(const std::string& name, double seconds, int format) {
  const std::string path = measureDir() + "/" + name;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
  ::mkdir(measureDir().c_str(), 0755);
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 2;
  info.format = format;
  SNDFILE* file = sf_open((path + ".part").c_str(), SFM_WRITE, &info);
  if (!file) return {};
  std::vector<short> block(2 * 8192);
  std::uint32_t x = 22222;
  float low[2] = {0, 0};
  for (auto left = static_cast<long long>(seconds * 44100); left > 0;) {
    const long n = static_cast<long>(std::min<long long>(left, 8192));
    for (long i = 0; i < 2 * n; ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      const float white = static_cast<float>(static_cast<std::int32_t>(x)) / 2147483648.0f;
      low[i & 1] = 0.97f * low[i & 1] + 0.03f * white;
      block[static_cast<std::size_t>(i)] = static_cast<short>(std::lrint(12000 * (low[i & 1] + 0.2f * white)));
    }
    sf_writef_short(file, block.data(), n);
    left -= n;
  }
  sf_close(file);
  std::rename((path + ".part").c_str(), path.c_str());
  return path;
}

long statusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

double cpuSeconds(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// One case, in its own process: VELMORA_STREAM_CASE=path and
// VELMORA_STREAM_WHOLE=1 to hold the sound whole whatever its length.
TEST(StreamMeasure, OneCase) {
  const char* path = std::getenv("VELMORA_STREAM_CASE");
  if (!path) GTEST_SKIP() << "run by StreamMeasure.Figures";
  const bool whole = std::getenv("VELMORA_STREAM_WHOLE") != nullptr;
  const char* secondsText = std::getenv("VELMORA_STREAM_SECONDS");
  const double seconds = secondsText ? std::atof(secondsText) : 10.0;

  ds::OfflineSystem::Options options;
  options.sampleRate = 48000;
  options.blockFrames = 480;
  if (whole) options.streamAboveBytes = std::int64_t{1} << 40;
  auto offline = std::make_shared<ds::OfflineSystem>(options);
  WindowHarness harness(offlineRoots(offline), QString::fromStdString(buildDir()));
  harness.window->show();
  QCoreApplication::processEvents();
  const long baseKb = statusKb("VmRSS:");

  auto t = std::chrono::steady_clock::now();
  const bool chosen = harness.window->soundMenu()->choose(QString::fromUtf8(path));
  const double chooseMs = msSince(t);
  double createMs = 0;
  long rssKb = 0;
  double cpuPercent = 0;
  double msPerSecond = 0, othersMsPerSecond = 0;
  std::string refusal;
  if (!chosen) {
    refusal = harness.messages.empty() ? "refused" : harness.messages.back().text.toStdString();
  } else {
    t = std::chrono::steady_clock::now();
    harness.click("cmdCreate");
    createMs = msSince(t);
    if (!harness.state().soundLoaded) refusal = "Create failed";
  }
  if (refusal.empty()) {
    harness.window->findChild<QCheckBox*>("chkLooping")->setChecked(true);
    harness.click("cmdPlay");
    // Real-time pace: one 10 ms block at a time, the window's events between.
    std::vector<float> out(2 * 480);
    const double cpu0 = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const auto blocks = static_cast<long>(seconds * 100);
    for (long b = 0; b < blocks; ++b) {
      offline->render(out.data(), 480);
      QCoreApplication::processEvents();
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (b + 1)));
    }
    cpuPercent = 100.0 * (cpuSeconds() - cpu0) / (msSince(start) / 1000.0);
    rssKb = statusKb("VmRSS:");
    msPerSecond = othersMsPerSecond = 1e9;
    for (int turn = 0; turn < 3; ++turn) {
      const double all = cpuSeconds(), mine = cpuSeconds(RUSAGE_THREAD);
      for (int b = 0; b < 20 * 100; ++b) offline->render(out.data(), 480);
      const double mineNow = cpuSeconds(RUSAGE_THREAD) - mine;
      msPerSecond = std::min(msPerSecond, mineNow * 1000.0 / 20.0);
      othersMsPerSecond = std::min(othersMsPerSecond, (cpuSeconds() - all - mineNow) * 1000.0 / 20.0);
    }
  }
  for (char& c : refusal)
    if (c == '\n') c = ' ';
  std::printf("MEASURE %.1f %.1f %ld %ld %ld %.2f %.3f %.3f %s\n", chooseMs, createMs, baseKb, rssKb,
              statusKb("VmHWM:"), cpuPercent, msPerSecond, othersMsPerSecond, refusal.empty() ? "-" : refusal.c_str());
  std::fflush(stdout);
}

std::string runCase(const std::string& path, bool whole) {
  std::string command = "VELMORA_STREAM_CASE='" + path + "' ";
  if (whole) command += "VELMORA_STREAM_WHOLE=1 ";
  command += "/proc/";
  command += std::to_string(::getpid());
  command += "/exe --gtest_filter=StreamMeasure.OneCase 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "cannot run";
  std::string result;
  char line[4096];
  while (std::fgets(line, sizeof line, p))
    if (std::strncmp(line, "MEASURE ", 8) == 0) result = line + 8;
  ::pclose(p);
  return result;
}

TEST(StreamMeasure, Figures) {
  if (!std::getenv("VELMORA_STREAM_MEASURE")) GTEST_SKIP() << "set VELMORA_STREAM_MEASURE=1 to measure";
  const std::string flac = soundFile("ten-minutes.flac", 600, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  const std::string wav = soundFile("three-hours.wav", 3 * 3600, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  ASSERT_FALSE(flac.empty() || wav.empty());
  const struct {
    const char* name;
    std::string path;
    bool whole;
  } cases[] = {
      {"sample (decoded whole)", samplePath(), false},
      {"10-min FLAC, from disk", flac, false},
      {"10-min FLAC, decoded whole", flac, true},
      {"3-h WAV, from disk", wav, false},
  };
  std::printf("%-28s %9s %9s %9s %9s %9s %6s %9s %9s\n", "case", "choose ms", "create ms", "base MB", "play MB",
              "peak MB", "CPU %", "mix ms/s", "rest ms/s");
  for (const auto& c : cases) {
    std::istringstream in(runCase(c.path, c.whole));
    double choose = 0, create = 0, cpu = 0, perSecond = 0, othersPerSecond = 0;
    long base = 0, rss = 0, peak = 0;
    std::string rest;
    in >> choose >> create >> base >> rss >> peak >> cpu >> perSecond >> othersPerSecond;
    std::getline(in, rest);
    std::printf("%-28s %9.1f %9.1f %9.1f %9.1f %9.1f %6.2f %9.3f %9.3f%s\n", c.name, choose, create, base / 1024.0,
                rss / 1024.0, peak / 1024.0, cpu, perSecond, othersPerSecond, rest.size() > 2 ? rest.c_str() : "");
  }
}

}  // namespace
}  // namespace velmora::test
