#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/services/service_types.h"
#include "platform/status.h"

namespace platform::services {

// What a client of the service manager answers from the service database while no manager runs,
// so that a command whose answer is there starts none (as ServiceReader does for reads): a
// service that does not exist (1060), a stop of a stopped one (1062: with no manager none runs),
// a start of a disabled one (1058) or of one awaiting its removal (1072), and the changes of the
// database (create, config, delete). A change is made under the manager's lock, so that no
// manager starts while it is made, with the checks the manager makes (see service_changes.h).
//
// Each call returns nullopt when a manager runs (or is starting): the caller then asks it. An
// account that may not take the manager's lock is refused a change (5), as the manager refuses
// it. One thread at a time.
class OfflineServices {
 public:
  explicit OfflineServices(std::filesystem::path root) : root_(std::move(root)) {}

  std::optional<Status> create(const ServiceConfig& config);
  std::optional<Status> changeConfig(std::string_view name, const ConfigChange& change);
  // Deletes a service, which is stopped while no manager runs.
  std::optional<Status> remove(std::string_view name);
  // The refusal of a stop: 1060, or 1062 with how the service last ended.
  std::optional<Status> stop(std::string_view name);
  // The refusal of a start (or restart) that the database gives: 1060, 1058 or 1072; nullopt also
  // for a service a manager must start.
  std::optional<Status> startRefusal(std::string_view name);

 private:
  // Whether a manager answers for the root now (or one could not be asked: also nullopt).
  bool isManagerRunning() const;
  // 1060 for a service the database does not hold while no manager runs: a change of it is
  // refused before the manager's lock is taken, so that asking writes nothing.
  std::optional<Status> missingService(std::string_view name) const;
  // Runs `change` (the request `op`) under the manager's lock while none runs; 5 when this
  // account may not take the lock (nor change the services), nullopt when a manager runs.
  std::optional<Status> whileNoManager(std::string_view op, const std::function<Status()>& change);

  std::filesystem::path root_;
};

}  // namespace platform::services
