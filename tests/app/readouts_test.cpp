// Volume and balance: the read-out texts, and one Change per scroll step,
// key or track click and one at the release of a dragged thumb.
#include "audio/readouts.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include "window_harness.h"

namespace velmora::test {
namespace {

struct Readout {
  int position;
  const char* text;
};

// Positions and texts as the read-outs must show them. Halves go to the even
// neighbour; the percentage is worked in doubles as v / 10000 * 100, so
// -5450 and -5750 are not exact halves (54.50000000000001, 57.49999999999999)
// and round away from the answer of exact decimal arithmetic.
const Readout kVolume[] = {{0, "100%"},    {-50, "100%"}, {-100, "99%"},  {-150, "98%"},
                           {-250, "98%"},  {-350, "96%"}, {-5000, "50%"}, {-9950, "0%"},
                           {-10000, "0%"}, {-1, "100%"},  {-5450, "45%"}, {-5750, "43%"}};
// The sign picks the side even when the percentage rounds to 0: position 1 reads "0% Right", and
// only 0 reads "Centered". At the halves, -50 is 0.5 and goes to 0, -150 is 1.5 and goes to 2, and
// 250 is 2.5 and goes to 2.
const Readout kBalance[] = {{0, "Centered"},    {1, "0% Right"},      {-50, "0% Left"},      {-51, "1% Left"},
                            {-150, "2% Left"},  {250, "2% Right"},    {-10000, "100% Left"}, {10000, "100% Right"},
                            {350, "4% Right"},  {-9950, "100% Left"}, {9949, "99% Right"},   {-5450, "55% Left"},
                            {5750, "57% Right"}};

class Readouts : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running. The window must be on screen because
  // the mouse tests below press at places worked out from the bar's real geometry.
  void SetUp() override {
    harness = std::make_unique<WindowHarness>(fake->rootFactory());
    harness->click("cmdCreate");
    ASSERT_TRUE(harness->state().soundLoaded);
    harness->window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(harness->window.get()));
  }
  QScrollBar* bar(const char* name) { return harness->control<QScrollBar>(name); }

  // Declared before the harness that is built from it, so the harness is destroyed first.
  std::shared_ptr<FakePlatform> fake = FakePlatform::make();
  std::unique_ptr<WindowHarness> harness;
};

TEST_F(Readouts, VolumeTexts) {
  for (const Readout& r : kVolume) {
    SCOPED_TRACE(r.position);
    // The text function is checked by itself, then again through the bar and the label. All
    // positions lie within -10000 to 10000, so the cast to 16 bits loses nothing.
    EXPECT_EQ(audio::volumeText(static_cast<std::int16_t>(r.position)), r.text);
    bar("scrlVol")->setValue(r.position == -1234 ? 0 : -1234);  // away first, so that the next is a change
    // Drops the SetVolume call caused by moving away, so the list compared below holds just the
    // call for this row.
    fake->clearCalls();
    bar("scrlVol")->setValue(r.position);
    EXPECT_EQ(harness->text("lblVol"), r.text);
    EXPECT_EQ(fake->calls, Calls{"SetVolume(" + std::to_string(r.position) + ")"});
  }
}

TEST_F(Readouts, BalanceTexts) {
  for (const Readout& r : kBalance) {
    SCOPED_TRACE(r.position);
    EXPECT_EQ(audio::balanceText(static_cast<std::int16_t>(r.position)), r.text);
    // No row uses -1234, so the next setValue is a change in every row, 0 included.
    bar("scrlBalance")->setValue(-1234);
    fake->clearCalls();
    bar("scrlBalance")->setValue(r.position);
    EXPECT_EQ(harness->text("lblBalance"), r.text);
    EXPECT_EQ(fake->calls, Calls{"SetPan(" + std::to_string(r.position) + ")"});
  }
}

TEST_F(Readouts, LabelsGrowAndShrinkWithTheirText) {
  auto* label = harness->control<QLabel>("lblBalance");
  bar("scrlBalance")->setValue(-10000);
  // sizeHint follows the current text, so equality shows that the label was resized after the text
  // was set.
  EXPECT_EQ(label->size(), label->sizeHint());
  // Kept as a number because the same label is measured again after its text gets shorter.
  const int wide = label->width();
  bar("scrlBalance")->setValue(0);
  EXPECT_EQ(label->size(), label->sizeHint());
  EXPECT_LT(label->width(), wide);
}

// Where to press on a scroll bar: its arrows, track and thumb.
QPoint centreOf(QScrollBar* bar, QStyle::SubControl part) {
  // Filled by hand because QScrollBar's own initStyleOption is protected. The style needs the
  // range, position and page step to place the thumb and the track on both sides of it.
  QStyleOptionSlider opt;
  opt.initFrom(bar);
  opt.subControls = QStyle::SC_All;
  opt.orientation = bar->orientation();
  opt.minimum = bar->minimum();
  opt.maximum = bar->maximum();
  opt.sliderPosition = bar->sliderPosition();
  opt.sliderValue = bar->value();
  opt.singleStep = bar->singleStep();
  opt.pageStep = bar->pageStep();
  // The point is in the bar's own coordinates, as mouse events sent to the bar expect.
  return bar->style()->subControlRect(QStyle::CC_ScrollBar, &opt, part, bar).center();
}

TEST_F(Readouts, OneChangePerStepKeyAndTrackClick) {
  QScrollBar* vol = bar("scrlVol");
  QSignalSpy changes(vol, &QScrollBar::valueChanged);
  // The point is worked out at each press, not once, because the thumb and the track parts move
  // with the value.
  auto press = [vol](QStyle::SubControl part) { QTest::mouseClick(vol, Qt::LeftButton, {}, centreOf(vol, part)); };
  struct Case {
    const char* what;
    std::function<void()> act;
    // The value after this case, counted from where the case before it ended. With a step of 100
    // and a page of 500 the bar goes 0, -100, -600, -500, 0 and so on, so rows cannot be reordered
    // or removed without working out the later ones again.
    int position;
  };
  const Case cases[] = {
      {"left arrow key", [&] { QTest::keyClick(vol, Qt::Key_Left); }, -100},
      // Page Up and Up move towards the right end, as on the sliders.
      {"page down key", [&] { QTest::keyClick(vol, Qt::Key_PageDown); }, -600},
      {"right arrow key", [&] { QTest::keyClick(vol, Qt::Key_Right); }, -500},
      {"page up key", [&] { QTest::keyClick(vol, Qt::Key_PageUp); }, 0},
      {"left arrow button", [&] { press(QStyle::SC_ScrollBarSubLine); }, -100},
      {"right arrow button", [&] { press(QStyle::SC_ScrollBarAddLine); }, 0},
      {"track left of the thumb", [&] { press(QStyle::SC_ScrollBarSubPage); }, -500},
      {"home key", [&] { QTest::keyClick(vol, Qt::Key_Home); }, -10000},
      {"track right of the thumb", [&] { press(QStyle::SC_ScrollBarAddPage); }, -9500},
      {"end key", [&] { QTest::keyClick(vol, Qt::Key_End); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The spy and the fake's calls add up over the cases, so both are cleared before each action.
    changes.clear();
    fake->clearCalls();
    c.act();
    EXPECT_EQ(changes.size(), 1);
    EXPECT_EQ(vol->value(), c.position);
    // Comparing the whole list also fails on a repeated or additional call.
    EXPECT_EQ(fake->calls, Calls{"SetVolume(" + std::to_string(c.position) + ")"});
  }
}

TEST_F(Readouts, DraggingTheThumbChangesOnceAtRelease) {
  QScrollBar* vol = bar("scrlVol");
  QSignalSpy changes(vol, &QScrollBar::valueChanged);
  fake->clearCalls();
  const QPoint start = centreOf(vol, QStyle::SC_ScrollBarSlider);  // at the right end, position 0
  // sendEvent delivers at once, so each event is handled before the next line runs. The held
  // buttons are those down after the event: left for the press and the moves, none for the
  // release.
  auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons held) {
    QMouseEvent e(type, QPointF(at), QPointF(vol->mapToGlobal(at)), Qt::LeftButton, held, Qt::NoModifier);
    QCoreApplication::sendEvent(vol, &e);
  };
  send(QEvent::MouseButtonPress, start, Qt::LeftButton);
  for (int x = start.x(); x > 0; x -= 10) send(QEvent::MouseMove, QPoint(x, start.y()), Qt::LeftButton);
  // The loop stops above 0 and may miss it: from x = 187 its last move is to 7. This move takes
  // the thumb fully to the left end.
  send(QEvent::MouseMove, QPoint(0, start.y()), Qt::LeftButton);
  EXPECT_EQ(changes.size(), 0) << "no change while the thumb moves";
  EXPECT_EQ(harness->text("lblVol"), "100%");
  send(QEvent::MouseButtonRelease, QPoint(0, start.y()), Qt::NoButton);
  EXPECT_EQ(changes.size(), 1);
  EXPECT_EQ(vol->value(), -10000);
  EXPECT_EQ(harness->text("lblVol"), "0%");
  // One call with the final position; none of the places passed on the way reached the sound.
  EXPECT_EQ(fake->calls, Calls{"SetVolume(-10000)"});
}

}  // namespace
}  // namespace velmora::test
