// Cost of the rate converter per output frame, each way it can work, on
// stereo noise fed as the voice feeds it (256-frame input chunks, room for
// a 512-frame mixing block):
//
//   bench_resampler --benchmark_counters_tabular=true
//
// Arguments: input rate, output rate, method (0 polyphase, 1 libsamplerate
// SINC_FASTEST, 2 libsamplerate SINC_MEDIUM_QUALITY). "per_frame" is the
// time per output frame, "core_pct" the share of one core that converting
// in real time would take. 30011 Hz has no small ratio to 48 kHz: the
// polyphase row there is skipped and Auto falls back to SINC_FASTEST.
#include "platform/resampler.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "realtime.h"

namespace {

using velmora::ds::engine::Resampler;

constexpr int kChannels = 2;
constexpr long kChunk = 256;  // input frames per call, as the voice's chain makes them
constexpr long kBlock = 512;  // output frames per mixing pass

void resample(benchmark::State& state) {
  const int inRate = static_cast<int>(state.range(0));
  const int outRate = static_cast<int>(state.range(1));
  const Resampler::Method method = state.range(2) == 0   ? Resampler::Method::Polyphase
                                   : state.range(2) == 1 ? Resampler::Method::SincFastest
                                                         : Resampler::Method::SincMedium;
  Resampler r;
  if (r.prepare(kChannels, inRate, outRate, method).failed()) {
    state.SkipWithError("no such converter for this ratio");
    return;
  }
  std::mt19937 random(1);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  std::vector<float> in(static_cast<std::size_t>(kChunk * kChannels));
  for (float& x : in) x = noise(random);
  std::vector<float> out(static_cast<std::size_t>(kBlock * kChannels));

  long fifo = 0;  // input frames of the current chunk not yet used
  auto block = [&] {
    long made = 0;
    while (made < kBlock) {
      if (fifo == 0) fifo = kChunk;
      long used = 0, gen = 0;
      r.process(in.data() + (kChunk - fifo) * kChannels, fifo, out.data() + made * kChannels, kBlock - made, used, gen);
      fifo -= used;
      made += gen;
    }
  };
  for (int i = 0; i < 4; ++i) block();
  velmora::bench::timeRealtime(state, kBlock, outRate, [&] {
    block();
    benchmark::DoNotOptimize(out.data());
  });
  state.counters["taps"] = r.tapsPerPhase();
}

void ratios(benchmark::internal::Benchmark* b) {
  const int pairs[][2] = {{44100, 48000}, {48000, 44100}, {24000, 48000}, {96000, 48000}, {30011, 48000}};
  for (const auto& p : pairs)
    for (int method = 0; method < 3; ++method) b->Args({p[0], p[1], method});
}

}  // namespace

BENCHMARK(resample)->ArgNames({"in", "out", "method"})->Apply(ratios)->Unit(benchmark::kMicrosecond);

// Cost of prepare(): the filter's design, on the main thread when a buffer
// is made. Arguments: input rate, output rate (the phases are the output
// rate over the greatest common divisor).
void design(benchmark::State& state) {
  for (auto _ : state) {
    Resampler r;
    if (r.prepare(kChannels, static_cast<int>(state.range(0)), static_cast<int>(state.range(1))).failed()) {
      state.SkipWithError("prepare failed");
      return;
    }
    benchmark::DoNotOptimize(&r);
    state.counters["taps"] = r.tapsPerPhase();
  }
}

BENCHMARK(design)
    ->ArgNames({"in", "out"})
    ->Args({44100, 48000})   // 160 phases
    ->Args({48000, 44100})   // 147
    ->Args({11025, 48000})   // 640
    ->Args({22050, 192000})  // 1280, the most
    ->Args({96000, 11025})   // 147 phases of 760 taps
    ->Unit(benchmark::kMillisecond);
