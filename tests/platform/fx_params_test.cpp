// The accepted-values rule at the ends of every field's range: the ends
// themselves pass unchanged, a step beyond is clamped (numbers) or refused
// (enumerations), and the record is left as it was when refused.
#include "platform/fx_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace velmora::ds {
namespace {

constexpr double kRate = 192000;  // high enough that no frequency meets a third of the rate

TEST(FxParams, EveryFieldAcceptsItsEndsAndClampsOrRefusesBeyond) {
  for (const FxInfo& fx : allFx()) {
    for (const FieldInfo& f : fx.fields) {
      SCOPED_TRACE(std::string(fx.name) + "." + f.name);
      for (const double end : {f.min, f.max}) {
        AnyParams in, out;
        defaultRecord(fx, in.bytes.data());
        setField(f, in.bytes.data(), end);
        EXPECT_EQ(acceptRecord(fx, in.bytes.data(), out.bytes.data(), kRate).code, DS_OK);
        EXPECT_EQ(getField(f, out.bytes.data()), getField(f, in.bytes.data()));

        const double beyond = end == f.min ? f.min - 1 : f.max + 1;
        setField(f, in.bytes.data(), beyond);
        AnyParams held;
        defaultRecord(fx, held.bytes.data());
        std::vector<std::string> said;
        const Status s = acceptRecord(fx, in.bytes.data(), held.bytes.data(), kRate, &said);
        if (f.type == FieldType::Enum) {
          EXPECT_EQ(s.code, DSERR_INVALIDPARAM);
          EXPECT_EQ(getField(f, held.bytes.data()), f.def);
        } else {
          EXPECT_EQ(s.code, S_ADJUSTED);
          EXPECT_FLOAT_EQ(getField(f, held.bytes.data()), end);
          ASSERT_EQ(said.size(), 1u);
          EXPECT_EQ(said[0].rfind(std::string(f.name) + " ", 0), 0u) << said[0];
        }
      }
    }
  }
}

TEST(FxParams, NonFiniteNumbersAreRefusedAndFrequenciesStopAtAThirdOfTheRate) {
  ParamEQParams eq = defaults<ParamEQParams>();
  ParamEQParams held = eq;
  eq.center = 16000;
  std::vector<std::string> said;
  EXPECT_EQ(acceptRecord(fxInfo(FxKind::ParamEq), &eq, &held, 44100, &said).code, S_ADJUSTED);
  EXPECT_EQ(held.center, 14700.0f);
  EXPECT_EQ(said, std::vector<std::string>{"center 16000 adjusted to 14700"});

  for (const float bad : {NAN, INFINITY, -INFINITY}) {
    ParamEQParams in = defaults<ParamEQParams>(), out = defaults<ParamEQParams>();
    in.gain = bad;
    in.center = 100;  // in range, but nothing of a refused record is taken
    EXPECT_EQ(acceptRecord(fxInfo(FxKind::ParamEq), &in, &out, 44100).code, DSERR_INVALIDPARAM);
    EXPECT_EQ(out.center, 8000.0f);
  }
}

TEST(FxParams, IdentifiersMatchExactlyAndNamesInAnyCase) {
  EXPECT_EQ(findFxByClassId("GUID_DSFX_STANDARD_ECHO"), &fxInfo(FxKind::Echo));
  EXPECT_EQ(findFxByClassId("guid_dsfx_standard_echo"), nullptr);
  EXPECT_EQ(findFxByName("WaVeS"), &fxInfo(FxKind::WavesReverb));
  EXPECT_EQ(findFxByName("reverb"), nullptr);
}

}  // namespace
}  // namespace velmora::ds
