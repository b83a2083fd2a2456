// The rack's catalogue: the one fixed table of the eight effects.
//
// Per effect, in chain order: the identifier texts handed to the platform, the
// tab page and status label, the enable box, the parameter record, and for
// every record field the control that holds it and how a value crosses
// between the two. Nothing here changes at run time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <variant>

#include "platform/fx_params.h"

namespace velmora::effects {

// How a record field and its control exchange a value.
enum class Conversion {
  F32Slider,  // float field <-> slider position: exact to the float, rounded ties-to-even back
  I32Slider,  // int32 field <-> slider position, unchanged both ways
  CheckBox,   // int32 field <-> check box value (0 unchecked, 1 checked)
  Options,    // int32 field <-> option pair: `control` stands for 1, `zeroOption` for 0
};

struct FieldBinding {
  const char* field;   // record field, as the record spells it
  std::size_t offset;  // byte offset in the record
  Conversion conversion;
  const char* control;     // object name of the slider or check box; for Options the sine/square option
  const char* zeroOption;  // Options only: the triangle option
};

struct EffectEntry {
  ds::FxKind kind;  // also the chain position, 0-based
  const char* classId;
  const char* interfaceId;
  int tabIndex;  // page in TabBar1, and the index k of its status label "lblStatus(k)"
  const char* enableBox;
  std::size_t recordSize;
  // Every field of the record once, in the order the read-back writes the
  // controls (which is neither record order nor alphabetical).
  std::span<const FieldBinding> fields;
};

constexpr int kEffectCount = ds::kFxKindCount;
constexpr std::size_t kMaxFields = 7;

// All eight, in chain order: Echo, Chorus, Distortion, Gargle, ParamEQ,
// Waves, Compressor, Flanger.
std::span<const EffectEntry, kEffectCount> catalogue();
const EffectEntry& entryOf(ds::FxKind kind);
// Exact text match, letter case included; nullptr when no class has this identifier.
const EffectEntry* findByClassId(std::string_view classId);

// Object name of a status label: "lblStatus(2)".
std::string_view statusLabelName(int tabIndex);

// The parameter record of any effect. Alternative i is the record of the
// effect at chain position i.
using AnyRecord = std::variant<ds::EchoParams, ds::ChorusParams, ds::DistortionParams, ds::GargleParams,
                               ds::ParamEQParams, ds::WavesReverbParams, ds::CompressorParams, ds::FlangerParams>;
// A record of the effect's own type with every field zero.
AnyRecord zeroRecord(ds::FxKind kind);
std::byte* recordBytes(AnyRecord& record);
const std::byte* recordBytes(const AnyRecord& record);

// One 4-byte field of a record, by byte offset.
template <class T>
T loadField(const std::byte* record, std::size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}
template <class T>
void storeField(std::byte* record, std::size_t offset, T value) {
  std::memcpy(record + offset, &value, sizeof value);
}

// Text of a per-effect answer of a chain request: "SOFTWARE (DSFXR_LOCSOFTWARE)";
// any value outside 0..5 reads like DSFXR_UNKNOWN.
std::string_view effectResultText(std::int32_t result);

}  // namespace velmora::effects
