// What the output costs when nothing sounds, and how soon a Play is heard.
//
// Idle: once nothing sounds, the stream leaves the server (on PipeWire it
// stays in the graph, inactive, and the graph no longer runs it), so the sink
// suspends; the program's and the server's CPU over a few seconds of that
// are measured from /proc and printed, and a Play after it is heard again.
//
// Latency: from Play to the first sound at the sink, read from the sink as
// it arrives (SinkListener), with the stream open (a Play soon after a
// Stop) and from rest; the figures are printed, not asserted.
//
// Each on the server under test (sound_server.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/dsound.h"
#include "platform/platform_objects.h"
#include "sound_server.h"
#include "support/support.h"

namespace velmora::test {
namespace {

namespace ds = velmora::ds;
using namespace std::chrono_literals;

struct Rig {
  std::shared_ptr<ds::DirectX8> root;
  std::shared_ptr<ds::DirectSound8> device;
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;

  // The sink by name, and a buffer of `wav` on it.
  void open(const Sink& sink, const std::string& wav) {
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
  const Sink sink;
  const auto server = SoundServer::start({sink}, {.suspendSoon = true});
  VELMORA_REQUIRE_SERVER(server);
  Rig rig;
  rig.open(sink, writeTone(1.0));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rig.buffer->Play(ds::DSBPLAY_LOOPING).ok());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server->ourStream());
  ASSERT_TRUE(rig.buffer->Stop().ok());

  EXPECT_TRUE(waitFor(5s, [&] { return !server->ourStream(); })) << "the stream stays on the server (or running in the graph) while idle";
  EXPECT_TRUE(waitFor(server->suspendBound(), [&] { return server->sinkSuspended(sink.name); }))
      << "the sink never suspends: " << server->log();

  constexpr double kSeconds = 3.0;
  const double ours0 = cpuSeconds(getpid()), server0 = cpuSeconds(server->pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  const double ours = cpuSeconds(getpid()) - ours0, theirs = cpuSeconds(server->pid()) - server0;
  std::printf(
      "Idle after Create on %s, %.0f s: the test program (the engine "
      "in it) %.4f %% of a core, the sound server %.4f %%\n",
      serverName(server->kind()), kSeconds, 100 * ours / kSeconds, 100 * theirs / kSeconds);
  std::int32_t status = 0;
  EXPECT_TRUE(rig.buffer->GetStatus(status).ok());
  EXPECT_EQ(status, 0);

  // A Play wakes it all up again.
  ASSERT_TRUE(rig.buffer->Play(0).ok());
  EXPECT_TRUE(waitFor(2s, [&] { return server->ourStream(); })) << "a Play after rest is not heard";
}

TEST(StartLatency, PlayToFirstSoundAtTheSink) {
  const Sink sink;
  const auto server = SoundServer::start({sink});
  VELMORA_REQUIRE_SERVER(server);
  Rig rig;
  rig.open(sink, writeTone(0.3));
  if (HasFatalFailure()) return;
  const auto listener = listenTo(*server, sink.name, sink.rateHz);
  ASSERT_TRUE(listener->started());
  std::this_thread::sleep_for(300ms);

  auto measure = [&](const char* what, int times, auto&& beforeEach) {
    std::vector<double> ms;
    for (int k = 0; k < times; ++k) {
      beforeEach();
      const auto played = Clock::now();
      ASSERT_TRUE(rig.buffer->Play(0).ok());
      Clock::time_point heard;
      if (waitFor(1s, [&] { return listener->onsetAfter(played, heard); }))
        ms.push_back(std::chrono::duration<double, std::milli>(heard - played).count());
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(rig.buffer->Stop().ok());
    }
    ASSERT_FALSE(ms.empty()) << "no Play was heard";
    std::sort(ms.begin(), ms.end());
    std::printf("Play to first sound at the sink on %s, %s: median %.1f ms, min %.1f, max %.1f (%zu of %d heard)\n",
                serverName(server->kind()), what, ms[ms.size() / 2], ms.front(), ms.back(), ms.size(), times);
  };
  measure("stream open", 10, [] { std::this_thread::sleep_for(200ms); });
  measure("from rest", 5, [&] { waitFor(5s, [&] { return !server->ourStream(); }); });
}

// What playing costs: the sample looped through the engine (with its rate
// conversion to the sink's 48 kHz), this program and the server, beside
// paplay playing the same file into the same server. Printed, not asserted.
// On PulseAudio only: PipeWireFigures measures the cost on PipeWire, beside
// pw-cat and with each process of the stack apart.
TEST(PlayingCost, BesidePaplay) {
  if (kUnderThreadSanitizer) GTEST_SKIP() << "figures under ThreadSanitizer say nothing";
  if (serverUnderTest() == ServerKind::PipeWire)
    GTEST_SKIP() << "a PulseAudio figure: on PipeWire, PipeWireFigures measures what playing costs beside pw-cat";
  const Sink sink;
  const auto server = SoundServer::start({sink});
  VELMORA_REQUIRE_SERVER(server);
  constexpr double kSeconds = 4.0;
  auto measure = [&](pid_t client) {
    const double c0 = cpuSeconds(client), s0 = cpuSeconds(server->pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    return std::pair{100 * (cpuSeconds(client) - c0) / kSeconds, 100 * (cpuSeconds(server->pid()) - s0) / kSeconds};
  };

  Rig rig;
  rig.open(sink, samplePath());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rig.buffer->Play(ds::DSBPLAY_LOOPING).ok());
  std::this_thread::sleep_for(500ms);
  std::string inputs;
  server->run({"pactl", "list", "sink-inputs"}, &inputs);
  const auto [ours, serverForUs] = measure(getpid());
  ASSERT_TRUE(rig.buffer->Stop().ok());
  rig = Rig{};
  std::string latency;
  for (const char* key : {"Buffer Latency", "Sink Latency"})
    if (const std::size_t at = inputs.find(key); at != std::string::npos)
      latency += " " + inputs.substr(at, inputs.find('\n', at) - at) + ";";

  const pid_t paplay = server->spawn({"paplay", "-d", sink.name, samplePath()});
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
