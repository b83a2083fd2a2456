// Velmora: try real-time sound effects on a sample.
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "app/frm_main.h"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "0"
#endif

namespace {

const char* const kHelp =
    "Usage: velmora [OPTION]...\n"
    "Try real-time sound effects on a sound sample.\n"
    "\n"
    "Opens the Velmora window: pick an output device, create a sound buffer from\n"
    "the sample Sample_Stereo.wav that lies beside the program, play it once or in\n"
    "a loop, set its volume and balance, and switch on any of eight effects\n"
    "(chorus, distortion, echo, compressor, flanger, gargle, parametric equaliser,\n"
    "reverb) with their parameters.\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n";

}  // namespace

int main(int argc, char* argv[]) {
  // Answered before the window system is touched, so that they work without a display.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("velmora %s\n", VELMORA_VERSION);
      return 0;
    }
  }
  QApplication application(argc, argv);
  velmora::app::frmMain window;  // runs Load before it is first shown
  window.show();
  return application.exec();
}
