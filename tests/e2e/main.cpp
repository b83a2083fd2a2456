// The end-to-end tests run with a real QApplication (offscreen: no display
// needed) and the real sound server that scripts/test.sh starts.
//
// Started with VELMORA_E2E_WINDOW=create (or =idle) the program is instead
// the window as velmora runs it, with its signal handling, for tests that
// signal a running window: it clicks Create (or not), says "ready" on its
// standard output, and "closed" when the window has closed. With
// VELMORA_E2E_WINDOW=play it also turns all eight effects on, applies them
// and loops the sound, as a user trying them does, and says "ready <pid>"
// once it plays: the figures tests measure what such a window costs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "app/frm_main.h"
#include "app/signals.h"
#include "ui/controls.h"

// Under AddressSanitizer: SDL's PulseAudio back end leaves a few of
// libpulse's own query records unfreed when it shuts down; not ours to fix.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so\n"; }

namespace {

enum class Mode { Idle, Create, Play };

void click(QWidget& window, const char* name) {
  if (auto* button = window.findChild<QAbstractButton*>(name)) button->click();
}

int runWindow(QApplication& app, Mode mode) {
  velmora::app::installQuitSignals();
  velmora::app::frmMain window;
  window.show();
  QObject::connect(&app, &QGuiApplication::lastWindowClosed, [] {
    std::printf("closed\n");
    std::fflush(stdout);
  });
  QTimer::singleShot(0, &window, [&window, mode] {
    if (mode != Mode::Idle) click(window, "cmdCreate");
    if (mode == Mode::Play) {
      for (const char* name : {"chkChorus", "chkDistortion", "chkEcho", "chkCompressor", "chkFlanger", "chkGargle",
                               "chkParamEQ", "chkWaves"})
        if (auto* box = window.findChild<QCheckBox*>(name)) velmora::ui::setCheckBoxValue(*box, 1);
      click(window, "cmdApply");
      if (auto* box = window.findChild<QCheckBox*>("chkLooping")) box->setChecked(true);
      click(window, "cmdPlay");
      std::printf("ready %d\n", static_cast<int>(getpid()));
    } else {
      std::printf("ready\n");
    }
    std::fflush(stdout);
  });
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (const char* mode = std::getenv("VELMORA_E2E_WINDOW")) {
    QApplication app(argc, argv);
    return runWindow(app, std::strcmp(mode, "play") == 0     ? Mode::Play
                          : std::strcmp(mode, "create") == 0 ? Mode::Create
                                                             : Mode::Idle);
  }
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
