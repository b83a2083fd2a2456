// Decoding through FFmpeg's libraries, for the containers and codecs the
// system's libsndfile does not read: ALAC and AAC in MP4/M4A, WavPack,
// Monkey's Audio, WMA in ASF, Matroska/WebM, and the audio of AVI, MP4 and
// Matroska videos. Only the named demuxers and a list of audio decoders are
// used; FFmpeg never opens another file, runs on the caller's thread alone,
// and stops at a time limit. Its libraries are loaded on first use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/sound_decoder.h"

namespace velmora::ds::decoding {

struct FfmpegContainer {
  const char* demuxer;  // FFmpeg's name for it
  const char* name;     // as a reason names it ("MP4/M4A")
};

// The container FFmpeg is to open, told from a file's first `bytes` bytes
// (at least 16 are looked at); nullptr when it is none of them. Ogg is
// included: libsndfile reads Ogg audio first, FFmpeg the rest (video).
const FfmpegContainer* ffmpegContainerOf(const unsigned char* head, std::int64_t bytes);

// Opens `source` as `container` and finds its first audio stream. On failure
// returns false with the reason in `why` (without the file's name).
// `timeLimitSeconds` bounds the open and each later read call.
bool openFfmpeg(Source& source, const FfmpegContainer& container, double timeLimitSeconds,
                std::unique_ptr<FrameDecoder>& out, StreamShape& shape, std::string& why);

}  // namespace velmora::ds::decoding
