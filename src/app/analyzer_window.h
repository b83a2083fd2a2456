// "Velmora: Analyzer": the sound of the buffer in use before and after its
// effect chain, live. Left, four level meters (dry left and right, wet left
// and right: peak bar, RMS bar, peak-hold line, clip mark); right, the dry
// and the wet spectrum overlaid, on a log frequency axis from 20 Hz to half
// the buffer's rate.
//
// [main] It reads an analyzer tap on a timer (kFrameMs) and repaints; the
// grid is drawn once per size into a pixmap, so a frame costs the two
// curves and the bars.
#pragma once

#include <QElapsedTimer>
#include <QPixmap>
#include <QPolygonF>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <vector>

#include "app/analyzer_model.h"

namespace velmora::app {

class AnalyzerWindow final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kFrameMs = 30;  // 33 frames per second
  static constexpr double kFloorDb = -90.0;

  explicit AnalyzerWindow(QWidget* parent = nullptr);

  // The sound to show; its name goes into the title. nullptr: nothing plays.
  void setTap(std::shared_ptr<const ds::AnalyzerTap> tap, const QString& soundName);
  // The title for a sound: "Velmora: Analyzer" and the sound's name.
  static QString titleFor(const QString& soundName);

  // One timer step: read the tap, work out levels and spectra, repaint.
  void tick();
  // The same, `elapsedS` after the last step.
  void step(double elapsedS);
  const AnalyzerModel& model() const { return model_; }

 signals:
  // Shown or hidden (closed): the tap is wanted only while it shows.
  void shownChanged(bool shown);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QRect meterArea() const;
  QRect spectrumArea() const;
  void drawGrid();
  void drawMeters(QPainter& p) const;
  void drawReadout(QPainter& p) const;
  void drawSpectrum(QPainter& p, AnalyzerModel::Side side, const QColor& colour);
  double xOfHz(double hz, const QRect& area) const;
  double yOfDb(double db, const QRect& area) const;

  AnalyzerModel model_;
  QTimer timer_;
  QElapsedTimer clock_;
  QPixmap grid_;
  int gridRate_ = 0;
  std::vector<int> columnEnd_;  // per pixel column of the spectrum: one past its last bin
  QPolygonF line_;
  QFont readoutFont_;
};

}  // namespace velmora::app
