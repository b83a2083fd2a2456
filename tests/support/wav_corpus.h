// A corpus of broken and unusual wave files, written byte by byte (not by
// libsndfile, so that the reader is tested against bytes it did not make).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::test {

// Sample value of frame k, channel c, in every corpus file that holds sound:
// a multiple of 1/8 from -1 to 0.875, exact in every encoding (8-bit too).
double corpusSample(std::int64_t frame, int channel);

struct CorpusFile {
  std::string name;  // file name in the corpus folder
  std::vector<std::uint8_t> bytes;
  std::int64_t sizeOnDisk = 0;  // when larger than bytes: the rest is a hole (a sparse file)
};

// The files made of bytes: good, odd and broken WAV files and impostors.
std::vector<CorpusFile> wavCorpusFiles();

// Writes wavCorpusFiles() into `dir` (sparse ones only when `withHuge`), and
// the file system cases:
//   folder.wav           a folder
//   unreadable.wav       the bytes of pcm16_stereo.wav, mode 000
//   link_to_pcm16.wav    a symbolic link to pcm16_stereo.wav
//   dangling_link.wav    a symbolic link to a missing file
// Returns false when something could not be written.
bool writeWavCorpus(const std::string& dir, bool withHuge = true);

}  // namespace velmora::test
