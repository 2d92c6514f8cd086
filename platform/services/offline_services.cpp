/*
 * Answers service requests from the stored database when no manager can be asked, each result
 * being either a final Status or nullopt, which leaves the request to a manager. The changes go
 * through whileNoManager, which probes for a manager, takes the manager's lock and runs the change
 * while holding it. The refusals of a stop or start only probe and read, without the lock. The
 * root path is the sole state kept, so each call probes and opens the database anew.
 */
#include "platform/services/offline_services.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/services/manager_folders.h"
#include "platform/services/manager_paths.h"
#include "platform/services/service_changes.h"
#include "platform/services/service_database.h"
#include "platform/services/service_manager_client.h"
#include "platform/services/service_reader.h"
#include "platform/services/status_records.h"
#include "platform/services/wire.h"

namespace platform::services {
namespace {

// How long a change waits for the manager's lock that another holds: a manager that took it
// binds its socket at once (and is then asked), another client's change is done in moments.
constexpr std::chrono::seconds kLockWait{10};

}  // namespace

// Counts a failed connection as a running manager unless the failure is the one isNoManager
// recognises. In doubt the callers thus return nullopt and leave the database alone.
bool OfflineServices::isManagerRunning() const {
  ClientOptions options;
  options.root = root_;
  options.startManager = false;
  auto client = ServiceManagerClient::connect(options);
  return client || !ServiceManagerClient::isNoManager(client.status());
}

// Only a definite "does not exist" is returned. Another read failure gives nullopt, so the change
// goes on and meets the failure itself.
std::optional<Status> OfflineServices::missingService(std::string_view name) const {
  if (isManagerRunning()) return std::nullopt;
  auto config = findStoredService(root_, name);
  if (config || config.status().code() != win32::kServiceDoesNotExist) return std::nullopt;
  return config.status();
}

std::optional<Status> OfflineServices::whileNoManager(std::string_view op,
                                                      const std::function<Status()>& change) {
  // The deadline is set once, before the loop, so repeated failures to get the lock share one wait
  // of 10 seconds instead of each starting a new one.
  const ManagerPaths paths(root_);
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    // Probed again on every round, because the holder of the lock may be a manager that was still
    // starting on the round before.
    if (isManagerRunning()) return std::nullopt;
    auto folders = ManagerFolders::open(paths);
    auto lock = folders ? folders->lock(root_.string()) : Result<FileDescriptor>(folders.status());
    // The change runs to its end before `lock` goes out of scope, so the lock's descriptor stays
    // open for all of it.
    if (lock) return change();
    // As the manager answers an account that may not change its services.
    if (lock.status().code() == win32::kAccessDenied) {
      return Status::error(win32::kAccessDenied, "uid " + std::to_string(::geteuid()) +
                                                     " may not change the services of " +
                                                     root_.string() + " (" + std::string(op) +
                                                     "): " + lock.status().message());
    }
    // Only a lock held by another is worth waiting for: any other failure gives up at once, and a
    // held one is retried every 20 ms, so about 500 times at most.
    if (lock.status().code() != win32::kAlreadyExists ||
        std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<Status> OfflineServices::create(const ServiceConfig& config) {
  return whileNoManager(
      wire::kOpCreate, [&] { return createService(*openServiceDatabase(root_), config).status(); });
}

std::optional<Status> OfflineServices::changeConfig(std::string_view name,
                                                    const ConfigChange& change) {
  // This look is made without the lock, so the service may still go before the lock is had; the
  // status of the change made under the lock is then the answer.
  if (auto missing = missingService(name)) return missing;
  return whileNoManager(wire::kOpChangeConfig, [&] {
    return changeService(*openServiceDatabase(root_), name, change).status();
  });
}

std::optional<Status> OfflineServices::remove(std::string_view name) {
  if (auto missing = missingService(name)) return missing;
  return whileNoManager(wire::kOpDelete, [&]() -> Status {
    auto database = openServiceDatabase(root_);
    auto config = database->find(name);
    if (!config) return config.status();
    // The database entry goes first: if that fails, the status record stays with the service that
    // is still stored.
    if (Status removed = database->remove(config->name); !removed) return removed;
    // A record left behind is removed by the next manager, which keeps none of a service that
    // is gone.
    if (auto folder = PrivateFolder::open(ManagerPaths(root_).status, 0755)) {
      (void)StatusRecords(std::move(folder).value()).remove(serviceKey(config->name));
    }
    return Status::ok();
  });
}

// With no manager this is always an error, never ok: either the lookup's failure or "not active".
std::optional<Status> OfflineServices::stop(std::string_view name) {
  if (isManagerRunning()) return std::nullopt;
  auto config = findStoredService(root_, name);
  if (!config) return config.status();
  return Status::error(win32::kServiceNotActive,
                       "service \"" + config->name + "\" is not running (no service manager runs)");
}

std::optional<Status> OfflineServices::startRefusal(std::string_view name) {
  if (isManagerRunning()) return std::nullopt;
  auto config = findStoredService(root_, name);
  if (!config) return config.status();
  // Checked before the start type, so a disabled service that also awaits its removal is refused
  // with 1072, not 1058.
  if (config->isMarkedForDelete) return markedForDelete(config->name);
  if (config->startType == kStartDisabled) return disabledService(config->name);
  return std::nullopt;
}

}  // namespace platform::services
