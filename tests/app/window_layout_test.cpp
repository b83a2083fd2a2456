// The window as built: every control of the layout table in its design
// state and place, the tab strip, the focus order and the window frame.
#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QFrame>
#include <QPainter>
#include <QStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <map>
#include <set>

#include "app/control_builder.h"
#include "app/layout.h"
#include "window_harness.h"

namespace velmora::test {
namespace {

using app::layout::Control;
using app::layout::Kind;

// Each test gets its own window, already exposed on the fake platform, and finds controls in it by
// object name through the harness. Expected places come from the layout table in twips and are
// turned into pixels with px(). For a control on a tab page, the place is measured from the whole
// panel, so tests map the control's origin up to panel() before comparing.
class WindowLayout : public ShownWindow {
 protected:
  QWidget* panel() { return window().effectPanel(); }
  // Expectations go through this conversion instead of fixed pixel numbers, so they hold at
  // whatever dpi the tests run at. At 96 dpi 15 twips make one pixel, so a design width of 7185
  // becomes 479.
  int px(int twips) { return metrics.px(twips); }

  app::Metrics metrics = app::screenMetrics();
};

// qobject_cast gives null for a widget of another class, and the pointer turns into the result.
// Subclasses of the Qt class pass too, so a control may be a specialised widget and still match
// its row.
bool hasKind(const QWidget* w, Kind kind) {
  switch (kind) {
    case Kind::Label: return qobject_cast<const QLabel*>(w);
    case Kind::ComboBox: return qobject_cast<const QComboBox*>(w);
    case Kind::PushButton: return qobject_cast<const QPushButton*>(w);
    case Kind::CheckBox: return qobject_cast<const QCheckBox*>(w);
    case Kind::OptionButton: return qobject_cast<const QRadioButton*>(w);
    case Kind::ScrollBar: return qobject_cast<const QScrollBar*>(w);
    case Kind::Slider: return qobject_cast<const QSlider*>(w);
    case Kind::TabWidget: return qobject_cast<const QTabWidget*>(w);
    // QLabel derives from QFrame, so the cast to QFrame alone would also accept a label as a
    // frame.
    case Kind::Frame: return qobject_cast<const QFrame*>(w) && !qobject_cast<const QLabel*>(w);
  }
  return false;
}

// Labels and buttons have a text here; anything else yields an empty string. A combo box, slider
// or scroll bar therefore matches its row only if the row's design text is empty.
QString shownText(const QWidget* w) {
  if (auto* label = qobject_cast<const QLabel*>(w)) return label->text();
  if (auto* button = qobject_cast<const QAbstractButton*>(w)) return button->text();
  return {};
}

// Every row: kind, text, container, place and size, value domain and design value.
TEST_F(WindowLayout, EveryControlMatchesItsLayoutRow) {
  for (const Control& row : app::layout::controls()) {
    SCOPED_TRACE(row.name);
    // Collecting all matches, at any depth, catches a name used twice as well as a missing one,
    // where findChild would return the first match silently. The assertion ends the test at once
    // because the lines below dereference the widget.
    const auto found = window().findChildren<QWidget*>(QString::fromUtf8(row.name));
    ASSERT_EQ(found.size(), 1) << "one control of this name";
    QWidget* w = found.front();
    EXPECT_TRUE(hasKind(w, row.kind));
    if (row.kind == Kind::Label) {
      // Labels keep their design text until code writes them (the status line is written by Load).
      if (std::string_view(row.name) != "lblmisc(0)") {
        EXPECT_EQ(shownText(w), QString::fromUtf8(row.text));
      }
      EXPECT_FALSE(w->autoFillBackground()) << "transparent";
      EXPECT_EQ(w->focusPolicy(), Qt::NoFocus);
    } else if (row.kind != Kind::TabWidget && row.kind != Kind::Frame) {
      EXPECT_EQ(shownText(w), QString::fromUtf8(row.text));
    }

    // Place: top-area rows in the client area, page rows as seen on TabBar1.
    const bool onPage = row.page != app::layout::kTopArea;
    // pos() is relative to the direct parent, which for page controls is a page or a frame inside
    // it, whereas page rows give places relative to the panel. Mapping the origin adds up the
    // offsets in between. A top-area control sits in the window, so its pos() can be compared
    // directly.
    const QPoint at = onPage ? w->mapTo(panel(), QPoint(0, 0)) : w->pos();
    EXPECT_EQ(at, QPoint(px(row.left), px(row.top)));
    if (row.kind == Kind::Label) {
      // The row's width and height are not compared for labels, as these follow the text and font.
      // The size hint is the reference instead.
      EXPECT_EQ(w->size(), w->sizeHint()) << "sized to its text";
    } else {
      EXPECT_EQ(w->size(), QSize(px(row.width), px(row.height)));
    }

    // Container: the page of its tab index, and the frame it names.
    if (onPage) {
      // isAncestorOf accepts any depth, so controls nested in a frame on the page pass as well.
      // The direct parent is checked separately for rows that name a frame.
      EXPECT_TRUE(window().effectPanel()->page(row.page)->isAncestorOf(w));
    }
    if (row.frame) {
      EXPECT_EQ(w->parentWidget()->objectName(), QString::fromUtf8(row.frame));
    }
    // isEnabled() would be false for every child of a disabled panel. This attribute is set only
    // when the widget itself was disabled, so it tells the two apart: a control disabled on its
    // own would stay dead after the panel is enabled.
    EXPECT_FALSE(w->testAttribute(Qt::WA_ForceDisabled) && onPage) << "page controls are never disabled themselves";
    if (onPage) {
      // Only one page is on show, so isVisible() would be false on the others. isVisibleTo asks
      // whether the control would appear if its page were shown.
      EXPECT_TRUE(w->isVisibleTo(window().effectPanel()->page(row.page)));
    } else {
      EXPECT_TRUE(w->isVisible());
    }

    if (auto* slider = qobject_cast<QSlider*>(w)) {
      EXPECT_EQ(slider->orientation(), Qt::Horizontal);
      EXPECT_EQ(slider->minimum(), row.range.min);
      EXPECT_EQ(slider->maximum(), row.range.max);
      EXPECT_EQ(slider->singleStep(), 1);
      EXPECT_EQ(slider->pageStep(), row.range.largeChange);
      EXPECT_EQ(slider->tickInterval(), row.range.tickEvery);
      EXPECT_EQ(slider->tickPosition(), QSlider::TicksBelow);
      EXPECT_EQ(slider->value(), row.range.initial);
    }
    if (auto* bar = qobject_cast<QScrollBar*>(w)) {
      EXPECT_EQ(bar->orientation(), Qt::Horizontal);
      EXPECT_EQ(bar->minimum(), row.range.min);
      EXPECT_EQ(bar->maximum(), row.range.max);
      EXPECT_EQ(bar->singleStep(), row.range.smallChange);
      EXPECT_EQ(bar->pageStep(), row.range.largeChange);
      EXPECT_EQ(bar->value(), row.range.initial);
      // Without tracking, dragging the thumb reports a new value only on release, not at every
      // step of the drag.
      EXPECT_FALSE(bar->hasTracking());
    }
    if (row.kind == Kind::Slider || row.kind == Kind::ScrollBar) {
      const Control* caption = app::layout::find(row.caption);
      ASSERT_NE(caption, nullptr);
      QString captionText = QString::fromUtf8(caption->text);
      captionText.chop(1);  // the colon
      // Only the ending is compared because an accessible name may carry the effect's name in
      // front. A caption "Feedback:" loses its colon and would match "Echo Feedback", and
      // "Balance:" would match "Balance".
      EXPECT_TRUE(w->accessibleName().endsWith(captionText)) << "named by its caption";
    }
    if (auto* box = qobject_cast<QCheckBox*>(w)) {
      EXPECT_EQ(ui::checkBoxValue(*box), row.value);
    }
    if (auto* option = qobject_cast<QRadioButton*>(w)) {
      EXPECT_EQ(option->isChecked(), row.value == 1);
    }
    if (auto* button = qobject_cast<QPushButton*>(w)) {
      // QPushButton turns auto-default on by itself inside a QDialog, and Enter could then press a
      // button that the user did not choose.
      EXPECT_FALSE(button->autoDefault());
      EXPECT_FALSE(button->isDefault());
    }
    if (auto* frame = qobject_cast<QFrame*>(w); frame && row.kind == Kind::Frame) {
      EXPECT_EQ(frame->frameShape(), QFrame::NoFrame);
    }
  }
}

// Independent of the table: the families and counts the window must have,
// and a few rows with their values written out.
TEST_F(WindowLayout, HasTheControlFamiliesAndSpotValues) {
  std::set<int> misc;
  const QRegularExpression miscName(QStringLiteral("^lblmisc\\((\\d+)\\)$"));
  for (QLabel* label : window().findChildren<QLabel*>())
    if (auto m = miscName.match(label->objectName()); m.hasMatch()) misc.insert(m.captured(1).toInt());
  // The expected indices are 0 to 2 and 4 to 42, with no 3: 3 + 39 = 42 labels. Comparing whole
  // sets makes an extra index fail as well as a missing one.
  std::set<int> expected{0, 1, 2};
  for (int i = 4; i <= 42; ++i) expected.insert(i);
  EXPECT_EQ(misc, expected);
  for (int k = 0; k <= 8; ++k)
    EXPECT_EQ(harness->text("lblStatus(" + std::to_string(k) + ")"), "Current Status: Unknown");
  int sliders = 0;
  // startsWith gives a bool, which adds 1 for each slider with the prefix and 0 for the rest.
  for (QSlider* s : window().findChildren<QSlider*>()) sliders += s->objectName().startsWith("sld_");
  EXPECT_EQ(sliders, 35);

  auto* feedback = harness->control<QSlider>("sld_Echo_Feedback");
  EXPECT_EQ(std::vector<int>({feedback->minimum(), feedback->maximum(), feedback->pageStep(), feedback->tickInterval(),
                              feedback->value()}),
            std::vector<int>({0, 10, 5, 1, 10}));
  auto* centre = harness->control<QSlider>("sld_Distortion_PostEQCenterFrq");
  EXPECT_EQ(std::vector<int>({centre->minimum(), centre->maximum(), centre->tickInterval(), centre->value()}),
            std::vector<int>({100, 8000, 320, 2394}));
  EXPECT_EQ(harness->control("sld_Waves_HighFrq")->mapTo(panel(), QPoint()), QPoint(px(3960), px(1800)));
  // pos() is taken relative to the frame here, without the frame's own offset on the page. These
  // numbers therefore differ from the panel-based places in the layout table.
  EXPECT_EQ(harness->control("Opt_Flanger_Triangle")->pos(), QPoint(px(1320), px(120))) << "in Frame1";
  EXPECT_EQ(harness->control("Opt_Gargle_Triangle")->pos(), QPoint(px(120), px(240))) << "in Frame2";
  EXPECT_EQ(harness->control("cmdApply")->geometry(), QRect(px(5760), px(5160), px(1335), px(375)));
  EXPECT_EQ(ui::checkBoxValue(*harness->control<QCheckBox>("chkDistortion")), 1);
  EXPECT_TRUE(harness->control<QRadioButton>("Opt_Gargle_Triangle")->isChecked());
  EXPECT_EQ(harness->button("cmdPause")->text(), "P&ause");
  // Access keys as the captions mark them; Pause and Apply Effects share A.
  const std::pair<const char*, QKeySequence> keys[] = {{"cmdCreate", QKeySequence(Qt::ALT | Qt::Key_C)},
                                                       {"cmdPlay", QKeySequence(Qt::ALT | Qt::Key_P)},
                                                       {"cmdStop", QKeySequence(Qt::ALT | Qt::Key_S)},
                                                       {"cmdPause", QKeySequence(Qt::ALT | Qt::Key_A)},
                                                       {"cmdApply", QKeySequence(Qt::ALT | Qt::Key_A)}};
  for (const auto& [name, key] : keys) EXPECT_EQ(harness->button(name)->shortcut(), key) << name;
  EXPECT_EQ(harness->control("scrlBalance")->accessibleName(), "Balance");
  EXPECT_EQ(harness->control("sld_Gargle_Rate")->accessibleName(), "Gargle Rate (hz)");
  EXPECT_EQ(harness->control("sld_Echo_Feedback")->accessibleName(), "Echo Feedback");
}

// Where a label's text is inked, in the label's own logical pixels: the text
// drawn as the label draws it (its style, font, alignment, and its box less
// margin and indent) but without its clip, at its device pixel ratio. Empty
// when nothing is inked.
QRectF inkOf(const QLabel& label) {
  const double ratio = label.devicePixelRatioF();
  // A border of 20 logical pixels around the label's box keeps ink that falls outside the box, so
  // overflow shows up as a negative left or top, or as a right or bottom beyond the label's size.
  // Without it the image edge would clip the text and hide the overflow.
  const int margin = 20;
  QImage image(QSize(qRound((label.width() + 2 * margin) * ratio), qRound((label.height() + 2 * margin) * ratio)),
               QImage::Format_RGB32);
  // With the ratio set before painting, the painter works in logical pixels while the image keeps
  // device pixels. A 100 by 20 label at ratio 1.5 gives an image of 210 by 90 device pixels.
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::white);
  QPalette palette = label.palette();
  // Black text on a white ground lets the scan treat any pixel that is not pure white as ink,
  // including the grey edges of smoothed glyphs. Setting the colour without naming a group covers
  // the active, inactive and disabled palettes.
  palette.setColor(QPalette::WindowText, Qt::black);
  {
    // The painter lives in its own block so that it has finished with the image before the pixels
    // are read.
    QPainter painter(&image);
    painter.setFont(label.font());
    painter.translate(margin, margin);
    const int m = label.margin();
    // An indent of -1 is QLabel's mark for an automatic indent, not a distance, so negative values
    // count as 0 instead of widening the area to the left.
    const QRect area = label.contentsRect().adjusted(m + std::max(0, label.indent()), m, -m, -m);
    label.style()->drawItemText(&painter, area,
                                QStyle::visualAlignment(label.layoutDirection(), label.alignment()), palette, true,
                                label.text(), QPalette::WindowText);
  }
  // The bounds start inside out, so the first inked pixel sets all four. If no pixel is inked,
  // right stays at -1, which is the test for an empty result.
  int left = image.width(), right = -1, top = image.height(), bottom = -1;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) != qRgb(255, 255, 255)) {
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
  if (right < 0) return {};
  // Device pixels go back to the label's logical coordinates. The 1 is added because right and
  // bottom are the last inked pixels and their far edges are wanted. At ratio 1.5, left 30 gives
  // 30 / 1.5 - 20 = 0 and right 179 gives 180 / 1.5 - 20 = 100, an exact fit for a label 100 wide.
  return QRectF(QPointF(left / ratio - margin, top / ratio - margin),
                QPointF((right + 1) / ratio - margin, (bottom + 1) / ratio - margin));
}

// Every label of the window with its row.
std::vector<std::pair<QLabel*, const Control*>> labelsOf(const QWidget& window) {
  // Labels whose object name has no row in the table are left out, so every pair has a non-null
  // row.
  std::vector<std::pair<QLabel*, const Control*>> labels;
  for (QLabel* label : window.findChildren<QLabel*>())
    if (const Control* row = app::layout::find(label->objectName().toStdString())) labels.emplace_back(label, row);
  return labels;
}

// Labels size themselves to their text: each holds all the ink of the text it
// shows (underscores and parentheses included), at least the font's line
// height, and stays at its design place. The tests run this at 96, 144 and
// 192 dpi and at 1.5 and 2 times scaling. Checked with the design texts, with
// the texts Load, Create and Apply Effects write, and with a larger font.
TEST_F(WindowLayout, LabelsHoldTheirWholeText) {
  // A failed ASSERT inside this lambda returns from the lambda only, not from the test. The later
  // stages still run, each reported under its own stage name.
  auto check = [this](const char* when) {
    SCOPED_TRACE(when);
    const auto labels = labelsOf(window());
    ASSERT_EQ(labels.size(), 53u);  // lblmisc 0-2 and 4-42, lblVol, lblBalance, lblStatus 0-8
    for (const auto& [label, row] : labels) {
      SCOPED_TRACE(row->name + (": " + label->text().toStdString()));
      const bool onPage = row->page != app::layout::kTopArea;
      EXPECT_EQ(onPage ? label->mapTo(panel(), QPoint(0, 0)) : label->pos(), QPoint(px(row->left), px(row->top)));
      EXPECT_GE(label->height(), QFontMetrics(label->font()).height()) << "the font's line height";
      const QRectF ink = inkOf(*label);
      // An empty rectangle would satisfy all four bounds below, so a label that draws nothing has
      // to fail here.
      ASSERT_FALSE(ink.isEmpty());
      EXPECT_GE(ink.left(), 0.0);
      EXPECT_GE(ink.top(), 0.0);
      EXPECT_LE(ink.right(), label->width()) << "ink to " << ink.right() << " of " << label->width();
      EXPECT_LE(ink.bottom(), label->height()) << "ink to " << ink.bottom() << " of " << label->height();
    }
  };
  check("design texts after Load");
  // The order matters: Create puts a buffer in place and enables the panel, the boxes choose the
  // effects, and Apply Effects then writes the status labels.
  harness->click("cmdCreate");
  for (const char* box : {"chkChorus", "chkDistortion", "chkEcho", "chkCompressor", "chkFlanger", "chkGargle",
                          "chkParamEQ", "chkWaves"})
    harness->control<QCheckBox>(box)->setChecked(true);
  harness->click("cmdApply");
  // This guards the second pass: the status must really have changed from "Current Status:
  // Unknown", 23 characters, to this text of 44, or the check would only measure the short design
  // text again.
  ASSERT_EQ(harness->text("lblStatus(5)"), "Current Status: SOFTWARE (DSFXR_LOCSOFTWARE)");
  check("after Create and Apply Effects");

  // The window's font twice as large: the labels grow with it where they stand.
  std::map<QLabel*, int> heights;
  for (const auto& [label, row] : labelsOf(window())) heights[label] = label->height();
  QFont larger = window().font();
  larger.setPointSizeF(2 * larger.pointSizeF());
  // The new font passes down to children that have no font of their own. Labels with their own
  // font carry WA_SetFont and need not grow, so the height comparison below skips them, though the
  // ink check still covers them.
  window().setFont(larger);
  check("a larger font");
  for (const auto& [label, row] : labelsOf(window()))
    if (!label->testAttribute(Qt::WA_SetFont)) {
      EXPECT_GT(label->height(), heights[label]) << row->name;
    }
}

// Check boxes and option buttons are as wide as designed, and a click
// anywhere in the box takes, also beyond a short text.
TEST_F(WindowLayout, ChecksAndOptionsTakeClicksAcrossTheirWholeBox) {
  struct Case {
    const char* control;
    int tab;  // the page, -1 for the top area
    int widthTwips;
    bool shortText;  // mark and text are narrower than the box
  };
  const Case cases[] = {
      {"opt_Chorus_Sine", 0, 1215, true},       {"opt_Chorus_Triangle", 0, 1455, true},
      {"chkEcho_PanDelay", 2, 2775, true},      {"Opt_Flanger_Sine", 4, 1215, true},
      {"Opt_Flanger_Triangle", 4, 1575, true},  {"Opt_Gargle_Square", 5, 1695, true},
      {"Opt_Gargle_Triangle", 5, 2055, true},   {"chkLooping", -1, 1815, false},
      {"chkGargle", 5, 1335, false},
  };
  harness->click("cmdCreate");  // the panel takes input only once a buffer is in place
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    // A control on a page that is not on show is invisible and could not be clicked, so its page
    // comes forward first. Top-area controls need no switch.
    if (c.tab >= 0) window().effectPanel()->setCurrentIndex(c.tab);
    auto* button = harness->control<QAbstractButton>(c.control);
    ASSERT_TRUE(button->isVisible());
    EXPECT_EQ(button->width(), px(c.widthTwips));
    if (c.shortText) {
      EXPECT_GT(button->width(), button->sizeHint().width()) << "wider than its mark and text";
    }
    // Clicking an option that is already checked leaves it checked, so the click would go
    // unnoticed. Checking another button of its group first clears this one, and the click then
    // has a visible effect.
    if (auto* option = qobject_cast<QRadioButton*>(button); option && option->isChecked()) {
      for (QAbstractButton* other : option->group()->buttons())
        if (other != option) other->setChecked(true);
    }
    const bool before = button->isChecked();
    // The point lies just inside the right edge. A 1215-twip option is 81 pixels wide at 96 dpi
    // and is clicked at x = 79, past the end of its text, where a stock radio button's hit area
    // may already have ended.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(button->width() - 2, button->height() / 2));
    EXPECT_NE(button->isChecked(), before) << "clicked near the right end of the box";
  }
}

TEST_F(WindowLayout, WindowIsAFixedToolWindowCentred) {
  EXPECT_EQ(window().windowTitle(), "Velmora: Applying Realtime Sound Effects");
  EXPECT_EQ(window().size(), QSize(px(7185), px(5595)));
  // Equal minimum and maximum sizes keep the user from resizing the window.
  EXPECT_EQ(window().minimumSize(), window().maximumSize());
  const Qt::WindowFlags flags = window().windowFlags();
  // Window types share bits, and Qt::Tool includes those of other types, so the type field is
  // masked out and compared whole instead of testing single bits.
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  // Qt sets this attribute by default only for windows of type Qt::Window, so a tool window has to
  // have it set explicitly.
  EXPECT_TRUE(window().testAttribute(Qt::WA_QuitOnClose)) << "closing the only window ends the program";
  const QRect screen = window().screen()->availableGeometry();
  // Centres are whole pixels, and odd sizes round, so a combined horizontal and vertical
  // difference of up to 2 is accepted.
  EXPECT_LE((window().frameGeometry().center() - screen.center()).manhattanLength(), 2);
}

TEST_F(WindowLayout, NineTabsInOneRowWithWavesOnShow) {
  auto* tabs = window().effectPanel();
  QTabBar* strip = tabs->tabBar();
  ASSERT_EQ(tabs->count(), 9);
  const char* captions[] = {"Chorus", "Distortion", "Echo",  "Compressor", "Flanger",
                            "Gargle", "Param EQ",   "Waves", "null"};
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tabs->tabText(i), captions[i]);
    EXPECT_TRUE(tabs->tabIcon(i).isNull());
    const QRect tab = strip->tabRect(i);
    EXPECT_EQ(tab.top(), strip->tabRect(0).top()) << "one row";
    EXPECT_EQ(tab.height(), px(300));
    EXPECT_GE(tab.left(), 0);
    // QRect's right edge is its last pixel, so the largest allowed value is width minus 1. The
    // corner is mapped because tabRect is relative to the strip, not to the tab widget.
    EXPECT_LE(strip->mapTo(tabs, tab.topRight()).x(), tabs->width() - 1) << "whole tab visible";
    if (i > 0) {
      EXPECT_GT(tab.left(), strip->tabRect(i - 1).left());
    }
    // The caption is not cut short.
    EXPECT_GE(tab.width(), strip->fontMetrics().horizontalAdvance(captions[i]));
  }
  // QTabBar keeps its scroll buttons as children even when they are not needed, so their
  // visibility is tested, not their existence.
  for (QToolButton* arrow : strip->findChildren<QToolButton*>()) EXPECT_FALSE(arrow->isVisible()) << "no scroll arrows";
  EXPECT_EQ(tabs->currentIndex(), 7);
  EXPECT_TRUE(harness->control("sld_Waves_Gain")->isVisible());
  EXPECT_FALSE(harness->control("sld_Echo_Feedback")->isVisible());
}

// Until Create succeeds the panel is disabled, and Qt drops mouse input to it and its children.
// The same click on the third tab is made before and after Create, so the only difference is the
// enabled state.
TEST_F(WindowLayout, DisabledPanelKeepsItsPageAndTakesNoClicks) {
  QTabBar* strip = window().effectPanel()->tabBar();
  QTest::mouseClick(strip, Qt::LeftButton, {}, strip->tabRect(2).center());
  EXPECT_EQ(window().effectPanel()->currentIndex(), 7);
  auto* box = harness->control<QCheckBox>("chkWaves");
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
  EXPECT_EQ(ui::checkBoxValue(*box), 0);
  EXPECT_TRUE(box->isVisible());

  harness->click("cmdCreate");
  QTest::mouseClick(strip, Qt::LeftButton, {}, strip->tabRect(2).center());
  EXPECT_EQ(window().effectPanel()->currentIndex(), 2) << "once enabled, a click shows the page";
}

// There are 1440 twips to the inch, so pixels are twips * dpi / 1440: 5595 * 96 / 1440 = 373 and
// 300 * 192 / 1440 = 40.
TEST(TwipsToPixels, FifteenPerPixelAt96DpiScaledOtherwise) {
  EXPECT_EQ(app::layout::toPixels(7185, 96), 479);
  EXPECT_EQ(app::layout::toPixels(5595, 96), 373);
  EXPECT_EQ(app::layout::toPixels(7185, 144), 719);  // 7185 * 144 / 1440 = 718.5, rounded away from zero
  EXPECT_EQ(app::layout::toPixels(300, 192), 40);
}

TEST_F(WindowLayout, OptionPairsAreSeparateGroups) {
  auto* chorusTriangle = harness->control<QRadioButton>("opt_Chorus_Triangle");
  harness->click("cmdCreate");  // the panel takes input only once a buffer is in place
  window().effectPanel()->setCurrentIndex(0);
  QTest::mouseClick(chorusTriangle, Qt::LeftButton, {}, QPoint(8, chorusTriangle->height() / 2));
  EXPECT_TRUE(chorusTriangle->isChecked());
  EXPECT_FALSE(harness->control<QRadioButton>("opt_Chorus_Sine")->isChecked());
  // The Flanger and Gargle choices must survive the click on the Chorus option. If the pairs
  // shared one exclusive group, checking Chorus Triangle would have cleared them.
  EXPECT_TRUE(harness->control<QRadioButton>("Opt_Flanger_Sine")->isChecked());
  EXPECT_TRUE(harness->control<QRadioButton>("Opt_Gargle_Triangle")->isChecked());
}

// Focus, as the Tab key moves it from one control to the next.
class FocusOrder : public WindowLayout {
 protected:
  // Each press goes to whatever holds the focus at that moment, and the name recorded is that of
  // the control reached, not the one left. If nothing has the focus, the list comes back short and
  // the caller's comparison fails.
  std::vector<std::string> tabThrough(int presses) {
    std::vector<std::string> names;
    for (int i = 0; i < presses; ++i) {
      QWidget* focused = QApplication::focusWidget();
      if (!focused) return names;
      QTest::keyClick(focused, Qt::Key_Tab);
      QWidget* now = QApplication::focusWidget();
      // The tab bar is created inside QTabWidget and does not carry the design name, so it is
      // recognised by pointer.
      names.push_back(now == window().effectPanel()->tabBar() ? "TabBar1" : now->objectName().toStdString());
    }
    return names;
  }
  void activate() {
    // QApplication::focusWidget() is null while the application has no active window, so tests
    // that read it or send keys to it must activate the window first.
    window().activateWindow();
    QApplication::setActiveWindow(&window());
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
  }
};

TEST_F(FocusOrder, AfterStartUpOnlyTheDeviceListCreateAndApplyAreReached) {
  // The window remembers its own focus widget even when inactive, so this can be checked before
  // activation.
  EXPECT_EQ(window().focusWidget(), harness->control("cmbDevices"));
  activate();
  EXPECT_EQ(QApplication::focusWidget(), harness->control("cmbDevices"));
  // Tab skips disabled controls, so three presses already come full circle to the device list.
  EXPECT_EQ(tabThrough(3), (std::vector<std::string>{"cmdCreate", "cmdApply", "cmbDevices"}));
}

TEST_F(FocusOrder, WhenReadyTopAreaThenThePageOnShow) {
  harness->click("cmdCreate");
  ASSERT_TRUE(harness->state().soundLoaded);
  activate();
  harness->control("cmbDevices")->setFocus();
  const std::vector<std::string> top{"cmdCreate", "TabBar1", "cmdApply"};
  struct Case {
    int tab;
    std::vector<std::string> page;
  };
  const Case cases[] = {
      {7, {"chkWaves", "sld_Waves_Gain", "sld_Waves_ReverbMix", "sld_Waves_ReverbTime", "sld_Waves_HighFrq"}},
      {2,
       {"chkEcho", "chkEcho_PanDelay", "sld_Echo_Feedback", "sld_Echo_LeftDelay", "sld_Echo_RightDelay",
        "sld_Echo_WetDry"}},
      // An option pair is one stop, at first its first option (the arrow keys move within the pair).
      {0,
       {"chkChorus", "sld_Chorus_Feedback", "sld_Chorus_Delay", "sld_Chorus_Depth", "sld_Chorus_Frequency",
        "sld_Chorus_Phase", "sld_Chorus_WetDry", "opt_Chorus_Sine"}},
      {4,
       {"chkFlanger", "sld_Flanger_Feedback", "sld_Flanger_Delay", "sld_Flanger_Depth", "sld_Flanger_Freq",
        "sld_Flanger_Phase", "sld_Flanger_WetDry", "Opt_Flanger_Sine"}},
      {5, {"chkGargle", "sld_Gargle_Rate", "Opt_Gargle_Square"}},
      {8, {"chkNull"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    window().effectPanel()->setCurrentIndex(c.tab);
    // Every case starts from the device list, whatever the page switch did to the focus.
    harness->control("cmbDevices")->setFocus();
    std::vector<std::string> expected = top;
    expected.insert(expected.end(), c.page.begin(), c.page.end());
    for (const char* name : {"scrlVol", "scrlBalance", "chkLooping", "cmdPlay", "cmdStop", "cmdPause", "cmbDevices"})
      expected.push_back(name);
    // The list ends with the device list, so each case walks one complete round: 3 + 8 + 7 = 18
    // presses for the Chorus page and 3 + 1 + 7 = 11 for the null page.
    EXPECT_EQ(tabThrough(static_cast<int>(expected.size())), expected);
  }
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace {

// Alt with the marked letter presses the button (Qt presses it after a short
// animation, hence the wait).
TEST_F(FocusOrder, AccessKeysPressTheirButtons) {
  activate();
  // Polls up to 50 times, 20 ms apart, about one second at most. qWait runs the event loop, which
  // the button animation needs to finish. The condition is asked once more at the end, so a result
  // reached during the last wait still counts.
  auto waitFor = [](const std::function<bool()>& done) {
    for (int i = 0; i < 50 && !done(); ++i) QTest::qWait(20);
    return done();
  };
  // The keys build on each other: Play needs the buffer that Create makes, so each effect is
  // awaited before the next key. Alt+A is not pressed, since two buttons share it and Qt treats
  // such a shortcut as ambiguous.
  QTest::keyClick(&window(), Qt::Key_C, Qt::AltModifier);
  EXPECT_TRUE(waitFor([&] { return harness->state().soundLoaded; }));
  QTest::keyClick(&window(), Qt::Key_P, Qt::AltModifier);
  EXPECT_TRUE(waitFor([&] { return fake->buffer() && fake->buffer()->playing; }));
  QTest::keyClick(&window(), Qt::Key_S, Qt::AltModifier);
  EXPECT_TRUE(waitFor([&] { return fake->count("SetCurrentPosition") == 1; }));
}

}  // namespace
}  // namespace velmora::test
