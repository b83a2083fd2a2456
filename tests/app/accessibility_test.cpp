// What a screen reader and the keyboard get from the window: a role and a
// unique name for every control of the layout table, slider and scroll bar
// values in words (and as slider tooltips), the same key directions on
// sliders and scroll bars, scroll bars that show focus and look disabled, and
// a balance read-out that ends inside the window for every value.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QPainter>
#include <QRadioButton>
#include <QScreen>
#include <QStyleOptionSlider>
#include <QTest>
#include <QToolTip>
#include <cstdio>
#include <map>

#include "app/control_builder.h"
#include "app/layout.h"
#include "app/value_texts.h"
#include "audio/readouts.h"
#include "window_harness.h"

namespace velmora::test {
namespace {

using app::layout::Control;
using app::layout::Kind;

class Accessibility : public ShownWindow {
 protected:
  QAccessibleInterface* accessible(const char* name) {
    return QAccessible::queryAccessibleInterface(harness->control(name));
  }
};

QAccessible::Role roleOf(Kind kind) {
  switch (kind) {
    case Kind::Label: return QAccessible::StaticText;
    case Kind::ComboBox: return QAccessible::ComboBox;
    case Kind::PushButton: return QAccessible::Button;
    case Kind::CheckBox: return QAccessible::CheckBox;
    case Kind::OptionButton: return QAccessible::RadioButton;
    case Kind::ScrollBar: return QAccessible::ScrollBar;
    case Kind::Slider: return QAccessible::Slider;
    case Kind::TabWidget: return QAccessible::Client;
    case Kind::Frame: return QAccessible::Grouping;
  }
  return QAccessible::NoRole;
}

TEST_F(Accessibility, EveryControlHasItsRoleAndAUniqueName) {
  std::map<QString, std::string> names;
  for (const Control& row : app::layout::controls()) {
    SCOPED_TRACE(row.name);
    QAccessibleInterface* view = accessible(row.name);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->role(), roleOf(row.kind));
    const QString name = view->text(QAccessible::Name);
    EXPECT_GE(name.size(), 4) << name.toStdString();
    const auto [at, fresh] = names.emplace(name, row.name);
    EXPECT_TRUE(fresh) << name.toStdString() << " is also the name of " << at->second;
    if (row.caption) {
      // Labelled by its caption label.
      const auto labels = view->relations(QAccessible::Label);
      ASSERT_EQ(labels.size(), 1);
      EXPECT_EQ(labels.front().first->object()->objectName(), row.caption);
    }
  }
  // A few written out: what the control is, not only what it shows.
  const std::pair<const char*, const char*> spots[] = {
      {"chkChorus", "Enable Chorus"},
      {"chkParamEQ", "Enable Param EQ"},
      {"sld_Chorus_Feedback", "Chorus Feedback"},
      {"sld_Flanger_Feedback", "Flanger Feedback"},
      {"cmbDevices", "Available Devices"},
      {"scrlVol", "Volume"},
      {"cmdPause", "Pause"},
      {"Opt_Gargle_Square", "Gargle Square"},
      {"lblStatus(2)", "Echo Current Status: Unknown"},
      {"lblmisc(34)", "Gargle Rate (hz):"},  // the caption already names its page
      {"lblmisc(17)", "Echo Feedback:"},
      {"lblBalance", "Balance Read-out Centered"},
  };
  for (const auto& [control, name] : spots) EXPECT_EQ(accessible(control)->text(QAccessible::Name), name) << control;
}

// The words of a value: the read-out texts for the scroll bars, the field's
// unit for the sliders, and the clamped value where the effect holds another.
TEST_F(Accessibility, ValuesInWords) {
  harness->click("cmdCreate");
  struct Case {
    const char* control;
    int position;
    const char* words;
  };
  const Case cases[] = {
      {"scrlVol", -2500, "75%"},
      {"scrlBalance", -1000, "10% Left"},
      {"scrlBalance", 10000, "100% Right"},
      {"sld_Echo_LeftDelay", 10, "Left Delay: 10 ms"},
      {"sld_Echo_LeftDelay", 0, "Left Delay: 0 -> 1 ms"},          // 1 ms is the shortest delay
      {"sld_Waves_HighFrq", 1, "High Freq RT Ratio: 1 -> 0.999"},  // a ratio below 1
      {"sld_Chorus_Feedback", -99, "Feedback: -99%"},
      {"sld_Chorus_Phase", 3, "Phase: 90 deg"},
      {"sld_Compressor_Ratio", 3, "Ratio: 3:1"},
      {"sld_Compressor_Attack", 500, "Attack: 500 ms"},
      {"sld_ParamEQ_BandWidth", 12, "Bandwidth: 12 semitones"},
      {"sld_Gargle_Rate", 19, "Gargle Rate (hz): 19 Hz"},
      {"sld_Distortion_Gain", -18, "Gain: -18 dB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    auto* control = harness->control<QAbstractSlider>(c.control);
    control->setValue(c.position);
    QAccessibleInterface* view = accessible(c.control);
    EXPECT_EQ(view->text(QAccessible::Value), c.words);
    EXPECT_EQ(view->text(QAccessible::Description), c.words) << "the bus carries descriptions, not value texts";
    ASSERT_NE(view->valueInterface(), nullptr);
    EXPECT_EQ(view->valueInterface()->currentValue().toInt(), c.position);
    if (qobject_cast<QSlider*>(control)) {
      EXPECT_EQ(control->toolTip(), c.words);
    }
  }
  // Every slider has words, and they start with its caption.
  for (const Control& row : app::layout::controls()) {
    if (row.kind != Kind::Slider) continue;
    const QString words = app::sliderValueText(row.name, row.range.initial);
    QString caption = QString::fromUtf8(app::layout::find(row.caption)->text);
    EXPECT_TRUE(words.startsWith(caption + u' ')) << row.name << ": " << words.toStdString();
  }
}

TEST_F(Accessibility, HoveringASliderShowsItsValue) {
  harness->click("cmdCreate");
  window().effectPanel()->setCurrentIndex(2);
  auto* slider = harness->control<QSlider>("sld_Echo_RightDelay");
  slider->setValue(7);
  QHelpEvent hover(QEvent::ToolTip, QPoint(5, 5), slider->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(slider, &hover);
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text(), "Right Delay: 7 ms");
  QToolTip::hideText();

  // Dragging the thumb: the tooltip follows the value.
  QStyleOptionSlider option;
  option.initFrom(slider);
  option.minimum = slider->minimum();
  option.maximum = slider->maximum();
  option.sliderPosition = option.sliderValue = slider->value();
  option.orientation = Qt::Horizontal;
  option.tickPosition = slider->tickPosition();
  const QPoint thumb =
      slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider).center();
  auto send = [slider](QEvent::Type type, QPoint at, Qt::MouseButtons held) {
    QMouseEvent e(type, QPointF(at), QPointF(slider->mapToGlobal(at)), Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(slider, &e);
  };
  send(QEvent::MouseButtonPress, thumb, Qt::LeftButton);
  send(QEvent::MouseMove, thumb - QPoint(slider->width() / 4, 0), Qt::LeftButton);
  EXPECT_LT(slider->value(), 7);
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text(), app::sliderValueText("sld_Echo_RightDelay", slider->value()));
  send(QEvent::MouseButtonRelease, thumb - QPoint(slider->width() / 4, 0), Qt::NoButton);
  QToolTip::hideText();
}

// Page Up and Up towards the maximum, Page Down and Down towards the
// minimum, on sliders and scroll bars alike.
TEST_F(Accessibility, KeysMoveSlidersAndScrollBarsTheSameWay) {
  harness->click("cmdCreate");
  window().effectPanel()->setCurrentIndex(4);
  struct Key {
    Qt::Key key;
    int direction;  // +1 towards the maximum
  };
  const Key keys[] = {{Qt::Key_Up, +1},   {Qt::Key_PageUp, +1},   {Qt::Key_Right, +1}, {Qt::Key_End, +1},
                      {Qt::Key_Down, -1}, {Qt::Key_PageDown, -1}, {Qt::Key_Left, -1},  {Qt::Key_Home, -1}};
  for (const char* name : {"scrlBalance", "sld_Flanger_Feedback"}) {
    auto* control = harness->control<QAbstractSlider>(name);
    for (const Key& k : keys) {
      SCOPED_TRACE(std::string(name) + " key " + std::to_string(k.key));
      control->setValue((control->minimum() + control->maximum()) / 2);
      const int before = control->value();
      QTest::keyClick(control, k.key);
      EXPECT_EQ(control->value() > before ? +1 : -1, k.direction);
    }
  }
}

QImage picture(QWidget* w) { return w->grab().toImage(); }

// Pixels that differ between two pictures of one control, not counting the
// arrow buttons at its ends.
int changedMiddlePixels(const QImage& a, const QImage& b, int arrow) {
  int changed = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = arrow; x < a.width() - arrow; ++x) changed += a.pixel(x, y) != b.pixel(x, y);
  return changed;
}

TEST_F(Accessibility, ScrollBarsShowFocusAndLookDisabled) {
  auto* bar = harness->control<QScrollBar>("scrlBalance");
  const int arrow = bar->height();  // the arrow buttons are square
  const QImage disabled = picture(bar);
  ASSERT_FALSE(bar->isEnabled());
  harness->click("cmdCreate");
  ASSERT_TRUE(bar->isEnabled());
  window().activateWindow();
  QApplication::setActiveWindow(&window());
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
  harness->control("cmbDevices")->setFocus();
  const QImage enabled = picture(bar);
  bar->setFocus();
  ASSERT_TRUE(bar->hasFocus());
  const QImage focused = picture(bar);
  EXPECT_GT(changedMiddlePixels(disabled, enabled, arrow), bar->width()) << "more than the arrows fade";
  EXPECT_GT(changedMiddlePixels(enabled, focused, 0), bar->width()) << "a focus mark";
}

// Sliders and scroll bars show the keyboard focus alike: as a frame round the
// whole control, every pixel of its four edges changed.
TEST_F(Accessibility, SlidersAndScrollBarsShowFocusAsAFrame) {
  harness->click("cmdCreate");
  window().activateWindow();
  QApplication::setActiveWindow(&window());
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
  struct Case {
    const char* control;
    int tab;  // the page on show, -1 for the top area
  };
  const Case cases[] = {{"scrlVol", -1},         {"scrlBalance", -1},    {"sld_Waves_Gain", 7},
                        {"sld_Echo_Feedback", 2}, {"sld_Gargle_Rate", 5}, {"sld_Distortion_Prelow", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    if (c.tab >= 0) window().effectPanel()->setCurrentIndex(c.tab);
    QWidget* control = harness->control(c.control);
    harness->control("cmbDevices")->setFocus();
    const QImage without = picture(control);
    control->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(control->hasFocus());
    const QImage with = picture(control);
    ASSERT_EQ(with.size(), without.size());
    const int w = with.width(), h = with.height();
    int edge = 0, changed = 0;
    for (int x = 0; x < w; ++x)
      for (int y : {0, h - 1}) edge++, changed += with.pixel(x, y) != without.pixel(x, y);
    for (int y = 1; y < h - 1; ++y)
      for (int x : {0, w - 1}) edge++, changed += with.pixel(x, y) != without.pixel(x, y);
    EXPECT_EQ(changed, edge) << "edge pixels changed by the focus";
  }
}

// The last inked column of a text drawn in a font at a device pixel ratio,
// in logical pixels from where the text starts.
double inkEnd(const QFont& font, const QString& text, double logicalDpi, double ratio) {
  QImage image(QSize(qRound(300 * ratio), qRound(60 * ratio)), QImage::Format_RGB32);
  const int dotsPerMeter = qRound(logicalDpi / 0.0254);
  image.setDotsPerMeterX(dotsPerMeter);
  image.setDotsPerMeterY(dotsPerMeter);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setFont(font);
  painter.setPen(Qt::black);
  painter.drawText(QPointF(0, 40), text);
  painter.end();
  int last = -1;
  for (int y = 0; y < image.height(); ++y)
    for (int x = last + 1; x < image.width(); ++x)
      if (image.pixel(x, y) != qRgb(255, 255, 255)) last = x;
  return (last + 1) / ratio;
}

// Each control that takes the keyboard focus looks different with it, as the
// Tab key brings it there.
TEST_F(Accessibility, EveryFocusableControlShowsItsFocus) {
  harness->click("cmdCreate");
  window().activateWindow();
  QApplication::setActiveWindow(&window());
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
  for (int tab : {0, 2, 4, 5}) {
    window().effectPanel()->setCurrentIndex(tab);
    std::vector<QWidget*> chain;
    QWidget* previous = nullptr;
    for (QWidget* control : window().focusOrder()) {
      // An option pair is one stop, at its first option.
      const bool secondOption = qobject_cast<QRadioButton*>(control) && qobject_cast<QRadioButton*>(previous);
      if (control->isVisible() && !secondOption) chain.push_back(control);
      previous = control;
    }
    // Each control's picture while the one before it has the focus, then its own.
    chain.front()->setFocus(Qt::TabFocusReason);
    for (std::size_t i = 1; i <= chain.size(); ++i) {
      QWidget* control = chain[i % chain.size()];
      SCOPED_TRACE(control->objectName().toStdString());
      const QImage without = picture(control);
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      ASSERT_EQ(QApplication::focusWidget(), control);
      EXPECT_NE(picture(control), without);
    }
  }
}

// Every read-out, measured as the label lays it out and as its text is inked
// at the screen's scale: whole inside the window. The tests run this at 1, 1.5
// and 2 times scaling (QT_SCALE_FACTOR; Qt 6 turns a 144 or 192 dpi screen,
// QT_FONT_DPI on xcb, into the same device pixel ratios).
TEST_F(Accessibility, BalanceReadOutFitsTheWindow) {
  harness->click("cmdCreate");
  auto* bar = harness->control<QScrollBar>("scrlBalance");
  QLabel* label = harness->control<QLabel>("lblBalance");
  const app::Metrics metrics = app::screenMetrics();
  EXPECT_EQ(label->pos(), QPoint(metrics.px(6480), metrics.px(1320))) << "at its design place";
  int widest = 0;
  double inkWidest = 0;
  QString widestText;
  for (int position = -10000; position <= 10000; position += 50) {
    for (int p : {position, position == 0 ? 1 : position}) {
      bar->setValue(p);
      if (label->width() > widest) {
        widest = label->width();
        widestText = label->text();
      }
      EXPECT_LE(label->geometry().right(), window().width() - 1) << label->text().toStdString();
      EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text())) << "not cut";
      const double ink = inkEnd(label->font(), label->text(), metrics.dpi, label->devicePixelRatioF());
      EXPECT_LE(label->x() + ink, window().width()) << label->text().toStdString() << " inked to " << ink;
      inkWidest = std::max(inkWidest, ink);
    }
  }
  bar->setValue(10000);
  EXPECT_EQ(label->text(), "100% Right");
  std::printf(
      "balance read-out at %.0f dpi, scale %.1f: widest \"%s\" %d px (ink %.1f px), label %d..%d px, "
      "window %d px, font %.2f pt stretch %d\n",
      metrics.dpi, label->devicePixelRatioF(), qPrintable(widestText), widest, inkWidest, label->x(),
      label->x() + widest - 1, window().width(), label->font().pointSizeF(), label->font().stretch());
  EXPECT_EQ(window().font().stretch(), app::layout::kFontStretch) << "only this label's font changes";
}

}  // namespace
}  // namespace velmora::test
