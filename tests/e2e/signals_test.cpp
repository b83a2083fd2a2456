// SIGTERM, SIGINT and SIGHUP end the program as they end any desktop
// program: the window closes through its ordinary close and the process
// ends at once with status 0, before Create and after it, and also when the
// sound server has stopped answering. The window runs in a process of its
// own against a private server (the server under test, sound_server.h);
// its time from the signal to its end is printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "sound_server.h"
#include "support/support.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kExitBound = 5s;  // far beyond the expected; a program that waits on the server exceeds it

enum class Program { Velmora, WindowBeforeCreate, WindowAfterCreate, WindowAfterCreateServerStopped };

struct SignalCase {
  const char* name;
  int signal;
  Program program;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

// Reads what the child has written so far.
std::string drain(int fd) {
  std::string all;
  char chunk[256];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<std::size_t>(n));
  return all;
}

class QuitSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(QuitSignal, ClosesTheWindowAndEndsPromptly) {
  if (kUnderThreadSanitizer) GTEST_SKIP() << "the window's toolkit is not built for ThreadSanitizer";
  const SignalCase& c = GetParam();
  const auto server = SoundServer::start();
  VELMORA_REQUIRE_SERVER(server);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  fcntl(out[0], F_SETFL, O_NONBLOCK);

  pid_t child = -1;
  std::string said;
  if (c.program == Program::Velmora) {
    child = server->spawn({buildDir() + "/velmora"}, out[1]);
    close(out[1]);
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(1500ms);  // long enough for the window to be up and waiting
  } else {
    const char* mode = c.program == Program::WindowBeforeCreate ? "idle" : "create";
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    child = server->spawn({self}, out[1], {std::string("VELMORA_E2E_WINDOW=") + mode});
    close(out[1]);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(waitFor(10s,
                        [&] {
                          said += drain(out[0]);
                          return said.find("ready") != std::string::npos;
                        }))
        << "the window did not come up: " << said;
    std::this_thread::sleep_for(300ms);  // playing nothing, the device open
  }
  if (c.program == Program::WindowAfterCreateServerStopped) server->pause();

  const auto sent = Clock::now();
  ASSERT_EQ(kill(child, c.signal), 0);
  int status = 0;
  const bool ended = reap(child, kExitBound, &status);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  if (!ended) {
    kill(child, SIGKILL);
    reap(child, 2s);
  }
  said += drain(out[0]);
  close(out[0]);
  server->resume();
  ASSERT_TRUE(ended) << "still running " << std::chrono::duration<double>(kExitBound).count() << " s after "
                     << strsignal(c.signal);
  std::printf("%s: ended %.0f ms after the signal\n", c.name, ms);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  if (c.program != Program::Velmora) {
    EXPECT_NE(said.find("closed"), std::string::npos) << said;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignal,
                         ::testing::Values(SignalCase{"VelmoraTerm", SIGTERM, Program::Velmora},
                                           SignalCase{"BeforeCreateTerm", SIGTERM, Program::WindowBeforeCreate},
                                           SignalCase{"BeforeCreateInt", SIGINT, Program::WindowBeforeCreate},
                                           SignalCase{"BeforeCreateHup", SIGHUP, Program::WindowBeforeCreate},
                                           SignalCase{"AfterCreateTerm", SIGTERM, Program::WindowAfterCreate},
                                           SignalCase{"AfterCreateInt", SIGINT, Program::WindowAfterCreate},
                                           SignalCase{"AfterCreateHup", SIGHUP, Program::WindowAfterCreate},
                                           SignalCase{"ServerStoppedTerm", SIGTERM,
                                                      Program::WindowAfterCreateServerStopped}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::test
