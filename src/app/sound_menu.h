// The window's extras beyond its own controls: which sound Create uses
// (the command line, a file dropped on the window, "Open Sound..."), the
// analyzer window, exporting what the chain makes of the sound, and the two
// ways of trying effects while the sound plays: Live Changes (a check item,
// off at first: the rack sends a page's changes at once, rack.h) and Compare
// Dry (compare_dry.h).
//
// Everything is reached through the context menu of the window's background
// and its shortcuts (Ctrl+O, Ctrl+L, Ctrl+E, Ctrl+S, Ctrl+Shift+O, Ctrl+B), and
// through drag and drop; the
// window's own controls, texts and events stay as they are. The sound in use
// shows as the tooltip of the status line and in the analyzer's title.
//
// [main] All of it runs on the window's thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "app/analyzer_window.h"
#include "app/compare_dry.h"
#include "app/export_dialog.h"
#include "audio/audio_state.h"
#include "audio/sound_controls.h"
#include "platform/settings_file.h"

class QAction;
class QMenu;
class QTimer;

namespace velmora::app {

// Empty when `path` is a sound the platform can load; otherwise why not.
QString soundProblem(const QString& path);
// The problem as it is told: the loader's reasons name the file themselves
// ("cannot open /x/a.wav: no such file"); one that does not is put after it.
QString refusal(const QString& path, const QString& problem);

class SoundMenu final : public QObject {
  Q_OBJECT

 public:
  // `samplePath`: what Create uses until another sound is chosen.
  SoundMenu(QWidget& window, audio::AudioState& state, const audio::SoundControls& controls, QString samplePath);
  ~SoundMenu() override;

  // Chooses the sound for the next Create. A file that cannot be loaded is
  // refused with a message naming it and the reason; the choice stays as it was.
  bool choose(const QString& path);
  // The same for a file already known to load (the command line's, checked before the window opened).
  void useSound(const QString& path);
  // What the next Create loads, as the platform takes it.
  std::string pathForCreate() const { return next_.toStdString(); }
  // After each Create: the sound in use is the one it loaded, if it did.
  void afterCreate();
  QString soundInUse() const { return inUse_; }

  void showAnalyzer();
  AnalyzerWindow* analyzer() const { return analyzer_; }

  // Shows the Export dialog, which asks for a WAV or FLAC file (the last
  // export's, or a name in exportFolder()) and the tail, then exports.
  void exportSound();
  // Renders the sound in use through the chain as it is now into `output`,
  // with the dialog's tail; the dialog shows the progress. nullptr when no
  // sound is loaded or a render is still running.
  ExportDialog* exportTo(const QString& output);
  ExportDialog* exportDialog() const { return export_; }
  // The render of the sound in use through its chain into `output`.
  ds::RenderRequest exportRequest(const QString& output) const;
  // The velmora-render command line of that render, on the clipboard; the
  // output is the last export's, or NAME-velmora.wav in exportFolder().
  void copyCommand();
  QString commandText() const;

  // Asks for a file, then writes the enable boxes and every page control into it.
  void saveSettings();
  bool saveSettingsTo(const QString& path, QString& problem);
  // Asks for a settings file, then opens it.
  void openSettings();
  // Opens a settings file: sets the pages' controls as a user would, then
  // clicks Apply Effects (so while a sound plays, Apply's warning shows and
  // the controls keep the opened values). Before there is a sound, the next
  // Create applies them (Create reads the chain's values back into the
  // pages). A file that cannot be read, or holds what the pages cannot, is
  // refused whole with the reason in `problem`; nothing changes.
  bool openSettingsFrom(const QString& path, QString& problem);

  // The context menu as it would pop up (the actions are the window's, with their shortcuts).
  QMenu* contextMenu() const { return menu_; }

  // The check items: Live Changes (the window hands its toggles to the rack)
  // and Compare Dry.
  QAction* liveChangesAction() const { return live_; }
  QAction* compareAction() const { return compareAction_; }
  CompareDry& compare() { return compare_; }
  // After each Apply: the loudness figures start anew for the new chain.
  void afterApply() { compare_.restart(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void showTooltip();
  void tapAnalyzer();
  void watchSound();
  QAction* addAction(const QString& text, const QKeySequence& keys, void (SoundMenu::*slot)());
  void openSound();

  QWidget& window_;
  audio::AudioState& state_;
  const audio::SoundControls& controls_;
  QString sample_;
  QString next_;   // for the next Create
  QString inUse_;  // loaded by the last successful Create
  QMenu* menu_ = nullptr;
  bool needSound();
  QString defaultOutput() const;
  ExportDialog* dialog();

  void applySettings(const ds::EffectSettings& settings);
  std::optional<ds::EffectSettings> settingsForCreate_;  // opened before there was a sound
  QString lastSettings_;

  QAction* live_ = nullptr;
  QAction* compareAction_ = nullptr;
  CompareDry compare_;
  // How often the sound in use is asked whether its file has failed.
  static constexpr int kWatchMs = 250;
  QTimer* watch_ = nullptr;
  std::weak_ptr<ds::DirectSoundSecondaryBuffer8> told_;  // its failure has been shown

  QPointer<AnalyzerWindow> analyzer_;
  QPointer<ExportDialog> export_;
  QString lastExport_;
};

}  // namespace velmora::app
