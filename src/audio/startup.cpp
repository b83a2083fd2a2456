#include "audio/startup.h"

#include <QCoreApplication>

#include "ui/controls.h"

namespace velmora::audio {

Outcome load(AudioState& state, const SoundControls& controls, const RootFactory& makeRoot) {
  state.soundLoaded = false;

  std::shared_ptr<ds::DirectX8> root;
  ds::Status status = makeRoot(root);
  if (status.ok() && !root) status = ds::Status::failure(ds::DSERR_GENERIC, "the platform gave no root object");
  if (status.failed()) return Fault{"Could not start the audio platform.", status};
  state.dxRoot = std::move(root);

  std::shared_ptr<ds::DirectSoundEnum8> outputs;
  status = state.dxRoot->GetDSEnum(outputs);
  if (status.ok() && !outputs) status = ds::Status::failure(ds::DSERR_GENERIC, "the platform gave no output list");
  if (status.failed()) return Fault{"Could not get the list of audio outputs.", status};
  state.deviceEnum = std::move(outputs);

  std::int32_t count = 0;
  status = state.deviceEnum->GetCount(count);
  if (status.failed()) return Fault{"Could not count the audio outputs.", status};

  // Entry k of the list (from 0) stands for output k + 1; texts go in as they come.
  for (std::int32_t entry = 1; entry <= count; ++entry) {
    std::string description;
    status = state.deviceEnum->GetDescription(entry, description);
    if (status.failed()) return Fault{"Could not read the name of audio output " + std::to_string(entry) + ".", status};
    controls.cmbDevices->addItem(QString::fromStdString(description));
  }

  setSoundControlsEnabled(controls, false);
  state.dxRoot.reset();  // the list stays usable on its own

  // With no output at all the list stays empty and nothing is selected;
  // Create then says that there is nothing to play on.
  if (controls.cmbDevices->count() > 0) controls.cmbDevices->setCurrentIndex(0);
  ui::setCaption(*controls.statusLine, QStringLiteral("Not Yet initialised"));

  QCoreApplication::processEvents();  // one pass over the messages waiting now
  return {};
}

void unload(AudioState& state) {
  state.soundBuffer.reset();
  state.deviceEnum.reset();
  state.soundDevice.reset();
  state.dxRoot.reset();
}

}  // namespace velmora::audio
