#include "app/frm_main.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTabBar>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/control_builder.h"
#include "app/sound_menu.h"
#include "audio/create.h"
#include "audio/readouts.h"
#include "audio/transport.h"
#include "effects/rack.h"
#include "platform/platform_objects.h"
#include "ui/controls.h"

namespace velmora::app {
namespace {

template <class T>
T* childNamed(const QWidget& window, const char* name) {
  return window.findChild<T*>(QString::fromUtf8(name));
}

// The folder of the program file itself. /proc/self/exe names the real
// executable also when the program was started through a symbolic link
// (/usr/bin/velmora -> ../lib/velmora/velmora), so the sample beside it is found.
QString programFileFolder() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && program.is_absolute()) return QString::fromStdString(program.parent_path().string());
  return QCoreApplication::applicationDirPath();
}

// Every text the balance read-out can show: "Centered", "0% Left" .. "100% Right".
QStringList balanceReadOuts() {
  QStringList texts;
  for (int position = -10000; position <= 10000; position += 10)  // a percentage spans 100 positions
    texts << audio::balanceText(static_cast<std::int16_t>(position));
  texts << audio::balanceText(1);
  texts.removeDuplicates();
  return texts;
}

// Narrows a read-out label's font, first by its stretch and then, if that is
// not enough, by its size, until the label, sized to its widest text, ends
// inside the window. The label keeps its place; only its own font changes.
void fitReadOut(QLabel& label, const QStringList& texts, int rightEdgePx) {
  const int room = rightEdgePx - label.x();
  const double ratio = label.devicePixelRatioF();
  auto widest = [&texts, ratio](const QFont& font) {
    int width = 0;
    for (const QString& text : texts) width = std::max(width, ui::captionSize(font, text, ratio).width());
    return width;
  };
  QFont font = label.font();
  const int baseStretch = font.stretch() > 0 ? font.stretch() : 100;
  for (int stretch = baseStretch; stretch >= QFont::ExtraCondensed; --stretch) {
    font.setStretch(stretch);
    if (widest(font) <= room) {
      label.setFont(font);
      return;
    }
  }
  for (double points = font.pointSizeF() - 0.25; points >= 5.0; points -= 0.25) {
    font.setPointSizeF(points);
    if (widest(font) <= room) break;
  }
  label.setFont(font);
}

frmMain::Options withDefaults(frmMain::Options options, frmMain& window) {
  if (!options.makeRoot) options.makeRoot = [](std::shared_ptr<ds::DirectX8>& out) { return ds::createDirectX8(out); };
  if (!options.endProgram)
    options.endProgram = [&window] {
      window.hide();
      QCoreApplication::exit(1);  // when the event loop runs
      // When it has not started yet (a failure in Load), it ends as soon as it starts.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    };
  if (options.programFolder.isEmpty()) options.programFolder = programFileFolder();
  return options;
}

}  // namespace

frmMain::frmMain(Options options) : QWidget(nullptr) {
  options_ = withDefaults(std::move(options), *this);
  const Metrics metrics = screenMetrics();

  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QString::fromUtf8(layout::kCaption));
  // A fixed-size tool window: caption and close button only, no task-bar button.
  setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setAttribute(Qt::WA_QuitOnClose, true);  // the only window: closing it ends the program (tool windows lose this)
  setFixedSize(metrics.px(layout::kClientWidth), metrics.px(layout::kClientHeight));
  QFont dialogFont = font();
  dialogFont.setPointSize(layout::kFontPointSize);
  dialogFont.setStretch(layout::kFontStretch);
  setFont(dialogFont);  // before the controls, which inherit it

  buildTopArea(metrics);
  buildFocusOrder();
  rack_ = std::make_unique<effects::EffectRack>(*this, state_);
  soundMenu_ = std::make_unique<SoundMenu>(*this, state_, sound_,
                                           QString::fromStdString(audio::samplePath(options_.programFolder)));
  connect(soundMenu_->liveChangesAction(), &QAction::toggled, this, [this](bool on) { rack_->setLive(on); });
  connectEvents();
  Form_Load();
}

frmMain::~frmMain() {
  soundMenu_.reset();  // before the controls it refers to
}

void frmMain::buildTopArea(const Metrics& metrics) {
  for (const layout::Control& row : layout::controls()) {
    if (row.page != layout::kTopArea) continue;
    if (row.kind == layout::Kind::TabWidget) {
      panel_ = new EffectPanel(metrics, this);
      panel_->setGeometry(QRect(metrics.px(row.left, row.top), QSize(metrics.px(row.width), metrics.px(row.height))));
      continue;
    }
    QWidget* control = createControl(row, this);
    placeControl(*control, row, QPoint(0, 0), metrics);
  }

  sound_.window = this;
  sound_.cmbDevices = childNamed<QComboBox>(*this, "cmbDevices");
  sound_.statusLine = childNamed<QLabel>(*this, "lblmisc(0)");
  sound_.scrlVol = childNamed<QScrollBar>(*this, "scrlVol");
  sound_.scrlBalance = childNamed<QScrollBar>(*this, "scrlBalance");
  sound_.cmdPlay = childNamed<QPushButton>(*this, "cmdPlay");
  sound_.cmdStop = childNamed<QPushButton>(*this, "cmdStop");
  sound_.cmdPause = childNamed<QPushButton>(*this, "cmdPause");
  sound_.chkLooping = childNamed<QCheckBox>(*this, "chkLooping");
  sound_.TabBar1 = panel_;
  sound_.lblVol = childNamed<QLabel>(*this, "lblVol");
  sound_.lblBalance = childNamed<QLabel>(*this, "lblBalance");
  cmdCreate_ = childNamed<QPushButton>(*this, "cmdCreate");
  cmdApply_ = childNamed<QPushButton>(*this, "cmdApply");

  // What a screen reader says: the scroll bars' values as their read-outs
  // write them, the panel and its pages by their captions.
  setValueWords(*sound_.scrlVol, [](int position) { return audio::volumeText(static_cast<std::int16_t>(position)); });
  setValueWords(*sound_.scrlBalance,
                [](int position) { return audio::balanceText(static_cast<std::int16_t>(position)); });
  if (const layout::Control* row = layout::find("TabBar1")) panel_->setAccessibleName(layout::accessibleName(*row));
  panel_->tabBar()->setAccessibleName(QStringLiteral("Effect Tabs"));
  for (int k = 0; k < layout::kTabCount; ++k)
    panel_->page(k)->setAccessibleName(QString::fromUtf8(layout::kTabCaptions[static_cast<std::size_t>(k)]) +
                                       QStringLiteral(" Page"));

  // Each caption label labels its slider or scroll bar, so a screen reader can relate the two.
  for (const layout::Control& row : layout::controls()) {
    if (!row.caption) continue;
    auto* caption = childNamed<QLabel>(*this, row.caption);
    if (QWidget* control = childNamed<QWidget>(*this, row.name); caption && control) caption->setBuddy(control);
  }

  fitReadOut(*sound_.lblBalance, balanceReadOuts(), metrics.px(layout::kClientWidth));
}

void frmMain::buildFocusOrder() {
  // The top area by its focus places, TabBar1 standing for its tab strip;
  // then the page controls, of which only those of the page on show are reachable.
  std::vector<const layout::Control*> top;
  for (const layout::Control& row : layout::controls())
    if (row.page == layout::kTopArea && row.focus >= 0) top.push_back(&row);
  std::sort(top.begin(), top.end(), [](auto* a, auto* b) { return a->focus < b->focus; });

  const std::vector<QWidget*> panelOrder = panel_->focusOrder();
  for (const layout::Control* row : top)
    focusOrder_.push_back(row->kind == layout::Kind::TabWidget ? panelOrder.front()
                                                               : childNamed<QWidget>(*this, row->name));
  focusOrder_.insert(focusOrder_.end(), panelOrder.begin() + 1, panelOrder.end());

  // From the last control the chain runs on through controls that take no
  // focus and comes round to the first.
  for (std::size_t i = 0; i + 1 < focusOrder_.size(); ++i) setTabOrder(focusOrder_[i], focusOrder_[i + 1]);
}

void frmMain::connectEvents() {
  connect(cmdCreate_, &QPushButton::clicked, this, &frmMain::cmdCreate_Click);
  connect(sound_.cmdPlay, &QPushButton::clicked, this, &frmMain::cmdPlay_Click);
  connect(sound_.cmdPause, &QPushButton::clicked, this, &frmMain::cmdPause_Click);
  connect(sound_.cmdStop, &QPushButton::clicked, this, &frmMain::cmdStop_Click);
  connect(cmdApply_, &QPushButton::clicked, this, &frmMain::cmdApply_Click);
  // Tracking is off: a change per step, key or track click, and one at the release of a drag.
  connect(sound_.scrlVol, &QScrollBar::valueChanged, this, &frmMain::scrlVol_Change);
  connect(sound_.scrlBalance, &QScrollBar::valueChanged, this, &frmMain::scrlBalance_Change);
}

void frmMain::finish(const audio::Outcome& outcome) {
  if (!outcome || ended_) return;
  ui::showMessage(this, {fatalText(*outcome), QString::fromUtf8(layout::kCaption), QMessageBox::Critical});
  ended_ = true;
  options_.endProgram();
}

QString frmMain::fatalText(const audio::Fault& fault) {
  QString text = QString::fromStdString(fault.what);
  if (!fault.status.reason.empty()) text += QStringLiteral("\n\n") + QString::fromStdString(fault.status.reason);
  const QString hex = QStringLiteral("0x") +
                      QString::number(static_cast<quint32>(fault.status.code), 16).toUpper().rightJustified(8, u'0');
  text += QStringLiteral("\n\nResult code ") + hex;
  const QString name = QString::fromStdString(ds::resultName(fault.status.code));
  if (name.compare(hex, Qt::CaseInsensitive) != 0) text += QStringLiteral(" (") + name + u')';
  return text;
}

void frmMain::Form_Load() {
  finish(audio::load(state_, sound_, options_.makeRoot));
  if (ended_) return;
  // The first control in focus order that is enabled: cmbDevices.
  for (QWidget* control : focusOrder_) {
    if (control->isEnabled()) {
      control->setFocus();
      break;
    }
  }
}

void frmMain::Form_Unload() { audio::unload(state_); }

void frmMain::cmdCreate_Click() {
  if (ended_) return;
  audio::CreateContext context{options_.makeRoot,
                               options_.programFolder,
                               static_cast<ds::WindowHandle>(winId()),
                               [this] { return SetupEffects(); },
                               [this] { OutputAllCurrentStates(); },
                               soundMenu_->pathForCreate()};
  finish(audio::create(state_, sound_, context));
  if (!ended_) soundMenu_->afterCreate();
}

void frmMain::cmdPlay_Click() {
  if (!ended_) finish(audio::play(state_, sound_));
}

void frmMain::cmdPause_Click() {
  if (!ended_) finish(audio::pause(state_));
}

void frmMain::cmdStop_Click() {
  if (!ended_) finish(audio::stop(state_));
}

void frmMain::cmdApply_Click() {
  if (ended_) return;
  rack_->applyClick();  // its own policy: drops "not found", stops quietly on other failures
  soundMenu_->afterApply();
}

void frmMain::scrlVol_Change() {
  if (!ended_) finish(audio::volumeChange(state_, sound_));
}

void frmMain::scrlBalance_Change() {
  if (!ended_) finish(audio::balanceChange(state_, sound_));
}

ds::Status frmMain::SetupEffects() { return rack_->SetupEffects(); }

void frmMain::OutputAllCurrentStates() { rack_->OutputAllCurrentStates(); }

void frmMain::setVisible(bool visible) { QWidget::setVisible(visible && !ended_); }

void frmMain::closeEvent(QCloseEvent* event) {
  if (!ended_) Form_Unload();
  event->accept();  // the close is never refused
}

void frmMain::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shownOnce_) return;
  shownOnce_ = true;
  // Centred on the screen the first time it shows, frame included.
  if (const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen()) {
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
}

}  // namespace velmora::app
