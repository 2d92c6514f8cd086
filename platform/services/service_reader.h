#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/services/service_manager_client.h"
#include "platform/services/service_types.h"
#include "platform/status.h"

namespace platform::services {

// Reads the services of a machine root without ever starting a service manager: from the
// manager when one runs, and otherwise from the service database, where every service is
// stopped (a manager stops the services it runs before it ends), with how each last ended as
// the manager recorded it. A reader that started a manager would leave one behind outside the
// systemd unit, for as long as its idle time; and a reader keeps no manager from ending.
//
// The connection, once made, is kept; a manager that has ended meanwhile is asked again once,
// which reaches the next one or the database. Move-only; one thread at a time.
class ServiceReader {
 public:
  // The manager of `options.root` and `options.machine`; `startManager` is ignored.
  explicit ServiceReader(ClientOptions options);

  Result<ServiceStatus> queryStatus(std::string_view name);
  Result<ServiceConfig> queryConfig(std::string_view name);
  Result<std::vector<ServiceEntry>> list();

 private:
  // The running manager, or null (with ok) when none runs; an error when one cannot be asked.
  Result<ServiceManagerClient*> manager();
  // The manager's answer, or the store's while none runs.
  template <typename T>
  Result<T> ask(const std::function<Result<T>(ServiceManagerClient&)>& fromManager,
                const std::function<Result<T>()>& fromStore);

  ClientOptions options_;
  std::unique_ptr<ServiceManagerClient> manager_;
};

// The stored configuration of service `name` of the machine root `root`, read from its service
// database as a reader does while no manager runs; 1060 also when there is no store yet.
Result<ServiceConfig> findStoredService(const std::filesystem::path& root, std::string_view name);
// How the service `name` of `root` last ended, as the last manager recorded it: a stopped
// service's status while no manager runs.
Result<ServiceStatus> lastRecordedEnd(const std::filesystem::path& root, const std::string& name);

// What root does so that the service `name` of the machine root `root` reads the protected keys
// its process was refused (error 5): protectedKeysRemedy of its stored configuration, or the
// mark's command when that cannot be read. Starts no manager.
std::string protectedKeysRemedyFor(const std::filesystem::path& root, std::string_view name);

}  // namespace platform::services
