// What the output costs when nothing sounds, and how soon a Play is heard.
//
// Idle: once nothing sounds, the stream leaves the server, so the sink
// suspends; the program's and the server's CPU over a few seconds of that
// are measured from /proc and printed, and a Play after it is heard again.
//
// Latency: from Play to the first sound at the sink, read from the sink's
// monitor as it arrives, with the stream open (a Play soon after a Stop) and
// from rest; the figures are printed, not asserted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dsound.h"
#include "platform/platform_objects.h"
#include "pulse_server.h"
#include "support/support.h"

namespace velmora::test {
namespace {

namespace ds = velmora::ds;
using namespace std::chrono_literals;

bool ourStreamOnServer(PrivateServer& server) {
  std::string inputs;
  return server.pactl({"list", "short", "sink-inputs"}, &inputs) && inputs.find("protocol-native") != std::string::npos;
}

struct Rig {
  std::shared_ptr<ds::DirectX8> root;
  std::shared_ptr<ds::DirectSound8> device;
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;

  // The sink by name, and a buffer of `wav` on it.
  void open(const NullSink& sink, const std::string& wav) {
    ASSERT_TRUE(ds::createDirectX8(root).ok());
    const std::string guid = outputGuid(*root, sink.description);
    ASSERT_FALSE(guid.empty());
    const ds::Status opened = root->DirectSoundCreate(guid, device);
    ASSERT_TRUE(opened.ok()) << opened.reason;
    ds::BufferDescription desc{};
    desc.lFlags = ds::DSBCAPS_CTRLVOLUME;
    ASSERT_TRUE(device->CreateSoundBufferFromFile(wav, desc, buffer).ok());
  }
};

TEST(Idle, TheStreamRestsAndTheSinkSuspends) {
  const NullSink sink;
  PrivateServer server({sink}, {"module-suspend-on-idle timeout=1"});
  VELMORA_REQUIRE_PRIVATE_SERVER(server);
  ScopedEnv pulse("PULSE_SERVER", server.address());
  Rig rig;
  rig.open(sink, writeTone(1.0));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rig.buffer->Play(ds::DSBPLAY_LOOPING).ok());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(ourStreamOnServer(server));
  ASSERT_TRUE(rig.buffer->Stop().ok());

  EXPECT_TRUE(waitFor(5s, [&] { return !ourStreamOnServer(server); })) << "the stream stays on the server while idle";
  std::string sinks;
  EXPECT_TRUE(
      waitFor(5s,
              [&] {
                return server.pactl({"list", "short", "sinks"}, &sinks) && sinks.find("SUSPENDED") != std::string::npos;
              }))
      << "the sink never suspends: " << sinks;

  constexpr double kSeconds = 3.0;
  const double ours0 = cpuSeconds(getpid()), server0 = cpuSeconds(server.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  const double ours = cpuSeconds(getpid()) - ours0, theirs = cpuSeconds(server.pid()) - server0;
  std::printf(
      "Idle after Create, %.0f s: the test program (the engine "
      "in it) %.4f %% of a core, the sound server %.4f %%\n",
      kSeconds, 100 * ours / kSeconds, 100 * theirs / kSeconds);
  std::int32_t status = 0;
  EXPECT_TRUE(rig.buffer->GetStatus(status).ok());
  EXPECT_EQ(status, 0);

  // A Play wakes it all up again.
  ASSERT_TRUE(rig.buffer->Play(0).ok());
  EXPECT_TRUE(waitFor(2s, [&] { return ourStreamOnServer(server); })) << "a Play after rest is not heard";
}

// Reads the sink's monitor as it comes and notes when each sound after a
// silence (at least 20 ms) reached the sink.
class Listener {
 public:
  Listener(PrivateServer& server, const NullSink& sink) : rate_(sink.rateHz) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = server.spawn({"parec", "-d", sink.name + ".monitor", "--format=float32le", "--rate=" + std::to_string(rate_),
                         "--channels=2", "--latency-msec=1", "--raw"},
                        "", fds[1]);
    close(fds[1]);
    fd_ = fds[0];
    thread_ = std::thread([this] { run(); });
  }
  ~Listener() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      reap(pid_, 2s);
    }
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool started() const { return pid_ > 0; }
  // The first onset after `t`, if one came.
  bool onsetAfter(Clock::time_point t, Clock::time_point& onset) {
    std::lock_guard lock(mutex_);
    for (const auto& o : onsets_)
      if (o > t) {
        onset = o;
        return true;
      }
    return false;
  }

 private:
  void run() {
    std::vector<float> chunk(4096);
    std::size_t carry = 0;  // bytes of a partial frame
    long silent = rate_;
    for (;;) {
      const ssize_t n = read(fd_, reinterpret_cast<char*>(chunk.data()) + carry, chunk.size() * sizeof(float) - carry);
      if (n <= 0) return;
      const auto arrived = Clock::now();
      const std::size_t bytes = carry + static_cast<std::size_t>(n);
      const long frames = static_cast<long>(bytes / (2 * sizeof(float)));
      for (long j = 0; j < frames; ++j) {
        const float a = std::max(std::fabs(chunk[2 * j]), std::fabs(chunk[2 * j + 1]));
        if (a > 1e-3f) {
          if (silent >= rate_ / 50) {
            const auto back = std::chrono::duration<double>(static_cast<double>(frames - j) / rate_);
            std::lock_guard lock(mutex_);
            onsets_.push_back(arrived - std::chrono::duration_cast<Clock::duration>(back));
          }
          silent = 0;
        } else {
          ++silent;
        }
      }
      carry = bytes % (2 * sizeof(float));
      std::memmove(chunk.data(), reinterpret_cast<char*>(chunk.data()) + bytes - carry, carry);
    }
  }

  const int rate_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::mutex mutex_;
  std::vector<Clock::time_point> onsets_;
  std::thread thread_;
};

TEST(StartLatency, PlayToFirstSoundAtTheSink) {
  const NullSink sink;
  PrivateServer server({sink});
  VELMORA_REQUIRE_PRIVATE_SERVER(server);
  ScopedEnv pulse("PULSE_SERVER", server.address());
  Rig rig;
  rig.open(sink, writeTone(0.3));
  if (HasFatalFailure()) return;
  Listener listener(server, sink);
  ASSERT_TRUE(listener.started());
  std::this_thread::sleep_for(300ms);

  auto measure = [&](const char* what, int times, auto&& beforeEach) {
    std::vector<double> ms;
    for (int k = 0; k < times; ++k) {
      beforeEach();
      const auto played = Clock::now();
      ASSERT_TRUE(rig.buffer->Play(0).ok());
      Clock::time_point heard;
      if (waitFor(1s, [&] { return listener.onsetAfter(played, heard); }))
        ms.push_back(std::chrono::duration<double, std::milli>(heard - played).count());
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(rig.buffer->Stop().ok());
    }
    ASSERT_FALSE(ms.empty()) << "no Play was heard";
    std::sort(ms.begin(), ms.end());
    std::printf("Play to first sound at the sink, %s: median %.1f ms, min %.1f, max %.1f (%zu of %d heard)\n", what,
                ms[ms.size() / 2], ms.front(), ms.back(), ms.size(), times);
  };
  measure("stream open", 10, [] { std::this_thread::sleep_for(200ms); });
  measure("from rest", 5, [&] { waitFor(5s, [&] { return !ourStreamOnServer(server); }); });
}

// What playing costs: the sample looped through the engine (with its rate
// conversion to the sink's 48 kHz), this program and the server, beside
// paplay playing the same file into the same server. Printed, not asserted.
TEST(PlayingCost, BesidePaplay) {
  if (kUnderThreadSanitizer) GTEST_SKIP() << "figures under ThreadSanitizer say nothing";
  const NullSink sink;
  PrivateServer server({sink});
  VELMORA_REQUIRE_PRIVATE_SERVER(server);
  ScopedEnv pulse("PULSE_SERVER", server.address());
  constexpr double kSeconds = 4.0;
  auto measure = [&](pid_t client) {
    const double c0 = cpuSeconds(client), s0 = cpuSeconds(server.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    return std::pair{100 * (cpuSeconds(client) - c0) / kSeconds, 100 * (cpuSeconds(server.pid()) - s0) / kSeconds};
  };

  Rig rig;
  rig.open(sink, samplePath());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rig.buffer->Play(ds::DSBPLAY_LOOPING).ok());
  std::this_thread::sleep_for(500ms);
  std::string inputs;
  server.pactl({"list", "sink-inputs"}, &inputs);
  const auto [ours, serverForUs] = measure(getpid());
  ASSERT_TRUE(rig.buffer->Stop().ok());
  rig = Rig{};
  std::string latency;
  for (const char* key : {"Buffer Latency", "Sink Latency"})
    if (const std::size_t at = inputs.find(key); at != std::string::npos)
      latency += " " + inputs.substr(at, inputs.find('\n', at) - at) + ";";

  const pid_t paplay = server.spawn({"paplay", "-d", sink.name, samplePath()}, "");
  ASSERT_GT(paplay, 0);
  std::this_thread::sleep_for(500ms);
  const auto [theirs, serverForThem] = measure(paplay);
  kill(paplay, SIGTERM);
  reap(paplay, 2s);
  std::printf(
      "Playing the sample looped, %% of a core over %.0f s: this program %.2f, the server for it %.2f;%s\n"
      "  paplay of the same file %.2f, the server for it %.2f\n",
      kSeconds, ours, serverForUs, latency.c_str(), theirs, serverForThem);
}

}  // namespace
}  // namespace velmora::test
