#include "control_latency.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>

#include "process.h"

namespace velmora::test {

namespace {

using namespace std::chrono_literals;

constexpr double kLevel = 0.2;  // writeTone's
constexpr long kWindow = 120;   // frames: more than one period of its 440 Hz

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The first frame from `from` on where the peak over the window falls under
// `below` on channel `c` (-1 when none).
long levelFalls(const std::vector<float>& frames, long from, int c, double below) {
  const long n = static_cast<long>(frames.size() / 2);
  for (long i = std::max(0L, from); i + kWindow < n; ++i) {
    double peak = 0;
    for (long j = i; j < i + kWindow; ++j) peak = std::max(peak, std::fabs(double(frames[2 * j + c])));
    if (peak < below) return i;
  }
  return -1;
}

}  // namespace

int figureTrials() {
  const char* v = std::getenv("VELMORA_FIGURE_TRIALS");
  const int n = v ? std::atoi(v) : 7;
  return n > 0 ? n : 7;
}

double Figure::median() {
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? -1 : ms[ms.size() / 2];
}

void measureControls(ds::DirectSoundSecondaryBuffer8& buffer, SinkListener& listener, int rounds,
                     ControlFigures& figures) {
  std::minstd_rand random(19);  // the same moments in every run
  std::uniform_int_distribution<int> phaseUs(0, 10'000);
  for (int k = 0; k < rounds; ++k) {
    std::this_thread::sleep_for(150ms);
    const auto played = Clock::now();
    ASSERT_TRUE(buffer.Play(ds::DSBPLAY_LOOPING).ok());
    // The sink renders a little ahead of its clock (its latency), so the
    // monitor may stamp the first sound a little before the call.
    Clock::time_point heard;
    if (waitFor(1s, [&] { return listener.onsetAfter(played - 5ms, heard); })) figures.play.add(ms(heard - played));
    std::this_thread::sleep_for(200ms);
    // Each control in turn, its change looked for from a little before it.
    auto change = [&](Figure& f, int c, auto&& control) {
      std::this_thread::sleep_for(std::chrono::microseconds(phaseUs(random)));
      const auto at = Clock::now();
      ASSERT_TRUE(control());
      std::this_thread::sleep_for(150ms);
      const long from = listener.frameAt(at - 20ms);
      const long fell = levelFalls(listener.frames(), from, c, 0.9 * kLevel);
      if (fell >= 0) f.add(ms(listener.timeOf(fell) - at));
    };
    change(figures.volume, 0, [&] { return buffer.SetVolume(-600).ok(); });
    ASSERT_TRUE(buffer.SetVolume(0).ok());
    std::this_thread::sleep_for(100ms);
    change(figures.balance, 0, [&] { return buffer.SetPan(ds::DSBPAN_RIGHT).ok(); });
    ASSERT_TRUE(buffer.SetPan(0).ok());
    std::this_thread::sleep_for(100ms);
    change(figures.stop, 0, [&] { return buffer.Stop().ok(); });
    ASSERT_TRUE(buffer.SetCurrentPosition(0).ok());
  }
}

void measureStarts(SinkListener& listener, int rounds, Figure& figure, const std::function<pid_t()>& start) {
  for (int k = 0; k < rounds; ++k) {
    std::this_thread::sleep_for(150ms);
    const auto started = Clock::now();
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    Clock::time_point heard;
    if (waitFor(2s, [&] { return listener.onsetAfter(started, heard); })) figure.add(ms(heard - started));
    kill(pid, SIGTERM);
    reap(pid, 2s);
  }
}

}  // namespace velmora::test
