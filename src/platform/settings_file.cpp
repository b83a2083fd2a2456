/*
 * Turns the text form of the effect settings into records and back, and moves that text to and
 * from files. Reading gathers bytes under a size limit and hands them to the parser, which checks
 * size and encoding, splits the lines and leaves the inside of each line to the chain parser.
 * Results build up in a local copy that reaches the caller only after the last check. Printing
 * walks the same array in index order and gives one line per entry.
 */
#include "platform/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/offline_render.h"
#include "platform/result.h"

namespace velmora::ds {
namespace {

// Each line starts with "#", so parseSettings skips the header and a printed file can be read
// back.
constexpr const char* kHeader =
    "# Velmora settings: the eight effects in chain order, each \"on\" or \"off\"\n"
    "# (its enable box) with every control of its page. Lines starting with \"#\"\n"
    "# are comments. Open it with the window's \"Open Settings...\", velmora\n"
    "# --settings FILE or velmora-render --settings FILE.\n";

std::string_view trimmed(std::string_view text) {
  // '\r' counts as blank so that files with CRLF line ends parse the same.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Text a person wrote: no NUL or other control bytes but tabs and line ends,
// and valid UTF-8 (comments may hold any language).
bool isText(std::string_view text, std::size_t& badAt) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        badAt = i;
        return false;
      }
      ++i;
      continue;
    }
    // Continuation bytes still to come after the lead byte: 0xC3 gives 1, so the pair C3 A9 moves
    // `i` on by two. A stray continuation byte (0x80 to 0xBF), or 0xC0 or 0xC1, which could only
    // begin an overlong form, gives -1.
    const int more = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c <= 0xDF ? 1 : -1;
    if (more < 0) {
      badAt = i;
      return false;
    }
    // A character cut off by the end of the text is refused too; `badAt` stays on its lead byte.
    for (int k = 1; k <= more; ++k)
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        badAt = i;
        return false;
      }
    i += static_cast<std::size_t>(more) + 1;
  }
  return true;
}

int lineOf(std::string_view text, std::size_t at) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

}  // namespace

bool parseSettings(std::string_view text, EffectSettings& out, std::string& error) {
  if (text.size() > kMaxSettingsBytes) {
    error = "it is too big for a settings file (more than " + std::to_string(kMaxSettingsBytes) + " bytes)";
    return false;
  }
  if (std::size_t badAt = 0; !isText(text, badAt)) {
    error = "line " + std::to_string(lineOf(text, badAt)) + ": not text (a binary file?)";
    return false;
  }
  EffectSettings parsed;
  int lineNumber = 0;
  while (!text.empty() || lineNumber == 0) {
    ++lineNumber;
    const auto end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    // Without a line end this was the last line, and the emptied text ends the loop. A final line
    // end also leaves nothing, so it adds no extra line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::string where = "line " + std::to_string(lineNumber) + ": ";
    if (line.empty() || line.front() == '#') {
      if (text.empty()) break;
      continue;
    }
    // "on NAME:FIELD=VALUE,..." or "off ..."
    const auto space = line.find_first_of(" \t");
    const std::string_view word = line.substr(0, space);
    // The line is already trimmed, so no blank means a lone word such as "on". Refusing it here
    // also keeps substr(space) below from throwing on npos.
    if ((word != "on" && word != "off") || space == std::string_view::npos) {
      error = where + "expected \"on\" or \"off\" and an effect with its fields, as in \"on echo:wetDryMix=50,...\"";
      return false;
    }
    dsp::EffectSetting setting;
    const std::string_view body = trimmed(line.substr(space));
    if (!dsp::parseEffectSetting(body, setting, error)) {
      error = where + error;
      return false;
    }
    // The effect's kind is the array index, so lines may come in another order than the chain's.
    // Line numbers start at 1, which leaves 0 to mean "not seen yet".
    EffectSettings::Entry& entry = parsed.effects[static_cast<std::size_t>(setting.effect->kind)];
    if (entry.line != 0) {
      error = where + setting.effect->name + " is given twice (also on line " + std::to_string(entry.line) + ")";
      return false;
    }
    // The parser takes each field at most once and knows every name, so
    // as many assignments as fields is every field.
    const auto colon = body.find(':');
    // Fields are counted by commas: "echo:wetDryMix=50,feedback=10" has one, so it gives 2 of
    // echo's five fields and is refused. A body without a colon gives 0.
    const std::size_t given = colon == std::string_view::npos
                                  ? 0
                                  : 1 + static_cast<std::size_t>(std::count(body.begin() + colon, body.end(), ','));
    if (given != setting.effect->fields.size()) {
      std::string names;
      for (const dsp::FieldDescription& f : setting.effect->fields) names += (names.empty() ? "" : ",") + std::string(f.name);
      error = where + setting.effect->name + ": every field is given in a settings file (" + names + "); this line gives " +
              std::to_string(given);
      return false;
    }
    entry.enabled = word == "on";
    entry.setting = setting;
    entry.line = lineNumber;
  }
  for (const EffectSettings::Entry& entry : parsed.effects)
    if (entry.line == 0) {
      // The entry's place in the array is its kind, which finds the name; the first gap in chain
      // order is the one reported.
      const std::size_t k = static_cast<std::size_t>(&entry - parsed.effects.data());
      error = std::string("no line for ") + dsp::describe(static_cast<dsp::FxKind>(k)).name +
              " (a settings file gives all eight effects)";
      return false;
    }
  out = parsed;
  return true;
}

std::string printSettings(const EffectSettings& settings) {
  std::string text = kHeader;
  for (const EffectSettings::Entry& entry : settings.effects)
    text += std::string(entry.enabled ? "on " : "off ") + dsp::printEffectSetting(entry.setting) + "\n";
  return text;
}

bool readSettingsFile(const std::string& path, EffectSettings& out, std::string& error) {
  // dup makes a descriptor of our own, so the closes below leave standard input itself open.
  const int fd = path == "-" ? ::dup(STDIN_FILENO) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = errnoWords(errno);
    return false;
  }
  struct stat st {};
  // A folder can be opened for reading and would fail only at the first read, so it is caught
  // here. If fstat fails, reading goes on regardless.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    error = "it is a folder";
    return false;
  }
  // One byte more than the largest file tells a file that is too big.
  std::string text;
  char block[4096];
  // Stops soon after the limit is passed, even on an endless pipe: at most 65536 + 4096 bytes are
  // held, and parseSettings then refuses them as too big.
  while (text.size() <= kMaxSettingsBytes) {
    const ssize_t n = ::read(fd, block, sizeof block);
    // A signal interrupted the read before any data came; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      const int e = errno;
      ::close(fd);
      error = errnoWords(e);
      return false;
    }
    if (n == 0) break;
    text.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parseSettings(text, out, error);
}

bool writeSettingsFile(const std::string& path, const EffectSettings& settings, std::string& error) {
  return writeWholeFile(path, printSettings(settings), error);
}

// Looks only at `enabled`, so settings with every effect off give an empty chain.
std::vector<dsp::EffectSetting> enabledChain(const EffectSettings& settings) {
  std::vector<dsp::EffectSetting> chain;
  for (const EffectSettings::Entry& entry : settings.effects)
    if (entry.enabled) chain.push_back(entry.setting);
  return chain;
}

}  // namespace velmora::ds
