/*
 * Converts effect records to and from text, driven in both directions by each effect's field
 * table. Parsing narrows step by step: parseChain cuts at ';', parseEffectSetting at ':' and ',',
 * parseAssignment at '=', and parseNumber reads the value. The first failure stops the whole parse
 * and its message travels up through `error`. Printing walks the same table in order, and every
 * value passes through a double on its way in or out.
 */
#include "platform/dsp/chain_text.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velmora::dsp {
namespace {

// Without the cast, a byte above 127 could be a negative char, for which std::isdigit is
// undefined.
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Shortest round-trip text of a double, or the printf "%g" form with `precision` digits.
std::string doubleText(double v, int precision = 0) {
  // Ample for the shortest text of a double (24 characters at most), so the error code of to_chars
  // is not looked at.
  char text[64];
  const auto end = precision > 0 ? std::to_chars(text, text + sizeof text, v, std::chars_format::general, precision)
                                 : std::to_chars(text, text + sizeof text, v);
  return std::string(text, end.ptr);
}

std::string fieldNames(const EffectDescription& fx) {
  std::string names;
  for (const FieldDescription& f : fx.fields) names += (names.empty() ? "" : ", ") + std::string(f.name);
  return names;
}

std::string effectNames() {
  std::string names;
  for (const EffectDescription& fx : allEffects()) names += (names.empty() ? "" : ", ") + std::string(fx.name);
  return names;
}

std::string rangeOf(const FieldDescription& f) {
  // Appended piece by piece: GCC 12 reports a false -Wrestrict (an error
  // with -Werror) in Release builds for `"(" + std::string&&`.
  std::string text = "(";
  text += doubleText(f.min, 6);
  text += " .. ";
  text += doubleText(f.max, 6);
  // A field without a unit has an empty string here and gets no trailing space; the compressor's
  // threshold gives "(-60 .. 0 dB)".
  if (*f.unit) text.append(" ").append(f.unit);
  text += ")";
  return text;
}

// "leftDelay=250" into the record.
bool parseAssignment(const EffectDescription& fx, std::string_view text, AnyRecord& record,
                     std::vector<const FieldDescription*>& given, std::string& error) {
  const auto eq = text.find('=');
  const std::string name(text.substr(0, eq));
  // Must come before eq + 1 is used below: npos + 1 wraps to 0 and would take the whole text as
  // the value. An empty piece, as after a trailing comma, also ends here.
  if (eq == std::string_view::npos || name.empty()) {
    error = std::string("expected FIELD=VALUE after \"") + fx.name + ":\", got \"" + std::string(text) + "\"";
    return false;
  }
  const FieldDescription* field = findField(fx, name);
  if (!field) {
    error = std::string(fx.name) + ": no field \"" + name + "\" (fields: " + fieldNames(fx) + ")";
    return false;
  }
  // Compares descriptor addresses, so what counts is the field found, not how its name was
  // spelled.
  if (std::find(given.begin(), given.end(), field) != given.end()) {
    error = std::string(fx.name) + ": " + name + " given twice";
    return false;
  }
  given.push_back(field);
  const std::string valueText(text.substr(eq + 1));
  const std::string what = std::string(fx.name) + ": " + name + " ";
  double value = 0.0;
  if (!parseNumber(valueText, value)) {
    error = what + "\"" + valueText + "\" is not a number";
    return false;
  }
  // parseNumber gives infinity for the word "inf" and for an overflow such as "1e999". Only the
  // word contains an i, so the overflow goes on to the range checks below.
  if (std::isnan(value) || (std::isinf(value) && valueText.find_first_of("iI") != std::string::npos)) {
    error = what + "is not a finite number";
    return false;
  }
  if (field->type == FieldType::F32) {
    // Compared as a double, before any narrowing to float; an overflowed infinity is caught here
    // too.
    if (std::fabs(value) > FLT_MAX) {
      error = what + valueText + " is out of range " + rangeOf(*field);
      return false;
    }
  } else {
    // A double holds both int32 limits exactly, so the comparison has no rounding at the edges.
    constexpr double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    const bool fits = value >= lo && value <= hi;
    if (!fits && field->type == FieldType::I32) {
      error = what + valueText + " is out of range " + rangeOf(*field);
      return false;
    }
    // Infinity equals its own floor, so on a field that is neither F32 nor I32 "1e999" passes this
    // test and is refused by the next one.
    if (value != std::floor(value)) {
      error = what + "takes a whole number, not " + valueText;
      return false;
    }
    if (!fits) {
      error = what + valueText + " is not one of its values";
      return false;
    }
  }
  writeField(*field, record.data(), value);
  return true;
}

}  // namespace

// Checks the grammar by hand first, then leaves the conversion to from_chars.
bool parseNumber(std::string_view text, double& out) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const bool negative = i > 0 && text[0] == '-';
  const std::string_view word = text.substr(i);
  if (word == "nan" || word == "inf" || word == "infinity") {
    out = word == "nan" ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    if (negative) out = -out;
    return true;
  }
  std::size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  // Digits on both sides of the point count together: "5." and ".5" pass, "." does not. Past this
  // line the text is not empty, so text[0] can be read below.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++exponent;
    // from_chars would read "2e" as 2 and stop before the e.
    if (exponent == 0) return false;
  }
  if (i != text.size()) return false;
  // from_chars takes no '+' and reads the same in every locale; a value
  // beyond a double comes back as out of range and reads as infinity.
  const std::string_view number = text[0] == '+' ? text.substr(1) : text;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // Too large a magnitude gives infinity, too small zero, as strtod does.
    std::size_t e = number.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && number.find('-', e) != std::string_view::npos;
    out = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    // The values set above are positive, so the sign goes back on here: "-1e400" becomes minus
    // infinity.
    if (negative) out = -out;
  }
  return end == number.data() + number.size();
}

std::string floatText(float value) {
  char text[64];
  const std::string shortest(text, std::to_chars(text, text + sizeof text, value).ptr);
  double back = 0.0;
  // The largest float shows why both tests are needed: its shortest text, 3.4028235e+38, casts
  // back to the same float but as a double lies above FLT_MAX, which parseAssignment refuses.
  if (parseNumber(shortest, back) && static_cast<float>(back) == value && std::fabs(back) <= FLT_MAX) return shortest;
  // Read as a double first, the float's shortest text may round to a
  // neighbour (or, at the largest floats, lie beyond what a float field
  // takes); the double's text of the same value cannot.
  return doubleText(static_cast<double>(value));
}

bool parseEffectSetting(std::string_view text, EffectSetting& out, std::string& error) {
  const auto colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  out.effect = findEffect(name);
  if (!out.effect) {
    error = "unknown effect \"" + std::string(name) + "\" (effects: " + effectNames() + ")";
    return false;
  }
  out.record = AnyRecord{};
  // Has to precede the assignments, which overwrite single fields.
  defaultRecord(*out.effect, out.record.data());
  if (colon == std::string_view::npos) return true;
  std::string_view rest = text.substr(colon + 1);
  // Starts empty for each setting, so a later setting in a chain may give the same field again.
  std::vector<const FieldDescription*> given;
  while (true) {
    const auto comma = rest.find(',');
    if (!parseAssignment(*out.effect, rest.substr(0, comma), out.record, given, error)) return false;
    if (comma == std::string_view::npos) return true;
    rest = rest.substr(comma + 1);
  }
}

bool parseChain(std::string_view text, std::vector<EffectSetting>& out, std::string& error) {
  // Collected apart from `out`, so that a bad setting late in the chain leaves the caller's list
  // untouched.
  std::vector<EffectSetting> chain;
  while (true) {
    const auto semicolon = text.find(';');
    EffectSetting setting;
    if (!parseEffectSetting(text.substr(0, semicolon), setting, error)) return false;
    chain.push_back(setting);
    if (semicolon == std::string_view::npos) break;
    text = text.substr(semicolon + 1);
  }
  out.insert(out.end(), chain.begin(), chain.end());
  return true;
}

// setting.effect must not be null. An effect without fields prints as its bare name, with no
// colon.
std::string printEffectSetting(const EffectSetting& setting) {
  std::string text = setting.effect->name;
  char separator = ':';
  for (const FieldDescription& f : setting.effect->fields) {
    const double v = readField(f, setting.record.data());
    text += separator;
    text += f.name;
    text += '=';
    // Both casts undo the widening to double exactly, since a double holds every float and int32.
    text += f.type == FieldType::F32 ? floatText(static_cast<float>(v)) : std::to_string(static_cast<std::int32_t>(v));
    separator = ',';
  }
  return text;
}

std::string printChain(std::span<const EffectSetting> chain) {
  std::string text;
  for (const EffectSetting& setting : chain) {
    if (!text.empty()) text += ';';
    text += printEffectSetting(setting);
  }
  return text;
}

}  // namespace velmora::dsp
