// Cost of the mixer per output frame: N looping buffers mixed into a 48 kHz
// output in 512-frame callbacks, through the same engine the window uses
// (offline system, so the figures do not depend on a sound server).
//
//   bench_mixer --benchmark_counters_tabular=true
//
// Arguments: buffers, source rate (44100: converted, 48000: not), effects
// per buffer (0 or all 8), analyzer tap on every buffer (0 or 1; the
// analyzer's cost on the audio thread is the difference a tap makes).
// mixerPaced renders the same in 256-frame cycles at real-time pace,
// sleeping between them as the audio thread does.
// "per_frame" is the time per output frame, "core_pct" the share of one
// core that playing in real time would take.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/dsound.h"
#include "platform/platform_objects.h"
#include "realtime.h"

namespace ds = velmora::ds;
namespace dsp = velmora::dsp;

namespace {

constexpr int kOutRate = 48000;
constexpr int kBlock = 512;

// A 16-bit stereo WAV of two seconds of a chord, written by hand so that
// the benchmark needs nothing but the engine.
std::string writeSource(int rateHz) {
  const std::string path = "/tmp/velmora-bench-" + std::to_string(rateHz) + ".wav";
  const std::uint32_t frames = 2u * static_cast<std::uint32_t>(rateHz);
  std::vector<std::int16_t> pcm(2 * static_cast<std::size_t>(frames));
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rateHz;
    const double x = 0.2 * (std::sin(2 * std::numbers::pi * 220 * t) + std::sin(2 * std::numbers::pi * 277 * t) +
                            std::sin(2 * std::numbers::pi * 330 * t));
    pcm[2 * i] = pcm[2 * i + 1] = static_cast<std::int16_t>(std::lround(x * 32767));
  }
  auto le32 = [](std::FILE* f, std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
  auto le16 = [](std::FILE* f, std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return {};
  const std::uint32_t dataBytes = frames * 4;
  std::fwrite("RIFF", 1, 4, f);
  le32(f, 36 + dataBytes);
  std::fwrite("WAVEfmt ", 1, 8, f);
  le32(f, 16);
  le16(f, 1);  // PCM
  le16(f, 2);
  le32(f, static_cast<std::uint32_t>(rateHz));
  le32(f, static_cast<std::uint32_t>(rateHz) * 4);
  le16(f, 4);
  le16(f, 16);
  std::fwrite("data", 1, 4, f);
  le32(f, dataBytes);
  std::fwrite(pcm.data(), 2, pcm.size(), f);
  std::fclose(f);
  return path;
}

// The engine with `buffers` looping buffers of a `sourceRate` sound, with
// all eight effects or none, tapped or not; null `system` when it cannot be made.
struct Rig {
  std::shared_ptr<ds::OfflineSystem> system;
  std::shared_ptr<ds::DirectX8> root;
  std::shared_ptr<ds::DirectSound8> device;
  std::vector<std::shared_ptr<ds::DirectSoundSecondaryBuffer8>> playing;
  std::vector<std::shared_ptr<ds::AnalyzerTap>> taps;
  std::string path;

  Rig(benchmark::State& state, int blockFrames) {
    const int buffers = static_cast<int>(state.range(0));
    const int sourceRate = static_cast<int>(state.range(1));
    const bool effects = state.range(2) != 0;
    const bool tapped = state.range(3) != 0;
    ds::OfflineSystem::Options options;
    options.sampleRate = kOutRate;
    options.blockFrames = blockFrames;
    system = std::make_shared<ds::OfflineSystem>(options);
    if (ds::createDirectX8(root, system).failed() || root->DirectSoundCreate("offline:default", device).failed()) {
      state.SkipWithError("no offline device");
      system.reset();
      return;
    }
    path = writeSource(sourceRate);
    std::vector<ds::EffectDescriptor> chain;
    for (const dsp::EffectDescription& fx : dsp::allEffects()) chain.push_back({0, 0, fx.classId, 0, 0});
    std::vector<std::int32_t> results(chain.size());
    for (int i = 0; i < buffers; ++i) {
      ds::BufferDescription desc{};
      desc.lFlags = ds::DSBCAPS_CTRLFX | ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN;
      std::shared_ptr<ds::DirectSoundSecondaryBuffer8> b;
      if (device->CreateSoundBufferFromFile(path, desc, b).failed() ||
          (effects && b->SetFX(static_cast<std::int32_t>(chain.size()), chain.data(), results.data()).failed())) {
        state.SkipWithError("cannot make the buffers");
        system.reset();
        return;
      }
      b->SetVolume(-2400);  // sixteen of them stay below clipping
      b->SetPan((i % 5 - 2) * 2000);
      b->Play(ds::DSBPLAY_LOOPING);
      if (tapped) taps.push_back(ds::tapBuffer(*b));
      playing.push_back(b);
    }
    std::vector<float> out(2 * static_cast<std::size_t>(blockFrames));
    for (int i = 0; i < 20; ++i) system->render(out.data(), blockFrames);  // past the fades
  }
  ~Rig() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

void mixer(benchmark::State& state) {
  Rig rig(state, kBlock);
  if (!rig.system) return;
  std::vector<float> out(2 * kBlock);
  velmora::bench::timeRealtime(state, kBlock, kOutRate, [&] {
    rig.system->render(out.data(), kBlock);
    benchmark::DoNotOptimize(out.data());
  });
}

// The same at the pace of a real output: one 256-frame cycle (PipeWire's
// quantum for our 10 ms at 48 kHz), then a sleep for the rest of its 5.3 ms,
// as the audio thread lives. Only the renders are timed. Caches and the
// core go cold while the thread sleeps, so a cycle costs more here than back
// to back above: this is the figure to hold the audio thread's own part
// against.
void mixerPaced(benchmark::State& state) {
  constexpr int kCycle = 256;
  Rig rig(state, kCycle);
  if (!rig.system) return;
  std::vector<float> out(2 * kCycle);
  const auto period = std::chrono::nanoseconds(1'000'000'000LL * kCycle / kOutRate);
  double rendering = 0;
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    next += period;
    std::this_thread::sleep_until(next);
    const auto start = std::chrono::steady_clock::now();
    rig.system->render(out.data(), kCycle);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    rendering += spent.count();
    state.SetIterationTime(spent.count());
  }
  state.SetItemsProcessed(state.iterations() * kCycle);
  state.counters["per_frame"] =
      benchmark::Counter(kCycle, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  const double played = static_cast<double>(state.iterations()) * kCycle / kOutRate;
  state.counters["core_pct"] = played > 0 ? 100.0 * rendering / played : 0.0;
}

}  // namespace

BENCHMARK(mixer)
    ->ArgNames({"buffers", "rate", "fx", "tap"})
    ->Args({1, 44100, 0, 0})
    ->Args({1, 44100, 0, 1})
    ->Args({16, 44100, 0, 0})
    ->Args({1, 48000, 0, 0})
    ->Args({1, 48000, 0, 1})
    ->Args({16, 48000, 0, 0})
    ->Args({16, 48000, 0, 1})
    ->Args({1, 44100, 1, 0})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(mixerPaced)
    ->ArgNames({"buffers", "rate", "fx", "tap"})
    ->Args({1, 44100, 1, 0})
    ->Args({1, 44100, 1, 1})
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMicrosecond);
