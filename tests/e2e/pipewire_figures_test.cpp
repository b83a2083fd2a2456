// How soon a control is heard and what playing costs on PipeWire, beside
// its own players, in one run on a private stack. Printed (and recorded as
// test properties), not asserted beyond every player playing.
//
// Latency, read from the sink as it plays (SinkListener): Play on an open
// stream to the first sound; Stop, a volume step and a balance step to the
// first change in level; pw-play and paplay (through pipewire-pulse) from
// their start to their first sound.
//
// Cost: the sample looped with all eight effects by the window (a copy of
// this program under xvfb-run, when there is one) and by this process's
// engine, both through our own client, against SoX's comparable chain piped
// to pw-cat at the same 10 ms latency; each player's CPU (by thread) and
// pipewire's and pipewire-pulse's while it plays, in alternating turns.
// A turn lasts VELMORA_CPU_SECONDS (default 1), VELMORA_CPU_ROUNDS rounds
// (default 1); for figures, in a Release build:
// VELMORA_CPU_SECONDS=10 VELMORA_CPU_ROUNDS=3 build-release/velmora_e2e_tests --gtest_filter='PipeWireFigures*'
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

// VELMORA_CPU_ROUNDS rounds of turns (default 1).
int roundsOfTurns() {
  const char* v = std::getenv("VELMORA_CPU_ROUNDS");
  return std::max(1, v ? std::atoi(v) : 1);
}

// Each thread's CPU time so far (schedstat, in seconds), by thread id, with its name.
std::map<int, std::pair<std::string, double>> threadSeconds(pid_t pid) {
  std::map<int, std::pair<std::string, double>> byId;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream stat(task.path() / "schedstat"), comm(task.path() / "comm");
    double ns = 0;
    std::string name;
    if (stat >> ns && std::getline(comm, name)) byId[std::atoi(task.path().filename().c_str())] = {name, ns / 1e9};
  }
  return byId;
}

// One player's share over its turns: its own processes, pipewire's and
// pipewire-pulse's time, and the first client's and pipewire's threads
// (by name; the main thread is "main").
struct Cost {
  double client = 0, pipewire = 0, pulse = 0, seconds = 0;
  std::map<std::string, double> threads;
  double pct(double cpu) const { return seconds > 0 ? 100 * cpu / seconds : 0; }
};

void measure(Cost& cost, const std::vector<pid_t>& clients, const PipeWireStack& stack,
             std::chrono::duration<double> turn) {
  std::this_thread::sleep_for(1500ms);  // started, and the stream of the turn before gone
  auto sum = [&] {
    double s = 0;
    for (pid_t p : clients) s += cpuSeconds(p);
    return s;
  };
  const pid_t pw = stack.pid(PipeWireStack::Pipewire), pulse = stack.pid(PipeWireStack::PipewirePulse);
  const auto threads0 = threadSeconds(clients.front()), server0 = threadSeconds(pw);
  const double c0 = sum(), w0 = cpuSeconds(pw), p0 = cpuSeconds(pulse);
  const auto start = Clock::now();
  std::this_thread::sleep_for(turn);
  cost.client += sum() - c0;
  cost.pipewire += cpuSeconds(pw) - w0;
  cost.pulse += cpuSeconds(pulse) - p0;
  cost.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  auto add = [&](const std::map<int, std::pair<std::string, double>>& before, pid_t pid, const std::string& prefix) {
    for (const auto& [tid, named] : threadSeconds(pid)) {
      const auto was = before.find(tid);
      const std::string name = prefix + (tid == pid ? std::string("main") : named.first);
      cost.threads[name] += named.second - (was == before.end() ? 0.0 : was->second.second);
    }
  };
  add(threads0, clients.front(), "");
  add(server0, pw, "pipewire:");
}

// The pid the window says once it plays ("ready <pid>"), read from `fd`; 0
// when it does not say so within `bound`.
pid_t readyPid(int fd, Clock::duration bound) {
  std::string said;
  const auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) return 0;
    if (c != '\n') {
      said += c;
      continue;
    }
    if (said.starts_with("ready ")) return static_cast<pid_t>(std::atoi(said.c_str() + 6));
    said.clear();
  }
  return 0;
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

  // ---- cost: each player alone in its turn, the turns alternating, so
  // that load from elsewhere on the machine falls on all of them alike.
  // The graph runs at the sink's rate for all of them, as on a desktop
  // whose sinks allow one rate: pw-cat's 44.1 kHz stream alone would move
  // it to 44.1 kHz (fewer cycles a second, the conversion in pipewire's
  // sink), ours never does. Both ask for 10 ms; PipeWire 0.3 runs 256
  // frames for either (a power of two).
  listener.stop();  // the recorder is not part of any player's cost
  ASSERT_TRUE(stack.run({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "48000"}));
  const std::chrono::duration<double> turn(secondsPerTurn());
  const int rounds = roundsOfTurns();
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> sample;
  ASSERT_TRUE(device->CreateSoundBufferFromFile(samplePath(), desc, sample).ok());
  std::vector<ds::EffectDescriptor> chain;
  for (const dsp::EffectDescription& fx : dsp::allEffects()) chain.push_back({0, 0, fx.classId, 0, 0});
  std::vector<std::int32_t> results(chain.size());
  ASSERT_TRUE(sample->SetFX(static_cast<std::int32_t>(chain.size()), chain.data(), results.data()).ok());

  Cost window, engine, peer;
  const bool withWindow = std::system("command -v xvfb-run >/dev/null 2>&1") == 0;
  auto playWindow = [&] {  // the window, as velmora runs it, on a display of its own
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t xvfb = stack.spawn({"env", "VELMORA_E2E_WINDOW=play", "QT_QPA_PLATFORM=xcb", "xvfb-run", "-a", "-s",
                                    "-screen 0 1024x768x24 -nolisten tcp", std::filesystem::read_symlink("/proc/self/exe")},
                                   out[1]);
    close(out[1]);
    ASSERT_GT(xvfb, 0);
    const pid_t pid = readyPid(out[0], 20s);
    close(out[0]);
    if (pid > 0) measure(window, {pid}, stack, turn);
    if (pid > 0) kill(pid, SIGTERM);
    const bool ended = reap(xvfb, 10s);
    if (!ended) kill(xvfb, SIGKILL), reap(xvfb, 2s);
    EXPECT_GT(pid, 0) << "the window did not start playing: " << stack.log();
  };
  auto playEngine = [&] {  // this process: the engine and our client, no window
    ASSERT_TRUE(sample->Play(ds::DSBPLAY_LOOPING).ok());
    measure(engine, {getpid()}, stack, turn);
    ASSERT_TRUE(sample->Stop().ok());
  };
  auto playPeer = [&] {  // SoX's chain at the sample's rate, pw-cat converting to the graph's
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    std::vector<std::string> sox = {"sox", "-q", samplePath(), "-t",     "raw", "-e", "floating-point",
                                    "-b",  "32", "-",          "repeat", "-"};
    sox.insert(sox.end(), kSoxChain.begin(), kSoxChain.end());
    const pid_t soxPid = stack.spawn(sox, ends[1]);
    close(ends[1]);
    const pid_t catPid = stack.spawn({"pw-cat", "--playback", "--target", "capture", "--latency=10ms", "--rate",
                                      "44100", "--channels", "2", "--format", "f32", "-"},
                                     -1, ends[0]);
    close(ends[0]);
    ASSERT_GT(soxPid, 0);
    ASSERT_GT(catPid, 0);
    measure(peer, {soxPid, catPid}, stack, turn);
    const bool peerPlayed = waitpid(catPid, nullptr, WNOHANG) == 0;
    kill(soxPid, SIGTERM);
    kill(catPid, SIGTERM);
    reap(soxPid, 2s);
    reap(catPid, 2s);
    EXPECT_TRUE(peerPlayed) << "pw-cat ended early: " << stack.log();
  };
  // Each round's ratios too: the turns of a round are close in time, so
  // their ratio holds up better than the totals' when the machine's load drifts.
  std::vector<double> windowClient, windowServer, engineClient, engineServer;
  for (int round = 0; round < rounds; ++round) {
    const Cost w0 = window, e0 = engine, p0 = peer;
    // Every other round the other way round, so that no player always follows the same one.
    if (round % 2 == 0) {
      if (withWindow) playWindow();
      playEngine();
      playPeer();
    } else {
      playPeer();
      playEngine();
      if (withWindow) playWindow();
    }
    if (HasFatalFailure()) return;
    const double peerClient = peer.client - p0.client, peerServer = peer.pipewire - p0.pipewire;
    const double peerSeconds = peer.seconds - p0.seconds;
    auto ratio = [&](const Cost& now, const Cost& before, double Cost::*part, double peerPart) {
      const double seconds = now.seconds - before.seconds;
      return seconds > 0 && peerPart > 0 ? ((now.*part - before.*part) / seconds) / (peerPart / peerSeconds) : 0.0;
    };
    if (withWindow) {
      windowClient.push_back(ratio(window, w0, &Cost::client, peerClient));
      windowServer.push_back(ratio(window, w0, &Cost::pipewire, peerServer));
    }
    engineClient.push_back(ratio(engine, e0, &Cost::client, peerClient));
    engineServer.push_back(ratio(engine, e0, &Cost::pipewire, peerServer));
  }
  stack.run({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "0"});

  std::printf("On PipeWire, CPU as a share of one core (%%), %d x %.1f s each, alternating; client / pipewire / "
              "pipewire-pulse:\n",
              rounds, turn.count());
  auto row = [](const char* name, const Cost& c) {
    if (c.seconds <= 0) return;
    std::printf("  %-36s %6.2f %6.2f %6.2f\n", name, c.pct(c.client), c.pct(c.pipewire), c.pct(c.pulse));
  };
  row("velmora window, 8 effects, own client", window);
  row("velmora engine, 8 effects, own client", engine);
  row("sox, 8 effects | pw-cat, 10 ms", peer);
  auto threads = [](const char* name, const Cost& c) {
    if (c.seconds <= 0) return;
    std::printf("  %s by thread:", name);
    for (const auto& [thread, t] : c.threads)
      if (t > 0) std::printf(" %s %.2f", thread.c_str(), c.pct(t));
    std::printf("\n");
  };
  threads("window", window);
  threads("engine", engine);
  threads("pw-cat", peer);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  if (window.seconds > 0)
    std::printf("  window / peer: client %.2f, pipewire %.2f (median of the rounds' %.2f, %.2f)\n",
                window.pct(window.client) / peer.pct(peer.client), window.pct(window.pipewire) / peer.pct(peer.pipewire),
                median(windowClient), median(windowServer));
  std::printf("  engine / peer: client %.2f, pipewire %.2f (median of the rounds' %.2f, %.2f)\n",
              engine.pct(engine.client) / peer.pct(peer.client), engine.pct(engine.pipewire) / peer.pct(peer.pipewire),
              median(engineClient), median(engineServer));
  RecordProperty("pipewireClientPct", std::to_string(engine.pct(engine.client)));
  RecordProperty("pipewireServerPct", std::to_string(engine.pct(engine.pipewire)));
  RecordProperty("pipewireWindowPct", std::to_string(window.pct(window.client)));
  RecordProperty("pipewireWindowServerPct", std::to_string(window.pct(window.pipewire)));
  RecordProperty("pwCatClientPct", std::to_string(peer.pct(peer.client)));
  RecordProperty("pwCatServerPct", std::to_string(peer.pct(peer.pipewire)));
  EXPECT_GT(engine.client, 0);
}

}  // namespace
}  // namespace velmora::test
