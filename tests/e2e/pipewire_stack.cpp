#include "pipewire_stack.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace velmora::test {

using namespace std::chrono_literals;

namespace {

constexpr int kReaderNice = -10;        // our reading thread's (and the recorder's without real time)
constexpr int kRecorderPriority = 10;  // SCHED_FIFO, below PipeWire's data threads (88)

const char* programOf(PipeWireStack::Part part) {
  switch (part) {
    case PipeWireStack::Pipewire: return "pipewire";
    case PipeWireStack::Wireplumber: return "wireplumber";
    case PipeWireStack::PipewirePulse: return "pipewire-pulse";
  }
  return "";
}

}  // namespace

PipeWireStack::PipeWireStack(std::vector<PwSink> sinks) : sinks_(std::move(sinks)) {
  char pattern[] = "/tmp/velmora-pipewire-XXXXXX";
  if (const char* d = mkdtemp(pattern)) dir_ = d;
  if (dir_.empty()) return;
  chmod(dir_.c_str(), 0700);
  std::filesystem::create_directories(dir_ + "/cfg/pipewire/pipewire.conf.d");
  std::filesystem::create_directories(dir_ + "/home");
  std::ofstream(dir_ + "/cfg/pipewire/pipewire.conf.d/10-rates.conf")
      << "context.properties = {\n  default.clock.rate = 48000\n"
         "  default.clock.allowed-rates = [ 44100 48000 88200 96000 176400 192000 ]\n}\n";
  // Set once, before the engine's PipeWire connection first reads them, and
  // never set back: that connection reads them on its own thread whenever
  // it connects again, and changing the environment under it is a race.
  const std::vector<std::pair<const char*, std::string>> env = {
      {"XDG_RUNTIME_DIR", dir_},
      {"PIPEWIRE_RUNTIME_DIR", dir_},
      {"PULSE_RUNTIME_PATH", dir_ + "/pulse"},
      {"PULSE_SERVER", "unix:" + dir_ + "/pulse/native"},
      {"XDG_CONFIG_HOME", dir_ + "/cfg"},
      {"XDG_STATE_HOME", dir_ + "/state"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_ + "/bus"},
      {"VELMORA_AUDIO", "pipewire"}};
  for (const auto& [name, value] : env) setenv(name, value.c_str(), 1);
  bus_ = spawn({"dbus-daemon", "--session", "--address=unix:path=" + dir_ + "/bus", "--nofork", "--nopidfile"});
  if (bus_ <= 0 || !waitFor(5s, [&] { return socketAccepts(dir_ + "/bus"); })) return;
  for (Part p : {Pipewire, Wireplumber, PipewirePulse})
    if (!startPart(p)) return;
  for (const PwSink& s : sinks_)
    if (!addSink(s)) return;
  ready_ = sinks_.empty() || setDefault(sinks_.front().name);
}

PipeWireStack::~PipeWireStack() {
  for (Part p : {PipewirePulse, Wireplumber, Pipewire}) killPart(p);
  if (bus_ > 0) {
    ::kill(bus_, SIGKILL);
    reap(bus_, 5s);
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string PipeWireStack::log() const {
  std::stringstream s;
  for (const char* name : {"pipewire", "wireplumber", "pipewire-pulse", "child"}) {
    std::ifstream in(dir_ + "/" + name + ".log");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    s << "--- " << name << ":\n" << text;
  }
  return s.str();
}

std::vector<std::string> PipeWireStack::environment() const {
  return environmentWith({"HOME="}, {"HOME=" + dir_ + "/home"});
}

pid_t PipeWireStack::spawn(const std::vector<std::string>& args, int stdoutFd, int stdinFd,
                           const std::vector<std::string>& extraEnv) const {
  std::vector<std::string> env = environment();
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::string name = std::filesystem::path(args.front()).filename();
  if (name != "pipewire" && name != "wireplumber" && name != "pipewire-pulse") name = "child";
  return test::spawn({args, env, dir_ + "/" + name + ".log", stdoutFd, stdinFd});
}

bool PipeWireStack::run(const std::vector<std::string>& args, std::string* output) const {
  return runToEnd({args, environment(), dir_ + "/child.log"}, output);
}

bool PipeWireStack::startPart(Part part) {
  pids_[part] = spawn({programOf(part)});
  if (pids_[part] <= 0) return false;
  switch (part) {
    case Pipewire: return waitFor(5s, [&] { return socketAccepts(dir_ + "/pipewire-0"); });
    case Wireplumber:
      // Up once it has published the default metadata.
      return waitFor(5s, [&] {
        std::string out;
        return run({"pw-cli", "ls", "Metadata"}, &out) && out.find("\"default\"") != std::string::npos;
      });
    case PipewirePulse: return waitFor(5s, [&] { return socketAccepts(dir_ + "/pulse/native"); });
  }
  return false;
}

void PipeWireStack::killPart(Part part) {
  if (pids_[part] <= 0) return;
  ::kill(pids_[part], SIGKILL);
  reap(pids_[part], 5s);
  pids_[part] = -1;
}

void PipeWireStack::stop() {
  for (Part p : {PipewirePulse, Wireplumber, Pipewire}) killPart(p);
  for (const char* f : {"/pipewire-0", "/pipewire-0.lock", "/pulse/native"}) std::filesystem::remove(dir_ + f);
}

bool PipeWireStack::restart(Part part) {
  if (part == Wireplumber) {
    // On a desktop the sinks are the session manager's own (its ALSA nodes):
    // they go with it and come back with it. Ours are made by pw-cli and
    // would outlive it, and a fresh wireplumber 0.4.13 never takes up a sink
    // whose ports an earlier one set up (it sets the same port
    // configuration, waits for the ports to change, and they do not): it
    // would link nothing to them, not even pw-cat.
    killPart(part);
    for (const PwSink& s : sinks_)
      if (!removeSink(s.name)) return false;
    if (!startPart(part)) return false;
    for (const PwSink& s : sinks_)
      if (!addSink(s)) return false;
    return sinks_.empty() || setDefault(sinks_.front().name);
  }
  if (part == PipewirePulse) {
    killPart(part);
    std::filesystem::remove(dir_ + "/pulse/native");
    return startPart(part);
  }
  for (Part p : {PipewirePulse, Wireplumber, Pipewire}) killPart(p);
  for (const char* f : {"/pipewire-0", "/pipewire-0.lock", "/pulse/native"}) std::filesystem::remove(dir_ + f);
  for (Part p : {Pipewire, Wireplumber, PipewirePulse})
    if (!startPart(p)) return false;
  for (const PwSink& s : sinks_)
    if (!addSink(s)) return false;
  return sinks_.empty() || setDefault(sinks_.front().name);
}

int PwSink::channels() const {
  std::istringstream words(positions);
  int n = 0;
  for (std::string w; words >> w;) ++n;
  return n;
}

bool PipeWireStack::addSink(const PwSink& sink) {
  const std::string props = "{ factory.name=support.null-audio-sink node.name=" + sink.name +
                            " node.description=" + sink.description +
                            " media.class=Audio/Sink object.linger=true audio.position=[" + sink.positions +
                            "] audio.rate=" + std::to_string(sink.rateHz) + " }";
  if (!run({"pw-cli", "create-node", "adapter", props})) return false;
  return waitFor(5s, [&] {
    std::string out;
    return run({"pw-cli", "ls", "Node"}, &out) && out.find("node.name = \"" + sink.name + "\"") != std::string::npos;
  });
}

bool PipeWireStack::removeSink(const std::string& name) {
  if (!run({"pw-cli", "destroy", name})) return false;
  return waitFor(5s, [&] {
    std::string out;
    return run({"pw-cli", "ls", "Node"}, &out) && out.find("node.name = \"" + name + "\"") == std::string::npos;
  });
}

bool PipeWireStack::setDefault(const std::string& name) {
  const std::string value = "{ \"name\": \"" + name + "\" }";
  if (!run({"pw-metadata", "0", "default.configured.audio.sink", value, "Spa:String:JSON"})) return false;
  return waitFor(5s, [&] {
    std::string out;
    return run({"pw-metadata", "0", "default.audio.sink"}, &out) && out.find("\"" + name + "\"") != std::string::npos;
  });
}

bool PipeWireStack::ourStream() {
  // pw-dump gives each node's info with its state before its properties.
  std::string out;
  if (!run({"pw-dump", "-N"}, &out)) return false;
  const std::string name = "\"node.name\": \"Velmora\"", state = "\"state\": \"";
  for (std::size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + 1)) {
    const std::size_t s = out.rfind(state, at);
    if (s != std::string::npos && out.compare(s + state.size(), 7, "running") == 0) return true;
  }
  return false;
}

SinkListener::SinkListener(const PipeWireStack& stack, const std::string& sink, int rateHz, int channels)
    : rate_(rateHz), channels_(channels) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ =
      stack.spawn({"pw-record", "--target", sink, "-P", "stream.capture.sink=true", "--latency=10ms",
                   "--rate=" + std::to_string(rateHz), "--channels=" + std::to_string(channels), "--format=f32", "-"},
                  fds[1]);
  close(fds[1]);
  fd_ = fds[0];
  keepUp(pid_);
  thread_ = std::thread([this] { read(); });
}

SinkListener::SinkListener(const std::function<pid_t(int)>& spawnRecorder, int rateHz, int channels)
    : rate_(rateHz), channels_(channels) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = spawnRecorder(fds[1]);
  close(fds[1]);
  fd_ = fds[0];
  keepUp(pid_);
  thread_ = std::thread([this] { read(); });
}

// pw-record takes each cycle's frames and writes them to the pipe on its
// main thread, at an ordinary priority: on a busy machine that thread, or
// ours that empties the pipe, is held up now and then, and the graph's
// cycles it missed are gone from the recording (a skip of whole cycles, no
// zeros). A pipe of a second's frames, the recorder's main thread real-time
// (else ahead of ordinary work) and ours ahead of ordinary work, where the
// system allows it, keep the recording whole.
void SinkListener::keepUp(pid_t recorder) {
  fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
  if (recorder <= 0) return;
  const sched_param fifo{kRecorderPriority};
  if (sched_setscheduler(recorder, SCHED_FIFO, &fifo) != 0)
    setpriority(PRIO_PROCESS, static_cast<id_t>(recorder), kReaderNice);
}

SinkListener::~SinkListener() { stop(); }

void SinkListener::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGINT);
    if (!reap(pid_, 2s)) {
      ::kill(pid_, SIGKILL);
      reap(pid_, 1s);
    }
    pid_ = -1;
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool SinkListener::onsetAfter(Clock::time_point t, Clock::time_point& onset, long* frame) {
  std::lock_guard lock(mutex_);
  for (const auto& [at, when] : onsets_)
    if (when > t) {
      onset = when;
      if (frame) *frame = at;
      return true;
    }
  return false;
}

Clock::time_point SinkListener::timeOf(long frame) {
  std::lock_guard lock(mutex_);
  const long total = static_cast<long>(samples_.size() / channels_);
  for (std::size_t k = 0; k < blocks_.size(); ++k) {
    const long end = k + 1 < blocks_.size() ? blocks_[k + 1].first : total;
    if (frame < end) {
      const auto back = std::chrono::duration<double>(static_cast<double>(end - frame) / rate_);
      return blocks_[k].second - std::chrono::duration_cast<Clock::duration>(back);
    }
  }
  return Clock::time_point::max();
}

long SinkListener::frameAt(Clock::time_point t) {
  long lo = 0, hi = 0;
  {
    std::lock_guard lock(mutex_);
    hi = static_cast<long>(samples_.size() / channels_);
  }
  while (lo < hi) {  // arrival times rise with the frame
    const long mid = (lo + hi) / 2;
    if (timeOf(mid) > t)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

std::vector<float> SinkListener::frames() {
  std::lock_guard lock(mutex_);
  return samples_;
}

void SinkListener::read() {
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kReaderNice);
  std::vector<float> chunk(4096);
  std::size_t carry = 0;  // bytes of a partial frame
  long silent = rate_;    // the start counts as after a silence
  long total = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, reinterpret_cast<char*>(chunk.data()) + carry, chunk.size() * sizeof(float) - carry);
    if (n <= 0) return;
    const auto arrived = Clock::now();
    const std::size_t bytes = carry + static_cast<std::size_t>(n);
    const std::size_t stride = static_cast<std::size_t>(channels_) * sizeof(float);
    const long frames = static_cast<long>(bytes / stride);
    std::lock_guard lock(mutex_);
    for (long j = 0; j < frames; ++j) {
      float a = 0;
      for (int ch = 0; ch < channels_; ++ch) a = std::max(a, std::fabs(chunk[channels_ * j + ch]));
      if (a > 1e-3f) {
        if (silent >= rate_ / 50) {
          const auto back = std::chrono::duration<double>(static_cast<double>(frames - j) / rate_);
          onsets_.emplace_back(total + j, arrived - std::chrono::duration_cast<Clock::duration>(back));
        }
        silent = 0;
      } else {
        ++silent;
      }
    }
    blocks_.emplace_back(total, arrived);
    samples_.insert(samples_.end(), chunk.begin(), chunk.begin() + channels_ * frames);
    total += frames;
    carry = bytes % stride;
    std::memmove(chunk.data(), reinterpret_cast<char*>(chunk.data()) + bytes - carry, carry);
  }
}

}  // namespace velmora::test
