/*
 * Draws live meters, numbers and spectra by splitting the work between a timer and painting. While
 * the window shows, the timer runs tick and then step, which feeds the model, renews the numbers
 * when they are old enough and asks Qt to repaint the areas that moved. paintEvent copies a
 * prepared pixmap and draws bars, texts and spectra over it. A resize goes through layOut, which
 * sets areas_ and the text forms and drops grid_, so that the next paint runs drawGrid. That also
 * fills columnEnd_, so the grid must be current before drawSpectrum runs.
 */
#include "app/analyzer_window.h"

#include <QAction>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>

#include "app/compare_dry.h"

namespace velmora::app {
namespace {

constexpr int kMargin = 6;
constexpr int kScaleWidth = 24;     // the meters' dB labels
constexpr int kDbLabelWidth = 30;   // the spectrum's dB labels
constexpr int kLabelGap = 4;        // least room between two scale labels
constexpr int kButtonHeight = 22;
// The top of both dB scales. yOfDb clamps to it, so a level above full scale stays at the top edge
// and shows its excess in the numbers alone.
constexpr double kTopDb = 0.0;
constexpr int kStripRows = 16;

const QColor kBackground(24, 26, 30);
const QColor kGridLine(60, 64, 72);
const QColor kLabel(170, 175, 185);
const QColor kDryColour(90, 170, 255);
const QColor kWetColour(255, 150, 60);
const QColor kClipColour(230, 40, 40);

// Gives one decimal, or "-inf" for a value at or below `floor`; infinities and NaN read "-inf"
// too, so a missing figure cannot print as "nan".
QString number(double v, double floor) { return v <= floor || !std::isfinite(v) ? QStringLiteral("-inf") : QString::number(v, 'f', 1); }

// Labels placed in order of `rects`, each only where it keeps kLabelGap
// from every label already placed and stays inside `room`.
std::vector<bool> thin(const std::vector<QRect>& rects, const QRect& room) {
  // One flag per rect, at the same index, so callers can keep their values and texts in parallel
  // vectors.
  std::vector<bool> placed(rects.size(), false);
  std::vector<QRect> taken;
  for (std::size_t i = 0; i < rects.size(); ++i) {
    if (!room.contains(rects[i])) continue;
    // The candidate is widened, not the placed ones, so the gap counts once: a label at x 100 to
    // 119 is tested as 96 to 123, which leaves 4 free pixels to each side and 2 above and below.
    const QRect spaced = rects[i].adjusted(-kLabelGap, -kLabelGap / 2, kLabelGap, kLabelGap / 2);
    if (std::any_of(taken.begin(), taken.end(), [&](const QRect& t) { return t.intersects(spaced); })) continue;
    taken.push_back(rects[i]);
    placed[i] = true;
  }
  return placed;
}

}  // namespace

// The timer is set up here but started in showEvent, so a window that was never shown does no
// work.
AnalyzerWindow::AnalyzerWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("analyzer"));
  setWindowTitle(titleFor({}));
  // Qt no longer erases the background, so paintEvent has to cover every pixel of its region; the
  // copy of grid_ does that.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_QuitOnClose, false);  // the main window alone ends the program
  textFont_ = QFont(font().family(), 8);
  setMinimumSize(kMinWidth, kMinHeight);
  // The widget is still hidden, so Qt holds the resize event back until it is shown. By then
  // compareButton_ exists, which layOut needs.
  resize(720, 360);

  compareButton_ = new QPushButton(tr("Compare Dry"), this);
  compareButton_->setObjectName(QStringLiteral("analyzerCompare"));
  compareButton_->setCheckable(true);
  compareButton_->setFont(textFont_);
  compareButton_->setFocusPolicy(Qt::TabFocus);
  compareButton_->setEnabled(false);  // until there is something to compare

  auto* close = new QAction(tr("Close"), this);
  close->setShortcuts({QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)});
  // With the window as context the keys work whichever child has the focus, such as the button
  // after a Tab.
  close->setShortcutContext(Qt::WindowShortcut);
  connect(close, &QAction::triggered, this, &QWidget::close);
  addAction(close);

  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setInterval(kFrameMs);
  connect(&timer_, &QTimer::timeout, this, &AnalyzerWindow::tick);
}

QString AnalyzerWindow::titleFor(const QString& soundName) {
  const QString title = QStringLiteral("Velmora: Analyzer");
  return soundName.isEmpty() ? title : title + QStringLiteral(" - ") + soundName;
}

void AnalyzerWindow::setTap(std::shared_ptr<const ds::AnalyzerTap> tap, const QString& soundName) {
  model_.setTap(std::move(tap));
  setWindowTitle(titleFor(soundName));
}

// `compare` is kept as a plain pointer and read at each renewal of the numbers and each paint, so
// it must outlive its use here; the texts cope with nullptr. Without an action the button is
// disabled, but the loudness figures still come from `compare`.
void AnalyzerWindow::setCompare(const CompareDry* compare, QAction* action) {
  compare_ = compare;
  compareButton_->setEnabled(action != nullptr);
  if (!action) return;
  addAction(action);  // its shortcut works here too
  compareButton_->setChecked(action->isChecked());
  // The action holds the state and the button mirrors it. `clicked` comes from the user alone,
  // unlike `toggled`, so the setChecked in the handler below does not run back into the action.
  connect(compareButton_, &QPushButton::clicked, action, [action](bool on) { action->setChecked(on); });
  connect(action, &QAction::toggled, compareButton_, [this](bool on) {
    compareButton_->setChecked(on);
    refreshTexts();
    update();
  });
}

// Measures the real time since the last step, as a timer may fire late. If the clock was not
// started, one nominal frame of 0.05 s is assumed and the clock starts now.
void AnalyzerWindow::tick() {
  const double elapsed = clock_.isValid() ? clock_.restart() / 1000.0 : kFrameMs / 1000.0;
  if (!clock_.isValid()) clock_.start();
  step(elapsed);
}

void AnalyzerWindow::step(double elapsedS) {
  // After a stall, such as a suspended machine, the model is told at most one second. The age of
  // the texts takes the full time, which just makes them due at once.
  model_.update(std::clamp(elapsedS, 0.0, 1.0));
  textAgeS_ += elapsedS;
  // Only what moved is painted again: the meters every frame, the spectra
  // when they changed, the numbers when they were laid out anew.
  QRegion moved(QRect(areas_.meterLabels.topLeft(), areas_.meters.bottomRight()));
  // `moved` already spans from the legend to the foot of the bars, which takes in the clip marks
  // in the gap above them.
  if (model_.spectrumChanged()) moved += areas_.spectrum;
  // At 50 ms a step this comes true about every fifth step; refreshTexts sets the age back to 0.
  if (textAgeS_ >= kTextMs / 1000.0) {
    refreshTexts();
    moved += areas_.levelsRow;
    moved += areas_.loudnessRow;
    moved += areas_.hearing;
  }
  update(moved);
}

void AnalyzerWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Restarted on each showing, so the time spent hidden does not count as elapsed in the first
  // tick.
  clock_.start();
  timer_.start();
  emit shownChanged(true);
}

void AnalyzerWindow::hideEvent(QHideEvent* event) {
  // Stopped before the signal goes out, so no tick follows once a receiver has been told that the
  // window is hidden.
  timer_.stop();
  QWidget::hideEvent(event);
  emit shownChanged(false);
}

void AnalyzerWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layOut();
}

// ---- layout --------------------------------------------------------------------------

AnalyzerWindow::Areas AnalyzerWindow::areasFor(QSize size) const {
  const int row = QFontMetrics(textFont_).height() + 2;
  const int w = size.width(), h = size.height();
  // 22 percent of the width within limits: 720 wide gives 158, cut to 150; 500 gives 110; 300
  // gives 66, raised to 84.
  const int meterColumn = std::clamp(w * 22 / 100, 84, 150);
  Areas a;
  a.levelsRow = QRect(kMargin, kMargin, w - 2 * kMargin, row);
  a.loudnessRow = QRect(kMargin, kMargin + row, w - 2 * kMargin, row);
  const int top = kMargin + 3 * row;  // the rows, then the meters' legend
  const int bottom = h - kMargin - kButtonHeight - 2 - row;  // room for the labels under the bars
  a.meterLabels = QRect(kMargin + kScaleWidth, top - row, meterColumn - kScaleWidth, row);
  // At least one pixel high, as the spectrum is in both directions, so that the scales never work
  // on an empty or negative area.
  a.meters = QRect(kMargin + kScaleWidth, top, meterColumn - kScaleWidth, std::max(1, bottom - top));
  // The spectrum's dB labels stand between the meters and this edge: at a width of 720 it is 6 +
  // 150 + 30 = 186, which leaves 528 pixels for the spectrum.
  const int left = kMargin + meterColumn + kDbLabelWidth;
  a.spectrum = QRect(left, top, std::max(1, w - left - kMargin), std::max(1, bottom - top));
  a.bottom = QRect(kMargin, h - kMargin - kButtonHeight, w - 2 * kMargin, kButtonHeight);
  // The button gets its text plus padding, but at most half the row, so the hearing text keeps
  // room in a narrow window.
  const int button = std::min(a.bottom.width() / 2, QFontMetrics(textFont_).horizontalAdvance(tr("Compare Dry")) + 24);
  a.hearing = a.bottom.adjusted(button + 8, 0, 0, 0);
  return a;
}

// The areas for the size, the forms of the header texts that fit them, the button's place.
void AnalyzerWindow::layOut() {
  areas_ = areasFor(size());
  // Each header text takes the longest of its forms whose widest numbers fit half a row.
  static const char* const levelsForms[] = {"wet peak -120.0  RMS -120.0 dBFS  CLIP", "wet -120.0 / -120.0 dBFS CLIP",
                                            "wet -120.0/-120.0"};
  static const char* const loudnessForms[] = {"M -120.0  S -120.0  I -120.0 LUFS  TP -120.0 dBTP",
                                              "S -120.0  I -120.0 LUFS  TP -120.0", "S -120.0  TP -120.0",
                                              "S -120.0 LUFS"};
  const QFontMetrics metrics(textFont_);
  // Dry and wet share a row, so each gets half of it less 8 pixels: 708 / 2 - 8 = 346 at a width
  // of 720.
  const int half = areas_.levelsRow.width() / 2 - 8;
  auto fitting = [&](const auto& forms) {
    // The forms run from longest to shortest, so the first that fits is the one to use. The index
    // is also the `case` in levelsText and loudnessText, so the order must be the same in both
    // places.
    for (int form = 0; form < static_cast<int>(std::size(forms)); ++form)
      if (metrics.horizontalAdvance(QString::fromLatin1(forms[form])) <= half) return form;
    // No case matches -1, so the text comes out empty and drawTexts skips it.
    return -1;
  };
  levelsForm_ = fitting(levelsForms);
  loudnessForm_ = fitting(loudnessForms);
  // The button's width is taken back out of the hearing area's left edge, which areasFor put 8
  // pixels after it, so the two cannot drift apart.
  const QRect button(areas_.bottom.topLeft(), QSize(areas_.hearing.left() - 8 - areas_.bottom.left(), kButtonHeight));
  compareButton_->setGeometry(button);
  // A null pixmap has another size than the window, which makes the next paintEvent call drawGrid.
  grid_ = QPixmap();
  refreshTexts();
}

// Logarithmic from kMinHz at the left edge to half the rate at the right. At 48000 Hz, 1000 Hz
// gives ln 50 / ln 1200 = 0.55, or 291 pixels into an area 528 wide. `hz` must be above 0.
double AnalyzerWindow::xOfHz(double hz, const QRect& area) const {
  const double top = model_.rateHz() / 2.0;
  const double t = std::log(hz / AnalyzerModel::kMinHz) / std::log(top / AnalyzerModel::kMinHz);
  return area.left() + t * area.width();
}

// Linear in dB and clamped at both ends: 0 dB is at the area's top, -45 dB halfway down, and
// kFloorDb or less one pixel past its last row.
double AnalyzerWindow::yOfDb(double db, const QRect& area) {
  const double t = (kTopDb - std::clamp(db, kFloorDb, kTopDb)) / (kTopDb - kFloorDb);
  return area.top() + t * area.height();
}

// ---- the parts drawn once per size ------------------------------------------------------

void AnalyzerWindow::drawGrid() {
  grid_ = QPixmap(size());
  // Remembered so that paintEvent notices a tap with another rate, which moves the frequency lines
  // and the bins of each column.
  gridRate_ = model_.rateHz();
  grid_.fill(kBackground);
  QPainter p(&grid_);
  QFont small(font().family(), 7);
  p.setFont(small);
  const QFontMetrics metrics(small);
  const int labelHeight = metrics.height();
  const QRect& meters = areas_.meters;
  const QRect& spectrum = areas_.spectrum;
  // Labels may reach the window's edges but not into the row of the button.
  const QRect room = rect().adjusted(0, 0, 0, -(kButtonHeight + kMargin));

  // Meter scale: lines every 6 dB, labels every 12 dB where they fit.
  std::vector<QRect> rects;
  std::vector<int> values;
  // Going down from 0 puts the top label first in `rects`, and thin favours earlier ones. The line
  // at -90 gets no label, as 90 is not a multiple of 12.
  for (int db = 0; db >= static_cast<int>(kFloorDb); db -= 6) {
    const int y = static_cast<int>(yOfDb(db, meters));
    p.setPen(kGridLine);
    p.drawLine(meters.left(), y, meters.right(), y);
    if (db % 12 == 0) {
      rects.push_back(QRect(kMargin, y - labelHeight / 2, kScaleWidth - 2, labelHeight));
      values.push_back(db);
    }
  }
  p.setPen(kLabel);
  std::vector<bool> placed = thin(rects, room);
  for (std::size_t i = 0; i < rects.size(); ++i)
    if (placed[i]) p.drawText(rects[i], Qt::AlignRight | Qt::AlignVCenter, QString::number(values[i]));

  const char* names[] = {"L", "R", "L", "R"};
  // The same integer division as in drawMeters, so that names and legends stay over their bars;
  // the remainder is left free at the right.
  const int bar = meters.width() / 4;
  for (int i = 0; i < 4; ++i)
    p.drawText(QRect(meters.left() + i * bar, meters.bottom() + 2, bar, labelHeight), Qt::AlignCenter,
               QString::fromLatin1(names[i]));
  p.setFont(textFont_);
  p.setPen(kDryColour);
  p.drawText(QRect(meters.left(), areas_.meterLabels.top(), 2 * bar, areas_.meterLabels.height()), Qt::AlignCenter,
             tr("Dry"));
  p.setPen(kWetColour);
  p.drawText(QRect(meters.left() + 2 * bar, areas_.meterLabels.top(), 2 * bar, areas_.meterLabels.height()),
             Qt::AlignCenter, tr("Wet"));
  p.setFont(small);

  // Spectrum grid: decades and their 2 and 5, every 10 dB; the decades'
  // labels first, the others where there is room between them.
  const double nyquist = gridRate_ / 2.0;
  rects.clear();
  std::vector<QString> texts;
  // The multiplier is the outer loop so that the decades come first in `rects`. At 48000 Hz the
  // order is 100, 1k, 10k, then 20, 200, 2k, 20k, then 50, 500, 5k.
  for (double m : {1.0, 2.0, 5.0}) {
    for (double decade = 10; decade < nyquist; decade *= 10) {
      const double hz = decade * m;
      // Drops what the loop makes outside the axis: 10 Hz at the low end and, at 48000 Hz, 50 kHz
      // at the high end.
      if (hz < AnalyzerModel::kMinHz || hz > nyquist) continue;
      const int x = static_cast<int>(xOfHz(hz, spectrum));
      p.setPen(kGridLine);
      p.drawLine(x, spectrum.top(), x, spectrum.bottom());
      const QString text = hz >= 1000 ? QString::number(hz / 1000) + QStringLiteral("k") : QString::number(hz);
      const int w = metrics.horizontalAdvance(text);
      rects.push_back(QRect(x - w / 2, spectrum.bottom() + 2, w, labelHeight));
      texts.push_back(text);
    }
  }
  p.setPen(kLabel);
  // Wider than the spectrum on both sides, so a label centred on a line near an edge, such as 20
  // Hz, can still be placed.
  const QRect below(spectrum.left() - kDbLabelWidth / 2, spectrum.bottom(), spectrum.width() + kDbLabelWidth / 2 + kMargin,
                    labelHeight + 4);
  placed = thin(rects, below);
  for (std::size_t i = 0; i < rects.size(); ++i)
    if (placed[i]) p.drawText(rects[i], Qt::AlignCenter, texts[i]);

  rects.clear();
  values.clear();
  for (int db = 0; db >= static_cast<int>(kFloorDb); db -= 10) {
    const int y = static_cast<int>(yOfDb(db, spectrum));
    p.setPen(kGridLine);
    p.drawLine(spectrum.left(), y, spectrum.right(), y);
    rects.push_back(QRect(spectrum.left() - kDbLabelWidth, y - labelHeight / 2, kDbLabelWidth - 4, labelHeight));
    values.push_back(db);
  }
  p.setPen(kLabel);
  // A label without room is left out, but its line has been drawn already and stays.
  placed = thin(rects, room);
  for (std::size_t i = 0; i < rects.size(); ++i)
    if (placed[i]) p.drawText(rects[i], Qt::AlignRight | Qt::AlignVCenter, QString::number(values[i]));

  // Which bins each pixel column of the spectrum covers.
  const double binHz = static_cast<double>(gridRate_) / AnalyzerModel::kFftSize;
  const double ratio = std::log(nyquist / AnalyzerModel::kMinHz);
  columnEnd_.assign(static_cast<std::size_t>(std::max(0, spectrum.width())), 0);
  for (int x = 0; x < spectrum.width(); ++x) {
    // The inverse of xOfHz, taken at the right edge of column x; the two must use the same scale
    // or the curves slip against the grid lines.
    const double hzEnd = AnalyzerModel::kMinHz * std::exp(ratio * (x + 1) / spectrum.width());
    // Rounding up gives one past the last bin below hzEnd. At 48000 Hz and 528 columns the first
    // ends at 20.27 Hz, or 1.73 bins of 11.72 Hz, so its end is 2. The cap of 2049 is the number
    // of bins, 0 to 2048.
    columnEnd_[static_cast<std::size_t>(x)] =
        std::min(AnalyzerModel::kFftSize / 2 + 1, static_cast<int>(std::ceil(hzEnd / binHz)));
  }
}

// ---- the numbers ------------------------------------------------------------------------

QString AnalyzerWindow::levelsText(AnalyzerModel::Side side, int form) const {
  const Meter& l = model_.meter(side, 0);
  const Meter& r = model_.meter(side, 1);
  const QString name = side == AnalyzerModel::Dry ? tr("dry") : tr("wet");
  const QString hold = number(std::max(l.holdDb, r.holdDb), kFloorDb);
  const QString rms = number(std::max(l.rmsDb, r.rmsDb), kFloorDb);
  const QString clip = l.clipped || r.clipped ? tr("CLIP") : QString();
  switch (form) {
    // Trimmed because an empty clip text leaves the blanks before it at the end, which would push
    // the right-aligned wet text off the edge.
    case 0: return tr("%1 peak %2  RMS %3 dBFS  %4").arg(name, hold, rms, clip).trimmed();
    case 1: return tr("%1 %2 / %3 dBFS %4").arg(name, hold, rms, clip).trimmed();
    case 2: return QStringLiteral("%1 %2/%3").arg(name, hold, rms);
    default: return {};
  }
}

QString AnalyzerWindow::loudnessText(int side, int form) const {
  if (!compare_) return {};
  // The cast relies on LoudnessMatch::Side numbering dry and wet as texts_ does, 0 and 1.
  const ds::LoudnessMatch::Figures f = compare_->match().figures(static_cast<ds::LoudnessMatch::Side>(side));
  const QString m = number(f.momentaryLufs, -120), s = number(f.shortTermLufs, -120),
                i = number(f.integratedLufs, -120), tp = number(f.truePeakDbtp, -120);
  switch (form) {
    case 0: return tr("M %1  S %2  I %3 LUFS  TP %4 dBTP").arg(m, s, i, tp);
    case 1: return tr("S %1  I %2 LUFS  TP %3").arg(s, i, tp);
    case 2: return tr("S %1  TP %2").arg(s, tp);
    case 3: return tr("S %1 LUFS").arg(s);
    default: return {};
  }
}

QString AnalyzerWindow::hearingText() const {
  if (!compare_ || !compare_->on()) return tr("Hearing: wet");
  const double db = compare_->match().dryGainDb();
  // A negative number brings its own sign, so only the plus is added: 3.5 reads "+3.5 dB", -2
  // reads "-2.0 dB".
  return tr("Hearing: dry %1%2 dB").arg(db >= 0 ? QStringLiteral("+") : QString(), QString::number(db, 'f', 1));
}

// The texts laid out anew: only here, at most every kTextMs, and on a resize or a switch.
void AnalyzerWindow::refreshTexts() {
  textAgeS_ = 0;
  const QString now[4] = {levelsText(AnalyzerModel::Dry, levelsForm_), levelsText(AnalyzerModel::Wet, levelsForm_),
                          loudnessText(0, loudnessForm_), loudnessText(1, loudnessForm_)};
  for (std::size_t i = 0; i < texts_.size(); ++i)
    if (texts_[i].text() != now[i]) {
      texts_[i].setText(now[i]);
      // Laid out ahead with the font and the plain transform that drawTexts uses; with others Qt
      // would have to lay the text out again while painting.
      texts_[i].prepare(QTransform(), textFont_);
    }
  const QString hearing = hearingText();
  if (hearing_.text() != hearing) {
    hearing_.setText(hearing);
    hearing_.prepare(QTransform(), textFont_);
  }
}

QStringList AnalyzerWindow::headerTexts() const {
  QStringList out;
  for (const QStaticText& t : texts_) out << t.text();
  return out;
}

void AnalyzerWindow::drawTexts(QPainter& p, const QRegion& region) {
  p.setFont(textFont_);
  const QRect rows[2] = {areas_.levelsRow, areas_.loudnessRow};
  const int ascentPad = 1;
  for (int row = 0; row < 2; ++row) {
    if (!region.intersects(rows[row])) continue;
    for (int side = 0; side < 2; ++side) {
      // Row and side give the slot in refreshTexts' order: 0 and 1 are the levels dry and wet, 2
      // and 3 the loudness.
      QStaticText& text = texts_[static_cast<std::size_t>(2 * row + side)];
      if (text.text().isEmpty()) continue;
      const int w = static_cast<int>(std::ceil(text.size().width()));
      // right() is the last pixel inside, hence the + 1: in a row from 6 to 713, a text 100 wide
      // starts at 614 and ends at 713.
      const int x = side == 0 ? rows[row].left() : rows[row].right() + 1 - w;
      p.setPen(side == 0 ? kDryColour : kWetColour);
      p.drawStaticText(x, rows[row].top() + ascentPad, text);
    }
  }
  if (!region.intersects(areas_.hearing)) return;
  p.setPen(compare_ && compare_->on() ? kDryColour : kWetColour);
  p.drawStaticText(areas_.hearing.left(), areas_.hearing.center().y() - static_cast<int>(hearing_.size().height() / 2),
                   hearing_);
}

// ---- the parts drawn every frame -----------------------------------------------------------

void AnalyzerWindow::drawMeters(QPainter& p) const {
  const QRect& area = areas_.meters;
  const int bar = area.width() / 4;
  for (int i = 0; i < 4; ++i) {
    const Meter& m = model_.meter(i < 2 ? AnalyzerModel::Dry : AnalyzerModel::Wet, i % 2);
    const QColor colour = i < 2 ? kDryColour : kWetColour;
    const int left = area.left() + i * bar + 2;
    const int w = std::max(1, bar - 4);
    const int bottom = area.bottom();
    const int peakY = static_cast<int>(yOfDb(m.peakDb, area));
    const int rmsY = static_cast<int>(yOfDb(m.rmsDb, area));
    // The darker peak bar goes first and the RMS bar over its lower part, so the strip left dark
    // is the distance between peak and RMS.
    p.fillRect(QRect(left, peakY, w, bottom - peakY), colour.darker(180));
    p.fillRect(QRect(left, rmsY, w, bottom - rmsY), colour);
    const int holdY = static_cast<int>(yOfDb(m.holdDb, area));
    // Left out at the floor, where silence would otherwise leave a white line at the foot of each
    // bar.
    if (m.holdDb > kFloorDb) p.fillRect(QRect(left, holdY - 1, w, 2), Qt::white);
    p.fillRect(QRect(left, area.top() - 3, w, 2), m.clipped ? kClipColour : kGridLine);
  }
  // The side that is heard is underlined in its legend.
  const bool dry = compare_ && compare_->on();
  p.fillRect(QRect(area.left() + (dry ? 0 : 2 * bar) + 4, areas_.meterLabels.bottom() - 1, 2 * bar - 8, 2),
             dry ? kDryColour : kWetColour);
}

void AnalyzerWindow::drawSpectrum(QPainter& p, AnalyzerModel::Side side, const QColor& colour) {
  const QRect& area = areas_.spectrum;
  const std::vector<double>& power = model_.spectrumPower(side);
  // Nothing to draw before there is a spectrum and a grid that has mapped the columns.
  if (power.empty() || columnEnd_.empty()) return;
  // One point per pixel column: the loudest bin that falls in it (below the
  // bins' spacing, a column repeats its bin), turned into dB once per column.
  QPolygonF& line = line_;  // kept: no allocation per frame
  line.resize(0);
  const double binHz = static_cast<double>(model_.rateHz()) / AnalyzerModel::kFftSize;
  // Starts at the bin that holds kMinHz, but not below 1, so the constant part in bin 0 stays out:
  // at 48000 Hz, 20 / 11.72 gives bin 1.
  int k = std::max(1, static_cast<int>(AnalyzerModel::kMinHz / binHz));
  for (int x = 0; x < static_cast<int>(columnEnd_.size()); ++x) {
    const int end = columnEnd_[static_cast<std::size_t>(x)];
    // `k` runs on from column to column. Where the bins are wider than a column, `end` has not
    // passed `k`, the loop below does nothing and the column shows bin k. The limit guards the
    // index once the last bin is used up.
    double loudest = power[static_cast<std::size_t>(std::min(k, static_cast<int>(power.size()) - 1))];
    for (; k < end; ++k) loudest = std::max(loudest, power[static_cast<std::size_t>(k)]);
    // The logarithm of 0 would be minus infinity, so an empty bin goes straight to the floor.
    const double db = loudest > 0 ? 10.0 * std::log10(loudest) : kFloorDb;
    line.append(QPointF(area.left() + x, yOfDb(db, area)));
  }
  p.setPen(QPen(colour, 0));  // cosmetic, one pixel: the fast line drawer
  p.drawPolyline(line);
}

void AnalyzerWindow::paintEvent(QPaintEvent* event) {
  QRegion region = event->region();
  // Checked before anything is drawn: drawGrid also renews columnEnd_, which must match the
  // current width and rate.
  if (grid_.size() != size() || gridRate_ != model_.rateHz()) {
    drawGrid();
    region = rect();
  }
  QPainter p(this);
  p.setClipRegion(region);
  // In strips: a large copy is handed by the raster engine to a thread pool,
  // whose wake-ups cost more than the copy itself.
  for (const QRect& r : region)
    for (int y = r.top(); y <= r.bottom(); y += kStripRows) {
      const QRect strip(r.left(), y, r.width(), std::min(kStripRows, r.bottom() + 1 - y));
      // Source and target are the same rect, so each strip puts back just the background of its
      // own place.
      p.drawPixmap(strip, grid_, strip);
    }
  if (region.intersects(QRect(areas_.meterLabels.topLeft(), areas_.meters.bottomRight()))) drawMeters(p);
  drawTexts(p, region);
  if (region.intersects(areas_.spectrum)) {
    // Keeps the curves off the labels around them. The clip stays narrowed from here on, so
    // anything drawn outside the spectrum has to come before this.
    p.setClipRect(areas_.spectrum, Qt::IntersectClip);
    drawSpectrum(p, AnalyzerModel::Dry, kDryColour);
    // Drawn second, so wet covers dry where the curves meet.
    drawSpectrum(p, AnalyzerModel::Wet, kWetColour);
  }
}

}  // namespace velmora::app
