#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/services/service_manager_client.h"
#include "platform/status.h"

namespace platform::services {

// The boot step of the service manager: what the Windows service control manager does at boot,
// starting every service whose start type is automatic. Services start one at a time in the
// order of their names (compared without regard to ASCII case), each waited for until it runs
// or `startWait` has passed; one that fails is reported and the others still start. Services
// that run already, are marked for deletion or start on demand or never are left alone.
//
// Runs as a client of the manager over `client`; one thread at a time, like the client.
struct BootStartFailure {
  std::string name;
  Status status;  // the whole story, for the text log
  // One sentence with the one number that explains the failure: the service's own exit code
  // when its process exited, else the manager's error.
  std::string reason;
};

struct BootStartReport {
  std::vector<std::string> started;
  std::vector<BootStartFailure> failed;
};

// The services the boot step starts, in the order it starts them: those of `entries` whose start
// type is automatic, that are stopped and not marked for deletion.
std::vector<ServiceEntry> automaticServicesToStart(std::vector<ServiceEntry> entries);

// `progress` receives one line per service ("starting NAME", "NAME runs", "NAME failed: ...").
// Fails only when the services cannot be listed.
Result<BootStartReport> startAutomaticServices(
    ServiceManagerClient& client, std::chrono::milliseconds startWait,
    const std::function<void(std::string_view line)>& progress);

}  // namespace platform::services
