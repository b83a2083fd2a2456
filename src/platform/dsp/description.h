// What an effect is, written once: its kind and chain position, the names it
// goes by, its parameter record and the table of that record's fields (unit,
// range, default, step, enumerated values). Each effect's header holds its own
// description beside its DSP code (kEchoDescription in echo.h, ...); the
// platform's record checks, the factory, the window's rack and value texts,
// velmora-render's names and listing, and the chain's text form
// (chain_text.h) are all worked out from these tables.
//
// A parameter record is exchanged whole between the program and the platform,
// so its layout is fixed: 4-byte fields (float or int32), little-endian, no
// gaps, in the order the effect's header gives (the build checks every
// effect's table against its record).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

namespace velmora::dsp {

class Effect;

// Chain order of the effects.
enum class FxKind : int { Echo, Chorus, Distortion, Gargle, ParamEq, WavesReverb, Compressor, Flanger };
constexpr int kFxKindCount = 8;

enum class FieldType {
  F32,   // float
  I32,   // int32, any whole number in the range
  Enum,  // int32, one of `choices` (whole numbers min..max)
};

// One value of an enumerated field and what it means: {0, "triangle"}.
struct Choice {
  std::int32_t value;
  const char* name;
};

struct FieldDescription {
  const char* name;  // as the record and velmora-render spell it: "wetDryMix"
  const char* unit;  // "%", "ms", "Hz", "dB", "semitones", "ratio", ":1"; for an Enum the unit of its
                     // choices' names ("deg" for the phase), or ""
  FieldType type;
  std::size_t offset;  // byte offset in the record
  double min, max, def;
  double step;                      // smallest meaningful change: 1 for whole numbers, 0 for a float
  std::span<const Choice> choices;  // Enum: every value in order, with its name
  bool toggle;                      // an Enum of 0 (off) and 1 (on)
  bool clampToThirdOfRate;          // also clamped to sampleRate / 3
};

struct EffectDescription {
  FxKind kind;          // also the chain position
  const char* name;     // velmora-render's name: "echo", "chorus", ..., "parameq", "waves", ...
  const char* title;    // "Echo", "Parametric EQ", ...
  const char* classId;  // "GUID_DSFX_STANDARD_ECHO": names the class in a chain request and a fetch
  const char* iid;      // "IID_DirectSoundFXEcho": names the typed view a fetch returns
  std::size_t recordSize;
  std::span<const FieldDescription> fields;  // in record order
  std::unique_ptr<Effect> (*make)();         // a new, unprepared effect of this kind
  // Frames by which the effect delays its output at a rate, for a record
  // (the compressor's look-ahead, the distortion's oversampling filters; 0 for the others).
  double (*latencyFrames)(double sampleRate, const void* record);
};

// A record of any kind, big enough for the largest; where the kind is known
// only at run time (the engine's parameter hand-over, the rack, the chain's
// text form, the fuzzers). Value-initialised: every byte zero.
struct AnyRecord {
  alignas(4) std::array<std::byte, 28> bytes{};
  std::byte* data() { return bytes.data(); }
  const std::byte* data() const { return bytes.data(); }
};

// The eight descriptions in chain order, as references: for (const auto& fx : allEffects()).
class EffectList {
 public:
  class Iterator {
   public:
    explicit Iterator(const EffectDescription* const* at) : at_(at) {}
    const EffectDescription& operator*() const { return **at_; }
    const EffectDescription* operator->() const { return *at_; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const EffectDescription* const* at_;
  };
  explicit EffectList(std::span<const EffectDescription* const> items) : items_(items) {}
  Iterator begin() const { return Iterator(items_.data()); }
  Iterator end() const { return Iterator(items_.data() + items_.size()); }
  std::size_t size() const { return items_.size(); }
  const EffectDescription& operator[](std::size_t i) const { return *items_[i]; }

 private:
  std::span<const EffectDescription* const> items_;
};

EffectList allEffects();
const EffectDescription& describe(FxKind kind);
// By velmora-render's name, in any letter case; nullptr when none matches.
const EffectDescription* findEffect(std::string_view name);
// Exact match, letter case included; nullptr when none matches.
const EffectDescription* findEffectByClassId(std::string_view classId);
// Exact match; nullptr when the effect has no such field.
const FieldDescription* findField(const EffectDescription& effect, std::string_view name);

// The one way to read and write a field of a record: as a double, from or to
// the field's own type (a float is rounded to the nearest, an int32 truncated).
double readField(const FieldDescription& field, const void* record);
void writeField(const FieldDescription& field, void* record, double value);

// Writes the defaults into out (recordSize bytes).
void defaultRecord(const EffectDescription& effect, void* out);

template <class P>
P defaults() {
  P p{};
  defaultRecord(describe(P::kind), &p);
  return p;
}

// Makes a new, unprepared effect of the given kind: describe(kind).make().
std::unique_ptr<Effect> makeEffect(FxKind kind);

// ---- For the field tables in the effects' headers --------------------------
//   VELMORA_F32(EchoParams, leftDelay, "ms", 1, 2000, 500)
//   VELMORA_F32_THIRD(ParamEQParams, center, "Hz", 80, 16000, 8000)   also at most a third of the rate
//   VELMORA_I32(GargleParams, rateHz, "Hz", 1, 1000, 20)
//   VELMORA_ENUM(ChorusParams, waveform, "", kWaveChoices, 1)      choices in value order, from min
//   VELMORA_TOGGLE(EchoParams, panDelay, 0)
// Each checks that the member has the type its kind of field needs.
namespace field_table {

template <class Member, FieldType type>
constexpr FieldDescription make(const char* name, const char* unit, std::size_t offset, double min, double max,
                                double def, std::span<const Choice> choices = {}, bool toggle = false,
                                bool third = false) {
  static_assert(std::is_same_v<Member, std::conditional_t<type == FieldType::F32, float, std::int32_t>>,
                "the record member's type does not fit the kind of field");
  return {name, unit, type, offset, min, max, def, type == FieldType::F32 ? 0.0 : 1.0, choices, toggle, third};
}

inline constexpr Choice kOffOn[] = {{0, "off"}, {1, "on"}};

// Every field is 4 bytes and they follow one another from offset 0 to the record's end.
constexpr bool coversRecord(std::span<const FieldDescription> fields, std::size_t recordSize) {
  std::size_t at = 0;
  for (const FieldDescription& f : fields) {
    if (f.offset != at) return false;
    if (f.type == FieldType::Enum) {
      if (f.choices.empty() || f.min != f.choices.front().value || f.max != f.choices.back().value) return false;
      for (std::size_t i = 0; i < f.choices.size(); ++i)
        if (f.choices[i].value != f.choices.front().value + static_cast<std::int32_t>(i)) return false;
    }
    at += 4;
  }
  return at == recordSize && recordSize <= sizeof(AnyRecord);
}

}  // namespace field_table

#define VELMORA_FIELD_(Rec, member, type, ...) \
  ::velmora::dsp::field_table::make<decltype(Rec::member), type>(#member, __VA_ARGS__)
#define VELMORA_F32(Rec, member, unit, min, max, def) \
  VELMORA_FIELD_(Rec, member, ::velmora::dsp::FieldType::F32, unit, offsetof(Rec, member), min, max, def)
#define VELMORA_F32_THIRD(Rec, member, unit, min, max, def)                                                          \
  VELMORA_FIELD_(Rec, member, ::velmora::dsp::FieldType::F32, unit, offsetof(Rec, member), min, max, def, {}, false, \
                 true)
#define VELMORA_I32(Rec, member, unit, min, max, def) \
  VELMORA_FIELD_(Rec, member, ::velmora::dsp::FieldType::I32, unit, offsetof(Rec, member), min, max, def)
#define VELMORA_ENUM(Rec, member, unit, choices, def)                                       \
  VELMORA_FIELD_(Rec, member, ::velmora::dsp::FieldType::Enum, unit, offsetof(Rec, member), \
                 std::data(choices)[0].value, std::data(choices)[std::size(choices) - 1].value, def, choices)
#define VELMORA_TOGGLE(Rec, member, def)                                                             \
  VELMORA_FIELD_(Rec, member, ::velmora::dsp::FieldType::Enum, "", offsetof(Rec, member), 0, 1, def, \
                 ::velmora::dsp::field_table::kOffOn, true)

// The latency of an effect that adds none.
constexpr double noLatency(double, const void*) { return 0.0; }

}  // namespace velmora::dsp
