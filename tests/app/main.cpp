// The window tests run the real window on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  // Offscreen unless a platform is named (xcb under Xvfb, to try a real screen's dpi).
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);  // tests close windows and carry on
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
