// What playing costs, beside its peers, in one run on the same machine: the
// sample looped with all eight effects through the real output into the
// private PulseAudio server, against SoX's comparable chain piped to pacat,
// the same through pacat with the server buffer our output asks for and
// through pacat with a buffer as short as the one our output keeps (it
// holds back part of what the server asks for, which pacat does not: pacat
// needs 5 ms requests to hold as little), paplay of the plain sample, and the server with nobody playing. Each takes
// its turn alone, so that the server's time in a turn is what it spends on
// that player; the turns alternate, so that load from elsewhere on the
// machine falls on all of them alike. CPU times come from /proc.
//
// The figures are printed (and recorded as test properties); the test
// asserts only that every player played throughout. A turn lasts
// VELMORA_CPU_SECONDS in all (default 1: a quick check); for figures:
//
//   source scripts/pulse.sh   # in a shell of its own: the private server
//   VELMORA_CPU_SECONDS=10 build-release/velmora_e2e_tests --gtest_filter='CpuFigures*'
//
// SoX gets the sample at its own rate and the server converts it; Velmora
// converts to the sink's rate itself.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture.h"
#include "platform/dsound.h"
#include "platform/platform_objects.h"
#include "platform/pulse_output.h"
#include "pulse_server.h"
#include "sound_server.h"
#include "sox_chain.h"
#include "support/support.h"

namespace velmora::test {
namespace {

namespace ds = velmora::ds;
namespace dsp = velmora::dsp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSettle = 500ms;  // after a player starts, before its turn is measured
// pacat's buffer and period when it holds what our output holds on average
// (about 10 ms): the server then keeps 7.5-12.5 ms of it.
constexpr const char* kSameHeldLatencyMs = "15";
constexpr const char* kSameHeldProcessMs = "5";

// CPU time of a process so far, in seconds: the run time of each of its
// threads (/proc/PID/task/TID/schedstat, nanoseconds).
double cpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return 0;
  double total = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) * 1e-9;
  }
  closedir(dir);
  return total;
}

// What a thread has had so far: its run time (schedstat, exact), the parts
// of it the kernel's ticks saw in user and in kernel mode (stat), and how
// often it was switched out (status: a wait that ended, or a preemption).
struct ThreadTimes {
  double seconds = 0, userTicks = 0, kernelTicks = 0, switches = 0;
  ThreadTimes& operator+=(const ThreadTimes& o) {
    seconds += o.seconds;
    userTicks += o.userTicks;
    kernelTicks += o.kernelTicks;
    switches += o.switches;
    return *this;
  }
  ThreadTimes operator-(const ThreadTimes& o) const {
    return {seconds - o.seconds, userTicks - o.userTicks, kernelTicks - o.kernelTicks, switches - o.switches};
  }
};

ThreadTimes threadTimes(const std::string& task) {
  ThreadTimes t;
  unsigned long long ns = 0;
  if (std::ifstream in(task + "/schedstat"); in >> ns) t.seconds = static_cast<double>(ns) * 1e-9;
  std::ifstream statFile(task + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  if (const std::size_t close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i) {  // utime and stime are fields 14 and 15
      if (i == 14) t.userTicks = std::atof(field.c_str());
      if (i == 15) t.kernelTicks = std::atof(field.c_str());
    }
  }
  std::ifstream status(task + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
      t.switches += std::atof(line.substr(line.find(':') + 1).c_str());
  return t;
}

// Each thread of a process so far, by thread name (threads of the same
// name add up).
std::map<std::string, ThreadTimes> timesByThread(pid_t pid) {
  std::map<std::string, ThreadTimes> byName;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return byName;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + e->d_name;
    std::ifstream comm(task + "/comm");
    std::string name;
    if (std::getline(comm, name)) byName[name] += threadTimes(task);
  }
  closedir(dir);
  return byName;
}

// The private server: the pulseaudio process whose command line names the
// socket in PULSE_SERVER ("unix:/path/native"); 0 when there is none.
pid_t soundServerPid() {
  const char* server = std::getenv("PULSE_SERVER");
  if (!server) return 0;
  std::string socket = server;
  if (socket.starts_with("unix:")) socket = socket.substr(5);
  DIR* dir = opendir("/proc");
  pid_t found = 0;
  while (const dirent* e = dir ? readdir(dir) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::stringstream text;
    text << in.rdbuf();
    const std::string cmdline = text.str();
    if (cmdline.find("pulseaudio") != std::string::npos && cmdline.find("socket=" + socket) != std::string::npos) {
      found = pid;
      break;
    }
  }
  if (dir) closedir(dir);
  return found;
}

// Starts `argv` with standard input and output as given (-1: none),
// its errors to /dev/null; -1 when it cannot be started. The peers get
// libpulse's defaults, whatever PULSE_LATENCY_MSEC the caller has.
pid_t spawn(const std::vector<std::string>& argv, int in = -1, int out = -1) {
  return test::spawn({argv, environmentWith({"PULSE_LATENCY_MSEC="}, {}), "/dev/null", out, in});
}

bool running(pid_t pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

void end(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// One player's share: CPU of its own processes and of the server, over the
// time measured, as a share of one core (%).
struct Share {
  double client = 0, server = 0, seconds = 0;
  std::map<std::string, ThreadTimes> clientThreads;  // the first client's, by name
  double clientPct() const { return seconds > 0 ? 100 * client / seconds : 0; }
  double serverPct() const { return seconds > 0 ? 100 * server / seconds : 0; }
};

// Measures `clients` and the server for `length`; calls `check` every 100 ms.
template <typename Check>
void measure(Share& share, const std::vector<pid_t>& clients, pid_t server, std::chrono::duration<double> length,
             Check check) {
  std::this_thread::sleep_for(kSettle);
  auto cpu = [&] {
    double sum = 0;
    for (pid_t p : clients) sum += cpuSeconds(p);
    return sum;
  };
  const double client0 = cpu(), server0 = cpuSeconds(server);
  const auto threads0 = clients.empty() ? std::map<std::string, ThreadTimes>{} : timesByThread(clients[0]);
  const auto start = Clock::now();
  while (Clock::now() - start < length) {
    std::this_thread::sleep_for(std::min<std::chrono::duration<double>>(100ms, length));
    check();
  }
  const std::chrono::duration<double> spent = Clock::now() - start;
  share.client += cpu() - client0;
  if (!clients.empty())
    for (const auto& [name, t] : timesByThread(clients[0]))
      share.clientThreads[name] += t - (threads0.count(name) ? threads0.at(name) : ThreadTimes{});
  share.server += cpuSeconds(server) - server0;
  share.seconds += spent.count();
}

double secondsPerTurn() {
  const char* v = std::getenv("VELMORA_CPU_SECONDS");
  const double s = v ? std::atof(v) : 1.0;
  return s > 0 ? s : 1.0;
}

TEST(CpuFigures, EachPlayerPlaysItsTurnAndTheCostIsPrinted) {
  if (serverUnderTest() == ServerKind::PipeWire)
    GTEST_SKIP() << "PulseAudio's figures, beside pacat and paplay: on PipeWire, PipeWireFigures measures the cost "
                    "beside pw-cat";
  VELMORA_REQUIRE_SOUND_SERVER();
  const pid_t server = soundServerPid();
  ASSERT_GT(server, 0) << "no pulseaudio process serves " << std::getenv("PULSE_SERVER");

  const double total = secondsPerTurn();
  const int rounds = std::max(1, static_cast<int>(total / 5));
  const std::chrono::duration<double> turn(total / rounds);

  // paplay gets the sample repeated to outlast its turn.
  const std::string longSample = tempDir() + "/long.wav";
  const int repeats = static_cast<int>(std::ceil((turn.count() + 2) / 10.0));
  {
    const pid_t sox = spawn({"sox", samplePath(), longSample, "repeat", std::to_string(repeats)});
    ASSERT_GT(sox, 0) << "cannot run sox";
    int status = 0;
    waitpid(sox, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sox could not write " << longSample;
  }

  std::shared_ptr<ds::DirectX8> root;
  ASSERT_TRUE(ds::createDirectX8(root).ok());
  const std::string guid = outputGuid(*root, "Capture");
  ASSERT_FALSE(guid.empty()) << "no output \"Capture\"";
  std::vector<ds::EffectDescriptor> chain;
  for (const dsp::EffectDescription& fx : dsp::allEffects()) chain.push_back({0, 0, fx.classId, 0, 0});
  ASSERT_EQ(chain.size(), 8u);

  Share velmora, soxPacat, soxPacatOurBuffer, soxPacatOurHeld, paplay, idle;
  for (int round = 0; round < rounds; ++round) {
    {  // Velmora, on a device of its own that is gone before the next turn.
      std::shared_ptr<ds::DirectSound8> device;
      const ds::Status opened = root->DirectSoundCreate(guid, device);
      ASSERT_TRUE(opened.ok()) << opened.reason;
      ds::BufferDescription desc{};
      desc.lFlags = ds::DSBCAPS_CTRLFX | ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN;
      std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
      ASSERT_TRUE(device->CreateSoundBufferFromFile(samplePath(), desc, buffer).ok());
      std::vector<std::int32_t> results(chain.size());
      ASSERT_TRUE(buffer->SetFX(static_cast<std::int32_t>(chain.size()), chain.data(), results.data()).ok());
      ASSERT_TRUE(buffer->Play(ds::DSBPLAY_LOOPING).ok());
      std::set<std::int32_t> positions;
      bool playing = true;
      measure(velmora, {getpid()}, server, turn, [&] {
        std::int32_t status = 0, play = 0;
        playing &= buffer->GetStatus(status).ok() && status == (ds::DSBSTATUS_PLAYING | ds::DSBSTATUS_LOOPING);
        if (buffer->GetCurrentPosition(play).ok()) positions.insert(play);
      });
      EXPECT_TRUE(playing) << "the buffer stopped looping";
      EXPECT_GE(positions.size(), std::min<std::size_t>(5, static_cast<std::size_t>(turn / 100ms)))
          << "the play position did not move: the output is not pulling";
      EXPECT_TRUE(buffer->Stop().ok());
    }
    // sox | pacat, the sample at its own rate (the server converts it):
    // with libpulse's default buffer, and with the one our output asks for.
    for (Share* share : {&soxPacat, &soxPacatOurBuffer, &soxPacatOurHeld}) {
      int pipeEnds[2];
      ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
      std::vector<std::string> sox = {"sox", "-q", samplePath(), "-t", "raw", "-e", "floating-point", "-b", "32", "-"};
      sox.insert(sox.end(), {"repeat", "-"});
      sox.insert(sox.end(), kSoxChain.begin(), kSoxChain.end());
      std::vector<std::string> pacat = {"pacat",        "--raw",        "--format=float32le",
                                        "--rate=44100", "--channels=2", "--device=capture"};
      if (share == &soxPacatOurBuffer) {
        pacat.push_back("--latency-msec=" + std::string(ds::engine::kServerBufferMs));
        pacat.push_back("--process-time-msec=10");  // our period: the server asks for 10 ms at a time
      }
      if (share == &soxPacatOurHeld) {
        pacat.push_back("--latency-msec=" + std::string(kSameHeldLatencyMs));
        pacat.push_back("--process-time-msec=" + std::string(kSameHeldProcessMs));
      }
      const pid_t soxPid = spawn(sox, -1, pipeEnds[1]);
      const pid_t pacatPid = spawn(pacat, pipeEnds[0], -1);
      close(pipeEnds[0]);
      close(pipeEnds[1]);
      ASSERT_GT(soxPid, 0) << "cannot run sox";
      ASSERT_GT(pacatPid, 0) << "cannot run pacat";
      bool alive = true;
      measure(*share, {soxPid, pacatPid}, server, turn, [&] { alive &= running(soxPid) && running(pacatPid); });
      EXPECT_TRUE(alive) << "sox or pacat ended early";
      end(soxPid);
      end(pacatPid);
    }
    {  // paplay, no effects.
      const pid_t pid = spawn({"paplay", "--device=capture", longSample});
      ASSERT_GT(pid, 0) << "cannot run paplay";
      bool alive = true;
      measure(paplay, {pid}, server, turn, [&] { alive &= running(pid); });
      EXPECT_TRUE(alive) << "paplay ended early";
      end(pid);
    }
    measure(idle, {}, server, turn, [] {});  // the server on its own
  }

  std::printf("CPU, share of one core (%%), %d x %.1f s per player, alternating:\n", rounds, turn.count());
  std::printf("  %-34s %8s %8s\n", "", "client", "server");
  std::printf("  %-34s %8.2f %8.2f\n", "velmora, 8 effects", velmora.clientPct(), velmora.serverPct());
  std::printf("  %-34s %8.2f %8.2f\n", "sox, 8 effects | pacat", soxPacat.clientPct(), soxPacat.serverPct());
  const std::string ourBuffer = "sox, 8 effects | pacat, " + std::string(ds::engine::kServerBufferMs) + " ms";
  std::printf("  %-34s %8.2f %8.2f\n", ourBuffer.c_str(), soxPacatOurBuffer.clientPct(), soxPacatOurBuffer.serverPct());
  const std::string ourHeld =
      "sox, 8 effects | pacat, " + std::string(kSameHeldLatencyMs) + "/" + kSameHeldProcessMs + " ms";
  std::printf("  %-34s %8.2f %8.2f\n", ourHeld.c_str(), soxPacatOurHeld.clientPct(), soxPacatOurHeld.serverPct());
  std::printf("  %-34s %8.2f %8.2f\n", "paplay, no effects", paplay.clientPct(), paplay.serverPct());
  std::printf("  %-34s %8s %8.2f\n", "nobody playing", "-", idle.serverPct());
  std::printf("  velmora by thread:");
  for (const auto& [name, t] : velmora.clientThreads)
    if (t.seconds > 0) std::printf(" %s %.2f", name.c_str(), 100 * t.seconds / velmora.seconds);
  std::printf("\n");
  // The kernel's share is as its ticks saw it: a sample, good over seconds.
  for (const auto& [name, t] : velmora.clientThreads)
    if (t.seconds > 0 && t.switches > 0) {
      const double ticks = t.userTicks + t.kernelTicks;
      std::printf("    %s: %.0f switches/s, %.0f us a switch; kernel %.0f %% of its ticks (%.0f)\n", name.c_str(),
                  t.switches / velmora.seconds, 1e6 * t.seconds / t.switches,
                  ticks > 0 ? 100 * t.kernelTicks / ticks : 0.0, ticks);
    }
  const double clientRatio = velmora.client / soxPacat.client;
  const double serverRatio = velmora.server / soxPacat.server;
  std::printf("  velmora / (sox | pacat): client %.2f, server %.2f\n", clientRatio, serverRatio);
  std::printf("  velmora / (sox | pacat, %s ms): client %.2f, server %.2f\n", ds::engine::kServerBufferMs,
              velmora.client / soxPacatOurBuffer.client, velmora.server / soxPacatOurBuffer.server);
  std::printf("  velmora / (sox | pacat, %s/%s ms, as short as ours): client %.2f, server %.2f\n", kSameHeldLatencyMs,
              kSameHeldProcessMs, velmora.client / soxPacatOurHeld.client, velmora.server / soxPacatOurHeld.server);
  RecordProperty("velmoraClientPct", std::to_string(velmora.clientPct()));
  RecordProperty("velmoraServerPct", std::to_string(velmora.serverPct()));
  RecordProperty("soxPacatClientPct", std::to_string(soxPacat.clientPct()));
  RecordProperty("soxPacatServerPct", std::to_string(soxPacat.serverPct()));
  RecordProperty("soxPacatOurBufferClientPct", std::to_string(soxPacatOurBuffer.clientPct()));
  RecordProperty("soxPacatOurBufferServerPct", std::to_string(soxPacatOurBuffer.serverPct()));
  RecordProperty("soxPacatOurHeldClientPct", std::to_string(soxPacatOurHeld.clientPct()));
  RecordProperty("soxPacatOurHeldServerPct", std::to_string(soxPacatOurHeld.serverPct()));
  RecordProperty("paplayClientPct", std::to_string(paplay.clientPct()));
  RecordProperty("paplayServerPct", std::to_string(paplay.serverPct()));
  RecordProperty("idleServerPct", std::to_string(idle.serverPct()));
  EXPECT_GT(velmora.client, 0);
  EXPECT_GT(soxPacat.client, 0);
  std::remove(longSample.c_str());
}

}  // namespace
}  // namespace velmora::test
