// Play, Pause and Stop of the sound buffer. Each does nothing at all unless
// a buffer made by the last Create is in place (soundLoaded).
#pragma once

#include "audio/audio_state.h"
#include "audio/fault.h"
#include "audio/sound_controls.h"

namespace velmora::audio {

// Plays from the current position: in a loop when chkLooping is checked
// (value 1), else once (a greyed box plays once).
Outcome play(AudioState& state, const SoundControls& controls);
// Stops; the position stays where it is.
Outcome pause(AudioState& state);
// Stops and rewinds to the beginning.
Outcome stop(AudioState& state);

}  // namespace velmora::audio
