// SIGTERM, SIGINT and SIGHUP end the program as they end any desktop
// program: every window closes through its ordinary close (the main window's
// Unload runs), then the event loop ends. A second signal while that is
// still going on ends the process at once.
#pragma once

namespace velmora::app {

// [main] Call once, after the QApplication exists. Signals that arrive before
// the event loop runs are acted on as soon as it does.
void installQuitSignals();

}  // namespace velmora::app
