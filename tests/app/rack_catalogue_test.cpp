// The rack's catalogue, value conversions and the ignore-not-found policy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "effects/catalogue.h"
#include "effects/conversions.h"
#include "effects/failure_policy.h"
#include "platform/dsound.h"

namespace velmora::effects {
namespace {

TEST(RackCatalogue, RowsFollowChainOrderWithTheirPagesAndIdentifiers) {
  struct Row {
    ds::FxKind kind;
    const char* classId;
    const char* interfaceId;
    int tab;
    const char* enableBox;
  };
  const Row expected[] = {
      {ds::FxKind::Echo, "GUID_DSFX_STANDARD_ECHO", "IID_DirectSoundFXEcho", 2, "chkEcho"},
      {ds::FxKind::Chorus, "GUID_DSFX_STANDARD_CHORUS", "IID_DirectSoundFXChorus", 0, "chkChorus"},
      {ds::FxKind::Distortion, "GUID_DSFX_STANDARD_DISTORTION", "IID_DirectSoundFXDistortion", 1, "chkDistortion"},
      {ds::FxKind::Gargle, "GUID_DSFX_STANDARD_GARGLE", "IID_DirectSoundFXGargle", 5, "chkGargle"},
      {ds::FxKind::ParamEq, "GUID_DSFX_STANDARD_PARAMEQ", "IID_DirectSoundFXParamEq", 6, "chkParamEQ"},
      {ds::FxKind::WavesReverb, "GUID_DSFX_WAVES_REVERB", "IID_DirectSoundFXWavesReverb", 7, "chkWaves"},
      {ds::FxKind::Compressor, "GUID_DSFX_STANDARD_COMPRESSOR", "IID_DirectSoundFXCompressor", 3, "chkCompressor"},
      {ds::FxKind::Flanger, "GUID_DSFX_STANDARD_FLANGER", "IID_DirectSoundFXFlanger", 4, "chkFlanger"},
  };
  ASSERT_EQ(catalogue().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const EffectEntry& entry = catalogue()[i];
    SCOPED_TRACE(expected[i].classId);
    EXPECT_EQ(entry.kind, expected[i].kind);
    EXPECT_STREQ(entry.classId, expected[i].classId);
    EXPECT_STREQ(entry.interfaceId, expected[i].interfaceId);
    EXPECT_EQ(entry.tabIndex, expected[i].tab);
    EXPECT_EQ(statusLabelName(entry.tabIndex), "lblStatus(" + std::to_string(expected[i].tab) + ")");
    EXPECT_STREQ(entry.enableBox, expected[i].enableBox);
    EXPECT_EQ(&entryOf(entry.kind), &entry);
  }
}

// Each record field is bound exactly once, at the platform's offset for it, with a
// conversion that suits its type: i32 fields are the phase/rate sliders, pan delay
// and the option pairs; all others are float sliders.
TEST(RackCatalogue, EveryRecordFieldIsBoundOnceAtItsOffset) {
  for (const EffectEntry& entry : catalogue()) {
    const ds::FxInfo& info = ds::fxInfo(entry.kind);
    SCOPED_TRACE(info.name);
    EXPECT_EQ(entry.recordSize, info.recordSize);
    EXPECT_EQ(entry.fields.size(), info.fields.size());
    EXPECT_LE(entry.fields.size(), kMaxFields);
    std::set<std::string> seen;
    for (const FieldBinding& binding : entry.fields) {
      const ds::FieldInfo* field = ds::findField(info, binding.field);
      ASSERT_NE(field, nullptr) << binding.field;
      EXPECT_EQ(binding.offset, field->offset) << binding.field;
      EXPECT_TRUE(seen.insert(binding.field).second) << binding.field << " bound twice";
      const bool isFloat = field->type == ds::FieldType::F32;
      EXPECT_EQ(binding.conversion == Conversion::F32Slider, isFloat) << binding.field;
      EXPECT_EQ(binding.zeroOption != nullptr, binding.conversion == Conversion::Options) << binding.field;
    }
  }
}

TEST(RackCatalogue, ClassIdentifierLookupIsExact) {
  ASSERT_NE(findByClassId("GUID_DSFX_STANDARD_ECHO"), nullptr);
  EXPECT_EQ(findByClassId("GUID_DSFX_STANDARD_ECHO")->kind, ds::FxKind::Echo);
  EXPECT_EQ(findByClassId("GUID_DSFX_WAVES_REVERB")->kind, ds::FxKind::WavesReverb);
  EXPECT_EQ(findByClassId("guid_dsfx_standard_echo"), nullptr);
  EXPECT_EQ(findByClassId("GUID_DSFX_Standard_Echo"), nullptr);
  EXPECT_EQ(findByClassId("GUID_DSFX_STANDARD_ECHO "), nullptr);
  EXPECT_EQ(findByClassId(""), nullptr);
}

TEST(RackCatalogue, ZeroRecordHasTheEffectsOwnTypeAndNoBitSet) {
  for (const EffectEntry& entry : catalogue()) {
    AnyRecord record = zeroRecord(entry.kind);
    EXPECT_EQ(record.index(), static_cast<std::size_t>(entry.kind));
    const std::byte* bytes = recordBytes(record);
    for (std::size_t i = 0; i < entry.recordSize; ++i) EXPECT_EQ(bytes[i], std::byte{0});
  }
}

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
  const float cases[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         1e20f,
                         -1e20f,
                         2147483648.0f,
                         -2147483904.0f};
  for (float value : cases) EXPECT_FALSE(toSliderPosition(value).has_value()) << value;
}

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
  EXPECT_TRUE(run.step(notFound));
  EXPECT_FALSE(run.stopped());
  EXPECT_FALSE(run.step(refused));
  EXPECT_TRUE(run.stopped());

  // DSERR_OUTOFMEMORY is positive and still a failure.
  IgnoreNotFound memory;
  EXPECT_FALSE(memory.step(ds::Status::failure(ds::DSERR_OUTOFMEMORY, "no memory")));
}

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
