/*
 * Gives tests throwaway folders and moves interleaved float audio to and from sound files through
 * libsndfile, reporting success only when the full frame count went through.
 */
#include "support/support.h"

#include <sndfile.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace velmora::test {

std::string tempDir() {
  static std::vector<std::string> made;
  static std::once_flag cleanup;
  // The handler is registered after `made` is constructed, so at exit it runs before the vector is
  // destroyed.
  std::call_once(cleanup, [] {
    std::atexit([] {
      for (const auto& d : made) std::filesystem::remove_all(d);
    });
  });
  char pattern[] = "/tmp/velmora-test-XXXXXX";
  const char* dir = mkdtemp(pattern);
  made.emplace_back(dir ? dir : "/tmp");
  return made.back();
}

bool writeWav(const std::string& path, const Wav& wav, int format) {
  SF_INFO info{};
  info.samplerate = wav.sampleRate;
  info.channels = wav.channels;
  info.format = format ? format : (SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  // Integer encodings clamp samples beyond full scale, which could otherwise wrap to the opposite
  // sign; float and double files keep such values as they are.
  if (format && (format & SF_FORMAT_SUBMASK) != SF_FORMAT_FLOAT && (format & SF_FORMAT_SUBMASK) != SF_FORMAT_DOUBLE)
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const sf_count_t n = sf_writef_float(f, wav.samples.data(), wav.frames());
  sf_close(f);
  return n == wav.frames();
}

bool readWav(const std::string& path, Wav& out) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return false;
  out.sampleRate = info.samplerate;
  out.channels = info.channels;
  out.samples.assign(static_cast<size_t>(info.frames * info.channels), 0.0f);
  const sf_count_t n = sf_readf_float(f, out.samples.data(), info.frames);
  sf_close(f);
  return n == info.frames;
}

}  // namespace velmora::test
