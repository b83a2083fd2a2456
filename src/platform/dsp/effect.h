// The contract every effect in this folder keeps:
//
//   prepare(sampleRate, maxBlock, channels)  main thread; allocates all memory
//   setParams(record)                        audio thread; no allocation; turns
//                                            user units into coefficients and
//                                            sets smoothing targets
//   process(block)                           audio thread; never allocates,
//                                            locks, waits or throws
//   reset()                                  clears all state (delay memory,
//                                            filter state, LFO phase) and puts
//                                            every smoothed value on its target
//
// Records arrive already checked and clamped (platform/fx_params.h applies
// the ranges of the effect's description, description.h).
// Audio is planar float, 1 or 2 channels, at any rate the loader accepts
// (kMinWaveRateHz to kMaxWaveRateHz in wave_file.h: 1 kHz to 384 kHz).
//
// Start-up. An effect holds no parameters of its own after prepare(): whoever
// makes it gives it its first record (the engine gives the defaults from the
// effect's description). That first record takes effect at once, with nothing
// ramping in from zero; every later one glides. EffectBase below writes this
// once for all of them.
//
// Subnormal numbers. Whoever runs the effects sets flush-to-zero for the
// whole of its work: the device callback and the offline render each hold a
// ScopedNoDenormals (denormals.h) while they mix, so a decaying tail, a
// filter state or a feedback loop never falls onto the slow path of the
// floating-point unit. The effects themselves add no guard and no bias
// constants. Code that runs an effect on its own (tests, benchmarks) holds a
// ScopedNoDenormals in the same way.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>

#include "platform/dsp/description.h"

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

// makeEffect (description.h) gives a new, unprepared effect of a kind.
// prepare() it, then setParams() with at least the defaults, before the
// first process().

// prepare and setParams, the same for every effect. An effect `Fx` derives
// from EffectBase<Fx, its record> and supplies
//   setUp(sampleRate, maxBlock, numChannels)  its own part of prepare():
//                                             memory and what depends on
//                                             the rate
//   setTargets(record)  the record to coefficients and smoothing targets
//   reset()             as in the contract above
// so that the first record after prepare() lands through reset(): every
// value on its target, no ramp.
template <class Fx, class Record>
class EffectBase {
 public:
  // [main thread]
  void prepare(double sampleRate, int maxBlock, int numChannels) {
    Fx& fx = static_cast<Fx&>(*this);
    fx.setUp(sampleRate, maxBlock, numChannels);
    awaitingFirst_ = true;
    fx.reset();
  }

  // [audio thread]
  void setParams(const Record& record) {
    Fx& fx = static_cast<Fx&>(*this);
    fx.setTargets(record);
    if (awaitingFirst_) {
      awaitingFirst_ = false;
      fx.reset();
    }
  }

 private:
  bool awaitingFirst_ = true;
};

// Calls run(start, n) over [0, numFrames) in pieces of at most `chunk`
// frames, for effects that update coefficients between pieces.
template <class Run>
void forEachChunk(int numFrames, int chunk, Run&& run) {
  for (int start = 0; start < numFrames; start += chunk) run(start, std::min(chunk, numFrames - start));
}

// Puts a concrete effect behind Effect; a description's `make` is
// &makeAs<Fx, Record>.
template <class Fx, class Record>
class EffectAdapter final : public Effect {
  static_assert(std::is_trivially_copyable_v<Record>);

 public:
  void prepare(double sampleRate, int maxBlock, int numChannels) override {
    fx_.prepare(sampleRate, maxBlock, numChannels);
  }
  // The record arrives as bytes of its fixed layout; copy them into the type.
  void setParams(const void* record) override {
    Record params;
    std::memcpy(&params, record, sizeof params);
    fx_.setParams(params);
  }
  void process(const Block& block) override { fx_.process(block); }
  void reset() override { fx_.reset(); }

 private:
  Fx fx_;
};

template <class Fx, class Record>
std::unique_ptr<Effect> makeAs() {
  return std::make_unique<EffectAdapter<Fx, Record>>();
}

}  // namespace velmora::dsp
