#include "audio/create.h"

#include <cstring>

#include "ui/controls.h"

namespace velmora::audio {

std::string samplePath(const QString& programFolder) { return programFolder.toStdString() + "\\Sample_Stereo.wav"; }

Outcome create(AudioState& state, const SoundControls& controls, const CreateContext& context) {
  // No output at all (the list is empty): nothing to make, nothing changed.
  if (controls.cmbDevices->currentIndex() < 0) {
    ui::showMessage(controls.window,
                    {QString::fromUtf8(kNoOutputText), QStringLiteral("Velmora"), QMessageBox::Warning});
    return {};
  }

  // 1. The objects of the last successful click go first, the buffer playing or not.
  if (state.soundLoaded) {
    state.soundBuffer.reset();
    state.soundDevice.reset();
    state.dxRoot.reset();
  }

  // 2. A new root.
  std::shared_ptr<ds::DirectX8> root;
  ds::Status status = context.makeRoot(root);
  if (status.ok() && !root) status = ds::Status::failure(ds::DSERR_GENERIC, "the platform gave no root object");
  if (status.failed()) return Fault{"Could not start the audio platform.", status};
  state.dxRoot = std::move(root);

  // 3. List entry k is output k + 1, worked in 16 bits.
  std::int16_t index = 0;
  status = toInt16(controls.cmbDevices->currentIndex(), index);
  std::int16_t entry = 0;
  if (status.ok()) status = toInt16(static_cast<long long>(index) + 1, entry);
  if (status.failed()) return Fault{"Could not work out the number of the chosen output.", status};

  // 4. The output's identifier.
  std::string guid;
  status = state.deviceEnum->GetGuid(entry, guid);
  if (status.failed()) return Fault{"Could not get the identifier of the chosen output.", status};

  // 5. The device.
  std::shared_ptr<ds::DirectSound8> device;
  status = state.dxRoot->DirectSoundCreate(guid, device);
  if (status.ok() && !device) status = ds::Status::failure(ds::DSERR_GENERIC, "the platform gave no device");
  if (status.failed()) return Fault{"Could not open the chosen output.", status};
  state.soundDevice = std::move(device);

  // 6. Normal cooperative level for the main window.
  status = state.soundDevice->SetCooperativeLevel(context.window, ds::DSSCL_NORMAL);
  if (status.failed()) return Fault{"Could not set the cooperative level of the output.", status};

  // 7. A description with every byte zero but the flags; size and format come back from the file.
  ds::BufferDescription description;
  std::memset(&description, 0, sizeof description);
  description.lFlags = kSoundBufferFlags;
  const std::string path = context.soundPath.empty() ? samplePath(context.programFolder) : context.soundPath;

  // 8. The buffer.
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> buffer;
  status = state.soundDevice->CreateSoundBufferFromFile(path, description, buffer);
  if (status.failed()) return Fault{"Could not create the sound buffer.", status};
  state.soundBuffer = std::move(buffer);

  // 9. Success without a buffer.
  if (!state.soundBuffer) {
    ui::showMessage(controls.window,
                    {QString::fromUtf8(kNoBufferText), QString::fromUtf8(kNoBufferTitle), QMessageBox::Critical});
    state.soundLoaded = false;
    setSoundControlsEnabled(controls, false);
    return {};
  }

  // 10. Ready: controls on, then the first chain and its live parameters.
  state.soundLoaded = true;
  ui::setCaption(*controls.statusLine, QStringLiteral("Current Status: Loading/Initialisation was successful"));
  setSoundControlsEnabled(controls, true);
  status = context.setupEffects();
  if (status.failed()) return Fault{"Could not set up the effect chain.", status};
  context.outputAllCurrentStates();
  return {};
}

}  // namespace velmora::audio
