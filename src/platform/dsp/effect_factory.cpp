// makeEffect: one adapter template puts each concrete effect behind Effect.
#include <array>
#include <cstring>
#include <type_traits>

#include "platform/dsp/compressor.h"
#include "platform/dsp/distortion.h"
#include "platform/dsp/echo.h"
#include "platform/dsp/effect.h"
#include "platform/dsp/fdn_reverb.h"
#include "platform/dsp/gargle.h"
#include "platform/dsp/modulated_delay.h"
#include "platform/dsp/param_eq.h"

namespace velmora::dsp {
namespace {

// Bridges the virtual interface to a concrete effect held by value. Calls on fx_ are resolved at
// compile time, so process() costs one virtual call per block.
template <class Fx, class Params>
class EffectAdapter final : public Effect {
  // The memcpy in setParams() is valid only for such types.
  static_assert(std::is_trivially_copyable_v<Params>);

 public:
  void prepare(double sampleRate, int maxBlock, int numChannels) override {
    fx_.prepare(sampleRate, maxBlock, numChannels);
  }
  // The record arrives as bytes of its fixed layout; copy them into the type.
  void setParams(const void* record) override {
    Params params;
    std::memcpy(&params, record, sizeof params);
    fx_.setParams(params);
  }
  void process(const Block& block) override { fx_.process(block); }
  void reset() override { fx_.reset(); }

 private:
  Fx fx_;
};

using Maker = std::unique_ptr<Effect> (*)();

// A plain function, so its address is a constant and the table can be built at compile time.
template <class Fx, class Params>
std::unique_ptr<Effect> make() {
  return std::make_unique<EffectAdapter<Fx, Params>>();
}

struct Entry {
  ds::FxKind kind;
  Maker maker;
};

// The kind is taken from the record type, so a row cannot be labelled with a different one by
// hand.
template <class Fx, class Params>
constexpr Entry entry() {
  return {Params::kind, &make<Fx, Params>};
}

// In chain order, so that the kind is the index.
constexpr std::array<Entry, ds::kFxKindCount> kEffects = {
    entry<Echo, ds::EchoParams>(),
    entry<Chorus, ds::ChorusParams>(),
    entry<Distortion, ds::DistortionParams>(),
    entry<Gargle, ds::GargleParams>(),
    entry<ParamEq, ds::ParamEQParams>(),
    entry<FdnReverb, ds::WavesReverbParams>(),
    entry<Compressor, ds::CompressorParams>(),
    entry<Flanger, ds::FlangerParams>(),
};

// With the first two rows swapped, row 0 would hold kind 1 and fail. A missing last row would be
// zero-filled, giving kind 0 at index 7, which fails too.
constexpr bool inChainOrder() {
  for (int i = 0; i < ds::kFxKindCount; ++i)
    if (static_cast<int>(kEffects[i].kind) != i) return false;
  return true;
}
static_assert(inChainOrder(), "kEffects must list the kinds in FxKind order");

}  // namespace

// A kind outside the table gives nullptr, which the caller has to check; otherwise the caller owns
// the new effect.
std::unique_ptr<Effect> makeEffect(ds::FxKind kind) {
  const int index = static_cast<int>(kind);
  if (index < 0 || index >= ds::kFxKindCount) return nullptr;
  return kEffects[index].maker();
}

}  // namespace velmora::dsp
