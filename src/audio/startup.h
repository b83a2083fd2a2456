// Start-up and shutdown of the window's audio: the Load of frmMain fills the
// device list and puts the sound controls out of use; its Unload drops
// every audio object still held.
#pragma once

#include <functional>
#include <memory>

#include "audio/audio_state.h"
#include "audio/fault.h"
#include "audio/sound_controls.h"

namespace velmora::audio {

// Makes a new platform root object (ds::createDirectX8 on the real output,
// or an offline system or a fake in tests).
using RootFactory = std::function<ds::Status(std::shared_ptr<ds::DirectX8>&)>;

// The Load of frmMain: a root only to get the output list, the list's
// descriptions into cmbDevices in list order, the sound controls and
// TabBar1 disabled, the root released, the first entry selected, the status
// line "Not Yet initialised", then one pass of the message loop.
Outcome load(AudioState& state, const SoundControls& controls, const RootFactory& makeRoot);

// The Unload of frmMain: releases soundBuffer, deviceEnum, soundDevice and
// dxRoot in this order, without stopping the sound; soundLoaded stays.
void unload(AudioState& state);

}  // namespace velmora::audio
