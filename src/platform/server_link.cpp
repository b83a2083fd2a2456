/*
 * Probes a server's socket and answers listing and opening requests from a snapshot alone, without
 * asking the server. Descriptions need numbering before a snapshot is used, because chooseSink
 * turns a description back into a sink name and, among equal ones, takes the last.
 */
#include "platform/server_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace velmora::ds::engine {

bool socketAnswers(const std::string& path) {
  // The path must be shorter than sun_path, since its terminating null is copied too.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A pending connection or a full backlog also counts as an answer. errno is read here, before
  // close() can change it.
  const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
                       errno == EINPROGRESS || errno == EAGAIN;
  ::close(fd);
  return answers;
}

const SinkInfo* SinkSnapshot::byName(const std::string& name) const {
  for (const SinkInfo& s : sinks)
    if (s.name == name) return &s;
  return nullptr;
}

const SinkInfo* SinkSnapshot::defaultSink() const {
  if (const SinkInfo* s = byName(defaultName)) return s;
  return sinks.empty() ? nullptr : &sinks.front();
}

void numberAlikeDescriptions(std::vector<SinkInfo>& sinks) {
  std::map<std::string, int> seen;
  for (SinkInfo& info : sinks) {
    // The count is taken under the unsuffixed description, so three sinks "A" become "A", "A (2)"
    // and "A (3)" in list order.
    const int n = ++seen[info.description];
    if (n > 1) info.description += " (" + std::to_string(n) + ")";
  }
}

std::vector<OutputEntry> listSinks(std::string_view prefix, const SinkSnapshot& s) {
  std::vector<OutputEntry> list = defaultOutputList(prefix);
  for (const SinkInfo& sink : s.sinks) addOutputEntry(list, prefix, sink.description);
  return list;
}

Status chooseSink(const SinkSnapshot& s, std::string_view guid, std::string_view server, SinkChoice& out) {
  OutputId id;
  if (const Status parsed = parseOutputId(guid, id); parsed.failed()) return parsed;
  std::string name;
  if (!id.empty) {
    for (const SinkInfo& sink : s.sinks)
      if (sink.description == id.description) name = sink.name;
    // Only a Ready link can prove a sink absent; otherwise the search falls through, and a Down
    // link reports the server instead.
    if (!id.isDefault && name.empty() && s.link == Link::Ready) return noSuchOutput(id.description);
    if (name.empty()) name = id.description;  // not listed yet: its sink may have this name
  }

  int rate = 0;
  if (s.link == Link::Down) {
    if (s.everReady) return noOutputAvailable("the sound server has gone");
    std::string why = "no ";
    why += server;
    why += " server is running";
    return noOutputAvailable(why);
  }
  // While still Connecting, this block is skipped and the rate stays 0.
  if (s.link == Link::Ready) {
    const SinkInfo* sink = id.isDefault ? s.defaultSink() : s.byName(name);
    if (!sink && id.isDefault) return noOutputAvailable("the sound server has no output device");
    if (!sink) return noSuchOutput(id.description);
    rate = sink->rateHz;
  }
  // Written only on success; a failed check leaves the caller's choice untouched.
  out = SinkChoice{id.isDefault, std::move(name), rate};
  return Status::success();
}

}  // namespace velmora::ds::engine
