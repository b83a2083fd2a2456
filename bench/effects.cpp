// Cost of the effects per stereo frame: each alone at its defaults, and the
// full chain of eight (the parametric EQ at +6 dB, since 0 dB passes the
// signal untouched). Input: 60 s of synthesized 44.1 kHz stereo, processed in
// place in 512-frame blocks; restoring the input between runs is not timed.
// Read the "per_frame" column. Goals on one core: the full chain at or under
// 80 ns/frame; the distortion, the dearest effect (four times oversampled),
// at about 20 ns/frame or less. The machine is often shared: compare builds
// in one session, run by run.
#include "platform/dsp/effects.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "platform/dsp/denormals.h"
#include "platform/dsp/effect.h"

namespace {

using velmora::dsp::FxKind;

constexpr double kRate = 44100.0;
constexpr int kBlock = 512;
constexpr long kFrames = 60L * 44100;

struct Stereo {
  std::vector<float> left, right;
};

// Three-note chords of saw-like tones, changing every two seconds, with a
// decaying noise hit every quarter second; peaks near -3 dBFS.
Stereo synthesize() {
  Stereo s{std::vector<float>(kFrames), std::vector<float>(kFrames)};
  constexpr double kChords[4][3] = {
      {220.0, 277.2, 329.6}, {196.0, 246.9, 293.7}, {174.6, 220.0, 261.6}, {164.8, 207.7, 246.9}};
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (long i = 0; i < kFrames; ++i) {
    const double t = i / kRate;
    const auto& chord = kChords[static_cast<int>(t / 2.0) % 4];
    const double noteAge = std::fmod(t, 2.0);
    const double envelope = std::min(1.0, noteAge * 50.0) * std::exp(-noteAge);
    double l = 0.0, r = 0.0;
    for (int n = 0; n < 3; ++n)
      for (int h = 1; h <= 6; ++h) {
        const double v = std::sin(2.0 * std::numbers::pi * chord[n] * h * t + n) / h;
        l += v * (n == 2 ? 0.6 : 1.0);
        r += v * (n == 0 ? 0.6 : 1.0);
      }
    const float hit = noise(gen) * static_cast<float>(std::exp(-std::fmod(t, 0.25) * 40.0));
    s.left[i] = static_cast<float>(0.12 * envelope * l) + 0.3f * hit;
    s.right[i] = static_cast<float>(0.12 * envelope * r) + 0.3f * hit;
  }
  return s;
}

const Stereo& input() {
  static const Stereo s = synthesize();
  return s;
}

std::unique_ptr<velmora::dsp::Effect> madeAtDefaults(FxKind kind) {
  auto fx = velmora::dsp::makeEffect(kind);
  fx->prepare(kRate, kBlock, 2);
  velmora::dsp::AnyRecord record;
  velmora::dsp::defaultRecord(velmora::dsp::describe(kind), &record);
  if (kind == FxKind::ParamEq) {
    const auto& info = velmora::dsp::describe(kind);
    velmora::dsp::writeField(*velmora::dsp::findField(info, "gain"), &record, 6.0);
  }
  fx->setParams(&record);
  return fx;
}

void runChain(benchmark::State& state, const std::vector<FxKind>& kinds) {
  std::vector<std::unique_ptr<velmora::dsp::Effect>> chain;
  for (FxKind kind : kinds) chain.push_back(madeAtDefaults(kind));
  Stereo work = input();
  velmora::dsp::ScopedNoDenormals flush;  // as the engine runs the effects
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(input().left.begin(), input().left.end(), work.left.begin());
    std::copy(input().right.begin(), input().right.end(), work.right.begin());
    state.ResumeTiming();
    for (long pos = 0; pos < kFrames; pos += kBlock) {
      float* channels[2] = {work.left.data() + pos, work.right.data() + pos};
      const velmora::dsp::Block block{channels, 2, static_cast<int>(std::min<long>(kBlock, kFrames - pos))};
      for (auto& fx : chain) fx->process(block);
    }
    benchmark::DoNotOptimize(work.left.data());
    benchmark::ClobberMemory();
  }
  // Seconds per frame (printed with its SI prefix, e.g. "9.5ns").
  state.counters["per_frame"] = benchmark::Counter(
      static_cast<double>(kFrames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void effectAlone(benchmark::State& state, FxKind kind) { runChain(state, {kind}); }

void fullChain(benchmark::State& state) {
  std::vector<FxKind> all;
  for (int k = 0; k < velmora::dsp::kFxKindCount; ++k) all.push_back(static_cast<FxKind>(k));
  runChain(state, all);
}

BENCHMARK_CAPTURE(effectAlone, echo, FxKind::Echo)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(effectAlone, chorus, FxKind::Chorus)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(effectAlone, distortion, FxKind::Distortion)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(effectAlone, gargle, FxKind::Gargle)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(effectAlone, parameq_plus6dB, FxKind::ParamEq)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(effectAlone, waves_reverb, FxKind::WavesReverb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(effectAlone, compressor, FxKind::Compressor)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(effectAlone, flanger, FxKind::Flanger)->Unit(benchmark::kMillisecond);
BENCHMARK(fullChain)->Unit(benchmark::kMillisecond);

}  // namespace
