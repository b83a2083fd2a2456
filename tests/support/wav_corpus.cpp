/*
 * Builds wave files and look-alikes as byte vectors, then writes them to a folder. A Fmt drives
 * both the header fields and the sample encoding; its chunks are joined by riff(), and the results
 * become the named entries of wavCorpusFiles(). Sizes and fields can be overridden separately from
 * the payload, which is how a header comes to contradict the bytes behind it. writeWavCorpus()
 * puts the entries on disk and adds the cases that need a file system: a folder, a file without
 * permissions and symbolic links.
 */
#include "support/wav_corpus.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <system_error>
#include <utility>

namespace velmora::test {

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- Byte writing ---------------------------------------------------------

void put(Bytes& b, std::uint64_t value, int bytes, bool bigEndian = false) {
  // Writes the low `bytes` bytes of value and drops the rest; 8 is the limit, as the shift must
  // stay below 64. With 0x1234 in 2 bytes, little endian gives 34 12 and big endian 12 34.
  for (int i = 0; i < bytes; ++i) {
    const int shift = 8 * (bigEndian ? bytes - 1 - i : i);
    b.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// Appends n bytes. (Through resize and memcpy: GCC 12 at -O3 reports
// overflows that cannot happen in vector::insert of a few bytes.)
void putBytes(Bytes& b, const void* bytes, std::size_t n) {
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (n == 0) return;
  const std::size_t at = b.size();
  // This may move the buffer, so the write position is kept as an index and data() is asked for
  // afterwards.
  b.resize(at + n);
  std::memcpy(b.data() + at, bytes, n);
}

// Copies exactly four characters with no terminator, so short ids need their trailing space, as in
// "fmt " and "cue ".
void put(Bytes& b, const char* fourcc) { putBytes(b, fourcc, 4); }

void put(Bytes& b, const Bytes& more) { putBytes(b, more.data(), more.size()); }

// A chunk: id, size (the real one unless `declared` >= 0), payload, pad byte when odd.
Bytes chunk(const char* id, const Bytes& payload, std::int64_t declared = -1, bool bigEndian = false) {
  Bytes b;
  put(b, id);
  // `declared` changes only this field; the payload below is still written in full. That is how a
  // chunk can claim 800 bytes and hold 400.
  put(b, declared >= 0 ? static_cast<std::uint64_t>(declared) : payload.size(), 4, bigEndian);
  put(b, payload);
  // The pad byte is not counted in the size field: a 7-byte payload says 7 and takes 8 + 7 + 1 =
  // 16 bytes.
  if (payload.size() % 2) b.push_back(0);
  return b;
}

// The outer container's variations; the defaults give an ordinary WAV file. bigEndian affects the
// container's size field alone, so the chunks must already have been built in the same byte order.
struct Riff {
  const char* magic = "RIFF";
  const char* form = "WAVE";
  std::int64_t declaredSize = -1;  // the real size when < 0
  bool bigEndian = false;
};

Bytes riff(std::initializer_list<Bytes> chunks, const Riff& r = {}) {
  Bytes body;
  put(body, r.form);
  for (const auto& c : chunks) put(body, c);
  Bytes b;
  put(b, r.magic);
  // The size covers the form id and the chunks, but not the magic or the field itself. For 100
  // frames of 16-bit stereo it is 4 + 24 + 408 = 436, in a file of 444 bytes.
  put(b, r.declaredSize >= 0 ? static_cast<std::uint64_t>(r.declaredSize) : body.size(), 4, r.bigEndian);
  put(b, body);
  return b;
}

// ---- The fmt chunk and the samples -----------------------------------------

constexpr std::uint16_t kPcm = 1, kFloat = 3, kAlaw = 6, kUlaw = 7, kExtensible = 0xFFFE;

// Describes one encoding for both the header and the samples. Nothing checks that the fields
// agree, since many corpus files need a header that makes no sense.
struct Fmt {
  std::uint16_t tag = kPcm;  // the encoding; written as 0xFFFE when extensible
  std::uint16_t channels = 2;
  std::uint32_t rate = 44100;
  std::uint16_t bits = 16;       // container bits per sample
  // Signed, so that 0 can be written as a real value. It alters only the header; samples() goes by
  // channels and bits.
  std::int32_t blockAlign = -1;  // channels * bits / 8 when < 0
  bool extensible = false;
  std::uint16_t validBits = 0;    // extensible: bits when 0
  std::uint32_t channelMask = 3;  // extensible
  bool withCbSize = false;        // plain: the 18-byte form with cbSize 0
  bool bigEndian = false;

  int frameBytes() const { return blockAlign >= 0 ? blockAlign : channels * bits / 8; }
};

// The payload is 16 bytes in the plain form, 18 with cbSize and 40 when extensible, which takes
// precedence over withCbSize.
Bytes fmtPayload(const Fmt& f) {
  Bytes b;
  const bool be = f.bigEndian;
  put(b, f.extensible ? kExtensible : f.tag, 2, be);
  put(b, f.channels, 2, be);
  put(b, f.rate, 4, be);
  // The byte rate is cut to its low 32 bits. A rate of 0xFFFFFFFF with 4-byte frames gives
  // 0x3FFFFFFFC and is written as 0xFFFFFFFC.
  put(b, static_cast<std::uint64_t>(f.rate) * static_cast<std::uint32_t>(f.frameBytes()), 4, be);
  put(b, static_cast<std::uint32_t>(f.frameBytes()), 2, be);
  put(b, f.bits, 2, be);
  if (f.extensible) {
    // The bytes that follow this field: 2 for the valid bits, 4 for the mask and 16 for the GUID.
    put(b, 22, 2, be);
    put(b, f.validBits ? f.validBits : f.bits, 2, be);
    put(b, f.channelMask, 4, be);
    // KSDATAFORMAT_SUBTYPE_PCM / _IEEE_FLOAT: {tag-0000-0010-8000-00AA00389B71}
    put(b, f.tag, 4, be);
    put(b, 0x0000, 2, be);
    put(b, 0x0010, 2, be);
    // The last eight bytes of a GUID are a plain sequence, so unlike the three numbers before them
    // they ignore the byte order.
    for (std::uint8_t x : {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}) b.push_back(x);
  } else if (f.withCbSize) {
    put(b, 0, 2, be);
  }
  return b;
}

Bytes fmtChunk(const Fmt& f) { return chunk("fmt ", fmtPayload(f), -1, f.bigEndian); }

// `frames` frames of corpusSample() in the encoding of `f` (PCM left-justified
// in its container, float 32/64); other encodings get silence bytes.
Bytes samples(const Fmt& f, std::int64_t frames) {
  // validBits plays no part here. Every value is a multiple of 1/8 and so needs only the top four
  // bits of a PCM container, which leaves the low bits zero for 12, 20 or 24 valid bits too.
  Bytes b;
  const int bytes = f.bits / 8;
  for (std::int64_t k = 0; k < frames; ++k) {
    for (int c = 0; c < f.channels; ++c) {
      const double v = corpusSample(k, c);
      if (f.tag == kFloat && f.bits == 32) {
        const float x = static_cast<float>(v);
        std::uint32_t u;
        std::memcpy(&u, &x, 4);
        put(b, u, 4, f.bigEndian);
      } else if (f.tag == kFloat && f.bits == 64) {
        std::uint64_t u;
        std::memcpy(&u, &v, 8);
        put(b, u, 8, f.bigEndian);
      } else if (f.tag == kPcm && bytes == 1) {
        // Maps -1 to 0, 0 to 128 and 0.875 to 240; as no sample reaches 1, the result never passes
        // 255.
        b.push_back(static_cast<std::uint8_t>(128 + std::lround(v * 128)));  // unsigned
      } else if (f.tag == kPcm && bytes >= 2) {
        // Scales by 2^(bits - 1): in 16 bits, -1 becomes -32768 and 0.875 becomes 28672. The cast
        // to unsigned keeps the two's complement pattern, from which put() takes the low bytes.
        const auto full = static_cast<std::int64_t>(std::llround(std::ldexp(v, 8 * bytes - 1)));
        put(b, static_cast<std::uint64_t>(full), bytes, f.bigEndian);
      } else {
        // At least one byte per sample, so that even the 0-bit file has a data chunk with
        // something in it. 16-bit float also ends up here.
        for (int i = 0; i < std::max(bytes, 1); ++i) b.push_back(0xFF);  // µ-law/A-law-ish filler
      }
    }
  }
  return b;
}

Bytes dataChunk(const Fmt& f, std::int64_t frames, std::int64_t declared = -1) {
  return chunk("data", samples(f, frames), declared, f.bigEndian);
}

// The most common file: fmt then data.
Bytes wav(const Fmt& f, std::int64_t frames) { return riff({fmtChunk(f), dataChunk(f, frames)}); }

Bytes listInfoChunk() {
  Bytes info;
  put(info, "INFO");
  // Seven letters and a NUL make 8 bytes, so no pad is needed and the whole LIST chunk takes 28
  // bytes.
  put(info, chunk("ISFT", Bytes{'v', 'e', 'l', 'm', 'o', 'r', 'a', 0}));
  return chunk("LIST", info);
}

// A header whose data chunk claims `dataBytes`; the data itself is left to a hole.
Bytes hugeHeader(const Fmt& f, std::uint32_t dataBytes) {
  // The sum is the form id, a plain fmt chunk and the data chunk's header. With the 8 bytes of
  // magic and size in front, the header is 44 bytes long, which the sparse entries add to their
  // size on disk. An extensible Fmt would break both figures.
  Bytes b = riff({fmtChunk(f)}, Riff{.declaredSize = 4 + 24 + 8 + static_cast<std::int64_t>(dataBytes)});
  put(b, "data");
  put(b, dataBytes, 4);
  return b;
}

Bytes aiff(std::int64_t frames) {
  Bytes comm;
  put(comm, 2, 2, true);                                                                // channels
  put(comm, static_cast<std::uint64_t>(frames), 4, true);                               // frames
  put(comm, 16, 2, true);                                                               // bits
  // The exponent 0x400E is 16383 + 15, and the mantissa begins with 0xAC44, which is 44100 with
  // its leading one stored explicitly.
  for (std::uint8_t x : {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}) comm.push_back(x);  // 44100, 80-bit float
  Bytes ssnd;
  put(ssnd, 0, 4, true);  // offset
  put(ssnd, 0, 4, true);  // block size
  // The default Fmt is 16-bit stereo, which has to match the channels and bits written into COMM
  // above.
  put(ssnd, samples(Fmt{.bigEndian = true}, frames));
  return riff({chunk("COMM", comm, -1, true), chunk("SSND", ssnd, -1, true)},
              Riff{.magic = "FORM", .form = "AIFF", .bigEndian = true});
}

Bytes rf64(const Fmt& f, std::int64_t frames) {
  const Bytes data = samples(f, frames);
  Bytes ds64;
  // Form id, ds64 chunk, plain fmt chunk, data header and samples: 472 for 100 frames of 16-bit
  // stereo. The 32-bit size fields hold 0xFFFFFFFF, which in RF64 sends the reader to these 64-bit
  // ones.
  put(ds64, 4 + 36 + 24 + 8 + data.size(), 8);  // RIFF size
  put(ds64, data.size(), 8);                    // data size
  put(ds64, static_cast<std::uint64_t>(frames), 8);
  put(ds64, 0, 4);  // table length
  return riff({chunk("ds64", ds64), fmtChunk(f), chunk("data", data, 0xFFFFFFFF)},
              Riff{.magic = "RF64", .declaredSize = 0xFFFFFFFF});
}

Bytes noise(std::size_t n);

// MPEG-1 layer 3 frames (headers, silent bodies) that an MP3 decoder would
// take up; after the last one come zeros where the next header should be,
// which such a decoder complains about.
Bytes mpegFrames(int frames) {
  // 144 * 128000 / 44100, rounded down: the length of a frame without padding. A decoder looks for
  // the next header at exactly this distance.
  constexpr std::size_t kFrameBytes = 417;
  constexpr std::uint8_t kHeader[] = {0xFF, 0xFB, 0x90, 0x64};  // 128 kbit/s, 44.1 kHz, stereo
  // The 600 extra bytes exceed one frame, so the place of the next header lies inside the file and
  // reads as zeros.
  Bytes b(frames * kFrameBytes + 600, 0);
  for (int frame = 0; frame < frames; ++frame)
    std::copy(std::begin(kHeader), std::end(kHeader), b.begin() + frame * kFrameBytes);
  return b;
}

Bytes noise(std::size_t n) {
  Bytes b;
  // A fixed seed makes the bytes the same in every run. It must not be zero, because shifts and
  // xors would then yield zeros forever.
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b.push_back(static_cast<std::uint8_t>(x));
  }
  return b;
}

Bytes truncated(Bytes b, std::size_t size) {
  // The size fields inside keep their old values, so the header promises more than is left. A size
  // above the current one would append zeros instead.
  b.resize(size);
  return b;
}

Bytes floatWithNonFinite() {
  const Fmt f{.tag = kFloat, .bits = 32};
  Bytes data = samples(f, 100);
  const float nan = std::nanf(""), inf = INFINITY;
  // Frames are 8 bytes here, so only frame 1 is replaced and its neighbours keep their
  // corpusSample() values.
  std::memcpy(&data[8], &nan, 4);   // frame 1, left
  std::memcpy(&data[12], &inf, 4);  // frame 1, right
  return riff({fmtChunk(f), chunk("data", data)});
}

bool writeFile(const std::filesystem::path& path, const Bytes& bytes, std::int64_t sizeOnDisk) {
  std::error_code ec;
  // Removing first lets a second run replace a file of mode 000, which could not be opened for
  // writing, and keeps the write from following a symbolic link left at this path.
  std::filesystem::remove(path, ec);
  {
    // The inner scope closes the stream, so its buffered bytes are in the file before the size is
    // changed.
    std::ofstream out(path, std::ios::binary);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  // Growing the file leaves a hole that reads as zeros. The default of 0, or any size not above
  // the real one, leaves the file alone.
  if (sizeOnDisk > static_cast<std::int64_t>(bytes.size()))
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(sizeOnDisk), ec);
  return !ec;
}

}  // namespace

// A ramp of 16 frames, shifted by 5 for each channel: frame 0 is -1 on the left and -0.375 on the
// right, so swapped or merged channels show up. The frame must not be negative, as % would then
// give values below -1.
double corpusSample(std::int64_t frame, int channel) { return ((frame + 5 * channel) % 16 - 8) / 8.0; }

std::vector<CorpusFile> wavCorpusFiles() {
  const Fmt pcm16{};
  const Fmt mono16{.channels = 1, .rate = 22050};
  const Fmt u8{.rate = 11025, .bits = 8};
  const Fmt u8mono{.channels = 1, .rate = 8000, .bits = 8};
  const Fmt pcm24{.rate = 48000, .bits = 24};
  const Fmt pcm32{.rate = 96000, .bits = 32};
  const Fmt float32{.tag = kFloat, .bits = 32};
  const Fmt float64mono{.tag = kFloat, .channels = 1, .rate = 192000, .bits = 64};
  const Fmt ext16{.extensible = true};
  const Fmt ext24mono{.channels = 1, .rate = 48000, .bits = 24, .extensible = true, .channelMask = 0};
  const Fmt extFloatBack{.tag = kFloat, .bits = 32, .extensible = true, .channelMask = 0x30};
  const Fmt ext16ThreeBits{.extensible = true, .channelMask = 0x7};
  const Fmt ext32valid24{.bits = 32, .extensible = true, .validBits = 24};
  const Fmt extFloat64{.tag = kFloat, .rate = 88200, .bits = 64, .extensible = true};
  const Bytes pcm12Fmt = [&] {
    Bytes p = fmtPayload(pcm16);
    // The field follows 2 + 2 + 4 + 4 + 2 bytes. Patching it afterwards leaves the block align at
    // 4, which Fmt{.bits = 12} would have turned into 3.
    p[14] = 12;  // nBitsPerSample: 12 valid bits in the 16-bit container
    return chunk("fmt ", p);
  }();

  std::vector<CorpusFile> files = {
      // Files that load.
      {"pcm16_stereo.wav", wav(pcm16, 100)},
      {"pcm16_mono.wav", wav(mono16, 100)},
      {"pcm8_unsigned_stereo.wav", wav(u8, 100)},
      {"pcm8_mono_odd_length.wav", riff({fmtChunk(u8mono), dataChunk(u8mono, 101), listInfoChunk()})},
      {"pcm24_stereo.wav", wav(pcm24, 100)},
      {"pcm32_stereo.wav", wav(pcm32, 100)},
      {"float32_stereo.wav", riff({fmtChunk(float32), chunk("fact", Bytes{100, 0, 0, 0}), dataChunk(float32, 100)})},
      {"float64_mono.wav", wav(float64mono, 100)},
      {"float32_nonfinite.wav", floatWithNonFinite()},
      {"ext_pcm16_stereo.wav", wav(ext16, 100)},
      {"ext_pcm24_mono_mask0.wav", wav(ext24mono, 100)},
      {"ext_float32_stereo_back_mask.wav", wav(extFloatBack, 100)},
      {"ext_pcm16_stereo_mask_3_speakers.wav", wav(ext16ThreeBits, 100)},
      {"ext_pcm32_valid24.wav", wav(ext32valid24, 100)},
      {"ext_pcm24_valid20.wav", wav(Fmt{.rate = 48000, .bits = 24, .extensible = true, .validBits = 20}, 100)},
      {"ext_pcm16_valid12.wav", wav(Fmt{.extensible = true, .validBits = 12}, 100)},
      {"ext_float64_stereo.wav", wav(extFloat64, 100)},
      {"pcm12_in_16bit.wav", riff({pcm12Fmt, dataChunk(pcm16, 100)})},
      {"fmt18_cbsize0.wav", riff({fmtChunk(Fmt{.withCbSize = true}), dataChunk(pcm16, 100)})},
      {"list_before_fmt.wav", riff({listInfoChunk(), fmtChunk(pcm16), dataChunk(pcm16, 100)})},
      {"junk_odd_before_fmt.wav", riff({chunk("junk", Bytes{1, 2, 3, 4, 5, 6, 7}), fmtChunk(pcm16), dataChunk(pcm16, 100)})},
      {"chunks_after_data.wav", riff({fmtChunk(pcm16), dataChunk(pcm16, 100), listInfoChunk(), chunk("cue ", Bytes(4, 0))})},
      {"data_longer_than_file.wav", riff({fmtChunk(pcm16), dataChunk(pcm16, 100, 800)})},
      {"data_size_ffffffff.wav", riff({fmtChunk(pcm16), dataChunk(pcm16, 100, 0xFFFFFFFF)})},
      // The data chunk claims less than follows it, and no chunk follows its claimed end.
      {"data_shorter_than_file.wav", riff({fmtChunk(pcm16), dataChunk(pcm16, 100, 40)})},
      {"data_size_0_then_samples.wav", riff({fmtChunk(pcm16), dataChunk(pcm16, 100, 0)})},
      {"data_shorter_then_list.wav", riff({fmtChunk(pcm16), dataChunk(pcm16, 100, 40), listInfoChunk()})},
      {"truncated_mid_frame.wav", truncated(wav(pcm16, 100), 44 + 250)},
      // After the data, a LIST chunk claiming nearly 4 GiB, of 0xFF bytes and
      // an INFO list (found by fuzzing): libsndfile 1.2's own header parser
      // loops on it forever.
      {"list_huge_size_after_data.wav", [&] {
         // The real payload is 98 bytes: 78 of filler, the INFO id and a 16-byte ISFT chunk. Only
         // the declared size is huge.
         Bytes list(60, 0xFF);
         list.push_back(0xF7);
         list.resize(list.size() + 6, 0xFF);
         list.resize(list.size() + 11, 0x00);
         put(list, "INFO");
         put(list, chunk("ISFT", Bytes{'v', 'e', 'l', 'm', 'o', 'r', 'a', 0}));
         return riff({fmtChunk(u8mono), dataChunk(u8mono, 101), chunk("LIST", list, 0xFFFFFF14)});
       }()},
      {"odd_chunk_without_pad.wav", [&] {
         Bytes junk = chunk("junk", Bytes{1, 2, 3, 4, 5, 6, 7});
         // The fmt id now starts at the odd offset 12 + 15 = 27, so a reader that skips a pad byte
         // lands one byte inside it.
         junk.pop_back();  // the pad byte
         return riff({junk, fmtChunk(pcm16), dataChunk(pcm16, 100)});
       }()},
      {"riff_size_too_big.wav", riff({fmtChunk(pcm16), dataChunk(pcm16, 100)}, Riff{.declaredSize = 0x7FFFFFFF})},
      {"riff_size_too_small.wav", riff({fmtChunk(pcm16), dataChunk(pcm16, 100)}, Riff{.declaredSize = 4})},
      {"rate_1000.wav", wav(Fmt{.rate = 1000}, 100)},
      {"rate_384000.wav", wav(Fmt{.rate = 384000}, 100)},
      {"rifx_big_endian.wav", [] {
         // The byte order is set on both Fmt and Riff, because the chunks are finished before
         // riff() joins them.
         const Fmt f{.bigEndian = true};
         return riff({fmtChunk(f), dataChunk(f, 100)}, Riff{.magic = "RIFX", .bigEndian = true});
       }()},
      {"name with spaces \xC3\xBCn\xC3\xAF""c\xC3\xB8""d\xC3\xA9 \xCE\xA9.wav", wav(pcm16, 100)},

      // Files that are refused.
      {"empty.wav", {}},
      {"riff_only.wav", Bytes{'R', 'I', 'F', 'F'}},
      {"truncated_in_fmt.wav", truncated(wav(pcm16, 100), 12 + 8 + 6)},
      {"truncated_after_fmt.wav", truncated(wav(pcm16, 100), 36)},
      {"no_data_chunk.wav", riff({fmtChunk(pcm16), listInfoChunk()})},
      {"data_empty.wav", wav(pcm16, 0)},
      {"data_before_fmt.wav", riff({dataChunk(pcm16, 100), fmtChunk(pcm16)})},
      {"list_past_end_before_data.wav", riff({fmtChunk(pcm16), chunk("LIST", Bytes(40, 0), 0x7FFFFF00), dataChunk(pcm16, 100)})},
      {"zero_channels.wav", riff({fmtChunk(Fmt{.channels = 0, .blockAlign = 2}), dataChunk(pcm16, 100)})},
      {"three_channels.wav", wav(Fmt{.channels = 3}, 100)},
      {"ext_six_channels.wav", wav(Fmt{.channels = 6, .extensible = true, .channelMask = 0x3F}, 100)},
      {"zero_rate.wav", wav(Fmt{.rate = 0}, 100)},
      {"rate_999.wav", wav(Fmt{.rate = 999}, 100)},
      {"rate_384001.wav", wav(Fmt{.rate = 384001}, 100)},
      {"huge_rate.wav", wav(Fmt{.rate = 0xFFFFFFFF}, 100)},
      {"ulaw.wav", wav(Fmt{.tag = kUlaw, .bits = 8}, 100)},
      {"alaw.wav", wav(Fmt{.tag = kAlaw, .bits = 8}, 100)},
      {"unknown_format_tag.wav", wav(Fmt{.tag = 0x1234}, 100)},
      {"mp3_in_wav.wav", riff({fmtChunk(Fmt{.tag = 0x55, .channels = 2, .rate = 44100, .blockAlign = 1}),
                               chunk("data", mpegFrames(8))})},
      {"ext_mulaw_subformat.wav", wav(Fmt{.tag = kUlaw, .bits = 8, .extensible = true}, 100)},
      {"float_16bit.wav", wav(Fmt{.tag = kFloat, .bits = 16}, 100)},
      {"pcm_0bit.wav", wav(Fmt{.bits = 0, .blockAlign = 4}, 100)},
      {"block_align_0.wav", wav(Fmt{.blockAlign = 0}, 100)},
      {"fmt_too_short.wav", riff({chunk("fmt ", truncated(fmtPayload(pcm16), 14)), dataChunk(pcm16, 100)})},
      {"aiff_named.wav", aiff(100)},
      {"rf64.wav", rf64(pcm16, 100)},
      {"riff_avi.wav", riff({chunk("avih", Bytes(56, 0))}, Riff{.form = "AVI "})},
      {"raw_pcm_named.wav", samples(pcm16, 1000)},
      {"noise_named.wav", noise(4096)},
      {"mp3_named.wav", mpegFrames(1)},
      {"flac_named.wav", [] {
         Bytes b{'f', 'L', 'a', 'C'};
         // After the magic comes noise rather than stream metadata, so the file is FLAC by its
         // first four bytes alone.
         put(b, noise(200));
         return b;
       }()},
      {"text_named.wav", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}},
      {"ogg_magic_only.wav", Bytes{'O', 'g', 'g', 'S'}},  // found by fuzzing: shorter than FFmpeg's look at it
  };
  // Sparse: headers of 2 GiB or more of sample data that is a hole on disk.
  files.push_back({"huge_8bit_mono_sparse.wav", hugeHeader(u8mono, 0x90000000u), 44 + 0x90000000ll});
  // The claimed data size still fits a signed 32-bit number, but with the 44 header bytes the file
  // ends at 0x8000001C, past that limit. The 8-bit file above exceeds it by its data size already.
  files.push_back({"huge_16bit_stereo_sparse.wav", hugeHeader(pcm16, 0x7FFFFFF0u), 44 + 0x7FFFFFF0ll});
  return files;
}

bool writeWavCorpus(const std::string& dir, bool withHuge) {
  namespace fs = std::filesystem;
  const fs::path root(dir);
  std::error_code ec;
  fs::create_directories(root, ec);
  bool ok = true;
  for (const auto& f : wavCorpusFiles()) {
    // The same test by which writeFile() decides to make a hole, so exactly the sparse entries are
    // left out.
    if (!withHuge && f.sizeOnDisk > static_cast<std::int64_t>(f.bytes.size())) continue;
    // The call stands before `&& ok` so that one failure does not keep the remaining files from
    // being written.
    ok = writeFile(root / f.name, f.bytes, f.sizeOnDisk) && ok;
  }

  fs::create_directory(root / "folder.wav", ec);
  // The outcome is judged by what is there, not by ec, so a folder left by an earlier run counts
  // as success.
  ok = ok && fs::is_directory(root / "folder.wav");

  const Bytes good = wav(Fmt{}, 100);
  const fs::path unreadable = root / "unreadable.wav";
  ok = writeFile(unreadable, good, 0) && ok;
  // Permissions go last, since the bytes must be written first. A process running as root can
  // usually read the file all the same.
  ok = ::chmod(unreadable.c_str(), 0) == 0 && ok;

  for (const auto& [link, target] :
       {std::pair{"link_to_pcm16.wav", "pcm16_stereo.wav"}, std::pair{"dangling_link.wav", "no_such_target.wav"}}) {
    // create_symlink() fails when the name exists, so the old link goes first; remove() deletes
    // the link itself, not its target.
    fs::remove(root / link, ec);
    // The target is a bare name, resolved from the link's own folder, so the links still work when
    // the corpus folder is moved. Creating one does not need the target to exist.
    fs::create_symlink(target, root / link, ec);
    ok = ok && !ec;
  }
  return ok;
}

}  // namespace velmora::test
