// The rack's catalogue, value conversions and the ignore-not-found policy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "effects/catalogue.h"
#include "effects/conversions.h"
#include "effects/failure_policy.h"
#include "platform/dsound.h"

namespace velmora::effects {
namespace {

// Pins the parts of the effects rack that need neither a window nor a sound buffer: the table that
// ties an effect to its identifiers, page and enable box, the result texts, the conversions from
// record values to control values, and the policy that decides whether a run of steps goes on. A
// policy object remembers that it was stopped, so the order of the calls on it within a test
// matters.
TEST(RackCatalogue, RowsFollowChainOrderWithTheirPagesAndIdentifiers) {
  struct Row {
    dsp::FxKind kind;
    const char* classId;
    const char* interfaceId;
    int tab;
    const char* enableBox;
  };
  const Row expected[] = {
      {dsp::FxKind::Echo, "GUID_DSFX_STANDARD_ECHO", "IID_DirectSoundFXEcho", 2, "chkEcho"},
      {dsp::FxKind::Chorus, "GUID_DSFX_STANDARD_CHORUS", "IID_DirectSoundFXChorus", 0, "chkChorus"},
      {dsp::FxKind::Distortion, "GUID_DSFX_STANDARD_DISTORTION", "IID_DirectSoundFXDistortion", 1, "chkDistortion"},
      {dsp::FxKind::Gargle, "GUID_DSFX_STANDARD_GARGLE", "IID_DirectSoundFXGargle", 5, "chkGargle"},
      {dsp::FxKind::ParamEq, "GUID_DSFX_STANDARD_PARAMEQ", "IID_DirectSoundFXParamEq", 6, "chkParamEQ"},
      {dsp::FxKind::WavesReverb, "GUID_DSFX_WAVES_REVERB", "IID_DirectSoundFXWavesReverb", 7, "chkWaves"},
      {dsp::FxKind::Compressor, "GUID_DSFX_STANDARD_COMPRESSOR", "IID_DirectSoundFXCompressor", 3, "chkCompressor"},
      {dsp::FxKind::Flanger, "GUID_DSFX_STANDARD_FLANGER", "IID_DirectSoundFXFlanger", 4, "chkFlanger"},
  };
  // Stops here on a size mismatch, since the loop indexes the catalogue by the expected rows.
  ASSERT_EQ(catalogue().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const EffectEntry& entry = catalogue()[i];
    SCOPED_TRACE(expected[i].classId);
    EXPECT_EQ(entry.kind, expected[i].kind);
    EXPECT_STREQ(entry.effect->classId, expected[i].classId);
    EXPECT_STREQ(entry.effect->iid, expected[i].interfaceId);
    EXPECT_EQ(entry.tabIndex, expected[i].tab);
    // The label number is the page's, not the row's: Echo is row 0 but has page 2 and so
    // lblStatus(2).
    EXPECT_EQ(statusLabelName(entry.tabIndex), "lblStatus(" + std::to_string(expected[i].tab) + ")");
    EXPECT_STREQ(entry.enableBox, expected[i].enableBox);
    // Compares addresses: the lookup must give the catalogue's own entry, not an equal copy.
    EXPECT_EQ(&entryOf(entry.kind), &entry);
    EXPECT_EQ(entry.effect, &dsp::describe(entry.kind));
  }
}

// Codes 0 to 4 have texts of their own; 5 and the codes tried outside that range, negative ones
// included, share the UNKNOWN text.
TEST(RackCatalogue, EffectResultTexts) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "PRESENT (DSFXR_PRESENT)"},
      {1, "HARDWARE (DSFXR_LOCHARDWARE)"},
      {2, "SOFTWARE (DSFXR_LOCSOFTWARE)"},
      {3, "UNALLOCATED (DSFXR_UNALLOCATED)"},
      {4, "FAILED (DSFXR_FAILED)"},
      {5, "UNKNOWN (DSFXR_UNKNOWN)"},
      {6, "UNKNOWN (DSFXR_UNKNOWN)"},
      {-1, "UNKNOWN (DSFXR_UNKNOWN)"},
      {std::numeric_limits<std::int32_t>::min(), "UNKNOWN (DSFXR_UNKNOWN)"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(effectResultText(code), text) << code;
}

TEST(RackConversions, FloatToSliderRoundsHalfToEven) {
  // A tie goes to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. 0.49999997 catches adding a
  // half and cutting off: in float that sum rounds to 1, not 0.
  const std::pair<float, std::int32_t> cases[] = {
      {2.5f, 2},
      {3.5f, 4},
      {-0.5f, 0},
      {1.1f, 1},
      {-18.5f, -18},
      {-50.5f, -50},
      {24.5f, 24},
      {25.5f, 26},
      {0.999f, 1},
      {0.001f, 0},
      {-1.5f, -2},
      {2399.6f, 2400},
      {0.49999997f, 0},
      {-2147483648.0f, std::numeric_limits<std::int32_t>::min()},
      {2147483520.0f, 2147483520},  // the largest float below 2^31
  };
  for (const auto& [value, position] : cases) {
    const auto converted = toSliderPosition(value);
    ASSERT_TRUE(converted.has_value()) << value;
    EXPECT_EQ(*converted, position) << value;
  }
}

TEST(RackConversions, FloatWithNo32BitPositionFails) {
  // 2147483648 is 2^31, one past the largest 32-bit position; -2147483904 is the next float below
  // -2^31, as floats of that size lie 256 apart.
  const float cases[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         1e20f,
                         -1e20f,
                         2147483648.0f,
                         -2147483904.0f};
  for (float value : cases) EXPECT_FALSE(toSliderPosition(value).has_value()) << value;
}

// The limits themselves pass, and the next value on either side gives an empty result instead of a
// wrapped one: 32768 cut to 16 bits would come out as -32768.
TEST(RackConversions, CheckBoxValueMustFitSixteenBits) {
  EXPECT_EQ(toCheckBoxValue(0), 0);
  EXPECT_EQ(toCheckBoxValue(1), 1);
  EXPECT_EQ(toCheckBoxValue(-32768), -32768);
  EXPECT_EQ(toCheckBoxValue(32767), 32767);
  EXPECT_FALSE(toCheckBoxValue(32768).has_value());
  EXPECT_FALSE(toCheckBoxValue(-32769).has_value());
}

TEST(RackFailurePolicy, IgnoreNotFoundDropsOnlyNotFound) {
  const ds::Status notFound = ds::Status::failure(ds::DSERR_OBJECTNOTFOUND, "not there");
  const ds::Status refused = ds::Status::failure(ds::DSERR_INVALIDPARAM, "refused");

  IgnoreNotFound run;
  EXPECT_TRUE(run.step(ds::Status::success()));
  EXPECT_TRUE(run.step(ds::Status::success(ds::S_ADJUSTED)));
  // Not found lets the run go on and, unlike the refusal below, does not mark it stopped.
  EXPECT_TRUE(run.step(notFound));
  EXPECT_FALSE(run.stopped());
  EXPECT_FALSE(run.step(refused));
  EXPECT_TRUE(run.stopped());

  // DSERR_OUTOFMEMORY is positive and still a failure.
  IgnoreNotFound memory;
  EXPECT_FALSE(memory.step(ds::Status::failure(ds::DSERR_OUTOFMEMORY, "no memory")));
}

// holds passes a successful test's answer through. A not-found test counts as true even with a
// false answer, while another failure gives false even with a true one and stops the run.
TEST(RackFailurePolicy, AFailedTestLeadsIntoWhatItGuards) {
  const ds::Status notFound = ds::Status::failure(ds::DSERR_OBJECTNOTFOUND, "not there");
  IgnoreNotFound run;
  EXPECT_TRUE(run.holds(ds::Status::success(), true));
  EXPECT_FALSE(run.holds(ds::Status::success(), false));
  EXPECT_TRUE(run.holds(notFound, false));  // guarded steps follow a dropped test
  EXPECT_FALSE(run.stopped());
  EXPECT_FALSE(run.holds(ds::Status::failure(ds::DSERR_GENERIC, "broken"), true));
  EXPECT_TRUE(run.stopped());
}

}  // namespace
}  // namespace velmora::effects
