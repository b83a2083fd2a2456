// Who pulls a device's mixer: the real output's stream while one is attached,
// else the device's own clock (the pump), which pulls at real-time pace into
// nowhere so that positions, the end of a one-shot play and the tails run on
// while the output is away or resting.
//
// The hand-over is a few atomics: `source` names the puller (a stream's
// generation number, or kPump) and `busy` makes sure two pullers never mix at
// once, even at the moment of a hand-over. Nothing here allocates, locks or
// waits; only the main thread, at close, waits for at most one mix.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

#include "platform/mixer.h"
#include "platform/output.h"

namespace velmora::ds::engine {

constexpr std::uint32_t kPump = 0;               // `source` when no stream pulls
constexpr double kPeriodSeconds = 0.010;         // a stream's callback, and a pump pass while sounding
constexpr std::int64_t kStallNs = 100'000'000;   // no callback this long: the pump keeps the clock
constexpr std::int64_t kWatchNs = 50'000'000;    // the pump's looks at a stream that pulls, at least this apart
constexpr std::int64_t kRestNs = 1'000'000'000;  // the pump's sleep while nothing sounds (a Play wakes it)
constexpr double kJoinFadeSeconds = 0.005;       // fade-in when a stream joins a running sound
constexpr std::int64_t kStartHoldNs = 150'000'000;  // a Play from rest waits this long for the stream before the pump plays it

struct Feed {
  std::atomic<Mixer*> mixer{nullptr};
  std::atomic<bool> busy{false};
  std::atomic<bool> closed{false};
  std::atomic<std::uint32_t> source{kPump};
  std::atomic<std::uint32_t> attached{0};                       // the stream the host has attached, 0 for none
  std::atomic<bool> sounding{false};                            // the last mix's answer
  std::atomic<std::int64_t> streamCalledAt{0};                  // [ns] the attached stream's last callback
  std::atomic<std::int64_t> wokenAt{-(std::int64_t{1} << 62)};  // [ns] the last Play
  std::atomic<std::int64_t> quietSince{-(std::int64_t{1} << 62)};  // [ns] when the last mix found it silent after sound
  std::atomic<std::int64_t> holdUntil{0};  // [ns] until then a Play from silence waits for a fresh stream

  // [audio] Mixes `frames` into `out` when `who` may pull; false (and
  // nothing written) otherwise. `wasSounding` tells whether the sound was
  // running before this pass; `nowNs` stamps the moment it falls silent,
  // so that the host knows when it rested long enough without looking often.
  bool pull(std::uint32_t who, float* out, int frames, std::int64_t nowNs, bool* wasSounding = nullptr) {
    if (source.load(std::memory_order_acquire) != who) return false;
    bool expected = false;
    if (!busy.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
    Mixer* m = mixer.load(std::memory_order_acquire);
    const bool mine = m && !closed.load(std::memory_order_acquire) && source.load(std::memory_order_acquire) == who;
    if (mine) {
      const bool was = sounding.load(std::memory_order_relaxed);
      if (wasSounding) *wasSounding = was;
      m->mix(out, frames);
      const bool now = m->sounding();
      if (was && !now) quietSince.store(nowNs, std::memory_order_relaxed);
      sounding.store(now, std::memory_order_release);
    }
    busy.store(false, std::memory_order_release);
    return mine;
  }

  // [host] The stream `generation` pulls from now on (once its callbacks come).
  void attach(std::uint32_t generation, std::int64_t nowNs) {
    streamCalledAt.store(nowNs, std::memory_order_relaxed);
    attached.store(generation, std::memory_order_release);
  }
  // [any] The stream `generation` pulls no more; the pump takes over.
  void detach(std::uint32_t generation) {
    std::uint32_t g = generation;
    attached.compare_exchange_strong(g, 0, std::memory_order_acq_rel);
    g = generation;
    source.compare_exchange_strong(g, kPump, std::memory_order_acq_rel);
  }

  // [main] From now on nobody pulls; then the mixer is released.
  void shut() {
    closed.store(true, std::memory_order_release);
    while (busy.load(std::memory_order_acquire)) std::this_thread::yield();  // one mix at most
    if (Mixer* m = mixer.load(std::memory_order_acquire)) m->markReleased();
  }
};

// [audio] A stream's side: its callback fills from the feed while it is the
// attached stream, taking the feed over from the pump (at its start, or
// after its thread was held up), and fades in when it joins a sound that ran
// on without it.
class StreamJoin {
 public:
  StreamJoin(Feed& feed, std::uint32_t generation, int rateHz)
      : feed_(feed), generation_(generation), fadeFrames_(std::max(1, static_cast<int>(kJoinFadeSeconds * rateHz))) {}

  std::uint32_t generation() const { return generation_; }

  void fill(float* out, int frames, std::int64_t nowNs) {
    const bool attached = feed_.attached.load(std::memory_order_acquire) == generation_;
    if (attached) {
      feed_.streamCalledAt.store(nowNs, std::memory_order_relaxed);
      std::uint32_t pump = kPump;
      if (feed_.source.compare_exchange_strong(pump, generation_, std::memory_order_acq_rel))
        fresh_ = true;  // the clock ran the sound without us meanwhile
    }
    bool wasSounding = false;
    if (!attached || !feed_.pull(generation_, out, frames, nowNs, &wasSounding)) {
      std::memset(out, 0, sizeof(float) * 2 * static_cast<std::size_t>(frames));
      fresh_ = true;
      return;
    }
    if (fresh_ && wasSounding) fadeDone_ = 0;
    fresh_ = false;
    for (int i = 0; i < frames && fadeDone_ < fadeFrames_; ++i, ++fadeDone_) {
      const float g = static_cast<float>(fadeDone_) / static_cast<float>(fadeFrames_);
      out[2 * i] *= g;
      out[2 * i + 1] *= g;
    }
  }

 private:
  Feed& feed_;
  const std::uint32_t generation_;
  const int fadeFrames_;
  bool fresh_ = true;       // nothing of ours played yet, or silence since
  int fadeDone_ = 1 << 30;  // frames of the fade-in played
};

// [audio] The device's own clock, one pass per wake of the pump thread.
class PumpClock {
 public:
  PumpClock(Feed& feed, int rateHz, std::int64_t startNs)
      : feed_(feed), framesPerNs_(rateHz / 1e9), maxBehind_(rateHz / 5), anchorNs_(startNs) {}

  // Catches up with `nowNs`: while the pump keeps the clock and something
  // sounds (or a Play waits for it), mixes what is due into `scratch`, which
  // holds `scratchFrames`; else only the time moves on. Returns when it
  // wants to run again, in ns (a Play wakes it sooner).
  std::int64_t run(std::int64_t nowNs, float* scratch, int scratchFrames) {
    std::int64_t due = static_cast<std::int64_t>(static_cast<double>(nowNs - anchorNs_) * framesPerNs_) - pulled_;
    if (due > maxBehind_) {  // held up: catch up no more than this
      pulled_ += due - maxBehind_;
      due = maxBehind_;
    }
    const std::uint32_t source = feed_.source.load(std::memory_order_acquire);
    if (source != kPump) {
      // A stream pulls. When its callbacks stop coming (SDL's thread waits
      // on a server that does not answer), keep the clock ourselves. The
      // next look is when they will have stopped that long, unless one
      // comes meanwhile: about one wake per kStallNs while they come.
      const std::int64_t calledAt = feed_.streamCalledAt.load(std::memory_order_relaxed);
      pulled_ += due;
      if (nowNs - calledAt > kStallNs) {
        std::uint32_t s = source;
        feed_.source.compare_exchange_strong(s, kPump, std::memory_order_acq_rel);
        return nowNs;  // the clock is ours from this pass on
      }
      return std::max(calledAt + kStallNs + 1, nowNs + kWatchNs);
    }
    const std::int64_t hold = feed_.holdUntil.load(std::memory_order_acquire);
    const bool sounding = feed_.sounding.load(std::memory_order_acquire);
    const bool played = nowNs - feed_.wokenAt.load(std::memory_order_acquire) < kRestNs;
    if (!sounding && nowNs < hold) {
      pulled_ += due;  // a Play from silence: a fresh stream is on the way and starts it from its first frame
      return hold;
    }
    if (!sounding && !played) {
      pulled_ += due;  // nothing sounds: nothing to move on
      return nowNs + kRestNs;
    }
    while (due > 0) {
      const int n = static_cast<int>(std::min<std::int64_t>(due, scratchFrames));
      if (!feed_.pull(kPump, scratch, n, nowNs)) break;
      due -= n;
      pulled_ += n;
    }
    pulled_ += due;
    return nowNs + static_cast<std::int64_t>(kPeriodSeconds * 1e9);
  }

 private:
  Feed& feed_;
  const double framesPerNs_;
  const std::int64_t maxBehind_;
  const std::int64_t anchorNs_;
  std::int64_t pulled_ = 0;
};

// The thread that runs a device's PumpClock: it sleeps until the clock
// wants to run again, or until a Play wakes it. It never waits on a sound
// server, so stopping it waits for one pass at most.
class DevicePump {
 public:
  static constexpr int kChunkFrames = 2048;

  // [main]
  DevicePump(Feed& feed, int rateHz) : thread_([this, &feed, rateHz] { run(feed, rateHz); }) {}
  ~DevicePump() { stop(); }
  DevicePump(const DevicePump&) = delete;
  DevicePump& operator=(const DevicePump&) = delete;

  // [main] Runs a pass now (a Play).
  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    wake_.notify_all();
  }
  // [main] Ends the thread.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Steady-clock time in ns, the clock every puller shares.
  static std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  void run(Feed& feed, int rateHz) {
    pthread_setname_np(pthread_self(), "velmora-clock");
    std::vector<float> scratch(2 * static_cast<std::size_t>(kChunkFrames));
    PumpClock clock(feed, rateHz, nowNs());
    std::unique_lock lock(mutex_);
    while (!stopped_) {
      woken_ = false;
      lock.unlock();
      const std::int64_t next = clock.run(nowNs(), scratch.data(), kChunkFrames);
      lock.lock();
      const auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next));
      wake_.wait_until(lock, at, [&] { return stopped_ || woken_; });
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  bool woken_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

// What every real backend's Output is around its streams: the feed they and
// the device's own clock pull, the mixer held while pulled, and the clock.
// A backend adds wake() and release(); its destructor calls close().
class PumpedOutput : public Output {
 public:
  PumpedOutput(std::shared_ptr<Feed> feed, int rateHz) : feed_(std::move(feed)), rateHz_(rateHz), pump_(*feed_, rateHz) {}

  int sampleRate() const override { return rateHz_; }

  void start(std::shared_ptr<Mixer> mixer) override {
    feed_->mixer.store(mixer.get(), std::memory_order_release);
    held_ = std::move(mixer);
  }

  void close() final {
    if (closed_) return;
    closed_ = true;
    feed_->shut();
    pump_.stop();  // it never waits on the server: at most one pass
    release();
    held_.reset();
  }

 protected:
  // [main] Once, at close: hands the device back to the backend's own thread.
  virtual void release() = 0;

  // [main] A Play is coming: the backend's thread sees when, and with
  // `holdForStream` the pump leaves the start of the sound to the stream
  // unless it is late.
  void markWoken(bool holdForStream) {
    const std::int64_t now = DevicePump::nowNs();
    feed_->wokenAt.store(now, std::memory_order_release);
    if (holdForStream) feed_->holdUntil.store(now + kStartHoldNs, std::memory_order_release);
  }

  std::shared_ptr<Feed> feed_;
  const int rateHz_;
  std::shared_ptr<Mixer> held_;  // [main] keeps the mixer alive while pulled
  bool closed_ = false;
  DevicePump pump_;  // the device's own clock while no stream pulls; last
};

}  // namespace velmora::ds::engine
