// A PipeWire stack of one test's own: pipewire, wireplumber and
// pipewire-pulse on a session bus of their own, all in one folder (the same
// set-up as scripts/pipewire.sh), with null sinks that outlive
// pipewire-pulse. The test process is pointed at it through its runtime
// folder (and VELMORA_AUDIO=pipewire) for the rest of its life, so a test
// using it runs in a process of its own (ctest runs every test alone).
#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "pulse_server.h"

namespace velmora::test {

struct PwSink {
  std::string name = "capture";
  std::string description = "Capture";
  int rateHz = 48000;
  std::string positions = "FL FR";  // its channels
  int channels() const;
};

class PipeWireStack {
 public:
  enum Part { Pipewire, Wireplumber, PipewirePulse };

  explicit PipeWireStack(std::vector<PwSink> sinks = {PwSink{}});
  ~PipeWireStack();
  PipeWireStack(const PipeWireStack&) = delete;
  PipeWireStack& operator=(const PipeWireStack&) = delete;

  bool ready() const { return ready_; }
  std::string log() const;
  pid_t pid(Part part) const { return pids_[part]; }
  const std::string& dir() const { return dir_; }

  // SIGKILL and a fresh start of one part; pipewire takes the other two
  // (and the sinks, which live in it) with it, and all come back;
  // wireplumber takes the sinks with it, as a desktop's session manager
  // takes its devices' nodes, and they come back with it.
  bool restart(Part part);
  // SIGKILL to all three parts, until a restart(Pipewire).
  void stop();
  bool addSink(const PwSink& sink);
  bool removeSink(const std::string& name);
  bool setDefault(const std::string& name);
  // True when a stream of ours (node "Velmora") is in the graph and the
  // graph runs it (its node's state is "running"; a resting one is not).
  bool ourStream();

  // Starts a program in this stack's environment; its standard output goes
  // to `stdoutFd` when >= 0, else with its errors to the stack's log; its
  // standard input comes from `stdinFd` when >= 0; `extraEnv` is added to
  // its environment.
  pid_t spawn(const std::vector<std::string>& args, int stdoutFd = -1, int stdinFd = -1,
              const std::vector<std::string>& extraEnv = {}) const;
  // Runs a program to its end (10 s at most); true when it ended well.
  bool run(const std::vector<std::string>& args, std::string* output = nullptr) const;

 private:
  bool startPart(Part part);
  void killPart(Part part);
  std::vector<std::string> environment() const;

  std::vector<PwSink> sinks_;
  std::string dir_;
  pid_t bus_ = -1;
  std::array<pid_t, 3> pids_{-1, -1, -1};
  bool ready_ = false;
};

// Skips (or under CI fails) when the stack did not start.
#define VELMORA_REQUIRE_PIPEWIRE(stack)                                                        \
  do {                                                                                         \
    if (!(stack).ready()) {                                                                    \
      const std::string why_ = "no private PipeWire stack could be started: " + (stack).log(); \
      const char* ci_ = std::getenv("CI");                                                     \
      if (ci_ && *ci_) FAIL() << why_;                                                         \
      GTEST_SKIP() << why_;                                                                    \
    }                                                                                          \
  } while (0)

// Reads a sink as it plays, through pw-record into a pipe: every frame and
// the time each block arrived, so that the moment a sound reached the sink
// is known.
class SinkListener {
 public:
  SinkListener(const PipeWireStack& stack, const std::string& sink, int rateHz, int channels = 2);
  // Reads what `spawnRecorder` starts: a recorder of the sink that writes
  // raw float frames to the descriptor it is given (parec on PulseAudio).
  SinkListener(const std::function<pid_t(int stdoutFd)>& spawnRecorder, int rateHz, int channels = 2);
  ~SinkListener();
  SinkListener(const SinkListener&) = delete;
  SinkListener& operator=(const SinkListener&) = delete;
  bool started() const { return pid_ > 0; }
  void stop();

  // When the first sound (after 20 ms of silence, or at the start) came
  // after `t`; false when none did.
  bool onsetAfter(Clock::time_point t, Clock::time_point& onset, long* frame = nullptr);
  std::vector<float> frames();  // all so far, interleaved
  // When frame `frame` reached the sink, from the arrival of its block.
  Clock::time_point timeOf(long frame);
  // The first frame that reached the sink after `t`.
  long frameAt(Clock::time_point t);

 private:
  void keepUp(pid_t recorder);
  void read();

  const int rate_;
  const int channels_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::mutex mutex_;
  std::vector<float> samples_;
  std::vector<std::pair<long, Clock::time_point>> onsets_;
  std::vector<std::pair<long, Clock::time_point>> blocks_;  // each block's first frame and when it ended
  std::thread thread_;
};

}  // namespace velmora::test
