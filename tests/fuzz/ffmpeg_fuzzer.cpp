// libFuzzer harness for the formats FFmpeg decodes for the loader: any bytes
// go to one of its demuxers (the one their first bytes name, else one chosen
// by the first byte) and are decoded to the end, then through the whole
// loader as a file would be. Either a clean refusal or a sound that keeps
// every promise; a broken promise stops the run (__builtin_trap).
//
//   cd build-fuzz && ./ffmpeg_fuzzer -max_total_time=60 -timeout=10 corpus-ffmpeg fuzz-seeds-ffmpeg
// (scripts/fuzz.sh makes the seeds with FFmpeg: one small file of each kind)
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/ffmpeg_decoder.h"
#include "platform/sound_decoder.h"
#include "platform/wave_file.h"

namespace {

using namespace velmora::ds;

void check(bool promise) {
  if (!promise) __builtin_trap();
}

// The demuxers in the order ffmpegContainerOf knows them, reached by magic bytes.
const unsigned char kMagics[][16] = {
    {0, 0, 0, 0x20, 'f', 't', 'y', 'p'},
    {0x1A, 0x45, 0xDF, 0xA3},
    {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C},
    {'w', 'v', 'p', 'k'},
    {'M', 'A', 'C', ' '},
    {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '},
    {0xFF, 0xF1},
    {'O', 'g', 'g', 'S'},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  const decoding::FfmpegContainer* kind = size >= 16 ? decoding::ffmpegContainerOf(data, 16) : nullptr;
  if (!kind && size > 0) kind = decoding::ffmpegContainerOf(kMagics[data[0] % std::size(kMagics)], 16);
  if (kind) {
    decoding::MemorySource source(bytes);
    std::unique_ptr<decoding::FrameDecoder> decoder;
    decoding::StreamShape shape;
    std::string why;
    if (decoding::openFfmpeg(source, *kind, 2.0, decoder, shape, why)) {
      check(why.empty());
      if (shape.channels >= 1 && shape.channels <= 64) {
        std::vector<float> block(1024 * static_cast<std::size_t>(shape.channels));
        std::int64_t total = 0;
        for (std::int64_t n = 1; n > 0 && total < (1 << 21);) {
          n = decoder->read(block.data(), 1024);
          check(n >= 0 && n <= 1024);
          total += n;
        }
      }
    } else {
      check(!why.empty());
    }
  }

  // The whole loader, as the window reads a file.
  DecodedWave w;
  const Status s = decodeWave(bytes, "fuzz.m4a", w, WaveLimits{.maxDecodedBytes = 64 << 20, .decodeSeconds = 2.0});
  if (s.ok()) {
    check(w.channels == 1 || w.channels == 2);
    check(w.sampleRate >= kMinWaveRateHz && w.sampleRate <= kMaxWaveRateHz);
    check(w.frames > 0 && w.samples.size() == static_cast<std::size_t>(w.frames * w.channels));
    check(w.format.nChannels == w.channels && w.bufferBytes == w.frames * w.format.nBlockAlign);
    for (float x : w.samples) check(std::isfinite(x));
  } else {
    check(s.code == DSERR_BADFORMAT || s.code == DSERR_OUTOFMEMORY);
    check(s.reason.starts_with("fuzz.m4a: "));
    check(w.samples.empty() && w.frames == 0);
  }
  return 0;
}
