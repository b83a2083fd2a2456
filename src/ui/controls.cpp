#include "ui/controls.h"

namespace velmora::ui {
namespace {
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
  box.setCheckState(value == 0 ? Qt::Unchecked : Qt::Checked);
  box.setTristate(false);  // a user's click never makes a box greyed
}

void setCaption(QLabel& label, const QString& text) {
  label.setText(text);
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

void setMessageHook(std::function<void(const Message&)> hook) { messageHook() = std::move(hook); }

}  // namespace velmora::ui
