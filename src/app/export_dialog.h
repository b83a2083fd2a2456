// Export: the sound in use rendered through its effect chain, as the engine
// holds it now, into a WAV or FLAC file, offline and at full speed on a
// worker thread, by the same render core as velmora-render; and that render
// as a velmora-render command line.
//
// The dialog first asks for the file and the tail (until silent, none, or a
// number of seconds past the sound's end), then shows the render's progress:
//
//   Asking -> Rendering   Export pressed (start)
//   Rendering -> Done     the render ended, was cancelled or failed
//   Done -> Rendering     Export pressed again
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

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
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

// Where Export and Copy as Command put a file unless told otherwise: the
// user's music folder (XDG_MUSIC_DIR, ~/Music) when it is a folder the user
// can write, else the home folder.
QString exportFolder();

class ExportDialog final : public QDialog {
  Q_OBJECT

 public:
  enum class State { Asking, Rendering, Done };

  explicit ExportDialog(QWidget* parent);
  // Cancels a render still running and waits for its thread.
  ~ExportDialog() override;

  // Asks for the file (`output` proposed) and the tail; Export emits exportRequested.
  void ask(const QString& output);
  State state() const { return state_; }
  // The form's file, with ".wav" added when it names neither WAV nor FLAC.
  QString output() const;
  // The form's tail: until silent (the default), none (Fixed, 0) or seconds.
  ds::TailKind tailKind() const;
  double tailMs() const;
  void setTail(ds::TailKind kind, double ms);

  // Starts rendering `request` on the worker thread.
  void start(const ds::RenderRequest& request);
  bool running() const { return worker_.joinable(); }
  // Once done: what renderFile answered.
  const ds::RenderResult& result() const { return result_; }
  QString statusText() const;

 signals:
  // Export was pressed: the caller renders into `output` with the form's tail.
  void exportRequested(const QString& output);
  void exportFinished();

 private:
  void cancel();
  void poll();
  void browse();
  void enter(State state);

  State state_ = State::Asking;
  QLineEdit* file_ = nullptr;
  QPushButton* browse_ = nullptr;
  QComboBox* tail_ = nullptr;
  QDoubleSpinBox* seconds_ = nullptr;
  QPushButton* export_ = nullptr;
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
