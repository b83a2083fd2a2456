// Wave file loading. The file is checked on the file system, its chunks are
// walked here (only RIFF/RIFX WAVE with PCM or float samples goes on), and
// libsndfile decodes the samples through a virtual file that holds just a
// minimal header and the file's sample bytes. The same path serves a file
// descriptor and a buffer in memory.
//
//   file or memory -> findLayout (fmt, data) -> CanonicalView -> libsndfile -> float samples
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

namespace velmora::ds {

namespace {

// ---------------------------------------------------------------- sources

// A read-only byte source behind libsndfile's virtual file calls. Reads never
// go past `size`; an operating-system read error is kept for the reason.
struct Source {
  sf_count_t size = 0;
  sf_count_t position = 0;
  int readErrno = 0;
  bool unbounded = false;  // a pipe: its size is not known until its end
  // Calls libsndfile may make for one open or read before it is cut off: a
  // parser that loops on a damaged header then sees the end of the file.
  int callsLeft = std::numeric_limits<int>::max();
  virtual ~Source() = default;
  // Reads up to `count` bytes at `offset` (within the size); returns the count read.
  virtual sf_count_t readAt(void* dest, sf_count_t count, sf_count_t offset) = 0;
};

struct MemorySource final : Source {
  std::span<const std::byte> bytes;
  explicit MemorySource(std::span<const std::byte> b) : bytes(b) { size = static_cast<sf_count_t>(b.size()); }
  sf_count_t readAt(void* dest, sf_count_t count, sf_count_t offset) override {
    std::copy_n(bytes.data() + offset, count, static_cast<std::byte*>(dest));
    return count;
  }
};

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

// ---------------------------------------------------------------- formats

// The encodings that can be played: libsndfile subtype -> the file's own format.
struct Encoding {
  int subtype;
  std::int16_t formatTag;  // 1 PCM, 3 IEEE float
  std::int16_t bits;
};
constexpr std::array<Encoding, 6> kEncodings{{
    {SF_FORMAT_PCM_U8, 1, 8},
    {SF_FORMAT_PCM_16, 1, 16},
    {SF_FORMAT_PCM_24, 1, 24},
    {SF_FORMAT_PCM_32, 1, 32},
    {SF_FORMAT_FLOAT, 3, 32},
    {SF_FORMAT_DOUBLE, 3, 64},
}};

const Encoding* findEncoding(int subtype) {
  for (const auto& e : kEncodings)
    if (e.subtype == subtype) return &e;
  return nullptr;
}

// libsndfile's name of a major format or subtype ("AIFF (Apple/SGI)", "U-Law").
std::string formatName(int format) {
  SF_FORMAT_INFO info{};
  info.format = format;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) return info.name;
  return "unknown";
}

std::string mebibytes(std::int64_t bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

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
  return std::to_string(channels) + " channels; only mono and stereo can be played";
}

std::string rateReason(std::int64_t rateHz) {
  return "sample rate " + std::to_string(rateHz) + " Hz; only " + std::to_string(kMinWaveRateHz) + " to " +
         std::to_string(kMaxWaveRateHz) + " Hz can be played";
}

constexpr const char* kPlayableEncodings = "only PCM (8, 16, 24, 32 bit) and float (32, 64 bit) can be played";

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

// The names of the format tags that are not played (the wave's encoding).
struct TagName {
  std::uint32_t tag;
  const char* name;
};
constexpr std::array<TagName, 8> kTagNames{{
    {0x0002, "MS ADPCM"},
    {0x0006, "A-law"},
    {0x0007, "mu-law"},
    {0x0011, "IMA ADPCM"},
    {0x0031, "GSM 6.10"},
    {0x0050, "MPEG"},
    {0x0055, "MP3"},
    {0x2000, "AC-3"},
}};

std::string encodingReason(std::uint32_t tag) {
  for (const auto& t : kTagNames)
    if (t.tag == tag) return std::string(t.name) + " encoding; " + kPlayableEncodings;
  char text[32];
  std::snprintf(text, sizeof text, "format tag 0x%04X", static_cast<unsigned>(tag));
  return std::string("unknown encoding (") + text + "); " + kPlayableEncodings;
}

// ---------------------------------------------------------------- layout

// Where the parts of a RIFF/RIFX WAVE file lie, found by walking its chunks.
struct Layout {
  bool bigEndian = false;
  std::array<unsigned char, 40> fmt{};  // the format fields: 16 bytes, or 40 for an extensible header
  int fmtBytes = 0;
  sf_count_t dataOffset = 0;
  sf_count_t dataBytes = 0;  // what the data chunk claims, clipped to the end of the file
};

bool plausibleChunkId(const unsigned char* id) {
  return std::all_of(id, id + 4, [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
}

std::string chunkName(const unsigned char* id) {
  return plausibleChunkId(id) ? "the \"" + std::string(id, id + 4) + "\" chunk" : "a chunk";
}

// What data that is not RIFF WAVE is, from its first 12 bytes.
std::string notWavReason(const unsigned char* head, bool riff) {
  if (riff)
    return plausibleChunkId(head + 8)
               ? "a RIFF file of form \"" + std::string(head + 8, head + 12) + "\", not a WAV file"
               : "a RIFF file, but not a WAV file";
  for (const auto& m : kMagics)
    if (std::memcmp(head + m.offset, m.bytes, std::strlen(m.bytes)) == 0)
      return std::string(m.name) + " data, not a WAV file";
  if (head[0] == 0xFF && (head[1] & 0xE0) == 0xE0) return "MPEG audio data, not a WAV file";
  return "not a sound file (unknown format)";
}

// What data that libsndfile could not read is, from its first bytes.
std::string unreadableReason(const unsigned char* head, sf_count_t bytes, const std::string& library) {
  if (bytes >= 12)
    for (const auto& m : kMagics)
      if (std::memcmp(head + m.offset, m.bytes, std::strlen(m.bytes)) == 0)
        return std::string(m.name) + " data, damaged or not supported (libsndfile: " + library + ")";
  if (bytes >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0) return "MPEG audio data, damaged or not supported";
  return "not a sound file (unknown format)";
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

// Checks the format fields (`fmt` holds `bytes` of them); empty when they can be played.
std::string fmtReason(const unsigned char* fmt, int bytes, bool big) {
  const auto u16 = [big](const unsigned char* p) -> std::uint32_t { return big ? p[0] << 8 | p[1] : p[1] << 8 | p[0]; };
  const auto u32 = [big, u16](const unsigned char* p) -> std::uint32_t {
    return big ? u16(p) << 16 | u16(p + 2) : u16(p + 2) << 16 | u16(p);
  };
  std::uint32_t tag = u16(fmt);
  const std::uint32_t channels = u16(fmt + 2), rateHz = u32(fmt + 4), bits = u16(fmt + 14);
  // Extensible: the encoding is the first two bytes of the subformat identifier.
  if (tag == 0xFFFE) {
    if (bytes < 40) return "the extensible format chunk is too short";
    tag = u16(fmt + 24);
  }
  if (tag != 1 && tag != 3) return encodingReason(tag);
  if (channels < 1 || channels > 2) return channelsReason(channels);
  if (rateHz < kMinWaveRateHz || rateHz > kMaxWaveRateHz) return rateReason(rateHz);
  if (bits == 0) return "0 bits per sample";
  if (tag == 3 && bits != 32 && bits != 64)
    return std::to_string(bits) + "-bit float samples; only 32 and 64 bit float can be played";
  if (tag == 1 && bits > 32) return std::to_string(bits) + "-bit PCM samples; " + kPlayableEncodings;
  return {};
}

// Walks the chunks up to the data chunk and fills `layout`; returns why the
// file cannot be played, or an empty text. Chunks other than the first
// "fmt " and "data" are skipped unread.
std::string findLayout(Source& s, Layout& layout) {
  const auto read = [&](sf_count_t offset, unsigned char* dest, sf_count_t count) {
    return offset >= 0 && count <= s.size && offset <= s.size - count && s.readAt(dest, count, offset) == count;
  };
  unsigned char head[12] = {};
  if (!read(0, head, std::min<sf_count_t>(12, s.size))) return "not a sound file (unknown format)";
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

  constexpr int kMaxChunks = 4096;  // a header is a handful of chunks
  sf_count_t pos = 12;
  std::uint64_t ds64Data = 0;  // RF64: the data size, when its chunk says 0xFFFFFFFF
  for (int n = 0; n < kMaxChunks; ++n) {
    unsigned char chunk[8];
    if (!read(pos, chunk, 8))
      return layout.fmtBytes ? "no sample data (there is no data chunk)"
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
      if (!layout.fmtBytes) return "the sample data comes before the format chunk";
      layout.dataOffset = payload;
      std::uint64_t claimed = size;
      if (rf64 && size == 0xFFFFFFFF) claimed = ds64Data;
      // A stream written to a pipe could not say its length: all that follows.
      if (s.unbounded && (size == 0 || size == 0xFFFFFFFF) && !(rf64 && ds64Data)) claimed = ~std::uint64_t{0} >> 2;
      layout.dataBytes =
          static_cast<sf_count_t>(std::min<std::uint64_t>(claimed, static_cast<std::uint64_t>(s.size - payload)));
      return {};
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0 && !layout.fmtBytes) {
      if (size < 16) return "the format chunk is too short (" + std::to_string(size) + " bytes)";
      const int bytes = static_cast<int>(std::min<std::uint32_t>(size, 40));
      if (!read(payload, layout.fmt.data(), bytes)) return "the header is truncated in the format chunk";
      if (std::string why = fmtReason(layout.fmt.data(), bytes, big); !why.empty()) return why;
      const bool extensible = layout.fmt[big ? 1 : 0] == 0xFE && layout.fmt[big ? 0 : 1] == 0xFF;
      layout.fmtBytes = extensible ? 40 : 16;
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

// The file as libsndfile is shown it: a minimal header (form, the format
// fields, the data chunk's header with the clipped length), then the file's
// own sample bytes. libsndfile's parsers for metadata chunks (LIST, cue,
// PEAK, ...) never see the file, and its frame count is that of the bytes
// really there.
struct CanonicalView final : Source {
  Source& file;
  std::vector<unsigned char> header;
  sf_count_t dataOffset;

  CanonicalView(Source& f, const Layout& layout) : file(f), dataOffset(layout.dataOffset) {
    const bool big = layout.bigEndian;
    const auto put32 = [&](std::uint64_t v) {
      for (int i = 0; i < 4; ++i) header.push_back(static_cast<unsigned char>(v >> (8 * (big ? 3 - i : i))));
    };
    const auto putId = [&](const char* id) { header.insert(header.end(), id, id + 4); };
    putId(big ? "RIFX" : "RIFF");
    put32(4 + 8 + layout.fmtBytes + 8 + static_cast<std::uint64_t>(layout.dataBytes));
    putId("WAVE");
    putId("fmt ");
    put32(static_cast<std::uint64_t>(layout.fmtBytes));
    header.insert(header.end(), layout.fmt.begin(), layout.fmt.begin() + layout.fmtBytes);
    if (layout.fmtBytes == 40) {  // cbSize: exactly the 22 bytes of the extensible part
      header[12 + 8 + 16 + (big ? 0 : 1)] = 0;
      header[12 + 8 + 16 + (big ? 1 : 0)] = 22;
    }
    putId("data");
    put32(static_cast<std::uint64_t>(layout.dataBytes));
    size = static_cast<sf_count_t>(header.size()) + layout.dataBytes;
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
      const sf_count_t got = file.readAt(out + done, count - done, dataOffset + offset + done - headerBytes);
      readErrno = file.readErrno;
      done += got;
    }
    return done;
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
// decodes: PCM at the bit depth of the samples, float for float and for the
// lossy codecs (their decoders give floats).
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

// libsndfile reading a source from its start: a WAV file's sample data as
// raw samples (the chunks were walked here), any other container parsed by
// libsndfile itself through the source's guarded calls.
struct Decoder {
  std::unique_ptr<DataView> data;  // a WAV file's sample bytes
  Source* read = nullptr;          // what libsndfile reads
  std::unique_ptr<SNDFILE, SndfileCloser> file;
  SF_INFO info{};
  WaveFormatEx format{};
  std::int64_t frames = -1;  // -1: not known before the end

  // Reads up to `count` frames; a source error is the caller's to look at.
  std::int64_t readFrames(float* out, std::int64_t count) {
    read->callsLeft = kCallsPerStep;
    std::int64_t got = 0;
    while (got < count) {
      const sf_count_t n = sf_readf_float(file.get(), out + got * info.channels, count - got);
      if (n <= 0) break;
      got += n;
    }
    for (std::int64_t i = 0; i < got * info.channels; ++i)
      if (!std::isfinite(out[i])) out[i] = 0.0f;
    return got;
  }
};

std::string libraryReason() {
  std::string detail = sf_error_number(sf_error(nullptr));
  while (!detail.empty() && (detail.back() == '.' || detail.back() == '\n')) detail.pop_back();
  return detail;
}

Status openDecoder(Source& source, const std::string& name, Decoder& d) {
  if (source.size == 0) return badFormat(name, "the file is empty");
  unsigned char head[12] = {};
  const sf_count_t headBytes = source.readAt(head, std::min<sf_count_t>(12, source.size), 0);
  if (source.readErrno) return cannotRead(name, source.readErrno);
  SF_VIRTUAL_IO io{vioLength, vioSeek, vioRead, vioWrite, vioTell};

  if (headBytes == 12 && isWave(head)) {
    Layout layout;
    const std::string why = findLayout(source, layout);
    if (source.readErrno) return cannotRead(name, source.readErrno);
    if (!why.empty()) return badFormat(name, why);
    if (layout.dataBytes == 0) return badFormat(name, "no sample data");
    const bool big = layout.bigEndian;
    const auto u16 = [&](int at) {
      return big ? layout.fmt[at] << 8 | layout.fmt[at + 1] : layout.fmt[at + 1] << 8 | layout.fmt[at];
    };
    int tag = u16(0);
    if (tag == 0xFFFE) tag = u16(24);
    const int channels = u16(2), bits = u16(14);
    const int rateHz = static_cast<int>(static_cast<unsigned>(u16(6)) << 16 | static_cast<unsigned>(u16(4)));
    const int bytes = (bits + 7) / 8;
    int subtype = tag == 3     ? (bits == 64 ? SF_FORMAT_DOUBLE : SF_FORMAT_FLOAT)
                  : bytes == 1 ? SF_FORMAT_PCM_U8
                  : bytes == 2 ? SF_FORMAT_PCM_16
                  : bytes == 3 ? SF_FORMAT_PCM_24
                               : SF_FORMAT_PCM_32;
    d.data = std::make_unique<DataView>(source, layout.dataOffset, layout.dataBytes);
    d.read = d.data.get();
    d.info.format = SF_FORMAT_RAW | subtype | (big ? SF_ENDIAN_BIG : SF_ENDIAN_LITTLE);
    d.info.channels = channels;
    d.info.samplerate = rateHz;
    const std::int64_t blockAlign = std::int64_t{channels} * bytes;
    if (!source.unbounded) {
      d.frames = layout.dataBytes / blockAlign;
      if (d.frames == 0) return badFormat(name, "no sample data");
    }
    d.read->callsLeft = kCallsPerStep;
    d.file.reset(sf_open_virtual(&io, SFM_READ, &d.info, d.read));
    if (!d.file) return badFormat(name, "damaged or unsupported WAV file (libsndfile: " + libraryReason() + ")");
    d.format = formatOf(subtype, channels, rateHz);
    d.format.nFormatTag = static_cast<std::int16_t>(tag);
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
  d.read = &source;
  source.callsLeft = kCallsPerStep;
  d.file.reset(sf_open_virtual(&io, SFM_READ, &d.info, &source));
  if (source.readErrno) return cannotRead(name, source.readErrno);
  if (!d.file) {
    return badFormat(name, unreadableReason(head, headBytes, libraryReason()));
  }
  const int major = d.info.format & SF_FORMAT_TYPEMASK;
  // WAV chunks are walked here only (the library hangs on some crafted ones).
  if (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64)
    return badFormat(name, "a damaged WAV file");
  if (d.info.channels < 1 || d.info.channels > 2) return badFormat(name, channelsReason(d.info.channels));
  if (d.info.samplerate < kMinWaveRateHz || d.info.samplerate > kMaxWaveRateHz)
    return badFormat(name, rateReason(d.info.samplerate));
  if (!source.unbounded && d.info.frames > 0 && d.info.frames < SF_COUNT_MAX / 2) d.frames = d.info.frames;
  if (!source.unbounded && d.info.frames <= 0) return badFormat(name, "no sample data");
  d.format = formatOf(d.info.format & SF_FORMAT_SUBMASK, d.info.channels, d.info.samplerate);
  return Status::success();
}

// A container other than WAV, decoded whole into `out` (changed only on success).
Status decodeOther(Source& source, const std::string& name, const WaveLimits& limits, DecodedWave& out) {
  Decoder d;
  if (const Status s = openDecoder(source, name, d); s.failed()) return s;
  const int blockAlign = d.format.nBlockAlign;
  const std::int64_t frames = d.frames;
  if (frames > std::numeric_limits<std::int32_t>::max() / blockAlign)
    return badFormat(name,
                     "the sample data is " + mebibytes(frames * blockAlign) + "; a sound buffer holds at most 2 GiB");
  const std::int64_t decodedBytes = frames * d.info.channels * static_cast<std::int64_t>(sizeof(float));
  if (decodedBytes > limits.maxDecodedBytes)
    return Status::failure(DSERR_OUTOFMEMORY, name + ": decoding needs " + mebibytes(decodedBytes) + "; at most " +
                                                  mebibytes(limits.maxDecodedBytes) + " can be loaded");
  // The frame count is the container's claim: memory grows with what really
  // decodes (reserved up front only as far as the file's size makes plausible),
  // so a small file claiming hours does not take the memory of hours.
  const auto channels = static_cast<std::size_t>(d.info.channels);
  constexpr std::int64_t kPlausibleExpansion = 64;  // decoded float bytes per file byte, generously
  const std::int64_t plausible = (source.size * kPlausibleExpansion + (1 << 20)) / (4 * d.info.channels);
  DecodedWave wave;
  wave.samples.reserve(static_cast<std::size_t>(std::min(frames, plausible)) * channels);
  constexpr std::int64_t kStep = 1 << 15;
  std::int64_t got = 0;
  while (got < frames) {
    const std::int64_t want = std::min(kStep, frames - got);
    wave.samples.resize(static_cast<std::size_t>(got + want) * channels);
    const std::int64_t n = d.readFrames(wave.samples.data() + got * d.info.channels, want);
    got += n;
    if (n < want) break;
  }
  if (source.readErrno) return cannotRead(name, source.readErrno);
  if (got == 0) return badFormat(name, "no sample data");
  wave.samples.resize(static_cast<std::size_t>(got) * channels);
  if (wave.samples.capacity() > wave.samples.size() + wave.samples.size() / 8) wave.samples.shrink_to_fit();
  wave.sampleRate = d.info.samplerate;
  wave.channels = d.info.channels;
  wave.frames = got;
  wave.format = d.format;
  wave.bufferBytes = static_cast<std::int32_t>(got * blockAlign);
  out = std::move(wave);
  return Status::success();
}

// Decodes the whole of `source` into `out`; `out` changes only on success.
Status decode(Source& source, const std::string& name, const WaveLimits& limits, DecodedWave& out) {
  if (source.size == 0) return badFormat(name, "the file is empty");
  {
    unsigned char head[12] = {};
    if (source.size >= 12 && source.readAt(head, 12, 0) == 12 && !isWave(head) && std::memcmp(head, "RIFF", 4) != 0 &&
        std::memcmp(head, "RIFX", 4) != 0)
      return decodeOther(source, name, limits, out);
  }

  Layout layout;
  const std::string why = findLayout(source, layout);
  if (source.readErrno) return cannotRead(name, source.readErrno);
  if (!why.empty()) return badFormat(name, why);
  if (layout.dataBytes == 0) return badFormat(name, "no sample data");

  // A header cannot describe more than 4 GiB; far beyond what a sound buffer holds anyway.
  layout.dataBytes = std::min<sf_count_t>(layout.dataBytes, 0xFFFFFF00);
  CanonicalView view(source, layout);
  SF_VIRTUAL_IO io{vioLength, vioSeek, vioRead, vioWrite, vioTell};
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open_virtual(&io, SFM_READ, &info, &view));
  if (!file) {
    if (view.readErrno) return cannotRead(name, view.readErrno);
    std::string detail = sf_error_number(sf_error(nullptr));
    while (!detail.empty() && (detail.back() == '.' || detail.back() == '\n')) detail.pop_back();
    return badFormat(name, "damaged or unsupported WAV file (libsndfile: " + detail + ")");
  }

  // The format fields were checked already; libsndfile's reading of them is checked again here.
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX)
    return badFormat(name, formatName(major) + " data, not a WAV file");
  const Encoding* encoding = findEncoding(info.format & SF_FORMAT_SUBMASK);
  if (!encoding)
    return badFormat(name, formatName(info.format & SF_FORMAT_SUBMASK) + " encoding; " + kPlayableEncodings);
  if (info.channels < 1 || info.channels > 2) return badFormat(name, channelsReason(info.channels));
  if (info.samplerate < kMinWaveRateHz || info.samplerate > kMaxWaveRateHz)
    return badFormat(name, rateReason(info.samplerate));

  const int blockAlign = info.channels * encoding->bits / 8;
  // The whole frames in the data bytes bound whatever is claimed, so memory
  // follows the file's real size.
  const std::int64_t frames = std::min<std::int64_t>(info.frames, layout.dataBytes / blockAlign);
  if (frames <= 0) return badFormat(name, "no sample data");
  if (frames > std::numeric_limits<std::int32_t>::max() / blockAlign)
    return badFormat(name,
                     "the sample data is " + mebibytes(frames * blockAlign) + "; a sound buffer holds at most 2 GiB");

  const std::int64_t decodedBytes = frames * info.channels * static_cast<std::int64_t>(sizeof(float));
  if (decodedBytes > limits.maxDecodedBytes)
    return Status::failure(DSERR_OUTOFMEMORY, name + ": decoding needs " + mebibytes(decodedBytes) + "; at most " +
                                                  mebibytes(limits.maxDecodedBytes) + " can be loaded");

  DecodedWave wave;
  wave.samples.resize(static_cast<size_t>(frames) * static_cast<size_t>(info.channels));
  std::int64_t got = 0;
  while (got < frames) {
    const sf_count_t n = sf_readf_float(file.get(), wave.samples.data() + got * info.channels, frames - got);
    if (n <= 0) break;
    got += n;
  }
  if (view.readErrno) return cannotRead(name, view.readErrno);
  // A short read (the file shrank while being read): keep the whole frames that were there.
  if (got == 0) return badFormat(name, "no sample data");
  wave.samples.resize(static_cast<size_t>(got) * static_cast<size_t>(info.channels));

  if (encoding->formatTag == 3)
    for (float& s : wave.samples)
      if (!std::isfinite(s)) s = 0.0f;

  wave.sampleRate = info.samplerate;
  wave.channels = info.channels;
  wave.frames = got;
  wave.format = WaveFormatEx{};
  wave.format.nFormatTag = encoding->formatTag;
  wave.format.nChannels = static_cast<std::int16_t>(info.channels);
  wave.format.lSamplesPerSec = info.samplerate;
  wave.format.nBlockAlign = static_cast<std::int16_t>(blockAlign);
  wave.format.lAvgBytesPerSec = info.samplerate * blockAlign;
  wave.format.nBitsPerSample = encoding->bits;
  wave.bufferBytes = static_cast<std::int32_t>(got * blockAlign);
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
  Decoder decoder;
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
    if (const Status s = openDecoder(*r.source, name, r.decoder); s.failed()) return s;
    if (auto* pipe = dynamic_cast<PipeSource*>(r.source.get())) pipe->keepUpTo = 0;  // streaming from here on
    out = std::move(reader);
    return Status::success();
  });
}

PipeSource::~PipeSource() { ::close(fd); }

int SoundReader::sampleRate() const { return impl_->decoder.info.samplerate; }
int SoundReader::channels() const { return impl_->decoder.info.channels; }
std::int64_t SoundReader::frames() const { return impl_->decoder.frames; }
const WaveFormatEx& SoundReader::format() const { return impl_->decoder.format; }
std::uint64_t SoundReader::device() const { return impl_->identity.st_dev; }
std::uint64_t SoundReader::inode() const { return impl_->identity.st_ino; }
const std::string& SoundReader::error() const { return impl_->error; }

std::int64_t SoundReader::read(float* out, std::int64_t frames) {
  Impl& r = *impl_;
  if (!r.error.empty() || frames <= 0) return 0;
  const std::int64_t got = r.decoder.readFrames(out, frames);
  if (r.source->readErrno) {
    r.error = "cannot read " + r.name + ": " + errnoWords(r.source->readErrno);
    return 0;
  }
  return got;
}

Status decodeWave(std::span<const std::byte> bytes, std::string_view name, DecodedWave& out, const WaveLimits& limits) {
  const std::string text(name);
  return guardMemory(text, [&] {
    MemorySource source(bytes);
    return decode(source, text, limits, out);
  });
}

}  // namespace velmora::ds
