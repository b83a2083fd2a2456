#include "platform/sdl_output.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_clock.h"
#include "platform/dsp/denormals.h"

namespace velmora::ds::engine {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFallbackRateHz = 48000;
constexpr auto kCallerWait = 40ms;      // what a caller's request waits for the host at most
constexpr auto kFirstListWait = 45ms;   // the first listing, while SDL's audio is starting
constexpr auto kRetryPeriod = 200ms;    // reopening a lost output
constexpr auto kRestartPeriod = 500ms;  // restarting SDL's audio
constexpr auto kServicePeriod = 100ms;  // the host looks at its streams
constexpr auto kRestAfter = 1s;         // nothing sounded this long: the stream closes, the sink may suspend

std::int64_t nowNs() { return DevicePump::nowNs(); }

// ---- One SDL stream ----------------------------------------------------------------

class Stream {
 public:
  Stream(std::shared_ptr<Feed> feed, std::uint32_t generation, int rateHz)
      : feed_(std::move(feed)), join_(*feed_, generation, rateHz) {}

  // [host] 0 when SDL could not open it (SDL_GetError says why).
  SDL_AudioDeviceID open(const char* name, int rateHz) {
    SDL_AudioSpec want{};
    want.freq = rateHz;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = static_cast<Uint16>(std::clamp(static_cast<int>(rateHz * kPeriodSeconds + 0.5), 64, 8192));
    want.callback = &Stream::callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    id_ = SDL_OpenAudioDevice(name, 0, &want, &have, SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
    return id_;
  }
  SDL_AudioDeviceID id() const { return id_; }
  std::uint32_t generation() const { return join_.generation(); }

 private:
  // [audio] SDL's audio thread for this stream.
  static void SDLCALL callback(void* self, Uint8* bytes, int size) {
    dsp::ScopedNoDenormals flush;
    static_cast<Stream*>(self)->join_.fill(reinterpret_cast<float*>(bytes), size / static_cast<int>(2 * sizeof(float)),
                                           nowNs());
  }

  std::shared_ptr<Feed> feed_;  // outlives SDL's thread for this stream
  StreamJoin join_;
  SDL_AudioDeviceID id_ = 0;
};

// ---- One device as the host sees it ------------------------------------------------

struct Slot {
  Slot(bool isDefault, std::string name, int guessRateHz)
      : isDefault(isDefault), name(std::move(name)), feed(std::make_shared<Feed>()), rateHz(guessRateHz) {}

  const bool isDefault;
  const std::string name;  // SDL's description of a named output

  // The rate is settled once: by the host when it opens the first stream in
  // time, else by the caller from the list's guess.
  int settleRate(int best) {
    std::lock_guard lock(rateMutex);
    if (!rateSettled && best > 0) rateHz = best;
    rateSettled = true;
    return rateHz;
  }

  std::shared_ptr<Feed> feed;

  // [host]
  std::unique_ptr<Stream> stream;
  Clock::time_point retryAt{};
  Clock::time_point soundedAt = Clock::now();

 private:
  std::mutex rateMutex;
  int rateHz;
  bool rateSettled = false;
};

// ---- The audio host ------------------------------------------------------------------

struct CachedEntry {
  std::string description;
  int rateHz = 0;
};

struct Request {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
};

// Every SDL audio call of the program happens on this one thread, except
// SDL_CloseAudioDevice, which the closer thread makes (it waits for SDL's
// thread of that device). Both live for the whole program and are never
// waited for: at exit they simply end with the process.
class Host {
 public:
  static Host& get() {
    static Host* host = new Host;  // never destroyed: nothing at exit waits for SDL
    return *host;
  }

  // [caller] Runs `job` on the host; true when it finished within `bound`.
  bool call(std::function<void()> job, Clock::duration bound) {
    auto request = std::make_shared<Request>();
    post([job = std::move(job), request] {
      job();
      std::lock_guard lock(request->mutex);
      request->finished = true;
      request->done.notify_all();
    });
    std::unique_lock lock(request->mutex);
    return request->done.wait_for(lock, bound, [&] { return request->finished; });
  }

  // [caller] Runs `job` on the host some time soon.
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    wake_.notify_one();
  }

  // [caller] Look at the devices now.
  void kick() {
    std::lock_guard lock(mutex_);
    kicked_ = true;
    wake_.notify_one();
  }

  // [caller] The outputs last seen, entry 1 the default.
  std::vector<OutputEntry> listed() {
    std::lock_guard lock(cacheMutex_);
    // "sdl:<driver>:<device>"; opening accepts an identifier of any driver.
    const std::string prefix = "sdl:" + cacheDriver_ + ":";
    std::vector<OutputEntry> list = defaultOutputList(prefix);
    for (const CachedEntry& e : cache_) addOutputEntry(list, prefix, e.description);
    return list;
  }
  // [caller] The rate an output had when last listed, 0 when unknown.
  int listedRate(bool isDefault, const std::string& name) {
    std::lock_guard lock(cacheMutex_);
    if (isDefault) return cacheDefaultRate_;
    for (const CachedEntry& e : cache_)
      if (e.description == name) return e.rateHz;
    return 0;
  }
  bool everListed() {
    std::lock_guard lock(cacheMutex_);
    return listedOnce_;
  }

  // ---- host thread -------------------------------------------------------

  // Starts SDL's audio when it is not running; false (and why_ says why)
  // when no driver could be started.
  bool ensureAudio();
  void refreshList();
  // Opens and attaches a stream for `slot`; a failure in plain words.
  Status attach(Slot& slot);
  void detach(Slot& slot);
  void add(const std::shared_ptr<Slot>& slot) {
    if (std::find(slots_.begin(), slots_.end(), slot) == slots_.end()) slots_.push_back(slot);
  }
  void remove(const std::shared_ptr<Slot>& slot) {
    if (slot->stream) detach(*slot);
    std::erase(slots_, slot);
  }

 private:
  Host() {
    std::thread([this] { run(); }).detach();
  }

  void run();
  bool service();  // true while something needs looking at again
  void stopAudio();
  int find(const Slot& slot) const;  // SDL's index of the output, -1 when not listed
  bool mayRestart() const;           // nothing holds SDL's audio, and not restarted lately
  void restart();

  // Hands a stream to the closer: SDL_CloseAudioDevice waits for SDL's
  // audio thread, which may be stuck on the server.
  void close(std::unique_ptr<Stream> stream);
  void closerRun();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool kicked_ = false;

  std::mutex cacheMutex_;
  std::vector<CachedEntry> cache_;
  std::string cacheDriver_ = "none";
  int cacheDefaultRate_ = 0;
  bool listedOnce_ = false;

  // host thread only
  bool audioUp_ = false;
  std::string driver_;
  std::string why_ = "the sound system has not started yet";
  Clock::time_point nextStart_{};
  Clock::time_point lastRestart_{};
  std::vector<std::shared_ptr<Slot>> slots_;
  std::uint32_t generations_ = 0;
  bool watching_ = false;

  // the closer
  std::mutex closerMutex_;
  std::condition_variable closerWake_;
  std::deque<std::unique_ptr<Stream>> toClose_;
  std::atomic<int> closing_{0};
  bool closerStarted_ = false;
};

void Host::run() {
  // SDL is to leave signals to the program: the window ends on SIGTERM/SIGINT/SIGHUP.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Velmora");
  SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, "Velmora");
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      if (jobs_.empty() && !kicked_) {
        // With streams to watch or outputs to reopen, look now and then;
        // else sleep until asked.
        if (watching_)
          wake_.wait_for(lock, kServicePeriod);
        else
          wake_.wait(lock, [&] { return !jobs_.empty() || kicked_; });
      }
      kicked_ = false;
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    if (job) job();
    watching_ = service();
  }
}

bool Host::ensureAudio() {
  if (audioUp_) return true;
  // A driver that failed to start is not tried again at once.
  if (Clock::now() < nextStart_) return false;
  nextStart_ = {};
  if (closing_.load() > 0) {
    why_ = "the previous output is still closing";
    return false;
  }

  // SDL serves a machine with neither a PipeWire daemon nor a PulseAudio
  // server (both have a client of our own): ALSA first. SDL's PulseAudio
  // driver is never used (it reads a null pointer when the server has no
  // sink and waits without a bound on a server that does not answer).
  // Someone who names another driver in SDL_AUDIODRIVER gets that one.
  std::vector<std::string> candidates;
  const char* named = std::getenv("SDL_AUDIODRIVER");
  if (named && *named && std::string_view(named) != "pulseaudio") {
    candidates.emplace_back(named);
  } else {
    for (const char* d : {"alsa", "pipewire", "sndio", "jack", "oss"}) candidates.emplace_back(d);
  }
  std::string errors;
  for (const std::string& d : candidates) {
    SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, d.c_str(), SDL_HINT_OVERRIDE);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
      audioUp_ = true;
      const char* current = SDL_GetCurrentAudioDriver();
      driver_ = current ? current : d;
      return true;
    }
    if (!errors.empty()) errors += "; ";
    errors += d + ": " + SDL_GetError();
  }
  why_ = "no sound driver started";
  if (!errors.empty()) why_ += " (" + errors + ")";
  nextStart_ = Clock::now() + kRestartPeriod;
  return false;
}

void Host::stopAudio() {
  if (!audioUp_) return;
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  audioUp_ = false;
}

void Host::refreshList() {
  std::vector<CachedEntry> list;
  int defaultRate = 0;
  if (ensureAudio()) {
    const int n = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < n; ++i) {
      const char* name = SDL_GetAudioDeviceName(i, 0);
      if (!name) continue;
      SDL_AudioSpec info{};
      const int rate = SDL_GetAudioDeviceSpec(i, 0, &info) == 0 ? info.freq : 0;
      list.push_back({name, rate});
    }
    char* defaultName = nullptr;
    SDL_AudioSpec info{};
    if (n > 0 && SDL_GetDefaultAudioInfo(&defaultName, &info, 0) == 0) defaultRate = info.freq;
    SDL_free(defaultName);
  }
  std::lock_guard lock(cacheMutex_);
  cache_ = std::move(list);
  cacheDriver_ = audioUp_ ? driver_ : "none";
  cacheDefaultRate_ = defaultRate;
  listedOnce_ = true;
}

int Host::find(const Slot& slot) const {
  const int n = SDL_GetNumAudioDevices(0);
  if (slot.isDefault) return n > 0 ? 0 : -1;
  for (int i = 0; i < n; ++i) {
    const char* name = SDL_GetAudioDeviceName(i, 0);
    if (name && slot.name == name) return i;
  }
  return -1;
}

bool Host::mayRestart() const {
  if (closing_.load() > 0 || Clock::now() - lastRestart_ < kRestartPeriod) return false;
  for (const auto& s : slots_)
    if (s->stream) return false;
  return true;
}

void Host::restart() {
  stopAudio();
  lastRestart_ = Clock::now();
  nextStart_ = {};
}

Status Host::attach(Slot& slot) {
  auto noOutput = [this] { return noOutputAvailable(why_); };
  if (!ensureAudio()) return noOutput();
  int index = find(slot);
  if (index < 0 && mayRestart()) {
    // SDL's list may be of a server that has gone since: start SDL's audio again.
    restart();
    if (!ensureAudio()) return noOutput();
    index = find(slot);
  }
  if (!slot.isDefault && index < 0)
    return noSuchOutput(slot.name);

  int best = 0;
  SDL_AudioSpec info{};
  if (slot.isDefault && index >= 0) {
    char* defaultName = nullptr;
    if (SDL_GetDefaultAudioInfo(&defaultName, &info, 0) == 0) best = info.freq;
    SDL_free(defaultName);
  } else if (index >= 0 && SDL_GetAudioDeviceSpec(index, 0, &info) == 0) {
    best = info.freq;
  }
  const int rate = slot.settleRate(best >= 8000 && best <= 384000 ? best : 0);

  if (++generations_ == kPump) ++generations_;
  auto stream = std::make_unique<Stream>(slot.feed, generations_, rate);
  if (stream->open(slot.isDefault ? nullptr : slot.name.c_str(), rate) == 0) {
    const std::string error = SDL_GetError();
    // A server that went away leaves SDL's driver useless: start it again
    // before the next try, when nothing else holds it.
    if (mayRestart()) restart();
    const std::string shownAs = slot.isDefault ? std::string(kDefaultOutputDescription) : slot.name;
    return Status::failure(DSERR_NODRIVER, "the output \"" + shownAs + "\" cannot be opened: " + error);
  }
  slot.feed->attach(stream->generation(), nowNs());
  SDL_PauseAudioDevice(stream->id(), 0);
  slot.stream = std::move(stream);
  slot.soundedAt = Clock::now();
  return Status::success();
}

void Host::detach(Slot& slot) {
  if (!slot.stream) return;
  slot.feed->detach(slot.stream->generation());
  close(std::move(slot.stream));
}

bool Host::service() {
  bool watch = false;
  const auto now = Clock::now();
  for (const auto& slot : slots_) {
    Feed& f = *slot->feed;
    const bool sounding = f.sounding.load(std::memory_order_acquire);
    const auto wokenAt = Clock::time_point(std::chrono::nanoseconds(f.wokenAt.load(std::memory_order_acquire)));
    if (sounding) slot->soundedAt = now;
    const bool wanted = sounding || now - wokenAt < kRestAfter || now - slot->soundedAt < kRestAfter;
    if (slot->stream) {
      if (f.attached.load(std::memory_order_acquire) != slot->stream->generation()) {
        detach(*slot);  // let go for a fresh one (a Play from silence)
      } else if (SDL_GetAudioDeviceStatus(slot->stream->id()) == SDL_AUDIO_STOPPED) {
        detach(*slot);  // SDL says the output went away: the pump keeps the clock meanwhile
        slot->retryAt = now;
      } else if (!wanted) {
        detach(*slot);  // resting: the sink may suspend
      }
    }
    if (!slot->stream && wanted && now >= slot->retryAt) {
      if (attach(*slot).failed()) slot->retryAt = Clock::now() + kRetryPeriod;
    }
    watch |= slot->stream != nullptr || wanted;
  }
  return watch;
}

void Host::close(std::unique_ptr<Stream> stream) {
  std::lock_guard lock(closerMutex_);
  if (!closerStarted_) {
    closerStarted_ = true;
    std::thread([this] { closerRun(); }).detach();
  }
  ++closing_;
  toClose_.push_back(std::move(stream));
  closerWake_.notify_one();
}

void Host::closerRun() {
  for (;;) {
    std::unique_ptr<Stream> stream;
    {
      std::unique_lock lock(closerMutex_);
      closerWake_.wait(lock, [&] { return !toClose_.empty(); });
      stream = std::move(toClose_.front());
      toClose_.pop_front();
    }
    SDL_CloseAudioDevice(stream->id());  // returns once SDL's thread for it has ended
    stream.reset();
    --closing_;
  }
}

// ---- The device's output -------------------------------------------------------------

class SdlOutput final : public PumpedOutput {
 public:
  SdlOutput(std::shared_ptr<Slot> slot, int rateHz) : PumpedOutput(slot->feed, rateHz), slot_(std::move(slot)) {}
  ~SdlOutput() override { close(); }

  // A Play from silence is heard soonest on a fresh stream: an open one has
  // its buffer of silence queued ahead. So the stream in place is let go
  // (the host closes it and opens another) and neither it nor the pump
  // starts the sound meanwhile, unless the new stream is late.
  void wake() override {
    markWoken(true);
    if (!feed_->sounding.load(std::memory_order_acquire))
      if (const std::uint32_t stale = feed_->attached.load(std::memory_order_acquire)) feed_->detach(stale);
    Host::get().kick();
    pump_.wake();
  }

 private:
  void release() override {
    Host::get().post([slot = slot_] { Host::get().remove(slot); });
  }

  std::shared_ptr<Slot> slot_;
};

// ---- The backend -----------------------------------------------------------------------

class SdlBackend final : public Backend {
 public:
  SdlBackend() {
    Host& host = Host::get();
    if (!host.everListed()) host.post([] { Host::get().refreshList(); });  // start SDL's audio early
  }

  std::vector<OutputEntry> outputs() override {
    Host& host = Host::get();
    const bool first = !host.everListed();
    host.call([] { Host::get().refreshList(); }, first ? kFirstListWait : kCallerWait);
    return host.listed();
  }

  Status open(std::string_view guid, std::unique_ptr<Output>& out) override {
    // "sdl:<driver>:<device>" from any driver (the driver may have changed
    // since the list was made) or another system's "<system>:<kind>:<device>":
    // an output is found by its description in what the current driver
    // lists; "default" is the system's default.
    // ("sdl:<device>", with no driver, names one too.)
    OutputId id;
    if (const Status s = parseOutputId(guid, id, OutputIdForm::DriverOptional); s.failed()) return s;

    Host& host = Host::get();
    const int guess = host.listedRate(id.isDefault, id.description);
    auto slot = std::make_shared<Slot>(id.isDefault, id.description, guess > 0 ? guess : kFallbackRateHz);
    auto status = std::make_shared<Status>(Status::success());
    const bool answered = host.call(
        [slot, status] {
          Host& h = Host::get();
          *status = h.attach(*slot);
          if (status->ok()) h.add(slot);
        },
        kCallerWait);
    if (answered && status->failed()) return *status;
    if (!answered) {
      // The server does not answer in time. The device starts on its own
      // clock and joins the output when the server answers.
      host.post([slot] { Host::get().add(slot); });
    }
    const int rate = slot->settleRate(0);
    out = std::make_unique<SdlOutput>(slot, rate);
    return Status::success();
  }
};

}  // namespace

std::shared_ptr<Backend> makeSdlBackend() { return std::make_shared<SdlBackend>(); }

}  // namespace velmora::ds::engine
