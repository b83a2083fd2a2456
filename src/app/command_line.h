// velmora's command line: velmora [--analyzer] [FILE], --help, --version.
#pragma once

#include <QString>
#include <QStringList>

namespace velmora::app {

struct CommandLine {
  enum class Action { Run, Help, Version, Usage };  // Usage: a bad command line
  Action action = Action::Run;
  QString soundFile;  // empty: the sample next to the program
  bool analyzer = false;
  QString error;  // for Usage
};

// `arguments` without the program's name. --help and --version win over
// everything else; "--" ends the options.
CommandLine parseCommandLine(const QStringList& arguments);

// Usage line, description, options, examples; velmora(1) has the same options
// (tests/tools/manual_page_test.cpp holds them together).
QString helpText();
QString versionText();

}  // namespace velmora::app
