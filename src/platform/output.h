// What the engine needs from a place where sound goes: a list of outputs,
// and for a chosen one a stream that pulls a mixer at a fixed rate.
// Four kinds exist: native PipeWire and PulseAudio clients
// (pipewire_output.h, pulse_output.h, sharing server_link.h), SDL2 real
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

// Entry 1 of every list, the system's default: "<system>:<driver>:default".
inline constexpr const char* kDefaultOutputDescription = "Default Output";
inline constexpr const char* kDefaultOutputName = "default";

// [main] A list with only the default's entry, its identifier `prefix`
// ("<system>:<driver>:") then "default"; addOutputEntry appends an output
// listed by its description.
std::vector<OutputEntry> defaultOutputList(std::string_view prefix);
void addOutputEntry(std::vector<OutputEntry>& list, std::string_view prefix, const std::string& description);

// What an output identifier names, as every real backend reads it: the part
// after "<system>:<driver>:" is the description it was listed with, of any
// system and driver (a saved identifier outlives a change of sound system or
// driver), and "default" is the system's default; so is an empty identifier.
struct OutputId {
  bool isDefault = true;
  bool empty = true;        // the identifier was empty
  std::string description;  // after the second colon ("" when empty)
};

enum class OutputIdForm {
  SystemDriverDescription,  // "<system>:<driver>:<description>" only
  DriverOptional,           // "<system>:<description>" too
};

// [main] DSERR_NODRIVER ("... is not a sound system output") when `guid`
// has too few colons for `form`.
Status parseOutputId(std::string_view guid, OutputId& out,
                     OutputIdForm form = OutputIdForm::SystemDriverDescription);

// The failures open() gives, in the same words for every backend:
// "there is no output "<description>" (any more)" and
// "no sound output is available: <why>".
Status noSuchOutput(std::string_view description);
Status noOutputAvailable(std::string_view why);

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
