/*
 * Maps check box states to 0, 1 and 2, sizes captions to their drawn ink, and shows messages. The
 * overhang measured from a font and text feeds both the caption box and the label indent. A
 * message goes to the shared hook if one is set, else to a blocking box.
 */
#include "ui/controls.h"

#include <QFontMetricsF>
#include <algorithm>
#include <cmath>

namespace velmora::ui {
namespace {
// Built on first use; the setter and showMessage share this one instance.
std::function<void(const Message&)>& messageHook() {
  static std::function<void(const Message&)> hook;
  return hook;
}
}  // namespace

int checkBoxValue(const QCheckBox& box) {
  switch (box.checkState()) {
    case Qt::Unchecked: return 0;
    case Qt::Checked: return 1;
    case Qt::PartiallyChecked: return 2;
  }
  return 0;
}

void setCheckBoxValue(QCheckBox& box, int value) {
  if (value == 2) {
    box.setTristate(true);
    box.setCheckState(Qt::PartiallyChecked);
    return;
  }
  // Any value but 0 and 2 checks the box, so -1 does too.
  box.setCheckState(value == 0 ? Qt::Unchecked : Qt::Checked);
  box.setTristate(false);  // a user's click never makes a box greyed
}

Overhang overhangOf(const QFont& font, const QString& text, double devicePixelRatio) {
  if (text.isEmpty()) return {};
  const QFontMetricsF metrics(font);
  const QRectF ink = metrics.boundingRect(text);  // from the start of the baseline
  const double devicePixel = 1.0 / std::max(1.0, devicePixelRatio);
  const auto whole = [](double px) { return px > 0 ? static_cast<int>(std::ceil(px)) : 0; };
  Overhang overhang;
  // Ink starting at -0.3 at ratio 2 gives 0.5 + 0.3 = 0.8, rounded up to 1; ink starting at 0 or
  // later needs no margin.
  overhang.left = ink.left() < 0 ? whole(devicePixel - ink.left()) : 0;
  overhang.right = whole(ink.right() - metrics.horizontalAdvance(text));
  overhang.below = whole(ink.bottom() + devicePixel - metrics.descent());
  return overhang;
}

QSize captionSize(const QFont& font, const QString& text, double devicePixelRatio) {
  const Overhang overhang = overhangOf(font, text, devicePixelRatio);
  const int advance = static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text)));
  return {overhang.left + advance + overhang.right, QFontMetrics(font).height() + overhang.below};
}

void setCaption(QLabel& label, const QString& text) {
  label.setText(text);
  label.setIndent(overhangOf(label.font(), text, label.devicePixelRatioF()).left);
  // Comes last because the size hint depends on both text and indent.
  label.adjustSize();
}

void showMessage(QWidget* parent, const Message& message) {
  if (messageHook()) {
    messageHook()(message);
    return;
  }
  QMessageBox box(message.icon, message.title, message.text, QMessageBox::Ok, parent);
  box.exec();
}

// An empty function removes the hook and brings the modal box back.
void setMessageHook(std::function<void(const Message&)> hook) { messageHook() = std::move(hook); }

}  // namespace velmora::ui
