/*
 * Ties settings to the layout table: both public functions walk the effects catalogue and look up
 * the control bound to each field by name. One builds the starting settings from the controls'
 * design values, the other tests given settings against what the same controls can take. A field
 * without a control is skipped when building but is a reason to refuse when testing. They share no
 * state, and both find an effect's entry by its kind as the array index.
 */
#include "app/page_settings.h"

#include <cmath>

#include "app/layout.h"
#include "effects/catalogue.h"

namespace velmora::app {
namespace {

std::string valueText(const dsp::FieldDescription& field, double value) {
  if (field.type == dsp::FieldType::F32) return dsp::floatText(static_cast<float>(value));
  return std::to_string(static_cast<long long>(value));
}

}  // namespace

ds::EffectSettings initialSettings() {
  ds::EffectSettings settings;
  for (const effects::EffectEntry& entry : effects::catalogue()) {
    ds::EffectSettings::Entry& out = settings.effects[static_cast<std::size_t>(entry.kind)];
    const layout::Control* box = layout::find(entry.enableBox);
    out.enabled = box && box->value != 0;
    out.setting.effect = entry.effect;
    // The defaults go in first, so a field whose control is not found below still holds a defined
    // value.
    dsp::defaultRecord(*entry.effect, out.setting.record.data());
    for (const effects::FieldBinding& binding : entry.fields) {
      const layout::Control* control = layout::find(binding.control);
      if (!control) continue;
      const bool slider = binding.conversion == effects::Conversion::F32Slider ||
                          binding.conversion == effects::Conversion::I32Slider;
      // A slider's design position; a check box's value; an option pair: 1 when `control` (the 1 option) is selected.
      const int value = slider ? control->range.initial : control->value;
      dsp::writeField(*binding.field, out.setting.record.data(), value);
    }
  }
  return settings;
}

// Stops at the first value that does not fit and reports that one alone.
std::string whyPagesCannotHold(const ds::EffectSettings& settings) {
  for (const effects::EffectEntry& entry : effects::catalogue()) {
    const ds::EffectSettings::Entry& in = settings.effects[static_cast<std::size_t>(entry.kind)];
    // The line prefix appears for a positive line number; otherwise the text starts with the
    // effect's name.
    const std::string where =
        (in.line > 0 ? "line " + std::to_string(in.line) + ": " : std::string()) + entry.effect->name + ": ";
    for (const effects::FieldBinding& binding : entry.fields) {
      const double value = dsp::readField(*binding.field, in.setting.record.data());
      const std::string what = where + binding.field->name + " " + valueText(*binding.field, value);
      const layout::Control* control = layout::find(binding.control);
      if (!control) return what + ": the window has no control for it";
      if (binding.conversion == effects::Conversion::F32Slider ||
          binding.conversion == effects::Conversion::I32Slider) {
        // The whole-number test also catches NaN, which would slip through both range comparisons
        // below. Both ends of the range are allowed.
        if (value != std::floor(value)) return what + " is not a whole number, as its slider's positions are";
        if (value < control->range.min || value > control->range.max)
          return what + " is out of range (" + std::to_string(control->range.min) + " .. " +
                 std::to_string(control->range.max) + " on its slider)";
      } else if (value != 0 && value != 1) {
        return what + " is neither 0 nor 1";
      }
    }
  }
  return {};
}

}  // namespace velmora::app
