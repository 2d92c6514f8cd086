#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_descriptor.h"
#include "platform/status.h"

// The files of the live store: made with their mode and owners before anyone can open them, and
// brought to them on a descriptor, never through a link. A file whose readers must change gets a
// new inode instead: a descriptor opened before keeps the old one, which is never written again.
namespace platform::registry {

// The live store files: their owner (and root) alone opens them; see readers_copy.h.
inline constexpr mode_t kLiveStoreMode = 0600;

// Gives the store file `path` `mode` (and `group`) on a descriptor opened without following a
// link, when it is a regular file of this process's user. A missing file is no error; any
// other file is refused with 5.
Status narrowStoreFile(const std::filesystem::path& path, mode_t mode,
                       std::optional<gid_t> group = std::nullopt);

// Creates the empty store file `path` exclusively (never through a link) with exactly `mode`,
// `group` and `owner`, before any other process can open it.
Status createStoreFile(const std::filesystem::path& path, mode_t mode,
                       std::optional<gid_t> group = std::nullopt,
                       std::optional<uid_t> owner = std::nullopt);

// 5 unless `fd` (opened as `path`) is a regular file of this process's user with one name.
Status checkOwnFile(const FileDescriptor& fd, const std::filesystem::path& path);

// Gives the file open as `fd` `mode`, and `group` and `owner` where given.
Status setModeAndGroup(const FileDescriptor& fd, const std::filesystem::path& path, mode_t mode,
                       std::optional<gid_t> group, std::optional<uid_t> owner = std::nullopt);

// The name prefix of the files ReplacementFile makes for `path`: ".<name>.".
std::string replacementPrefix(const std::filesystem::path& path);

// A new file that takes the place of `path` once filled: made beside it exclusively (named
// replacementPrefix(path) and six random characters) with `mode` and `group` before anything is
// written to it, then synced and renamed over `path`. Removed when dropped before that. Not safe
// for concurrent use; the folder must be one only this process's user writes.
class ReplacementFile {
 public:
  static Result<ReplacementFile> create(const std::filesystem::path& path, mode_t mode,
                                        std::optional<gid_t> group);
  ~ReplacementFile();
  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  const FileDescriptor& fd() const { return fd_; }
  const std::filesystem::path& temporaryPath() const { return temporary_; }
  // Syncs the file, renames it over the path and syncs the folder; the descriptor stays open.
  Status moveInPlace();
  FileDescriptor takeDescriptor() { return std::move(fd_); }

 private:
  ReplacementFile(std::filesystem::path path, std::filesystem::path temporary, FileDescriptor fd)
      : path_(std::move(path)), temporary_(std::move(temporary)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  std::filesystem::path temporary_;  // empty once moved
  FileDescriptor fd_;
};

}  // namespace platform::registry
