#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/private_folder.h"
#include "platform/services/manager_paths.h"
#include "platform/services/service_types.h"
#include "platform/status.h"

namespace platform::services {

// How each service's process last ended, kept on disk by the manager in "services/status" (one
// file a service, "<key>.status", 0644 in a 0755 folder: any user may read it, as any user may
// ask the manager), so that a manager started later, and a reader while none runs, still tell
// it. A record written at a start stands until the manager has seen that process end; one that
// still stands when the next manager starts tells that the manager ended first and the end was
// not seen (EndCause::NotSeen), never a clean end.
//
// Each write replaces the whole file atomically and is synced before it returns (fail point
// "manager.status"; clear has "manager.status.clear"). Move-only; used by the manager's thread.
class StatusRecords {
 public:
  // `folder` is the manager's checked folder "services/status".
  explicit StatusRecords(PrivateFolder folder) : folder_(std::move(folder)) {}

  // The process `status.processId` of service `key` was started.
  Status recordStart(const std::string& key, const ServiceStatus& status);
  // The process of service `key` ended as `status` says.
  Status recordEnd(const std::string& key, const ServiceStatus& status);
  // How the last start of service `key` ended could not be recorded (a full disk): its record is
  // emptied, which needs no room, and so read as not known (EndCause::NotRecorded), never as the
  // earlier end it told.
  Status clear(const std::string& key);
  // Service `key` is deleted; its record goes with it.
  Status remove(const std::string& key);
  // Every record by key, a start whose end was not seen as such an end (and written back so);
  // leftovers of writes a crash interrupted are removed. Records that cannot be read are named
  // in `problems`, one line each, and left out.
  std::map<std::string, ServiceStatus> takeAll(std::string& problems);

  // For a reader while no manager runs: the record of service `key` of the machine root of
  // `paths`, or nullopt when there is none.
  static Result<std::optional<ServiceStatus>> read(const ManagerPaths& paths,
                                                   const std::string& key);

 private:
  Status write(const std::string& key, const ServiceStatus& status, bool isEnded);

  PrivateFolder folder_;
};

}  // namespace platform::services
