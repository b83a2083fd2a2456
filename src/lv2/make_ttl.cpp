// Writes the Turtle description of the velmora.lv2 bundle at build time, from
// the effects' descriptions: manifest.ttl, naming each plugin and its binary,
// and NAME.ttl per effect with its ports (ranges, defaults, units,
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
#include "platform/dsp/effects.h"

namespace velmora::lv2 {
namespace {

// Both kinds of output file start with this block, so a prefix used by any writer below must be
// declared here, or the Turtle does not parse. A prefix that a file leaves unused does no harm.
const char* kPrefixes =
    "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
    "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n\n";

// The shortest text that reads back as the same double.
std::string number(double v) {
  // The longest shortest-form double takes 24 characters, so 32 suffice. to_chars ignores the
  // locale, so the decimal point stays a point, and it adds no terminator, hence the end pointer.
  // 0.5 gives "0.5", 100000 gives "1e+05"; Turtle reads both as numbers.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, v).ptr;
  return std::string(text, end);
}

// Only quotes and backslashes are escaped, so the text must be a single line: this form of Turtle
// string may not contain a raw line break.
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
    // A capital starts a word if a lowercase letter stands on either side of it. In
    // "postEQCenterFrequency", E follows t and gets a space, Q stands between E and C and gets
    // none, C precedes e and gets one, F follows r and gets one.
    if (i > 0 && upper && (prevLower || nextLower)) out += ' ';
    out += i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(name[i]))) : name[i];
  }
  return out;
}

// The LV2 class a host files the plugin under.
const char* pluginClass(dsp::FxKind kind) {
  switch (kind) {
    case dsp::FxKind::Echo: return "lv2:DelayPlugin";
    case dsp::FxKind::Chorus: return "lv2:ChorusPlugin";
    case dsp::FxKind::Flanger: return "lv2:FlangerPlugin";
    case dsp::FxKind::Distortion: return "lv2:DistortionPlugin";
    case dsp::FxKind::Gargle: return "lv2:ModulatorPlugin";
    case dsp::FxKind::ParamEq: return "lv2:ParaEQPlugin";
    case dsp::FxKind::WavesReverb: return "lv2:ReverbPlugin";
    case dsp::FxKind::Compressor: return "lv2:CompressorPlugin";
    // On null, writePlugin leaves the class out and the plugin is a plain lv2:Plugin.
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
  // The result is pasted after "units:unit", where Turtle accepts a nameless node as well as a
  // name, so a unit without an LV2 name can be defined on the spot.
  if (unit == ":1")
    return "[ a units:Unit ; rdfs:label \"ratio\" ; units:symbol \":1\" ; units:render \"%f:1\" ]";
  return "";
}

// Writes one bracketed port without a separator; the caller puts the commas between ports. `side`
// must not be empty: "left" as input becomes symbol "in_left" and name "In Left".
void audioPort(std::ofstream& out, std::uint32_t index, bool input, const char* side) {
  out << "  [\n    a lv2:" << (input ? "InputPort" : "OutputPort") << " , lv2:AudioPort ;\n"
      << "    lv2:index " << index << " ;\n"
      << "    lv2:symbol \"" << (input ? "in_" : "out_") << side << "\" ;\n"
      << "    lv2:name \"" << (input ? "In " : "Out ") << static_cast<char>(std::toupper(side[0])) << (side + 1)
      << "\"\n  ]";
}

void controlPortText(std::ofstream& out, std::uint32_t index, const dsp::FieldDescription& f) {
  out << "  [\n    a lv2:InputPort , lv2:ControlPort ;\n"
      << "    lv2:index " << index << " ;\n"
      << "    lv2:symbol " << quoted(f.name) << " ;\n"
      << "    lv2:name " << quoted(words(f.name)) << " ;\n"
      << "    lv2:default " << number(f.def) << " ;\n"
      << "    lv2:minimum " << number(f.min) << " ;\n"
      << "    lv2:maximum " << number(f.max);
  // Each optional property writes the " ;" that ends the property before it, so any subset of them
  // leaves the list well formed. An I32 toggle gets lv2:integer twice, which states the same fact
  // once in RDF.
  if (f.type == dsp::FieldType::I32) out << " ;\n    lv2:portProperty lv2:integer";
  if (f.toggle) {
    out << " ;\n    lv2:portProperty lv2:integer , lv2:toggled";
  } else if (f.type == dsp::FieldType::Enum) {
    // The unit of an enumerated field goes into the labels, a choice "90" with unit "deg" reading
    // "90 deg", and the units:unit property further down is skipped for it.
    const std::string unit = f.unit;
    out << " ;\n    lv2:portProperty lv2:integer , lv2:enumeration";
    for (const dsp::Choice& c : f.choices)
      out << " ;\n    lv2:scalePoint [ rdfs:label " << quoted(unit.empty() ? c.name : c.name + (" " + unit))
          << " ; rdf:value " << c.value << " ]";
  }
  if (const std::string unit = unitOf(f.unit); !unit.empty() && f.type != dsp::FieldType::Enum)
    out << " ;\n    units:unit " << unit;
  out << "\n  ]";
}

// The whole file is one Turtle statement about the plugin's URI, ended by the single " ." after
// the last port. An existing file is overwritten.
bool writePlugin(const std::string& path, const dsp::EffectDescription& fx) {
  std::ofstream out(path);
  out << kPrefixes;
  out << "<" << pluginUri(fx) << ">\n  a lv2:Plugin";
  if (const char* c = pluginClass(fx.kind)) out << " , " << c;
  out << " ;\n  doap:name " << quoted(std::string("Velmora ") + fx.title) << " ;\n"
      << "  lv2:optionalFeature lv2:hardRTCapable ;\n"
      << "  lv2:port\n";
  audioPort(out, kAudioIn[0], true, "left");
  out << " ,\n";
  audioPort(out, kAudioIn[1], true, "right");
  out << " ,\n";
  audioPort(out, kAudioOut[0], false, "left");
  out << " ,\n";
  audioPort(out, kAudioOut[1], false, "right");
  // Each further port writes its separator first, so no comma is left dangling whether or not a
  // latency port follows. Field i gets the index controlPort(i), which ties the text to the port
  // numbering in lv2/ports.h.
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
  // A failed open or write does not throw; it marks the stream and later output is ignored.
  // Flushing before the test brings out errors still held back by buffering, which the destructor
  // would swallow.
  return static_cast<bool>(out.flush());
}

// The URI must be the one writePlugin uses, and the seeAlso name must match the file name main
// builds, or a host cannot get from the manifest to the ports. Names and binary stand unescaped
// between angle brackets, so they may not contain spaces.
bool writeManifest(const std::string& path, const std::string& binary) {
  std::ofstream out(path);
  out << kPrefixes;
  for (const dsp::EffectDescription& fx : dsp::allEffects())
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
  // The directory must already exist, since opening a stream does not create it.
  bool ok = lv2::writeManifest(dir + "/manifest.ttl", argv[2]);
  // The call stands before "&& ok", so every plugin file is attempted even after an earlier
  // failure, and one failure is enough for exit code 1.
  for (const dsp::EffectDescription& fx : dsp::allEffects()) ok = lv2::writePlugin(dir + "/" + fx.name + ".ttl", fx) && ok;
  if (!ok) std::fprintf(stderr, "make_ttl: cannot write into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
