/*
 * Starts helper processes and waits for them by polling, so that no wait on a child or server is
 * open-ended. spawn hands back a pid which the caller must later collect through reap or
 * killAndReap, while runToEnd does both ends itself around a pipe. reap is built on waitFor, the
 * same loop callers can put around socketAccepts to wait for a server.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace velmora::test {

using namespace std::chrono_literals;

bool waitFor(Clock::duration bound, const std::function<bool()>& done) {
  for (const auto until = Clock::now() + bound; Clock::now() < until; std::this_thread::sleep_for(10ms))
    if (done()) return true;
  // One last check, so a condition met during the final sleep still counts and a zero bound tests
  // once.
  return done();
}

bool reap(pid_t pid, Clock::duration bound, int* status) {
  int s = 0;
  // WNOHANG makes waitpid return 0 while the child still runs, which keeps the poll going.
  const bool ended = waitFor(bound, [&] { return waitpid(pid, &s, WNOHANG) == pid; });
  if (status) *status = s;
  return ended;
}

void killAndReap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  reap(pid, 5s);
}

std::vector<std::string> environmentWith(const std::vector<std::string_view>& drop,
                                         const std::vector<std::string>& add) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    bool dropped = false;
    // Matches from the start of the whole NAME=value text: "HOME=" drops HOME=/root but keeps
    // HOMEDIR=/x.
    for (std::string_view d : drop) dropped |= v.starts_with(d);
    if (!dropped) env.emplace_back(v);
  }
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

pid_t spawn(const Child& child) {
  if (child.args.empty()) return -1;
  std::vector<char*> argv, envp;
  // The pointers borrow the strings in child, which must stay unchanged until posix_spawnp
  // returns.
  for (const std::string& a : child.args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : child.env) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (child.stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, child.stdinFd, 0);
  const char* log = child.log.empty() ? "/dev/null" : child.log.c_str();
  if (child.stdoutFd >= 0) {
    // The copy made by dup2 loses close-on-exec, so a pipe opened with O_CLOEXEC reaches the child
    // only as its descriptor 1.
    posix_spawn_file_actions_adddup2(&actions, child.stdoutFd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, log, O_WRONLY | O_CREAT | O_APPEND, 0644);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

bool runToEnd(Child child, std::string* output, Clock::duration bound) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  child.stdoutFd = fds[1];
  const pid_t p = spawn(child);
  // With our copy of the write end left open, read would never report the end of the output.
  close(fds[1]);
  std::string out;
  char chunk[4096];
  // The output is read to its end (the program's end) within the bound.
  const auto until = Clock::now() + bound;
  // A blocking read on a silent child would keep the loop from checking its deadline.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  int status = 0;
  bool ended = false;
  while (p > 0 && Clock::now() < until) {
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      // End of output can come shortly before the exit itself, so the status still has to be
      // waited for.
      ended = reap(p, bound, &status);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  close(fds[0]);
  if (p > 0 && !ended) {
    ::kill(p, SIGKILL);
    reap(p, 1s);
    return false;
  }
  if (output) *output = out;
  return p > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool socketAccepts(const std::string& path) {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // A socket file left behind by a dead server refuses the connection, so this tells more than the
  // file's existence.
  const bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) close(s);
  return ok;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace velmora::test
