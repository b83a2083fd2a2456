// A circular delay line of floats: sized once in prepare, then read at whole
// or fractional ages on the audio thread.
//
// Age counts pushes back from the newest sample: after push(x), read(0) == x.
//   plain delay of D >= 0 samples:   push(x); y = read(D);
//   feedback loop of D >= 1 samples: y = read(D - 1); push(x + g * y);
//
//   [main thread]  prepare
//   [audio thread] reset, push, pushBlock, read, readBlock (no allocation,
//                  no checks outside debug builds)
//
// Hot loops that plan their reads ahead may use the slots directly: the
// newest sample sits in slotData()[newestSlot()], the one `age` pushes older in
// slotData()[(newestSlot() - age) & slotMask()], and the first three slots are
// repeated past the last, so any four consecutive slots from an index
// <= slotMask() can be read without wrapping; lagrangeWeights() gives the
// weights of such a window for a fractional age.
#pragma once

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::dsp {

// The guard for feedback loops (subnormals are handled where the audio runs,
// see effect.h): loopLimit keeps what a loop writes within +-kLoopLimit
// (+18 dBFS) whatever comes in, and turns a NaN into a bounded value so it
// cannot circulate.
inline constexpr float kLoopLimit = 8.0f;
inline float loopLimit(float v) {
#if defined(__SSE2__)
  // Branch-free (compilers branch on the portable form, which costs in
  // tight loops); max_ss returns its second operand for a NaN.
  __m128 x = _mm_max_ss(_mm_set_ss(v), _mm_set_ss(-kLoopLimit));
  return _mm_cvtss_f32(_mm_min_ss(x, _mm_set_ss(kLoopLimit)));
#else
  v = v > -kLoopLimit ? v : -kLoopLimit;
  return v < kLoopLimit ? v : kLoopLimit;
#endif
}

// Third-order Lagrange interpolation at age i + t (0 <= t < 1) over the four
// samples at ages i+2, i+1, i, i-1, the window slotData()[start .. start+3]
// with start = (newestSlot() - i - 2) & slotMask(); the weights come oldest
// first, in the window's order. Exact for cubic signals; its gain stays at or
// below 1 at every frequency (the fraction lies in the middle interval), so a
// feedback loop through it with |g| < 1 cannot grow.
struct LagrangeWeights {
  float w[4];  // ages i+2, i+1, i, i-1
};
inline LagrangeWeights lagrangeWeights(float t) {
  const float tp1 = t + 1.0f, tm1 = t - 1.0f, tm2 = t - 2.0f;
  const float a = tp1 * t, b = tm1 * tm2;
  return {{a * tm1 * (1.0f / 6.0f), -a * tm2 * 0.5f, tp1 * b * 0.5f, -t * b * (1.0f / 6.0f)}};
}

class DelayLine {
 public:
  // Extra room kept past the largest age, for the 4-point read.
  static constexpr int kInterpolationMargin = 4;
  static constexpr std::size_t kMirror = 3;

  // [main thread] Makes room for ages 0..maxAge (in samples) and clears.
  void prepare(int maxAge) {
    std::size_t size = 1;
    while (size < static_cast<std::size_t>(maxAge) + kInterpolationMargin) size <<= 1;
    buffer_.assign(size + kMirror, 0.0f);
    mask_ = size - 1;
    write_ = 0;
    maxAge_ = maxAge;
  }

  // Silence in every slot.
  void reset() {
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    write_ = 0;
  }

  int maxAge() const { return maxAge_; }

  // [audio thread] Appends the newest sample.
  void push(float x) {
    write_ = (write_ + 1) & mask_;
    buffer_[write_] = x;
    if (write_ < kMirror) buffer_[write_ + mask_ + 1] = x;
  }

  // [audio thread] Block forms of push and read, for delays of at least n.
  // pushBlock: push(x[0]), ..., push(x[n-1]).
  void pushBlock(const float* x, int n) {
    const std::size_t size = mask_ + 1, first = (write_ + 1) & mask_;
    const std::size_t head = std::min(static_cast<std::size_t>(n), size - first);
    std::copy(x, x + head, buffer_.data() + first);
    std::copy(x + head, x + n, buffer_.data());
    write_ = (write_ + static_cast<std::size_t>(n)) & mask_;
    std::copy(buffer_.data(), buffer_.data() + kMirror, buffer_.data() + size);
  }
  // readBlock: out[k] = what read(age) returns just before the k-th of the
  // next n pushes; needs n <= age + 1 (all of it already written).
  void readBlock(int age, float* out, int n) const {
    assert(n <= age + 1);
    const std::size_t size = mask_ + 1, first = (write_ - static_cast<std::size_t>(age)) & mask_;
    const std::size_t head = std::min(static_cast<std::size_t>(n), size - first);
    std::copy(buffer_.data() + first, buffer_.data() + first + head, out);
    std::copy(buffer_.data(), buffer_.data() + (n - head), out + head);
  }

  std::size_t newestSlot() const { return write_; }
  std::size_t slotMask() const { return mask_; }
  const float* slotData() const { return buffer_.data(); }

  // [audio thread] The sample pushed `age` pushes ago, 0 <= age <= maxAge.
  float read(int age) const {
    assert(age >= 0 && age <= maxAge_ + kInterpolationMargin - 1);
    return buffer_[(write_ - static_cast<std::size_t>(age)) & mask_];
  }

 private:
  std::vector<float> buffer_;
  std::size_t mask_ = 0;
  std::size_t write_ = 0;
  int maxAge_ = 0;
};

}  // namespace velmora::dsp
