// The platform's objects (platform/dsound.h) as Velmora makes them: root,
// device list, device, sound buffer and effect object, on the real output
// through SDL2's audio subsystem or on an offline sound system whose outputs
// exist only in memory and are pulled by the caller (offline_system.h). Both
// run the same mixer, voices and effect chains (mixer.h, voice.h, fx_chain.h).
#pragma once

#include <memory>
#include <string>

#include "platform/analyzer_tap.h"
#include "platform/dsound.h"
#include "platform/offline_system.h"

namespace velmora::ds {

namespace engine {
class StreamSource;
}

// [main] A buffer on `device` (one of this platform's) that plays `stream`
// once from its start, at format's rate and channel count, for the offline
// renderer: it has no size, so no position can be set, and it does not loop.
Status createStreamBuffer(DirectSound8& device, std::unique_ptr<engine::StreamSource> stream,
                          const WaveFormatEx& format, BufferDescription& desc,
                          std::shared_ptr<DirectSoundSecondaryBuffer8>& out);

// [main] A root on the real output (SDL2).
Status createDirectX8(std::shared_ptr<DirectX8>& out);
// [main] A root on an offline system.
Status createDirectX8(std::shared_ptr<DirectX8>& out, std::shared_ptr<OfflineSystem> offline);

// [main] The analyzer tap of a buffer of this platform, at the buffer's own
// rate, made at the first call: from the next chunk on, the buffer's sound
// before and after its effect chain is copied into it. nullptr for a buffer
// of another platform (a fake).
std::shared_ptr<AnalyzerTap> tapBuffer(DirectSoundSecondaryBuffer8& buffer);
// [main] Stops the copying into the buffer's tap.
void untapBuffer(DirectSoundSecondaryBuffer8& buffer);

// [main] Compare: while `dry` is set, the buffer plays its sound before the
// effect chain, times the dry gain, in place of the chain's output; the
// switch cross-fades over engine::kCompareFadeMs. The chain runs on beneath
// it, and the tap still gets the chain's output as "wet". Nothing for a
// buffer of another platform.
void compareDry(DirectSoundSecondaryBuffer8& buffer, bool dry);
// [main] The dry sound's linear gain while comparing (1 at first); a change
// is ramped to across one chunk.
void setDryGain(DirectSoundSecondaryBuffer8& buffer, float gain);
// [main] Why a buffer that plays its file from disk stopped (the file was
// removed, replaced, changed or could not be read), once it has; empty
// while it plays, for a sound held whole, and for a buffer of another platform.
std::string bufferProblem(DirectSoundSecondaryBuffer8& buffer);

}  // namespace velmora::ds
