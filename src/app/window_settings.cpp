/*
 * Moves effect settings between the page controls and an EffectSettings value, in both directions.
 * Both functions walk the catalogue, use an effect's kind as the index into the pages and the
 * settings, and pair binding i with the page's controls i, so these orders must agree.
 */
#include "app/window_settings.h"

#include "effects/catalogue.h"
#include "effects/page_controls.h"
#include "ui/controls.h"

namespace velmora::app {

ds::EffectSettings settingsOfPages(QWidget& window) {
  const auto pages = effects::findPageControls(window);
  ds::EffectSettings settings;
  for (const effects::EffectEntry& entry : effects::catalogue()) {
    const auto k = static_cast<std::size_t>(entry.kind);
    ds::EffectSettings::Entry& out = settings.effects[k];
    int box = 0;
    effects::readEnableBox(pages[k], box);
    out.enabled = box != 0;
    out.setting.effect = entry.effect;
    // The defaults go in first because the loop below writes over the record one field at a time.
    dsp::defaultRecord(*entry.effect, out.setting.record.data());
    for (std::size_t i = 0; i < entry.fields.size(); ++i) {
      const effects::FieldBinding& binding = entry.fields[i];
      const effects::FieldControls& controls = pages[k].fields[i];
      if (binding.conversion == effects::Conversion::Options) {
        // Stays false, and so writes 0, unless readOption sets it; the option for 0 is not read at
        // all.
        bool one = false;
        effects::readOption(controls.one, one);
        dsp::writeField(*binding.field, out.setting.record.data(), one ? 1 : 0);
      } else {
        effects::readField(controls, binding, out.setting.record.data());
      }
    }
  }
  return settings;
}

void setPages(QWidget& window, const ds::EffectSettings& settings) {
  const auto pages = effects::findPageControls(window);
  for (const effects::EffectEntry& entry : effects::catalogue()) {
    const auto k = static_cast<std::size_t>(entry.kind);
    const ds::EffectSettings::Entry& in = settings.effects[k];
    // A page without this box is passed over, as are missing sliders and check boxes below.
    if (pages[k].enable) pages[k].enable->setChecked(in.enabled);
    for (std::size_t i = 0; i < entry.fields.size(); ++i) {
      const effects::FieldBinding& binding = entry.fields[i];
      const effects::FieldControls& controls = pages[k].fields[i];
      // The cast drops the fraction towards zero, so a stored 0.999 reaches a slider as 0.
      const auto value = static_cast<int>(dsp::readField(*binding.field, in.setting.record.data()));
      switch (binding.conversion) {
        case effects::Conversion::F32Slider:
        case effects::Conversion::I32Slider:
          if (controls.slider) controls.slider->setValue(value);
          break;
        case effects::Conversion::CheckBox:
          if (controls.box) controls.box->setChecked(value == 1);
          break;
        case effects::Conversion::Options: effects::selectOption(value == 1 ? controls.one : controls.zero); break;
      }
    }
  }
}

}  // namespace velmora::app
