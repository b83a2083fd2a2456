// Starting, running and ending the helper processes of the end-to-end
// tests: sound servers, their command-line tools, recorders, the window in
// a process of its own. Each child gets the environment it is given, its
// output in a log file or a pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

using Clock = std::chrono::steady_clock;

// Polls `done` every 10 ms for up to `bound`.
bool waitFor(Clock::duration bound, const std::function<bool()>& done);

// Waits up to `bound` for a child to end; false when it did not. `status`
// gets its wait status.
bool reap(pid_t pid, Clock::duration bound, int* status = nullptr);

// SIGKILL, and waits for it; nothing when pid <= 0.
void killAndReap(pid_t pid);

// This process's environment without the variables whose "NAME=" begins
// with one of `drop`, and with `add` after it.
std::vector<std::string> environmentWith(const std::vector<std::string_view>& drop,
                                         const std::vector<std::string>& add);

struct Child {
  std::vector<std::string> args;  // the program (looked up in PATH) and its arguments
  std::vector<std::string> env;   // its whole environment
  std::string log;                // where its output goes (appended), or its errors when stdoutFd >= 0
  int stdoutFd = -1;              // its standard output, when >= 0
  int stdinFd = -1;               // its standard input, when >= 0
};

// Starts the child; its pid, or -1 when it could not start.
pid_t spawn(const Child& child);

// Runs the child to its end, reading its standard output into `output`
// (its errors go to its log); true when it ended with status 0 within
// `bound`. A child that does not end by then is killed.
bool runToEnd(Child child, std::string* output = nullptr, Clock::duration bound = std::chrono::seconds(10));

// True when a stream socket at `path` accepts a connection.
bool socketAccepts(const std::string& path);

// The text of a file, empty when there is none.
std::string readText(const std::string& path);

}  // namespace velmora::test
