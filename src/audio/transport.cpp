/*
 * Runs play, pause and stop on the loaded buffer. The three hand their buffer calls to onSound,
 * which checks the state first and turns a failed status into a Fault.
 */
#include "audio/transport.h"

#include "ui/controls.h"

namespace velmora::audio {
namespace {

// While a sound is loaded, calls `call` on its buffer; a failure becomes a
// Fault that says `failure`.
template <class Call>
Outcome onSound(AudioState& state, const char* failure, Call call) {
  if (!state.soundLoaded) return {};
  ds::Status status = needBuffer(state.soundBuffer);
  // Reached with a buffer in place, so the dereference holds.
  if (status.ok()) status = call(*state.soundBuffer);
  if (status.failed()) return Fault{failure, status};
  return {};
}

}  // namespace

Outcome play(AudioState& state, const SoundControls& controls) {
  return onSound(state, "Could not play the sound.", [&controls](auto& buffer) {
    return buffer.Play(ui::checkBoxValue(*controls.chkLooping) == 1 ? ds::DSBPLAY_LOOPING : 0);
  });
}

Outcome pause(AudioState& state) {
  return onSound(state, "Could not pause the sound.", [](auto& buffer) { return buffer.Stop(); });
}

Outcome stop(AudioState& state) {
  Outcome fault = onSound(state, "Could not stop the sound.", [](auto& buffer) { return buffer.Stop(); });
  // A failed stop ends here: the rewind is not tried and the first failure is the one reported.
  if (fault) return fault;
  return onSound(state, "Could not rewind the sound.", [](auto& buffer) { return buffer.SetCurrentPosition(0); });
}

}  // namespace velmora::audio
