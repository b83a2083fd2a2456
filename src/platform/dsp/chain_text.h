// The chain's text form, one parser and one printer, for velmora-render's
// --effect arguments, the window's Copy as Command and saved settings:
//
//   echo                                  an effect at its defaults (the name in any letter case)
//   echo:feedback=30,leftDelay=250        fields not given keep their defaults
//   echo:feedback=30;chorus:depth=20      a chain: settings joined by ';'
//
// Values are plain decimal numbers ("-12", "0.5", "2e3"). The parser refuses
// what a record cannot hold (an unknown name or field, a field given twice,
// not a number, not finite, beyond a float or an int32, a fraction for a
// whole-number field, an enumerated value outside its set) with a message that
// names the effect, the field and the range; a value the record can hold but
// outside the field's range is taken as it is (the platform clamps it and says
// so). The printer writes every field, numbers in the shortest text that
// reads back to the same bits, so that print(parse(x)) parses to the same
// records as x.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dsp/description.h"

namespace velmora::dsp {

struct EffectSetting {
  const EffectDescription* effect = nullptr;
  AnyRecord record;  // the whole record: the defaults with the given fields written over them
};

// One setting ("echo:feedback=30"). On failure, false, `error` says why and `out` is unspecified.
bool parseEffectSetting(std::string_view text, EffectSetting& out, std::string& error);
// A chain of settings joined by ';', appended to `out` (nothing appended on failure).
bool parseChain(std::string_view text, std::vector<EffectSetting>& out, std::string& error);

// "echo:wetDryMix=50,feedback=50,leftDelay=500,rightDelay=500,panDelay=0": every field in record order.
std::string printEffectSetting(const EffectSetting& setting);
// The settings joined by ';'.
std::string printChain(std::span<const EffectSetting> chain);

// A plain decimal number: sign, digits with at most one point, an optional
// exponent; also "nan" and "inf" (which the fields refuse by name). No
// hexadecimal, no spaces. Read in the C locale.
bool parseNumber(std::string_view text, double& out);
// The shortest text that the parser takes for a float field and reads back
// to `value` itself (for a finite value).
std::string floatText(float value);

}  // namespace velmora::dsp
