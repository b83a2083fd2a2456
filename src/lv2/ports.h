// What every Velmora LV2 plugin shares: its URI, its ports in order, and
// whether it reports a latency. The plugin (plugin.cpp) and the generator of
// its Turtle description (make_ttl.cpp) both read this, so the two cannot
// disagree on an index.
//
//   0, 1   audio in, left and right
//   2, 3   audio out, left and right
//   4 ...  one control input per field of the effect's record, in record order
//   last   the latency in frames, an output, for the effects that delay
#pragma once

#include <cstdint>
#include <string>

#include "platform/dsp/description.h"

namespace velmora::lv2 {

inline constexpr const char* kUriBase = "https://velmora.io/lv2/";
inline std::string pluginUri(const dsp::EffectDescription& fx) { return std::string(kUriBase) + fx.name; }

constexpr std::uint32_t kAudioIn[2] = {0, 1};
constexpr std::uint32_t kAudioOut[2] = {2, 3};
constexpr std::uint32_t kFirstControl = 4;

inline std::uint32_t controlPort(std::size_t field) { return kFirstControl + static_cast<std::uint32_t>(field); }
inline std::uint32_t latencyPort(const dsp::EffectDescription& fx) { return controlPort(fx.fields.size()); }

// The effects whose description gives a latency (the compressor's
// look-ahead, the distortion's oversampling filters) have a latency port.
inline bool reportsLatency(const dsp::EffectDescription& fx) { return fx.latencyFrames != &dsp::noLatency; }

}  // namespace velmora::lv2
