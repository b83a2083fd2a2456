// The parts a sound file's decoders share inside the loader: the byte source
// they read, and what every decoder gives (interleaved float frames of the
// file's own channels). wave_file.cpp chooses the decoder and turns its
// channels into mono or stereo; nothing outside the loader uses this header
// (the fuzz harnesses do, to reach one decoder directly).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/dsound.h"

namespace velmora::ds::decoding {

// A read-only byte source. Reads never go past `size`; an operating-system
// read error is kept for the reason.
struct Source {
  std::int64_t size = 0;
  std::int64_t position = 0;
  int readErrno = 0;
  bool unbounded = false;  // a pipe: its size is not known until its end
  // Calls a library may make for one open or read before it is cut off: a
  // parser that loops on a damaged header then sees the end of the file.
  int callsLeft = std::numeric_limits<int>::max();
  virtual ~Source() = default;
  // Reads up to `count` bytes at `offset` (within the size); returns the count read.
  virtual std::int64_t readAt(void* dest, std::int64_t count, std::int64_t offset) = 0;
};

struct MemorySource final : Source {
  std::span<const std::byte> bytes;
  explicit MemorySource(std::span<const std::byte> b) : bytes(b) { size = static_cast<std::int64_t>(b.size()); }
  std::int64_t readAt(void* dest, std::int64_t count, std::int64_t offset) override {
    std::copy_n(bytes.data() + offset, count, static_cast<std::byte*>(dest));
    return count;
  }
};

// Where the channels of a file lie, as far as the file says.
enum class ChannelOrder {
  Wave,    // WAVE_FORMAT_EXTENSIBLE's speaker order (also FLAC's, AIFF's, FFmpeg's native order)
  Vorbis,  // Ogg Vorbis and Opus: centre second, LFE last
};

// What a decoder found, before any frame is read.
struct StreamShape {
  int rateHz = 0;
  int channels = 0;                     // the file's own, 1 to 8
  std::uint32_t channelMask = 0;        // speaker bits of WAVE_FORMAT_EXTENSIBLE; 0: not given
  std::vector<std::uint32_t> speakers;  // or each channel's speaker bit, when the container names them
  ChannelOrder order = ChannelOrder::Wave;
  WaveFormatEx format{};         // the file's own format as a sound buffer reports it (before any downmix)
  std::int64_t frames = -1;      // exact before reading (PCM from a file of known size); -1 otherwise
  std::int64_t framesHint = -1;  // what the container claims or estimates; -1: nothing
};

// Decodes a stream from its start into interleaved float frames of
// StreamShape::channels channels, full scale 1.0.
class FrameDecoder {
 public:
  virtual ~FrameDecoder() = default;
  // Up to `count` frames; fewer only at the end or when decoding stopped.
  virtual std::int64_t read(float* out, std::int64_t count) = 0;
  // Moves to `frame` from the start, so that the next read gives the frames
  // from there; false when this decoder cannot (it reads only forwards).
  virtual bool seek(std::int64_t /*frame*/) { return false; }
  // Why decoding stopped before the end (the time limit, damage); empty otherwise.
  const std::string& failure() const { return failure_; }

 protected:
  std::string failure_;
};

}  // namespace velmora::ds::decoding
