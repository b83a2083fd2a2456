// make_fuzz_seeds DIR: writes the byte-level wave corpus (without the sparse
// giants) into DIR as the fuzzer's starting inputs.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/wav_corpus.h"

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
  std::printf("%d seeds in %s\n", written, argv[1]);
  return written > 0 ? 0 : 1;
}
