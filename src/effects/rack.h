// The effect rack of the main window: the chain set up from the enable
// boxes, Apply Effects, and the read-back of the live parameters into the
// effect pages.
//
// Live changes (off at first): while they are on, moving a slider, choosing
// an option or ticking the pan-delay box of an effect that is in the chain
// hands that effect its whole record gathered from its page at once, while
// playing or not, and then reads every effect back as Apply does. The enable
// boxes and the chain are left to Apply.
#pragma once

#include <QWidget>
#include <memory>

#include "audio/audio_state.h"
#include "platform/dsp/description.h"
#include "platform/result.h"

namespace velmora::effects {

class EffectRack {
 public:
  // Finds the effect pages' controls among the children of `window` by their
  // object names (chkEcho, sld_Echo_Feedback, lblStatus(2), ...). Both must
  // outlive the rack.
  EffectRack(QWidget& window, audio::AudioState& state);
  ~EffectRack();

  // Builds the buffer's chain from the enable boxes and writes the status
  // labels. Handles no failure: returns the first one unchanged.
  ds::Status SetupEffects();
  // Reads every effect in the chain back into its controls. Never fails.
  void OutputAllCurrentStates();
  // The Click of cmdApply.
  void applyClick();

  // Live changes on or off.
  void setLive(bool on) { live_ = on; }
  bool live() const { return live_; }
  // One effect's record from its page to the effect, if it is in the chain,
  // then the read-back. Ignore-not-found, as Apply.
  void sendLive(dsp::FxKind kind);

  struct Controls;

 private:
  QWidget& window_;
  audio::AudioState& state_;
  std::unique_ptr<Controls> controls_;
  bool live_ = false;
  bool writingBack_ = false;  // the read-back's own control writes send nothing
};

}  // namespace velmora::effects
