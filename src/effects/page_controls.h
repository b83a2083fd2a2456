// The effect pages' controls as the rack uses them: found once by object
// name, then read and written in single steps that report a Status, so that
// the procedures apply their failure policy to control operations and
// platform calls alike. A control that the window lacks makes every step on
// it fail with DSERR_INVALIDCALL.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>
#include <QSlider>
#include <QString>
#include <QWidget>
#include <array>
#include <cstddef>

#include "effects/catalogue.h"
#include "platform/result.h"

namespace velmora::effects {

// The control of one record field; which member is set follows the
// field's conversion.
struct FieldControls {
  QSlider* slider = nullptr;
  QCheckBox* box = nullptr;
  QRadioButton* one = nullptr;   // sine or square option
  QRadioButton* zero = nullptr;  // triangle option
};

struct PageControls {
  QCheckBox* enable = nullptr;
  QLabel* status = nullptr;
  std::array<FieldControls, kMaxFields> fields{};  // as EffectEntry::fields
};

// Looks up every effect page control among the children of `window`, in
// chain order.
std::array<PageControls, kEffectCount> findPageControls(QWidget& window);

// Enable box value: 0 unchecked, 1 checked, 2 greyed.
ds::Status readEnableBox(const PageControls& page, int& value);
ds::Status writeStatusCaption(const PageControls& page, const QString& text);

// Control to record, for a slider or check box field: exact conversion into
// the record field at binding.offset. The record is left as it was on failure.
ds::Status readField(const FieldControls& controls, const FieldBinding& binding, std::byte* record);
// Record to control, for a slider or check box field. A float with no 32-bit
// position, or a check box value outside 0..2, fails and writes nothing.
ds::Status writeField(const FieldControls& controls, const FieldBinding& binding, const std::byte* record);

ds::Status readOption(const QRadioButton* option, bool& selected);
// Selecting an option clears its partner (they share a container).
ds::Status selectOption(QRadioButton* option);

}  // namespace velmora::effects
