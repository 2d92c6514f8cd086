#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"
#include "platform/status.h"

namespace platform {

// A folder that belongs to an account (a service account's folder of kept records or of its
// buffer files), in which root acts for the account. The account chooses what its names hold: a
// link, a FIFO, a folder, a hard link to another's file. So the folder is opened once, below a
// chain of folders root trusts, and every name in it is looked at and used through its
// descriptor, never followed. No process of the account is started for it, so none can reach
// the caller's terminal.
//
// Move-only; any thread may use its own object.
class AccountFolder {
 public:
  // Opens `folder`. Refused (5, nothing is done): a folder above it (up to "/") that
  // PrivateFolder::openExisting refuses; `folder` itself a link or no folder, writable by others
  // than its owner, or, with `owner`, of another owner. 2 or 3 when it is missing.
  static Result<AccountFolder> open(const std::filesystem::path& folder,
                                    std::optional<uid_t> owner = std::nullopt);

  // Why the entry `info`, looked at without following it, is not a regular file of the folder's
  // owner with one name; empty when it is one.
  std::string whyNotOwnFile(const struct stat& info) const;

  // Opens the file `name` for reading when it is a regular file of the folder's owner with one
  // name: never through a link, never waiting on a FIFO, never a terminal of the caller's.
  // Refused with 5 and why; 2 when it is missing.
  Result<FileDescriptor> openOwnFile(std::string_view name) const;

  // Removes the file `name` when it is a regular file of the folder's owner with one name; a
  // folder is never removed. Refused with 5 and why; 2 when it is missing.
  Status removeOwnFile(std::string_view name) const;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  uid_t owner() const { return owner_; }

 private:
  AccountFolder(std::filesystem::path path, FileDescriptor fd, uid_t owner)
      : path_(std::move(path)), fd_(std::move(fd)), owner_(owner) {}
  // The entry `name` looked at without following it, or why it may not be used.
  Result<struct stat> lookAtOwnFile(std::string_view name) const;

  std::filesystem::path path_;
  FileDescriptor fd_;
  uid_t owner_;
};

}  // namespace platform
