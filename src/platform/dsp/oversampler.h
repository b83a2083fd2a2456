// Four-times oversampling of stereo frames around a memoryless shaper: two
// cascaded half-band stages, each a polyphase IIR made of two all-pass paths
// (the elliptic two-path design of Valenzuela and Constantinides).
//
//   (L, R) -> up 2x -> up 2x -> 4 samples per channel -> shape -> down 2x -> down 2x
//
// Stage 1 (1x <-> 2x): 6 coefficients, pass band to 0.455 of the base rate,
// 77 dB rejection beyond 0.545 of it; stage 2 (2x <-> 4x): 2 coefficients,
// 62 dB rejection of what would fold back into the base band. The four lanes
// of a vector hold {left path 0, left path 1, right path 0, right path 1}, so
// both paths of both channels run side by side.
//
//   [main thread]  construction (designs the coefficients)
//   [audio thread] process, reset (no allocation)
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "platform/dsp/simd.h"

namespace velmora::dsp {

// Half-band all-pass coefficients: numCoeffs of them (even), for a transition
// band `transition` wide (as a share of the high rate) centred on a quarter
// of the high rate. Even indices belong to path 0, odd ones to path 1.
template <int numCoeffs>
std::array<double, numCoeffs> designHalfband(double transition) {
  using std::numbers::pi;
  double k = std::tan((1.0 - 2.0 * transition) * pi / 4.0);
  k *= k;
  const double kk = std::pow(1.0 - k * k, 0.25);
  const double e = 0.5 * (1.0 - kk) / (1.0 + kk);
  const double e4 = std::pow(e, 4.0);
  const double q = e * (1.0 + e4 * (2.0 + e4 * (15.0 + 150.0 * e4)));  // elliptic nome
  const int order = 2 * numCoeffs + 1;
  std::array<double, numCoeffs> coeffs{};
  for (int index = 0; index < numCoeffs; ++index) {
    const int c = index + 1;
    double num = 0.0, den = 0.0;
    for (int i = 0; i < 12; ++i) {  // theta-function series; q < 0.2, so a few terms suffice
      const double sign = (i % 2 == 0) ? 1.0 : -1.0;
      num += sign * std::pow(q, i * (i + 1)) * std::sin((2 * i + 1) * c * pi / order);
      if (i > 0) den += sign * std::pow(q, i * i) * std::cos(2 * i * c * pi / order);
    }
    const double ww = std::pow(q, 0.25) * num / (den + 0.5);
    const double ww2 = ww * ww;
    const double x = std::sqrt((1.0 - ww2 * k) * (1.0 - ww2 / k)) / (1.0 + ww2);
    coeffs[index] = (1.0 - x) / (1.0 + x);
  }
  return coeffs;
}

// First-order all-pass sections (a + z^-1) / (1 + a z^-1) in cascade, at the
// low rate of their stage, four lanes at a time, in one of two forms:
//   Direct      y = a (x - y') + x', with x' and y' the section's input and
//               output one step before (a section's input is the output of
//               the one before it): three operations, and the recursion
//               through y' is short, so successive steps overlap well.
//   Transposed  y = a x + s, s <- x - a y: one state per section, fewer
//               registers, for loops that hold many other values.
enum class AllpassForm { Direct, Transposed };

template <int numSections, AllpassForm form>
class AllpassCascade4 {
 public:
  // pathCoeffs: the half-band coefficients, path 0 at even and path 1 at odd
  // indices.
  void setCoeffs(const std::array<double, 2 * numSections>& pathCoeffs) {
    for (int s = 0; s < numSections; ++s) {
      const float c0 = static_cast<float>(pathCoeffs[2 * s]);
      const float c1 = static_cast<float>(pathCoeffs[2 * s + 1]);
      a_[s] = Float4{c0, c1, c0, c1};
    }
  }
  void reset() {
    in_ = Float4{};
    state_ = std::array<Float4, numSections>{};
  }

  Float4 process(Float4 x) {
    if constexpr (form == AllpassForm::Direct) {
      Float4 before = in_;
      in_ = x;
#pragma GCC unroll 8
      for (int s = 0; s < numSections; ++s) {
        const Float4 y = a_[s] * (x - state_[s]) + before;
        before = state_[s];
        state_[s] = y;
        x = y;
      }
    } else {
#pragma GCC unroll 8
      for (int s = 0; s < numSections; ++s) {
        const Float4 y = a_[s] * x + state_[s];
        state_[s] = x - a_[s] * y;
        x = y;
      }
    }
    return x;
  }

 private:
  std::array<Float4, numSections> a_{}, state_{};  // Direct: the last outputs
  Float4 in_{};                                    // Direct: the last input
};

// Stage 1 runs in loops of its own, stage 2 around the shaper.
using Stage1Allpass = AllpassCascade4<3, AllpassForm::Direct>;
using Stage2Allpass = AllpassCascade4<1, AllpassForm::Transposed>;

class Oversampler4x {
 public:
  Oversampler4x() {
    const auto stage1 = designHalfband<6>(0.045);
    const auto stage2 = designHalfband<2>(0.25);
    up1_.setCoeffs(stage1);
    up2_.setCoeffs(stage2);
    down_.stage1.setCoeffs(stage1);
    down_.stage2.setCoeffs(stage2);
  }

  void reset() {
    up1_.reset();
    up2_.reset();
    down_.reset();
  }

  // Frames {left, right}, in place, n <= kMaxFrames. shape(Float4& a,
  // Float4& b) maps, in place, each frame's eight 4x-rate samples: in time
  // order a[0] a[1] b[0] b[1] for the left channel and a[2] a[3] b[2] b[3] for
  // the right. The stages run one after the other over all n frames, so that
  // each loop keeps its state in registers.
  static constexpr int kMaxFrames = 64;
  template <class Shape>
  void process(Float2* frames, int n, Shape& shape) {
    run(frames, n, shape);
  }

 private:
  // The way down from 4x.
  struct Down {
    Stage1Allpass stage1;
    Stage2Allpass stage2;
    Float4 prevShaped{}, prevMid{};
    void reset() {
      stage1.reset();
      stage2.reset();
      prevShaped = prevMid = Float4{};
    }
  };

  // Stage 2 down of one frame's samples: path 0 takes each even sample, path
  // 1 the odd one before it; gives the 2x samples e and o, doubled.
  static void down2(Stage2Allpass& f, Float4& previous, Float4 a, Float4 b, Float4* two) {
    const Float4 r1 = f.process(__builtin_shufflevector(a, previous, 0, 5, 2, 7));
    const Float4 r2 = f.process(__builtin_shufflevector(b, a, 0, 5, 2, 7));
    previous = b;
    two[0] = r1 + __builtin_shufflevector(r1, r1, 1, 0, 3, 2);
    two[1] = r2 + __builtin_shufflevector(r2, r2, 1, 0, 3, 2);
  }

  // Stage 1 down, the same way on e and o.
  static void down1(Down& d, const Float4* two, Float2* out, int n) {
    auto f = d.stage1;
    Float4 previous = d.prevMid;
    for (int i = 0; i < n; ++i) {
      const Float4 s = f.process(__builtin_shufflevector(two[2 * i], previous, 0, 5, 2, 7));
      previous = two[2 * i + 1];
      const Float4 sum = s + __builtin_shufflevector(s, s, 1, 0, 3, 2);
      out[i] = 0.25f * __builtin_shufflevector(sum, sum, 0, 2);  // 1/2 for this stage, 1/2 for e and o
    }
    d.stage1 = f;
    d.prevMid = previous;
  }

  template <class Shape>
  void run(Float2* frames, int n, Shape& shape) {
    Float4 one[kMaxFrames], two[2 * kMaxFrames];
    auto up1 = up1_;
    for (int i = 0; i < n; ++i)
      one[i] = up1.process(__builtin_shufflevector(frames[i], frames[i], 0, 0, 1, 1));  // {Le, Lo, Re, Ro}
    up1_ = up1;

    auto up2 = up2_, down = down_.stage2;
    Float4 previous = down_.prevShaped;
    for (int i = 0; i < n; ++i) {
      Float4 a = up2.process(__builtin_shufflevector(one[i], one[i], 0, 0, 2, 2));
      Float4 b = up2.process(__builtin_shufflevector(one[i], one[i], 1, 1, 3, 3));
      shape(a, b);
      down2(down, previous, a, b, &two[2 * i]);
    }
    up2_ = up2;
    down_.stage2 = down;
    down_.prevShaped = previous;

    down1(down_, two, frames, n);
  }

  Stage1Allpass up1_;
  Stage2Allpass up2_;
  Down down_;
};

}  // namespace velmora::dsp
