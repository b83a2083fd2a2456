// The analyzer tap between two threads: whatever the reader gets is what
// the writer wrote for those frames, in order, also when the reader falls
// behind by more than the ring and the writer laps it.
#include "platform/analyzer_tap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace velmora::test {
namespace {

// Frame n carries n (mod 2^24, exact in a float): dry left n, right n + 0.5;
// wet the negatives.
float valueOf(std::int64_t frame) { return static_cast<float>(frame & 0xFFFFFF); }

TEST(AnalyzerTap, ReaderGetsWhatWasWrittenOrSkipsIt) {
  ds::AnalyzerTap tap(48000);
  constexpr std::int64_t kFrames = std::int64_t{1} << 24;
  constexpr int kChunk = 256;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    float left[kChunk], right[kChunk], wetLeft[kChunk], wetRight[kChunk];
    for (std::int64_t at = 0; at < kFrames; at += kChunk) {
      for (int i = 0; i < kChunk; ++i) {
        left[i] = valueOf(at + i);
        right[i] = left[i] + 0.5f;
        wetLeft[i] = -left[i];
        wetRight[i] = -right[i];
      }
      const float* dry[2] = {left, right};
      const float* wet[2] = {wetLeft, wetRight};
      tap.writeDry(dry, 2, kChunk);
      tap.writeWet(wet, 2, kChunk);
    }
    done = true;
  });

  std::vector<float> dry(2 * ds::AnalyzerTap::kRingFrames), wet(dry.size());
  std::int64_t from = 0, got = 0, skipped = 0;
  int reads = 0;
  bool wrong = false;
  while (!wrong && (!done || from < tap.written())) {
    int count = 0;
    // Mostly small reads; now and then a pause long enough to be lapped.
    const int want = (reads++ % 64 == 0) ? ds::AnalyzerTap::kRingFrames : 3000;
    if (reads % 97 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::int64_t first = tap.read(from, want, dry.data(), wet.data(), count);
    EXPECT_GE(first, from);
    skipped += first - from;
    for (int i = 0; i < count && !wrong; ++i) {
      const float v = valueOf(first + i);
      wrong = dry[2 * i] != v || dry[2 * i + 1] != v + 0.5f || wet[2 * i] != -v || wet[2 * i + 1] != -(v + 0.5f);
      EXPECT_FALSE(wrong) << "frame " << first + i << " read " << dry[2 * i] << " " << dry[2 * i + 1] << " "
                          << wet[2 * i] << " " << wet[2 * i + 1];
    }
    got += count;
    from = first + count;
  }
  writer.join();
  EXPECT_EQ(tap.written(), kFrames);
  EXPECT_EQ(got + skipped, from);
  EXPECT_GT(got, 0);
  std::printf("read %lld frames, skipped %lld\n", static_cast<long long>(got), static_cast<long long>(skipped));
}

}  // namespace
}  // namespace velmora::test
