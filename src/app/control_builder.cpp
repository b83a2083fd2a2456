#include "app/control_builder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QSlider>

#include "app/controls.h"

namespace velmora::app {

using layout::Kind;

Metrics screenMetrics() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return Metrics{screen ? screen->logicalDotsPerInch() : 96.0};
}

namespace {

// A horizontal scroll bar whose keys move it as its arrows do: Left and Page
// Up towards the left end (the minimum), Right and Page Down towards the
// right end, Home and End to the ends. A plain QScrollBar swaps Left and
// Right, being made for the vertical case.
class HorizontalScrollBar final : public QScrollBar {
 public:
  explicit HorizontalScrollBar(QWidget* parent) : QScrollBar(Qt::Horizontal, parent) {}

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    struct Binding {
      int key;
      SliderAction action;
    };
    static constexpr Binding kKeys[] = {
        {Qt::Key_Left, SliderSingleStepSub}, {Qt::Key_Right, SliderSingleStepAdd},
        {Qt::Key_PageUp, SliderPageStepSub}, {Qt::Key_PageDown, SliderPageStepAdd},
        {Qt::Key_Home, SliderToMinimum},     {Qt::Key_End, SliderToMaximum},
    };
    if (event->modifiers() == Qt::NoModifier) {
      for (const Binding& binding : kKeys) {
        if (binding.key == event->key()) {
          triggerAction(binding.action);
          event->accept();
          return;
        }
      }
    }
    QScrollBar::keyPressEvent(event);
  }
};

// A label that keeps the size of its text, also when its font changes (a
// page's labels get the window's font only when the page joins the window).
class CaptionLabel final : public QLabel {
 public:
  explicit CaptionLabel(QWidget* parent) : QLabel(parent) {}

 protected:
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) adjustSize();
  }
};

QWidget* makeWidget(const layout::Control& row, QWidget* parent) {
  const QString text = QString::fromUtf8(row.text);
  switch (row.kind) {
    case Kind::Label: {
      auto* label = new CaptionLabel(parent);
      label->setTextFormat(Qt::PlainText);
      label->setAutoFillBackground(false);  // transparent
      setCaption(*label, text);
      return label;
    }
    case Kind::ComboBox: {
      auto* list = new QComboBox(parent);
      list->setEditable(false);  // the user picks an entry and cannot type
      return list;
    }
    case Kind::PushButton: {
      auto* button = new QPushButton(text, parent);
      button->setAutoDefault(false);  // Enter presses no button
      button->setDefault(false);
      return button;
    }
    case Kind::CheckBox: {
      auto* box = new QCheckBox(text, parent);
      setCheckBoxValue(*box, row.value);
      return box;
    }
    case Kind::OptionButton: {
      auto* option = new QRadioButton(text, parent);
      option->setChecked(row.value == 1);
      return option;
    }
    case Kind::ScrollBar: {
      auto* bar = new HorizontalScrollBar(parent);
      bar->setRange(row.range.min, row.range.max);
      bar->setSingleStep(row.range.smallChange);
      bar->setPageStep(row.range.largeChange);
      // One change per step, key or track click, and one when a dragged thumb is released.
      bar->setTracking(false);
      bar->setValue(row.range.initial);
      return bar;
    }
    case Kind::Slider: {
      auto* slider = new QSlider(Qt::Horizontal, parent);
      slider->setRange(row.range.min, row.range.max);
      slider->setSingleStep(row.range.smallChange);
      slider->setPageStep(row.range.largeChange);
      slider->setTickPosition(QSlider::TicksBelow);
      slider->setTickInterval(row.range.tickEvery);
      slider->setValue(row.range.initial);
      return slider;
    }
    case Kind::Frame: {
      auto* frame = new QFrame(parent);
      frame->setFrameShape(QFrame::NoFrame);  // groups its options, draws nothing
      return frame;
    }
    case Kind::TabWidget: break;
  }
  return nullptr;
}

}  // namespace

QWidget* createControl(const layout::Control& row, QWidget* parent) {
  QWidget* control = makeWidget(row, parent);
  if (!control) return nullptr;
  control->setObjectName(QString::fromUtf8(row.name));
  control->setFocusPolicy(row.focus >= 0 ? Qt::StrongFocus : Qt::NoFocus);
  const QString name = layout::accessibleName(row);
  if (!name.isEmpty()) control->setAccessibleName(name);
  return control;
}

void placeControl(QWidget& control, const layout::Control& row, QPoint origin, const Metrics& metrics) {
  const QPoint at = metrics.px(row.left, row.top) - origin;
  if (row.kind == Kind::Label) {
    control.move(at);
    return;
  }
  control.setGeometry(QRect(at, QSize(metrics.px(row.width), metrics.px(row.height))));
}

}  // namespace velmora::app
