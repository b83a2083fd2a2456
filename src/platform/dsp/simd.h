// Small SIMD vectors (GCC/Clang vector extensions: SSE on x86-64, NEON on
// ARM) for the loops that run several lanes side by side: both channels, both
// paths of a half-band filter, the eight lines of the reverb, four frames of
// the compressor's detector.
//
// Arithmetic, comparisons and `c ? a : b` work lane by lane; a scalar operand
// is broadcast. __builtin_shufflevector picks lanes, __builtin_convertvector
// converts them.
#pragma once

#include <cmath>
#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace velmora::dsp {

using Float4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));
using Float2 = float __attribute__((vector_size(8)));
using Double2 = double __attribute__((vector_size(16)));

inline Float4 max4(Float4 a, Float4 b) { return a > b ? a : b; }
inline Float4 min4(Float4 a, Float4 b) { return a < b ? a : b; }

inline Float4 sqrt4(Float4 v) {
#if defined(__SSE__) || defined(__x86_64__)
  return reinterpret_cast<Float4>(_mm_sqrt_ps(reinterpret_cast<__m128>(v)));
#else
  return Float4{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
#endif
}

// Sum of the four lanes.
inline float sum4(Float4 v) {
  const Float4 pairs = v + __builtin_shufflevector(v, v, 2, 3, 0, 1);
  return pairs[0] + pairs[1];
}

}  // namespace velmora::dsp
