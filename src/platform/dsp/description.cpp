/*
 * Answers lookups from kChain, the table of effect descriptions, and moves single fields in and
 * out of raw parameter records. Compile-time checks tie the table to FxKind order and each field
 * list to its record, so a kind serves directly as an index and a field's offset and type are
 * enough to find and decode its four bytes. Searches return pointers to the descriptions
 * themselves, or nullptr.
 */
#include "platform/dsp/description.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/dsp/effects.h"

namespace velmora::dsp {
namespace {

constexpr bool inChainOrder() {
  for (int i = 0; i < kFxKindCount; ++i)
    if (static_cast<int>(kChain[static_cast<std::size_t>(i)]->kind) != i) return false;
  return true;
}
static_assert(inChainOrder(), "kChain must list the effects in FxKind order");

constexpr bool tablesCoverTheirRecords() {
  for (const EffectDescription* fx : kChain)
    if (!field_table::coversRecord(fx->fields, fx->recordSize)) return false;
  return true;
}
static_assert(tablesCoverTheirRecords(), "a field table must cover its record: 4-byte fields from 0, no gaps");

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, which a signed char above
           // 127 would give.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

EffectList allEffects() { return EffectList(kChain); }

// Has no range check, unlike makeEffect: kind must be one of the enumerators.
const EffectDescription& describe(FxKind kind) { return *kChain[static_cast<std::size_t>(kind)]; }

const EffectDescription* findEffect(std::string_view name) {
  for (const EffectDescription* fx : kChain)
    if (equalsIgnoreCase(name, fx->name)) return fx;
  return nullptr;
}

const EffectDescription* findEffectByClassId(std::string_view classId) {
  for (const EffectDescription* fx : kChain)
    if (classId == fx->classId) return fx;
  return nullptr;
}

const FieldDescription* findField(const EffectDescription& effect, std::string_view name) {
  for (const FieldDescription& f : effect.fields)
    if (name == f.name) return &f;
  return nullptr;
}

double readField(const FieldDescription& field, const void* record) {
  const auto* at = static_cast<const std::byte*>(record) + field.offset;
  if (field.type == FieldType::F32) {
    float v;
    // memcpy reads the bytes as a float without breaking the aliasing rules.
    std::memcpy(&v, at, sizeof v);
    return v;
  }
  std::int32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

void writeField(const FieldDescription& field, void* record, double value) {
  auto* at = static_cast<std::byte*>(record) + field.offset;
  if (field.type == FieldType::F32) {
    const float v = static_cast<float>(value);
    std::memcpy(at, &v, sizeof v);
  } else {
    // Drops the fraction, so 2.9 stores 2 and -2.9 stores -2; value must fit an int32, and nothing
    // here clamps it to min..max.
    const auto v = static_cast<std::int32_t>(value);
    std::memcpy(at, &v, sizeof v);
  }
}

void defaultRecord(const EffectDescription& effect, void* out) {
  std::memset(out, 0, effect.recordSize);
  for (const FieldDescription& f : effect.fields) writeField(f, out, f.def);
}

std::unique_ptr<Effect> makeEffect(FxKind kind) {
  const int index = static_cast<int>(kind);
  // A kind cast from an arbitrary integer gets nullptr instead of indexing outside kChain.
  if (index < 0 || index >= kFxKindCount) return nullptr;
  return kChain[static_cast<std::size_t>(index)]->make();
}

}  // namespace velmora::dsp
