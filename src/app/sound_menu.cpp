/*
 * Runs the window's extras: choosing a sound, the analyzer, exporting and settings files. A chosen
 * path waits in next_ until a Create has loaded it; afterCreate then copies it to inUse_, applies
 * waiting settings, points Compare Dry and the analyzer at the new buffer and starts or stops the
 * timer that watches it. Exporting and Copy as Command both build on exportRequest, so they
 * describe the render in the same way. Settings travel through the window's own controls and its
 * cmdApply button. Menu actions, shortcuts and the events caught by eventFilter lead into these
 * methods.
 */
#include "app/sound_menu.h"

#include <QAbstractButton>
#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <algorithm>

#include "app/analyzer_window.h"
#include "app/page_settings.h"
#include "app/window_settings.h"
#include "platform/platform_objects.h"
#include "platform/sound_source.h"
#include "platform/wave_file.h"
#include "ui/controls.h"

namespace velmora::app {
namespace {

// The one local file a drag carries, or nothing.
QString droppedFile(const QMimeData* data) {
  // A drag with several files, or with a remote address, counts as carrying nothing, so callers
  // need to test for an empty string alone.
  if (!data || !data->hasUrls()) return {};
  const QList<QUrl> urls = data->urls();
  if (urls.size() != 1 || !urls.front().isLocalFile()) return {};
  return urls.front().toLocalFile();
}

// As the file system spells it ("\" is a separator for the platform).
QString shown(const QString& path) { return QString::fromStdString(ds::nativePath(path.toStdString())); }
QString nameOf(const QString& path) { return QFileInfo(shown(path)).fileName(); }

}  // namespace

// Prefers the loader's own reason and falls back to the name of the result code, so a failure
// without a reason still gets a text from the code. An empty path is answered before the loader is
// asked.
QString soundProblem(const QString& path) {
  if (path.isEmpty()) return QStringLiteral("no file was given");
  const ds::Status status = ds::checkSound(path.toStdString());
  if (status.ok()) return {};
  return status.reason.empty() ? QString::fromStdString(ds::resultName(status.code))
                               : QString::fromStdString(status.reason);
}

// Looks for the path both as given and as the file system spells it, since a reason may use
// either. "cannot open /x/a.wav: no such file" stays as it is; a reason without the path becomes
// "/x/a.wav: " and the reason.
QString refusal(const QString& path, const QString& problem) {
  if (!path.isEmpty() && (problem.contains(path) || problem.contains(shown(path)))) return problem;
  return path.isEmpty() ? problem : shown(path) + QStringLiteral(": ") + problem;
}

// samplePath is moved into sample_, so next_ must copy from sample_; this relies on sample_ being
// declared before next_ in the class.
SoundMenu::SoundMenu(QWidget& window, audio::AudioState& state, const audio::SoundControls& controls,
                     QString samplePath)
    : window_(window), state_(state), controls_(controls), sample_(std::move(samplePath)), next_(sample_) {
  menu_ = new QMenu(&window_);
  menu_->setObjectName(QStringLiteral("soundMenu"));
  addAction(tr("Open Sound..."), QKeySequence(Qt::CTRL | Qt::Key_O), &SoundMenu::openSound)
      ->setObjectName(QStringLiteral("actionOpenSound"));
  addAction(tr("Show Analyzer"), QKeySequence(Qt::CTRL | Qt::Key_L), &SoundMenu::showAnalyzer)
      ->setObjectName(QStringLiteral("actionShowAnalyzer"));
  addAction(tr("Export..."), QKeySequence(Qt::CTRL | Qt::Key_E), &SoundMenu::exportSound)
      ->setObjectName(QStringLiteral("actionExport"));
  addAction(tr("Copy as Command"), QKeySequence(), &SoundMenu::copyCommand)
      ->setObjectName(QStringLiteral("actionCopyCommand"));
  addAction(tr("Save Settings..."), QKeySequence(Qt::CTRL | Qt::Key_S), &SoundMenu::saveSettings)
      ->setObjectName(QStringLiteral("actionSaveSettings"));
  addAction(tr("Open Settings..."), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O), &SoundMenu::openSettings)
      ->setObjectName(QStringLiteral("actionOpenSettings"));
  // No slot is connected here: whoever needs the toggles connects to the action that
  // liveChangesAction() returns.
  live_ = addAction(tr("Live Changes"), QKeySequence(), nullptr);
  live_->setObjectName(QStringLiteral("actionLiveChanges"));
  live_->setCheckable(true);
  compareAction_ = addAction(tr("Compare Dry"), QKeySequence(Qt::CTRL | Qt::Key_B), nullptr);
  compareAction_->setObjectName(QStringLiteral("actionCompareDry"));
  compareAction_->setCheckable(true);
  // toggled, unlike triggered, is also sent when code changes the check mark, so compare_ follows
  // the action in both cases.
  connect(compareAction_, &QAction::toggled, &compare_, &CompareDry::setOn);
  // Both calls are needed for drag and drop: Qt delivers drag events to a widget that accepts
  // drops, and the filter then handles them in the window's place.
  window_.setAcceptDrops(true);
  window_.installEventFilter(this);
  showTooltip();
  watch_ = new QTimer(this);
  watch_->setInterval(kWatchMs);
  connect(watch_, &QTimer::timeout, this, &SoundMenu::watchSound);
}

SoundMenu::~SoundMenu() = default;

// A null slot leaves the action unconnected, as the two check items need. The window is the
// action's parent and so owns it; the menu just shows it.
QAction* SoundMenu::addAction(const QString& text, const QKeySequence& keys, void (SoundMenu::*slot)()) {
  auto* action = new QAction(text, &window_);
  action->setShortcut(keys);
  action->setShortcutContext(Qt::WindowShortcut);
  if (slot) connect(action, &QAction::triggered, this, slot);
  window_.addAction(action);  // the shortcut works with the menu closed
  menu_->addAction(action);
  return action;
}

bool SoundMenu::choose(const QString& path) {
  const QString problem = soundProblem(path);
  if (!problem.isEmpty()) {
    ui::showMessage(&window_, {tr("Velmora cannot use this sound:\n\n%1\n\nThe sound stays as it was.")
                                   .arg(refusal(path, problem)),
                               QStringLiteral("Velmora"), QMessageBox::Warning});
    return false;
  }
  useSound(path);
  return true;
}

// Touches next_ alone, so the sound already loaded goes on as it is until the next Create. The
// path is not tested here; choose() does that before calling.
void SoundMenu::useSound(const QString& path) {
  next_ = path;
  showTooltip();
}

void SoundMenu::openSound() {
  const QString start = QFileInfo(shown(next_)).absolutePath();
  const QString path = QFileDialog::getOpenFileName(
      &window_, tr("Open Sound"), start,
      tr("Sound files (*.wav *.wave *.flac *.ogg *.oga *.opus *.aif *.aiff *.aifc *.mp3 *.au *.caf *.w64);;"
         "All files (*)"));
  if (!path.isEmpty()) choose(path);
}

// inUse_ has to be set first, because the tooltip and the analyzer's title are made from it. After
// a failed Create it is empty, while next_ keeps the choice for another try.
void SoundMenu::afterCreate() {
  inUse_ = state_.soundLoaded ? next_ : QString();
  // Settings opened before there was a sound wait here through failed Creates. They are copied out
  // and cleared before being applied, so they serve for one successful Create and a later one does
  // not bring them back.
  if (settingsForCreate_ && state_.soundLoaded) {
    const ds::EffectSettings settings = *settingsForCreate_;
    settingsForCreate_.reset();
    applySettings(settings);
  }
  showTooltip();
  tapAnalyzer();
  told_.reset();
  // Only a sound played from disk can stop by itself: a sound held whole
  // needs no look while it plays.
  if (state_.soundLoaded && state_.soundBuffer && ds::bufferStreams(*state_.soundBuffer))
    watch_->start();
  else
    watch_->stop();
}

// A sound played from disk whose file went away or changed has stopped by
// itself; say so once, naming the file and what happened.
void SoundMenu::watchSound() {
  // Holding a shared pointer keeps the buffer alive while the message below is open, even if
  // state_ lets go of it meanwhile.
  const std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer = state_.soundLoaded ? state_.soundBuffer : nullptr;
  if (!buffer) {
    watch_->stop();
    return;
  }
  // told_ is a weak pointer, so remembering the buffer does not keep it loaded. Once that buffer
  // is gone, lock() gives null, which cannot equal the non-null buffer here.
  if (told_.lock() == buffer) return;
  const std::string problem = ds::bufferProblem(*buffer);
  if (problem.empty()) return;
  told_ = buffer;  // before the message, whose loop runs this timer again
  ui::showMessage(&window_, {tr("Velmora stopped playing the sound:\n\n%1.\n\nClick Create to load it again.")
                                 .arg(QString::fromStdString(problem)),
                             QStringLiteral("Velmora"), QMessageBox::Warning});
}

// Before the first Create just the "Next Create loads" line shows, when both paths are equal just
// the "Sound" line, and both lines when another sound has been chosen since.
void SoundMenu::showTooltip() {
  QStringList lines;
  if (!inUse_.isEmpty()) lines << tr("Sound: %1").arg(shown(inUse_));
  if (next_ != inUse_) lines << tr("Next Create loads: %1").arg(shown(next_));
  controls_.statusLine->setToolTip(lines.join(u'\n'));
}

// Where the analyzer first appears: beside the main window (right, left,
// below, above), moved into the screen where it does not fit, choosing the
// place that covers least of the controls it is meant to be watched with.
static QPoint besideWindow(const QWidget& main, QSize size) {
  const QScreen* screen = main.screen() ? main.screen() : QGuiApplication::primaryScreen();
  if (!screen) return {};
  const QRect room = screen->availableGeometry();
  const QRect frame = main.frameGeometry();
  const int gap = 8;
  // QRect::right() and bottom() are the last pixel inside, hence the + 1: a frame ending at x =
  // 799 puts the first candidate at 799 + 1 + 8 = 808.
  const QPoint candidates[] = {
      {frame.right() + 1 + gap, frame.top()},
      {frame.left() - gap - size.width(), frame.top()},
      {frame.left(), frame.bottom() + 1 + gap},
      {frame.left(), frame.top() - gap - size.height()},
  };
  QPoint best = room.topLeft();
  // -1 means that no candidate has been measured yet. The strict comparison below keeps the
  // earlier place on a tie, so the order of the candidates is their order of preference.
  long long leastCovered = -1;
  for (QPoint at : candidates) {
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
    // not allow, when the analyzer is wider than the screen; its left edge then stays visible.
    // With room from 0 to 1919 and a width of 600, x can be at most 1320.
    at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() + 1 - size.width())));
    at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() + 1 - size.height())));
    const QRect covered = QRect(at, size).intersected(frame);
    const long long area = covered.isEmpty() ? 0 : static_cast<long long>(covered.width()) * covered.height();
    if (leastCovered < 0 || area < leastCovered) {
      best = at;
      leastCovered = area;
    }
  }
  return best;
}

void SoundMenu::showAnalyzer() {
  // The window is made on first use and then kept; analyzer_ is a QPointer, so it turns null if
  // the window is deleted and a new one is made here. It is placed beside the main window just on
  // creation, so a place the user moved it to is kept.
  if (!analyzer_) {
    analyzer_ = new AnalyzerWindow(&window_);
    analyzer_->setCompare(&compare_, compareAction_);
    // Showing or hiding changes whether the analyzer should read the sound, so the signal leads
    // back to tapAnalyzer, which checks isVisible() itself.
    connect(analyzer_, &AnalyzerWindow::shownChanged, this, &SoundMenu::tapAnalyzer);
    analyzer_->move(besideWindow(window_, analyzer_->size()));
  }
  analyzer_->show();
  analyzer_->raise();
  analyzer_->activateWindow();
}

// The buffer in use is tapped for as long as it is loaded: Compare keeps
// its loudness, and while the analyzer shows, the analyzer reads it too. A
// new buffer gets a new tap, and the old one, on its way out, keeps writing
// into its own.
void SoundMenu::tapAnalyzer() {
  const bool loaded = state_.soundLoaded && state_.soundBuffer;
  const std::shared_ptr<ds::AnalyzerTap> tap = loaded ? ds::tapBuffer(*state_.soundBuffer) : nullptr;
  compare_.follow(loaded ? state_.soundBuffer : nullptr, tap);
  if (!analyzer_) return;
  const bool shown = analyzer_->isVisible();
  // The true peak is measured while the analyzer is visible. When hidden, the analyzer gets a null
  // tap but still the sound's name, while compare_ goes on following the buffer.
  compare_.match().measureTruePeak(shown);
  analyzer_->setTap(shown ? tap : nullptr, loaded ? nameOf(inUse_) : QString());
}

bool SoundMenu::needSound() {
  if (state_.soundLoaded && state_.soundBuffer && !inUse_.isEmpty()) return true;
  ui::showMessage(&window_, {tr("There is no sound to export yet: click Create first."), QStringLiteral("Velmora"),
                             QMessageBox::Information});
  return false;
}

// completeBaseName() cuts just the last suffix: "a.b.wav" gives "a.b-velmora.wav".
QString SoundMenu::defaultOutput() const {
  if (!lastExport_.isEmpty()) return lastExport_;
  const QFileInfo sound(shown(inUse_));
  return QDir(exportFolder()).filePath(sound.completeBaseName() + QStringLiteral("-velmora.wav"));
}

// The input path is made absolute, so the command text made from the request does not depend on
// the folder it is run in. The effects are read from the buffer, not from the pages, so page
// changes that have not reached the buffer are left out.
ds::RenderRequest SoundMenu::exportRequest(const QString& output) const {
  ds::RenderRequest request;
  request.input = QFileInfo(shown(inUse_)).absoluteFilePath().toStdString();
  request.output = output.toStdString();
  if (state_.soundBuffer) request.effects = chainAsHeld(*state_.soundBuffer);
  // The tail the Export dialog shows; until silent before it was first opened.
  request.tail = export_ ? export_->tailKind() : ds::TailKind::UntilSilent;
  request.tailMs = export_ ? export_->tailMs() : 0.0;
  return request;
}

// Made on first use. The dialog's request comes back through exportTo, so an export started there
// passes the same checks as one started by a direct call.
ExportDialog* SoundMenu::dialog() {
  if (!export_) {
    export_ = new ExportDialog(&window_);
    connect(export_, &ExportDialog::exportRequested, this, [this](const QString& output) { exportTo(output); });
  }
  return export_;
}

void SoundMenu::exportSound() {
  if (!needSound()) return;
  ExportDialog* dialog = this->dialog();
  // A running export is left undisturbed: the dialog just comes to the front with its progress.
  if (!dialog->running()) dialog->ask(defaultOutput());
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

ExportDialog* SoundMenu::exportTo(const QString& output) {
  if (!needSound()) return nullptr;
  ExportDialog* dialog = this->dialog();
  if (dialog->running()) return nullptr;
  // Recorded after both checks, so a refused call does not change the suggested name; from here on
  // it is what defaultOutput() returns, whatever becomes of the render.
  lastExport_ = output;
  dialog->start(exportRequest(output));  // the chain as it is at this moment
  dialog->show();
  return dialog;
}

QString SoundMenu::commandText() const { return renderCommand(exportRequest(defaultOutput())); }

void SoundMenu::copyCommand() {
  if (!needSound()) return;
  QGuiApplication::clipboard()->setText(commandText());
}

// ---- settings ------------------------------------------------------------------------

namespace {
const char* const kSettingsFilter = "Velmora settings (*.txt *.velmora);;All files (*)";
}

// lastSettings_ changes after a successful write alone, so a failed save does not become the next
// dialog's starting point.
bool SoundMenu::saveSettingsTo(const QString& path, QString& problem) {
  std::string error;
  if (!ds::writeSettingsFile(QFile::encodeName(path).toStdString(), settingsOfPages(window_), error)) {
    problem = QString::fromStdString(error);
    return false;
  }
  lastSettings_ = path;
  return true;
}

void SoundMenu::saveSettings() {
  const QString start =
      lastSettings_.isEmpty() ? QDir(exportFolder()).filePath(QStringLiteral("velmora-settings.txt")) : lastSettings_;
  const QString path = QFileDialog::getSaveFileName(&window_, tr("Save Settings"), start, tr(kSettingsFilter));
  if (path.isEmpty()) return;
  QString problem;
  if (!saveSettingsTo(path, problem))
    ui::showMessage(&window_, {tr("Velmora could not save the settings:\n\n%1").arg(problem), QStringLiteral("Velmora"),
                               QMessageBox::Warning});
}

// The controls must be set before the click, since the button applies what they hold. If the
// window has no cmdApply button, the pages are set and nothing more happens.
void SoundMenu::applySettings(const ds::EffectSettings& settings) {
  setPages(window_, settings);
  if (auto* apply = window_.findChild<QAbstractButton*>(QStringLiteral("cmdApply"))) apply->click();
}

// The file is read into a local and checked in full before any member or control changes, which is
// what lets a refusal leave everything as it was.
bool SoundMenu::openSettingsFrom(const QString& path, QString& problem) {
  ds::EffectSettings settings;
  std::string error;
  if (!ds::readSettingsFile(QFile::encodeName(path).toStdString(), settings, error)) {
    problem = QString::fromStdString(error);
    return false;
  }
  if (const std::string why = whyPagesCannotHold(settings); !why.empty()) {
    problem = QString::fromStdString(why);
    return false;
  }
  lastSettings_ = path;
  // Without a sound the settings are both shown at once and kept for afterCreate; opening a second
  // file before Create replaces the first.
  if (!state_.soundLoaded) settingsForCreate_ = settings;  // Create's read-back would overwrite them
  applySettings(settings);
  return true;
}

void SoundMenu::openSettings() {
  const QString start = lastSettings_.isEmpty() ? exportFolder() : lastSettings_;
  const QString path = QFileDialog::getOpenFileName(&window_, tr("Open Settings"), start, tr(kSettingsFilter));
  if (path.isEmpty()) return;
  QString problem;
  if (!openSettingsFrom(path, problem))
    ui::showMessage(&window_, {tr("Velmora cannot open these settings:\n\n%1\n\n%2\n\nNothing was changed.")
                                   .arg(QDir::toNativeSeparators(path), problem),
                               QStringLiteral("Velmora"), QMessageBox::Warning});
}

// Returning true ends the event here, returning false passes it on to the window.
bool SoundMenu::eventFilter(QObject* watched, QEvent* event) {
  if (watched != &window_) return false;
  switch (event->type()) {
    case QEvent::ContextMenu: menu_->popup(static_cast<QContextMenuEvent*>(event)->globalPos()); return true;
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both cases. A drag without
      // a single local file is passed on unaccepted.
      auto* drag = static_cast<QDragMoveEvent*>(event);
      if (droppedFile(drag->mimeData()).isEmpty()) return false;
      drag->acceptProposedAction();
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      const QString path = droppedFile(drop->mimeData());
      if (path.isEmpty()) return false;
      drop->acceptProposedAction();
      choose(path);
      return true;
    }
    // The analyzer is closed along with the main window, since an open one would count as another
    // window for Qt; false lets the window's own close go on.
    case QEvent::Close:
      if (analyzer_) analyzer_->close();
      return false;
    default: return false;
  }
}

}  // namespace velmora::app
