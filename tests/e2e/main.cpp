// The end-to-end tests run with a real QApplication (offscreen: no display
// needed) and the real sound server that scripts/test.sh starts.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

// Under AddressSanitizer: SDL's PulseAudio back end leaves a few of
// libpulse's own query records unfreed when it shuts down; not ours to fix.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so\n"; }

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
