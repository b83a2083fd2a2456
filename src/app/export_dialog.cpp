#include "app/export_dialog.h"

#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace velmora::app {
namespace {

constexpr int kPollMs = 50;

// The tail box's entries, in order.
enum TailEntry { kUntilSilent, kNoTail, kSeconds };
constexpr double kDefaultTailSeconds = 5.0;

// A file argument that the renderer cannot take for an option.
QString fileArgument(const std::string& path) {
  QString text = QString::fromStdString(path);
  if (text.startsWith(u'-') && text != QLatin1String("-")) text.prepend(QStringLiteral("./"));
  return shellQuote(text);
}

}  // namespace

std::vector<ds::RenderEffect> chainAsHeld(ds::DirectSoundSecondaryBuffer8& buffer) {
  std::vector<ds::RenderEffect> chain;
  for (const dsp::EffectDescription& fx : dsp::allEffects()) {  // the chain's order
    for (std::int32_t index = 0;; ++index) {
      std::shared_ptr<ds::DirectSoundFX> object;
      if (buffer.GetObjectInPath(fx.classId, index, fx.iid, object).failed() || !object) break;
      ds::RenderEffect effect;
      effect.effect = &fx;
      if (object->GetAllParameters(effect.record.bytes.data(), fx.recordSize).failed()) break;
      chain.push_back(effect);
    }
  }
  return chain;
}

QString shellQuote(const QString& text) {
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_@%+=:,./-]+$"));
  if (plain.match(text).hasMatch()) return text;
  QString quoted = text;
  quoted.replace(u'\'', QStringLiteral("'\\''"));
  return u'\'' + quoted + u'\'';
}

QString renderCommand(const ds::RenderRequest& request) {
  QStringList words{QStringLiteral("velmora-render")};
  for (const ds::RenderEffect& effect : request.effects) {
    if (!effect.effect) continue;
    words << QStringLiteral("--effect") << shellQuote(QString::fromStdString(dsp::printEffectSetting(effect)));
  }
  if (request.tail == ds::TailKind::UntilSilent)
    words << QStringLiteral("--tail") << QStringLiteral("auto");
  else if (request.tailMs > 0)
    words << QStringLiteral("--tail-ms") << QString::number(request.tailMs, 'g', 17);
  if (request.format == ds::RenderFormat::Wav) words << QStringLiteral("--format") << QStringLiteral("wav");
  if (request.format == ds::RenderFormat::Flac) words << QStringLiteral("--format") << QStringLiteral("flac");
  if (request.format == ds::RenderFormat::Ogg) words << QStringLiteral("--format") << QStringLiteral("ogg");
  if (request.bits > 0) words << QStringLiteral("--bits") << QString::number(request.bits);
  words << fileArgument(request.input) << fileArgument(request.output);
  return words.join(u' ');
}

QString exportFolder() {
  const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
  const QFileInfo folder(music);
  if (!music.isEmpty() && folder.isDir() && folder.isWritable()) return folder.absoluteFilePath();
  return QDir::homePath();
}

ExportDialog::ExportDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("exportDialog"));
  setWindowTitle(tr("Velmora: Export"));
  setAttribute(Qt::WA_QuitOnClose, false);
  auto* layout = new QVBoxLayout(this);

  auto* form = new QFormLayout;
  file_ = new QLineEdit(this);
  file_->setObjectName(QStringLiteral("exportFile"));
  file_->setAccessibleName(tr("Export File"));
  browse_ = new QPushButton(tr("Browse..."), this);
  browse_->setObjectName(QStringLiteral("exportBrowse"));
  auto* fileRow = new QHBoxLayout;
  fileRow->addWidget(file_, 1);
  fileRow->addWidget(browse_);
  form->addRow(tr("&File:"), fileRow);
  tail_ = new QComboBox(this);
  tail_->setObjectName(QStringLiteral("exportTail"));
  tail_->setAccessibleName(tr("Export Tail"));
  tail_->addItem(tr("Until silent"));
  tail_->addItem(tr("None"));
  tail_->addItem(tr("Seconds:"));
  tail_->setToolTip(tr("How long the export goes on after the sound's end, so that echoes and reverb are kept.\n"
                       "Until silent: until the output has stayed below -90 dBFS for 100 ms, at most 60 s."));
  seconds_ = new QDoubleSpinBox(this);
  seconds_->setObjectName(QStringLiteral("exportTailSeconds"));
  seconds_->setAccessibleName(tr("Export Tail Seconds"));
  seconds_->setRange(0.0, ds::kMaxTailMs / 1000.0);
  seconds_->setDecimals(3);
  seconds_->setSuffix(tr(" s"));
  seconds_->setValue(kDefaultTailSeconds);
  seconds_->setEnabled(false);
  auto* tailRow = new QHBoxLayout;
  tailRow->addWidget(tail_);
  tailRow->addWidget(seconds_);
  tailRow->addStretch();
  form->addRow(tr("&Tail:"), tailRow);
  layout->addLayout(form);

  what_ = new QLabel(this);
  what_->setWordWrap(true);
  status_ = new QLabel(this);
  status_->setWordWrap(true);
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 1000);
  export_ = new QPushButton(tr("&Export"), this);
  export_->setObjectName(QStringLiteral("exportStart"));
  button_ = new QPushButton(tr("Cancel"), this);
  button_->setObjectName(QStringLiteral("exportButton"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(export_);
  buttons->addWidget(button_);
  layout->addWidget(what_);
  layout->addWidget(bar_);
  layout->addWidget(status_);
  layout->addLayout(buttons);
  resize(520, sizeHint().height());

  connect(tail_, &QComboBox::currentIndexChanged, this,
          [this](int entry) { seconds_->setEnabled(state_ != State::Rendering && entry == kSeconds); });
  connect(browse_, &QPushButton::clicked, this, &ExportDialog::browse);
  connect(export_, &QPushButton::clicked, this, [this] {
    if (!running() && !file_->text().trimmed().isEmpty()) emit exportRequested(output());
  });
  connect(button_, &QPushButton::clicked, this, [this] {
    if (running())
      cancel();
    else
      close();
  });
  timer_.setInterval(kPollMs);
  connect(&timer_, &QTimer::timeout, this, &ExportDialog::poll);
  enter(State::Asking);
}

void ExportDialog::enter(State state) {
  state_ = state;
  const bool editing = state != State::Rendering;
  for (QWidget* w : {static_cast<QWidget*>(file_), static_cast<QWidget*>(browse_), static_cast<QWidget*>(tail_),
                     static_cast<QWidget*>(export_)})
    w->setEnabled(editing);
  seconds_->setEnabled(editing && tail_->currentIndex() == kSeconds);
  what_->setVisible(state != State::Asking);
  button_->setText(state == State::Done ? tr("Close") : tr("Cancel"));
  export_->setDefault(editing);
}

void ExportDialog::ask(const QString& output) {
  if (running()) return;
  file_->setText(QDir::toNativeSeparators(output));
  bar_->setValue(0);
  status_->clear();
  enter(State::Asking);
  file_->setFocus();
}

QString ExportDialog::output() const {
  QString path = QDir::fromNativeSeparators(file_->text().trimmed());
  if (path.startsWith(QLatin1String("~/"))) path = QDir::homePath() + path.mid(1);
  const QString suffix = QFileInfo(path).suffix().toLower();
  if (suffix != QLatin1String("wav") && suffix != QLatin1String("flac")) path += QStringLiteral(".wav");
  return QFileInfo(path).absoluteFilePath();
}

ds::TailKind ExportDialog::tailKind() const {
  return tail_->currentIndex() == kUntilSilent ? ds::TailKind::UntilSilent : ds::TailKind::Fixed;
}

double ExportDialog::tailMs() const { return tail_->currentIndex() == kSeconds ? seconds_->value() * 1000.0 : 0.0; }

void ExportDialog::setTail(ds::TailKind kind, double ms) {
  if (kind == ds::TailKind::UntilSilent) {
    tail_->setCurrentIndex(kUntilSilent);
  } else if (ms <= 0) {
    tail_->setCurrentIndex(kNoTail);
  } else {
    seconds_->setValue(ms / 1000.0);
    tail_->setCurrentIndex(kSeconds);
  }
}

void ExportDialog::browse() {
  QString filter;
  QString path = QFileDialog::getSaveFileName(this, tr("Export"), output(),
                                              tr("WAV, 32-bit float (*.wav);;FLAC, 24-bit (*.flac)"), &filter);
  if (path.isEmpty()) return;
  const QString suffix = QFileInfo(path).suffix().toLower();
  if (suffix != QLatin1String("wav") && suffix != QLatin1String("flac"))
    path += filter.contains(QLatin1String("flac")) ? QStringLiteral(".flac") : QStringLiteral(".wav");
  file_->setText(QDir::toNativeSeparators(path));
}

ExportDialog::~ExportDialog() {
  cancel_.store(true);
  if (worker_.joinable()) worker_.join();  // renderFile asks for progress every block: it stops soon
}

void ExportDialog::start(const ds::RenderRequest& request) {
  if (running()) return;
  output_ = QString::fromStdString(request.output);
  file_->setText(QDir::toNativeSeparators(output_));
  setTail(request.tail, request.tailMs);
  what_->setText(tr("Exporting %1\nto %2").arg(QString::fromStdString(request.input), output_));
  status_->setText(tr("%n effect(s) in the chain", nullptr, static_cast<int>(request.effects.size())));
  enter(State::Rendering);
  bar_->setValue(0);
  cancel_.store(false);
  finished_.store(false);
  framesDone_.store(0);
  framesTotal_.store(-1);
  worker_ = std::thread([this, request] {
    ds::RenderResult result = ds::renderFile(request, [this](const ds::RenderProgress& p) {
      framesDone_.store(p.framesDone, std::memory_order_relaxed);
      framesTotal_.store(p.framesTotal, std::memory_order_relaxed);
      return !cancel_.load(std::memory_order_relaxed);
    });
    result_ = std::move(result);
    finished_.store(true, std::memory_order_release);
  });
  timer_.start();
}

void ExportDialog::cancel() { cancel_.store(true); }

void ExportDialog::poll() {
  const std::int64_t total = framesTotal_.load(std::memory_order_relaxed);
  const std::int64_t done = framesDone_.load(std::memory_order_relaxed);
  if (total > 0) {
    bar_->setRange(0, 1000);
    bar_->setValue(static_cast<int>(1000 * std::min<std::int64_t>(done, total) / total));
  } else {
    bar_->setRange(0, 0);  // busy, length unknown
  }
  if (!finished_.load(std::memory_order_acquire)) return;
  worker_.join();
  timer_.stop();
  bar_->setRange(0, 1000);
  bar_->setValue(result_.exitCode == 0 ? 1000 : bar_->value());
  status_->setText(statusText());
  enter(State::Done);
  emit exportFinished();
}

QString ExportDialog::statusText() const {
  if (result_.exitCode == 0) {
    QString text = tr("Written: %1").arg(output_);
    for (const std::string& note : result_.notes) text += u'\n' + QString::fromStdString(note);
    return text;
  }
  if (result_.message == ds::kRenderCancelled) return tr("Cancelled; nothing was written.");
  return tr("Not exported: %1").arg(QString::fromStdString(result_.message));
}

}  // namespace velmora::app
