// Offline rendering of one effect for the effect tests: planar signals run
// through prepare/setParams/process in blocks, the way the engine calls them.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "platform/dsp/denormals.h"
#include "platform/dsp/effect.h"

namespace velmora::test {

using Planar = std::vector<std::vector<float>>;  // [channel][frame]

// Block size 0 in a table row stands for this irregular pattern.
inline constexpr int kIrregularBlocks = 0;
inline int blockSizeAt(int blockSize, int index) {
  static constexpr int kPattern[] = {1, 17, 512, 3, 255, 64, 511};
  return blockSize == kIrregularBlocks ? kPattern[index % 7] : blockSize;
}
inline int maxBlockOf(int blockSize) { return blockSize == kIrregularBlocks ? 512 : blockSize; }

// Runs fx over audio[.][from, to) in place, with subnormals flushed as the
// engine runs it. `beforeBlock(frame)` may change parameters between blocks.
template <class Fx>
void runBlocks(Fx& fx, Planar& audio, int blockSize, long from, long to,
               const std::function<void(long)>& beforeBlock = {}) {
  dsp::ScopedNoDenormals flush;
  std::vector<float*> ptrs(audio.size());
  for (long pos = from, k = 0; pos < to; ++k) {
    const int n = static_cast<int>(std::min<long>(blockSizeAt(blockSize, static_cast<int>(k)), to - pos));
    if (beforeBlock) beforeBlock(pos);
    for (std::size_t c = 0; c < audio.size(); ++c) ptrs[c] = audio[c].data() + pos;
    fx.process(dsp::Block{ptrs.data(), static_cast<int>(audio.size()), n});
    pos += n;
  }
}

// A fresh effect, prepared for the signal and given `params`, run over all of it.
template <class Fx, class Params>
Planar render(const Params& params, Planar audio, double sampleRate, int blockSize) {
  Fx fx;
  fx.prepare(sampleRate, maxBlockOf(blockSize), static_cast<int>(audio.size()));
  fx.setParams(params);
  runBlocks(fx, audio, blockSize, 0, static_cast<long>(audio[0].size()));
  return audio;
}

inline Planar silence(int channels, long frames) { return Planar(channels, std::vector<float>(frames, 0.0f)); }

inline std::vector<float> sine(double hz, double sampleRate, long frames, float amplitude) {
  std::vector<float> s(frames);
  for (long i = 0; i < frames; ++i)
    s[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / sampleRate));
  return s;
}

inline std::vector<float> noise(long frames, float amplitude, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> s(frames);
  for (float& v : s) v = dist(gen);
  return s;
}

// Largest step between neighbouring samples in [from, to), relative to the
// largest step a sine of `hz` and the window's peak level can take. A smooth
// change stays near 1; a click (a jump) goes far above.
inline double stepRatio(const std::vector<float>& y, long from, long to, double hz, double sampleRate,
                        double minLevel) {
  double peak = minLevel, step = 0.0;
  for (long i = from; i < to; ++i) {
    peak = std::max(peak, static_cast<double>(std::fabs(y[i])));
    if (i > from) step = std::max(step, static_cast<double>(std::fabs(y[i] - y[i - 1])));
  }
  return step / (peak * 2.0 * std::sin(std::numbers::pi * hz / sampleRate));
}

}  // namespace velmora::test
