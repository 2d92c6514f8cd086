#pragma once

#include "platform/services/service_supervisor.h"

namespace platform::services {

// Runs the service manager of `options.root` in this process until it ends; the body of cvsvcd.
// With `background`, the calling process forks: the child becomes the manager in a session of its
// own with its output in the manager's log file, and the parent returns (0) once the manager
// listens, or once it has found another manager serving the root; 1 when the manager could not
// start, with the reason on standard error. Call it before this process starts any thread, with
// an absolute `options.root`: the manager enters "/" and takes the umask 022, whoever started it.
int runManagerProcess(const SupervisorOptions& options, bool background);

}  // namespace platform::services
