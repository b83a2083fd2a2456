// How soon a control is heard and what playing costs on PipeWire, beside
// its own players, in one run on a private stack. Printed (and recorded as
// test properties), not asserted beyond every player playing.
//
// Latency, read from the sink as it plays (SinkListener): Play on an open
// stream to the first sound; Stop, a volume step and a balance step to the
// first change in level; pw-play and paplay (through pipewire-pulse) from
// their start to their first sound.
//
// Cost: the sample looped with all eight effects through our own client,
// against SoX's comparable chain piped to pw-cat at the same 10 ms latency;
// each player's CPU and pipewire's and pipewire-pulse's while it plays.
// A turn lasts VELMORA_CPU_SECONDS (default 1); for figures, in a Release
// build: VELMORA_CPU_SECONDS=10 build-release/velmora_e2e_tests --gtest_filter='PipeWireFigures*'
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "control_latency.h"
#include "pipewire_stack.h"
#include "platform/dsound.h"
#include "platform/platform_objects.h"
#include "sox_chain.h"
#include "support/support.h"

namespace velmora::test {
namespace {

namespace ds = velmora::ds;
namespace dsp = velmora::dsp;
using namespace std::chrono_literals;

double secondsPerTurn() {
  const char* v = std::getenv("VELMORA_CPU_SECONDS");
  const double s = v ? std::atof(v) : 1.0;
  return s > 0 ? s : 1.0;
}

TEST(PipeWireFigures, LatencyAndCostBesidePipeWiresOwnPlayers) {
  if (kUnderThreadSanitizer) GTEST_SKIP() << "figures under ThreadSanitizer say nothing";
  PipeWireStack stack;
  VELMORA_REQUIRE_PIPEWIRE(stack);
  SinkListener listener(stack, "capture", 48000);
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
  ControlFigures controls;
  measureControls(*buffer, listener, figureTrials(), controls);
  if (HasFatalFailure()) return;
  Figure pwPlay, paplay;
  for (int k = 0; k < 5; ++k) {
    measureStarts(listener, 1, pwPlay, [&] { return stack.spawn({"pw-play", "--target", "capture", tone}); });
    measureStarts(listener, 1, paplay, [&] { return stack.spawn({"paplay", "-d", "capture", tone}); });
    if (HasFatalFailure()) return;
  }
  auto& [play, stop, volume, balance] = controls;
  ASSERT_FALSE(play.ms.empty()) << "no Play was heard";
  std::printf("On PipeWire, ms from the call to the sink, median of each:\n");
  std::printf("  Play %.1f, Stop %.1f, volume %.1f, balance %.1f (%zu, %zu, %zu, %zu measured)\n", play.median(),
              stop.median(), volume.median(), balance.median(), play.ms.size(), stop.ms.size(), volume.ms.size(),
              balance.ms.size());
  std::printf("  pw-play from its start %.1f, paplay from its start %.1f\n", pwPlay.median(), paplay.median());
  RecordProperty("pipewirePlayMs", std::to_string(play.median()));
  RecordProperty("pipewireStopMs", std::to_string(stop.median()));
  RecordProperty("pipewireVolumeMs", std::to_string(volume.median()));

  // ---- cost
  const std::chrono::duration<double> turn(secondsPerTurn());
  struct Cost {
    double client = 0, pipewire = 0, pulse = 0;
  };
  auto measure = [&](const std::vector<pid_t>& clients) {
    std::this_thread::sleep_for(500ms);
    auto sum = [&] {
      double s = 0;
      for (pid_t p : clients) s += cpuSeconds(p);
      return s;
    };
    const double c0 = sum(), w0 = cpuSeconds(stack.pid(PipeWireStack::Pipewire)),
                 p0 = cpuSeconds(stack.pid(PipeWireStack::PipewirePulse));
    const auto start = Clock::now();
    std::this_thread::sleep_for(turn);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return Cost{100 * (sum() - c0) / s, 100 * (cpuSeconds(stack.pid(PipeWireStack::Pipewire)) - w0) / s,
                100 * (cpuSeconds(stack.pid(PipeWireStack::PipewirePulse)) - p0) / s};
  };
  listener.stop();  // the recorder is not part of either player's cost
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> sample;
  ASSERT_TRUE(device->CreateSoundBufferFromFile(samplePath(), desc, sample).ok());
  std::vector<ds::EffectDescriptor> chain;
  for (const dsp::EffectDescription& fx : dsp::allEffects()) chain.push_back({0, 0, fx.classId, 0, 0});
  std::vector<std::int32_t> results(chain.size());
  ASSERT_TRUE(sample->SetFX(static_cast<std::int32_t>(chain.size()), chain.data(), results.data()).ok());
  ASSERT_TRUE(sample->Play(ds::DSBPLAY_LOOPING).ok());
  const Cost ours = measure({getpid()});
  ASSERT_TRUE(sample->Stop().ok());

  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  std::vector<std::string> sox = {"sox", "-q", samplePath(), "-t",     "raw", "-e", "floating-point",
                                  "-b",  "32", "-",          "repeat", "-"};
  sox.insert(sox.end(), kSoxChain.begin(), kSoxChain.end());
  const pid_t soxPid = stack.spawn(sox, ends[1]);
  close(ends[1]);
  const pid_t catPid = stack.spawn({"pw-cat", "--playback", "--target", "capture", "--latency=10ms", "--rate", "44100",
                                    "--channels", "2", "--format", "f32", "-"},
                                   -1, ends[0]);
  close(ends[0]);
  ASSERT_GT(soxPid, 0);
  ASSERT_GT(catPid, 0);
  const Cost peer = measure({soxPid, catPid});
  const bool peerPlayed = waitpid(catPid, nullptr, WNOHANG) == 0;
  kill(soxPid, SIGTERM);
  kill(catPid, SIGTERM);
  reap(soxPid, 2s);
  reap(catPid, 2s);
  EXPECT_TRUE(peerPlayed) << "pw-cat ended early: " << stack.log();
  std::printf("On PipeWire, CPU as a share of one core (%%) over %.1f s, client / pipewire / pipewire-pulse:\n",
              turn.count());
  std::printf("  velmora, 8 effects, own client     %6.2f %6.2f %6.2f\n", ours.client, ours.pipewire, ours.pulse);
  std::printf("  sox, 8 effects | pw-cat, 10 ms     %6.2f %6.2f %6.2f\n", peer.client, peer.pipewire, peer.pulse);
  std::printf("  velmora / peer: client %.2f, pipewire %.2f\n", ours.client / peer.client,
              ours.pipewire / peer.pipewire);
  RecordProperty("pipewireClientPct", std::to_string(ours.client));
  RecordProperty("pipewireServerPct", std::to_string(ours.pipewire));
  RecordProperty("pwCatClientPct", std::to_string(peer.client));
  RecordProperty("pwCatServerPct", std::to_string(peer.pipewire));
  EXPECT_GT(ours.client, 0);
}

}  // namespace
}  // namespace velmora::test
