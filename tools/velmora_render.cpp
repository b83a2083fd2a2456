// velmora-render: runs a sound file through Velmora's own audio engine
// offline, with the same effect chain code the window uses, and writes the
// result. The work itself is the platform's renderFile (the window's Export
// runs the same); here are the command line and the messages.
//
//   velmora-render [--effect NAME[:FIELD=VALUE,...]]... [--tail-ms MS]
//                  [--format wav|flac|ogg] [--bits 16|24|32] INPUT OUTPUT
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

#include "platform/dsp/chain_text.h"
#include "platform/offline_render.h"

namespace ds = velmora::ds;
namespace dsp = velmora::dsp;

namespace {

// Used for command-line errors alone. Once rendering starts, the exit status is the one renderFile
// reports.
constexpr int kExitUsage = 2;
// Inclusive, and also printed in parseTail's message, so the two cannot disagree.
constexpr double kMaxTailMs = 3600.0 * 1000.0;  // one hour of tail is plenty

const char* const kUsage =
    "usage: velmora-render [--effect NAME[:FIELD=VALUE,...]]... [--tail-ms MS]\n"
    "                      [--format wav|flac|ogg] [--bits 16|24|32] INPUT OUTPUT\n"
    "       velmora-render --list\n"
    "       velmora-render --help (or -h)\n"
    "Runs INPUT through the effects in the order given (a kind may appear more than\n"
    "once) and writes OUTPUT at the input's rate and channel count. Fields not given\n"
    "keep their defaults; values are plain decimal numbers. --tail-ms renders that\n"
    "much past the end of the input. --list shows every effect with its fields.\n"
    "INPUT: WAV, FLAC, Ogg Vorbis/Opus, AIFF, CAF, MP3, M4A (AAC, ALAC), WavPack,\n"
    "Monkey's Audio, WMA, Matroska/WebM, a video's audio; 1 to 8 channels (more than\n"
    "two mixed down to stereo); \"-\" reads standard input.\n"
    "OUTPUT: the format from its extension (.wav 32-bit float, .flac 24-bit, .ogg\n"
    "Vorbis) or --format; --bits sets WAV's (16, 24, 32 float) or FLAC's (16, 24)\n"
    "depth. \"-\" writes WAV to standard output. OUTPUT is never the input file.\n";

// The message is an argument and not the format string, so a percent sign in a file name prints as
// it is.
void complain(const std::string& message) { std::fprintf(stderr, "velmora-render: %s\n", message.c_str()); }

// ---- Command line ---------------------------------------------------------

struct Options {
  bool list = false;
  bool help = false;
  std::vector<dsp::EffectSetting> effects;  // defaults with the given fields written over them
  double tailMs = 0.0;
  ds::RenderFormat format = ds::RenderFormat::Auto;
  // Zero stands for "--bits not given", as Auto does for --format.
  int bits = 0;
  std::string input, output;
};

bool parseTail(const std::string& text, double& tailMs, std::string& error) {
  // The finiteness test is needed for NaN, which compares false with both limits and would slip
  // through the range check. `tailMs` may already be overwritten when this fails; the caller then
  // gives up on the options as a whole.
  if (!dsp::parseNumber(text, tailMs) || !std::isfinite(tailMs) || tailMs < 0 || tailMs > kMaxTailMs) {
    error = "--tail-ms takes milliseconds from 0 to " + std::to_string(static_cast<long>(kMaxTailMs)) + ", not \"" +
            text + "\"";
    return false;
  }
  return true;
}

bool parseFormat(const std::string& text, ds::RenderFormat& format, std::string& error) {
  if (text == "wav")
    format = ds::RenderFormat::Wav;
  else if (text == "flac")
    format = ds::RenderFormat::Flac;
  else if (text == "ogg")
    format = ds::RenderFormat::Ogg;
  else {
    error = "--format takes wav, flac or ogg, not \"" + text + "\"";
    return false;
  }
  return true;
}

bool parseBits(const std::string& text, int& bits, std::string& error) {
  // Only the number itself is checked here, not whether it suits the format: --format may still
  // follow, or the format may depend on the output's extension.
  if (text != "16" && text != "24" && text != "32") {
    error = "--bits takes 16, 24 or 32, not \"" + text + "\"";
    return false;
  }
  bits = std::atoi(text.c_str());
  return true;
}

// Matches "--option VALUE" and "--option=VALUE" at argv[i], stepping i past the value.
enum class Match { No, Yes, MissingValue };
// "--bits 16" moves i onto the value, "--bits=16" leaves it in place. The next argument is taken
// even if it starts with a dash, so "--tail-ms -5" reaches parseTail and gets its message about
// the range. "--bits=" matches with an empty value, which is left to the option's parser.
Match optionValue(std::string_view option, int argc, char** argv, int& i, std::string& value) {
  const std::string_view arg = argv[i];
  if (arg == option) {
    if (i + 1 >= argc) return Match::MissingValue;
    value = argv[++i];
    return Match::Yes;
  }
  // The size test comes first so that the character after the name exists. Requiring '=' there
  // keeps "--bitsy" from matching "--bits".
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
    // Copied before an option can step i forward, so that messages name the option and not its
    // value.
    const std::string arg = argv[i];
    std::string value;
    bool taken = false;
    // Returns false only on an error; "not this option" and "already handled" both count as true,
    // which lets the calls below be chained. The check of `taken` matters: after "--effect
    // --bits", i already points at "--bits", and the later calls would otherwise read that value
    // as an option.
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
                  dsp::EffectSetting request;
                  if (!dsp::parseEffectSetting(v, request, error)) return false;
                  // Repeated effects add up in the order given, whereas a repeated --tail-ms,
                  // --format or --bits replaces the earlier value.
                  out.effects.push_back(request);
                  return true;
                }) ||
        !option("--tail-ms", [&](const std::string& v) { return parseTail(v, out.tailMs, error); }) ||
        !option("--format", [&](const std::string& v) { return parseFormat(v, out.format, error); }) ||
        !option("--bits", [&](const std::string& v) { return parseBits(v, out.bits, error); }))
      return false;
    if (taken) continue;
    // Must precede the general dash test, which would call "--list=all" an unknown option.
    if (arg.rfind("--list=", 0) == 0) {
      error = "--list takes no argument";
      return false;
    }
    // A lone "-" is let through as a file name, for standard input or output.
    if (arg.size() > 1 && arg[0] == '-') {
      error = "unknown option \"" + arg + "\"";
      return false;
    }
    files.push_back(arg);
  }
  // Help needs no file names and wins over --list, but an error found in the loop has already
  // returned by now.
  if (out.help) return true;
  if (out.list) {
    // "--list extra" reaches this point with others at 1; repeating --list does no harm.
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

// What an enumerated field's values mean: "0/1" for a toggle, "0..4 =
// -180,-90,0,90,180 deg" where the values stand for numbers, "0 triangle/1
// sine" otherwise.
std::string choicesText(const dsp::FieldDescription& f) {
  if (f.toggle) return "0/1";
  // True only if each choice's name parses as a number. It is also true for an empty list, and
  // front() and back() below need an element, so the field must have choices.
  const bool numbers = std::all_of(f.choices.begin(), f.choices.end(), [](const dsp::Choice& c) {
    double unused;
    return dsp::parseNumber(c.name, unused);
  });
  std::string text;
  if (numbers) {
    // Shows just the first and last value, so it reads correctly only when the values are
    // consecutive and in order.
    text = std::to_string(f.choices.front().value) + ".." + std::to_string(f.choices.back().value) + " = ";
    for (const dsp::Choice& c : f.choices) {
      // Comparing addresses finds the first element without an index, which works because the loop
      // variable is a reference.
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
  // The name stands alone on its line, and each field follows indented with a space after its
  // name; the test of --list searches for exactly this layout.
  for (const dsp::EffectDescription& fx : dsp::allEffects()) {
    std::fprintf(to, "%s\n", fx.name);
    for (const dsp::FieldDescription& f : fx.fields) {
      const bool isEnum = f.type == dsp::FieldType::Enum;
      // An enumerated field reads "one of 0 .. 1 (0 triangle/1 sine)", others "1 .. 2000 ms". The
      // string from choicesText is a temporary that lives until the end of this statement, so its
      // c_str() stays valid for the call.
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
  // When stderr is redirected to a file or pipe, nothing is shown and the messages there stay free
  // of carriage returns.
  Progress() : enabled_(isatty(STDERR_FILENO)), start_(Clock::now()), last_(start_) {}
  ~Progress() {
    // Overwrites the line with spaces and returns to its start, but only if something was drawn.
    if (shown_) std::fprintf(stderr, "\r                         \r");
  }
  void update(const ds::RenderProgress& p, int sampleRate) {
    if (!enabled_) return;
    const auto now = Clock::now();
    // Nothing in the first two seconds, then at most four updates a second, however often the
    // renderer calls.
    if (now - start_ < std::chrono::seconds(2) || now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    shown_ = true;
    // With a known total the share is capped at 100 %, even if more frames are done than
    // announced. Otherwise the rendered time is shown: 96000 frames at 48 kHz are 2 s. The max()
    // avoids a division by zero while the rate is still 0.
    if (p.framesTotal > 0)
      std::fprintf(stderr, "\rrendering %3d %%",
                   static_cast<int>(100 * std::min(1.0, static_cast<double>(p.framesDone) / p.framesTotal)));
    else
      std::fprintf(stderr, "\rrendering %lld s", static_cast<long long>(p.framesDone / std::max(1, sampleRate)));
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_, shown_ = false;
  // start_ has to be declared before last_, because members are initialized in this order and
  // last_ copies it.
  Clock::time_point start_, last_;
};

int run(const Options& options) {
  ds::RenderRequest request;
  request.input = options.input;
  request.output = options.output;
  request.effects = options.effects;
  request.tailMs = options.tailMs;
  request.format = options.format;
  request.bits = options.bits;
  Progress progress;
  const ds::RenderResult result = ds::renderFile(request, [&](const ds::RenderProgress& p) {
    progress.update(p, p.sampleRate);
    return true;
  });
  // Notes are printed on success too, which is how an adjusted field value reaches the user while
  // the exit status stays 0.
  for (const std::string& note : result.notes) complain(note);
  if (result.exitCode != 0) complain(result.message);
  return result.exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  // Called first, so that what it sets up is in place before renderFile starts.
  ds::removeTempFilesOnSignals();
  Options options;
  std::string error;
  if (!parseArguments(argc, argv, options, error)) {
    complain(error);
    // Usage after an error goes to stderr, while requested help goes to stdout, where it can be
    // piped.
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
