// Times a real-time render loop the same way in every benchmark: `step()`
// makes `framesPerStep` output frames; the counters are "per_frame" (time per
// output frame) and "core_pct" (the share of one core that producing them in
// real time at `rateHz` would take, in %).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace velmora::bench {

template <class Step>
void timeRealtime(benchmark::State& state, int framesPerStep, double rateHz, Step&& step) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    step();
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  state.SetItemsProcessed(state.iterations() * framesPerStep);
  state.counters["per_frame"] =
      benchmark::Counter(framesPerStep, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  const double played = static_cast<double>(state.iterations()) * framesPerStep / rateHz;
  state.counters["core_pct"] = played > 0 ? 100.0 * spent.count() / played : 0.0;
}

}  // namespace velmora::bench
