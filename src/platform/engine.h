// Velmora's own implementation of the audio platform (platform/dsound.h):
// real output through SDL2's audio subsystem, or an offline sound system
// whose outputs exist only in memory and are pulled by the caller (tests,
// the command-line renderer). Both run the same mixer and effect code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/analyzer_tap.h"
#include "platform/dsound.h"

namespace velmora::ds {

// A sound system without hardware. Its outputs are listed like real ones;
// every device opened on it mixes into a stream that render() pulls, at the
// pace of the caller, on the caller's thread (which then plays the part of
// the audio thread).
class OfflineSystem {
 public:
  struct Options {
    std::vector<std::string> outputs{"Offline Output"};  // descriptions, entries 2..n+1
    int sampleRate = 48000;
    int blockFrames = 512;  // frames per mixer callback
    bool clip = true;       // false: the mix keeps values beyond [-1, 1] (an offline render to float)
  };
  OfflineSystem();
  explicit OfflineSystem(Options options);
  ~OfflineSystem();
  OfflineSystem(const OfflineSystem&) = delete;
  OfflineSystem& operator=(const OfflineSystem&) = delete;

  int sampleRate() const;
  int blockFrames() const;
  // Number of devices currently open on this system.
  int openDevices() const;
  // Mixes `frames` stereo frames (interleaved L R) of all open devices into
  // `out`, in mixer callbacks of blockFrames each; silence when none is open.
  void render(float* out, int frames);
  // Convenience: renders `frames` frames into a new vector.
  std::vector<float> render(int frames);

  struct Impl;
  std::shared_ptr<Impl> impl;
};

namespace engine {
class StreamSource;
}

// A buffer on `device` (one of this platform's) that plays `stream` once from
// its start, at format's rate and channel count, for the offline renderer:
// it has no size, so no position can be set, and it does not loop.
Status createStreamBuffer(DirectSound8& device, std::unique_ptr<engine::StreamSource> stream,
                          const WaveFormatEx& format, BufferDescription& desc,
                          std::shared_ptr<DirectSoundSecondaryBuffer8>& out);

// A root on the real output (SDL2).
Status createDirectX8(std::shared_ptr<DirectX8>& out);
// A root on an offline system.
Status createDirectX8(std::shared_ptr<DirectX8>& out, std::shared_ptr<OfflineSystem> offline);

// [main] The analyzer tap of a buffer of this engine, at the buffer's own
// rate, made at the first call: from the next chunk on, the buffer's sound
// before and after its effect chain is copied into it. nullptr for a buffer
// of another platform (a fake).
std::shared_ptr<AnalyzerTap> tapBuffer(DirectSoundSecondaryBuffer8& buffer);
// [main] Stops the copying into the buffer's tap.
void untapBuffer(DirectSoundSecondaryBuffer8& buffer);

}  // namespace velmora::ds
