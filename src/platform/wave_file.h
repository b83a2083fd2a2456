// Reading a sound file into memory for a sound buffer, or in blocks for a render.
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
  // DSERR_OUTOFMEMORY: before anything is allocated when the length is exact
  // from the header, else as soon as that much has decoded.
  std::int64_t maxDecodedBytes = std::int64_t{1} << 30;  // 1 GiB
  // Time FFmpeg may take to open a file and then for each step of decoding;
  // a file that takes longer is refused as damaged.
  double decodeSeconds = 10;
};

struct DecodedWave {
  int sampleRate = 0;
  int channels = 0;  // 1 or 2 (a file of 3 to 8 channels is mixed down to stereo)
  std::int64_t frames = 0;
  std::vector<float> samples;    // interleaved, frames * channels, full scale = 1.0
  WaveFormatEx format{};         // the file's own format (PCM 8/16/24/32, float 32/64) with `channels`
  std::int32_t bufferBytes = 0;  // frames * format.nBlockAlign
  std::string layoutNote;        // "5.1 downmixed to stereo"; empty when the file's channels are kept
};

// Turns the platform's path text into a file system path: "\" is a separator.
std::string nativePath(std::string_view path);

// Reads the whole file. Fails with DSERR_FILENOTFOUND (missing, unreadable, a
// folder) or DSERR_BADFORMAT (not a sound file, corrupt or truncated header,
// no sample data, an encoding or layout that is not read, ...), with a
// reason that names the file once, says what was found and what is read;
// `out` is left untouched on failure.
//
// WAV: RIFF/RIFX/RF64 with a plain or extensible header, PCM 8 (unsigned)
// to 32 bit (any valid bits), IEEE float 32, 64 bit, mu-law, A-law, IMA
// ADPCM, MS ADPCM and GSM 6.10, 1 to 8 channels, kMinWaveRateHz to
// kMaxWaveRateHz. Only the first "fmt " chunk and the "data" chunk after it
// are read; other chunks (LIST, cue, ...) are skipped unread. A data chunk
// that claims more bytes than the file holds gives the whole frames that are
// there; one that claims less, with no chunk after its end, goes on to the
// end of the file. Other containers: FLAC, Ogg, AIFF, CAF, MP3, ... through
// libsndfile, MP4/M4A, Matroska/WebM, ASF, WavPack, Monkey's Audio, AVI and
// ADTS through FFmpeg (ffmpeg_decoder.h). Every file is read until its
// decoder ends, whatever length its header claims. Three to eight channels
// are mixed down to stereo (downmix.h). Non-finite float samples (NaN,
// infinity) are read as 0. The decoded size is limited by WaveLimits
// (DSERR_OUTOFMEMORY) and the buffer size frames * nBlockAlign must fit in
// 32 bits (DSERR_BADFORMAT); where the length is exact before decoding
// (uncompressed WAV) both are checked before anything is allocated.
Status loadWaveFile(std::string_view path, DecodedWave& out);
Status loadWaveFile(std::string_view path, DecodedWave& out, const WaveLimits& limits);

// A sound file read from its start in blocks, as the renderer reads its
// input: one decode, memory independent of the length. Every file is read
// as loadWaveFile reads it, with the same channel plan. Standard input ("-")
// may be a pipe; then the length is known only at the end.
class SoundReader {
 public:
  // Fails as loadWaveFile does, with a reason naming the file.
  static Status open(std::string_view path, std::unique_ptr<SoundReader>& out);
  ~SoundReader();
  SoundReader(const SoundReader&) = delete;
  SoundReader& operator=(const SoundReader&) = delete;

  int sampleRate() const;
  int channels() const;                   // 1 or 2 (after any downmix)
  std::int64_t frames() const;            // exact (uncompressed WAV in a file); -1: known only at the end
  std::int64_t framesHint() const;        // frames(), or else what the container claims; -1: nothing
  const std::string& layoutNote() const;  // "5.1 downmixed to stereo"; empty when the channels are kept
  const WaveFormatEx& format() const;     // the file's own format, as a sound buffer reports it
  // The opened file's device and inode number (standard input's for "-").
  std::uint64_t device() const;
  std::uint64_t inode() const;

  // Reads up to `frames` interleaved frames into `out` (full scale 1.0,
  // non-finite values as 0); fewer only at the end or on a read error.
  std::int64_t read(float* out, std::int64_t frames);
  // Why reading stopped early (a read error, a decoder that gave up); empty when it reached the end.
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
