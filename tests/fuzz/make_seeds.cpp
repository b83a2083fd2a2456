// make_fuzz_seeds DIR: writes the byte-level wave corpus (without the sparse
// giants) into DIR as the fuzzer's starting inputs, and one small file of
// each other container the loader reads into DIR-formats/<container>/, so
// that each container's parser can be fuzzed on its own.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/wav_corpus.h"

namespace {

struct Container {
  const char* folder;
  const char* file;
  int format;
  int channels;
};

// What the system libsndfile writes; what it cannot write here is left out.
constexpr Container kContainers[] = {
    {"flac", "tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2},
    {"vorbis", "tone.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2},
    {"opus", "tone.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 1},
    {"aiff", "tone.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2},
    {"aiff", "tone_ima.aifc", SF_FORMAT_AIFF | SF_FORMAT_IMA_ADPCM, 1},
    {"caf", "tone.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_24, 2},
    {"caf", "tone_alac.caf", SF_FORMAT_CAF | SF_FORMAT_ALAC_16, 2},
    {"mp3", "tone.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2},
    {"au", "tone.au", SF_FORMAT_AU | SF_FORMAT_ULAW, 1},
    {"w64", "tone.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 2},
    // The encodings inside WAV beside PCM and float, and a layout that is mixed down.
    {"wav-codecs", "ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 2},
    {"wav-codecs", "alaw.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, 1},
    {"wav-codecs", "ima_adpcm.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 2},
    {"wav-codecs", "ms_adpcm.wav", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 2},
    {"wav-codecs", "gsm610.wav", SF_FORMAT_WAV | SF_FORMAT_GSM610, 1},
    {"wav-codecs", "six.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 6},
};

int writeContainers(const std::filesystem::path& root) {
  int written = 0;
  for (const Container& c : kContainers) {
    const std::filesystem::path dir = root / c.folder;
    std::filesystem::create_directories(dir);
    SF_INFO info{};
    info.samplerate = c.format == (SF_FORMAT_OGG | SF_FORMAT_OPUS) ? 48000 : 8000;
    info.channels = c.channels;
    info.format = c.format;
    SNDFILE* f = sf_open((dir / c.file).c_str(), SFM_WRITE, &info);
    if (!f) continue;
    std::vector<float> samples(1200 * static_cast<std::size_t>(c.channels));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
    sf_writef_float(f, samples.data(), 1200);
    sf_close(f);
    ++written;
  }
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
    return 2;
  }
  const std::filesystem::path dir(argv[1]);
  std::filesystem::create_directories(dir);
  int written = 0;
  for (const auto& f : velmora::test::wavCorpusFiles()) {
    if (f.sizeOnDisk > static_cast<std::int64_t>(f.bytes.size()) || f.bytes.empty()) continue;
    std::ofstream out(dir / f.name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
    written += out.good() ? 1 : 0;
  }
  const int containers = writeContainers(dir.string() + "-formats");
  std::printf("%d seeds in %s, %d in %s-formats\n", written, argv[1], containers, argv[1]);
  return written > 0 ? 0 : 1;
}
