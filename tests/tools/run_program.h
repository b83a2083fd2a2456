// Runs a program of the build as a child process and collects what it said.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

extern char** environ;

namespace velmora::test {

struct ProgramResult {
  int exitCode = -1;  // -1: did not start or did not exit normally
  std::string out, err;
};

inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where a child's standard streams go; empty stdoutPath: a file of our own.
struct Streams {
  std::string stdinPath = "/dev/null";
  std::string stdoutPath;
  bool ignoreHangup = false;  // the child starts with SIGHUP ignored (as under nohup)
  bool asNobody = false;      // when we are root: the child runs as nobody (setpriv)
};

// Starts buildDir()/program with `args`; stdout and stderr go to files
// (no pipes to deadlock on). Returns the child's pid, or -1.
inline pid_t startProgram(const std::string& program, const std::vector<std::string>& args, const Streams& streams,
                          const std::string& outPath, const std::string& errPath) {
  std::string path = buildDir() + "/" + program;
  std::vector<std::string> words;
  if (streams.asNobody && ::geteuid() == 0) {
    words = {"--reuid=65534", "--regid=65534", "--clear-groups", path};
    path = "/usr/bin/setpriv";
  }
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, streams.stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Every signal starts as the default, or SIGHUP ignored on request.
  sigset_t defaults;
  sigfillset(&defaults);
  if (streams.ignoreHangup) sigdelset(&defaults, SIGHUP);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  struct sigaction old {
  }, ignore{};
  ignore.sa_handler = SIG_IGN;
  if (streams.ignoreHangup) sigaction(SIGHUP, &ignore, &old);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  if (streams.ignoreHangup) sigaction(SIGHUP, &old, nullptr);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Waits for `pid`: its exit status, or -1 when it did not exit normally
// (then *signal, when given, is the signal that ended it).
inline int waitProgram(pid_t pid, int* signal = nullptr) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (signal) *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs buildDir()/program with `args` to its end and collects what it said.
inline ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                                const Streams& streams = {}) {
  const std::string dir = tempDir(), errPath = dir + "/stderr";
  const std::string outPath = streams.stdoutPath.empty() ? dir + "/stdout" : streams.stdoutPath;
  ProgramResult result;
  const pid_t pid = startProgram(program, args, streams, outPath, errPath);
  if (pid < 0) {
    result.err = "cannot start " + program;
    return result;
  }
  result.exitCode = waitProgram(pid);
  if (streams.stdoutPath.empty()) result.out = readText(outPath);
  result.err = readText(errPath);
  return result;
}

}  // namespace velmora::test
