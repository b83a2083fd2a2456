// The parts of the layout table that speak Qt: the names screen readers give
// the controls (see layout.h).
#include <QString>

#include "app/layout.h"

namespace velmora::app::layout {

// A page outside 0..8 gives an empty string, kTopArea (-1) among them; the test must come before
// the cast, which would turn -1 into a huge index.
QString pageCaption(const Control& control) {
  if (control.page < 0 || control.page >= kTabCount) return {};
  return QString::fromUtf8(kTabCaptions[static_cast<std::size_t>(control.page)]);
}

namespace {

// Controls whose name no caption or text of theirs gives.
struct FixedName {
  const char* control;
  const char* name;
};
constexpr FixedName kFixedNames[] = {
    {"cmbDevices", "Available Devices"},    {"TabBar1", "Effects"},
    {"Frame1", "Flanger Wave Form"},        {"Frame2", "Gargle Wave Type"},
    {"chkNull", "Enable null (no effect)"},
};

QString withoutAccessKey(const char* text) {
  QString plain = QString::fromUtf8(text);
  plain.remove(u'&');
  return plain;
}

// Leaves a text that already starts with the page as it is, so no word is doubled: on "Gargle",
// "Square" becomes "Gargle Square" but "Gargle Rate (hz):" stays. The comparison is
// case-sensitive.
QString withPage(const QString& page, const QString& text) {
  if (page.isEmpty() || text.startsWith(page)) return text;
  return page + u' ' + text;
}

}  // namespace

// The fixed names are looked up first and so win over the rules by kind; without them a combo box
// or tab widget would fall through to the empty string at the end.
QString accessibleName(const Control& control) {
  for (const FixedName& fixed : kFixedNames)
    if (std::string_view(fixed.control) == control.name) return QString::fromUtf8(fixed.name);
  const QString page = pageCaption(control);
  switch (control.kind) {
    case Kind::Slider:
    case Kind::ScrollBar: {
      const Control* caption = control.caption ? find(control.caption) : nullptr;
      if (!caption) return {};
      QString text = QString::fromUtf8(caption->text);
      // Drops a single colon at the very end: "Feedback:" on the Echo page gives "Echo Feedback".
      if (text.endsWith(u':')) text.chop(1);
      return withPage(page, text);
    }
    case Kind::CheckBox:
      if (std::string_view(control.text) == "Enable Effect") return QStringLiteral("Enable ") + page;
      return withPage(page, withoutAccessKey(control.text));
    case Kind::OptionButton:
    case Kind::PushButton: return withPage(page, withoutAccessKey(control.text));
    case Kind::Label:
    case Kind::ComboBox:
    case Kind::TabWidget:
    case Kind::Frame: break;
  }
  return {};
}

// Works on the text passed in, not on control.text, so a read-out's name can follow its changing
// value.
QString labelName(const Control& control, const QString& text) {
  if (control.page != kTopArea) return withPage(pageCaption(control), text);
  const std::string_view name = control.name;
  if (name == "lblVol") return QStringLiteral("Volume Read-out ") + text;
  if (name == "lblBalance") return QStringLiteral("Balance Read-out ") + text;
  return text;
}

}  // namespace velmora::app::layout
