#include "app/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

#include "platform/offline_render.h"

namespace velmora::app {
namespace {

// The handler only writes the signal's number into a pipe (the self-pipe
// trick); the event loop reads it on the main thread.
int gPipe[2] = {-1, -1};
std::atomic<int> gSeen{0};

extern "C" void onQuitSignal(int signal) {
  if (gSeen.fetch_add(1) > 0) {   // asked twice: do not wait for anything
    ds::removeRenderTempFiles();  // an export in progress leaves no half-written file
    _exit(128 + signal);
  }
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t n = write(gPipe[1], &number, 1);
  errno = saved;
}

}  // namespace

void installQuitSignals() {
  if (gPipe[0] >= 0) return;
  if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
    unsigned char number = 0;
    while (read(gPipe[0], &number, 1) == 1) {
    }
    QApplication::closeAllWindows();  // runs each window's close, Unload included
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);
}

}  // namespace velmora::app
