#include "servicecore/quit_on_signals.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>

namespace brellix {
namespace {

int signalSockets[2] = {-1, -1};

void onTerminationSignal(int) {
  const char byte = 1;
  // Nothing more can be done in a signal handler when the socket is full: a quit is pending.
  (void)!::write(signalSockets[1], &byte, 1);
}

}  // namespace

void quitOnTerminationSignals(QCoreApplication& application) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalSockets) != 0) {
    return;  // without the pair the default action ends the program, as before
  }
  auto* notifier = new QSocketNotifier(signalSockets[0], QSocketNotifier::Read, &application);
  QObject::connect(notifier, &QSocketNotifier::activated, &application, [] {
    char byte = 0;
    // The byte only wakes the loop: the quit follows whatever the read returns.
    (void)!::read(signalSockets[0], &byte, 1);
    // Every running loop ends, a dialog's own (exec) too.
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace brellix
