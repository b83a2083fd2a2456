// The effect rack of the main window: the chain set up from the enable
// boxes, Apply Effects, and the read-back of the live parameters into the
// effect pages.
#pragma once

#include <QWidget>
#include <memory>

#include "audio/audio_state.h"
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

  struct Controls;

 private:
  QWidget& window_;
  audio::AudioState& state_;
  std::unique_ptr<Controls> controls_;
};

}  // namespace velmora::effects
