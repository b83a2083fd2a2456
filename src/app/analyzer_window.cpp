#include "app/analyzer_window.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <algorithm>
#include <cmath>

namespace velmora::app {
namespace {

constexpr int kMargin = 8;
constexpr int kMeterWidth = 150;
constexpr int kLabelHeight = 16;
constexpr double kMeterTopDb = 0.0;
constexpr double kSpectrumTopDb = 0.0;

const QColor kBackground(24, 26, 30);
const QColor kGridLine(60, 64, 72);
const QColor kLabel(170, 175, 185);
const QColor kDryColour(90, 170, 255);
const QColor kWetColour(255, 150, 60);
const QColor kClipColour(230, 40, 40);

}  // namespace

AnalyzerWindow::AnalyzerWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("analyzer"));
  setWindowTitle(titleFor({}));
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_QuitOnClose, false);  // the main window alone ends the program
  resize(720, 360);
  readoutFont_ = QFont(font().family(), 8);
  setMinimumSize(420, 220);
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

void AnalyzerWindow::tick() {
  const double elapsed = clock_.isValid() ? clock_.restart() / 1000.0 : kFrameMs / 1000.0;
  if (!clock_.isValid()) clock_.start();
  step(elapsed);
}

void AnalyzerWindow::step(double elapsedS) {
  model_.update(std::clamp(elapsedS, 0.0, 1.0));
  update();
}

void AnalyzerWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  clock_.start();
  timer_.start();
  emit shownChanged(true);
}

void AnalyzerWindow::hideEvent(QHideEvent* event) {
  timer_.stop();
  QWidget::hideEvent(event);
  emit shownChanged(false);
}

void AnalyzerWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  grid_ = QPixmap();
}

QRect AnalyzerWindow::meterArea() const {
  return QRect(kMargin + 28, kMargin + kLabelHeight, kMeterWidth - 28, height() - 2 * kMargin - 2 * kLabelHeight);
}

QRect AnalyzerWindow::spectrumArea() const {
  const int left = kMargin + kMeterWidth + 40;
  return QRect(left, kMargin + kLabelHeight, width() - left - kMargin, height() - 2 * kMargin - 2 * kLabelHeight);
}

double AnalyzerWindow::xOfHz(double hz, const QRect& area) const {
  const double top = model_.rateHz() / 2.0;
  const double t = std::log(hz / AnalyzerModel::kMinHz) / std::log(top / AnalyzerModel::kMinHz);
  return area.left() + t * area.width();
}

double AnalyzerWindow::yOfDb(double db, const QRect& area) const {
  const double t = (kSpectrumTopDb - std::clamp(db, kFloorDb, kSpectrumTopDb)) / (kSpectrumTopDb - kFloorDb);
  return area.top() + t * area.height();
}

// The parts that change only with the size or the rate: background, scales, legend.
void AnalyzerWindow::drawGrid() {
  grid_ = QPixmap(size());
  gridRate_ = model_.rateHz();
  grid_.fill(kBackground);
  QPainter p(&grid_);
  p.setFont(QFont(font().family(), 7));
  const QRect meters = meterArea();
  const QRect spectrum = spectrumArea();

  // Meter scale, every 6 dB.
  for (int db = 0; db >= static_cast<int>(kFloorDb); db -= 6) {
    const int y = static_cast<int>(yOfDb(db, meters));
    p.setPen(kGridLine);
    p.drawLine(meters.left(), y, meters.right(), y);
    if (db % 12 == 0) {
      p.setPen(kLabel);
      p.drawText(QRect(kMargin, y - 6, 26, 12), Qt::AlignRight | Qt::AlignVCenter, QString::number(db));
    }
  }
  const char* names[] = {"L", "R", "L", "R"};
  const int bar = meters.width() / 4;
  p.setPen(kLabel);
  for (int i = 0; i < 4; ++i)
    p.drawText(QRect(meters.left() + i * bar, meters.bottom() + 2, bar, kLabelHeight), Qt::AlignCenter,
               QString::fromLatin1(names[i]));
  p.setPen(kDryColour);
  p.drawText(QRect(meters.left(), kMargin, 2 * bar, kLabelHeight), Qt::AlignCenter, tr("Dry"));
  p.setPen(kWetColour);
  p.drawText(QRect(meters.left() + 2 * bar, kMargin, 2 * bar, kLabelHeight), Qt::AlignCenter, tr("Wet"));

  // Spectrum grid: decades and their 2 and 5, every 10 dB.
  const double nyquist = gridRate_ / 2.0;
  for (double decade = 10; decade < nyquist; decade *= 10) {
    for (double m : {1.0, 2.0, 5.0}) {
      const double hz = decade * m;
      if (hz < AnalyzerModel::kMinHz || hz > nyquist) continue;
      const int x = static_cast<int>(xOfHz(hz, spectrum));
      p.setPen(kGridLine);
      p.drawLine(x, spectrum.top(), x, spectrum.bottom());
      p.setPen(kLabel);
      const QString text = hz >= 1000 ? QString::number(hz / 1000) + QStringLiteral("k") : QString::number(hz);
      p.drawText(QRect(x - 20, spectrum.bottom() + 2, 40, kLabelHeight), Qt::AlignCenter, text);
    }
  }
  for (int db = 0; db >= static_cast<int>(kFloorDb); db -= 10) {
    const int y = static_cast<int>(yOfDb(db, spectrum));
    p.setPen(kGridLine);
    p.drawLine(spectrum.left(), y, spectrum.right(), y);
    p.setPen(kLabel);
    p.drawText(QRect(spectrum.left() - 36, y - 6, 32, 12), Qt::AlignRight | Qt::AlignVCenter, QString::number(db));
  }

  // Which bins each pixel column of the spectrum covers.
  const double binHz = static_cast<double>(gridRate_) / AnalyzerModel::kFftSize;
  const double ratio = std::log(nyquist / AnalyzerModel::kMinHz);
  columnEnd_.assign(static_cast<std::size_t>(std::max(0, spectrum.width())), 0);
  for (int x = 0; x < spectrum.width(); ++x) {
    const double hzEnd = AnalyzerModel::kMinHz * std::exp(ratio * (x + 1) / spectrum.width());
    columnEnd_[static_cast<std::size_t>(x)] =
        std::min(AnalyzerModel::kFftSize / 2 + 1, static_cast<int>(std::ceil(hzEnd / binHz)));
  }
}

// The levels in numbers, above the spectrum: peak hold and RMS of each side, the louder channel.
void AnalyzerWindow::drawReadout(QPainter& p) const {
  const QRect spectrum = spectrumArea();
  auto text = [this](AnalyzerModel::Side side) {
    const Meter& l = model_.meter(side, 0);
    const Meter& r = model_.meter(side, 1);
    auto db = [](double v) { return v <= kFloorDb ? QStringLiteral("-inf") : QString::number(v, 'f', 1); };
    return tr("%1 peak %2  RMS %3 dBFS%4")
        .arg(side == AnalyzerModel::Dry ? tr("dry") : tr("wet"), db(std::max(l.holdDb, r.holdDb)),
             db(std::max(l.rmsDb, r.rmsDb)), l.clipped || r.clipped ? tr("  CLIP") : QString());
  };
  p.setFont(readoutFont_);
  p.setPen(kDryColour);
  p.drawText(QRect(spectrum.left(), kMargin, spectrum.width() / 2, kLabelHeight), Qt::AlignLeft,
             text(AnalyzerModel::Dry));
  p.setPen(kWetColour);
  p.drawText(QRect(spectrum.left() + spectrum.width() / 2, kMargin, spectrum.width() / 2, kLabelHeight), Qt::AlignRight,
             text(AnalyzerModel::Wet));
}

void AnalyzerWindow::drawMeters(QPainter& p) const {
  const QRect area = meterArea();
  const int bar = area.width() / 4;
  for (int i = 0; i < 4; ++i) {
    const Meter& m = model_.meter(i < 2 ? AnalyzerModel::Dry : AnalyzerModel::Wet, i % 2);
    const QColor colour = i < 2 ? kDryColour : kWetColour;
    const int left = area.left() + i * bar + 3;
    const int w = bar - 6;
    const int bottom = area.bottom();
    const int peakY = static_cast<int>(yOfDb(m.peakDb, area));
    const int rmsY = static_cast<int>(yOfDb(m.rmsDb, area));
    p.fillRect(QRect(left, peakY, w, bottom - peakY), colour.darker(180));
    p.fillRect(QRect(left, rmsY, w, bottom - rmsY), colour);
    const int holdY = static_cast<int>(yOfDb(m.holdDb, area));
    if (m.holdDb > kFloorDb) p.fillRect(QRect(left, holdY - 1, w, 2), Qt::white);
    p.fillRect(QRect(left, area.top() - kLabelHeight + 12, w, 4), m.clipped ? kClipColour : kGridLine);
  }
}

void AnalyzerWindow::drawSpectrum(QPainter& p, AnalyzerModel::Side side, const QColor& colour) {
  const QRect area = spectrumArea();
  const std::vector<double>& db = model_.spectrumDb(side);
  if (db.empty() || columnEnd_.empty()) return;
  // One point per pixel column: the loudest bin that falls in it (below the
  // bins' spacing, a column repeats its bin).
  QPolygonF& line = line_;  // kept: no allocation per frame
  line.resize(0);
  const double binHz = static_cast<double>(model_.rateHz()) / AnalyzerModel::kFftSize;
  int k = std::max(1, static_cast<int>(AnalyzerModel::kMinHz / binHz));
  for (int x = 0; x < static_cast<int>(columnEnd_.size()); ++x) {
    const int end = columnEnd_[static_cast<std::size_t>(x)];
    double loudest = db[static_cast<std::size_t>(std::min(k, static_cast<int>(db.size()) - 1))];
    for (; k < end; ++k) loudest = std::max(loudest, db[static_cast<std::size_t>(k)]);
    line.append(QPointF(area.left() + x, yOfDb(loudest, area)));
  }
  p.setPen(QPen(colour, 0));  // cosmetic, one pixel: the fast line drawer
  p.drawPolyline(line);
}

void AnalyzerWindow::paintEvent(QPaintEvent*) {
  if (grid_.size() != size() || gridRate_ != model_.rateHz()) drawGrid();
  QPainter p(this);
  p.drawPixmap(0, 0, grid_);
  drawMeters(p);
  drawReadout(p);
  p.setClipRect(spectrumArea());
  drawSpectrum(p, AnalyzerModel::Dry, kDryColour);
  drawSpectrum(p, AnalyzerModel::Wet, kWetColour);
}

}  // namespace velmora::app
