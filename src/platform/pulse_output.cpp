#include "platform/pulse_output.h"

#include <fcntl.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/device_clock.h"
#include "platform/dsp/denormals.h"
#include "platform/server_link.h"

namespace velmora::ds::engine {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kPrefix = "pulse:native:";
constexpr int kFallbackRateHz = 48000;   // a sink that does not say its rate (never seen)
constexpr auto kFirstSyncWait = 45ms;    // the first listing or Create, while the connection is made
constexpr auto kReconnectPeriod = 20ms;  // trying the server again while it is gone
constexpr auto kServicePeriod = 100ms;   // a refused stream's retry, and the look while nothing sounds
constexpr auto kRestAfter = 1s;          // nothing sounded this long: the stream closes, the sink may suspend
constexpr auto kFailedRetry = 200ms;     // a stream the server refused is made again after this
constexpr int kTargetPeriods = 2;        // the server's target buffer, in periods of ours, beyond the sink's
constexpr double kSinkLatencySeconds = 0.002;  // asked of the sink: less makes the server wake far more often
constexpr double kWakeMarginSeconds = 0.005;   // what the server still holds beyond the sink's when it asks
constexpr int kRealtimePriority = 20;          // SCHED_FIFO, below the server's own threads

std::int64_t nowNs() { return DevicePump::nowNs(); }

// The native socket libpulse connects to when nothing else is configured.
std::string socketPath() {
  if (const char* server = std::getenv("PULSE_SERVER"); server && *server) {
    const std::string s = server;
    if (s.starts_with("unix:")) return s.substr(5);
    if (s.starts_with("/")) return s;
    return {};  // a network server: not probed
  }
  if (const char* dir = std::getenv("PULSE_RUNTIME_PATH"); dir && *dir) return std::string(dir) + "/native";
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) return std::string(dir) + "/pulse/native";
  return {};
}

// What the caller's thread reads of the connection.
struct Snapshot : SinkSnapshot {
  std::uint64_t attempts = 0;  // connection attempts that have ended, in success or not
};

using State = SinkState;

class Client;
struct Slot;

// ---- One pa_stream -------------------------------------------------------------

class Stream {
 public:
  // [loop]
  Stream(Client& client, Slot& slot, pa_context* context, std::uint32_t generation, const std::string& sink);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::uint32_t generation() const { return join_.generation(); }
  bool failed() const { return failed_; }
  // [loop] When the stream last wrote sound (not silence), in ns.
  std::int64_t soundedAtNs() const { return soundedAtNs_; }
  // [loop] Drops what is queued, so that a sound starting now is heard at once.
  void flush() {
    if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY)
      if (pa_operation* o = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(o);
  }

 private:
  static void onState(pa_stream* s, void* self);
  static void onWrite(pa_stream* s, std::size_t bytes, void* self);
  static void onBufferAttr(pa_stream* s, void* self);
  void holdBack(pa_stream* s);

  Client& client_;
  Slot& slot_;
  std::shared_ptr<Feed> feed_;
  StreamJoin join_;
  pa_stream* stream_ = nullptr;
  const int periodFrames_;
  bool failed_ = false;
  std::size_t heldBack_ = 0;      // [audio] bytes of each request left unwritten: the queue stays short
  std::int64_t soundedAtNs_ = 0;  // [audio]
};

// ---- One device as the connection sees it ---------------------------------------

struct Slot : SinkSlot {
  using SinkSlot::SinkSlot;

  // [loop]
  std::unique_ptr<Stream> stream;
  std::string sink;  // the sink the stream was made for
  bool flushWanted = false;
};

// ---- The connection ---------------------------------------------------------------

class Client {
 public:
  static Client& get() {
    static Client* client = new Client;  // never destroyed: its loop runs for the life of the program
    return *client;
  }

  // [caller] What is known now; waits up to `bound` for the first answer
  // of a connection being made.
  Snapshot snapshot(Clock::duration bound = 0ms) { return mail_.snapshot(bound); }

  // [caller] With the server gone as far as the loop knows: tries it again
  // now (it may be back), and waits up to `bound` for the answer.
  Snapshot retried(const Snapshot& seen, Clock::duration bound) {
    post([this] {
      if (link_ != Link::Down) return;
      lost_ = false;
      disconnect();
      connect();
    });
    return mail_.snapshotWhen(
        bound, [&](const Snapshot& now) { return now.attempts > seen.attempts && now.link != Link::Connecting; });
  }

  // [caller] Runs `job` on the loop soon, then looks at every device.
  void post(std::function<void()> job) {
    mail_.queue(std::move(job));
    kick();
  }
  // [any] Look at every device soon. Never waits: a full pipe already wakes the loop.
  void kick() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
  }

  // [loop]
  void service();
  void add(const std::shared_ptr<Slot>& slot) { slots_.push_back(slot); }
  void remove(const std::shared_ptr<Slot>& slot) {
    drop(*slot, State::Closed);
    std::erase(slots_, slot);
  }

 private:
  Client() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wakeRead_ = fds[0];
      wakeWrite_ = fds[1];
    }
    mainloop_ = pa_threaded_mainloop_new();
    api_ = pa_threaded_mainloop_get_api(mainloop_);
    pa_threaded_mainloop_set_name(mainloop_, "velmora-pulse");
    // Set up before the loop runs, so no lock is needed yet.
    wakeEvent_ = api_->io_new(api_, wakeRead_, PA_IO_EVENT_INPUT, &Client::onWake, this);
    reconnectTimer_ = api_->time_new(api_, nullptr, &Client::onReconnect, this);
    serviceTimer_ = api_->time_new(api_, nullptr, &Client::onServiceTimer, this);
    connect();
    pa_threaded_mainloop_start(mainloop_);
    // The loop's thread writes our streams: with real-time priority where
    // the system allows it (else it stays as it is), so that a busy machine
    // does not make it late for the server's next request.
    post([] {
      sched_param param{};
      param.sched_priority = std::min(kRealtimePriority, sched_get_priority_max(SCHED_FIFO));
      pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
    });
  }

  // [loop]
  void connect();
  void disconnect();
  void lost();  // the server has gone: everything of the connection is let go
  void arm(pa_time_event* timer, Clock::duration after);
  void publish();  // the snapshot, from the loop's own record
  std::string resolve(const Slot& slot) const;
  void open(Slot& slot, const std::string& sink);
  void drop(Slot& slot, State next);
  void askServer();
  void askSink(std::uint32_t index);
  void answered();  // one first question answered: ready once both are

  static void onWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self);
  static void onReconnect(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);
  static void onServiceTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    static_cast<Client*>(self)->service();
  }
  static void onContextState(pa_context* c, void* self);
  static void onSubscribe(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* self);
  static void onServerInfo(pa_context* c, const pa_server_info* info, void* self);
  static void onSinkInfo(pa_context* c, const pa_sink_info* info, int eol, void* self);
  static void onSinkList(pa_context* c, const pa_sink_info* info, int eol, void* self);
  bool record(const pa_sink_info* info);

  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_mainloop_api* api_ = nullptr;
  pa_io_event* wakeEvent_ = nullptr;
  pa_time_event* reconnectTimer_ = nullptr;
  pa_time_event* serviceTimer_ = nullptr;

  LoopMailbox<Snapshot> mail_;

  // [loop] the connection
  Link link_ = Link::Connecting;
  bool everReady_ = false;
  std::uint64_t attempts_ = 0;
  pa_context* context_ = nullptr;
  int questionsLeft_ = 0;  // the first server info and sink list
  std::map<std::uint32_t, SinkInfo> sinks_;  // by the sink's index
  std::string defaultName_;
  bool lost_ = false;

  std::vector<std::shared_ptr<Slot>> slots_;
  std::uint32_t generations_ = 0;

  friend class Stream;
};

void Client::onWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self) {
  auto* c = static_cast<Client*>(self);
  char bytes[64];
  while (::read(fd, bytes, sizeof bytes) > 0) {
  }
  c->mail_.runJobs();
  c->service();
}

void Client::onReconnect(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  auto* c = static_cast<Client*>(self);
  if (c->lost_) {
    c->lost_ = false;
    c->disconnect();
  }
  c->connect();
  c->service();
}

void Client::arm(pa_time_event* timer, Clock::duration after) {
  timeval at{};
  pa_timeval_add(pa_gettimeofday(&at),
                 static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(after).count()));
  api_->time_restart(timer, &at);
}

void Client::connect() {
  if (context_) return;
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Velmora");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "org.velmora.Velmora");
  context_ = pa_context_new_with_proplist(api_, "Velmora", props);
  pa_proplist_free(props);
  if (context_) {
    pa_context_set_state_callback(context_, &Client::onContextState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
      questionsLeft_ = 2;
      return;
    }
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  // No server (yet): try again shortly.
  if (link_ != Link::Down) {
    link_ = Link::Down;
    publish();
  }
  arm(reconnectTimer_, kReconnectPeriod);
}

void Client::disconnect() {
  for (const auto& slot : slots_)
    if (slot->stream) drop(*slot, State::Away);
  sinks_.clear();
  defaultName_.clear();
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  link_ = Link::Down;
  publish();
}

void Client::lost() {
  // Torn down from a timer, not inside the context's own state callback: at
  // once after a connection that served (the server may be restarting),
  // else after a short wait (no server yet).
  const bool served = link_ == Link::Ready;
  lost_ = true;
  link_ = Link::Down;
  ++attempts_;
  publish();
  arm(reconnectTimer_, served ? 0ms : kReconnectPeriod);
}

void Client::onContextState(pa_context* context, void* self) {
  auto* c = static_cast<Client*>(self);
  if (context != c->context_) return;
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      pa_context_set_subscribe_callback(context, &Client::onSubscribe, c);
      const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
      if (pa_operation* o = pa_context_subscribe(context, mask, nullptr, nullptr)) pa_operation_unref(o);
      c->askServer();
      if (pa_operation* o = pa_context_get_sink_info_list(context, &Client::onSinkList, c)) pa_operation_unref(o);
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: c->lost(); break;
    default: break;
  }
}

void Client::askServer() {
  if (pa_operation* o = pa_context_get_server_info(context_, &Client::onServerInfo, this)) pa_operation_unref(o);
}

void Client::askSink(std::uint32_t index) {
  if (pa_operation* o = pa_context_get_sink_info_by_index(context_, index, &Client::onSinkInfo, this))
    pa_operation_unref(o);
}

void Client::answered() {
  if (questionsLeft_ <= 0 || --questionsLeft_ > 0) return;
  link_ = Link::Ready;
  everReady_ = true;
  ++attempts_;
  for (const auto& slot : slots_) slot->retryAt = {};
}

void Client::onSubscribe(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
  auto* c = static_cast<Client*>(self);
  if (context != c->context_) return;
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    c->askServer();  // the default may have changed
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
    // A stream refused because its sink was going is made again at once
    // once the sinks change, not after the refusal's wait.
    if (kind != PA_SUBSCRIPTION_EVENT_CHANGE)
      for (const auto& slot : c->slots_) slot->retryAt = {};
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      if (c->sinks_.erase(index) > 0) {
        c->publish();
        c->service();
      }
    } else {
      c->askSink(index);
    }
  }
}

void Client::onServerInfo(pa_context* context, const pa_server_info* info, void* self) {
  auto* c = static_cast<Client*>(self);
  if (context != c->context_) return;
  c->defaultName_ = info && info->default_sink_name ? info->default_sink_name : "";
  c->answered();
  c->publish();
  c->service();
}

bool Client::record(const pa_sink_info* info) {
  if (!info) return false;
  const auto [at, added] = sinks_.try_emplace(info->index);
  SinkInfo& sink = at->second;
  const SinkInfo before = sink;
  sink.name = info->name ? info->name : std::to_string(info->index);
  sink.description = info->description && *info->description ? info->description : sink.name;
  const int hz = static_cast<int>(info->sample_spec.rate);
  sink.rateHz = hz >= 8000 && hz <= 384000 ? hz : 0;
  return added || before.name != sink.name || before.description != sink.description ||
         before.rateHz != sink.rateHz;
}

// One sink, new or changed (its volume or its suspension change it too).
void Client::onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self) {
  auto* c = static_cast<Client*>(self);
  if (context != c->context_ || eol || !c->record(info)) return;
  c->publish();
  c->service();
}

// The first list: its end is one of the two first answers.
void Client::onSinkList(pa_context* context, const pa_sink_info* info, int eol, void* self) {
  auto* c = static_cast<Client*>(self);
  if (context != c->context_) return;
  if (!eol) {
    c->record(info);
    return;
  }
  c->answered();
  c->publish();
  c->service();
}

void Client::publish() {
  Snapshot s;
  s.link = link_;
  s.everReady = everReady_;
  s.attempts = attempts_;
  s.defaultName = defaultName_;
  for (const auto& [index, sink] : sinks_) s.sinks.push_back(sink);
  numberAlikeDescriptions(s.sinks);
  mail_.publish(std::move(s));
}

std::string Client::resolve(const Slot& slot) const {
  if (link_ != Link::Ready) return {};
  auto present = [&](const std::string& name) {
    for (const auto& [index, sink] : sinks_)
      if (sink.name == name) return true;
    return false;
  };
  if (!slot.isDefault) return present(slot.name) ? slot.name : std::string{};
  // The default: the server's choice; while it names none that is there,
  // the sink in use as long as it is there, else the first sink.
  if (present(defaultName_)) return defaultName_;
  if (!slot.sink.empty() && present(slot.sink)) return slot.sink;
  return sinks_.empty() ? std::string{} : sinks_.begin()->second.name;
}

void Client::open(Slot& slot, const std::string& sink) {
  if (++generations_ == kPump) ++generations_;
  slot.stream = std::make_unique<Stream>(*this, slot, context_, generations_, sink);
  slot.sink = sink;
  slot.state = State::Opening;
  slot.flushWanted = false;
  slot.feed->attach(generations_, nowNs());
}

void Client::drop(Slot& slot, State next) {
  if (slot.stream) {
    slot.feed->detach(slot.stream->generation());
    slot.stream.reset();
  }
  slot.state = next;
}

void Client::service() {
  const auto now = Clock::now();
  auto next = Clock::duration::max();  // until the next look
  for (const auto& slot : slots_) {
    Feed& f = *slot->feed;
    const bool sounding = f.sounding.load(std::memory_order_acquire);
    const auto wokenAt = Clock::time_point(std::chrono::nanoseconds(f.wokenAt.load(std::memory_order_acquire)));
    if (sounding) slot->soundedAt = now;
    if (slot->stream)
      slot->soundedAt =
          std::max(slot->soundedAt, Clock::time_point(std::chrono::nanoseconds(slot->stream->soundedAtNs())));
    const bool wanted = sounding || now - wokenAt < kRestAfter || now - slot->soundedAt < kRestAfter;
    const std::string target = resolve(*slot);
    if (slot->stream) {
      if (slot->stream->failed()) {
        // Refused by its own sink: not again at once. Its sink gone
        // meanwhile: at once on the next one.
        if (target == slot->sink) slot->retryAt = now + kFailedRetry;
        drop(*slot, wanted ? State::Away : State::Resting);
      } else if (!wanted) {
        drop(*slot, State::Resting);
      } else if (target != slot->sink) {
        drop(*slot, State::Away);  // its sink went, or the default moved: a fresh stream on the new one
      } else if (slot->flushWanted) {
        slot->flushWanted = false;
        if (!sounding) slot->stream->flush();
      }
    }
    slot->flushWanted = false;
    if (!slot->stream) {
      if (!wanted) {
        slot->state = State::Resting;
      } else if (!target.empty() && now >= slot->retryAt) {
        open(*slot, target);
      } else {
        slot->state = State::Away;
        if (!target.empty()) next = std::min<Clock::duration>(next, kServicePeriod);  // a refused stream is tried again
      }
    }
    if (slot->stream) {
      // Nothing can have rested before kRestAfter has passed since the last
      // sound or Play: no look sooner (no wake-ups while it plays), and none
      // sooner than kServicePeriod either.
      const auto restsAt = std::max(wokenAt, slot->soundedAt) + kRestAfter;
      next = std::min(next, std::max<Clock::duration>(kServicePeriod, restsAt - now));
    }
  }
  if (next != Clock::duration::max()) arm(serviceTimer_, next);
}

// ---- The stream ------------------------------------------------------------------------

Stream::Stream(Client& client, Slot& slot, pa_context* context, std::uint32_t generation, const std::string& sink)
    : client_(client),
      slot_(slot),
      feed_(slot.feed),
      join_(*slot.feed, generation, slot.rateHz),
      periodFrames_(std::max(16, static_cast<int>(slot.rateHz * kPeriodSeconds + 0.5))) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32NE;
  spec.rate = static_cast<std::uint32_t>(slot.rateHz);
  spec.channels = 2;
  pa_channel_map map{};
  pa_channel_map_init_stereo(&map);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
  stream_ = pa_stream_new_with_proplist(context, "Velmora", &spec, &map, props);
  pa_proplist_free(props);
  if (!stream_) {
    failed_ = true;
    return;
  }
  pa_stream_set_state_callback(stream_, &Stream::onState, this);
  pa_stream_set_write_callback(stream_, &Stream::onWrite, this);
  pa_stream_set_buffer_attr_callback(stream_, &Stream::onBufferAttr, this);

  // The server asks for one period at a time, each request one mix and one
  // write. Asked for the latency below, it gives the sink half of what lies
  // beyond two periods (kSinkLatencySeconds) and keeps a target buffer of
  // two periods plus that; but we never fill it: part of what it asks for
  // stays unwritten for the life of the stream (holdBack), so that when it
  // asks, it holds only kWakeMarginSeconds, and a change reaches the sink
  // within that margin plus one period, at the same number of wake-ups.
  const auto stride = static_cast<std::uint32_t>(2 * sizeof(float));
  const auto period = static_cast<std::uint32_t>(periodFrames_) * stride;
  const auto sinkLatency = static_cast<std::uint32_t>(slot.rateHz * kSinkLatencySeconds) * stride;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = kTargetPeriods * period + 2 * sinkLatency;
  // The stream starts (and, after an underrun or a flush, starts again) as
  // soon as anything is written: what a flush leaves to be written again may
  // be less than the server's own start threshold would be.
  attr.prebuf = stride;
  attr.minreq = period;
  attr.fragsize = static_cast<std::uint32_t>(-1);
  // A named output plays on its own sink or not at all; the default follows
  // the default, which the connection does itself with a fresh stream.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_UNMUTED);
  if (pa_stream_connect_playback(stream_, sink.c_str(), &attr, flags, nullptr, nullptr) < 0) failed_ = true;
}

Stream::~Stream() {
  if (!stream_) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_buffer_attr_callback(stream_, nullptr, nullptr);
  if (pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

void Stream::onState(pa_stream* s, void* self) {
  auto* st = static_cast<Stream*>(self);
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
      st->holdBack(s);  // before the first request is answered
      st->slot_.state = State::Playing;
      break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      // Its sink went, or the server: the device's clock takes over at
      // once, and the stream is let go outside its own callback.
      st->failed_ = true;
      st->feed_->detach(st->generation());
      st->client_.kick();
      break;
    default: break;
  }
}

void Stream::onBufferAttr(pa_stream* s, void* self) { static_cast<Stream*>(self)->holdBack(s); }

// [loop] From the buffer the server has settled on (a target of the sink's
// latency plus two periods): what it asks for beyond one period, the sink's
// latency (which the sink takes ahead of time) and the margin stays
// unwritten, never so much that one answer would not reach the server's
// start threshold.
void Stream::holdBack(pa_stream* s) {
  constexpr std::size_t stride = 2 * sizeof(float);
  heldBack_ = 0;
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(s);
  if (!attr) return;
  const auto margin = static_cast<std::size_t>(slot_.rateHz * kWakeMarginSeconds) * stride;
  const std::size_t tlength = attr->tlength, minreq = attr->minreq, prebuf = attr->prebuf;
  const std::size_t sink = tlength > 2 * minreq ? tlength - 2 * minreq : 0;
  if (tlength <= minreq + sink + margin) return;
  std::size_t held = tlength - minreq - sink - margin;
  if (prebuf < tlength) held = std::min(held, tlength - prebuf);
  heldBack_ = held - held % stride;
}

// [audio] The loop's thread, when the server asks for more: `bytes` is all
// it has asked for and not yet had.
void Stream::onWrite(pa_stream* s, std::size_t bytes, void* self) {
  auto* st = static_cast<Stream*>(self);
  constexpr std::size_t stride = 2 * sizeof(float);
  if (bytes <= st->heldBack_) return;
  bytes -= st->heldBack_;
  dsp::ScopedNoDenormals flush;
  const std::int64_t now = nowNs();
  while (bytes >= stride) {
    // All that is asked for in one write where the library's block holds it:
    // the server's requests are a period and a few frames, and a second
    // write for those few would be a second packet and wake-up of the loop.
    std::size_t size = bytes;
    void* data = nullptr;
    if (pa_stream_begin_write(s, &data, &size) < 0 || !data) return;
    const int frames = static_cast<int>(std::min(size, bytes) / stride);
    if (frames <= 0) {
      pa_stream_cancel_write(s);
      return;
    }
    st->join_.fill(static_cast<float*>(data), frames, now);
    if (st->feed_->sounding.load(std::memory_order_relaxed)) st->soundedAtNs_ = now;
    if (pa_stream_write(s, data, static_cast<std::size_t>(frames) * stride, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    bytes -= static_cast<std::size_t>(frames) * stride;
  }
}

// ---- The device's output -------------------------------------------------------------

class PulseOutput final : public PumpedOutput {
 public:
  explicit PulseOutput(std::shared_ptr<Slot> slot) : PumpedOutput(slot->feed, slot->rateHz), slot_(std::move(slot)) {}
  ~PulseOutput() override { close(); }

  // An open stream takes a Play from silence once its queued silence is
  // dropped; from rest the stream is made now, and the pump leaves the start
  // of the sound to it unless it is late.
  void wake() override {
    markWoken(!feed_->attached.load(std::memory_order_acquire));
    Client::get().post([slot = slot_] { slot->flushWanted = true; });
    pump_.wake();
  }

 private:
  void release() override {
    Client::get().post([slot = slot_] { Client::get().remove(slot); });
  }

  std::shared_ptr<Slot> slot_;
};

// ---- The backend -----------------------------------------------------------------------

class PulseBackend final : public Backend {
 public:
  PulseBackend() { Client::get(); }

  std::vector<OutputEntry> outputs() override { return listSinks(kPrefix, Client::get().snapshot(kFirstSyncWait)); }

  // "pulse:native:<description>" as listed, "...:default" the default; an
  // identifier of another system ("sdl:<driver>:<description>",
  // "pipewire:native:<description>") names the sink listed with that
  // description too.
  Status open(std::string_view guid, std::unique_ptr<Output>& out) override {
    Snapshot s = Client::get().snapshot(kFirstSyncWait);
    if (s.link == Link::Down) s = Client::get().retried(s, kFirstSyncWait);
    SinkChoice sink;
    if (const Status chosen = chooseSink(s, guid, "PulseAudio", sink); chosen.failed()) return chosen;
    // A server that has not answered yet: the device starts on its own
    // clock and joins the output when it answers.
    auto slot = std::make_shared<Slot>(sink.isDefault, sink.name, sink.rateHz > 0 ? sink.rateHz : kFallbackRateHz);
    slot->feed->wokenAt.store(nowNs(), std::memory_order_release);  // the stream is made now
    Client::get().post([slot] { Client::get().add(slot); });
    out = std::make_unique<PulseOutput>(slot);
    return Status::success();
  }
};

}  // namespace

bool pulseAnswers() { return socketAnswers(socketPath()); }

bool pulseConfigured() {
  if (const char* server = std::getenv("PULSE_SERVER"); server && *server) return true;
  const std::string path = socketPath();
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

std::shared_ptr<Backend> makePulseBackend() { return std::make_shared<PulseBackend>(); }

}  // namespace velmora::ds::engine
