// Cost of the mixer per output frame: N looping buffers mixed into a 48 kHz
// output in 512-frame callbacks, through the same engine the window uses
// (offline system, so the figures do not depend on a sound server).
//
//   bench_mixer --benchmark_counters_tabular=true
//
// Arguments: buffers, source rate (44100: converted, 48000: not), effects
// per buffer (0 or all 8), analyzer tap on every buffer (0 or 1; the
// analyzer's cost on the audio thread is the difference a tap makes).
// "per_frame" is the time per output frame, "core_pct" the share of one
// core that playing in real time would take.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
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

void mixer(benchmark::State& state) {
  const int buffers = static_cast<int>(state.range(0));
  const int sourceRate = static_cast<int>(state.range(1));
  const bool effects = state.range(2) != 0;
  const bool tapped = state.range(3) != 0;

  ds::OfflineSystem::Options options;
  options.sampleRate = kOutRate;
  options.blockFrames = kBlock;
  auto system = std::make_shared<ds::OfflineSystem>(options);
  std::shared_ptr<ds::DirectX8> root;
  std::shared_ptr<ds::DirectSound8> device;
  if (ds::createDirectX8(root, system).failed() || root->DirectSoundCreate("offline:default", device).failed()) {
    state.SkipWithError("no offline device");
    return;
  }
  const std::string path = writeSource(sourceRate);
  std::vector<ds::EffectDescriptor> chain;
  for (const dsp::EffectDescription& fx : dsp::allEffects()) chain.push_back({0, 0, fx.classId, 0, 0});
  std::vector<std::int32_t> results(chain.size());
  std::vector<std::shared_ptr<ds::DirectSoundSecondaryBuffer8>> playing;
  std::vector<std::shared_ptr<ds::AnalyzerTap>> taps;
  for (int i = 0; i < buffers; ++i) {
    ds::BufferDescription desc{};
    desc.lFlags = ds::DSBCAPS_CTRLFX | ds::DSBCAPS_CTRLVOLUME | ds::DSBCAPS_CTRLPAN;
    std::shared_ptr<ds::DirectSoundSecondaryBuffer8> b;
    if (device->CreateSoundBufferFromFile(path, desc, b).failed() ||
        (effects && b->SetFX(static_cast<std::int32_t>(chain.size()), chain.data(), results.data()).failed())) {
      state.SkipWithError("cannot make the buffers");
      return;
    }
    b->SetVolume(-2400);  // sixteen of them stay below clipping
    b->SetPan((i % 5 - 2) * 2000);
    b->Play(ds::DSBPLAY_LOOPING);
    if (tapped) taps.push_back(ds::tapBuffer(*b));
    playing.push_back(b);
  }

  std::vector<float> out(2 * kBlock);
  for (int i = 0; i < 20; ++i) system->render(out.data(), kBlock);  // past the fades
  velmora::bench::timeRealtime(state, kBlock, kOutRate, [&] {
    system->render(out.data(), kBlock);
    benchmark::DoNotOptimize(out.data());
  });
  std::remove(path.c_str());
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
