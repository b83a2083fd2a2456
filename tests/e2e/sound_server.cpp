/*
 * Puts a private PulseAudio and a private PipeWire stack behind one interface, so that tests drive
 * either without knowing which. An environment variable picks the kind in start(), which turns the
 * list of sinks into that server's own description of them before bringing it up. Control of a
 * running server goes through pactl or the PipeWire stack's own calls, and questions about sinks
 * and streams are answered by reading text listings. Recordings and listeners ask the server for a
 * recorder command line and spawn it in that server's environment, so the server has to be ready
 * first.
 */
#include "sound_server.h"

#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <sstream>

namespace velmora::test {

using namespace std::chrono_literals;

ServerKind serverUnderTest() {
  // The match is exact and case-sensitive: unset, empty, "PipeWire" or a misspelling all give
  // PulseAudio.
  const char* chosen = std::getenv("VELMORA_E2E_SERVER");
  return chosen && std::strcmp(chosen, "pipewire") == 0 ? ServerKind::PipeWire : ServerKind::Pulse;
}

const char* serverName(ServerKind kind) { return kind == ServerKind::PipeWire ? "PipeWire" : "PulseAudio"; }

std::string Sink::positions() const {
  switch (channels) {
    case 1: return "MONO";
    case 2: return "FL FR";
    case 6: return "FL FR FC LFE RL RR";
  }
  // Counts without a layout above get numbered names: 4 gives "AUX0 AUX1 AUX2 AUX3", and 0 an
  // empty string.
  std::string aux;
  for (int c = 0; c < channels; ++c) aux += (c ? " AUX" : "AUX") + std::to_string(c);
  return aux;
}

namespace {

NullSink nullSink(const Sink& s) { return NullSink{s.name, s.description, s.rateHz, s.channels, ""}; }
PwSink pwSink(const Sink& s) { return PwSink{s.name, s.description, s.rateHz, s.positions()}; }

// `pactl list short sinks` (or modules): the line that names `name`.
std::string lineNaming(const std::string& list, const std::string& name) {
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, field;
    fields >> index >> field;
    // In a list of sinks the second field is the sink's name and must match whole. In a list of
    // modules it is the module's type, so the sink is found by its argument instead; the space
    // after the name keeps "velmora" from matching "sink_name=velmora2".
    if (field == name || line.find("sink_name=" + name + " ") != std::string::npos) return line;
  }
  return {};
}

bool suspendedIn(const std::string& sinks, const std::string& name) {
  // A sink that is not listed gives an empty line and so counts as not suspended.
  return lineNaming(sinks, name).find("SUSPENDED") != std::string::npos;
}

class PulseServer final : public SoundServer {
 public:
  PulseServer(std::vector<Sink> sinks, ServerOptions options)
      : server_(toNull(sinks), options.suspendSoon ? std::vector<std::string>{"module-suspend-on-idle timeout=1"}
                                                   : std::vector<std::string>{}) {
    // Set once and never set back: the engine's client reads them on its own
    // threads whenever it connects again.
    setenv("PULSE_SERVER", server_.address().c_str(), 1);
    setenv("VELMORA_AUDIO", "pulse", 1);
    // The check for an empty list guards front(). The result of setDefault() is dropped, so
    // ready() does not tell whether the default was set.
    if (server_.ready() && !sinks.empty()) setDefault(sinks.front().name);
  }
  ServerKind kind() const override { return ServerKind::Pulse; }
  bool ready() const override { return server_.ready(); }
  std::string log() const override { return server_.log(); }
  pid_t pid() const override { return server_.pid(); }
  void kill() override { server_.kill(); }
  bool restart() override { return server_.restart(); }
  void pause() override { server_.pause(); }
  void resume() override { server_.resume(); }
  bool addSink(const Sink& sink) override {
    std::vector<std::string> load{"load-module"};
    std::istringstream words(nullSink(sink).moduleArguments());
    // Each word becomes an argument of its own to pactl, so a value holding a space would be split
    // in two.
    for (std::string w; words >> w;) load.push_back(w);
    return server_.pactl(load);
  }
  bool removeSink(const std::string& name) override {
    std::string modules;
    if (!server_.pactl({"list", "short", "modules"}, &modules)) return false;
    std::istringstream line(lineNaming(modules, name));
    std::string index;
    // PulseAudio removes a null sink by unloading the module that made it, named by its index.
    // When no line matched, the read fails and nothing is unloaded.
    return line >> index && server_.pactl({"unload-module", index});
  }
  bool setDefault(const std::string& name) override { return server_.pactl({"set-default-sink", name}); }
  bool suspendSink(const std::string& name, bool suspended) override {
    return server_.pactl({"suspend-sink", name, suspended ? "1" : "0"});
  }
  bool sinkSuspended(const std::string& name) override {
    std::string sinks;
    // False also when pactl fails, so a false answer alone does not prove that the sink is
    // running.
    return server_.pactl({"list", "short", "sinks"}, &sinks) && suspendedIn(sinks, name);
  }
  // Leaves room above the 1 s timeout that suspendSoon gives the module.
  Clock::duration suspendBound() const override { return 5s; }
  bool ourStream() override {
    std::string inputs;
    return server_.pactl({"list", "short", "sink-inputs"}, &inputs) &&
           inputs.find("protocol-native") != std::string::npos;
  }
  pid_t spawn(const std::vector<std::string>& args, int stdoutFd,
              const std::vector<std::string>& extraEnv) const override {
    return server_.spawn(args, "", stdoutFd, extraEnv);
  }
  bool run(const std::vector<std::string>& args, std::string* output) const override {
    return runToEnd({args, server_.environment(), server_.dir() + "/child.log"}, output);
  }
  std::vector<std::string> recorder(const std::string& sink, int rateHz, int channels,
                                    const std::string& path) const override {
    std::vector<std::string> args = {"parec", "-d", sink + ".monitor", "--format=float32le",
                                     "--rate=" + std::to_string(rateHz), "--channels=" + std::to_string(channels)};
    // Without a path the samples are read live, so the latency asked for is 1 ms; a file can take
    // larger pieces.
    if (path.empty()) {
      args.insert(args.end(), {"--latency-msec=1", "--raw"});
    } else {
      args.insert(args.end(), {"--latency-msec=20", "--file-format=wav", path});
    }
    return args;
  }
  std::string dir() const override { return server_.dir(); }

 private:
  // Static, since it runs in the constructor's initialiser list, before server_ exists.
  static std::vector<NullSink> toNull(const std::vector<Sink>& sinks) {
    std::vector<NullSink> out;
    for (const Sink& s : sinks) out.push_back(nullSink(s));
    return out;
  }
  mutable PrivateServer server_;
};

class PipeWireServer final : public SoundServer {
 public:
  // The options are ignored: suspendSoon has no effect here.
  PipeWireServer(std::vector<Sink> sinks, ServerOptions) : stack_(toPw(sinks)) {}
  ServerKind kind() const override { return ServerKind::PipeWire; }
  bool ready() const override { return stack_.ready(); }
  std::string log() const override { return stack_.log(); }
  pid_t pid() const override { return stack_.pid(PipeWireStack::Pipewire); }
  void kill() override {
    // A process held by SIGSTOP handles no catchable signal until it is continued, so a pause
    // still in force is lifted before the stack is stopped.
    resume();
    stack_.stop();
  }
  bool restart() override { return stack_.restart(PipeWireStack::Pipewire); }
  void pause() override {
    // The guard matters: kill() with pid 0 signals this test's own process group, and with -1
    // every process it may signal. The leading colons reach the system call past the member
    // kill().
    if (pid() > 0) ::kill(pid(), SIGSTOP);
  }
  void resume() override {
    if (pid() > 0) ::kill(pid(), SIGCONT);
  }
  bool addSink(const Sink& sink) override { return stack_.addSink(pwSink(sink)); }
  bool removeSink(const std::string& name) override { return stack_.removeSink(name); }
  bool setDefault(const std::string& name) override { return stack_.setDefault(name); }
  // Through pipewire-pulse, which suspends the sink's node.
  bool suspendSink(const std::string& name, bool suspended) override {
    return stack_.run({"pactl", "suspend-sink", name, suspended ? "1" : "0"});
  }
  bool sinkSuspended(const std::string& name) override {
    std::string sinks;
    return stack_.run({"pactl", "list", "short", "sinks"}, &sinks) && suspendedIn(sinks, name);
  }
  // The session manager suspends a sink some seconds after its last stream.
  Clock::duration suspendBound() const override { return 12s; }
  bool ourStream() override { return stack_.ourStream(); }
  pid_t spawn(const std::vector<std::string>& args, int stdoutFd,
              const std::vector<std::string>& extraEnv) const override {
    return stack_.spawn(args, stdoutFd, -1, extraEnv);
  }
  bool run(const std::vector<std::string>& args, std::string* output) const override {
    return stack_.run(args, output);
  }
  std::vector<std::string> recorder(const std::string& sink, int rateHz, int channels,
                                    const std::string& path) const override {
    // stream.capture.sink makes the target a sink whose output is captured, not a source; "-" is
    // standard output.
    return {"pw-record",
            "--target",
            sink,
            "-P",
            "stream.capture.sink=true",
            "--latency=10ms",
            "--rate=" + std::to_string(rateHz),
            "--channels=" + std::to_string(channels),
            "--format=f32",
            path.empty() ? "-" : path};
  }
  std::string dir() const override { return stack_.dir(); }

 private:
  static std::vector<PwSink> toPw(const std::vector<Sink>& sinks) {
    std::vector<PwSink> out;
    for (const Sink& s : sinks) out.push_back(pwSink(s));
    return out;
  }
  PipeWireStack stack_;
};

}  // namespace

// A failed start shows in ready(), not as a null pointer.
std::unique_ptr<SoundServer> SoundServer::start(std::vector<Sink> sinks, ServerOptions options) {
  if (serverUnderTest() == ServerKind::PipeWire) return std::make_unique<PipeWireServer>(std::move(sinks), options);
  return std::make_unique<PulseServer>(std::move(sinks), options);
}

SinkRecording::SinkRecording(const SoundServer& server, const std::string& sink, const std::string& path,
                             int rateHz, int channels)
    : pid_(server.spawn(server.recorder(sink, rateHz, channels, path))) {}

SinkRecording::~SinkRecording() { stop(); }

void SinkRecording::stop() {
  // Makes a second stop(), or the destructor after one, do nothing, so a process number reused
  // since is never signalled.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGINT);
  // A recorder still running 5 s after SIGINT is killed, and its file may then lack a finished
  // header.
  if (!reap(pid_, 5s)) killAndReap(pid_);
  pid_ = -1;
}

std::unique_ptr<SinkListener> listenTo(const SoundServer& server, const std::string& sink, int rateHz,
                                       int channels) {
  return std::make_unique<SinkListener>(
      [&](int fd) { return server.spawn(server.recorder(sink, rateHz, channels), fd); }, rateHz, channels);
}

}  // namespace velmora::test
