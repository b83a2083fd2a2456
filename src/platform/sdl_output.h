// Real output through SDL2's audio subsystem (SDL video is never used).
//
// Outputs are listed as the active SDL driver reports them, by description;
// an output is opened as float32 stereo with about 512-frame callbacks, at
// the rate SDL reports for it, and SDL's audio thread pulls the mixer.
#pragma once

#include <memory>

#include "platform/output.h"

namespace velmora::ds::engine {

// Starts SDL's audio subsystem (once more; SDL counts) for as long as the
// backend and any output opened through it live.
std::shared_ptr<Backend> makeSdlBackend();

}  // namespace velmora::ds::engine
