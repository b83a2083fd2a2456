// Reading a wave file into memory for a sound buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dsound.h"

namespace velmora::ds {

struct DecodedWave {
  int sampleRate = 0;
  int channels = 0;                 // 1 or 2
  std::int64_t frames = 0;
  std::vector<float> samples;       // interleaved, frames * channels, full scale = 1.0
  WaveFormatEx format{};            // the file's own format (PCM 8/16/24/32, float 32/64)
  std::int32_t bufferBytes = 0;     // frames * format.nBlockAlign
};

// Turns the platform's path text into a file system path: "\" is a separator.
std::string nativePath(std::string_view path);

// Reads the whole file. Fails with DSERR_FILENOTFOUND (missing, unreadable, a
// folder) or DSERR_BADFORMAT (not a WAV, corrupt or truncated header, no
// sample data, more than two channels, ...), with a reason that names the
// file; `out` is left untouched on failure.
Status loadWaveFile(std::string_view path, DecodedWave& out);

}  // namespace velmora::ds
