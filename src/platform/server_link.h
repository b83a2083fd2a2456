// What the native sound server clients (pipewire_output.cpp,
// pulse_output.cpp) share: the probe of a server's socket, the snapshot of
// the sinks the connection's loop publishes for the caller's thread, the
// jobs the caller posts to that loop, a device's slot, and the checks of an
// open() against the snapshot.
//
// Threads: each client has one loop thread of its own ([loop]); the caller's
// thread ([caller]) only reads snapshots and posts jobs, so nothing the
// server does can hold it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_clock.h"
#include "platform/output.h"
#include "platform/result.h"

namespace velmora::ds::engine {

// [any] True when something accepts connections on the unix socket at
// `path` (a non-blocking connect, so it returns at once); false for an
// empty or too long path.
bool socketAnswers(const std::string& path);

enum class Link { Connecting, Ready, Down };

struct SinkInfo {
  std::string name;         // the server's name of the sink, stable
  std::string description;  // shown, made unique with " (2)"...
  int rateHz = 0;           // 0 when the sink does not say
};

// What the caller's thread reads of the connection.
struct SinkSnapshot {
  Link link = Link::Connecting;
  bool everReady = false;
  std::vector<SinkInfo> sinks;
  std::string defaultName;

  const SinkInfo* byName(const std::string& name) const;
  // The server's default, else the first sink; null with no sink.
  const SinkInfo* defaultSink() const;
};

// [loop] Sinks of the same description become "Name", "Name (2)", ...
void numberAlikeDescriptions(std::vector<SinkInfo>& sinks);

// [caller] Backend::outputs(): the default, then every sink by description,
// each identifier `prefix` ("pulse:native:") and the description.
std::vector<OutputEntry> listSinks(std::string_view prefix, const SinkSnapshot& s);

// The sink an open() of `guid` is to play on, as far as `s` knows it.
struct SinkChoice {
  bool isDefault = true;
  std::string name;  // the sink's name; for a named output not listed yet, its description
  int rateHz = 0;    // 0 while the server has not answered
};

// [caller] The checks of Backend::open against the snapshot, in order: the
// identifier's form, a named output the server does not list, a server that
// is down (`server` names it while it never answered: "PipeWire"), a server
// with no sink at all. A server that has not answered yet opens on the
// device's own clock.
Status chooseSink(const SinkSnapshot& s, std::string_view guid, std::string_view server, SinkChoice& out);

// A device's output as the loop moves it (the table in pipewire_output.h
// and pulse_output.h).
enum class SinkState { Resting, Away, Opening, Playing, Closed };

// One device as a connection sees it; each client adds its stream and what
// that stream was made for.
struct SinkSlot {
  SinkSlot(bool isDefault, std::string name, int rateHz)
      : isDefault(isDefault), name(std::move(name)), rateHz(rateHz), feed(std::make_shared<Feed>()) {}

  const bool isDefault;
  const std::string name;  // the sink's name when named
  const int rateHz;
  std::shared_ptr<Feed> feed;

  // [loop]
  SinkState state = SinkState::Resting;
  std::chrono::steady_clock::time_point soundedAt = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point retryAt{};
};

// The snapshot and the job queue between the caller's thread and the loop.
template <class Snapshot>
class LoopMailbox {
 public:
  // [caller] The snapshot once `ready(snapshot)` holds, or as it is after `bound`.
  template <class Ready>
  Snapshot snapshotWhen(std::chrono::steady_clock::duration bound, Ready ready) {
    std::unique_lock lock(snapMutex_);
    snapChanged_.wait_for(lock, bound, [&] { return ready(snap_); });
    return snap_;
  }
  // [caller] What is known now; waits up to `bound` for the first answer of
  // a connection being made.
  Snapshot snapshot(std::chrono::steady_clock::duration bound) {
    return snapshotWhen(bound, [](const Snapshot& s) { return s.link != Link::Connecting; });
  }
  // [loop]
  void publish(Snapshot s) {
    {
      std::lock_guard lock(snapMutex_);
      snap_ = std::move(s);
    }
    snapChanged_.notify_all();
  }

  // [caller] Queues `job` for the loop; the caller then wakes the loop.
  void queue(std::function<void()> job) {
    std::lock_guard lock(jobsMutex_);
    jobs_.push_back(std::move(job));
  }
  // [loop] Runs what was queued, in order.
  void runJobs() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(jobsMutex_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
  }

 private:
  std::mutex jobsMutex_;
  std::vector<std::function<void()>> jobs_;

  std::mutex snapMutex_;
  std::condition_variable snapChanged_;
  Snapshot snap_;
};

}  // namespace velmora::ds::engine
