// A PulseAudio server of one test's own (the same command line as
// scripts/pulse.sh, in its own folder), for faults that must not touch the
// shared server: stopping it, killing and restarting it, removing its
// sinks. The engine's PulseAudio client is pointed at it with PULSE_SERVER,
// which it reads whenever it connects, so a test using it runs in a process
// of its own (ctest runs every test alone). Most tests reach it through
// sound_server.h, as the server under test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dsound.h"
#include "process.h"

#if defined(__SANITIZE_THREAD__)
#define VELMORA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORA_TSAN 1
#endif
#endif

namespace velmora::test {

// Under ThreadSanitizer the timing is not the program's own, and the window
// toolkit is not built for it.
#ifdef VELMORA_TSAN
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

// A null sink: its module arguments.
struct NullSink {
  std::string name = "velmora";
  std::string description = "Velmora_Test_Output";
  int rateHz = 48000;
  int channels = 2;
  std::string channelMap;  // empty: PulseAudio's default for the count
  std::string moduleArguments() const;
};

class PrivateServer {
 public:
  explicit PrivateServer(std::vector<NullSink> sinks = {NullSink{}}, std::vector<std::string> extraModules = {});
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  std::string address() const;  // for PULSE_SERVER
  std::string log() const;

  void kill();     // SIGKILL, and waits for it
  bool restart();  // a new server on the same address, with the same sinks
  void pause();    // SIGSTOP: it accepts connections and never answers
  void resume();   // SIGCONT

  // Runs pactl against this server; true when it ended well within 10 s.
  bool pactl(const std::vector<std::string>& args, std::string* output = nullptr);
  // Starts a program with this server's environment; its output goes to `logPath`
  // ("" for the server log folder's default), or to the pipe `stdoutFd` when >= 0.
  pid_t spawn(const std::vector<std::string>& args, const std::string& logPath, int stdoutFd = -1,
              const std::vector<std::string>& extraEnv = {}) const;
  const std::string& dir() const { return dir_; }
  // This process's environment pointed at this server, with `extraEnv` added.
  std::vector<std::string> environment(const std::vector<std::string>& extraEnv = {}) const;

 private:
  bool start();

  std::vector<NullSink> sinks_;
  std::vector<std::string> extraModules_;
  std::string dir_;
  pid_t pid_ = 0;
  bool ready_ = false;
  bool paused_ = false;
};

// Skips (or under CI fails) when the private server did not start.
#define VELMORA_REQUIRE_PRIVATE_SERVER(server)                                                     \
  do {                                                                                             \
    if (!(server).ready()) {                                                                       \
      const std::string why_ = "no private PulseAudio server could be started: " + (server).log(); \
      const char* ci_ = std::getenv("CI");                                                         \
      if (ci_ && *ci_) FAIL() << why_;                                                             \
      GTEST_SKIP() << why_;                                                                        \
    }                                                                                              \
  } while (0)

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Ends the program when a step takes longer than its bound: a hang is a
// failure, not a stuck CI job. The server is killed first.
class Watchdog {
 public:
  Watchdog(pid_t server, Clock::duration bound);
  ~Watchdog();
  void step(const char* what);
  void server(pid_t pid);

 private:
  void watch();

  pid_t server_;
  const Clock::duration bound_;
  std::mutex mutex_;
  std::condition_variable wake_;
  const char* what_ = "start";
  Clock::time_point deadline_;
  bool done_ = false;
  std::thread thread_;
};

// CPU time the threads of a process have used so far, in seconds.
double cpuSeconds(pid_t pid);

// The identifier of the output listed as `description` (entries 2 on), or
// an empty text when the root lists none such.
std::string outputGuid(ds::DirectX8& root, const std::string& description);

// How the real output's identifiers begin where the tests run: "pipewire:",
// "pulse:" or "sdl:", as the root chooses (ds::realOutputSystem()).
std::string realOutputSystem();

// A stereo 440 Hz tone of `seconds` at 0.2, as a float WAV in a temp folder.
std::string writeTone(double seconds, int rateHz = 48000);

}  // namespace velmora::test
