// Velmora: try real-time sound effects on a sample.
#include <QApplication>

#include "app/frm_main.h"
#include "app/signals.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  velmora::app::installQuitSignals();
  velmora::app::frmMain window;  // runs Load before it is first shown
  window.show();
  return application.exec();
}
