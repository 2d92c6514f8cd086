#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/services/service_types.h"
#include "platform/services/unix_socket.h"
#include "platform/services/wire.h"
#include "platform/status.h"

namespace platform::services {

struct ClientOptions {
  std::filesystem::path root;
  // Empty for this machine; any other machine name fails with 1722.
  std::string machine;
  // Start a manager for `root` when none answers.
  bool startManager = true;
  // The cvsvcd program; empty to look for it (in the tests' build CORVANE_CVSVCD, then beside
  // this program, the build tree, then PATH).
  std::filesystem::path managerProgram;
  // Further options for a manager this client starts, such as "--idle-seconds=5".
  std::vector<std::string> managerArguments;
  // How long to wait for a manager that was just started to answer.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
};

// How a stop that waited for the service's end came out.
struct StopOutcome {
  ServiceStatus status;    // as its process ended
  bool isRemoved = false;  // it was marked for deletion and went with its process
  // Ok for a clean end; otherwise how it ended, with the service's exit code as the code (1066,
  // 1067 or 1053, also for processes it left that did not end even on SIGKILL) and where what
  // it wrote is.
  Status end;
};

// The client side of the service manager: one connection to the cvsvcd of a machine root, which
// it starts when none runs. Each call is one request and its answer; errors carry the numbers the
// programs test (1060 no such service, 1073 exists, 1056 running, 1062 not running, 5 denied...).
//
// Move-only; one thread at a time.
class ServiceManagerClient {
 public:
  static Result<ServiceManagerClient> connect(const ClientOptions& options);
  // The manager of `root` on this machine, started when none runs.
  static Result<ServiceManagerClient> connect(const std::filesystem::path& root);

  // Whether a failed connect without starting a manager means that none runs for the root.
  static bool isNoManager(const Status& status);

  // Asks the manager of `root`, when one runs, to stop every service and end; returns once it has.
  // `wasRunning`, when given, tells whether one ran.
  static Status shutdownManager(const std::filesystem::path& root, bool* wasRunning = nullptr);

  Status create(const ServiceConfig& config);
  Result<ServiceConfig> queryConfig(std::string_view name);
  Status changeConfig(std::string_view name, const ConfigChange& change);
  // Starts the service's process; the answer's state is StartPending until it reports ready.
  Result<ServiceStatus> start(std::string_view name);
  // Sends the process SIGTERM; the answer's state is StopPending until it has ended.
  Result<ServiceStatus> stop(std::string_view name);
  // Stops the service and starts it again once its process has ended (a stopped service is just
  // started). Also granted to the service's own main process, so that it can restart itself.
  Result<ServiceStatus> restart(std::string_view name);
  Result<ServiceStatus> queryStatus(std::string_view name);
  // Waits until the service is in `state`; fails with 258 (and no value) after `timeout`.
  Result<ServiceStatus> waitForState(std::string_view name, State state,
                                     std::chrono::milliseconds timeout);
  // Removes the service; a running one is removed when its process ends.
  Status remove(std::string_view name);
  Result<std::vector<ServiceEntry>> list();
  // Stops every service and ends the manager; returns once it has. Fails when a service the
  // shutdown stopped did not end cleanly (with that service's exit code) or records were lost.
  Status shutdown();

  // A start, stop or restart followed by a wait for its outcome. Without `timeout`, each waits as
  // long as the manager gives the start or stop (it kills a process that outlasts that) and a
  // margin, so that the manager's verdict is heard; with one, that long.
  //
  // Starts the service and waits until it runs. Fails with the manager's refusal; when it stopped
  // first, with how it ended and the code of that end, as a query shows it (1066 for an exit
  // status, 1067 for a signal or an end with 0 while it started, 1053 when the manager killed it
  // for not reporting ready: the answer says how a service reports it; 1062 for a clean end, a
  // stop asked meanwhile); with 258 when it is still starting.
  Result<ServiceStatus> startAndWait(std::string_view name,
                                     std::optional<std::chrono::milliseconds> timeout = {});
  // Stops the service and waits until its process has ended. Fails with the manager's refusal,
  // or with 258 when the process has not ended in time; an end that was not clean is a value
  // whose `end` says how.
  Result<StopOutcome> stopAndWait(std::string_view name,
                                  std::optional<std::chrono::milliseconds> timeout = {});
  // Restarts the service and waits until its new process runs; fails as startAndWait.
  Result<ServiceStatus> restartAndWait(std::string_view name,
                                       std::optional<std::chrono::milliseconds> timeout = {});

  // Sends a request of another part of the platform (the event relay) and returns the answer as
  // it came, also one that carries an error: the call fails only when the exchange itself does
  // (the connection, a time-out, a frame that cannot be read).
  Result<wire::Message> call(const wire::Message& request,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  ServiceManagerClient(FileDescriptor fd, std::filesystem::path root)
      : fd_(std::move(fd)), root_(std::move(root)) {}
  Result<ServiceStatus> statusCall(std::string_view op, std::string_view name);
  // A wait for `state` after an answer `pending`: as long as `timeout`, or the manager's time for
  // the pending step and a margin.
  Result<ServiceStatus> waitForOutcome(std::string_view name, State state,
                                       const ServiceStatus& pending,
                                       std::optional<std::chrono::milliseconds> timeout);

  FileDescriptor fd_;
  std::filesystem::path root_;
};

}  // namespace platform::services
