// The platform's objects (platform/dsound.h) as Velmora makes them: root,
// device list, device, sound buffer and effect object, on the real output
// (PipeWire's or PulseAudio's own client, or SDL2) or on an offline sound system whose outputs
// exist only in memory and are pulled by the caller (offline_system.h). Both
// run the same mixer, voices and effect chains (mixer.h, voice.h, fx_chain.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

// [main] A root on the real output (realOutputSystem() says which).
Status createDirectX8(std::shared_ptr<DirectX8>& out);
// [any] The real output a root made now plays through: "pipewire" (its own
// PipeWire client, where a PipeWire daemon answers), "pulse" (its own
// PulseAudio client, where a PulseAudio server answers or is configured
// and no PipeWire daemon answers) or "sdl" (neither). VELMORA_AUDIO names
// one; SDL_AUDIODRIVER naming a driver other than SDL's PulseAudio one
// chooses SDL.
std::string_view realOutputSystem();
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
// [main] True when a buffer plays its file from disk, the only kind that
// can stop by itself with a problem to tell.
bool bufferStreams(DirectSoundSecondaryBuffer8& buffer);

}  // namespace velmora::ds
