// Which way a sound file is held for a buffer: decoded whole into memory
// when it is short, played from disk (disk_stream.h) when it is long.
//
// Short sounds stay whole: a seek is then exact at once, nothing reads the
// disk while they play, and no thread is needed. Up to kStreamAboveBytes of
// float samples (about 24 s of 44.1 kHz stereo) a whole decode takes well
// under a tenth of a second for every format read here, so choosing such a
// sound stays quick; anything longer is opened (its header read and its
// first block decoded) and streamed, whatever its length.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/wave_file.h"

namespace velmora::ds {

constexpr std::int64_t kStreamAboveBytes = std::int64_t{8} << 20;

struct OpenedSound {
  // Decoded whole: all of it. Streamed: its shape only (rate, channels, the
  // frames its header claims, format and size in bytes), no samples.
  DecodedWave wave;
  std::unique_ptr<SoundReader> reader;  // set when the sound is to be streamed
};

// Opens `path` for a buffer. Fails as loadWaveFile does, and besides for a
// sound longer than a buffer's positions can count: they are bytes of the
// file's own format in 32 bits, so at most 2 GiB of its samples (3 h 22 min
// of 16-bit stereo at 44.1 kHz); the reason gives this file's own limit.
Status openSound(std::string_view path, std::int64_t streamAboveBytes, OpenedSound& out);

// What openSound would say of `path`, with a streamed sound's first block
// decoded as a check; takes about as long whatever the length.
Status checkSound(std::string_view path, std::int64_t streamAboveBytes = kStreamAboveBytes);

}  // namespace velmora::ds
