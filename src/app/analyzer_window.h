// "Velmora: Analyzer": the sound of the buffer in use before and after its
// effect chain, live. Along the top, the levels (peak hold and RMS) and the
// loudness (momentary, short-term, integrated, true peak) of each side in
// numbers; left, four level meters (dry left and right, wet left and right:
// peak bar, RMS bar, peak-hold line, clip mark); right, the dry and the wet
// spectrum overlaid, on a log frequency axis from 20 Hz to half the
// buffer's rate; at the bottom, the Compare Dry button and which side is
// heard. Esc and Ctrl+W close it.
//
// Every text and scale is laid out for the size it has: the header texts
// take the longest of their forms that fits, scale labels that would run
// into each other are left out, down to the smallest size (kMinWidth x
// kMinHeight).
//
// [main] It reads an analyzer tap on a timer (kFrameMs) and repaints. What
// changes only with the size or the rate (background, scales, legends) is
// drawn once into a pixmap; the spectra are one point per pixel column; the
// numbers are laid out anew only when they change, at most every kTextMs.
#pragma once

#include <QElapsedTimer>
#include <QPixmap>
#include <QPolygonF>
#include <QStaticText>
#include <QTimer>
#include <QWidget>
#include <array>
#include <memory>
#include <vector>

#include "app/analyzer_model.h"

class QAction;
class QPushButton;

namespace velmora::app {

class CompareDry;

class AnalyzerWindow final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kFrameMs = 50;  // 20 frames per second
  static constexpr int kTextMs = 250;  // the numbers, 4 times a second
  static constexpr double kFloorDb = -90.0;
  static constexpr int kMinWidth = 300;
  static constexpr int kMinHeight = 180;

  explicit AnalyzerWindow(QWidget* parent = nullptr);

  // The sound to show; its name goes into the title. nullptr: nothing plays.
  void setTap(std::shared_ptr<const ds::AnalyzerTap> tap, const QString& soundName);
  // The title for a sound: "Velmora: Analyzer" and the sound's name.
  static QString titleFor(const QString& soundName);
  // Where the loudness figures come from, and the action the Compare Dry button triggers.
  void setCompare(const CompareDry* compare, QAction* action);

  // One timer step: read the tap, work out levels and spectra, repaint.
  void tick();
  // The same, `elapsedS` after the last step.
  void step(double elapsedS);
  const AnalyzerModel& model() const { return model_; }
  // What the bottom line says is heard: "Hearing: wet", "Hearing: dry +3.5 dB".
  QString hearingText() const;
  QPushButton* compareButton() const { return compareButton_; }
  // The header texts as drawn now: levels dry, wet, loudness dry, wet.
  QStringList headerTexts() const;

 signals:
  // Shown or hidden (closed): the tap is wanted only while it shows.
  void shownChanged(bool shown);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // Every area of the window, worked out from its size.
  struct Areas {
    QRect levelsRow, loudnessRow;  // header texts, dry on the left half, wet on the right
    QRect meterLabels;             // "Dry" "Wet" above the bars
    QRect meters;                  // the four bars
    QRect spectrum;
    QRect bottom;  // the Compare Dry button and the hearing text
    QRect hearing;
  };
  Areas areasFor(QSize size) const;
  void layOut();
  void drawGrid();
  void drawMeters(QPainter& p) const;
  void drawTexts(QPainter& p, const QRegion& region);
  void drawSpectrum(QPainter& p, AnalyzerModel::Side side, const QColor& colour);
  void refreshTexts();
  QString levelsText(AnalyzerModel::Side side, int form) const;
  QString loudnessText(int side, int form) const;
  double xOfHz(double hz, const QRect& area) const;
  static double yOfDb(double db, const QRect& area);

  AnalyzerModel model_;
  const CompareDry* compare_ = nullptr;
  QPushButton* compareButton_ = nullptr;
  QTimer timer_;
  QElapsedTimer clock_;
  double textAgeS_ = 0;  // since the numbers were last laid out
  Areas areas_;
  QPixmap grid_;
  int gridRate_ = 0;
  std::vector<int> columnEnd_;  // per pixel column of the spectrum: one past its last bin
  QPolygonF line_;
  QFont textFont_;
  int levelsForm_ = 0;    // which form of the header texts fits
  int loudnessForm_ = 0;  // (-1: none fits, the row stays empty)
  std::array<QStaticText, 4> texts_;  // levels dry, wet; loudness dry, wet
  QStaticText hearing_;
};

}  // namespace velmora::app
