// The sound server under test: a private PulseAudio (PrivateServer) or a
// private PipeWire stack (PipeWireStack), as VELMORA_E2E_SERVER chooses
// ("pulse", the default, or "pipewire"). A test written against this runs
// unchanged on either; what it starts points this process at that server
// (and chooses our client for it) for the rest of its life, so a test using
// it runs in a process of its own (ctest runs every test alone).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pipewire_stack.h"
#include "process.h"
#include "pulse_server.h"

namespace velmora::test {

enum class ServerKind { Pulse, PipeWire };

// The server VELMORA_E2E_SERVER names; PulseAudio when it names none.
ServerKind serverUnderTest();
const char* serverName(ServerKind kind);  // "PulseAudio" or "PipeWire"

// A null sink.
struct Sink {
  std::string name = "velmora";
  std::string description = "Velmora_Test_Output";
  int rateHz = 48000;
  int channels = 2;
  // PipeWire's names of its channels: the usual layout for the count.
  std::string positions() const;
};

struct ServerOptions {
  // The sink suspends 1 s after its last stream leaves (PulseAudio's
  // module-suspend-on-idle); PipeWire's session manager takes its own few
  // seconds whatever this says.
  bool suspendSoon = false;
};

class SoundServer {
 public:
  // The server under test, started with `sinks` (the first one the default).
  static std::unique_ptr<SoundServer> start(std::vector<Sink> sinks = {Sink{}}, ServerOptions options = {});
  virtual ~SoundServer() = default;

  virtual ServerKind kind() const = 0;
  virtual bool ready() const = 0;
  virtual std::string log() const = 0;
  // The process that carries the sound (pulseaudio, or pipewire): the one
  // stopped by pause(), and whose CPU is the server's.
  virtual pid_t pid() const = 0;

  virtual void kill() = 0;     // SIGKILL to all of it, until restart()
  virtual bool restart() = 0;  // anew, with the sinks it started with
  virtual void pause() = 0;    // SIGSTOP: it holds its connections and never answers
  virtual void resume() = 0;   // SIGCONT

  virtual bool addSink(const Sink& sink) = 0;
  virtual bool removeSink(const std::string& name) = 0;
  virtual bool setDefault(const std::string& name) = 0;
  virtual bool suspendSink(const std::string& name, bool suspended) = 0;
  virtual bool sinkSuspended(const std::string& name) = 0;
  // How long after its last stream left a sink suspends.
  virtual Clock::duration suspendBound() const = 0;
  // True when a stream of ours plays on the server.
  virtual bool ourStream() = 0;

  // Starts a program in the server's environment with `extraEnv` added; its
  // standard output goes to `stdoutFd` when >= 0, else with its errors to
  // the server's log folder.
  virtual pid_t spawn(const std::vector<std::string>& args, int stdoutFd = -1,
                      const std::vector<std::string>& extraEnv = {}) const = 0;
  // Runs a program there to its end (10 s at most); true when it ended well.
  virtual bool run(const std::vector<std::string>& args, std::string* output = nullptr) const = 0;
  // A recorder of what `sink` plays, as float frames at `rateHz`: into the
  // WAV file `path`, or raw to its standard output when `path` is empty.
  virtual std::vector<std::string> recorder(const std::string& sink, int rateHz, int channels,
                                            const std::string& path = {}) const = 0;
  // Where the server's logs and files go.
  virtual std::string dir() const = 0;
};

// Records a sink into a WAV file until stopped (SIGINT: the recorder
// finishes the file's header).
class SinkRecording {
 public:
  SinkRecording(const SoundServer& server, const std::string& sink, const std::string& path, int rateHz,
                int channels = 2);
  ~SinkRecording();
  SinkRecording(const SinkRecording&) = delete;
  SinkRecording& operator=(const SinkRecording&) = delete;
  bool started() const { return pid_ > 0; }
  void stop();

 private:
  pid_t pid_ = -1;
};

// Reads a sink as it plays (SinkListener), through the server's recorder.
std::unique_ptr<SinkListener> listenTo(const SoundServer& server, const std::string& sink, int rateHz,
                                       int channels = 2);

// Skips (or under CI fails) when the server did not start.
#define VELMORA_REQUIRE_SERVER(server)                                                          \
  do {                                                                                          \
    if (!(server)->ready()) {                                                                   \
      const std::string why_ = std::string("no private ") + serverName((server)->kind()) +      \
                               " could be started: " + (server)->log();                         \
      const char* ci_ = std::getenv("CI");                                                      \
      if (ci_ && *ci_) FAIL() << why_;                                                          \
      GTEST_SKIP() << why_;                                                                     \
    }                                                                                           \
  } while (0)

}  // namespace velmora::test
