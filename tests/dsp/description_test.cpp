// The effects' descriptions and the chain's text form: lookups by name and
// class, and texts that parse, print and parse again to the same records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/dsp/chain_text.h"
#include "platform/dsp/effects.h"

namespace velmora::dsp {
namespace {

TEST(Description, ClassIdentifiersMatchExactlyAndNamesInAnyCase) {
  struct Case {
    const char* text;
    // Null in either column means that the lookup must find nothing. Each text goes through both
    // lookups, so a class identifier must not be found as a name, nor a name as a class
    // identifier.
    const EffectDescription* byClass;
    const EffectDescription* byName;
  };
  const Case cases[] = {
      {"GUID_DSFX_STANDARD_ECHO", &describe(FxKind::Echo), nullptr},
      {"GUID_DSFX_WAVES_REVERB", &describe(FxKind::WavesReverb), nullptr},
      {"guid_dsfx_standard_echo", nullptr, nullptr},
      {"GUID_DSFX_Standard_Echo", nullptr, nullptr},
      {"GUID_DSFX_STANDARD_ECHO ", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"WaVeS", nullptr, &describe(FxKind::WavesReverb)},
      {"parameq", nullptr, &describe(FxKind::ParamEq)},
      {"reverb", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findEffectByClassId(c.text), c.byClass) << c.text;
    EXPECT_EQ(findEffect(c.text), c.byName) << c.text;
  }
  // The numeric value of an effect's kind is its position in allEffects(), so reordering one
  // without the other fails here. The lookups are compared by address: they must return the very
  // element of the list, not an equal copy.
  for (std::size_t i = 0; i < allEffects().size(); ++i) {
    const EffectDescription& fx = allEffects()[i];
    EXPECT_EQ(static_cast<std::size_t>(fx.kind), i) << fx.name;
    EXPECT_EQ(findEffectByClassId(fx.classId), &fx);
    EXPECT_EQ(findEffect(fx.name), &fx);
  }
}

// A failed parse is recorded with its error but does not stop the test, because gtest's ASSERT
// macros cannot be used in a function that returns a value. The caller then goes on with whatever
// the chain holds.
std::vector<EffectSetting> parsed(std::string_view text) {
  std::vector<EffectSetting> chain;
  std::string error;
  EXPECT_TRUE(parseChain(text, chain, error)) << text << ": " << error;
  return chain;
}

// Compares bits, not numbers, so -0 and 0 count as different. The size check comes first to keep
// b[i] in range, and only the recordSize bytes of the effect's own record are compared.
bool sameRecords(const std::vector<EffectSetting>& a, const std::vector<EffectSetting>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].effect != b[i].effect || std::memcmp(a[i].record.data(), b[i].record.data(), a[i].effect->recordSize))
      return false;
  return true;
}

// print(parse(x)) parses to the same bits as x, and printing is then stable.
TEST(ChainText, PrintedChainsParseToTheSameRecords) {
  // Several values lie outside the field's stated range, such as rateHz=-2147483648 against 1 ..
  // 1000 Hz, and must still parse because they fit the field's type. What is compared is the first
  // parse with the second, never the typed text, so digits lost in the first parse do no harm.
  const char* const texts[] = {
      "echo",
      "ECHO:feedback=30,leftDelay=250",
      "echo:wetDryMix=0.1,feedback=1e-7,leftDelay=16777217,rightDelay=3.4028234663852886e38,panDelay=1",
      "chorus:depth=0.3333333333;flanger:phase=4,waveform=0;gargle:rateHz=-2147483648",
      "distortion:gain=-0.0,edge=1.17549435e-38,postEQCenterFrequency=1e-45",
      "parameq:center=123456.789;waves:highFreqRTRatio=0.0010000000474974513;compressor:ratio=+2.5E1",
      "compressor:attack=0.01,predelay=4000000000000000000000",
  };
  for (const char* text : texts) {
    const std::vector<EffectSetting> first = parsed(text);
    const std::string printed = printChain(first);
    const std::vector<EffectSetting> second = parsed(printed);
    EXPECT_TRUE(sameRecords(first, second)) << text << " printed as " << printed;
    EXPECT_EQ(printChain(second), printed);
  }
}

// Every float a field can hold prints as a text that reads back to it: the
// float's shortest when that reads back through a double, a longer one when not.
TEST(ChainText, FloatsPrintInTheShortestTextThatReadsBack) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {250.0f, "250"},
      {-0.0f, "-0"},
      {1e-7f, "1e-07"},
      {3.4028235e38f, "3.4028234663852886e+38"},  // the float's shortest lies beyond the largest float
      {1.0f / 3, "0.33333334"},
      {std::nextafter(0.001f, 1.0f), "0.0010000002"},
      {7.038531e-26f, "7.038530691851209e-26"},  // the float's shortest, read as a double, rounds to a neighbour
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const Case& c : cases) EXPECT_EQ(floatText(c.value), c.text) << c.value;
  // Here the text itself is left open and only the way back is checked: text to double, then
  // double to float. That is two roundings, which is why a float's shortest text is not enough for
  // some values.
  for (const float v : {1.17549435e-38f, 16777216.0f, 0.3f, 1e10f, -1999.9999f, -3.4028235e38f}) {
    double back = 0;
    ASSERT_TRUE(parseNumber(floatText(v), back)) << floatText(v);
    EXPECT_EQ(static_cast<float>(back), v) << floatText(v);
  }
}

TEST(ChainText, EveryEffectPrintsEveryFieldAtItsDefault) {
  for (const EffectDescription& fx : allEffects()) {
    EffectSetting setting;
    std::string error;
    ASSERT_TRUE(parseEffectSetting(fx.name, setting, error)) << error;
    AnyRecord defaults;
    defaultRecord(fx, defaults.data());
    // Compares the whole buffer, not just recordSize bytes, so the tail beyond a shorter record
    // must also be filled alike by both routes.
    EXPECT_EQ(std::memcmp(setting.record.data(), defaults.data(), sizeof defaults.bytes), 0) << fx.name;
    const std::string printed = printEffectSetting(setting);
    std::string expected = fx.name;
    // Builds the text in field order, with a colon before the first field and commas before the
    // others, as in "echo:wetDryMix=...,feedback=...".
    for (const FieldDescription& f : fx.fields)
      expected += std::string(&f == fx.fields.data() ? ":" : ",") + f.name + "=" +
                  (f.type == FieldType::F32 ? floatText(static_cast<float>(f.def))
                                            : std::to_string(static_cast<std::int32_t>(f.def)));
    EXPECT_EQ(printed, expected);
  }
}

TEST(ChainText, RefusalsNameTheEffectTheFieldAndTheRange) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A number is out of range when its type cannot hold it: 1e999 overflows a double, 1e39 a float
  // (largest about 3.4e38) and 3e10 a 32-bit integer (largest 2147483647). The message still
  // quotes the field's own range.
  const Case cases[] = {
      {"reverb",
       "unknown effect \"reverb\" (effects: echo, chorus, distortion, gargle, parameq, waves, compressor, "
       "flanger)"},
      {"echo:nope=1", "echo: no field \"nope\" (fields: wetDryMix, feedback, leftDelay, rightDelay, panDelay)"},
      {"echo:feedback", "expected FIELD=VALUE after \"echo:\", got \"feedback\""},
      {"echo:", "expected FIELD=VALUE after \"echo:\", got \"\""},
      {"echo:feedback=1,feedback=2", "echo: feedback given twice"},
      {"echo:feedback=0x10", "echo: feedback \"0x10\" is not a number"},
      {"echo:feedback= 1", "echo: feedback \" 1\" is not a number"},
      {"echo:feedback=-nan", "echo: feedback is not a finite number"},
      {"echo:feedback=infinity", "echo: feedback is not a finite number"},
      {"echo:feedback=1e999", "echo: feedback 1e999 is out of range (0 .. 100 %)"},
      {"compressor:ratio=1e39", "compressor: ratio 1e39 is out of range (1 .. 100 :1)"},
      {"gargle:rateHz=3e10", "gargle: rateHz 3e10 is out of range (1 .. 1000 Hz)"},
      {"chorus:waveform=1.5", "chorus: waveform takes a whole number, not 1.5"},
      {"echo:panDelay=1e10", "echo: panDelay 1e10 is not one of its values"},
      {"echo;reverb:x=1", "unknown effect \"reverb\""},
      {"echo;", "unknown effect \"\""},
  };
  for (const Case& c : cases) {
    std::vector<EffectSetting> chain;
    std::string error;
    EXPECT_FALSE(parseChain(c.text, chain, error)) << c.text;
    // rfind at position 0 tests for a prefix, so a row may give just the start of a message, as
    // the last two do without the list of effects.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << ": " << error;
    // A refusal leaves nothing behind, even when an earlier effect was good, like the echo in
    // "echo;reverb:x=1".
    EXPECT_TRUE(chain.empty()) << c.text;
  }
}

}  // namespace
}  // namespace velmora::dsp
