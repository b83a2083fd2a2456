// frmMain, the program's one window: the top area (device list, Create,
// status line, volume and balance, loop box, transport buttons), the effect
// panel TabBar1 and Apply Effects, all made from the layout table.
//
// Only nine events reach the program: Load (at construction, before the
// window is first shown), Unload (closing, never refused), the Click of
// cmdCreate, cmdPlay, cmdPause, cmdStop and cmdApply, and the Change of
// scrlVol and scrlBalance. A failure in any of them except cmdApply's is
// fatal: a modal message says what failed, why and with which result code,
// then the program ends with exit status 1.
//
// On top of these, SoundMenu (sound_menu.h) adds the context menu of the
// background, its shortcuts and file drops; they change none of the
// controls and none of these events. Only its Live Changes, while on, adds
// one: a change of an effect page's field control sends that effect's
// record (rack.h).
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "app/effect_panel.h"
#include "audio/audio_state.h"
#include "audio/fault.h"
#include "audio/sound_controls.h"
#include "audio/startup.h"

namespace velmora::effects {
class EffectRack;
}

namespace velmora::app {

class SoundMenu;

class frmMain final : public QWidget {
  Q_OBJECT

 public:
  struct Options {
    audio::RootFactory makeRoot;       // default: a root on the real output (SDL2)
    std::function<void()> endProgram;  // default: hide the window, leave the event loop with status 1
    QString programFolder;             // default: the folder of the program file
  };

  explicit frmMain(Options options = {});
  ~frmMain() override;

  // The two shared procedures of the effect rack.
  ds::Status SetupEffects();
  void OutputAllCurrentStates();

  audio::AudioState& audioState() { return state_; }
  const audio::SoundControls& soundControls() const { return sound_; }
  EffectPanel* effectPanel() const { return panel_; }
  // The sound choice, analyzer and export of the context menu.
  SoundMenu* soundMenu() const { return soundMenu_.get(); }
  // The controls that take the keyboard focus, in focus order.
  const std::vector<QWidget*>& focusOrder() const { return focusOrder_; }
  // True once a fatal failure has ended the program; no handler runs after it.
  bool hasEnded() const { return ended_; }

  // The fatal message: what failed, the reason, the result code in hex and its name.
  static QString fatalText(const audio::Fault& fault);

  // A window whose program has ended is not shown again.
  void setVisible(bool visible) override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void buildTopArea(const Metrics& metrics);
  void buildFocusOrder();
  void connectEvents();

  // The handlers.
  void Form_Load();
  void Form_Unload();
  void cmdCreate_Click();
  void cmdPlay_Click();
  void cmdPause_Click();
  void cmdStop_Click();
  void cmdApply_Click();
  void scrlVol_Change();
  void scrlBalance_Change();

  // The one fatal policy: message, then the end of the program.
  void finish(const audio::Outcome& outcome);

  Options options_;
  audio::AudioState state_;
  audio::SoundControls sound_;
  EffectPanel* panel_ = nullptr;
  QPushButton* cmdCreate_ = nullptr;
  QPushButton* cmdApply_ = nullptr;
  std::vector<QWidget*> focusOrder_;
  std::unique_ptr<effects::EffectRack> rack_;  // after state_: it holds a reference to it
  std::unique_ptr<SoundMenu> soundMenu_;
  bool ended_ = false;
  bool shownOnce_ = false;
};

}  // namespace velmora::app
