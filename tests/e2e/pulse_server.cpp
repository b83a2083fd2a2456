/*
 * Runs a throwaway PulseAudio server in its own temp folder and gives tests the helpers around it:
 * tones, CPU time, environment changes and a hang guard. The folder ties the server together:
 * socket, logs and the child programs' environment all derive from its path, so a restart keeps
 * the address. The constructor makes the folder and starts the server, and callers check ready()
 * before using it. A restart changes the pid, which a running Watchdog must then be told; its own
 * thread shares the deadline and step name with the test under one mutex.
 */
#include "pulse_server.h"

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/platform_objects.h"
#include "support/support.h"

namespace velmora::test {

using namespace std::chrono_literals;

double cpuSeconds(pid_t pid) {
  // Each thread's time on a CPU in nanoseconds (the first field of its
  // schedstat), finer than the clock ticks of /proc/PID/stat.
  double total = 0;
  // With the error code, a process that is already gone gives an empty listing and a total of 0
  // instead of an exception.
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    // A thread that ended after it was listed fails to read and adds nothing.
    if (in >> ns) total += ns;
  }
  return total / 1e9;
}

std::string writeTone(double seconds, int rateHz) {
  const std::string path = tempDir() + "/tone.wav";
  const long frames = static_cast<long>(seconds * rateHz);
  // Samples are interleaved: 1 s at 48000 Hz is 48000 frames, so 96000 floats.
  Wav w{rateHz, 2, std::vector<float>(2 * static_cast<std::size_t>(frames))};
  for (long i = 0; i < frames; ++i)
    w.samples[2 * i] = w.samples[2 * i + 1] =
        static_cast<float>(0.2 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rateHz));
  writeWav(path, w);
  return path;
}

std::string NullSink::moduleArguments() const {
  std::string a = "module-null-sink sink_name=" + name + " rate=" + std::to_string(rateHz) +
                  " channels=" + std::to_string(channels) + " format=float32le norewinds=1";
  if (!channelMap.empty()) a += " channel_map=" + channelMap;
  // The description goes in unquoted, so it must hold no spaces: PulseAudio splits module
  // arguments at them.
  return a + " sink_properties=device.description=" + description;
}

PrivateServer::PrivateServer(std::vector<NullSink> sinks, std::vector<std::string> extraModules)
    : sinks_(std::move(sinks)), extraModules_(std::move(extraModules)) {
  char pattern[] = "/tmp/velmora-pulse-XXXXXX";
  // mkdtemp fills in the array in place. If it fails, dir_ stays empty, no server is started and
  // the destructor removes nothing.
  if (const char* d = mkdtemp(pattern)) dir_ = d;
  if (!dir_.empty()) ready_ = start();
}

PrivateServer::~PrivateServer() {
  kill();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

bool PrivateServer::start() {
  std::vector<std::string> args = {
      "pulseaudio",       "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit",
      "--disable-shm=yes"};
  for (const NullSink& s : sinks_) {
    args.push_back("-L");
    args.push_back(s.moduleArguments());
  }
  for (const std::string& m : extraModules_) {
    args.push_back("-L");
    args.push_back(m);
  }
  // The socket last: once it accepts, the sinks are there.
  args.push_back("-L");
  args.push_back("module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1");
  pid_ = spawn(args, dir_ + "/server.log");
  // On a timeout pid_ stays set, so kill() still ends the late server.
  return pid_ > 0 && waitFor(10s, [this] { return socketAccepts(dir_ + "/native"); });
}

std::string PrivateServer::address() const { return "unix:" + dir_ + "/native"; }

std::string PrivateServer::log() const { return readText(dir_ + "/server.log"); }

void PrivateServer::kill() {
  // The guard matters beyond a repeated call: ::kill with pid 0 would signal the test's own
  // process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(pid_, 5s);
  pid_ = 0;
  paused_ = false;
  // A server ended by SIGKILL leaves its socket file behind, and start() uses the same path again.
  std::filesystem::remove(dir_ + "/native");
}

bool PrivateServer::restart() {
  kill();
  ready_ = start();
  return ready_;
}

void PrivateServer::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
  paused_ = true;
}

void PrivateServer::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
  paused_ = false;
}

bool PrivateServer::pactl(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> all{"pactl"};
  all.insert(all.end(), args.begin(), args.end());
  return runToEnd({all, environment(), dir_ + "/pactl.log"}, output);
}

std::vector<std::string> PrivateServer::environment(const std::vector<std::string>& extraEnv) const {
  std::vector<std::string> env =
      environmentWith({"PULSE_", "HOME=", "XDG_RUNTIME_DIR="},
                      {"PULSE_RUNTIME_PATH=" + dir_, "PULSE_STATE_PATH=" + dir_ + "/state", "HOME=" + dir_,
                       "XDG_RUNTIME_DIR=" + dir_, "PULSE_SERVER=" + address()});
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return env;
}

pid_t PrivateServer::spawn(const std::vector<std::string>& args, const std::string& logPath, int stdoutFd,
                           const std::vector<std::string>& extraEnv) const {
  // The qualifier is needed, as the member spawn hides the free function.
  return test::spawn({args, environment(extraEnv), logPath.empty() ? dir_ + "/child.log" : logPath, stdoutFd});
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    // Copied before setenv, which may invalidate the pointer from getenv.
    old_ = old;
    had_ = true;
  }
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_, old_.c_str(), 1);
  else
    unsetenv(name_);
}

// thread_ is declared last, so watch() starts only once the other members are initialised.
Watchdog::Watchdog(pid_t server, Clock::duration bound)
    : server_(server), bound_(bound), deadline_(Clock::now() + bound), thread_([this] { watch(); }) {}

Watchdog::~Watchdog() {
  {
    // The lock is released before join(), since watch() needs the mutex to see done_ and return.
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Watchdog::step(const char* what) {
  std::lock_guard lock(mutex_);
  // Only the pointer is kept, so the text must outlive the step.
  what_ = what;
  deadline_ = Clock::now() + bound_;
}

void Watchdog::server(pid_t pid) {
  std::lock_guard lock(mutex_);
  server_ = pid;
}

void Watchdog::watch() {
  std::unique_lock lock(mutex_);
  while (!done_) {
    if (Clock::now() > deadline_) {
      std::fprintf(stderr, "HUNG: \"%s\" took more than %.1f s\n", what_,
                   std::chrono::duration<double>(bound_).count());
      std::fflush(stderr);
      // _Exit runs no destructors, so the server has to be ended here.
      if (server_ > 0) {
        ::kill(server_, SIGCONT);
        ::kill(server_, SIGKILL);
      }
      std::_Exit(3);
    }
    // Waiting releases the mutex, which lets step() move the deadline. With a 2 s bound, a hang is
    // noticed about 20 ms after it at the latest.
    wake_.wait_for(lock, 20ms);
  }
}

std::string outputGuid(ds::DirectX8& root, const std::string& description) {
  std::shared_ptr<ds::DirectSoundEnum8> list;
  std::int32_t count = 0;
  if (!root.GetDSEnum(list).ok() || !list->GetCount(count).ok()) return {};
  std::string guid;
  // The first match ends the search, so of two outputs with the same description the lower entry
  // is taken.
  for (std::int32_t i = 2; i <= count && guid.empty(); ++i) {
    std::string shown;
    if (list->GetDescription(i, shown).ok() && shown == description) list->GetGuid(i, guid);
  }
  return guid;
}

std::string realOutputSystem() { return std::string(ds::realOutputSystem()) + ":"; }

}  // namespace velmora::test
