/*
 * Turns the program's arguments into a CommandLine and supplies the texts for help and version.
 * The parser makes one pass, collects files and options, keeps the first error it meets and
 * decides the outcome after the loop. Help wins over everything and returns on the spot; version
 * wins over errors, which in turn win over a normal start. Nothing is printed or opened here, so
 * acting on the result is up to the caller.
 */
#include "app/command_line.h"

#ifndef VELMORA_VERSION
// Used when the build sets no version. It has to be a plain string literal, as versionText joins
// it to its neighbours at compile time.
#define VELMORA_VERSION "0.1"
#endif

namespace velmora::app {

// Each entry counts as an argument from index 0 on, so the list must come without the program's
// name.
CommandLine parseCommandLine(const QStringList& arguments) {
  CommandLine line;
  // True until "--"; after it each argument is a file, so "-- --help" names a file called
  // "--help".
  bool options = true;
  QStringList files;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    if (options && a == QLatin1String("--settings")) {
      if (i + 1 >= arguments.size()) {
        // The first error is kept and later ones dropped, as a later one may just follow from it.
        if (line.error.isEmpty()) line.error = QStringLiteral("--settings needs a file");
      } else {
        // Takes the next argument whatever it looks like and steps over it: "--settings --help"
        // names a file "--help". Given twice, the last file counts.
        line.settingsFile = arguments[++i];
      }
    } else if (options && a.startsWith(QLatin1String("--settings="))) {
      // 11 is the length of "--settings=", so "--settings=a=b.txt" gives "a=b.txt".
      line.settingsFile = a.mid(11);
      if (line.settingsFile.isEmpty() && line.error.isEmpty()) line.error = QStringLiteral("--settings needs a file");
    } else if (options && a == QLatin1String("--")) {
      options = false;
    } else if (options && (a == QLatin1String("--help") || a == QLatin1String("-h"))) {
      // Drops whatever was collected, errors included. The values are given by position, so a
      // change to the order of CommandLine's fields must be carried over here and to the version's
      // return.
      return CommandLine{CommandLine::Action::Help, {}, false, {}, {}};
    } else if (options && a == QLatin1String("--version")) {
      if (line.action != CommandLine::Action::Usage) line.action = CommandLine::Action::Version;
    } else if (options && a == QLatin1String("--analyzer")) {
      line.analyzer = true;
    } else if (options && a.startsWith(u'-') && a.size() > 1) {
      if (line.error.isEmpty()) line.error = QStringLiteral("unknown option '%1'").arg(a);
    } else {
      files << a;
    }
  }
  // Comes before the error checks, so "--bogus --version" still shows the version.
  if (line.action == CommandLine::Action::Version) return CommandLine{CommandLine::Action::Version, {}, false, {}, {}};
  // Counted after the loop so that the message can give the full number; an earlier error, such as
  // an unknown option, takes precedence.
  if (files.size() > 1 && line.error.isEmpty())
    line.error = QStringLiteral("only one sound file can be given, not %1").arg(files.size());
  if (!line.error.isEmpty()) {
    line.action = CommandLine::Action::Usage;
    return line;
  }
  // Reached with one file at most; without one soundFile keeps its default.
  if (!files.isEmpty()) line.soundFile = files.front();
  return line;
}

// Written by hand and not tied to the parser: a new option or a changed shortcut needs its line
// here as well. The text ends in a newline, so it can be printed as it is.
QString helpText() {
  // The playing times follow from 2 GiB, or 2147483648 bytes: at 4 bytes a frame and 44100 frames
  // a second that is 12173 s, or 3 h 22 min; at 6 bytes and 48000 it is 7456 s, or 2 h 04 min.
  return QStringLiteral(
      "Usage: velmora [--analyzer] [--settings SETTINGS] [FILE]\n"
      "Try real-time sound effects on a sound: pick an output, Create, Play, and\n"
      "hear echo, chorus, flanger, distortion, gargle, parametric EQ, reverb and\n"
      "compression, alone or in a chain.\n"
      "\n"
      "FILE is the sound that every Create of this run loads, in any format the\n"
      "program reads (WAV, FLAC, Ogg, AIFF, MP3, M4A, WavPack, WMA, Matroska, a\n"
      "video's audio, ...), 1 to 8 channels (more than two mixed down to stereo),\n"
      "at any rate. Without FILE, Create loads Sample_Stereo.wav from the\n"
      "program's folder.\n"
      "\n"
      "A sound longer than about 24 seconds (of 44.1 kHz stereo) plays from disk,\n"
      "decoded as it plays: choosing or creating it takes the same short time\n"
      "whatever its length, and memory does not grow with it. The one limit is\n"
      "the sound buffer's: its positions are bytes of the file's own format in\n"
      "32 bits, so a sound holds at most 2 GiB of samples (3 h 22 min of 16-bit\n"
      "stereo at 44.1 kHz, 2 h 04 min of 24-bit stereo at 48 kHz); a longer one\n"
      "is refused with its own limit. A file that is removed, replaced or\n"
      "changed while it plays stops the sound, with a message that says so.\n"
      "\n"
      "Options:\n"
      "      --analyzer   open the \"Velmora: Analyzer\" window at start: level\n"
      "                   meters and spectra of the sound before and after the\n"
      "                   effect chain\n"
      "      --settings SETTINGS\n"
      "                   open a settings file (see Save Settings...) at start:\n"
      "                   the effect pages take its values and the first Create\n"
      "                   applies them; a file that cannot be opened ends the\n"
      "                   program with the reason (exit status 1)\n"
      "  -h, --help       show this help and exit\n"
      "      --version    show the version and exit\n"
      "      --           end the options: what follows is FILE, even when it\n"
      "                   starts with a hyphen\n"
      "\n"
      "In the window, the context menu of the background (right click) offers:\n"
      "  Open Sound...    (Ctrl+O) the sound for the next Create; a sound file\n"
      "                   dropped on the window does the same\n"
      "  Show Analyzer    (Ctrl+L) the analyzer window\n"
      "  Export...        (Ctrl+E) render the sound in use through the effect\n"
      "                   chain as it is now into a WAV or FLAC file, with its\n"
      "                   tail (until silent, none, or seconds); the file goes\n"
      "                   into the music folder (XDG_MUSIC_DIR) or the home\n"
      "                   folder unless another is chosen\n"
      "  Copy as Command  the same render as a velmora-render command line\n"
      "  Save Settings... (Ctrl+S) the eight enable boxes and every control of the\n"
      "                   effect pages into a small text file\n"
      "  Open Settings... (Ctrl+Shift+O) such a file into the pages, then Apply\n"
      "  Live Changes     (a check item) each change of an effect's page is sent\n"
      "                   at once, also while the sound plays\n"
      "  Compare Dry      (Ctrl+B) hear the sound before the effects, at the\n"
      "                   loudness of the sound after them\n"
      "\n"
      "Exit status: 0 when the window was closed, 1 after a fatal failure or\n"
      "when FILE cannot be loaded, 2 for a bad command line.\n"
      "\n"
      "Examples:\n"
      "  velmora                     the built-in sample\n"
      "  velmora --analyzer voice.flac\n"
      "  velmora --settings ~/Music/velmora-settings.txt voice.flac\n");
}

QString versionText() { return QStringLiteral("velmora " VELMORA_VERSION "\n"); }

}  // namespace velmora::app
