#pragma once

#include <string>

#include "platform/file_descriptor.h"
#include "platform/private_folder.h"
#include "platform/services/manager_paths.h"
#include "platform/status.h"

namespace platform::services {

// The service manager's folders of one machine root, opened as private folders (see
// PrivateFolder): "services" holds the socket, the lock and the manager's log, and stays
// searchable by every user (0755) so that any user reaches the socket; "services/output" holds
// what each service's process writes. A folder another account could change is refused, and
// every file in them is opened through the folder, never through a link.
//
// Move-only; used by the manager's thread.
class ManagerFolders {
 public:
  static Result<ManagerFolders> open(const ManagerPaths& paths);

  const PrivateFolder& directory() const { return directory_; }
  const PrivateFolder& outputFolder() const { return output_; }

  // Takes the manager's lock (0600, so no other user can hold it): 183 when another manager
  // holds it. The lock lasts as long as the descriptor.
  Result<FileDescriptor> lock(const std::string& root) const;
  // The output file of the service `key` ("<key>.log"), new and empty; the previous run's file
  // is kept as "<key>.log.1", replacing the one before it.
  Result<FileDescriptor> openOutput(const std::string& key) const;

 private:
  ManagerFolders(ManagerPaths paths, PrivateFolder directory, PrivateFolder output)
      : paths_(std::move(paths)), directory_(std::move(directory)), output_(std::move(output)) {}

  ManagerPaths paths_;
  PrivateFolder directory_;
  PrivateFolder output_;
};

}  // namespace platform::services
