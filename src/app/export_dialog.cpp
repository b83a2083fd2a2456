/*
 * Reads the effects a buffer holds, prints a render request as a shell command, and runs a request
 * on a worker thread behind a progress dialog. start() resets the shared atomics and launches the
 * worker, which reports progress through them and sets finished_ last. The timer's poll() shows
 * that progress and, once finished_ is set, joins the worker and reads the result. cancel() only
 * raises a flag, which the worker reads at its next progress report.
 */
#include "app/export_dialog.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace velmora::app {
namespace {

constexpr int kPollMs = 50;

// A file argument that the renderer cannot take for an option.
QString fileArgument(const std::string& path) {
  // A name such as -a.wav becomes ./-a.wav, the same file without the leading dash; a lone "-" is
  // passed on unchanged.
  QString text = QString::fromStdString(path);
  if (text.startsWith(u'-') && text != QLatin1String("-")) text.prepend(QStringLiteral("./"));
  return shellQuote(text);
}

}  // namespace

std::vector<ds::RenderEffect> chainAsHeld(ds::DirectSoundSecondaryBuffer8& buffer) {
  std::vector<ds::RenderEffect> chain;
  for (const dsp::EffectDescription& fx : dsp::allEffects()) {  // the chain's order
    // The index counts objects of one effect class, so an effect held twice gives two entries; the
    // first index without an object ends that class.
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
  // Within single quotes a shell takes all but the quote itself literally, so each quote closes
  // the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text fails
  // the pattern above and comes out as '', still one argument.
  quoted.replace(u'\'', QStringLiteral("'\\''"));
  return u'\'' + quoted + u'\'';
}

QString renderCommand(const ds::RenderRequest& request) {
  QStringList words{QStringLiteral("velmora-render")};
  for (const ds::RenderEffect& effect : request.effects) {
    if (!effect.effect) continue;
    words << QStringLiteral("--effect") << shellQuote(QString::fromStdString(dsp::printEffectSetting(effect)));
  }
  // Seventeen significant digits are enough to read the same double back.
  if (request.tailMs > 0) words << QStringLiteral("--tail-ms") << QString::number(request.tailMs, 'g', 17);
  if (request.format == ds::RenderFormat::Wav) words << QStringLiteral("--format") << QStringLiteral("wav");
  if (request.format == ds::RenderFormat::Flac) words << QStringLiteral("--format") << QStringLiteral("flac");
  if (request.format == ds::RenderFormat::Ogg) words << QStringLiteral("--format") << QStringLiteral("ogg");
  if (request.bits > 0) words << QStringLiteral("--bits") << QString::number(request.bits);
  words << fileArgument(request.input) << fileArgument(request.output);
  return words.join(u' ');
}

ExportDialog::ExportDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("exportDialog"));
  setWindowTitle(tr("Velmora: Export"));
  // Qt leaves this dialog out when it decides whether the last window has closed, so an open
  // export does not keep the program running.
  setAttribute(Qt::WA_QuitOnClose, false);
  auto* layout = new QVBoxLayout(this);
  what_ = new QLabel(this);
  what_->setWordWrap(true);
  status_ = new QLabel(this);
  status_->setWordWrap(true);
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 1000);
  button_ = new QPushButton(tr("Cancel"), this);
  button_->setObjectName(QStringLiteral("exportButton"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(button_);
  layout->addWidget(what_);
  layout->addWidget(bar_);
  layout->addWidget(status_);
  layout->addLayout(buttons);
  resize(460, sizeHint().height());
  connect(button_, &QPushButton::clicked, this, [this] {
    if (running())
      cancel();
    else
      close();
  });
  timer_.setInterval(kPollMs);
  connect(&timer_, &QTimer::timeout, this, &ExportDialog::poll);
}

ExportDialog::~ExportDialog() {
  cancel_.store(true);
  if (worker_.joinable()) worker_.join();  // renderFile asks for progress every block: it stops soon
}

void ExportDialog::start(const ds::RenderRequest& request) {
  // Assigning to a std::thread that is still joinable ends the program, so a request made during
  // an export is dropped.
  if (running()) return;
  output_ = QString::fromStdString(request.output);
  what_->setText(tr("Exporting %1\nto %2").arg(QString::fromStdString(request.input), output_));
  status_->setText(tr("%n effect(s) in the chain", nullptr, static_cast<int>(request.effects.size())));
  button_->setText(tr("Cancel"));
  bar_->setValue(0);
  cancel_.store(false);
  finished_.store(false);
  framesDone_.store(0);
  // No total is known before the first report; poll() shows a busy bar for it.
  framesTotal_.store(-1);
  // The request is captured by value, as the worker outlives this call and the caller's reference.
  worker_ = std::thread([this, request] {
    ds::RenderResult result = ds::renderFile(request, [this](const ds::RenderProgress& p) {
      framesDone_.store(p.framesDone, std::memory_order_relaxed);
      framesTotal_.store(p.framesTotal, std::memory_order_relaxed);
      return !cancel_.load(std::memory_order_relaxed);
    });
    result_ = std::move(result);
    // Pairs with the acquire load in poll(): result_ is a plain member, and its contents are
    // visible to the window's thread only once that load has seen true.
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
    // Multiplied before dividing, in 64 bits, to keep the fraction: 44100 of 176400 frames gives
    // 250. The cap holds the bar at 1000 if more frames are done than announced.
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
  button_->setText(tr("Close"));
  emit exportFinished();
}

QString ExportDialog::statusText() const {
  if (result_.exitCode == 0) {
    QString text = tr("Written: %1").arg(output_);
    for (const std::string& note : result_.notes) text += u'\n' + QString::fromStdString(note);
    return text;
  }
  // A cancelled render also comes back with a nonzero exit code; only its message tells it from a
  // failure.
  if (result_.message == ds::kRenderCancelled) return tr("Cancelled; nothing was written.");
  return tr("Not exported: %1").arg(QString::fromStdString(result_.message));
}

}  // namespace velmora::app
