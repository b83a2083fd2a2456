// A sound system without hardware, for tests and the command-line renderer.
// Its outputs are listed like real ones; every device opened on it mixes into
// a stream that render() pulls, at the pace of the caller, on the caller's
// thread (which then plays the part of the audio thread). A root is made on
// it with createDirectX8 (platform_objects.h); its workings are in
// offline_output.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sound_source.h"

namespace velmora::ds {

class OfflineSystem {
 public:
  struct Options {
    std::vector<std::string> outputs{"Offline Output"};  // descriptions, entries 2..n+1
    int sampleRate = 48000;
    int blockFrames = 512;  // frames per mixer callback
    bool clip = true;       // false: the mix keeps values beyond [-1, 1] (an offline render to float)
    // Sound files whose float samples take more bytes than this are played
    // from disk (sound_source.h); a render waits for what is not decoded yet.
    std::int64_t streamAboveBytes = kStreamAboveBytes;
  };
  OfflineSystem();
  explicit OfflineSystem(Options options);
  ~OfflineSystem();
  OfflineSystem(const OfflineSystem&) = delete;
  OfflineSystem& operator=(const OfflineSystem&) = delete;

  int sampleRate() const;
  int blockFrames() const;
  // [main] Number of devices currently open on this system.
  int openDevices() const;
  // [render] Mixes `frames` stereo frames (interleaved L R) of all open
  // devices into `out`, in mixer callbacks of blockFrames each; silence when
  // none is open.
  void render(float* out, int frames);
  // [render] Convenience: renders `frames` frames into a new vector.
  std::vector<float> render(int frames);

  struct Impl;
  std::shared_ptr<Impl> impl;
};

}  // namespace velmora::ds
