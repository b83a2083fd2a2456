// The end-to-end tests run with a real QApplication (offscreen: no display
// needed) and the real sound server that scripts/test.sh starts.
//
// Started with VELMORA_E2E_WINDOW=create (or =idle) the program is instead
// the window as velmora runs it, with its signal handling, for tests that
// signal a running window: it clicks Create (or not), says "ready" on its
// standard output, and "closed" when the window has closed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/frm_main.h"
#include "app/signals.h"

// Under AddressSanitizer: SDL's PulseAudio back end leaves a few of
// libpulse's own query records unfreed when it shuts down; not ours to fix.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so\n"; }

namespace {

int runWindow(QApplication& app, bool create) {
  velmora::app::installQuitSignals();
  velmora::app::frmMain window;
  window.show();
  QObject::connect(&app, &QGuiApplication::lastWindowClosed, [] {
    std::printf("closed\n");
    std::fflush(stdout);
  });
  QTimer::singleShot(0, &window, [&window, create] {
    if (create)
      if (auto* button = window.findChild<QPushButton*>("cmdCreate")) button->click();
    std::printf("ready\n");
    std::fflush(stdout);
  });
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (const char* mode = std::getenv("VELMORA_E2E_WINDOW")) {
    QApplication app(argc, argv);
    return runWindow(app, std::strcmp(mode, "create") == 0);
  }
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
