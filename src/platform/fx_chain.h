// The effect chain of one buffer, as the audio thread runs it, and the
// lock-free hand-over of parameter records from the effect objects.
//
//   source --> [stage 0] --> [stage 1] --> ... --> rate conversion --> mix
//
// A chain is built and prepared on the main thread, handed to the audio
// thread whole, and never changed afterwards except for its parameters;
// replacing a chain means building a new one. The audio thread gives the old
// one back to the main thread, which frees it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/dsp/effect.h"
#include "platform/fx_params.h"

namespace velmora::ds::engine {

// The latest parameter record of one effect, written by the main thread and
// read by the audio thread without locks (a sequence lock: the writer makes
// the counter odd while it writes; a reader that sees it odd or changed
// keeps its previous record and looks again at the next block).
class ParamSlot {
 public:
  static constexpr std::size_t kWords = sizeof(dsp::AnyRecord) / 4;

  // [main] Starts with `record` (recordSize bytes) as the settled value.
  ParamSlot(const void* record, std::size_t recordSize);

  // [main] Makes `record` the new value.
  void publish(const void* record);

  // [audio] When the value changed since `seen`, copies it into `out`,
  // updates `seen` and returns true.
  bool readIfChanged(std::uint32_t& seen, void* out) const;

 private:
  std::size_t words_;
  std::atomic<std::uint32_t> sequence_{0};  // even: settled
  std::array<std::atomic<std::uint32_t>, kWords> data_{};
};

class FxChain {
 public:
  struct Stage {
    dsp::FxKind kind;
    std::unique_ptr<dsp::Effect> effect;
    std::shared_ptr<ParamSlot> slot;  // shared with the effect object
    std::uint32_t seen = 0;           // slot sequence last applied
    dsp::AnyRecord record;            // audio thread's copy of the record
  };

  // [main] Adds a prepared effect holding `slot`'s current record.
  void add(dsp::FxKind kind, std::unique_ptr<dsp::Effect> effect, std::shared_ptr<ParamSlot> slot);
  bool empty() const { return stages_.empty(); }

  // [audio] Passes each changed record on to its effect; once per block.
  void pullParams();
  // [audio] Runs the stages in order, in place.
  void process(const dsp::Block& block);
  // [audio] Clears every stage's state (delay lines, filters, LFO phases).
  void reset();

 private:
  std::vector<Stage> stages_;
};

}  // namespace velmora::ds::engine
