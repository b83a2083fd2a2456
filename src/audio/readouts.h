// Volume and balance: the Change of scrlVol and scrlBalance writes the
// read-out label and, while a buffer is in place, hands the position to the
// buffer unchanged (hundredths of a decibel).
#pragma once

#include <QString>
#include <cstdint>

#include "audio/audio_state.h"
#include "audio/fault.h"
#include "audio/sound_controls.h"

namespace velmora::audio {

// Read-out of a volume position -10000..0: "100%" .. "0%".
QString volumeText(std::int16_t position);
// Read-out of a balance position -10000..10000: "Centered", "n% Left", "n% Right".
QString balanceText(std::int16_t position);

// The Change of scrlVol: lblVol, then SetVolume when soundLoaded.
Outcome volumeChange(AudioState& state, const SoundControls& controls);
// The Change of scrlBalance: lblBalance, then SetPan when soundLoaded.
Outcome balanceChange(AudioState& state, const SoundControls& controls);

}  // namespace velmora::audio
