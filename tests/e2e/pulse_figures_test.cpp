// How soon a control is heard on PulseAudio through our own client, beside
// paplay, in one run on a private server. Printed (and recorded as test
// properties), not asserted beyond the Play being heard. What playing costs
// there is CpuFigures' part.
//
// Latency, read from the sink's monitor as it plays (parec at 5 ms, the
// same for every player): Play on an open stream to the first sound; Stop,
// a volume step and a balance step to the first change in level; paplay
// from its start to its first sound. Each control comes at a random moment
// of the output's period (a pause of 0-10 ms before it), so that the median
// is not that of one phase. VELMORA_FIGURE_TRIALS sets the number of rounds
// (default 7); for figures:
//
//   VELMORA_FIGURE_TRIALS=40 build/velmora_e2e_tests --gtest_filter='PulseFigures*'
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pipewire_stack.h"
#include "platform/dsound.h"
#include "platform/platform_objects.h"
#include "pulse_server.h"
#include "support/support.h"

namespace velmora::test {
namespace {

namespace ds = velmora::ds;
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

struct Figure {
  std::vector<double> ms;
  void add(double v) { ms.push_back(v); }
  double median() {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? -1 : ms[ms.size() / 2];
  }
};

int trials() {
  const char* v = std::getenv("VELMORA_FIGURE_TRIALS");
  const int n = v ? std::atoi(v) : 7;
  return n > 0 ? n : 7;
}

TEST(PulseFigures, LatencyBesidePaplay) {
  if (kUnderThreadSanitizer) GTEST_SKIP() << "figures under ThreadSanitizer say nothing";
  const NullSink sink{"capture", "Capture", 48000, 2, ""};
  PrivateServer server({sink});
  VELMORA_REQUIRE_PRIVATE_SERVER(server);
  ScopedEnv pulse("PULSE_SERVER", server.address());
  ScopedEnv chosen("VELMORA_AUDIO", "pulse");
  SinkListener listener(
      [&](int fd) {
        return server.spawn({"parec", "--device=capture.monitor", "--latency-msec=5", "--raw", "--format=float32le",
                             "--rate=48000", "--channels=2"},
                            server.dir() + "/parec.log", fd);
      },
      48000);
  ASSERT_TRUE(listener.started());

  std::shared_ptr<ds::DirectX8> root;
  ASSERT_TRUE(ds::createDirectX8(root).ok());
  std::shared_ptr<ds::DirectSound8> device;
  ASSERT_TRUE(root->DirectSoundCreate(outputGuid(*root, "Capture"), device).ok());
  ds::BufferDescription desc{};
  desc.lFlags = ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN | ds::DSBCAPS_CTRLFX;
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
  const std::string tone = writeTone(2.0);
  ASSERT_TRUE(device->CreateSoundBufferFromFile(tone, desc, buffer).ok());
  std::this_thread::sleep_for(300ms);

  // ---- latency
  Figure play, stop, volume, balance, paplay;
  std::minstd_rand random(19);  // the same moments in every run
  std::uniform_int_distribution<int> phaseUs(0, 10'000);
  const int rounds = trials();
  for (int k = 0; k < rounds; ++k) {
    std::this_thread::sleep_for(150ms);
    const auto played = Clock::now();
    ASSERT_TRUE(buffer->Play(ds::DSBPLAY_LOOPING).ok());
    // The sink renders a little ahead of its clock (its latency), so the
    // monitor may stamp the first sound a little before the call.
    Clock::time_point heard;
    if (waitFor(1s, [&] { return listener.onsetAfter(played - 5ms, heard); })) play.add(ms(heard - played));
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
    change(volume, 0, [&] { return buffer->SetVolume(-600).ok(); });
    ASSERT_TRUE(buffer->SetVolume(0).ok());
    std::this_thread::sleep_for(100ms);
    change(balance, 0, [&] { return buffer->SetPan(ds::DSBPAN_RIGHT).ok(); });
    ASSERT_TRUE(buffer->SetPan(0).ok());
    std::this_thread::sleep_for(100ms);
    change(stop, 0, [&] { return buffer->Stop().ok(); });
    ASSERT_TRUE(buffer->SetCurrentPosition(0).ok());
  }
  for (int k = 0; k < 5; ++k) {
    std::this_thread::sleep_for(150ms);
    const auto started = Clock::now();
    const pid_t pid = server.spawn({"paplay", "-d", "capture", tone}, server.dir() + "/paplay.log");
    ASSERT_GT(pid, 0);
    Clock::time_point heard;
    if (waitFor(2s, [&] { return listener.onsetAfter(started, heard); })) paplay.add(ms(heard - started));
    kill(pid, SIGTERM);
    reap(pid, 2s);
  }
  ASSERT_FALSE(play.ms.empty()) << "no Play was heard";
  std::printf("On PulseAudio, ms from the call to the sink, median of each:\n");
  std::printf("  Play %.1f, Stop %.1f, volume %.1f, balance %.1f (%zu, %zu, %zu, %zu measured)\n", play.median(),
              stop.median(), volume.median(), balance.median(), play.ms.size(), stop.ms.size(), volume.ms.size(),
              balance.ms.size());
  std::printf("  paplay from its start %.1f\n", paplay.median());
  RecordProperty("pulsePlayMs", std::to_string(play.median()));
  RecordProperty("pulseStopMs", std::to_string(stop.median()));
  RecordProperty("pulseVolumeMs", std::to_string(volume.median()));
}

}  // namespace
}  // namespace velmora::test
