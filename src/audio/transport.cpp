#include "audio/transport.h"

#include "ui/controls.h"

namespace velmora::audio {
Outcome play(AudioState& state, const SoundControls& controls) {
  if (!state.soundLoaded) return {};
  const std::int32_t flags = ui::checkBoxValue(*controls.chkLooping) == 1 ? ds::DSBPLAY_LOOPING : 0;
  ds::Status status = needBuffer(state.soundBuffer);
  if (status.ok()) status = state.soundBuffer->Play(flags);
  if (status.failed()) return Fault{"Could not play the sound.", status};
  return {};
}

Outcome pause(AudioState& state) {
  if (!state.soundLoaded) return {};
  ds::Status status = needBuffer(state.soundBuffer);
  if (status.ok()) status = state.soundBuffer->Stop();
  if (status.failed()) return Fault{"Could not pause the sound.", status};
  return {};
}

Outcome stop(AudioState& state) {
  if (!state.soundLoaded) return {};
  ds::Status status = needBuffer(state.soundBuffer);
  if (status.ok()) status = state.soundBuffer->Stop();
  if (status.failed()) return Fault{"Could not stop the sound.", status};
  status = state.soundBuffer->SetCurrentPosition(0);
  if (status.failed()) return Fault{"Could not rewind the sound.", status};
  return {};
}

}  // namespace velmora::audio
