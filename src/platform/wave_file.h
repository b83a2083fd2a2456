// Reading a wave file into memory for a sound buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dsound.h"

namespace velmora::ds {

// Sample rates a file may have, in Hz. The mixer converts any rate in this
// range to the output's; beyond it a header is more likely damaged than real.
constexpr int kMinWaveRateHz = 1000;
constexpr int kMaxWaveRateHz = 384000;

// Guards against files that would not fit in memory.
struct WaveLimits {
  // Size of the decoded float samples, in bytes. Bigger files fail with
  // DSERR_OUTOFMEMORY before anything is allocated.
  std::int64_t maxDecodedBytes = std::int64_t{1} << 30;  // 1 GiB
};

struct DecodedWave {
  int sampleRate = 0;
  int channels = 0;  // 1 or 2
  std::int64_t frames = 0;
  std::vector<float> samples;    // interleaved, frames * channels, full scale = 1.0
  WaveFormatEx format{};         // the file's own format (PCM 8/16/24/32, float 32/64)
  std::int32_t bufferBytes = 0;  // frames * format.nBlockAlign
};

// Turns the platform's path text into a file system path: "\" is a separator.
std::string nativePath(std::string_view path);

// Reads the whole file. Fails with DSERR_FILENOTFOUND (missing, unreadable, a
// folder) or DSERR_BADFORMAT (not a WAV, corrupt or truncated header, no
// sample data, more than two channels, ...), with a reason that names the
// file; `out` is left untouched on failure.
//
// Accepted: RIFF/RIFX WAV with a plain or extensible header, PCM 8 (unsigned),
// 16, 24, 32 bit or IEEE float 32, 64 bit, 1 or 2 channels, kMinWaveRateHz to
// kMaxWaveRateHz. Only the first "fmt " chunk and the "data" chunk after it
// are read; other chunks (LIST, cue, ...) are skipped unread, and so is all
// after the data. An extensible header's channel mask is ignored. A data
// chunk that claims more bytes than the file holds gives the whole frames that
// are there. Non-finite float samples (NaN, infinity) are read as 0. The
// decoded size is limited by WaveLimits (DSERR_OUTOFMEMORY) and the buffer
// size frames * nBlockAlign must fit in 32 bits (DSERR_BADFORMAT).
Status loadWaveFile(std::string_view path, DecodedWave& out);
Status loadWaveFile(std::string_view path, DecodedWave& out, const WaveLimits& limits);

// A sound file read from its start in blocks, as the renderer reads its
// input: one decode, memory independent of the length. WAV files are read
// as loadWaveFile reads them; other containers (FLAC, Ogg Vorbis/Opus, AIFF,
// CAF, MP3, ...) as the system's libsndfile reads them. Standard input ("-")
// may be a pipe; then the length is known only at the end.
class SoundReader {
 public:
  // Fails as loadWaveFile does, with a reason naming the file.
  static Status open(std::string_view path, std::unique_ptr<SoundReader>& out);
  ~SoundReader();
  SoundReader(const SoundReader&) = delete;
  SoundReader& operator=(const SoundReader&) = delete;

  int sampleRate() const;
  int channels() const;                // 1 or 2
  std::int64_t frames() const;         // -1: not known before the end
  const WaveFormatEx& format() const;  // the file's own format, as a sound buffer reports it
  // The opened file's device and inode number (standard input's for "-").
  std::uint64_t device() const;
  std::uint64_t inode() const;

  // Reads up to `frames` interleaved frames into `out` (full scale 1.0,
  // non-finite values as 0); fewer only at the end or on a read error.
  std::int64_t read(float* out, std::int64_t frames);
  // Why reading stopped early; empty when it reached the end.
  const std::string& error() const;
  // Moves the read head to `frame` (from the start), so that the next read
  // gives the frames from there; false when this file cannot seek (a pipe, a
  // decoder that reads only forwards) or `frame` lies beyond its end, and
  // then the head is where it was or the reader is at its end.
  bool seek(std::int64_t frame);

 private:
  SoundReader();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The same decoding of a file already in memory; `name` is used in reasons.
Status decodeWave(std::span<const std::byte> bytes, std::string_view name, DecodedWave& out,
                  const WaveLimits& limits = {});

}  // namespace velmora::ds
