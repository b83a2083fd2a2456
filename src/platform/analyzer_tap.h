// A copy of one voice's sound before and after its effect chain, for a
// display on another thread.
//
//   source --> [dry] --> effect chain --> [wet] --> rate conversion --> mix
//
// The audio thread writes each chunk into two rings of stereo frames (a mono
// voice writes its one channel to both sides); a reader polls on its own
// clock and copies what came since its last read. The writer never waits and
// never looks at the reader: when the reader falls more than a ring behind,
// it loses the oldest frames, and it can tell (read() says where it picks up).
//
// Every sample slot is an atomic float, stored with release and loaded with
// acquire (plain moves on the machines we build for), so a read that overlaps
// a write is well defined: the writer announces the frames it is about to
// overwrite before it touches them, and the reader drops whatever an
// announced write may have reached. A reader that saw a new sample also sees
// the announcement made before it: the sequence-lock pairing, carried by the
// slots themselves rather than by fences, which ThreadSanitizer can check.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

namespace velmora::ds {

class AnalyzerTap {
 public:
  static constexpr int kRingFrames = 1 << 15;   // 0.68 s at 48 kHz
  static constexpr int kMaxChunkFrames = 4096;  // frames a writer announces at most at once

  // [main] rateHz: the rate of the frames written (the voice's own).
  explicit AnalyzerTap(int rateHz) : rateHz_(rateHz), slots_(new std::atomic<float>[kSlots]) {
    for (int i = 0; i < kSlots; ++i) slots_[i].store(0.0f, std::memory_order_relaxed);
  }
  AnalyzerTap(const AnalyzerTap&) = delete;
  AnalyzerTap& operator=(const AnalyzerTap&) = delete;

  int rateHz() const { return rateHz_; }

  // ---- audio thread (one writer) -------------------------------------------
  // The chunk's sound before the chain; planar, 1 or 2 channels, frames <= kMaxChunkFrames.
  void writeDry(const float* const* planar, int channels, int frames) {
    const std::int64_t at = written_.load(std::memory_order_relaxed);
    announced_.store(at + frames, std::memory_order_relaxed);  // ordered by the release stores below
    put(kDry, planar, channels, frames, at);
  }
  // The same chunk after the chain; publishes the chunk.
  void writeWet(const float* const* planar, int channels, int frames) {
    const std::int64_t at = written_.load(std::memory_order_relaxed);
    put(kWet, planar, channels, frames, at);
    written_.store(at + frames, std::memory_order_release);
  }

  // ---- reader (one thread) --------------------------------------------------
  // Frames written so far, in all.
  std::int64_t written() const { return written_.load(std::memory_order_acquire); }

  // Copies the frames from `from` on (at most `maxFrames`, the newest ones
  // when more are there) into dry and wet, interleaved stereo. Returns the
  // number of the first frame copied; `count` says how many. Frames the
  // writer has already overwritten are skipped, so the first frame may be
  // later than `from`.
  std::int64_t read(std::int64_t from, int maxFrames, float* dry, float* wet, int& count) const {
    const std::int64_t end = written_.load(std::memory_order_acquire);
    std::int64_t start = std::max({from, end - maxFrames, end - (kRingFrames - kMaxChunkFrames)});
    start = std::min(start, end);
    const int n = static_cast<int>(end - start);
    for (int i = 0; i < n; ++i) {
      const int slot = static_cast<int>((start + i) & (kRingFrames - 1));
      for (int c = 0; c < 2; ++c) {
        dry[2 * i + c] = slots_[index(kDry, c, slot)].load(std::memory_order_acquire);
        wet[2 * i + c] = slots_[index(kWet, c, slot)].load(std::memory_order_acquire);
      }
    }
    // Whatever a write announced since may have reached the oldest slots: drop them.
    const std::int64_t safe = std::max(start, announced_.load(std::memory_order_relaxed) - kRingFrames);
    const int drop = static_cast<int>(std::min<std::int64_t>(safe - start, n));
    if (drop > 0) {
      std::copy(dry + 2 * drop, dry + 2 * n, dry);
      std::copy(wet + 2 * drop, wet + 2 * n, wet);
    }
    count = n - std::max(drop, 0);
    return start + std::max(drop, 0);
  }

 private:
  static constexpr int kDry = 0, kWet = 1;
  static constexpr int kSlots = 2 * 2 * kRingFrames;  // dry/wet x left/right
  static_assert((kRingFrames & (kRingFrames - 1)) == 0);
  static_assert(std::atomic<float>::is_always_lock_free);

  static int index(int which, int channel, int slot) { return ((which * 2 + channel) * kRingFrames) + slot; }

  void put(int which, const float* const* planar, int channels, int frames, std::int64_t at) {
    std::atomic<float>* left = &slots_[index(which, 0, 0)];
    std::atomic<float>* right = &slots_[index(which, 1, 0)];
    const float* l = planar[0];
    const float* r = planar[channels > 1 ? 1 : 0];
    int slot = static_cast<int>(at & (kRingFrames - 1));
    for (int i = 0; i < frames; ++i) {
      left[slot].store(l[i], std::memory_order_release);
      right[slot].store(r[i], std::memory_order_release);
      slot = (slot + 1) & (kRingFrames - 1);
    }
  }

  const int rateHz_;
  std::unique_ptr<std::atomic<float>[]> slots_;
  alignas(64) std::atomic<std::int64_t> written_{0};    // frames published
  alignas(64) std::atomic<std::int64_t> announced_{0};  // frames a write in progress will have reached
};

}  // namespace velmora::ds
