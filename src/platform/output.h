// What the engine needs from a place where sound goes: a list of outputs,
// and for a chosen one a stream that pulls a mixer at a fixed rate.
// Three kinds exist: PipeWire's own client (pipewire_output.h), SDL2 real
// output (sdl_output.h) and the offline system pulled by the caller
// (offline_output.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mixer.h"
#include "platform/result.h"

namespace velmora::ds::engine {

struct OutputEntry {
  std::string description;  // shown to the user
  std::string guid;         // "<system>:<driver>:<device>", stable from run to run
};

// One open output stream. Every call returns promptly, whatever the sound
// server behind it does.
class Output {
 public:
  virtual ~Output() = default;
  virtual int sampleRate() const = 0;
  // [main] Starts pulling `mixer`, at most once.
  virtual void start(std::shared_ptr<Mixer> mixer) = 0;
  // [main] Stops pulling. The mixer is marked released at once or, when the
  // pulling runs on the caller's schedule, at the start of its next pass.
  virtual void close() = 0;
  // [main] Something is about to sound (a Play): an output that rests while
  // nothing sounds gets ready now.
  virtual void wake() {}
};

class Backend {
 public:
  virtual ~Backend() = default;
  // [main] Entry 1 is the default output.
  virtual std::vector<OutputEntry> outputs() = 0;
  // [main] DSERR_NODRIVER when the identifier names no present output or it
  // cannot be opened.
  virtual Status open(std::string_view guid, std::unique_ptr<Output>& out) = 0;
};

}  // namespace velmora::ds::engine
