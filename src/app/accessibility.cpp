/*
 * Gives Qt's accessibility layer its own views of widgets listed in the layout table. Once
 * installAccessibility() has registered the factory, Qt calls accessibleFor() with an object; the
 * object name finds the table row, the row's kind picks the view, and a null result leaves the
 * object to Qt's other factories. The views keep no copy of a value or text: each query reads the
 * widget as it is then.
 */
#include "app/accessibility.h"

#include <QAbstractSlider>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QLabel>

#include "app/layout.h"

namespace velmora::app {
namespace {

// A label whose name follows its text, after what tells it from the
// labels of the same text elsewhere ("Echo Feedback:", "Chorus Current Status: Unknown").
class LabelAccessible final : public QAccessibleWidget {
 public:
  LabelAccessible(QLabel* label, const layout::Control& row)
      : QAccessibleWidget(label, QAccessible::StaticText), row_(row) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) {
      const QString set = widget()->accessibleName();
      // A name set on the widget wins; otherwise the name is rebuilt from the current text at each
      // query.
      return set.isEmpty() ? layout::labelName(row_, static_cast<QLabel*>(widget())->text()) : set;
    }
    return QAccessibleWidget::text(t);
  }

 private:
  const layout::Control& row_;  // the table outlives every control
};

// A slider or scroll bar: its range and position, and its value in words.
class ValueAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  ValueAccessible(QAbstractSlider* control, QAccessible::Role role) : QAccessibleWidget(control, role) {}

  // Qt reaches the value methods only through this cast. The static_cast matters because the value
  // interface is a second base at its own address, which a void pointer to the whole object would
  // miss.
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return words();
    if (t == QAccessible::Description && widget()->accessibleDescription().isEmpty()) return words();
    return QAccessibleWidget::text(t);
  }

  QVariant currentValue() const override { return control()->value(); }
  // toInt() turns a non-numeric variant into 0, and setValue() then bounds the number to the
  // control's range.
  void setCurrentValue(const QVariant& value) override { control()->setValue(value.toInt()); }
  QVariant maximumValue() const override { return control()->maximum(); }
  QVariant minimumValue() const override { return control()->minimum(); }
  QVariant minimumStepSize() const override { return control()->singleStep(); }

 private:
  QAbstractSlider* control() const { return static_cast<QAbstractSlider*>(widget()); }
  // ValueWords is no base of QAbstractSlider, so this is a cross cast; it finds its target because
  // accessibleFor() makes this view only after the same cast succeeded.
  QString words() const { return dynamic_cast<const ValueWords*>(widget())->valueWords(); }
};

// The device list, named by its caption rather than by the entry it shows;
// the entry is its value.
class ListAccessible final : public QAccessibleWidget {
 public:
  explicit ListAccessible(QComboBox* list) : QAccessibleWidget(list, QAccessible::ComboBox) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value || (t == QAccessible::Description && widget()->accessibleDescription().isEmpty()))
      return static_cast<QComboBox*>(widget())->currentText();
    return QAccessibleWidget::text(t);
  }
};

QAccessibleInterface* accessibleFor(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (!widget || widget->objectName().isEmpty()) return nullptr;
  const layout::Control* row = layout::find(widget->objectName().toStdString());
  if (!row) return nullptr;
  // The views cast their widget statically, so the kind in the table is not enough: a widget of
  // another class leaves the switch and gets null.
  switch (row->kind) {
    case layout::Kind::Label:
      if (auto* label = qobject_cast<QLabel*>(widget)) return new LabelAccessible(label, *row);
      break;
    case layout::Kind::Slider:
    case layout::Kind::ScrollBar:
      if (auto* control = qobject_cast<QAbstractSlider*>(widget); control && dynamic_cast<ValueWords*>(widget))
        return new ValueAccessible(control,
                                   row->kind == layout::Kind::Slider ? QAccessible::Slider : QAccessible::ScrollBar);
      break;
    case layout::Kind::Frame: return new QAccessibleWidget(widget, QAccessible::Grouping);
    case layout::Kind::ComboBox:
      if (auto* list = qobject_cast<QComboBox*>(widget)) return new ListAccessible(list);
      break;
    default: break;
  }
  return nullptr;
}

}  // namespace

void installAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(accessibleFor);
    return true;
  }();
  (void)installed;
}

}  // namespace velmora::app
