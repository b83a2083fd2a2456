// The contract every effect in this folder keeps:
//
//   prepare(sampleRate, maxBlock, channels)  main thread; allocates all memory
//   setParams(record)                        audio thread; no allocation; turns
//                                            user units into coefficients and
//                                            sets smoothing targets
//   process(block)                           audio thread; never allocates,
//                                            locks, waits or throws
//   reset()                                  clears all state (delay memory,
//                                            filter state, LFO phase)
//
// Records arrive already checked and clamped (platform/fx_params.h).
// Audio is planar float, 1 or 2 channels, any rate from 8 kHz to 192 kHz.
#pragma once

#include <memory>

#include "platform/fx_params.h"

namespace velmora::dsp {

struct Block {
  float* const* channels;  // channels[c][i]
  int numChannels;         // 1 or 2
  int numFrames;           // at most the prepared maxBlock
};

// Run-time view of any of the eight effects, used by the engine's chain.
class Effect {
 public:
  virtual ~Effect() = default;
  virtual void prepare(double sampleRate, int maxBlock, int numChannels) = 0;
  virtual void setParams(const void* record) = 0;  // a record of the effect's own kind
  virtual void process(const Block& block) = 0;
  virtual void reset() = 0;
};

// Makes a new, unprepared effect of the given kind. prepare() it, then
// setParams() with at least the defaults, before the first process().
std::unique_ptr<Effect> makeEffect(ds::FxKind kind);

}  // namespace velmora::dsp
