// libFuzzer harness for wave loading: any bytes go through the same decoder
// as a file on disk (decodeWave reads them through a virtual file), and the
// result must be either a clean refusal or a wave that keeps every promise of
// DecodedWave. A broken promise stops the run (__builtin_trap).
//
//   cd build-fuzz && mkdir -p fuzz-corpus
//   ./load_fuzzer -max_total_time=60 -timeout=10 -dict=../tests/fuzz/load_fuzzer.dict fuzz-corpus fuzz-seeds
// (new inputs go to the first folder; fuzz-seeds is written by the build)
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/wave_file.h"

namespace {

using namespace velmora::ds;

constexpr std::string_view kName = "fuzz.wav";

void check(bool promise) {
  if (!promise) __builtin_trap();
}

void checkRefusal(const Status& s, const DecodedWave& w) {
  check(s.code == DSERR_BADFORMAT || s.code == DSERR_OUTOFMEMORY);
  check(s.reason.starts_with(std::string(kName) + ": "));
  check(w.sampleRate == 0 && w.channels == 0 && w.frames == 0 && w.samples.empty() && w.bufferBytes == 0);
}

void checkWave(const Status& s, const DecodedWave& w) {
  check(s.code == DS_OK && s.reason.empty());
  check(w.channels == 1 || w.channels == 2);
  check(w.sampleRate >= kMinWaveRateHz && w.sampleRate <= kMaxWaveRateHz);
  check(w.frames > 0 && w.samples.size() == static_cast<std::size_t>(w.frames * w.channels));
  const WaveFormatEx& f = w.format;
  check(f.nFormatTag == 1 || f.nFormatTag == 3);
  check(f.nChannels == w.channels && f.lSamplesPerSec == w.sampleRate);
  check(f.nBlockAlign == w.channels * f.nBitsPerSample / 8 && f.lAvgBytesPerSec == w.sampleRate * f.nBlockAlign);
  check(w.bufferBytes == w.frames * f.nBlockAlign);
  for (float x : w.samples) {
    check(std::isfinite(x));
    if (f.nFormatTag == 1) check(x >= -1.0f && x <= 1.0f);  // integer PCM is within full scale
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DecodedWave w;
  // A small decode limit keeps each run quick; the refusal path is checked instead.
  const Status s = decodeWave(std::as_bytes(std::span(data, size)), kName, w, WaveLimits{.maxDecodedBytes = 64 << 20});
  if (s.ok())
    checkWave(s, w);
  else
    checkRefusal(s, w);
  return 0;
}
