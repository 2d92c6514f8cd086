#pragma once

class QCoreApplication;

namespace brellix {

// Makes SIGINT and SIGTERM quit the application's event loops, so that a dialog's or window's
// destructor still runs (its workers are stopped and joined) and the program ends as when it is
// closed. The handler only writes a byte to a socket pair the event loop watches. Call it once,
// on the thread that runs the event loop, after the application object exists.
void quitOnTerminationSignals(QCoreApplication& application);

}  // namespace brellix
