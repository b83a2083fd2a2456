// The output goes away while playing: the sound server is killed, or its
// only sink is removed. Nothing may hang or crash; the buffer stops, and the
// calls that need the output fail with DSERR_NODRIVER and say why.
//
// Each test starts a PulseAudio server of its own (the same command line as
// scripts/pulse.sh, in its own folder) and points SDL at it with
// PULSE_SERVER, which SDL reads when its audio starts; the shared server of
// the other end-to-end tests is left alone. A watchdog ends the program if
// any step takes longer than it may, so a hang shows as a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dsound.h"
#include "platform/engine.h"
#include "support/support.h"

extern char** environ;

namespace velmora::test {
namespace {

namespace ds = velmora::ds;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSinkDescription = "Velmora_Lost_Output";
constexpr auto kStartBound = 10s;   // the server starting
constexpr auto kNoticeBound = 3s;   // the engine noticing the loss
constexpr auto kStepBound = 10s;    // any single engine call or release

bool waitFor(Clock::duration bound, auto&& done) {
  for (const auto until = Clock::now() + bound; Clock::now() < until; std::this_thread::sleep_for(10ms))
    if (done()) return true;
  return done();
}

// Waits up to `bound` for a child to end; false when it did not.
bool reap(pid_t pid, Clock::duration bound) {
  int status = 0;
  return waitFor(bound, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
}

// A PulseAudio server of this test's own, with one null sink.
class PrivateServer {
 public:
  PrivateServer() {
    char pattern[] = "/tmp/velmora-lost-XXXXXX";
    if (const char* d = mkdtemp(pattern)) dir_ = d;
    if (dir_.empty()) return;
    pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                  "--disallow-exit", "--disable-shm=yes",
                  "-L", "module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1",
                  "-L", std::string("module-null-sink sink_name=lost rate=48000 channels=2 format=float32le "
                                    "norewinds=1 sink_properties=device.description=") + kSinkDescription},
                 dir_ + "/server.log");
    ready_ = pid_ > 0 && waitFor(kStartBound, [this] { return accepts(); });
  }
  ~PrivateServer() {
    kill();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  std::string address() const { return "unix:" + dir_ + "/native"; }
  std::string log() const {
    std::ifstream in(dir_ + "/server.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap(pid_, 5s);
    pid_ = 0;
  }

  // Runs pactl against this server; true when it ended well within the bound.
  bool pactl(const std::vector<std::string>& args) {
    std::vector<std::string> all{"pactl"};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t p = spawn(all, dir_ + "/pactl.log");
    int status = 0;
    if (p <= 0 || !waitFor(kStepBound, [&] { return waitpid(p, &status, WNOHANG) == p; })) {
      if (p > 0) {
        ::kill(p, SIGKILL);
        reap(p, 1s);
      }
      return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  // The child gets this folder as its home and runtime folder, and the
  // server's address; its output goes to `logPath`.
  pid_t spawn(const std::vector<std::string>& args, const std::string& logPath) const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("PULSE_") && !v.starts_with("HOME=") && !v.starts_with("XDG_RUNTIME_DIR=")) env.emplace_back(v);
    }
    for (const std::string& v : {"PULSE_RUNTIME_PATH=" + dir_, "PULSE_STATE_PATH=" + dir_ + "/state", "HOME=" + dir_,
                                 "XDG_RUNTIME_DIR=" + dir_, "PULSE_SERVER=" + address()})
      env.push_back(v);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
  }

  bool accepts() const {
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/native", dir_.c_str());
    const bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s >= 0) close(s);
    return ok;
  }

  std::string dir_;
  pid_t pid_ = 0;
  bool ready_ = false;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
      had_ = true;
    }
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Ends the program when a step takes longer than its bound: a hang is a
// failure, not a stuck CI job. The server is killed first.
class Watchdog {
 public:
  explicit Watchdog(pid_t server) : server_(server), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void step(const char* what) {
    std::lock_guard lock(mutex_);
    what_ = what;
    deadline_ = Clock::now() + kStepBound;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      if (Clock::now() > deadline_) {
        std::fprintf(stderr, "HUNG: \"%s\" took more than %lld s\n", what_,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStepBound).count()));
        if (server_ > 0) kill(server_, SIGKILL);
        std::_Exit(3);
      }
      wake_.wait_for(lock, 50ms);
    }
  }

  pid_t server_;
  std::mutex mutex_;
  std::condition_variable wake_;
  const char* what_ = "start";
  Clock::time_point deadline_ = Clock::now() + kStepBound;
  bool done_ = false;
  std::thread thread_;
};

enum class Loss { ServerKilled, SinkRemoved };

struct LossCase {
  const char* name;
  Loss loss;
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class OutputLost : public ::testing::TestWithParam<LossCase> {};

TEST_P(OutputLost, CallsFailPromptlyWithNoDriverAndNothingHangs) {
  PrivateServer server;
  if (!server.ready()) {
    const std::string why = "no private PulseAudio server could be started: " + server.log();
    const char* ci = std::getenv("CI");
    if (ci && *ci) FAIL() << why;
    GTEST_SKIP() << why;
  }
  ScopedEnv pulse("PULSE_SERVER", server.address());
  ScopedEnv driver("SDL_AUDIODRIVER", "pulseaudio");
  Watchdog watchdog(server.pid());
  const std::string wav = tempDir() + "/tone.wav";
  {
    Wav w{48000, 2, std::vector<float>(2 * 48000)};
    for (std::size_t i = 0; i < w.samples.size(); ++i)
      w.samples[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i / 2) / 48000));
    ASSERT_TRUE(writeWav(wav, w));
  }

  watchdog.step("opening the output");
  std::shared_ptr<ds::DirectX8> root;
  ASSERT_TRUE(ds::createDirectX8(root).ok());
  std::shared_ptr<ds::DirectSoundEnum8> list;
  ASSERT_TRUE(root->GetDSEnum(list).ok());
  std::string guid;
  std::int32_t count = 0;
  ASSERT_TRUE(list->GetCount(count).ok());
  for (std::int32_t i = 2; i <= count; ++i) {
    std::string description;
    if (list->GetDescription(i, description).ok() && description == kSinkDescription) list->GetGuid(i, guid);
  }
  ASSERT_FALSE(guid.empty()) << "the output list does not show this test's server (was SDL's audio already "
                                "started in this program?)";
  std::shared_ptr<ds::DirectSound8> device;
  ASSERT_TRUE(root->DirectSoundCreate(guid, device).ok());
  ASSERT_TRUE(device->SetCooperativeLevel(0, ds::DSSCL_NORMAL).ok());
  ds::BufferDescription desc{};
  desc.lFlags = ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN | ds::DSBCAPS_CTRLFX;
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
  ASSERT_TRUE(device->CreateSoundBufferFromFile(wav, desc, buffer).ok());
  ASSERT_TRUE(buffer->Play(ds::DSBPLAY_LOOPING).ok());

  watchdog.step("playing");
  std::int32_t startAt = 0, at = 0;
  ASSERT_TRUE(buffer->GetCurrentPosition(startAt).ok());
  ASSERT_TRUE(waitFor(kNoticeBound, [&] { return buffer->GetCurrentPosition(at).ok() && at != startAt; }))
      << "the real output never pulled the sound";

  watchdog.step("losing the output");
  if (GetParam().loss == Loss::ServerKilled)
    server.kill();
  else
    ASSERT_TRUE(server.pactl({"unload-module", "module-null-sink"})) << server.log();

  watchdog.step("noticing the loss");
  const auto lostAt = Clock::now();
  ds::Status play;
  const bool noticed = waitFor(kNoticeBound, [&] {
    play = buffer->Play(ds::DSBPLAY_LOOPING);
    return play.failed();
  });
  ASSERT_TRUE(noticed) << "Play still succeeds " << std::chrono::duration<double>(kNoticeBound).count()
                       << " s after the output went away";
  std::printf("The loss was noticed after %.0f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - lostAt).count());
  EXPECT_EQ(play.code, ds::DSERR_NODRIVER) << ds::resultName(play.code);
  EXPECT_NE(play.reason.find("the output device was lost"), std::string::npos) << play.reason;

  watchdog.step("calls after the loss");
  std::int32_t status = -1;
  EXPECT_TRUE(buffer->GetStatus(status).ok());
  EXPECT_EQ(status, 0) << "the buffer still says it plays";
  EXPECT_TRUE(buffer->Stop().ok());
  EXPECT_TRUE(buffer->GetCurrentPosition(at).ok());
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> another;
  ds::BufferDescription desc2{};
  const ds::Status create = device->CreateSoundBufferFromFile(wav, desc2, another);
  EXPECT_EQ(create.code, ds::DSERR_NODRIVER) << create.reason;
  EXPECT_NE(create.reason.find("the output device was lost"), std::string::npos) << create.reason;
  EXPECT_FALSE(another);
  const ds::Status level = device->SetCooperativeLevel(0, ds::DSSCL_NORMAL);
  EXPECT_EQ(level.code, ds::DSERR_NODRIVER) << level.reason;

  watchdog.step("opening the lost output again");
  std::shared_ptr<ds::DirectSound8> again;
  const ds::Status reopen = root->DirectSoundCreate(guid, again);
  EXPECT_EQ(reopen.code, ds::DSERR_NODRIVER) << reopen.reason;
  EXPECT_FALSE(again);
  watchdog.step("listing the outputs after the loss");
  std::shared_ptr<ds::DirectSoundEnum8> after;
  EXPECT_TRUE(root->GetDSEnum(after).ok());

  watchdog.step("releasing the buffer");
  buffer.reset();
  watchdog.step("releasing the device");
  device.reset();
  watchdog.step("releasing the root");
  list.reset();
  after.reset();
  root.reset();
  watchdog.step("done");
}

INSTANTIATE_TEST_SUITE_P(Losses, OutputLost,
                         ::testing::Values(LossCase{"ServerKilled", Loss::ServerKilled},
                                           LossCase{"SinkRemoved", Loss::SinkRemoved}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::test
