#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/services/manager_log.h"
#include "platform/services/service_database.h"
#include "platform/status.h"

namespace platform::services {

struct SupervisorOptions {
  std::filesystem::path root;
  // The manager ends after this long with no service process and no client connected; 0: it
  // serves until asked to end.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
  // A started process that has not sent READY=1 by then is killed (1053).
  std::chrono::milliseconds startTimeout = std::chrono::seconds(30);
  // A process asked to stop that has not ended by then is killed (1053).
  std::chrono::milliseconds stopTimeout = std::chrono::seconds(20);
  // A client of a user other than root that has not sent a whole request by then, counted from
  // its connection or its last answer, is dropped, and it keeps no manager from ending by
  // idleness. The tools send theirs at once; a service's own connection, kept open for its event
  // records, is exempt.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(5);
  // A client that has not taken an answer by then is dropped: the manager never waits on one.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(10);
  // Called once, on the serving thread, when the manager begins to stop (asked to, or idle).
  std::function<void()> onStopping;
  // Where the manager's diagnostics go; null: standard error.
  std::shared_ptr<ManagerLog> log;
};

// The service manager of one machine root (cvsvcd): keeps the service database, starts each
// service's process as its account, follows its readiness messages and its end, and answers the
// client library over a Unix socket. One per root, guarded by a lock file.
//
// `run` serves everything from one poll loop; only the writing of relayed event records runs on
// a worker of its own (RelayWriter), so that no log can hold the loop. Between fork and exec a
// service's process makes system calls only, which is what makes forking beside it safe.
class ServiceSupervisor {
 public:
  // Takes the manager's lock of `options.root` and opens its sockets. Fails with 183 when another
  // manager serves that root.
  static Result<std::unique_ptr<ServiceSupervisor>> open(SupervisorOptions options,
                                                         std::unique_ptr<ServiceDatabase> database);
  ~ServiceSupervisor();
  ServiceSupervisor(const ServiceSupervisor&) = delete;
  ServiceSupervisor& operator=(const ServiceSupervisor&) = delete;

  // Serves until asked to end (a shutdown request, SIGTERM, SIGINT, or the root's socket
  // disappearing) or until idle. Stops every service process before it returns; its last
  // answers wait on clients no longer than 2 seconds in all, and what they did not take is
  // counted in its log. Blocks SIGCHLD,
  // SIGTERM and SIGINT in the calling thread.
  Status run();

  // The manager's state, in supervisor_impl.h: private to the files that make up the manager.
  struct Impl;

 private:
  explicit ServiceSupervisor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::services
