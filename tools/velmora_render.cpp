// velmora-render: runs a sound file through Velmora's own audio engine
// offline, with the same effect chain code the window uses, and writes the
// result. The work itself is the platform's renderFile (the window's Export
// runs the same); here are the command line and the messages.
//
//   velmora-render [--effect NAME[:FIELD=VALUE,...]]... [--tail-ms MS | --tail auto|none]
//                  [--format wav|flac|ogg|opus|mp3] [--bits 16|24|32] INPUT OUTPUT
//   velmora-render --settings SETTINGS [...] INPUT OUTPUT
//   velmora-render --print-settings [--effect ...]...
//   velmora-render --list | --help | --version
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

#include "app/page_settings.h"
#include "platform/dsp/chain_text.h"
#include "platform/offline_render.h"
#include "platform/settings_file.h"

namespace ds = velmora::ds;
namespace dsp = velmora::dsp;

namespace {

constexpr int kExitUsage = 2;

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "0.1"
#endif

const char* const kUsage =
    "usage: velmora-render [--effect NAME[:FIELD=VALUE,...]]... [--tail-ms MS | --tail auto|none]\n"
    "                      [--format wav|flac|ogg|opus|mp3] [--bits 16|24|32] [--] INPUT OUTPUT\n"
    "       velmora-render --settings SETTINGS [options as above] [--] INPUT OUTPUT\n"
    "       velmora-render --print-settings [--effect NAME[:FIELD=VALUE,...]]...\n"
    "       velmora-render --list | --help (or -h) | --version\n"
    "Runs INPUT through the effects in the order given (a kind may appear more than\n"
    "once) and writes OUTPUT at the input's rate and channel count. Fields not given\n"
    "keep their defaults; values are plain decimal numbers. --tail-ms renders that\n"
    "much past the end of the input; --tail auto renders on until the output has\n"
    "stayed below -90 dBFS for 100 ms (at most 60 s), --tail none stops at the\n"
    "input's end (the default). --list shows every effect with its fields.\n"
    "--settings renders the enabled effects of a settings file the window saved\n"
    "(Save Settings...), as the window's Export does after opening it;\n"
    "--print-settings prints such a file for the effects given (each kind once;\n"
    "the fields not given keep the window's first values; the others are off).\n"
    "INPUT: WAV, FLAC, Ogg Vorbis/Opus, AIFF, CAF, MP3, M4A (AAC, ALAC), WavPack,\n"
    "Monkey's Audio, WMA, Matroska/WebM, a video's audio; 1 to 8 channels (more than\n"
    "two mixed down to stereo); \"-\" reads standard input.\n"
    "OUTPUT: the format from its extension (.wav 32-bit float, .flac 24-bit, .ogg\n"
    "Vorbis, .opus, .mp3; no extension: WAV) or --format; --bits sets WAV's (16,\n"
    "24, 32 float) or FLAC's (16, 24) depth. \"-\" writes WAV to standard output.\n"
    "OUTPUT is never the input file. \"--\" ends the options: a file may start with \"-\".\n"
    "Exit status: 0 done, 1 a file or the engine failed, 2 a bad command line.\n"
    "Examples:\n"
    "  velmora-render --effect echo:leftDelay=250,feedback=40 --tail auto in.wav out.flac\n"
    "  velmora-render --settings ~/Music/velmora-settings.txt in.wav out.mp3\n";

// What every usage error ends with, the same one line.
const char* const kUsageHint = "usage: velmora-render [OPTION]... INPUT OUTPUT (velmora-render --help tells more)\n";

void complain(const std::string& message) { std::fprintf(stderr, "velmora-render: %s\n", message.c_str()); }

// ---- Command line ---------------------------------------------------------

struct Options {
  bool list = false;
  bool help = false;
  bool version = false;
  bool printSettings = false;
  std::string settings;                  // --settings FILE
  std::vector<std::string> effectTexts;  // as given, for --print-settings
  std::vector<dsp::EffectSetting> effects;  // defaults with the given fields written over them
  ds::TailKind tail = ds::TailKind::Fixed;
  double tailMs = 0.0;
  ds::RenderFormat format = ds::RenderFormat::Auto;
  int bits = 0;
  std::string input, output;
};

bool parseTailMs(const std::string& text, Options& out, std::string& error) {
  double ms = 0;
  if (!dsp::parseNumber(text, ms) || !std::isfinite(ms) || ms < 0 || ms > ds::kMaxTailMs) {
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
  int others = 0;  // arguments besides --list, --help and --version
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options || arg == "-" || arg.empty() || arg[0] != '-') {
      files.push_back(arg);
      ++others;
      continue;
    }
    if (arg == "--") {
      options = false;
      continue;
    }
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
    if (arg == "--version") {
      out.version = true;
      continue;
    }
    ++others;
    if (arg == "--print-settings") {
      out.printSettings = true;
      continue;
    }
    if (!option("--effect",
                [&](const std::string& v) {
                  dsp::EffectSetting request;
                  if (!dsp::parseEffectSetting(v, request, error)) return false;
                  out.effects.push_back(request);
                  out.effectTexts.push_back(v);
                  return true;
                }) ||
        !option("--settings",
                [&](const std::string& v) {
                  out.settings = v;
                  if (!v.empty()) return true;
                  error = "--settings needs a file";
                  return false;
                }) ||
        !option("--tail-ms", [&](const std::string& v) { return parseTailMs(v, out, error); }) ||
        !option("--tail", [&](const std::string& v) { return parseTail(v, out, error); }) ||
        !option("--format", [&](const std::string& v) { return parseFormat(v, out.format, error); }) ||
        !option("--bits", [&](const std::string& v) { return parseBits(v, out.bits, error); }))
      return false;
    if (taken) continue;
    for (const char* bare : {"--list=", "--help=", "--version=", "--print-settings="})
      if (arg.rfind(bare, 0) == 0) {
        error = std::string(bare, std::strlen(bare) - 1) + " takes no argument";
        return false;
      }
    error = "unknown option \"" + arg + "\"";
    return false;
  }
  if (out.help || out.version) return true;
  if (out.list) {
    if (others > 0) {
      error = "--list takes no argument";
      return false;
    }
    return true;
  }
  if (!out.settings.empty() && !out.effects.empty()) {
    error = "--settings and --effect cannot be given together (the settings name the effects)";
    return false;
  }
  if (out.printSettings) {
    if (!files.empty() || !out.settings.empty()) {
      error = "--print-settings takes only --effect options";
      return false;
    }
    for (std::size_t i = 0; i < out.effects.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (out.effects[i].effect == out.effects[j].effect) {
          error = std::string("--print-settings takes each effect once; ") + out.effects[i].effect->name +
                  " is given twice";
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

// The settings file of the effects given: each "on" with the fields given
// and its other fields at the window's first values; the effects not given
// "off" (so that the file renders as the command does), at those values too.
// Values the window's pages cannot hold are refused (as opening the file would).
bool settingsOfCommand(const Options& options, ds::EffectSettings& out, std::string& error) {
  out = velmora::app::initialSettings();
  for (ds::EffectSettings::Entry& entry : out.effects) entry.enabled = false;
  for (std::size_t i = 0; i < options.effects.size(); ++i) {
    const dsp::EffectSetting& given = options.effects[i];
    ds::EffectSettings::Entry& entry = out.effects[static_cast<std::size_t>(given.effect->kind)];
    entry.enabled = true;
    // The names given, from "name:field=value,..."; the parser has read the values.
    const std::string& text = options.effectTexts[i];
    const auto colon = text.find(':');
    for (std::size_t at = colon; at != std::string::npos && at + 1 < text.size();) {
      const auto comma = text.find(',', at + 1);
      const std::string assignment = text.substr(at + 1, comma == std::string::npos ? comma : comma - at - 1);
      if (const dsp::FieldDescription* f = dsp::findField(*given.effect, assignment.substr(0, assignment.find('='))))
        dsp::writeField(*f, entry.setting.record.data(), dsp::readField(*f, given.record.data()));
      at = comma;
    }
  }
  error = velmora::app::whyPagesCannotHold(out);
  if (!error.empty()) error += "; the window could not open these settings";
  return error.empty();
}

// What an enumerated field's values mean: "0/1" for a toggle, "0..4 =
// -180,-90,0,90,180 deg" where the values stand for numbers, "0 triangle/1
// sine" otherwise.
std::string choicesText(const dsp::FieldDescription& f) {
  if (f.toggle) return "0/1";
  const bool numbers = std::all_of(f.choices.begin(), f.choices.end(), [](const dsp::Choice& c) {
    double unused;
    return dsp::parseNumber(c.name, unused);
  });
  std::string text;
  if (numbers) {
    text = std::to_string(f.choices.front().value) + ".." + std::to_string(f.choices.back().value) + " = ";
    for (const dsp::Choice& c : f.choices) {
      if (&c != f.choices.data()) text += ',';
      text += c.name;
    }
    return *f.unit ? text + " " + f.unit : text;
  }
  // Appended piece by piece: GCC 12 reports a false -Wrestrict (an error with
  // -Werror) in Release builds for `"/" + std::string&&`.
  for (const dsp::Choice& c : f.choices) {
    if (&c != f.choices.data()) text += '/';
    text.append(std::to_string(c.value)).append(" ").append(c.name);
  }
  return text;
}

// One line per field: "  leftDelay  1 .. 2000 ms, default 500".
void printList(std::FILE* to) {
  for (const dsp::EffectDescription& fx : dsp::allEffects()) {
    std::fprintf(to, "%s\n", fx.name);
    for (const dsp::FieldDescription& f : fx.fields) {
      const bool isEnum = f.type == dsp::FieldType::Enum;
      std::fprintf(to, "  %-22s %s%g .. %g%s%s%s, default %g%s\n", f.name, isEnum ? "one of " : "", f.min, f.max,
                   isEnum ? " (" : " ", isEnum ? choicesText(f).c_str() : f.unit, isEnum ? ")" : "", f.def,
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
  request.effects = options.effects;
  if (!options.settings.empty()) {
    // Refused as the window refuses it: whole, with the line, field and reason.
    ds::EffectSettings settings;
    std::string error;
    if (!ds::readSettingsFile(options.settings, settings, error) ||
        !(error = velmora::app::whyPagesCannotHold(settings)).empty()) {
      complain("cannot open the settings " + options.settings + ": " + error);
      return 1;
    }
    request.effects = ds::enabledChain(settings);
  }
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
  if (result.exitCode == kExitUsage) std::fputs(kUsageHint, stderr);
  return result.exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  ds::removeTempFilesOnSignals();
  Options options;
  std::string error;
  if (!parseArguments(argc, argv, options, error)) {
    complain(error);
    std::fputs(kUsageHint, stderr);
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.version) {
    std::fputs("velmora-render " VELMORA_VERSION "\n", stdout);
    return 0;
  }
  if (options.printSettings) {
    ds::EffectSettings settings;
    if (!settingsOfCommand(options, settings, error)) {
      complain(error);
      std::fputs(kUsageHint, stderr);
      return kExitUsage;
    }
    std::fputs(ds::printSettings(settings).c_str(), stdout);
    return 0;
  }
  if (options.list) {
    printList(stdout);
    return 0;
  }
  return run(options);
}
