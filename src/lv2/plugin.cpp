// The eight effects as LV2 plugins: the LV2 C interface around dsp::Effect.
//
//   instantiate   [main thread]  makes the effect for the URI and prepares it
//   activate      [main thread]  prepares it again: all state cleared, and the
//                                first record of the next run() lands at once
//   connect_port  [audio thread] keeps the pointer
//   run           [audio thread] reads every control port, clamps the values
//                                as the engine does and hands the record to
//                                the effect when it changed (the effect glides
//                                to it); then the sound in pieces of at most
//                                kMaxChunk frames through scratch buffers, so
//                                that any host block size and any aliasing of
//                                inputs and outputs give the same output
//   deactivate    nothing to do: activate resets
//   cleanup       [main thread]  frees it
//
// run() allocates nothing, locks nothing and never gates on silence: a tail
// keeps ringing for as long as the host runs the plugin.
#include <lv2/core/lv2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "lv2/ports.h"
#include "platform/dsp/denormals.h"
#include "platform/dsp/effect.h"
#include "platform/dsp/effects.h"
#include "platform/fx_params.h"

namespace velmora::lv2 {
namespace {

constexpr int kMaxChunk = 256;  // frames per call into the effect

struct Plugin {
  const dsp::EffectDescription* fx = nullptr;
  double sampleRate = 44100.0;
  std::unique_ptr<dsp::Effect> effect;
  const float* in[2] = {nullptr, nullptr};
  float* out[2] = {nullptr, nullptr};
  std::array<const float*, sizeof(dsp::AnyRecord) / 4> controls{};
  float* latency = nullptr;
  dsp::AnyRecord record;   // the record the effect holds
  bool haveRecord = false;  // false until the first run() after activate
  std::vector<float> scratch[2];

  // [main thread]
  void prepare() {
    effect->prepare(sampleRate, kMaxChunk, 2);
    haveRecord = false;
  }

  // [audio thread] The control ports as a record the effect accepts. A value
  // that is not a number keeps the field as it was (or at its default before
  // the first run); a whole-number field takes the nearest whole number
  // within its range; acceptRecord then clamps as for any buffer.
  void readControls() {
    dsp::AnyRecord wanted = record;
    if (!haveRecord) dsp::defaultRecord(*fx, wanted.data());
    for (std::size_t i = 0; i < fx->fields.size(); ++i) {
      const dsp::FieldDescription& f = fx->fields[i];
      if (!controls[i] || !std::isfinite(*controls[i])) continue;
      double v = *controls[i];
      if (f.type != dsp::FieldType::F32) v = std::clamp(std::nearbyint(v), f.min, f.max);
      dsp::writeField(f, wanted.data(), v);
    }
    dsp::AnyRecord accepted;
    if (ds::acceptRecord(*fx, wanted.data(), accepted.data(), sampleRate).failed()) return;
    if (haveRecord && std::memcmp(accepted.data(), record.data(), fx->recordSize) == 0) return;
    record = accepted;
    haveRecord = true;
    effect->setParams(record.data());
  }

  // [audio thread]
  void run(std::uint32_t numFrames) {
    dsp::ScopedNoDenormals flush;
    readControls();
    for (std::uint32_t at = 0; at < numFrames;) {
      const int n = static_cast<int>(std::min<std::uint32_t>(kMaxChunk, numFrames - at));
      float* channels[2] = {scratch[0].data(), scratch[1].data()};
      for (int c = 0; c < 2; ++c) {
        if (in[c])
          std::copy(in[c] + at, in[c] + at + n, channels[c]);
        else
          std::fill(channels[c], channels[c] + n, 0.0f);
      }
      effect->process(dsp::Block{channels, 2, n});
      for (int c = 0; c < 2; ++c)
        if (out[c]) std::copy(channels[c], channels[c] + n, out[c] + at);
      at += static_cast<std::uint32_t>(n);
    }
    if (latency) *latency = static_cast<float>(fx->latencyFrames(sampleRate, record.data()));
  }
};

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double sampleRate, const char* /*bundlePath*/,
                       const LV2_Feature* const* /*features*/) {
  const dsp::EffectDescription* fx = nullptr;
  for (const dsp::EffectDescription& candidate : dsp::allEffects())
    if (pluginUri(candidate) == descriptor->URI) fx = &candidate;
  if (!fx || !(sampleRate > 0.0)) return nullptr;
  try {
    auto plugin = std::make_unique<Plugin>();
    plugin->fx = fx;
    plugin->sampleRate = sampleRate;
    plugin->effect = fx->make();
    for (auto& s : plugin->scratch) s.assign(kMaxChunk, 0.0f);
    plugin->prepare();
    return plugin.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void connectPort(LV2_Handle handle, std::uint32_t port, void* data) {
  Plugin& p = *static_cast<Plugin*>(handle);
  if (port == kAudioIn[0] || port == kAudioIn[1]) {
    p.in[port - kAudioIn[0]] = static_cast<const float*>(data);
  } else if (port == kAudioOut[0] || port == kAudioOut[1]) {
    p.out[port - kAudioOut[0]] = static_cast<float*>(data);
  } else if (port >= kFirstControl && port < latencyPort(*p.fx)) {
    p.controls[port - kFirstControl] = static_cast<const float*>(data);
  } else if (port == latencyPort(*p.fx) && reportsLatency(*p.fx)) {
    p.latency = static_cast<float*>(data);
  }
}

void activate(LV2_Handle handle) {
  try {
    static_cast<Plugin*>(handle)->prepare();
  } catch (const std::bad_alloc&) {
    // The memory was there at instantiate; a failure here keeps the old state.
  }
}

void run(LV2_Handle handle, std::uint32_t numFrames) { static_cast<Plugin*>(handle)->run(numFrames); }

void deactivate(LV2_Handle) {}

void cleanup(LV2_Handle handle) { delete static_cast<Plugin*>(handle); }

const void* extensionData(const char*) { return nullptr; }

struct Descriptors {
  std::vector<std::string> uris;
  std::vector<LV2_Descriptor> descriptors;
  Descriptors() {
    for (const dsp::EffectDescription& fx : dsp::allEffects()) uris.push_back(pluginUri(fx));
    for (const std::string& uri : uris)
      descriptors.push_back({uri.c_str(), instantiate, connectPort, activate, run, deactivate, cleanup, extensionData});
  }
};

}  // namespace

}  // namespace velmora::lv2

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
  static const velmora::lv2::Descriptors all;
  return index < all.descriptors.size() ? &all.descriptors[index] : nullptr;
}
