// The eight effects behind makeEffect, each kept to the contract of
// effect.h: process and setParams never allocate, any rate and block size
// give finite output, silence stays silence after reset; and for the filter,
// dynamics and reverb effects, the output does not depend on how the audio is
// cut into blocks, and level jumps glide.
#include "platform/dsp/effects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "dsp/offline_fx.h"
#include "platform/dsp/denormals.h"
#include "platform/dsp/effect.h"

// Counts allocations while `counting` is set (all threads; tests run serially).
namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace velmora {
namespace {

using test::Planar;

struct Made {
  std::unique_ptr<dsp::Effect> fx;
  dsp::AnyRecord defaults;
};

Made made(dsp::FxKind kind, double rate, int maxBlock, int channels) {
  Made m{dsp::makeEffect(kind), {}};
  m.fx->prepare(rate, maxBlock, channels);
  dsp::defaultRecord(dsp::describe(kind), &m.defaults);
  m.fx->setParams(&m.defaults);
  return m;
}

void run(dsp::Effect& fx, Planar& audio, int blockSize) {
  test::runBlocks(fx, audio, blockSize, 0, static_cast<long>(audio[0].size()));
}

// Runs audio through fx in the irregular block pattern, counting the
// allocations made by process() and setParams(); `change(frame)` returns the
// record to set before the block at `frame`, or nullptr.
template <class Change>
long runCountingAllocations(dsp::Effect& fx, Planar& audio, Change&& change) {
  dsp::ScopedNoDenormals flush;
  float* ptrs[2] = {};
  const long frames = static_cast<long>(audio[0].size());
  counting = true;
  allocations = 0;
  for (long pos = 0, k = 0; pos < frames; ++k) {
    const int n =
        static_cast<int>(std::min<long>(test::blockSizeAt(test::kIrregularBlocks, static_cast<int>(k)), frames - pos));
    if (const void* record = change(pos)) fx.setParams(record);
    for (std::size_t c = 0; c < audio.size(); ++c) ptrs[c] = audio[c].data() + pos;
    fx.process(dsp::Block{ptrs, static_cast<int>(audio.size()), n});
    pos += n;
  }
  counting = false;
  return allocations.load();
}

class EveryEffect : public ::testing::TestWithParam<dsp::FxKind> {};

TEST_P(EveryEffect, KeepsTheRealTimeContract) {
  const dsp::FxKind kind = GetParam();
  for (const double rate : {8000.0, 44100.0, 192000.0}) {
    for (const int channels : {1, 2}) {
      Made m = made(kind, rate, 512, channels);
      Planar audio(channels, test::noise(static_cast<long>(rate / 2), 0.9f, 11));

      // Changing every parameter to its far end and back, mid-stream.
      dsp::AnyRecord extreme = m.defaults;
      for (const dsp::FieldDescription& f : dsp::describe(kind).fields)
        dsp::writeField(f, &extreme, f.clampToThirdOfRate ? std::min(f.max, rate / 3) : f.max);
      const long allocated = runCountingAllocations(*m.fx, audio, [&](long frame) -> const void* {
        if (frame > 4000 && frame < 4600) return &extreme;
        if (frame > 12000 && frame < 12600) return &m.defaults;
        return nullptr;
      });
      EXPECT_EQ(allocated, 0) << dsp::describe(kind).name << " at " << rate;
      // Bounded: +24 dB over the input at most, but for the compressor's
      // make-up of up to +60 dB.
      const float bound = kind == dsp::FxKind::Compressor ? 1000.0f * 16.0f : 16.0f;
      for (const auto& ch : audio)
        for (const float v : ch) ASSERT_TRUE(std::isfinite(v) && std::abs(v) < bound) << dsp::describe(kind).name;

      // reset: silence in, silence (under -300 dB) out.
      m.fx->reset();
      Planar quiet = test::silence(channels, 4096);
      run(*m.fx, quiet, 512);
      for (const auto& ch : quiet)
        for (const float v : ch) ASSERT_LT(std::abs(v), 1e-15f) << dsp::describe(kind).name << " after reset";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryEffect,
                         ::testing::Values(dsp::FxKind::Echo, dsp::FxKind::Chorus, dsp::FxKind::Distortion,
                                           dsp::FxKind::Gargle, dsp::FxKind::ParamEq, dsp::FxKind::WavesReverb,
                                           dsp::FxKind::Compressor, dsp::FxKind::Flanger),
                         [](const auto& info) { return std::string(dsp::describe(info.param).name); });

class BlockIndependent : public ::testing::TestWithParam<dsp::FxKind> {};

// With parameters standing still, cutting the audio into blocks of 1, 37 or
// 512 frames, or the irregular pattern, gives the same output.
TEST_P(BlockIndependent, OutputDoesNotDependOnBlockSize) {
  const dsp::FxKind kind = GetParam();
  Planar reference = {test::noise(30000, 0.7f, 12), test::noise(30000, 0.7f, 13)};
  const Planar in = reference;
  Made m = made(kind, 44100, 512, 2);
  if (kind == dsp::FxKind::ParamEq) dsp::writeField(*dsp::findField(dsp::describe(kind), "gain"), &m.defaults, 9.0);
  m.fx->setParams(&m.defaults);
  m.fx->reset();
  run(*m.fx, reference, 512);
  for (const int block : {1, 37, test::kIrregularBlocks}) {
    Planar audio = in;
    m.fx->reset();
    run(*m.fx, audio, block);
    for (int ch = 0; ch < 2; ++ch)
      for (std::size_t i = 0; i < audio[ch].size(); ++i)
        ASSERT_NEAR(audio[ch][i], reference[ch][i], 1e-5) << "block " << block << " frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, BlockIndependent,
                         ::testing::Values(dsp::FxKind::Distortion, dsp::FxKind::ParamEq, dsp::FxKind::WavesReverb,
                                           dsp::FxKind::Compressor),
                         [](const auto& info) { return std::string(dsp::describe(info.param).name); });

// A jump of a level parameter while a low tone plays glides: no step between
// samples much beyond what a tone of the window's level takes anyway (an
// unsmoothed jump steps tens of times that).
struct Jump {
  dsp::FxKind kind;
  const char* field;
  double from, to;
  const char* fixedField;  // held at fixedValue, to keep the effect linear
  double fixedValue;
};

class LevelJump : public ::testing::TestWithParam<Jump> {};

TEST_P(LevelJump, GlidesWithoutClicks) {
  const Jump& j = GetParam();
  const double rate = 44100, hz = 200;
  const dsp::EffectDescription& info = dsp::describe(j.kind);
  Made m = made(j.kind, rate, 512, 1);
  dsp::AnyRecord before = m.defaults;
  dsp::writeField(*dsp::findField(info, j.fixedField), &before, j.fixedValue);
  dsp::writeField(*dsp::findField(info, j.field), &before, j.from);
  dsp::AnyRecord after = before;
  dsp::writeField(*dsp::findField(info, j.field), &after, j.to);
  m.fx->setParams(&before);
  m.fx->reset();
  Planar audio = {test::sine(hz, rate, 44100, 0.5f)};
  test::runBlocks(*m.fx, audio, 512, 0, 44100, [&](long frame) {
    if (frame == 22016) m.fx->setParams(&after);
  });
  EXPECT_LT(test::stepRatio(audio[0], 21500, 24000, hz, rate, 1e-6), 2.0) << info.name << "." << j.field;
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LevelJump,
    ::testing::Values(Jump{dsp::FxKind::Distortion, "gain", -60, 0, "edge", 0},
                      Jump{dsp::FxKind::WavesReverb, "reverbMix", -96, 0, "highFreqRTRatio", 0.999},
                      Jump{dsp::FxKind::WavesReverb, "inGain", -96, 0, "reverbMix", -96},
                      Jump{dsp::FxKind::Compressor, "gain", -60, 60, "ratio", 1}),
    [](const auto& info) { return std::string(dsp::describe(info.param.kind).name) + "_" + info.param.field; });

}  // namespace
}  // namespace velmora
