// The rack's catalogue: what only the window knows of the eight effects.
//
// Per effect, in chain order: its description (identifiers, record, fields:
// platform/dsp/description.h), the tab page and status label, the enable box,
// and for every record field the control that holds it and how a value
// crosses between the two. Nothing here changes at run time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/dsp/effects.h"

namespace velmora::effects {

// How a record field and its control exchange a value.
enum class Conversion {
  F32Slider,  // float field <-> slider position: exact to the float, rounded ties-to-even back
  I32Slider,  // int32 field <-> slider position, unchanged both ways
  CheckBox,   // toggle field <-> check box value (0 unchecked, 1 checked)
  Options,    // two-valued field <-> option pair: `control` stands for 1, `zeroOption` for 0
};

struct FieldBinding {
  const dsp::FieldDescription* field;  // the record field
  Conversion conversion;
  const char* control;     // object name of the slider or check box; for Options the sine/square option
  const char* zeroOption;  // Options only: the triangle option
};

struct EffectEntry {
  const dsp::EffectDescription* effect;
  dsp::FxKind kind;  // the description's, also the chain position, 0-based
  int tabIndex;      // page in TabBar1, and the index k of its status label "lblStatus(k)"
  const char* enableBox;
  // Every field of the record once, in the order the read-back writes the
  // controls (which is neither record order nor alphabetical).
  std::span<const FieldBinding> fields;
};

constexpr int kEffectCount = dsp::kFxKindCount;
constexpr std::size_t kMaxFields = 7;

// All eight, in chain order: Echo, Chorus, Distortion, Gargle, ParamEQ,
// Waves, Compressor, Flanger.
std::span<const EffectEntry, kEffectCount> catalogue();
const EffectEntry& entryOf(dsp::FxKind kind);

// Object name of a status label: "lblStatus(2)".
std::string_view statusLabelName(int tabIndex);

// Text of a per-effect answer of a chain request: "SOFTWARE (DSFXR_LOCSOFTWARE)";
// any value outside 0..5 reads like DSFXR_UNKNOWN.
std::string_view effectResultText(std::int32_t result);

}  // namespace velmora::effects
