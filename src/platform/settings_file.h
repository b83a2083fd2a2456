// Effect settings kept in a file: the window's eight enable boxes and every
// control of its effect pages, as a small text a person can read and edit,
// in the chain's text form (platform/dsp/chain_text.h), one effect per line
// in chain order, each "on" or "off" (its enable box) and every field named:
//
//   # Velmora settings
//   on echo:wetDryMix=10,feedback=10,leftDelay=10,rightDelay=10,panDelay=0
//   off chorus:wetDryMix=50,depth=10,feedback=24,frequency=1,waveform=1,delay=16,phase=3
//   ...
//
// "#" starts a comment line; blank lines and spaces around the words are
// free. A file is taken whole or not at all: each of the eight effects on
// exactly one line, every field given, each value one its record can hold
// (the chain parser's rules); anything else is refused with the line, the
// effect, the field and the reason. The window checks the values further
// against what its controls can hold (app/window_settings.h).
//
// The window, velmora-render --settings and --print-settings share this.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dsp/chain_text.h"

namespace velmora::ds {

struct EffectSettings {
  struct Entry {
    bool enabled = false;
    dsp::EffectSetting setting;  // the record holds the values of the page's controls
    int line = 0;                // where the file gave it (0: not from a file)
  };
  std::array<Entry, dsp::kFxKindCount> effects;  // chain order
};

// A settings file is never larger than this (a full one is about 700 bytes).
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

// Parses the text of a settings file. On failure, false, `out` untouched and
// `error` says where and why ("line 3: echo: feedback \"ten\" is not a number").
bool parseSettings(std::string_view text, EffectSettings& out, std::string& error);
// The text of a settings file, with a comment that says what it is.
std::string printSettings(const EffectSettings& settings);

// Reads and parses a settings file (at most kMaxSettingsBytes, text only);
// "-" is standard input. The error says why, without the file's name
// ("no such file", "line 3: ...").
bool readSettingsFile(const std::string& path, EffectSettings& out, std::string& error);
// Writes a settings file as velmora-render writes its output: aside, and in
// place only when complete, so that a file is never replaced partly.
bool writeSettingsFile(const std::string& path, const EffectSettings& settings, std::string& error);

// The enabled effects, in chain order: what a render of these settings runs.
std::vector<dsp::EffectSetting> enabledChain(const EffectSettings& settings);

}  // namespace velmora::ds
