// Helpers shared by the tests.
#pragma once

#include <string>
#include <vector>

namespace velmora::test {

// Build folder (holds Sample_Stereo.wav, velmora-render) and source folder.
inline std::string buildDir() { return VELMORA_BUILD_DIR; }
inline std::string sourceDir() { return VELMORA_SOURCE_DIR; }
inline std::string samplePath() { return buildDir() + "/Sample_Stereo.wav"; }

// A fresh empty folder under /tmp, removed at process exit.
std::string tempDir();

struct Wav {
  int sampleRate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved
  long frames() const { return channels ? static_cast<long>(samples.size()) / channels : 0; }
};

// libsndfile formats, e.g. SF_FORMAT_WAV | SF_FORMAT_PCM_16; 0 means float32.
bool writeWav(const std::string& path, const Wav& wav, int format = 0);
bool readWav(const std::string& path, Wav& out);

}  // namespace velmora::test
