// Velmora: try real-time sound effects on a sample.
#include <QApplication>
#include <cstdio>

#include "app/command_line.h"
#include "app/frm_main.h"
#include "app/signals.h"
#include "app/sound_menu.h"

namespace {

QStringList argumentsOf(int argc, char* argv[]) {
  QStringList list;
  for (int i = 1; i < argc; ++i) list << QString::fromLocal8Bit(argv[i]);
  return list;
}

void print(std::FILE* to, const QString& text) { std::fputs(text.toLocal8Bit().constData(), to); }

}  // namespace

int main(int argc, char* argv[]) {
  using velmora::app::CommandLine;
  // Help and version need no display: answer them before Qt looks for one.
  const CommandLine early = velmora::app::parseCommandLine(argumentsOf(argc, argv));
  if (early.action == CommandLine::Action::Help) {
    print(stdout, velmora::app::helpText());
    return 0;
  }
  if (early.action == CommandLine::Action::Version) {
    print(stdout, velmora::app::versionText());
    return 0;
  }

  QApplication application(argc, argv);  // takes out Qt's own options
  velmora::app::installQuitSignals();
  const CommandLine line = velmora::app::parseCommandLine(argumentsOf(argc, argv));
  if (line.action == CommandLine::Action::Usage) {
    print(stderr, QStringLiteral("velmora: %1\nTry 'velmora --help' for more information.\n").arg(line.error));
    return 2;
  }
  if (!line.soundFile.isEmpty()) {
    if (const QString problem = velmora::app::soundProblem(line.soundFile); !problem.isEmpty()) {
      print(stderr, QStringLiteral("velmora: %1\n").arg(velmora::app::refusal(line.soundFile, problem)));
      return 1;
    }
  }

  velmora::app::frmMain window;  // runs Load before it is first shown
  if (!line.soundFile.isEmpty() && !window.hasEnded()) window.soundMenu()->useSound(line.soundFile);
  window.show();
  if (line.analyzer && !window.hasEnded()) window.soundMenu()->showAnalyzer();
  return application.exec();
}
