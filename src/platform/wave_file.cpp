// Sound file loading. The file is checked on the file system and its first
// bytes choose the decoder:
//
//   RIFF/RIFX/RF64 WAVE -> our chunk walker (findLayout) -> libsndfile, shown only the samples
//                          (raw PCM, float, mu-law, A-law) or a clean synthetic header and the
//                          samples (IMA/MS ADPCM, GSM 6.10)
//   MP4/M4A, Matroska/WebM, ASF, WavPack, Monkey's Audio, AVI, ADTS -> FFmpeg (ffmpeg_decoder.h)
//   anything else (FLAC, Ogg, AIFF, CAF, MP3, AU, W64, ...) -> libsndfile; Ogg it cannot read -> FFmpeg
//
// Every decoder gives the file's own channels; the channel plan (downmix.h)
// turns them into mono or stereo. Reading goes on until the decoder ends: a
// length a header claims is only a hint, except for WAV's uncompressed
// samples in a file, whose length is the bytes that are there. The same
// path serves a file descriptor, a pipe and a buffer in memory.
#include "platform/wave_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/downmix.h"
#include "platform/ffmpeg_decoder.h"
#include "platform/sound_decoder.h"

namespace velmora::ds {

namespace {

using decoding::MemorySource;
using decoding::Source;

// ---------------------------------------------------------------- sources

struct FileSource final : Source {
  int fd = -1;
  FileSource(int descriptor, sf_count_t bytes) : fd(descriptor) { size = bytes; }
  ~FileSource() override { ::close(fd); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  sf_count_t readAt(void* dest, sf_count_t count, sf_count_t offset) override {
    sf_count_t done = 0;
    while (done < count) {
      const ssize_t n = ::pread(fd, static_cast<char*>(dest) + done, static_cast<size_t>(count - done),
                                static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readErrno = errno;
      if (n <= 0) break;  // error, or the file shrank under us
      done += n;
    }
    return done;
  }
};

// Standard input when it is a pipe: read once, front to back. What is read
// while the file is opened (at most kKeep bytes) is kept, so that format
// detection may look at it again; reads further back fail, reads further on
// skip ahead.
struct PipeSource final : Source {
  static constexpr sf_count_t kKeep = 16 << 20;
  sf_count_t keepUpTo = kKeep;  // 0 once the file is open
  static constexpr sf_count_t kUnknownSize = sf_count_t{1} << 60;
  int fd;
  std::vector<unsigned char> kept;
  sf_count_t consumed = 0;  // bytes taken from the pipe
  bool ended = false;

  explicit PipeSource(int descriptor) : fd(descriptor) {
    size = kUnknownSize;
    unbounded = true;
  }
  ~PipeSource() override;
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;
  sf_count_t readAt(void* dest, sf_count_t count, sf_count_t offset) override {
    auto* out = static_cast<unsigned char*>(dest);
    sf_count_t done = 0;
    unsigned char skip[4096];
    while (done < count) {
      const sf_count_t at = offset + done;
      if (at < static_cast<sf_count_t>(kept.size())) {
        const sf_count_t n = std::min<sf_count_t>(count - done, static_cast<sf_count_t>(kept.size()) - at);
        std::copy_n(kept.data() + at, n, out + done);
        done += n;
        continue;
      }
      if (at < consumed || ended) break;  // behind what is kept, or past the end
      const bool skipping = at > consumed;
      unsigned char* into = skipping ? skip : out + done;
      const sf_count_t want = skipping ? std::min<sf_count_t>(sizeof skip, at - consumed) : count - done;
      const ssize_t n = ::read(fd, into, static_cast<size_t>(want));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) readErrno = errno;
        ended = true;
        size = consumed;
        break;
      }
      if (consumed == static_cast<sf_count_t>(kept.size()) && consumed < keepUpTo)
        kept.insert(kept.end(), into, into + std::min<sf_count_t>(n, keepUpTo - consumed));
      consumed += n;
      if (!skipping) done += n;
    }
    return done;
  }
};

// A stretch of another source (a WAV file's sample data), as a file of its own.
struct DataView final : Source {
  Source& file;
  sf_count_t offset;
  DataView(Source& f, sf_count_t from, sf_count_t bytes) : file(f), offset(from) {
    size = bytes;
    unbounded = f.unbounded;
  }
  sf_count_t readAt(void* dest, sf_count_t count, sf_count_t at) override {
    const sf_count_t got = file.readAt(dest, count, offset + at);
    readErrno = file.readErrno;
    if (got < count && file.unbounded) size = at + got;  // the pipe ended
    return got;
  }
};

Source& sourceOf(void* user) { return *static_cast<Source*>(user); }

sf_count_t vioLength(void* user) { return sourceOf(user).size; }

sf_count_t vioSeek(sf_count_t offset, int whence, void* user) {
  Source& s = sourceOf(user);
  if (--s.callsLeft < 0) return -1;
  if (s.unbounded && whence == SEEK_END) return -1;  // a pipe has no end to seek to
  sf_count_t base = 0;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = s.position; break;
    case SEEK_END: base = s.size; break;
    default: return -1;
  }
  // A seek past the end is allowed (reads there give nothing); before the start is not.
  if (offset < -base || offset > std::numeric_limits<sf_count_t>::max() - base) return -1;
  s.position = base + offset;
  return s.position;
}

sf_count_t vioRead(void* dest, sf_count_t count, void* user) {
  Source& s = sourceOf(user);
  if (--s.callsLeft < 0 || count <= 0 || s.position >= s.size) return 0;
  const sf_count_t wanted = std::min(count, s.size - s.position);
  const sf_count_t got = s.readAt(dest, wanted, s.position);
  s.position += got;
  return got;
}

sf_count_t vioWrite(const void*, sf_count_t, void*) { return 0; }  // read only

sf_count_t vioTell(void* user) { return sourceOf(user).position; }

// ---------------------------------------------------------------- messages

// What Velmora reads, the end of every refusal of a format.
constexpr const char* kWhatVelmoraReads =
    "Velmora reads WAV (PCM, float, mu-law, A-law, IMA or MS ADPCM, GSM 6.10), FLAC, Ogg Vorbis and Opus, MP3, "
    "AIFF, CAF, MP4/M4A (AAC, ALAC), WavPack, Monkey's Audio, WMA, Matroska/WebM and the audio of video files";

constexpr const char* kWavReads =
    "Velmora reads WAV with PCM (8 to 32 bit), float (32, 64 bit), mu-law, A-law, IMA ADPCM, MS ADPCM or GSM 6.10 "
    "data";

std::string mebibytes(std::int64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

// An operating-system error in plain words, in lower case.
std::string errnoWords(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return "no such file";
    case EACCES:
    case EPERM: return "permission denied";
    case ENAMETOOLONG: return "the name is too long";
    case ELOOP: return "too many symbolic links";
    default: break;
  }
  std::string text = std::generic_category().message(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Status badFormat(const std::string& name, const std::string& why) {
  return Status::failure(DSERR_BADFORMAT, name + ": " + why);
}

Status cannotOpen(const std::string& name, const std::string& why) {
  return Status::failure(DSERR_FILENOTFOUND, "cannot open " + name + ": " + why);
}

Status cannotRead(const std::string& name, int error) {
  return Status::failure(DSERR_FILENOTFOUND, "cannot read " + name + ": " + errnoWords(error));
}

std::string channelsReason(std::int64_t channels) {
  return std::to_string(channels) + " channels; Velmora reads 1 to " + std::to_string(kMaxFileChannels) +
         " channels (more than two are mixed down to stereo)";
}

std::string rateReason(std::int64_t rateHz) {
  return "sample rate " + std::to_string(rateHz) + " Hz; Velmora reads " + std::to_string(kMinWaveRateHz) + " to " +
         std::to_string(kMaxWaveRateHz) + " Hz";
}

// What data that is not a RIFF/RIFX WAVE file is, from its first bytes.
struct Magic {
  const char* bytes;
  int offset;
  const char* name;
};
constexpr std::array<Magic, 10> kMagics{{
    {"AIFF", 8, "AIFF"},
    {"AIFC", 8, "AIFF-C"},
    {"RF64", 0, "RF64"},
    {"BW64", 0, "BW64"},
    {"riff", 0, "Wave64"},
    {"fLaC", 0, "FLAC"},
    {"OggS", 0, "Ogg"},
    {"caff", 0, "CAF"},
    {".snd", 0, "Sun/NeXT audio"},
    {"ID3", 0, "MP3"},
}};

// The encodings of a WAV file's format tag: how libsndfile is shown them.
enum class WavPath {
  Raw,        // the samples alone, as raw data of a libsndfile subtype
  Canonical,  // a synthetic header with the format chunk, then the samples
  Refused,
};
struct WavEncoding {
  std::uint32_t tag;
  const char* name;
  WavPath path;
  int subtype;  // Canonical: what libsndfile should report; Raw: chosen by the bit depth for PCM/float
};
constexpr std::array<WavEncoding, 11> kWavTags{{
    {0x0001, "PCM", WavPath::Raw, 0},
    {0x0003, "float", WavPath::Raw, 0},
    {0x0006, "A-law", WavPath::Raw, SF_FORMAT_ALAW},
    {0x0007, "mu-law", WavPath::Raw, SF_FORMAT_ULAW},
    {0x0002, "MS ADPCM", WavPath::Canonical, SF_FORMAT_MS_ADPCM},
    {0x0011, "IMA ADPCM", WavPath::Canonical, SF_FORMAT_IMA_ADPCM},
    {0x0031, "GSM 6.10", WavPath::Canonical, SF_FORMAT_GSM610},
    {0x0050, "MPEG", WavPath::Refused, 0},
    {0x0055, "MP3", WavPath::Refused, 0},
    {0x2000, "AC-3", WavPath::Refused, 0},
    {0x0161, "WMA", WavPath::Refused, 0},
}};

const WavEncoding* wavEncoding(std::uint32_t tag) {
  for (const auto& e : kWavTags)
    if (e.tag == tag) return &e;
  return nullptr;
}

std::string encodingReason(std::uint32_t tag) {
  if (const WavEncoding* e = wavEncoding(tag)) return std::string(e->name) + " encoding inside WAV; " + kWavReads;
  char text[32];
  std::snprintf(text, sizeof text, "format tag 0x%04X", static_cast<unsigned>(tag));
  return std::string("WAV with an unknown encoding (") + text + "); " + kWavReads;
}

// ---------------------------------------------------------------- layout

// Where the parts of a RIFF/RIFX WAVE file lie, found by walking its chunks.
struct Layout {
  bool bigEndian = false;
  std::vector<unsigned char> fmt;  // the format chunk's payload (at most kMaxFmtBytes of it)
  bool extensible = false;
  std::uint32_t tag = 0;          // the encoding (an extensible header's subformat)
  std::uint32_t channelMask = 0;  // extensible only
  sf_count_t dataOffset = 0;
  sf_count_t dataBytes = 0;  // what the data chunk holds (see findLayout)
};

// MS ADPCM's coefficient table is the longest format chunk in use (256 pairs at most).
constexpr int kMaxFmtBytes = 22 + 4 * 256;

bool plausibleChunkId(const unsigned char* id) {
  return std::all_of(id, id + 4, [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
}

bool wordLikeChunkId(const unsigned char* id) {
  return std::all_of(id, id + 4, [](unsigned char c) {
    return c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

std::string chunkName(const unsigned char* id) {
  return plausibleChunkId(id) ? "the \"" + std::string(id, id + 4) + "\" chunk" : "a chunk";
}

// What data that is not RIFF WAVE is, from its first 12 bytes.
std::string notWavReason(const unsigned char* head, bool riff) {
  if (riff)
    return plausibleChunkId(head + 8) ? "a RIFF file of form \"" + std::string(head + 8, head + 12) +
                                            "\", not a WAV file; " + kWhatVelmoraReads
                                      : std::string("a RIFF file, but not a WAV file; ") + kWhatVelmoraReads;
  for (const auto& m : kMagics)
    if (std::memcmp(head + m.offset, m.bytes, std::strlen(m.bytes)) == 0)
      return std::string(m.name) + " data, not a WAV file";
  if (head[0] == 0xFF && (head[1] & 0xE0) == 0xE0) return "MPEG audio data, not a WAV file";
  return std::string("not a sound file (unknown format); ") + kWhatVelmoraReads;
}

// What data that libsndfile could not read is, from its first bytes.
std::string unreadableReason(const unsigned char* head, sf_count_t bytes, const std::string& library) {
  if (bytes >= 12)
    for (const auto& m : kMagics)
      if (std::memcmp(head + m.offset, m.bytes, std::strlen(m.bytes)) == 0)
        return std::string(m.name) + " data, damaged or not supported (libsndfile: " + library + ")";
  if (bytes >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0) return "MPEG audio data, damaged or not supported";
  return std::string("not a sound file (unknown format); ") + kWhatVelmoraReads;
}

// The length of the MPEG audio frame whose header is at `h`, or 0 when it is no valid header.
int mpegFrameBytes(const unsigned char* h) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
  const int version = (h[1] >> 3) & 3, layer = (h[1] >> 1) & 3;
  const int bitrateIndex = h[2] >> 4, rateIndex = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
  if (version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return 0;
  static constexpr int kRates[3] = {44100, 48000, 32000};
  static constexpr int kBitratesV1[3][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // layer I
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // layer II
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};     // layer III
  static constexpr int kBitratesV2[3][15] = {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
                                             {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                                             {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
  const bool v1 = version == 3;
  const int layerIndex = 3 - layer;  // 0: layer I
  const int kbps = (v1 ? kBitratesV1 : kBitratesV2)[layerIndex][bitrateIndex];
  int rate = kRates[rateIndex];
  if (version == 2) rate /= 2;
  if (version == 0) rate /= 4;
  if (layerIndex == 0) return (12 * kbps * 1000 / rate + padding) * 4;
  const int factor = layerIndex == 2 && !v1 ? 72 : 144;
  return factor * kbps * 1000 / rate + padding;
}

// Checks the format fields (`fmt` holds `bytes` of them) and fills the
// layout's encoding; returns why the file cannot be read, or an empty text.
std::string fmtReason(const unsigned char* fmt, int bytes, bool big, Layout& layout) {
  const auto u16 = [big](const unsigned char* p) -> std::uint32_t { return big ? p[0] << 8 | p[1] : p[1] << 8 | p[0]; };
  const auto u32 = [big, u16](const unsigned char* p) -> std::uint32_t {
    return big ? u16(p) << 16 | u16(p + 2) : u16(p + 2) << 16 | u16(p);
  };
  std::uint32_t tag = u16(fmt);
  const std::uint32_t channels = u16(fmt + 2), rateHz = u32(fmt + 4), blockAlign = u16(fmt + 12), bits = u16(fmt + 14);
  // Extensible: the encoding is the first two bytes of the subformat identifier.
  layout.extensible = tag == 0xFFFE;
  if (layout.extensible) {
    if (bytes < 40) return "the extensible format chunk is too short";
    tag = u16(fmt + 24);
    layout.channelMask = u32(fmt + 20);
  }
  layout.tag = tag;
  const WavEncoding* encoding = wavEncoding(tag);
  if (!encoding || encoding->path == WavPath::Refused) return encodingReason(tag);
  if (channels < 1 || channels > kMaxFileChannels) return channelsReason(channels);
  if (rateHz < kMinWaveRateHz || rateHz > kMaxWaveRateHz) return rateReason(rateHz);
  if (encoding->path == WavPath::Canonical) {
    if (layout.extensible)
      return std::string(encoding->name) + " data in an extensible header; Velmora reads " + encoding->name +
             " with a plain format chunk";
    if (blockAlign == 0) return std::string(encoding->name) + " data with a block size of 0";
    return {};
  }
  if (bits == 0) return "0 bits per sample";
  if (tag == 3 && bits != 32 && bits != 64)
    return std::to_string(bits) + "-bit float samples; Velmora reads 32 and 64 bit float";
  if (tag == 1 && bits > 32) return std::to_string(bits) + "-bit PCM samples; Velmora reads PCM of 8 to 32 bits";
  if ((tag == 6 || tag == 7) && bits != 8)
    return std::string(encoding->name) + " with " + std::to_string(bits) + " bits per sample; " + encoding->name +
           " has 8";
  return {};
}

// Walks the chunks up to the data chunk and fills `layout`; returns why the
// file cannot be read, or an empty text. Chunks other than the first "fmt "
// and "data" are skipped unread. The data is what its chunk claims, within
// the file; when a file holds more after the claimed end and no chunk
// follows there (a writer that never set the size, or stopped early), the
// data goes on to the end of the file.
std::string findLayout(Source& s, Layout& layout) {
  const auto read = [&](sf_count_t offset, unsigned char* dest, sf_count_t count) {
    return offset >= 0 && count <= s.size && offset <= s.size - count && s.readAt(dest, count, offset) == count;
  };
  unsigned char head[12] = {};
  if (!read(0, head, std::min<sf_count_t>(12, s.size))) return std::string("not a sound file (unknown format)");
  const bool big = std::memcmp(head, "RIFX", 4) == 0;
  const bool rf64 = std::memcmp(head, "RF64", 4) == 0 || std::memcmp(head, "BW64", 4) == 0;
  const bool riff = big || rf64 || std::memcmp(head, "RIFF", 4) == 0;
  if (riff && s.size < 12) return "the header is truncated";
  if (!riff || std::memcmp(head + 8, "WAVE", 4) != 0) return notWavReason(head, riff);
  layout.bigEndian = big;
  const auto u32 = [big](const unsigned char* p) -> std::uint32_t {
    return big ? std::uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]
               : std::uint32_t{p[3]} << 24 | p[2] << 16 | p[1] << 8 | p[0];
  };
  // A chunk header at `at`: an identifier and a size that a writer could have meant.
  const auto chunkAt = [&](sf_count_t at) {
    unsigned char next[8];
    if (!read(at, next, 8) || !plausibleChunkId(next)) return false;
    return wordLikeChunkId(next) || u32(next + 4) <= static_cast<std::uint64_t>(s.size - at - 8) + 1;
  };

  // Where chunks that a writer appended after the samples begin: the first
  // place in the file's last 64 KiB from which a chain of chunks ends exactly
  // at the end of the file; else the end of the file.
  const auto trailingChunksAt = [&](sf_count_t from) {
    const sf_count_t start = std::max(from, s.size - (sf_count_t{1} << 16));
    std::vector<unsigned char> tail(static_cast<std::size_t>(s.size - start));
    if (tail.size() < 8 || !read(start, tail.data(), static_cast<sf_count_t>(tail.size()))) return s.size;
    for (sf_count_t p = start; p + 8 <= s.size; ++p) {
      sf_count_t q = p;
      for (int n = 0; n < 16 && q + 8 <= s.size && wordLikeChunkId(tail.data() + (q - start)); ++n) {
        const std::uint32_t size = u32(tail.data() + (q - start) + 4);
        q += 8 + static_cast<sf_count_t>(size);
        if ((size & 1) && q < s.size) ++q;
        if (q >= s.size) break;
      }
      if (q == s.size && p + 8 <= q && wordLikeChunkId(tail.data() + (p - start))) return p;
    }
    return s.size;
  };

  constexpr int kMaxChunks = 4096;  // a header is a handful of chunks
  sf_count_t pos = 12;
  std::uint64_t ds64Data = 0;  // RF64: the data size, when its chunk says 0xFFFFFFFF
  for (int n = 0; n < kMaxChunks; ++n) {
    unsigned char chunk[8];
    if (!read(pos, chunk, 8))
      return !layout.fmt.empty() ? "no sample data (there is no data chunk)"
                                 : "the header is truncated before the format chunk";
    const std::uint32_t size = u32(chunk + 4);
    const sf_count_t payload = pos + 8;
    const bool pastEnd = !s.unbounded && size > s.size - payload;

    if (rf64 && std::memcmp(chunk, "ds64", 4) == 0 && size >= 16) {
      unsigned char sizes[16];
      if (!read(payload, sizes, 16)) return "the header is truncated in the ds64 chunk";
      ds64Data = std::uint64_t{u32(sizes + 12)} << 32 | u32(sizes + 8);
    }
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (layout.fmt.empty()) return "the sample data comes before the format chunk";
      layout.dataOffset = payload;
      std::uint64_t claimed = size;
      if (rf64 && size == 0xFFFFFFFF) claimed = ds64Data;
      // A stream written to a pipe could not say its length: all that follows.
      if (s.unbounded && (size == 0 || size == 0xFFFFFFFF) && !(rf64 && ds64Data)) claimed = ~std::uint64_t{0} >> 2;
      const auto there = static_cast<std::uint64_t>(s.size - payload);
      if (!s.unbounded && claimed < there) {
        const auto end = static_cast<sf_count_t>(payload + claimed);
        const bool justPad = (claimed & 1) && there - claimed == 1;
        if (!justPad && !chunkAt(end) && !((claimed & 1) && chunkAt(end + 1)))
          claimed = static_cast<std::uint64_t>(trailingChunksAt(end) - payload);
      }
      layout.dataBytes = static_cast<sf_count_t>(std::min<std::uint64_t>(claimed, there));
      return {};
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0 && layout.fmt.empty()) {
      if (size < 16) return "the format chunk is too short (" + std::to_string(size) + " bytes)";
      const int bytes = static_cast<int>(std::min<std::uint32_t>(size, kMaxFmtBytes));
      std::vector<unsigned char> fmt(static_cast<std::size_t>(bytes));
      if (!read(payload, fmt.data(), bytes)) return "the header is truncated in the format chunk";
      if (std::string why = fmtReason(fmt.data(), bytes, big, layout); !why.empty()) return why;
      layout.fmt = std::move(fmt);
    }
    if (pastEnd) return "the header is damaged: " + chunkName(chunk) + " runs past the end of the file";

    sf_count_t next = payload + size + (size & 1);
    // Some writers leave out the pad byte after an odd-sized chunk.
    unsigned char id[4];
    if ((size & 1) && read(next, id, 4) && !plausibleChunkId(id) && read(next - 1, id, 4) && plausibleChunkId(id))
      --next;
    pos = next;
  }
  return "the header is damaged: too many chunks before the sample data";
}

// The file as libsndfile is shown it for the block codecs: a synthetic header
// (form, the format chunk, the data chunk's header with the data's length),
// then the file's own sample bytes. libsndfile's parsers for metadata chunks
// (LIST, cue, PEAK, ...) never see the file. While libsndfile opens it, the
// samples past their first stretch read as the end, so that a pipe is not
// drained by a look past the data.
struct CanonicalView final : Source {
  Source& file;
  std::vector<unsigned char> header;
  sf_count_t dataOffset;
  bool opening = true;
  static constexpr sf_count_t kOpeningPeek = 1 << 16;

  CanonicalView(Source& f, const Layout& layout, std::uint64_t dataBytes) : file(f), dataOffset(layout.dataOffset) {
    const bool big = layout.bigEndian;
    const auto put32 = [&](std::uint64_t v) {
      for (int i = 0; i < 4; ++i) header.push_back(static_cast<unsigned char>(v >> (8 * (big ? 3 - i : i))));
    };
    const auto putId = [&](const char* id) { header.insert(header.end(), id, id + 4); };
    std::vector<unsigned char> fmt = layout.fmt;
    if (fmt.size() >= 18) {  // cbSize: no more than the bytes that are there
      const std::size_t extra = fmt.size() - 18;
      const std::size_t claimed = big ? fmt[16] << 8 | fmt[17] : fmt[17] << 8 | fmt[16];
      const std::size_t keep = std::min(extra, claimed);
      fmt.resize(18 + keep);
      fmt[big ? 16 : 17] = static_cast<unsigned char>(keep >> 8);
      fmt[big ? 17 : 16] = static_cast<unsigned char>(keep);
    }
    const std::size_t fmtBytes = fmt.size();
    putId(big ? "RIFX" : "RIFF");
    put32(4 + 8 + fmtBytes + (fmtBytes & 1) + 8 + dataBytes);
    putId("WAVE");
    putId("fmt ");
    put32(fmtBytes);
    header.insert(header.end(), fmt.begin(), fmt.end());
    if (fmtBytes & 1) header.push_back(0);
    putId("data");
    put32(dataBytes);
    size = static_cast<sf_count_t>(header.size() + dataBytes);
    unbounded = f.unbounded;
  }

  sf_count_t readAt(void* dest, sf_count_t count, sf_count_t offset) override {
    auto* out = static_cast<unsigned char*>(dest);
    const auto headerBytes = static_cast<sf_count_t>(header.size());
    sf_count_t done = 0;
    if (offset < headerBytes) {
      done = std::min(count, headerBytes - offset);
      std::copy_n(header.data() + offset, done, out);
    }
    if (done < count) {
      sf_count_t want = count - done;
      const sf_count_t at = offset + done - headerBytes;
      if (opening) want = std::clamp<sf_count_t>(kOpeningPeek - at, 0, want);
      if (want == 0) return done;
      const sf_count_t got = file.readAt(out + done, want, dataOffset + at);
      readErrno = file.readErrno;
      done += got;
    }
    return done;
  }
};

// Another source as libsndfile sees a pipe: no size and no end to seek to,
// so that a decoder reads on until the data ends instead of stopping at a
// length it estimated from the start (MP3 without a Xing/Info header).
struct StreamView final : Source {
  Source& file;
  explicit StreamView(Source& f) : file(f) {
    size = sf_count_t{1} << 60;
    unbounded = true;
  }
  sf_count_t readAt(void* dest, sf_count_t count, sf_count_t offset) override {
    if (offset >= file.size) return 0;
    const sf_count_t got = file.readAt(dest, std::min(count, file.size - offset), offset);
    readErrno = file.readErrno;
    return got;
  }
};

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

constexpr int kCallsPerStep = 1 << 17;

bool isWave(const unsigned char* head) {
  const bool riff = std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RIFX", 4) == 0 ||
                    std::memcmp(head, "RF64", 4) == 0 || std::memcmp(head, "BW64", 4) == 0;
  return riff && std::memcmp(head + 8, "WAVE", 4) == 0;
}

// The file's own format as a sound buffer reports it, for what libsndfile
// decodes: PCM at the bit depth of the samples (16 for the codecs that
// decode to 16 bit), float for float and for the lossy codecs (their
// decoders give floats).
WaveFormatEx formatOf(int subtype, int channels, int rateHz) {
  std::int16_t tag = 1, bits = 16;
  switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: bits = 8; break;
    case SF_FORMAT_PCM_24: bits = 24; break;
    case SF_FORMAT_PCM_32: bits = 32; break;
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III: tag = 3, bits = 32; break;
    case SF_FORMAT_DOUBLE: tag = 3, bits = 64; break;
    default: break;
  }
  WaveFormatEx f{};
  f.nFormatTag = tag;
  f.nChannels = static_cast<std::int16_t>(channels);
  f.lSamplesPerSec = rateHz;
  f.nBlockAlign = static_cast<std::int16_t>(channels * bits / 8);
  f.lAvgBytesPerSec = rateHz * f.nBlockAlign;
  f.nBitsPerSample = bits;
  return f;
}

std::string libraryReason() {
  std::string detail = sf_error_number(sf_error(nullptr));
  while (!detail.empty() && (detail.back() == '.' || detail.back() == '\n')) detail.pop_back();
  return detail;
}

// Each channel's speaker as libsndfile names it (CAF's and AIFF's layouts,
// among others); empty when it names none or one that has no speaker bit.
std::vector<std::uint32_t> sndfileSpeakers(SNDFILE* file, int channels) {
  std::vector<int> map(static_cast<std::size_t>(channels));
  if (sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(), static_cast<int>(map.size() * sizeof(int))) != SF_TRUE)
    return {};
  using namespace speaker;
  std::vector<std::uint32_t> speakers;
  for (int m : map) {
    std::uint32_t bit = 0;
    switch (m) {
      case SF_CHANNEL_MAP_LEFT:
      case SF_CHANNEL_MAP_FRONT_LEFT: bit = FL; break;
      case SF_CHANNEL_MAP_RIGHT:
      case SF_CHANNEL_MAP_FRONT_RIGHT: bit = FR; break;
      case SF_CHANNEL_MAP_MONO:
      case SF_CHANNEL_MAP_CENTER:
      case SF_CHANNEL_MAP_FRONT_CENTER: bit = FC; break;
      case SF_CHANNEL_MAP_REAR_CENTER: bit = BC; break;
      case SF_CHANNEL_MAP_REAR_LEFT: bit = BL; break;
      case SF_CHANNEL_MAP_REAR_RIGHT: bit = BR; break;
      case SF_CHANNEL_MAP_LFE: bit = LFE; break;
      case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER: bit = FLC; break;
      case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER: bit = FRC; break;
      case SF_CHANNEL_MAP_SIDE_LEFT: bit = SL; break;
      case SF_CHANNEL_MAP_SIDE_RIGHT: bit = SR; break;
      case SF_CHANNEL_MAP_TOP_CENTER: bit = TC; break;
      case SF_CHANNEL_MAP_TOP_FRONT_LEFT: bit = TFL; break;
      case SF_CHANNEL_MAP_TOP_FRONT_RIGHT: bit = TFR; break;
      case SF_CHANNEL_MAP_TOP_FRONT_CENTER: bit = TFC; break;
      case SF_CHANNEL_MAP_TOP_REAR_LEFT: bit = TBL; break;
      case SF_CHANNEL_MAP_TOP_REAR_RIGHT: bit = TBR; break;
      case SF_CHANNEL_MAP_TOP_REAR_CENTER: bit = TBC; break;
      default: return {};  // ambisonics, or nothing
    }
    speakers.push_back(bit);
  }
  return speakers;
}

// ---------------------------------------------------------------- decoders

// libsndfile reading a source from its start, through the views above.
class SndfileDecoder final : public decoding::FrameDecoder {
 public:
  std::vector<std::unique_ptr<Source>> views;  // what libsndfile reads, outermost last
  Source* reading = nullptr;
  std::unique_ptr<SNDFILE, SndfileCloser> file;
  SF_INFO info{};

  bool open(Source& s) {
    reading = &s;
    s.callsLeft = kCallsPerStep;
    SF_VIRTUAL_IO io{vioLength, vioSeek, vioRead, vioWrite, vioTell};
    info = SF_INFO{};
    file.reset(sf_open_virtual(&io, SFM_READ, &info, &s));
    return file != nullptr;
  }

  // Only where libsndfile lands on the very frame: its Vorbis, Opus and MPEG
  // seeks land near it, and GSM and ALAC do not seek.
  bool seek(std::int64_t frame) override {
    switch (info.format & SF_FORMAT_SUBMASK) {
      case SF_FORMAT_VORBIS:
      case SF_FORMAT_OPUS:
      case SF_FORMAT_MPEG_LAYER_I:
      case SF_FORMAT_MPEG_LAYER_II:
      case SF_FORMAT_MPEG_LAYER_III:
      case SF_FORMAT_GSM610:
      case SF_FORMAT_ALAC_16:
      case SF_FORMAT_ALAC_20:
      case SF_FORMAT_ALAC_24:
      case SF_FORMAT_ALAC_32: return false;
      default: break;
    }
    reading->callsLeft = kCallsPerStep;
    return sf_seek(file.get(), frame, SEEK_SET) == frame;
  }

  std::int64_t read(float* out, std::int64_t count) override {
    reading->callsLeft = kCallsPerStep;
    std::int64_t got = 0;
    while (got < count) {
      const sf_count_t n = sf_readf_float(file.get(), out + got * info.channels, count - got);
      if (n <= 0) break;
      got += n;
    }
    return got;
  }
};

// A sound opened for reading from its start: its decoder, what it found,
// and the plan that turns its channels into the buffer's.
struct OpenSound {
  std::unique_ptr<decoding::FrameDecoder> decoder;
  decoding::StreamShape shape;
  ChannelPlan plan;
  WaveFormatEx format{};    // as the buffer reports it: the file's, with the plan's channels
  std::vector<float> wide;  // a block of the file's channels, before the plan

  int channels() const { return plan.out; }

  // Reads up to `count` frames of plan.out channels; non-finite values become 0.
  std::int64_t readFrames(float* out, std::int64_t count) {
    constexpr std::int64_t kBlock = 4096;
    if (plan.passesUnchanged()) {
      const std::int64_t got = decoder->read(out, count);
      for (std::int64_t i = 0; i < got * plan.out; ++i)
        if (!std::isfinite(out[i])) out[i] = 0.0f;
      return got;
    }
    wide.resize(static_cast<std::size_t>(kBlock * plan.in));
    std::int64_t got = 0;
    while (got < count) {
      const std::int64_t want = std::min(kBlock, count - got);
      const std::int64_t n = decoder->read(wide.data(), want);
      for (std::int64_t i = 0; i < n * plan.in; ++i)
        if (!std::isfinite(wide[i])) wide[i] = 0.0f;
      plan.apply(wide.data(), out + got * plan.out, n);
      // Integer samples mix to at most full scale; only float rounding could carry a sum past it.
      if (format.nFormatTag == 1)
        for (std::int64_t i = got * plan.out; i < (got + n) * plan.out; ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
      got += n;
      if (n < want) break;
    }
    return got;
  }
};

void finish(OpenSound& sound) {
  const decoding::StreamShape& s = sound.shape;
  sound.plan = static_cast<int>(s.speakers.size()) == s.channels ? planSpeakers(s.speakers)
                                                                 : planChannels(s.channels, s.channelMask, s.order);
  sound.format = s.format;
  sound.format.nChannels = static_cast<std::int16_t>(sound.plan.out);
  sound.format.nBlockAlign = static_cast<std::int16_t>(sound.plan.out * s.format.nBitsPerSample / 8);
  sound.format.lAvgBytesPerSec = s.rateHz * sound.format.nBlockAlign;
}

Status openWav(Source& source, const std::string& name, OpenSound& sound) {
  Layout layout;
  const std::string why = findLayout(source, layout);
  if (source.readErrno) return cannotRead(name, source.readErrno);
  if (!why.empty()) return badFormat(name, why);
  if (layout.dataBytes == 0) return badFormat(name, "no sample data");
  const bool big = layout.bigEndian;
  const auto u16 = [&](int at) {
    return big ? layout.fmt[at] << 8 | layout.fmt[at + 1] : layout.fmt[at + 1] << 8 | layout.fmt[at];
  };
  const int channels = u16(2), bits = u16(14);
  const auto high = static_cast<unsigned>(big ? u16(4) : u16(6)), low = static_cast<unsigned>(big ? u16(6) : u16(4));
  const int rateHz = static_cast<int>(high << 16 | low);
  const WavEncoding& encoding = *wavEncoding(layout.tag);
  auto d = std::make_unique<SndfileDecoder>();
  decoding::StreamShape& shape = sound.shape;
  shape.rateHz = rateHz;
  shape.channels = channels;
  shape.channelMask = layout.channelMask;
  shape.order = decoding::ChannelOrder::Wave;

  // Uncompressed samples: the subtype follows from the bit depth, the length from the bytes.
  const bool uncompressed = encoding.path == WavPath::Raw;
  const int bytes = (bits + 7) / 8;
  const int subtype = encoding.subtype  ? encoding.subtype
                      : layout.tag == 3 ? (bits == 64 ? SF_FORMAT_DOUBLE : SF_FORMAT_FLOAT)
                      : bytes == 1      ? SF_FORMAT_PCM_U8
                      : bytes == 2      ? SF_FORMAT_PCM_16
                      : bytes == 3      ? SF_FORMAT_PCM_24
                                        : SF_FORMAT_PCM_32;
  if (uncompressed && !source.unbounded) {
    const std::int64_t blockAlign = std::int64_t{channels} * (encoding.subtype ? 1 : bytes);
    shape.frames = layout.dataBytes / blockAlign;
    if (shape.frames == 0) return badFormat(name, "no sample data");
  }
  shape.framesHint = shape.frames;
  shape.format = formatOf(subtype, channels, rateHz);
  if (!encoding.subtype) shape.format.nFormatTag = static_cast<std::int16_t>(layout.tag);

  // libsndfile reads raw samples of its own byte order only as little-endian
  // here; big-endian (RIFX) files and the block codecs go through a header.
  if (uncompressed && !big) {
    d->views.push_back(std::make_unique<DataView>(source, layout.dataOffset, layout.dataBytes));
    Source& view = *d->views.back();
    d->info.format = SF_FORMAT_RAW | subtype | SF_ENDIAN_LITTLE;
    d->info.channels = channels;
    d->info.samplerate = rateHz;
    view.callsLeft = kCallsPerStep;
    d->reading = &view;
    SF_VIRTUAL_IO io{vioLength, vioSeek, vioRead, vioWrite, vioTell};
    d->file.reset(sf_open_virtual(&io, SFM_READ, &d->info, &view));
    if (!d->file) return badFormat(name, "damaged or unsupported WAV file (libsndfile: " + libraryReason() + ")");
  } else {
    // A header holds at most 4 GiB of data; the rest of a longer pipe is not read.
    const auto dataBytes = static_cast<std::uint64_t>(std::min<sf_count_t>(layout.dataBytes, 0xFFFFFF00));
    auto view = std::make_unique<CanonicalView>(source, layout, dataBytes);
    CanonicalView& canonical = *view;
    d->views.push_back(std::move(view));
    const bool opened = d->open(canonical);
    canonical.opening = false;
    if (canonical.readErrno) return cannotRead(name, canonical.readErrno);
    if (!opened)
      return badFormat(name, std::string(encoding.name) +
                                 " data inside WAV, damaged or not supported (libsndfile: " + libraryReason() + ")");
    // The format chunk was checked already; libsndfile's reading of it is checked again here.
    if ((d->info.format & SF_FORMAT_SUBMASK) != subtype || d->info.channels != channels || d->info.samplerate != rateHz)
      return badFormat(name, std::string(encoding.name) + " data inside WAV that libsndfile reads otherwise");
    if (!uncompressed) shape.framesHint = d->info.frames > 0 && d->info.frames < SF_COUNT_MAX / 2 ? d->info.frames : -1;
  }
  sound.decoder = std::move(d);
  return Status::success();
}

Status openWithFfmpeg(Source& source, const std::string& name, const decoding::FfmpegContainer& container,
                      double seconds, OpenSound& sound) {
  std::string why;
  if (!decoding::openFfmpeg(source, container, seconds, sound.decoder, sound.shape, why)) {
    if (source.readErrno) return cannotRead(name, source.readErrno);
    return badFormat(name, why + "; " + kWhatVelmoraReads);
  }
  const decoding::StreamShape& s = sound.shape;
  if (s.channels < 1 || s.channels > kMaxFileChannels) return badFormat(name, channelsReason(s.channels));
  if (s.rateHz < kMinWaveRateHz || s.rateHz > kMaxWaveRateHz) return badFormat(name, rateReason(s.rateHz));
  return Status::success();
}

// Opens whatever `source` holds for reading from its start; `sound` is complete on success.
Status openSound(Source& source, const std::string& name, const WaveLimits& limits, OpenSound& sound) {
  if (source.size == 0) return badFormat(name, "the file is empty");
  unsigned char head[16] = {};
  const sf_count_t headBytes = source.readAt(head, std::min<sf_count_t>(16, source.size), 0);
  if (source.readErrno) return cannotRead(name, source.readErrno);

  const bool riffLike = headBytes >= 4 && (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RIFX", 4) == 0 ||
                                           std::memcmp(head, "RF64", 4) == 0 || std::memcmp(head, "BW64", 4) == 0);
  if ((headBytes >= 12 && isWave(head)) || (riffLike && headBytes < 12)) {
    if (const Status s = openWav(source, name, sound); s.failed()) return s;
    finish(sound);
    return Status::success();
  }
  if (headBytes >= 12 && (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RIFX", 4) == 0) &&
      std::memcmp(head + 8, "AVI ", 4) != 0)
    return badFormat(name, notWavReason(head, true));

  const decoding::FfmpegContainer* other = decoding::ffmpegContainerOf(head, headBytes);
  const bool ogg = headBytes >= 4 && std::memcmp(head, "OggS", 4) == 0;
  if (other && !ogg) {
    if (const Status s = openWithFfmpeg(source, name, *other, limits.decodeSeconds, sound); s.failed()) return s;
    finish(sound);
    return Status::success();
  }

  // Bare MPEG audio (no ID3 tag) is taken only when two frames follow each
  // other: the decoder below libsndfile prints its complaints about
  // anything else on standard error.
  if (headBytes >= 4 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0) {
    const int first = mpegFrameBytes(head);
    unsigned char next[4] = {};
    if (first == 0 || first > source.size - 4 || source.readAt(next, 4, first) != 4 || mpegFrameBytes(next) == 0)
      return badFormat(name, unreadableReason(head, headBytes, ""));
  }
  auto d = std::make_unique<SndfileDecoder>();
  bool opened = d->open(source);
  if (source.readErrno) return cannotRead(name, source.readErrno);
  if (!opened) {
    if (ogg && other) {  // Ogg that libsndfile does not read: a video's, or a codec of its own
      if (const Status s = openWithFfmpeg(source, name, *other, limits.decodeSeconds, sound); s.failed()) return s;
      finish(sound);
      return Status::success();
    }
    return badFormat(name, unreadableReason(head, headBytes, libraryReason()));
  }
  int major = d->info.format & SF_FORMAT_TYPEMASK;
  // WAV chunks are walked here only (the library hangs on some crafted ones).
  if (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64)
    return badFormat(name, "a damaged WAV file");
  if (major == SF_FORMAT_MPEG && !source.unbounded) {
    // Its length is an estimate from the first frame: read it as a stream.
    d = std::make_unique<SndfileDecoder>();
    d->views.push_back(std::make_unique<StreamView>(source));
    opened = d->open(*d->views.back());
    if (source.readErrno) return cannotRead(name, source.readErrno);
    if (!opened) return badFormat(name, unreadableReason(head, headBytes, libraryReason()));
    major = d->info.format & SF_FORMAT_TYPEMASK;
  }
  const SF_INFO& info = d->info;
  if (info.channels < 1 || info.channels > kMaxFileChannels) return badFormat(name, channelsReason(info.channels));
  if (info.samplerate < kMinWaveRateHz || info.samplerate > kMaxWaveRateHz)
    return badFormat(name, rateReason(info.samplerate));
  decoding::StreamShape& shape = sound.shape;
  shape.rateHz = info.samplerate;
  shape.channels = info.channels;
  shape.order = major == SF_FORMAT_OGG && (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_FLAC
                    ? decoding::ChannelOrder::Vorbis
                    : decoding::ChannelOrder::Wave;
  shape.framesHint = info.frames > 0 && info.frames < SF_COUNT_MAX / 2 ? info.frames : -1;
  shape.format = formatOf(info.format & SF_FORMAT_SUBMASK, info.channels, info.samplerate);
  if (info.channels > 2) shape.speakers = sndfileSpeakers(d->file.get(), info.channels);
  sound.decoder = std::move(d);
  finish(sound);
  return Status::success();
}

// Reads the whole of `source` into `out`; `out` changes only on success.
// Memory grows with what really decodes: the limits are checked against
// exact lengths before anything is allocated, and against what has been
// decoded as it goes; a claimed length only sizes the first reservation, as
// far as the file's size makes it plausible.
Status decode(Source& source, const std::string& name, const WaveLimits& limits, DecodedWave& out) {
  OpenSound sound;
  if (const Status s = openSound(source, name, limits, sound); s.failed()) return s;
  const int channels = sound.channels();
  const int blockAlign = sound.format.nBlockAlign;
  const auto bufferLimitFrames = std::numeric_limits<std::int32_t>::max() / blockAlign;
  const std::int64_t limitFrames = limits.maxDecodedBytes / (channels * static_cast<std::int64_t>(sizeof(float)));
  const auto tooBig = [&](std::int64_t frames) {
    return badFormat(name,
                     "the sample data is " + mebibytes(frames * blockAlign) + "; a sound buffer holds at most 2 GiB");
  };
  const auto tooMuch = [&](std::int64_t frames, bool atLeast) {
    return Status::failure(DSERR_OUTOFMEMORY,
                           name + ": decoding needs " + (atLeast ? "more than " : "") +
                               mebibytes(frames * channels * static_cast<std::int64_t>(sizeof(float))) + "; at most " +
                               mebibytes(limits.maxDecodedBytes) + " can be loaded");
  };
  const std::int64_t exact = sound.shape.frames;
  if (exact > bufferLimitFrames) return tooBig(exact);
  if (exact > limitFrames) return tooMuch(exact, false);

  constexpr std::int64_t kPlausibleExpansion = 64;  // decoded float bytes per file byte, generously
  const std::int64_t plausible =
      source.unbounded ? 0
                       : (source.size * kPlausibleExpansion + (1 << 20)) / (4 * static_cast<std::int64_t>(channels));
  const std::int64_t hint = exact >= 0 ? exact : sound.shape.framesHint;
  DecodedWave wave;
  wave.samples.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(
                           std::min(hint, plausible), 0, std::min<std::int64_t>(limitFrames, bufferLimitFrames))) *
                       static_cast<std::size_t>(channels));
  constexpr std::int64_t kStep = 1 << 15;
  std::int64_t got = 0;
  for (;;) {
    const std::int64_t want = exact >= 0 ? std::min(kStep, exact - got) : kStep;
    if (want <= 0) break;
    if (got + want > limitFrames + kStep || got > limitFrames) return tooMuch(got, true);
    if (got > bufferLimitFrames) return tooBig(got);
    wave.samples.resize(static_cast<std::size_t>(got + want) * static_cast<std::size_t>(channels));
    const std::int64_t n = sound.readFrames(wave.samples.data() + got * channels, want);
    got += n;
    if (n < want) break;
  }
  if (source.readErrno) return cannotRead(name, source.readErrno);
  // A decoder that gave up (its time limit, data that decodes to nothing) refuses the file, as a render does.
  if (const std::string& why = sound.decoder->failure(); !why.empty()) return badFormat(name, why);
  if (got > limitFrames) return tooMuch(got, true);
  if (got > bufferLimitFrames) return tooBig(got);
  if (got == 0) return badFormat(name, "no sample data");
  wave.samples.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(channels));
  if (wave.samples.capacity() > wave.samples.size() + wave.samples.size() / 8) wave.samples.shrink_to_fit();
  wave.sampleRate = sound.shape.rateHz;
  wave.channels = channels;
  wave.frames = got;
  wave.format = sound.format;
  wave.bufferBytes = static_cast<std::int32_t>(got * blockAlign);
  wave.layoutNote = sound.plan.note;
  out = std::move(wave);
  return Status::success();
}

// Runs `body`, turning an allocation failure into DSERR_OUTOFMEMORY.
template <class Body>
Status guardMemory(const std::string& name, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Status::failure(DSERR_OUTOFMEMORY, name + ": not enough memory to load it");
  } catch (const std::length_error&) {
    return Status::failure(DSERR_OUTOFMEMORY, name + ": too big to load");
  }
}

}  // namespace

std::string nativePath(std::string_view path) {
  std::string result(path);
  std::replace(result.begin(), result.end(), '\\', '/');
  return result;
}

Status loadWaveFile(std::string_view path, DecodedWave& out) { return loadWaveFile(path, out, WaveLimits{}); }

Status loadWaveFile(std::string_view path, DecodedWave& out, const WaveLimits& limits) {
  const std::string name = nativePath(path);
  if (name.empty()) return Status::failure(DSERR_FILENOTFOUND, "cannot open the wave file: no file name given");
  if (name.find('\0') != std::string::npos) return cannotOpen(name, "no such file");

  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return cannotOpen(name, errnoWords(errno));
  if (S_ISDIR(st.st_mode)) return cannotOpen(name, "it is a folder");
  if (!S_ISREG(st.st_mode)) return cannotOpen(name, "not a regular file");

  // O_NONBLOCK: should the path have been swapped for a pipe since stat, open does not wait.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return cannotOpen(name, errnoWords(errno));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return cannotOpen(name, "not a regular file");
  }

  return guardMemory(name, [&] {
    FileSource source(fd, static_cast<sf_count_t>(st.st_size));
    return decode(source, name, limits, out);
  });
}

struct SoundReader::Impl {
  std::string name;
  std::unique_ptr<Source> source;
  OpenSound sound;
  struct stat identity {};
  std::string error;
};

SoundReader::SoundReader() : impl_(std::make_unique<Impl>()) {}
SoundReader::~SoundReader() = default;

Status SoundReader::open(std::string_view path, std::unique_ptr<SoundReader>& out) {
  std::unique_ptr<SoundReader> reader(new SoundReader);
  Impl& r = *reader->impl_;
  const bool standardInput = path == "-";
  r.name = standardInput ? "standard input" : nativePath(path);
  const std::string& name = r.name;
  if (name.empty()) return Status::failure(DSERR_FILENOTFOUND, "cannot open the sound file: no file name given");
  if (name.find('\0') != std::string::npos) return cannotOpen(name, "no such file");
  int fd = -1;
  if (standardInput) {
    fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return cannotOpen(name, errnoWords(errno));
  } else {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return cannotOpen(name, errnoWords(errno));
    if (S_ISDIR(st.st_mode)) return cannotOpen(name, "it is a folder");
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return cannotOpen(name, errnoWords(errno));
  }
  if (::fstat(fd, &r.identity) != 0 || S_ISDIR(r.identity.st_mode)) {
    ::close(fd);
    return cannotOpen(name, "it is a folder");
  }
  return guardMemory(name, [&] {
    if (S_ISREG(r.identity.st_mode))
      r.source = std::make_unique<FileSource>(fd, static_cast<sf_count_t>(r.identity.st_size));
    else
      r.source = std::make_unique<PipeSource>(fd);
    if (const Status s = openSound(*r.source, name, WaveLimits{}, r.sound); s.failed()) return s;
    if (auto* pipe = dynamic_cast<PipeSource*>(r.source.get())) pipe->keepUpTo = 0;  // streaming from here on
    out = std::move(reader);
    return Status::success();
  });
}

PipeSource::~PipeSource() { ::close(fd); }

int SoundReader::sampleRate() const { return impl_->sound.shape.rateHz; }
int SoundReader::channels() const { return impl_->sound.channels(); }
std::int64_t SoundReader::frames() const { return impl_->sound.shape.frames; }
std::int64_t SoundReader::framesHint() const {
  const auto& s = impl_->sound.shape;
  return s.frames >= 0 ? s.frames : s.framesHint;
}
const WaveFormatEx& SoundReader::format() const { return impl_->sound.format; }
const std::string& SoundReader::layoutNote() const { return impl_->sound.plan.note; }
std::uint64_t SoundReader::device() const { return impl_->identity.st_dev; }
std::uint64_t SoundReader::inode() const { return impl_->identity.st_ino; }
const std::string& SoundReader::error() const { return impl_->error; }

std::int64_t SoundReader::read(float* out, std::int64_t frames) {
  Impl& r = *impl_;
  if (!r.error.empty() || frames <= 0) return 0;
  const std::int64_t got = r.sound.readFrames(out, frames);
  if (r.source->readErrno) {
    r.error = "cannot read " + r.name + ": " + errnoWords(r.source->readErrno);
    return 0;
  }
  if (got < frames && !r.sound.decoder->failure().empty()) r.error = r.name + ": " + r.sound.decoder->failure();
  return got;
}

bool SoundReader::seek(std::int64_t frame) {
  Impl& r = *impl_;
  if (!r.error.empty() || frame < 0 || r.source->unbounded) return false;
  const bool moved = r.sound.decoder->seek(frame);
  if (r.source->readErrno) {
    r.error = "cannot read " + r.name + ": " + errnoWords(r.source->readErrno);
    return false;
  }
  return moved;
}

Status decodeWave(std::span<const std::byte> bytes, std::string_view name, DecodedWave& out, const WaveLimits& limits) {
  const std::string text(name);
  return guardMemory(text, [&] {
    MemorySource source(bytes);
    return decode(source, text, limits, out);
  });
}

}  // namespace velmora::ds
