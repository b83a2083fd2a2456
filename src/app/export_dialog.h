// Export: the sound in use rendered through its effect chain, as the engine
// holds it now, into a WAV or FLAC file, offline and at full speed on a
// worker thread, by the same render core as velmora-render; and that render
// as a velmora-render command line.
//
// The render reads the sound file afresh and runs its own engine, so it
// neither touches nor slows the buffer that plays in the window.
#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/dsound.h"
#include "platform/offline_render.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace velmora::app {

// [main] Every effect in the buffer's chain, in chain order, with the
// parameters it holds (GetAllParameters).
std::vector<ds::RenderEffect> chainAsHeld(ds::DirectSoundSecondaryBuffer8& buffer);

// `text` as one word for a POSIX shell: as it is when it holds only
// characters no shell treats specially, otherwise in single quotes.
QString shellQuote(const QString& text);

// The velmora-render command line that makes the same file as `request`:
// every field of every effect, floats in the shortest text that reads back
// as the same value.
QString renderCommand(const ds::RenderRequest& request);

class ExportDialog final : public QDialog {
  Q_OBJECT

 public:
  explicit ExportDialog(QWidget* parent);
  // Cancels a render still running and waits for its thread.
  ~ExportDialog() override;

  // Starts rendering `request` on the worker thread.
  void start(const ds::RenderRequest& request);
  bool running() const { return worker_.joinable(); }
  // Once done: what renderFile answered.
  const ds::RenderResult& result() const { return result_; }
  QString statusText() const;

 signals:
  void exportFinished();

 private:
  void cancel();
  void poll();

  QLabel* what_ = nullptr;
  QLabel* status_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QPushButton* button_ = nullptr;
  QTimer timer_;
  std::thread worker_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::int64_t> framesDone_{0}, framesTotal_{-1};
  ds::RenderResult result_;  // written by the worker before finished_, read after
  QString output_;
};

}  // namespace velmora::app
