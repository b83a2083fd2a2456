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
  for (const dsp::EffectDescription& fx : dsp::allEffects()) {
    for (const dsp::FieldDescription& f : fx.fields) {
      SCOPED_TRACE(std::string(fx.name) + "." + f.name);
      for (const double end : {f.min, f.max}) {
        dsp::AnyRecord in, out;
        dsp::defaultRecord(fx, in.bytes.data());
        dsp::writeField(f, in.bytes.data(), end);
        EXPECT_EQ(acceptRecord(fx, in.bytes.data(), out.bytes.data(), kRate).code, DS_OK);
        EXPECT_EQ(dsp::readField(f, out.bytes.data()), dsp::readField(f, in.bytes.data()));

        const double beyond = end == f.min ? f.min - 1 : f.max + 1;
        dsp::writeField(f, in.bytes.data(), beyond);
        dsp::AnyRecord held;
        dsp::defaultRecord(fx, held.bytes.data());
        std::vector<std::string> said;
        const Status s = acceptRecord(fx, in.bytes.data(), held.bytes.data(), kRate, &said);
        if (f.type == dsp::FieldType::Enum) {
          EXPECT_EQ(s.code, DSERR_INVALIDPARAM);
          EXPECT_EQ(dsp::readField(f, held.bytes.data()), f.def);
        } else {
          EXPECT_EQ(s.code, S_ADJUSTED);
          EXPECT_FLOAT_EQ(dsp::readField(f, held.bytes.data()), end);
          ASSERT_EQ(said.size(), 1u);
          EXPECT_EQ(said[0].rfind(std::string(f.name) + " ", 0), 0u) << said[0];
        }
      }
    }
  }
}

TEST(FxParams, NonFiniteNumbersAreRefusedAndFrequenciesStopAtAThirdOfTheRate) {
  dsp::ParamEQParams eq = dsp::defaults<dsp::ParamEQParams>();
  dsp::ParamEQParams held = eq;
  eq.center = 16000;
  std::vector<std::string> said;
  EXPECT_EQ(acceptRecord(dsp::describe(dsp::FxKind::ParamEq), &eq, &held, 44100, &said).code, S_ADJUSTED);
  EXPECT_EQ(held.center, 14700.0f);
  EXPECT_EQ(said, std::vector<std::string>{"center 16000 adjusted to 14700"});

  for (const float bad : {NAN, INFINITY, -INFINITY}) {
    dsp::ParamEQParams in = dsp::defaults<dsp::ParamEQParams>(), out = dsp::defaults<dsp::ParamEQParams>();
    in.gain = bad;
    in.center = 100;  // in range, but nothing of a refused record is taken
    EXPECT_EQ(acceptRecord(dsp::describe(dsp::FxKind::ParamEq), &in, &out, 44100).code, DSERR_INVALIDPARAM);
    EXPECT_EQ(out.center, 8000.0f);
  }
}

}  // namespace
}  // namespace velmora::ds
