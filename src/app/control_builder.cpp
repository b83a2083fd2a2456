#include "app/control_builder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "app/accessibility.h"
#include "app/value_texts.h"
#include "ui/controls.h"

namespace velmora::app {

using layout::Kind;

Metrics screenMetrics() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return Metrics{screen ? screen->logicalDotsPerInch() : 96.0};
}

namespace {

// The keyboard focus as a frame round the whole control, in the highlight
// colour: the style draws none for scroll bars and only a thin outline round
// a slider's thumb. Drawn in device pixels, one logical pixel thick, so that
// it covers the outermost pixels at any device pixel ratio.
void drawFocusFrame(QWidget& control) {
  QPainter painter(&control);
  const double ratio = control.devicePixelRatioF();
  painter.scale(1 / ratio, 1 / ratio);
  const int w = static_cast<int>(std::lround(control.width() * ratio));
  const int h = static_cast<int>(std::lround(control.height() * ratio));
  const int t = std::max(1, static_cast<int>(std::lround(ratio)));
  const QColor colour = control.palette().color(QPalette::Active, QPalette::Highlight);
  painter.fillRect(0, 0, w, t, colour);
  painter.fillRect(0, h - t, w, t, colour);
  painter.fillRect(0, 0, t, h, colour);
  painter.fillRect(w - t, 0, t, h, colour);
}

// A horizontal scroll bar whose keys move it the way a slider's move it:
// Right, Up and Page Up towards the right end (the maximum), Left, Down and
// Page Down towards the left end, Home and End to the ends. Up then means
// "more" on every control of the window, as screen-reader users expect of a
// value control: louder for the volume, further right for the balance.
// A plain QScrollBar, made for the vertical case, would move left on Right
// and Page Up. It also shows the keyboard focus, which the style does not
// draw for scroll bars, and fades as a whole when disabled (the style fades
// only its arrows).
class HorizontalScrollBar final : public QScrollBar, public ValueWords {
 public:
  explicit HorizontalScrollBar(QWidget* parent) : QScrollBar(Qt::Horizontal, parent) {}

  void setWords(std::function<QString(int)> words) { words_ = std::move(words); }
  QString valueWords() const override { return words_ ? words_(value()) : QString::number(value()); }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    struct Binding {
      int key;
      SliderAction action;
    };
    static constexpr Binding kKeys[] = {
        {Qt::Key_Left, SliderSingleStepSub}, {Qt::Key_Right, SliderSingleStepAdd},  {Qt::Key_Down, SliderSingleStepSub},
        {Qt::Key_Up, SliderSingleStepAdd},   {Qt::Key_PageDown, SliderPageStepSub}, {Qt::Key_PageUp, SliderPageStepAdd},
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

  void paintEvent(QPaintEvent* event) override {
    QScrollBar::paintEvent(event);
    if (!isEnabled()) {
      QPainter painter(this);
      QColor wash = palette().color(QPalette::Disabled, QPalette::Window);
      wash.setAlpha(150);
      painter.fillRect(rect(), wash);
    }
    if (hasFocus()) drawFocusFrame(*this);
  }

  void focusInEvent(QFocusEvent* event) override {
    QScrollBar::focusInEvent(event);
    update();
  }
  void focusOutEvent(QFocusEvent* event) override {
    QScrollBar::focusOutEvent(event);
    update();
  }

 private:
  std::function<QString(int)> words_;
};

// A slider that tells its value in words: as its tooltip, shown when the
// pointer rests on it and kept up to date while the thumb is dragged. It
// shows the keyboard focus with the scroll bars' frame.
class WordedSlider final : public QSlider, public ValueWords {
 public:
  explicit WordedSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    connect(this, &QSlider::valueChanged, this, [this] { refreshWords(); });
    // sliderMoved comes before the value changes: the words are those of the new position.
    connect(this, &QSlider::sliderMoved, this, [this](int position) {
      QStyleOptionSlider option;
      initStyleOption(&option);
      const QRect thumb = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
      QToolTip::showText(mapToGlobal(thumb.bottomLeft()), words_ ? words_(position) : QString::number(position), this);
    });
  }

  void setWords(std::function<QString(int)> words) {
    words_ = std::move(words);
    refreshWords();
  }
  QString valueWords() const override { return words_ ? words_(value()) : QString::number(value()); }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QSlider::paintEvent(event);
    if (hasFocus()) drawFocusFrame(*this);
  }

 private:
  void refreshWords() { setToolTip(valueWords()); }

  std::function<QString(int)> words_;
};

// A label that keeps the size of its text, also when its font changes (a
// page's labels get the window's font only when the page joins the window).
// Its text stands at the top of its box, which takes in all of the text's ink
// (ui::overhangOf): the font's line height and advance leave out what some
// glyphs draw beyond them.
class CaptionLabel final : public QLabel {
 public:
  explicit CaptionLabel(QWidget* parent) : QLabel(parent) { setAlignment(Qt::AlignLeft | Qt::AlignTop); }

  QSize sizeHint() const override { return ui::captionSize(font(), text(), devicePixelRatioF()); }

 protected:
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) ui::setCaption(*this, text());
  }
};

// A check box or option button that takes a click anywhere in its box, not
// only on its mark and text: the box is as wide as its row however short the
// text.
template <class Button>
class WholeBoxButton final : public Button {
 public:
  using Button::Button;

 protected:
  bool hitButton(const QPoint& pos) const override { return this->rect().contains(pos); }
};

// A widget of the row's kind, named before anything else is set on it, so that
// its accessible view (made at its first change) already knows which row it is.
template <class W, class... Args>
W* make(const layout::Control& row, Args&&... args) {
  auto* widget = new W(std::forward<Args>(args)...);
  widget->setObjectName(QString::fromUtf8(row.name));
  return widget;
}

// A scroll bar's or slider's range, steps and starting position from its row.
void setRange(QAbstractSlider& control, const layout::Range& range) {
  control.setRange(range.min, range.max);
  control.setSingleStep(range.smallChange);
  control.setPageStep(range.largeChange);
  control.setValue(range.initial);
}

QWidget* makeWidget(const layout::Control& row, QWidget* parent) {
  const QString text = QString::fromUtf8(row.text);
  switch (row.kind) {
    case Kind::Label: {
      auto* label = make<CaptionLabel>(row, parent);
      label->setTextFormat(Qt::PlainText);
      label->setAutoFillBackground(false);  // transparent
      ui::setCaption(*label, text);
      return label;
    }
    case Kind::ComboBox: {
      auto* list = make<QComboBox>(row, parent);
      list->setEditable(false);  // the user picks an entry and cannot type
      return list;
    }
    case Kind::PushButton: {
      auto* button = make<QPushButton>(row, text, parent);
      button->setAutoDefault(false);  // Enter presses no button
      button->setDefault(false);
      return button;
    }
    case Kind::CheckBox: {
      auto* box = make<WholeBoxButton<QCheckBox>>(row, text, parent);
      ui::setCheckBoxValue(*box, row.value);
      return box;
    }
    case Kind::OptionButton: {
      auto* option = make<WholeBoxButton<QRadioButton>>(row, text, parent);
      option->setChecked(row.value == 1);
      return option;
    }
    case Kind::ScrollBar: {
      auto* bar = make<HorizontalScrollBar>(row, parent);
      // One change per step, key or track click, and one when a dragged thumb is released.
      bar->setTracking(false);
      setRange(*bar, row.range);
      return bar;
    }
    case Kind::Slider: {
      auto* slider = make<WordedSlider>(row, parent);
      slider->setTickPosition(QSlider::TicksBelow);
      slider->setTickInterval(row.range.tickEvery);
      setRange(*slider, row.range);
      const char* name = row.name;  // the table outlives every control
      slider->setWords([name](int position) { return sliderValueText(name, position); });
      return slider;
    }
    case Kind::Frame: {
      auto* frame = make<QFrame>(row, parent);
      frame->setFrameShape(QFrame::NoFrame);  // groups its options, draws nothing
      return frame;
    }
    case Kind::TabWidget: break;
  }
  return nullptr;
}

}  // namespace

QWidget* createControl(const layout::Control& row, QWidget* parent) {
  installAccessibility();
  QWidget* control = makeWidget(row, parent);
  if (!control) return nullptr;
  control->setObjectName(QString::fromUtf8(row.name));
  control->setFocusPolicy(row.focus >= 0 ? Qt::StrongFocus : Qt::NoFocus);
  const QString name = layout::accessibleName(row);
  if (!name.isEmpty()) control->setAccessibleName(name);
  return control;
}

void setValueWords(QWidget& control, std::function<QString(int)> words) {
  if (auto* bar = dynamic_cast<HorizontalScrollBar*>(&control)) bar->setWords(std::move(words));
  if (auto* slider = dynamic_cast<WordedSlider*>(&control)) slider->setWords(std::move(words));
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
