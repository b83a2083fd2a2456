// The window's record of its audio objects.
//
// Invariants whenever no handler runs:
//  - soundLoaded implies dxRoot, soundDevice and soundBuffer are set;
//  - !soundLoaded implies soundBuffer is empty;
//  - deviceEnum is set from the end of Load until Unload;
//  - dxRoot is empty from the end of Load until the first Create.
#pragma once

#include <memory>

#include "platform/dsound.h"

namespace velmora::audio {

struct AudioState {
  std::shared_ptr<ds::DirectX8> dxRoot;
  std::shared_ptr<ds::DirectSound8> soundDevice;
  std::shared_ptr<ds::DirectSoundSecondaryBuffer8> soundBuffer;
  std::shared_ptr<ds::DirectSoundEnum8> deviceEnum;
  bool soundLoaded = false;
};

}  // namespace velmora::audio
