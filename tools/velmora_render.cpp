// velmora-render: runs a sound file through Velmora's own audio engine
// offline, with the same effect chain code the window uses, and writes the
// result. The work itself is the platform's renderFile (the window's Export
// runs the same); here are the command line and the messages.
//
//   velmora-render [--effect NAME[:FIELD=VALUE,...]]... [--tail-ms MS | --tail auto|none]
//                  [--format wav|flac|ogg|opus|mp3] [--bits 16|24|32] INPUT OUTPUT
//   velmora-render --list
//
// Exit status: 0 done, 1 a file or the engine failed, 2 a bad command line.
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fx_params.h"
#include "platform/offline_render.h"

namespace ds = velmora::ds;

namespace {

constexpr int kExitUsage = 2;

const char* const kUsage =
    "usage: velmora-render [--effect NAME[:FIELD=VALUE,...]]... [--tail-ms MS | --tail auto|none]\n"
    "                      [--format wav|flac|ogg|opus|mp3] [--bits 16|24|32] INPUT OUTPUT\n"
    "       velmora-render --list\n"
    "       velmora-render --help\n"
    "Runs INPUT through the effects in the order given (a kind may appear more than\n"
    "once) and writes OUTPUT at the input's rate and channel count. Fields not given\n"
    "keep their defaults; values are plain decimal numbers. --tail-ms renders that\n"
    "much past the end of the input; --tail auto renders on until the output has\n"
    "stayed below -90 dBFS for 100 ms (at most 60 s), --tail none stops at the\n"
    "input's end (the default). --list shows every effect with its fields.\n"
    "INPUT: WAV, FLAC, Ogg Vorbis/Opus, AIFF, CAF, MP3 and whatever else the system's\n"
    "libsndfile reads, mono or stereo; \"-\" reads standard input.\n"
    "OUTPUT: the format from its extension (.wav 32-bit float, .flac 24-bit, .ogg\n"
    "Vorbis, .opus, .mp3; no extension: WAV) or --format; --bits sets WAV's (16,\n"
    "24, 32 float) or FLAC's (16, 24) depth. \"-\" writes WAV to standard output.\n"
    "OUTPUT is never the input file.\n";

void complain(const std::string& message) { std::fprintf(stderr, "velmora-render: %s\n", message.c_str()); }

// ---- Command line ---------------------------------------------------------

struct EffectRequest {
  const ds::FxInfo* fx = nullptr;
  ds::AnyParams record;  // defaults with the given fields written over them
};

struct Options {
  bool list = false;
  bool help = false;
  std::vector<EffectRequest> effects;
  ds::TailKind tail = ds::TailKind::Fixed;
  double tailMs = 0.0;
  ds::RenderFormat format = ds::RenderFormat::Auto;
  int bits = 0;
  std::string input, output;
};

// A plain decimal number: sign, digits with at most one point, an optional
// exponent ("-12", "0.5", "2e3"); also "nan" and "inf", which the fields
// refuse by name. No hexadecimal, no spaces.
bool parseNumber(const std::string& text, double& out) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::string word = text.substr(i);
  if (word == "nan" || word == "inf" || word == "infinity") {
    out = std::strtod(text.c_str(), nullptr);
    return true;
  }
  std::size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  if (i != text.size()) return false;
  out = std::strtod(text.c_str(), nullptr);  // the C locale's decimal point
  return true;
}

std::string fieldNames(const ds::FxInfo& fx) {
  std::string names;
  for (const ds::FieldInfo& f : fx.fields) names += (names.empty() ? "" : ", ") + std::string(f.name);
  return names;
}

std::string effectNames() {
  std::string names;
  for (const ds::FxInfo& fx : ds::allFx()) names += (names.empty() ? "" : ", ") + std::string(fx.name);
  return names;
}

std::string number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

std::string rangeOf(const ds::FieldInfo& f) {
  return "(" + number(f.min) + " .. " + number(f.max) + (*f.unit ? std::string(" ") + f.unit : "") + ")";
}

// "leftDelay=250" into the record. A finite value that fits the field's type
// is the engine's to clamp (it says so); what cannot be held is refused here.
bool parseAssignment(const ds::FxInfo& fx, std::string_view text, ds::AnyParams& record,
                     std::vector<const ds::FieldInfo*>& given, std::string& error) {
  const auto eq = text.find('=');
  const std::string name(text.substr(0, eq));
  if (eq == std::string_view::npos || name.empty()) {
    error = std::string("expected FIELD=VALUE after \"") + fx.name + ":\", got \"" + std::string(text) + "\"";
    return false;
  }
  const ds::FieldInfo* field = ds::findField(fx, name);
  if (!field) {
    error = std::string(fx.name) + ": no field \"" + name + "\" (fields: " + fieldNames(fx) + ")";
    return false;
  }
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
  if (std::isnan(value) || (std::isinf(value) && valueText.find_first_of("iI") != std::string::npos)) {
    error = what + "is not a finite number";
    return false;
  }
  if (field->type == ds::FieldType::F32) {
    if (std::fabs(value) > FLT_MAX) {
      error = what + valueText + " is out of range " + rangeOf(*field);
      return false;
    }
  } else {
    constexpr double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    const bool fits = value >= lo && value <= hi;
    if (!fits && field->type == ds::FieldType::I32) {
      error = what + valueText + " is out of range " + rangeOf(*field);
      return false;
    }
    if (value != std::floor(value)) {
      error = what + "takes a whole number, not " + valueText;
      return false;
    }
    if (!fits) {
      error = what + valueText + " is not one of its values";
      return false;
    }
  }
  ds::setField(*field, record.bytes.data(), value);
  return true;
}

// "echo:leftDelay=250,feedback=30" (the name in any letter case).
bool parseEffect(std::string_view text, EffectRequest& out, std::string& error) {
  const auto colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  out.fx = ds::findFxByName(name);
  if (!out.fx) {
    error = "unknown effect \"" + std::string(name) + "\" (effects: " + effectNames() + ")";
    return false;
  }
  ds::defaultRecord(*out.fx, out.record.bytes.data());
  if (colon == std::string_view::npos) return true;
  std::string_view rest = text.substr(colon + 1);
  std::vector<const ds::FieldInfo*> given;
  while (true) {
    const auto comma = rest.find(',');
    if (!parseAssignment(*out.fx, rest.substr(0, comma), out.record, given, error)) return false;
    if (comma == std::string_view::npos) return true;
    rest = rest.substr(comma + 1);
  }
}

bool parseTailMs(const std::string& text, Options& out, std::string& error) {
  double ms = 0;
  if (!parseNumber(text, ms) || !std::isfinite(ms) || ms < 0 || ms > ds::kMaxTailMs) {
    error = "--tail-ms takes milliseconds from 0 to " + std::to_string(static_cast<long>(ds::kMaxTailMs)) + ", not \"" +
            text + "\"";
    return false;
  }
  out.tail = ds::TailKind::Fixed;
  out.tailMs = ms;
  return true;
}

// "auto": until the output is silent; "none": the input's length.
bool parseTail(const std::string& text, Options& out, std::string& error) {
  if (text == "auto") {
    out.tail = ds::TailKind::UntilSilent;
  } else if (text == "none") {
    out.tail = ds::TailKind::Fixed;
    out.tailMs = 0;
  } else {
    error = "--tail takes auto or none, not \"" + text + "\"";
    return false;
  }
  return true;
}

bool parseFormat(const std::string& text, ds::RenderFormat& format, std::string& error) {
  const std::pair<const char*, ds::RenderFormat> names[] = {{"wav", ds::RenderFormat::Wav},
                                                            {"flac", ds::RenderFormat::Flac},
                                                            {"ogg", ds::RenderFormat::Ogg},
                                                            {"opus", ds::RenderFormat::Opus},
                                                            {"mp3", ds::RenderFormat::Mp3}};
  for (const auto& [name, f] : names)
    if (text == name) {
      format = f;
      return true;
    }
  error = "--format takes wav, flac, ogg, opus or mp3, not \"" + text + "\"";
  return false;
}

bool parseBits(const std::string& text, int& bits, std::string& error) {
  if (text != "16" && text != "24" && text != "32") {
    error = "--bits takes 16, 24 or 32, not \"" + text + "\"";
    return false;
  }
  bits = std::atoi(text.c_str());
  return true;
}

// Matches "--option VALUE" and "--option=VALUE" at argv[i], stepping i past the value.
enum class Match { No, Yes, MissingValue };
Match optionValue(std::string_view option, int argc, char** argv, int& i, std::string& value) {
  const std::string_view arg = argv[i];
  if (arg == option) {
    if (i + 1 >= argc) return Match::MissingValue;
    value = argv[++i];
    return Match::Yes;
  }
  if (arg.size() > option.size() && arg.substr(0, option.size()) == option && arg[option.size()] == '=') {
    value = arg.substr(option.size() + 1);
    return Match::Yes;
  }
  return Match::No;
}

bool parseArguments(int argc, char** argv, Options& out, std::string& error) {
  std::vector<std::string> files;
  int others = 0;  // arguments besides --list and --help
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string value;
    bool taken = false;
    const auto option = [&](const char* name, auto&& parse) {
      if (taken) return true;
      const Match m = optionValue(name, argc, argv, i, value);
      if (m == Match::No) return true;
      taken = true;
      if (m == Match::MissingValue) {
        error = arg + " needs a value";
        return false;
      }
      return parse(value);
    };
    if (arg == "--list") {
      out.list = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      continue;
    }
    ++others;
    if (!option("--effect",
                [&](const std::string& v) {
                  EffectRequest request;
                  if (!parseEffect(v, request, error)) return false;
                  out.effects.push_back(request);
                  return true;
                }) ||
        !option("--tail-ms", [&](const std::string& v) { return parseTailMs(v, out, error); }) ||
        !option("--tail", [&](const std::string& v) { return parseTail(v, out, error); }) ||
        !option("--format", [&](const std::string& v) { return parseFormat(v, out.format, error); }) ||
        !option("--bits", [&](const std::string& v) { return parseBits(v, out.bits, error); }))
      return false;
    if (taken) continue;
    if (arg.rfind("--list=", 0) == 0) {
      error = "--list takes no argument";
      return false;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      error = "unknown option \"" + arg + "\"";
      return false;
    }
    files.push_back(arg);
  }
  if (out.help) return true;
  if (out.list) {
    if (others > 0) {
      error = "--list takes no argument";
      return false;
    }
    return true;
  }
  if (files.size() != 2) {
    error = "expected INPUT and OUTPUT, got " + std::to_string(files.size()) + " file name(s)";
    return false;
  }
  out.input = files[0];
  out.output = files[1];
  return true;
}

// One line per field: "  leftDelay  1 .. 2000 ms, default 500".
void printList(std::FILE* to) {
  for (const ds::FxInfo& fx : ds::allFx()) {
    std::fprintf(to, "%s\n", fx.name);
    for (const ds::FieldInfo& f : fx.fields) {
      const bool isEnum = f.type == ds::FieldType::Enum;
      std::fprintf(to, "  %-22s %s%g .. %g%s%s%s, default %g%s\n", f.name, isEnum ? "one of " : "", f.min, f.max,
                   isEnum ? " (" : " ", f.unit, isEnum ? ")" : "", f.def,
                   f.clampToThirdOfRate ? ", at most a third of the sample rate" : "");
    }
  }
}

// ---- Rendering ------------------------------------------------------------

// Shows "rendering 42 %" on a terminal once the render has taken a while.
class Progress {
 public:
  Progress() : enabled_(isatty(STDERR_FILENO)), start_(Clock::now()), last_(start_) {}
  ~Progress() {
    if (shown_) std::fprintf(stderr, "\r                         \r");
  }
  void update(const ds::RenderProgress& p, int sampleRate) {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (now - start_ < std::chrono::seconds(2) || now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    shown_ = true;
    if (p.framesTotal > 0)
      std::fprintf(stderr, "\rrendering %3d %%",
                   static_cast<int>(100 * std::min(1.0, static_cast<double>(p.framesDone) / p.framesTotal)));
    else
      std::fprintf(stderr, "\rrendering %lld s", static_cast<long long>(p.framesDone / std::max(1, sampleRate)));
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_, shown_ = false;
  Clock::time_point start_, last_;
};

int run(const Options& options) {
  ds::RenderRequest request;
  request.input = options.input;
  request.output = options.output;
  for (const EffectRequest& e : options.effects) request.effects.push_back(ds::RenderEffect{e.fx, e.record});
  request.tail = options.tail;
  request.tailMs = options.tailMs;
  request.format = options.format;
  request.bits = options.bits;
  Progress progress;
  const ds::RenderResult result = ds::renderFile(request, [&](const ds::RenderProgress& p) {
    progress.update(p, p.sampleRate);
    return true;
  });
  for (const std::string& note : result.notes) complain(note);
  if (result.exitCode != 0) complain(result.message);
  return result.exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  ds::removeTempFilesOnSignals();
  Options options;
  std::string error;
  if (!parseArguments(argc, argv, options, error)) {
    complain(error);
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.list) {
    printList(stdout);
    return 0;
  }
  return run(options);
}
