#include "pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/platform_objects.h"
#include "support/support.h"

extern char** environ;

namespace velmora::test {

using namespace std::chrono_literals;

bool waitFor(Clock::duration bound, const std::function<bool()>& done) {
  for (const auto until = Clock::now() + bound; Clock::now() < until; std::this_thread::sleep_for(10ms))
    if (done()) return true;
  return done();
}

bool reap(pid_t pid, Clock::duration bound, int* status) {
  int s = 0;
  const bool ended = waitFor(bound, [&] { return waitpid(pid, &s, WNOHANG) == pid; });
  if (status) *status = s;
  return ended;
}

double cpuSeconds(pid_t pid) {
  // Each thread's time on a CPU in nanoseconds (the first field of its
  // schedstat), finer than the clock ticks of /proc/PID/stat.
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns;
  }
  return total / 1e9;
}

std::string writeTone(double seconds, int rateHz) {
  const std::string path = tempDir() + "/tone.wav";
  const long frames = static_cast<long>(seconds * rateHz);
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
  return a + " sink_properties=device.description=" + description;
}

PrivateServer::PrivateServer(std::vector<NullSink> sinks, std::vector<std::string> extraModules)
    : sinks_(std::move(sinks)), extraModules_(std::move(extraModules)) {
  char pattern[] = "/tmp/velmora-pulse-XXXXXX";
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
  return pid_ > 0 && waitFor(10s, [this] { return accepts(); });
}

std::string PrivateServer::address() const { return "unix:" + dir_ + "/native"; }

std::string PrivateServer::log() const {
  std::ifstream in(dir_ + "/server.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void PrivateServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(pid_, 5s);
  pid_ = 0;
  paused_ = false;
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
  const std::string out = dir_ + "/pactl.out";
  std::filesystem::remove(out);
  const pid_t p = spawn(all, out);
  int status = 0;
  if (p <= 0 || !reap(p, 10s, &status)) {
    if (p > 0) {
      ::kill(p, SIGKILL);
      reap(p, 1s);
    }
    return false;
  }
  if (output) {
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    *output = s.str();
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

pid_t PrivateServer::spawn(const std::vector<std::string>& args, const std::string& logPath, int stdoutFd,
                           const std::vector<std::string>& extraEnv) const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("PULSE_") && !v.starts_with("HOME=") && !v.starts_with("XDG_RUNTIME_DIR=")) env.emplace_back(v);
  }
  for (const std::string& v : {"PULSE_RUNTIME_PATH=" + dir_, "PULSE_STATE_PATH=" + dir_ + "/state", "HOME=" + dir_,
                               "XDG_RUNTIME_DIR=" + dir_, "PULSE_SERVER=" + address()})
    env.push_back(v);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = logPath.empty() ? dir_ + "/child.log" : logPath;
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

bool PrivateServer::accepts() const {
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s/native", dir_.c_str());
  const bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) close(s);
  return ok;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name)) {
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

Watchdog::Watchdog(pid_t server, Clock::duration bound)
    : server_(server), bound_(bound), deadline_(Clock::now() + bound), thread_([this] { watch(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Watchdog::step(const char* what) {
  std::lock_guard lock(mutex_);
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
      if (server_ > 0) {
        ::kill(server_, SIGCONT);
        ::kill(server_, SIGKILL);
      }
      std::_Exit(3);
    }
    wake_.wait_for(lock, 20ms);
  }
}

std::string outputGuid(ds::DirectX8& root, const std::string& description) {
  std::shared_ptr<ds::DirectSoundEnum8> list;
  std::int32_t count = 0;
  if (!root.GetDSEnum(list).ok() || !list->GetCount(count).ok()) return {};
  std::string guid;
  for (std::int32_t i = 2; i <= count && guid.empty(); ++i) {
    std::string shown;
    if (list->GetDescription(i, shown).ok() && shown == description) list->GetGuid(i, guid);
  }
  return guid;
}

std::string realOutputSystem() { return std::string(ds::realOutputSystem()) + ":"; }

}  // namespace velmora::test
