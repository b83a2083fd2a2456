/*
 * Moves values between an effect page's widgets and a raw parameter record, one widget per call,
 * and turns each obstacle into a failed Status. The lookup comes first and stores pointers by
 * effect kind and by field index; later steps take such a pointer set together with the catalogue
 * binding of the same index, whose conversion decides which pointer is used. A widget that was not
 * found stays null and is noticed only when a step needs it. Option pairs bypass the two field
 * steps: the caller reads or selects each option separately.
 */
#include "effects/page_controls.h"

#include "effects/conversions.h"
#include "ui/controls.h"

namespace velmora::effects {
namespace {

// findChild searches the whole tree below the window. A widget with the right name but another
// class gives null too, just like an absent one.
template <class Widget>
Widget* find(QWidget& window, const char* name) {
  return name ? window.findChild<Widget*>(QString::fromLatin1(name)) : nullptr;
}

// This code is not DSERR_OBJECTNOTFOUND, so IgnoreNotFound ends the run on it instead of dropping
// the step.
ds::Status missing() { return ds::Status::failure(ds::DSERR_INVALIDCALL, "the window has no such control"); }

ds::Status unfit(const char* what) { return ds::Status::failure(ds::DSERR_INVALIDPARAM, what); }

}  // namespace

std::array<PageControls, kEffectCount> findPageControls(QWidget& window) {
  std::array<PageControls, kEffectCount> pages{};
  for (const EffectEntry& entry : catalogue()) {
    PageControls& page = pages[static_cast<std::size_t>(entry.kind)];
    page.enable = find<QCheckBox>(window, entry.enableBox);
    // data() is passed on as a C string, so the label name must be null-terminated.
    page.status = find<QLabel>(window, statusLabelName(entry.tabIndex).data());
    // Slot i belongs to binding i; the rack pairs them by this index again. An entry may have at
    // most kMaxFields fields.
    for (std::size_t i = 0; i < entry.fields.size(); ++i) {
      const FieldBinding& binding = entry.fields[i];
      FieldControls& controls = page.fields[i];
      switch (binding.conversion) {
        case Conversion::F32Slider:
        case Conversion::I32Slider: controls.slider = find<QSlider>(window, binding.control); break;
        case Conversion::CheckBox: controls.box = find<QCheckBox>(window, binding.control); break;
        case Conversion::Options:
          controls.one = find<QRadioButton>(window, binding.control);
          controls.zero = find<QRadioButton>(window, binding.zeroOption);
          break;
      }
    }
  }
  return pages;
}

ds::Status readEnableBox(const PageControls& page, int& value) {
  if (!page.enable) return missing();
  value = ui::checkBoxValue(*page.enable);
  return ds::Status::success();
}

ds::Status writeStatusCaption(const PageControls& page, const QString& text) {
  if (!page.status) return missing();
  ui::setCaption(*page.status, text);
  return ds::Status::success();
}

ds::Status readField(const FieldControls& controls, const FieldBinding& binding, std::byte* record) {
  switch (binding.conversion) {
    case Conversion::F32Slider:
      if (!controls.slider) return missing();
      dsp::writeField(*binding.field, record, fromSliderPosition(controls.slider->value()));
      return ds::Status::success();
    case Conversion::I32Slider:
      if (!controls.slider) return missing();
      dsp::writeField(*binding.field, record, controls.slider->value());
      return ds::Status::success();
    case Conversion::CheckBox:
      if (!controls.box) return missing();
      dsp::writeField(*binding.field, record, ui::checkBoxValue(*controls.box));
      return ds::Status::success();
    case Conversion::Options: break;
  }
  return unfit("an option pair is read in two tests");
}

ds::Status writeField(const FieldControls& controls, const FieldBinding& binding, const std::byte* record) {
  switch (binding.conversion) {
    case Conversion::F32Slider: {
      // Conversion comes before the null check: 3e9 fails as unfit even if the slider is absent.
      // Fractions are lost here: 12.5 puts the slider at 12, and a later readField stores 12.0.
      const auto position = toSliderPosition(static_cast<float>(dsp::readField(*binding.field, record)));
      if (!position) return unfit("the value has no 32-bit slider position");
      if (!controls.slider) return missing();
      controls.slider->setValue(*position);  // a position outside the range is the slider's matter
      return ds::Status::success();
    }
    case Conversion::I32Slider:
      if (!controls.slider) return missing();
      controls.slider->setValue(static_cast<std::int32_t>(dsp::readField(*binding.field, record)));
      return ds::Status::success();
    case Conversion::CheckBox: {
      // Width, then presence, then range: 70000 fails before the box is looked at, 5 only after.
      const auto value = toCheckBoxValue(static_cast<std::int32_t>(dsp::readField(*binding.field, record)));
      if (!value) return unfit("the value does not fit a 16-bit check box value");
      if (!controls.box) return missing();
      // The box knows 0 unchecked, 1 checked and 2 greyed; it refuses other values.
      if (*value < 0 || *value > 2) return unfit("a check box takes 0, 1 or 2");
      ui::setCheckBoxValue(*controls.box, *value);
      return ds::Status::success();
    }
    case Conversion::Options: break;
  }
  return unfit("an option pair is written in two tests");
}

ds::Status readOption(const QRadioButton* option, bool& selected) {
  if (!option) return missing();
  selected = option->isChecked();
  return ds::Status::success();
}

ds::Status selectOption(QRadioButton* option) {
  if (!option) return missing();
  // Selecting an option that is already selected emits no toggled signal.
  option->setChecked(true);
  return ds::Status::success();
}

}  // namespace velmora::effects
