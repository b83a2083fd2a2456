// velmora_man_page: makes velmora-render(1) at build time from its written
// text and the effects' descriptions, so that the page's list of effects,
// fields, units, ranges and defaults is the descriptions themselves and
// cannot drift from them.
//
//   velmora_man_page TEMPLATE OUTPUT
//
// TEMPLATE is the page in man(7) markup with one comment line that starts
// with `.\" EFFECTS:`, which is replaced by a subsection per effect in chain
// order and a tagged paragraph per field.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/dsp/effects.h"

namespace dsp = velmora::dsp;

namespace {

constexpr const char* kMarker = ".\\\" EFFECTS:";

// Text for a man page: a hyphen is a minus sign or a hyphen, never a
// line-breaking dash, and a backslash is the escape character.
std::string roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '-')
      out += "\\-";
    else if (c == '\\')
      out += "\\e";
    else
      out += c;
  }
  return out;
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return roff(text);
}

// "500 ms", "3:1"; a plain ratio has no unit to show.
std::string withUnit(double value, const std::string& unit) {
  if (unit.empty() || unit == "ratio") return number(value);
  if (unit[0] == ':') return number(value) + roff(unit);
  return number(value) + "\\~" + roff(unit);
}

// An enumerated value with what it means: "1 (sine)", "3 (90\~deg)".
std::string choiceText(const dsp::FieldDescription& field, double value) {
  for (const dsp::Choice& choice : field.choices) {
    if (choice.value != value) continue;
    std::string meaning = roff(choice.name);
    if (*field.unit) meaning += "\\~" + roff(field.unit);
    return number(value) + " (" + meaning + ")";
  }
  return number(value);
}

// "1 to 2000 ms; default 500 ms." and what else limits the value.
std::string fieldText(const dsp::FieldDescription& field) {
  std::string text;
  if (field.type == dsp::FieldType::Enum) {
    for (std::size_t i = 0; i < field.choices.size(); ++i) {
      if (i > 0) text += i + 1 == field.choices.size() ? " or " : ", ";
      text += choiceText(field, field.choices[i].value);
    }
    return text + "; default " + choiceText(field, field.def) + ".";
  }
  const std::string unit = field.unit;
  const std::string low = !unit.empty() && unit[0] == ':' ? withUnit(field.min, unit) : number(field.min);
  text = low + " to " + withUnit(field.max, unit);
  if (field.type == dsp::FieldType::I32) text += ", whole numbers";
  text += "; default " + withUnit(field.def, unit);
  if (field.clampToThirdOfRate) text += "; at most a third of the sample rate";
  return text + ".";
}

// A subsection per effect, in chain order, with its title; a tagged
// paragraph per field, in record order.
std::string effectsSection() {
  std::ostringstream out;
  for (const dsp::EffectDescription& fx : dsp::allEffects()) {
    out << ".SS \"\\fB" << fx.name << "\\fR (" << roff(fx.title) << ")\"\n";
    for (const dsp::FieldDescription& field : fx.fields)
      out << ".TP\n.B " << field.name << "\n" << fieldText(field) << "\n";
  }
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: velmora_man_page TEMPLATE OUTPUT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "velmora_man_page: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ostringstream page;
  bool placed = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(kMarker, 0) == 0) {
      page << effectsSection();
      placed = true;
    } else {
      page << line << "\n";
    }
  }
  if (!placed) {
    std::cerr << "velmora_man_page: " << argv[1] << " has no line starting " << kMarker << "\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::trunc);
  out << page.str();
  out.close();
  if (!out) {
    std::cerr << "velmora_man_page: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
