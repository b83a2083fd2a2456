#include "platform/pipewire_output.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

constexpr const char* kPrefix = "pipewire:native:";
constexpr int kFallbackRateHz = 48000;   // a sink that does not say its rate runs the graph's usual one
constexpr auto kFirstSyncWait = 45ms;    // the first listing or Create, while the connection is made
constexpr auto kReconnectPeriod = 20ms;  // trying the socket again while the server is gone
constexpr auto kRestAfter = 1s;          // nothing sounded this long: the stream goes inactive, the sink may suspend
constexpr auto kFailedRetry = 200ms;     // a stream the server refused is made again after this
constexpr auto kWakeBound = 120ms;       // a resting stream made active that does not stream by then is made afresh

std::int64_t nowNs() { return DevicePump::nowNs(); }
std::int64_t ns(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

// The socket the client library connects to, the same way it finds it.
std::string socketPath() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  std::string name = remote && *remote ? remote : "pipewire-0";
  if (name.starts_with("/")) return name;
  for (const char* var : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"})
    if (const char* dir = std::getenv(var); dir && *dir) return std::string(dir) + "/" + name;
  return {};
}

// "{ \"name\": \"capture\" }" -> capture: the value of the metadata's default sink.
std::string jsonName(const char* value) {
  if (!value) return {};
  const std::string v = value;
  const std::size_t key = v.find("\"name\"");
  if (key == std::string::npos) return {};
  const std::size_t open = v.find('"', v.find(':', key));
  if (open == std::string::npos) return {};
  const std::size_t close = v.find('"', open + 1);
  return close == std::string::npos ? std::string{} : v.substr(open + 1, close - open - 1);
}

// A sink's name is its node.name.
using Snapshot = SinkSnapshot;

using State = SinkState;

class Client;
struct Slot;

// ---- One pw_stream -------------------------------------------------------------

class Stream {
 public:
  // [loop]
  Stream(Client& client, Slot& slot, pw_core* core, std::uint32_t generation, const std::string& target);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::uint32_t generation() const { return join_.generation(); }
  bool failed() const { return failed_; }
  bool unlinked() const { return unlinked_; }
  bool active() const { return active_; }
  bool streaming() const { return streaming_; }
  // [loop] Inactive, the stream keeps its node, format and links, but the
  // graph no longer runs it, so its sink may go idle and suspend; active
  // again, it streams at the next cycle without a new negotiation.
  void setActive(bool active);

 private:
  static void onState(void* self, pw_stream_state old, pw_stream_state state, const char* error);
  static void onProcess(void* self);

  Client& client_;
  Slot& slot_;
  std::shared_ptr<Feed> feed_;
  StreamJoin join_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  const int periodFrames_;
  bool failed_ = false;
  bool active_ = true;
  bool streaming_ = false;  // in the streaming state now
  bool streamed_ = false;   // it reached the streaming state since it was last made active
  bool unlinked_ = false;   // it left that state while active: the session manager unlinked it, or went
};

// ---- One device as the connection sees it ---------------------------------------

// Its name is the sink's node.name when named.
struct Slot : SinkSlot {
  using SinkSlot::SinkSlot;

  // [loop]
  std::unique_ptr<Stream> stream;
  std::uint32_t sinkId = SPA_ID_INVALID;  // the node the stream was made for
  Clock::time_point activatedAt{};         // when a resting stream was last made active
};

// ---- The connection ---------------------------------------------------------------

struct Node {
  std::uint32_t id = SPA_ID_INVALID;
  SinkInfo info;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
};

class Client {
 public:
  static Client& get() {
    static Client* client = new Client;  // never destroyed: its loop runs for the life of the program
    return *client;
  }

  // [caller] What is known now; waits up to `bound` for the first answer
  // of a connection being made.
  Snapshot snapshot(Clock::duration bound = 0ms) { return mail_.snapshot(bound); }

  // [caller] Runs `job` on the loop soon, then looks at every device.
  void post(std::function<void()> job) {
    mail_.queue(std::move(job));
    pw_loop_signal_event(loop_, jobsEvent_);
  }
  void kick() { pw_loop_signal_event(loop_, jobsEvent_); }

  // [loop] Something changed: look at every device.
  void service();
  void add(const std::shared_ptr<Slot>& slot) { slots_.push_back(slot); }
  void remove(const std::shared_ptr<Slot>& slot) {
    drop(*slot, State::Closed);
    std::erase(slots_, slot);
  }

 private:
  Client() {
    pw_init(nullptr, nullptr);
    threadLoop_ = pw_thread_loop_new("velmora-pipewire", nullptr);
    loop_ = pw_thread_loop_get_loop(threadLoop_);
    // client-rt.conf: the configuration of a client with a real-time
    // thread, which gives the data loop that pulls our streams its
    // real-time priority.
    context_ = pw_context_new(loop_, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    // The data loop's thread runs our streams' callbacks: named, so that a
    // profile or top tells it from the rest.
    if (pw_data_loop* data = context_ ? pw_context_get_data_loop(context_) : nullptr)
      if (spa_thread* thread = pw_data_loop_get_thread(data))
        pthread_setname_np(reinterpret_cast<pthread_t>(thread), "velmora-audio");
    jobsEvent_ = pw_loop_add_event(loop_, &Client::onJobs, this);
    reconnectTimer_ = pw_loop_add_timer(loop_, &Client::onReconnect, this);
    serviceTimer_ = pw_loop_add_timer(loop_, &Client::onServiceTimer, this);
    post([this] { connect(); });
    pw_thread_loop_start(threadLoop_);
  }

  // [loop]
  void connect();
  void disconnect();
  void lost();  // the server has gone: everything of the connection is let go
  void arm(spa_source* timer, Clock::duration after);
  void publish();  // the snapshot, from the loop's own record
  std::uint32_t resolve(const Slot& slot) const;
  void open(Slot& slot, std::uint32_t sinkId);
  void drop(Slot& slot, State next);
  void rest(Slot& slot);
  void resume(Slot& slot, Clock::time_point now);
  void removeGlobal(std::uint32_t id);

  static void onJobs(void* self, std::uint64_t);
  static void onReconnect(void* self, std::uint64_t);
  static void onServiceTimer(void* self, std::uint64_t) { static_cast<Client*>(self)->service(); }
  static void onCoreDone(void* self, std::uint32_t id, int seq);
  static void onCoreError(void* self, std::uint32_t id, int seq, int res, const char* message);
  static void onGlobal(void* self, std::uint32_t id, std::uint32_t permissions, const char* type, std::uint32_t version,
                       const spa_dict* props);
  static void onGlobalRemove(void* self, std::uint32_t id) { static_cast<Client*>(self)->removeGlobal(id); }
  static void onNodeInfo(void* node, const pw_node_info* info);
  static int onMetadata(void* self, std::uint32_t subject, const char* key, const char* type, const char* value);

  pw_thread_loop* threadLoop_ = nullptr;
  pw_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  spa_source* jobsEvent_ = nullptr;
  spa_source* reconnectTimer_ = nullptr;
  spa_source* serviceTimer_ = nullptr;

  LoopMailbox<Snapshot> mail_;

  // [loop] the connection
  Link link_ = Link::Connecting;
  bool everReady_ = false;
  pw_core* core_ = nullptr;
  spa_hook coreListener_{};
  pw_registry* registry_ = nullptr;
  spa_hook registryListener_{};
  int syncSeq_ = -1;
  int syncsLeft_ = 0;  // two rounds: the globals, then the bound nodes' info
  std::map<std::uint32_t, std::unique_ptr<Node>> nodes_;
  std::uint32_t metadataId_ = SPA_ID_INVALID;
  pw_proxy* metadata_ = nullptr;
  spa_hook metadataListener_{};
  std::string defaultName_;
  bool lost_ = false;

  std::vector<std::shared_ptr<Slot>> slots_;
  std::uint32_t generations_ = 0;

  friend class Stream;
};

void Client::onJobs(void* self, std::uint64_t) {
  auto* c = static_cast<Client*>(self);
  c->mail_.runJobs();
  c->service();
}

void Client::onReconnect(void* self, std::uint64_t) {
  auto* c = static_cast<Client*>(self);
  if (c->lost_) {
    c->lost_ = false;
    c->disconnect();
  }
  c->connect();
  c->service();
}

void Client::arm(spa_source* timer, Clock::duration after) {
  const auto n = std::max<std::int64_t>(1, ns(after));
  timespec value{static_cast<time_t>(n / 1'000'000'000), static_cast<long>(n % 1'000'000'000)};
  timespec interval{0, 0};
  pw_loop_update_timer(loop_, timer, &value, &interval, false);
}

void Client::connect() {
  if (core_) return;
  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = &Client::onCoreDone;
    e.error = &Client::onCoreError;
    return e;
  }();
  static const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = &Client::onGlobal;
    e.global_remove = &Client::onGlobalRemove;
    return e;
  }();
  core_ = pw_context_connect(context_, pw_properties_new(PW_KEY_APP_NAME, "Velmora", nullptr), 0);
  if (!core_) {
    // No server on the socket (yet): try again shortly.
    if (link_ != Link::Down) {
      link_ = Link::Down;
      publish();
    }
    arm(reconnectTimer_, kReconnectPeriod);
    return;
  }
  pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
  link_ = Link::Connecting;
  syncsLeft_ = 2;
  syncSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
}

void Client::disconnect() {
  for (const auto& slot : slots_)
    if (slot->stream) drop(*slot, State::Away);
  for (auto& [id, node] : nodes_) {
    spa_hook_remove(&node->listener);
    pw_proxy_destroy(node->proxy);
  }
  nodes_.clear();
  if (metadata_) {
    spa_hook_remove(&metadataListener_);
    pw_proxy_destroy(metadata_);
    metadata_ = nullptr;
  }
  metadataId_ = SPA_ID_INVALID;
  defaultName_.clear();
  if (registry_) {
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
  }
  if (core_) {
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
  }
  link_ = Link::Down;
  publish();
}

void Client::lost() {
  // Torn down from a timer, not inside the core's own error callback.
  lost_ = true;
  link_ = Link::Down;
  publish();
  arm(reconnectTimer_, 0ms);
}

void Client::onCoreDone(void* self, std::uint32_t id, int seq) {
  auto* c = static_cast<Client*>(self);
  if (id != PW_ID_CORE || seq != c->syncSeq_ || !c->core_) return;
  if (--c->syncsLeft_ > 0) {
    c->syncSeq_ = pw_core_sync(c->core_, PW_ID_CORE, 0);
    return;
  }
  c->link_ = Link::Ready;
  c->everReady_ = true;
  c->publish();
  c->service();
}

void Client::onCoreError(void* self, std::uint32_t id, int, int res, const char*) {
  auto* c = static_cast<Client*>(self);
  if (id == PW_ID_CORE && res == -EPIPE) c->lost();
}

void Client::onGlobal(void* self, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                      const spa_dict* props) {
  auto* c = static_cast<Client*>(self);
  if (!props || !c->registry_) return;
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    if (!mediaClass || std::strcmp(mediaClass, "Audio/Sink") != 0) return;
    auto node = std::make_unique<Node>();
    node->id = id;
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
    const char* nick = spa_dict_lookup(props, PW_KEY_NODE_NICK);
    node->info.name = name ? name : std::to_string(id);
    node->info.description = description ? description : nick ? nick : node->info.name;
    // Bound for its full properties, where a sink says its rate.
    static const pw_node_events nodeEvents = [] {
      pw_node_events e{};
      e.version = PW_VERSION_NODE_EVENTS;
      e.info = &Client::onNodeInfo;
      return e;
    }();
    node->proxy =
        static_cast<pw_proxy*>(pw_registry_bind(c->registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (node->proxy)
      pw_node_add_listener(reinterpret_cast<pw_node*>(node->proxy), &node->listener, &nodeEvents, node.get());
    c->nodes_[id] = std::move(node);
    c->publish();
    c->service();
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
    const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
    if (!name || std::strcmp(name, "default") != 0 || c->metadata_) return;
    static const pw_metadata_events metadataEvents = [] {
      pw_metadata_events e{};
      e.version = PW_VERSION_METADATA_EVENTS;
      e.property = &Client::onMetadata;
      return e;
    }();
    c->metadata_ =
        static_cast<pw_proxy*>(pw_registry_bind(c->registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (!c->metadata_) return;
    c->metadataId_ = id;
    pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(c->metadata_), &c->metadataListener_, &metadataEvents, c);
  }
}

void Client::onNodeInfo(void* data, const pw_node_info* info) {
  auto* node = static_cast<Node*>(data);
  // Later info (the sink running, suspending) carries no properties at all:
  // the rate is read only where they came, else it would be lost.
  if (!info || !info->props || !(info->change_mask & PW_NODE_CHANGE_MASK_PROPS)) return;
  const char* rate = spa_dict_lookup(info->props, "audio.rate");
  const int hz = rate ? std::atoi(rate) : 0;
  if (hz == node->info.rateHz) return;
  node->info.rateHz = hz >= 8000 && hz <= 384000 ? hz : 0;
  get().publish();
}

int Client::onMetadata(void* self, std::uint32_t subject, const char* key, const char*, const char* value) {
  auto* c = static_cast<Client*>(self);
  if (subject != PW_ID_CORE) return 0;
  if (!key || std::strcmp(key, "default.audio.sink") == 0) {
    const std::string name = key ? jsonName(value) : std::string{};
    if (name != c->defaultName_) {
      c->defaultName_ = name;
      c->publish();
      c->service();
    }
  }
  return 0;
}

void Client::removeGlobal(std::uint32_t id) {
  if (id == metadataId_ && metadata_) {
    // The session manager has gone: the default is unknown until it is back;
    // the streams stay where they are meanwhile.
    spa_hook_remove(&metadataListener_);
    pw_proxy_destroy(metadata_);
    metadata_ = nullptr;
    metadataId_ = SPA_ID_INVALID;
    defaultName_.clear();
    // Its links went with it; an inactive stream would not say so by its
    // state, so a resting one is let go and made afresh on the next Play.
    for (const auto& slot : slots_)
      if (slot->stream && !slot->stream->active()) drop(*slot, State::Resting);
    publish();
    return;
  }
  const auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  spa_hook_remove(&it->second->listener);
  pw_proxy_destroy(it->second->proxy);
  nodes_.erase(it);
  publish();
  service();
}

void Client::publish() {
  Snapshot s;
  s.link = link_;
  s.everReady = everReady_;
  s.defaultName = defaultName_;
  for (const auto& [id, node] : nodes_) s.sinks.push_back(node->info);
  numberAlikeDescriptions(s.sinks);
  mail_.publish(std::move(s));
}

std::uint32_t Client::resolve(const Slot& slot) const {
  if (link_ != Link::Ready) return SPA_ID_INVALID;
  auto byName = [&](const std::string& name) {
    for (const auto& [id, node] : nodes_)
      if (node->info.name == name) return id;
    return SPA_ID_INVALID;
  };
  if (!slot.isDefault) return byName(slot.name);
  // The default: the session manager's choice; while it says none, the
  // sink in use as long as it is there, else the first sink.
  if (const std::uint32_t id = byName(defaultName_); id != SPA_ID_INVALID) return id;
  if (defaultName_.empty() && nodes_.contains(slot.sinkId)) return slot.sinkId;
  return nodes_.empty() ? SPA_ID_INVALID : nodes_.begin()->first;
}

void Client::open(Slot& slot, std::uint32_t sinkId) {
  if (++generations_ == kPump) ++generations_;
  slot.stream = std::make_unique<Stream>(*this, slot, core_, generations_, nodes_.at(sinkId)->info.name);
  slot.sinkId = sinkId;
  slot.activatedAt = {};  // a fresh stream takes what time its linking takes
  slot.state = State::Opening;
  slot.feed->attach(generations_, nowNs());
}

void Client::drop(Slot& slot, State next) {
  if (slot.stream) {
    slot.feed->detach(slot.stream->generation());
    slot.stream.reset();
  }
  slot.state = next;
}

void Client::rest(Slot& slot) {
  if (!slot.stream->active()) return;
  slot.feed->detach(slot.stream->generation());
  slot.stream->setActive(false);
  slot.state = State::Resting;
}

void Client::resume(Slot& slot, Clock::time_point now) {
  slot.stream->setActive(true);
  slot.activatedAt = now;
  slot.state = slot.stream->streaming() ? State::Playing : State::Opening;
  slot.feed->attach(slot.stream->generation(), nowNs());
}

void Client::service() {
  const auto now = Clock::now();
  // When to look again by itself: when an active stream will have rested
  // long enough to go inactive, a stream made active again should stream,
  // or a refused one may be tried again.
  // Everything else that changes comes as an event or a kick; a sound
  // that ends leaves its time in the feed, so while one plays nothing
  // needs a look more often than once per kRestAfter.
  auto next = Clock::time_point::max();
  for (const auto& slot : slots_) {
    Feed& f = *slot->feed;
    const bool sounding = f.sounding.load(std::memory_order_acquire);
    const auto at = [](const std::atomic<std::int64_t>& t) {
      return Clock::time_point(std::chrono::nanoseconds(t.load(std::memory_order_acquire)));
    };
    const auto wokenAt = at(f.wokenAt);
    if (sounding) slot->soundedAt = now;
    slot->soundedAt = std::max(slot->soundedAt, std::min(now, at(f.quietSince)));
    const bool wanted = sounding || now - wokenAt < kRestAfter || now - slot->soundedAt < kRestAfter;
    const std::uint32_t target = resolve(*slot);
    if (slot->stream) {
      if (slot->stream->unlinked()) {
        drop(*slot, State::Away);
      } else if (slot->stream->failed()) {
        // Refused by its own sink: not again at once. Its sink gone
        // meanwhile (the server takes a vanished target for an error):
        // at once on the next one.
        if (target == slot->sinkId) slot->retryAt = now + kFailedRetry;
        drop(*slot, wanted ? State::Away : State::Resting);
      } else if (target != slot->sinkId) {
        drop(*slot, State::Away);  // its sink went, or the default moved: a fresh stream on the new one
      } else if (!wanted) {
        rest(*slot);
      } else if (!slot->stream->active()) {
        resume(*slot, now);
      } else if (!slot->stream->streaming() && slot->activatedAt != Clock::time_point{} &&
                 now - slot->activatedAt >= kWakeBound) {
        drop(*slot, State::Away);  // woken but not streaming (its links went unseen): a fresh stream
      }
    }
    if (!slot->stream) {
      if (!wanted) {
        slot->state = State::Resting;
      } else if (target != SPA_ID_INVALID && now >= slot->retryAt) {
        open(*slot, target);
      } else {
        slot->state = State::Away;
        if (target != SPA_ID_INVALID) next = std::min(next, slot->retryAt);  // a refused stream is tried again
      }
    }
    if (slot->stream && slot->stream->active()) {
      next = std::min(next, std::max(wokenAt, slot->soundedAt) + kRestAfter);
      if (!slot->stream->streaming() && slot->activatedAt != Clock::time_point{})
        next = std::min(next, slot->activatedAt + kWakeBound);
    }
  }
  if (next != Clock::time_point::max()) arm(serviceTimer_, std::max(next - now, Clock::duration(1ms)));
}

// ---- The stream ------------------------------------------------------------------------

Stream::Stream(Client& client, Slot& slot, pw_core* core, std::uint32_t generation, const std::string& target)
    : client_(client),
      slot_(slot),
      feed_(slot.feed),
      join_(*slot.feed, generation, slot.rateHz),
      periodFrames_(std::max(16, static_cast<int>(slot.rateHz * kPeriodSeconds + 0.5))) {
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &Stream::onState;
    e.process = &Stream::onProcess;
    return e;
  }();
  const int rate = slot.rateHz;
  char latency[32], nodeRate[32];
  std::snprintf(latency, sizeof latency, "%d/%d", periodFrames_, rate);
  std::snprintf(nodeRate, sizeof nodeRate, "1/%d", rate);
  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Music",
                        PW_KEY_APP_NAME, "Velmora", PW_KEY_NODE_NAME, "Velmora", PW_KEY_NODE_LATENCY, latency,
                        PW_KEY_NODE_RATE, nodeRate, PW_KEY_TARGET_OBJECT, target.c_str(), nullptr);
  // A named output plays on its own sink or not at all; the default follows
  // the default, which the connection does itself with a fresh stream. The
  // default's stream may be moved by the session manager too: one that is
  // not, and whose sink it has not taken up yet (it has just come back), it
  // would destroy rather than wait for the sink.
  if (!slot.isDefault) pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
  stream_ = pw_stream_new(core, "Velmora", props);
  if (!stream_) {
    failed_ = true;
    return;
  }
  pw_stream_add_listener(stream_, &listener_, &events, this);

  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = static_cast<std::uint32_t>(rate);
  info.channels = 2;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  std::uint8_t buffer[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const auto flags =
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) failed_ = true;
}

Stream::~Stream() {
  if (!stream_) return;
  spa_hook_remove(&listener_);
  pw_stream_destroy(stream_);  // the real-time thread is done with it once this returns
}

void Stream::setActive(bool active) {
  if (!stream_ || active == active_) return;
  active_ = active;
  streamed_ = false;  // a pause from before this is not an unlink
  pw_stream_set_active(stream_, active);
}

void Stream::onState(void* self, pw_stream_state, pw_stream_state state, const char*) {
  auto* s = static_cast<Stream*>(self);
  s->streaming_ = state == PW_STREAM_STATE_STREAMING;
  if (state == PW_STREAM_STATE_STREAMING) {
    if (!s->active_) return;  // a late word from before it went inactive
    s->slot_.state = State::Playing;
    s->streamed_ = true;
  } else if (state == PW_STREAM_STATE_PAUSED && s->streamed_ && s->active_) {
    // Its links are gone (the session manager went): the device's clock
    // takes over at once, and a fresh stream waits to be linked again.
    s->unlinked_ = true;
    s->feed_->detach(s->generation());
    s->client_.kick();
  } else if (state == PW_STREAM_STATE_ERROR) {
    // The server's word on our node comes as an error too, the stream itself
    // as it was: the session manager's "no node available" while the sink
    // it wants is not ready yet. Such a stream is linked once it is.
    if (pw_stream_get_state(s->stream_, nullptr) != PW_STREAM_STATE_ERROR) return;
    s->failed_ = true;
    s->client_.kick();  // let go of it outside its own callback
  } else if (state == PW_STREAM_STATE_UNCONNECTED) {
    // Its node was destroyed by someone else (the session manager, for a
    // stream that must not move and whose sink it does not have).
    s->failed_ = true;
    s->client_.kick();
  }
}

// [audio] PipeWire's real-time thread.
void Stream::onProcess(void* self) {
  auto* s = static_cast<Stream*>(self);
  pw_buffer* b = pw_stream_dequeue_buffer(s->stream_);
  if (!b) return;
  spa_data& d = b->buffer->datas[0];
  if (!d.data) {
    pw_stream_queue_buffer(s->stream_, b);
    return;
  }
  constexpr std::uint32_t stride = 2 * sizeof(float);
  // What the cycle asks for; when it does not say, one period.
  const std::uint64_t wanted = b->requested ? b->requested : static_cast<std::uint64_t>(s->periodFrames_);
  const std::uint32_t frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, d.maxsize / stride));
  dsp::ScopedNoDenormals flush;
  s->join_.fill(static_cast<float*>(d.data), static_cast<int>(frames), nowNs());
  d.chunk->offset = 0;
  d.chunk->stride = stride;
  d.chunk->size = frames * stride;
  pw_stream_queue_buffer(s->stream_, b);
}

// ---- The device's output -------------------------------------------------------------

class PipeWireOutput final : public PumpedOutput {
 public:
  explicit PipeWireOutput(std::shared_ptr<Slot> slot) : PumpedOutput(slot->feed, slot->rateHz), slot_(std::move(slot)) {}
  ~PipeWireOutput() override { close(); }

  // An open stream takes a Play from silence at its next cycle; from rest
  // the stream is made now, and the pump leaves the start of the sound to it
  // unless it is late.
  void wake() override {
    markWoken(!feed_->attached.load(std::memory_order_acquire));
    Client::get().kick();
    pump_.wake();
  }

 private:
  void release() override {
    Client::get().post([slot = slot_] { Client::get().remove(slot); });
  }

  std::shared_ptr<Slot> slot_;
};

// ---- The backend -----------------------------------------------------------------------

class PipeWireBackend final : public Backend {
 public:
  PipeWireBackend() { Client::get(); }

  std::vector<OutputEntry> outputs() override { return listSinks(kPrefix, Client::get().snapshot(kFirstSyncWait)); }

  // "pipewire:native:<description>" as listed, "...:default" the default;
  // an identifier of another system ("sdl:<driver>:<description>") names
  // the sink listed with that description too.
  Status open(std::string_view guid, std::unique_ptr<Output>& out) override {
    SinkChoice sink;
    if (const Status s = chooseSink(Client::get().snapshot(kFirstSyncWait), guid, "PipeWire", sink); s.failed())
      return s;
    // A server that has not answered yet: the device starts on its own
    // clock and joins the output when it answers.
    auto slot = std::make_shared<Slot>(sink.isDefault, sink.name, sink.rateHz > 0 ? sink.rateHz : kFallbackRateHz);
    slot->feed->wokenAt.store(nowNs(), std::memory_order_release);  // the stream is made now
    Client::get().post([slot] { Client::get().add(slot); });
    out = std::make_unique<PipeWireOutput>(slot);
    return Status::success();
  }
};

}  // namespace

bool pipeWireAnswers() { return socketAnswers(socketPath()); }

std::shared_ptr<Backend> makePipeWireBackend() { return std::make_shared<PipeWireBackend>(); }

}  // namespace velmora::ds::engine
