// Writes the Turtle description of the velmora.lv2 bundle at build time, from
// the effects' one table of fields: manifest.ttl, naming each plugin and its
// binary, and NAME.ttl per effect with its ports (ranges, defaults, units,
// whole-number, toggle and enumerated fields with their values' names).
//
//   make_ttl BUNDLE_DIR BINARY_NAME
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "lv2/ports.h"

namespace velmora::lv2 {
namespace {

const char* kPrefixes =
    "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
    "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n\n";

// The shortest text that reads back as the same double.
std::string number(double v) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, v).ptr;
  return std::string(text, end);
}

std::string quoted(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// "postEQCenterFrequency" -> "Post EQ Center Frequency".
std::string words(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool upper = std::isupper(static_cast<unsigned char>(name[i]));
    const bool nextLower = i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]));
    const bool prevLower = i > 0 && std::islower(static_cast<unsigned char>(name[i - 1]));
    if (i > 0 && upper && (prevLower || nextLower)) out += ' ';
    out += i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(name[i]))) : name[i];
  }
  return out;
}

std::string title(const ds::FxInfo& fx) {
  std::string t = fx.name;
  t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
  return t;
}

// The LV2 class a host files the plugin under.
const char* pluginClass(ds::FxKind kind) {
  switch (kind) {
    case ds::FxKind::Echo: return "lv2:DelayPlugin";
    case ds::FxKind::Chorus: return "lv2:ChorusPlugin";
    case ds::FxKind::Flanger: return "lv2:FlangerPlugin";
    case ds::FxKind::Distortion: return "lv2:DistortionPlugin";
    case ds::FxKind::Gargle: return "lv2:ModulatorPlugin";
    case ds::FxKind::ParamEq: return "lv2:ParaEQPlugin";
    case ds::FxKind::WavesReverb: return "lv2:ReverbPlugin";
    case ds::FxKind::Compressor: return "lv2:CompressorPlugin";
    default: return nullptr;
  }
}

// The unit of a field as LV2 names it; empty when LV2 has none.
std::string unitOf(const std::string& unit) {
  if (unit == "%") return "units:pc";
  if (unit == "ms") return "units:ms";
  if (unit == "Hz") return "units:hz";
  if (unit == "dB") return "units:db";
  if (unit == "semitones") return "units:semitone12TET";
  if (unit == "ratio") return "units:coef";
  if (unit == ":1")
    return "[ a units:Unit ; rdfs:label \"ratio\" ; units:symbol \":1\" ; units:render \"%f:1\" ]";
  return "";
}

// An enumerated field's values with their names, read from its unit text:
// "0 triangle/1 sine", or "0..4 = -180,-90,0,90,180 deg"; "0/1" is a toggle.
bool isToggle(const ds::FieldInfo& f) { return f.type == ds::FieldType::Enum && std::string(f.unit) == "0/1"; }

std::vector<std::pair<int, std::string>> choices(const ds::FieldInfo& f) {
  std::vector<std::pair<int, std::string>> out;
  const std::string unit = f.unit;
  if (const auto eq = unit.find('='); eq != std::string::npos) {
    std::string list = unit.substr(eq + 1), suffix;
    if (const auto space = list.find_last_of(' '); space != std::string::npos && space > 0) {
      suffix = list.substr(space);
      list = list.substr(0, space);
    }
    int value = static_cast<int>(f.min);
    std::size_t from = list.find_first_not_of(' ');
    while (from != std::string::npos && from < list.size()) {
      const auto comma = list.find(',', from);
      out.emplace_back(value++, list.substr(from, comma - from) + suffix);
      from = comma == std::string::npos ? comma : comma + 1;
    }
  } else {
    std::size_t from = 0;
    while (from < unit.size()) {
      const auto slash = unit.find('/', from);
      const std::string item = unit.substr(from, slash - from);
      const auto space = item.find(' ');
      if (space != std::string::npos) out.emplace_back(std::stoi(item.substr(0, space)), item.substr(space + 1));
      from = slash == std::string::npos ? unit.size() : slash + 1;
    }
  }
  return out;
}

void audioPort(std::ofstream& out, std::uint32_t index, bool input, const char* side) {
  out << "  [\n    a lv2:" << (input ? "InputPort" : "OutputPort") << " , lv2:AudioPort ;\n"
      << "    lv2:index " << index << " ;\n"
      << "    lv2:symbol \"" << (input ? "in_" : "out_") << side << "\" ;\n"
      << "    lv2:name \"" << (input ? "In " : "Out ") << static_cast<char>(std::toupper(side[0])) << (side + 1)
      << "\"\n  ]";
}

void controlPortText(std::ofstream& out, std::uint32_t index, const ds::FieldInfo& f) {
  out << "  [\n    a lv2:InputPort , lv2:ControlPort ;\n"
      << "    lv2:index " << index << " ;\n"
      << "    lv2:symbol " << quoted(f.name) << " ;\n"
      << "    lv2:name " << quoted(words(f.name)) << " ;\n"
      << "    lv2:default " << number(f.def) << " ;\n"
      << "    lv2:minimum " << number(f.min) << " ;\n"
      << "    lv2:maximum " << number(f.max);
  if (f.type == ds::FieldType::I32) out << " ;\n    lv2:portProperty lv2:integer";
  if (isToggle(f)) {
    out << " ;\n    lv2:portProperty lv2:integer , lv2:toggled";
  } else if (f.type == ds::FieldType::Enum) {
    out << " ;\n    lv2:portProperty lv2:integer , lv2:enumeration";
    for (const auto& [value, name] : choices(f))
      out << " ;\n    lv2:scalePoint [ rdfs:label " << quoted(name) << " ; rdf:value " << value << " ]";
  }
  if (const std::string unit = unitOf(f.unit); !unit.empty()) out << " ;\n    units:unit " << unit;
  out << "\n  ]";
}

bool writePlugin(const std::string& path, const ds::FxInfo& fx) {
  std::ofstream out(path);
  out << kPrefixes;
  out << "<" << pluginUri(fx) << ">\n  a lv2:Plugin";
  if (const char* c = pluginClass(fx.kind)) out << " , " << c;
  out << " ;\n  doap:name " << quoted("Velmora " + title(fx)) << " ;\n"
      << "  lv2:optionalFeature lv2:hardRTCapable ;\n"
      << "  lv2:port\n";
  audioPort(out, kAudioIn[0], true, "left");
  out << " ,\n";
  audioPort(out, kAudioIn[1], true, "right");
  out << " ,\n";
  audioPort(out, kAudioOut[0], false, "left");
  out << " ,\n";
  audioPort(out, kAudioOut[1], false, "right");
  for (std::size_t i = 0; i < fx.fields.size(); ++i) {
    out << " ,\n";
    controlPortText(out, controlPort(i), fx.fields[i]);
  }
  if (reportsLatency(fx)) {
    out << " ,\n  [\n    a lv2:OutputPort , lv2:ControlPort ;\n"
        << "    lv2:index " << latencyPort(fx) << " ;\n"
        << "    lv2:symbol \"latency\" ;\n"
        << "    lv2:name \"Latency\" ;\n"
        << "    lv2:designation lv2:latency ;\n"
        << "    lv2:portProperty lv2:reportsLatency ;\n"
        << "    units:unit units:frame\n  ]";
  }
  out << " .\n";
  return static_cast<bool>(out.flush());
}

bool writeManifest(const std::string& path, const std::string& binary) {
  std::ofstream out(path);
  out << kPrefixes;
  for (const ds::FxInfo& fx : ds::allFx())
    out << "<" << pluginUri(fx) << ">\n  a lv2:Plugin ;\n  lv2:binary <" << binary << "> ;\n  rdfs:seeAlso <"
        << fx.name << ".ttl> .\n\n";
  return static_cast<bool>(out.flush());
}

}  // namespace
}  // namespace velmora::lv2

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_ttl BUNDLE_DIR BINARY_NAME\n");
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = lv2::writeManifest(dir + "/manifest.ttl", argv[2]);
  for (const ds::FxInfo& fx : ds::allFx()) ok = lv2::writePlugin(dir + "/" + fx.name + ".ttl", fx) && ok;
  if (!ok) std::fprintf(stderr, "make_ttl: cannot write into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
