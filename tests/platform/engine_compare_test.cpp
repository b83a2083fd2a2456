// Compare on the real engine: while it is on, a buffer plays its dry sound
// times the dry gain in place of its chain's output; the switch either way
// cross-fades over engine::kCompareFadeMs, starts at the next block and
// makes no click; the analyzer tap still sees the chain's output as wet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine_rig.h"
#include "platform/voice.h"

namespace velmora::test {
namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 480;  // 10 ms
constexpr long kFade = static_cast<long>(kRate * ds::engine::kCompareFadeMs / 1000);

double worstDifference(const std::vector<float>& a, const std::vector<float>& b, long from, long to) {
  double worst = 0;
  for (long i = 2 * from; i < 2 * to; ++i)
    worst = std::max(worst, static_cast<double>(std::fabs(a[static_cast<std::size_t>(i)] - b[static_cast<std::size_t>(i)])));
  return worst;
}

double largestStepIn(const std::vector<float>& stereo, long from, long to) {
  double worst = 0;
  for (int c = 0; c < 2; ++c) worst = std::max(worst, largestStep(channelOf(stereo, c, from, to)));
  return worst;
}

TEST(EngineCompare, TheDrySoundTakesThePlaceOfTheChainsAndBackWithoutAClick) {
  const struct {
    const char* classId;
    float dryGain;
  } rows[] = {
      {dsp::GUID_DSFX_STANDARD_GARGLE, 0.7f},      // a modulated level
      {dsp::GUID_DSFX_STANDARD_DISTORTION, 0.3f},  // quieter and another shape, delayed by its filters
      {dsp::GUID_DSFX_STANDARD_ECHO, 1.4f},        // louder, with a delayed copy
      {dsp::GUID_DSFX_WAVES_REVERB, 1.0f},         // no likeness at all
  };
  const Wav tone = sine(kRate, 2, kRate * 2, 440, 0.5);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.classId);
    // The same buffer twice: `wet` as heard without comparing, `heard` switched to dry at 100 ms and back at 300 ms.
    OfflineRig reference(kRate, kBlock), rig(kRate, kBlock);
    auto wetBuffer = reference.load(tone);
    auto buffer = rig.load(tone);
    ASSERT_TRUE(wetBuffer && buffer);
    for (auto* b : {wetBuffer.get(), buffer.get()}) {
      ds::EffectDescriptor d{0, 0, row.classId, 0, 0};
      std::int32_t result = 0;
      ASSERT_TRUE(b->SetFX(1, &d, &result).ok());
      ASSERT_TRUE(b->Play(ds::DSBPLAY_LOOPING).ok());
    }
    auto tap = ds::tapBuffer(*buffer);
    ASSERT_TRUE(tap);
    ds::setDryGain(*buffer, row.dryGain);
    const long on = kRate / 10, off = 3 * kRate / 10, end = kRate / 2;
    std::vector<float> heard = rig.render(on);
    ds::compareDry(*buffer, true);
    std::vector<float> more = rig.render(off - on);
    heard.insert(heard.end(), more.begin(), more.end());
    ds::compareDry(*buffer, false);
    more = rig.render(end - off);
    heard.insert(heard.end(), more.begin(), more.end());
    const std::vector<float> wet = reference.render(end);

    std::vector<float> dry(2 * static_cast<std::size_t>(end));
    for (long i = 0; i < 2 * end; ++i) dry[static_cast<std::size_t>(i)] = tone.samples[static_cast<std::size_t>(i)] * row.dryGain;

    // Before the switch the chain's sound; from the next block on its fade
    // is over within kCompareFadeMs; then the dry sound alone; back again after the second switch.
    EXPECT_LT(worstDifference(heard, wet, 0, on), 1e-6);
    EXPECT_GT(worstDifference(heard, wet, on, on + kBlock + 2), 1e-3) << "nothing changed in the first block";
    EXPECT_LT(worstDifference(heard, dry, on + kFade, off), 1e-6);
    EXPECT_LT(worstDifference(heard, wet, off + kFade, end), 1e-6);

    // No click: no step across a switch larger than in the two sounds themselves.
    const double material = std::max(largestStepIn(wet, 0, end), largestStepIn(dry, 0, end));
    EXPECT_LE(largestStepIn(heard, on - kBlock, on + 2 * kFade), 1.05 * material);
    EXPECT_LE(largestStepIn(heard, off - kBlock, off + 2 * kFade), 1.05 * material);

    // The tap's wet is the chain's output all along.
    std::vector<float> tapDry(2 * static_cast<std::size_t>(ds::AnalyzerTap::kRingFrames)), tapWet(tapDry.size());
    int count = 0;
    const std::int64_t first = tap->read(0, ds::AnalyzerTap::kRingFrames, tapDry.data(), tapWet.data(), count);
    ASSERT_GT(count, kRate / 5);
    tapWet.resize(2 * static_cast<std::size_t>(count));
    const std::vector<float> wetPart(wet.begin() + 2 * first, wet.begin() + 2 * (first + count));
    EXPECT_LT(worstDifference(tapWet, wetPart, 0, count), 1e-6);
  }
}

}  // namespace
}  // namespace velmora::test
