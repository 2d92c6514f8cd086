// cv_network_svc: the network services, as a service (under the service manager, or with
// "--daemon") or in a console ("--nodaemon", or started as "corvane_network_svc").

#include "networkservices/listeners.h"
#include "servicecore/daemon_implementation.h"
#include "servicecore/logging_file.h"

namespace {

// Built before main in this order, destroyed after it in the reverse one.
brellix::logging::LoggingFile theTextLog;
brellix::daemon::DaemonImplementation theService(theTextLog, brellix::corvane::listenerRoutines());

}  // namespace

int main(int argc, char** argv) { return theService.runMain(argc, argv); }
