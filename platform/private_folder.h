#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/file_descriptor.h"
#include "platform/status.h"

namespace platform {

// A folder that holds one program's state or logs, which another user must be able neither to
// change nor to swap for a link: state loaded from a folder someone else controls is state that
// user chose, and a file written there may be a link to one of ours. The folder is opened once
// without following a link and checked on its descriptor; its files are opened through that
// descriptor, so that nothing is checked by path and then used by path.
//
// Refused (code 5, with the folder's path; nothing is changed in it): a folder or any folder
// above it up to "/" that is a link or no folder, or belongs to neither this account nor root,
// or that others (group or all) may write, unless it has the sticky bit as /tmp has (only owners
// rename there, and the folder below is ours); and a folder writable by others. Such a folder is
// not narrowed, as what others may already have put in it is not ours; the caller must not use
// it at all. Within a chain so checked no one else can move the folder, so its path stays good.
//
// Move-only; any thread may use its own object.
class PrivateFolder {
 public:
  // Opens `folder`, making it with `mode` (and any missing folder above it, 0755) when missing,
  // and narrows an existing folder's other rights to at most `mode`.
  static Result<PrivateFolder> open(const std::filesystem::path& folder, mode_t mode = 0700);

  // Opens `folder` and checks it and every folder above it as open does, but makes nothing and
  // changes nothing: a missing folder fails (2 or 3), and one with write rights for others is
  // refused, not narrowed. For a caller that acts below it on what it checks itself.
  static Result<PrivateFolder> openExisting(const std::filesystem::path& folder);

  // The folder `name` inside this one, opened and checked the same way.
  Result<PrivateFolder> folder(std::string_view name, mode_t mode = 0700) const;

  // Opens the file `name` in this folder with `flags` (an access mode, plus any of O_CREAT,
  // O_APPEND, O_TRUNC), never through a link. A new file is made exclusively with `mode`; an
  // existing one is used only when it is a regular file (or, for writing, a FIFO) of this
  // account with one link and no write right for others; with O_CREAT it is narrowed to `mode`,
  // and truncated for O_TRUNC once checked. Fails with 2 when the file is missing and O_CREAT is
  // not given, with 5 when it is refused.
  Result<FileDescriptor> openFile(std::string_view name, int flags, mode_t mode = 0600) const;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  PrivateFolder(std::filesystem::path path, FileDescriptor fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  // Opens `name` below the folder `parent` (described by `parentPath`) and checks it.
  static Result<PrivateFolder> openIn(int parent, const std::filesystem::path& parentPath,
                                      const std::string& name, mode_t mode);
  // Opens the folders above `folder` from "/", each checked; makes missing ones when `isMaking`.
  // The last one's descriptor and path, and `folder`'s own name.
  struct Above {
    FileDescriptor fd;
    std::filesystem::path path;
    std::string name;
  };
  static Result<Above> openAbove(const std::filesystem::path& folder, bool isMaking);

  std::filesystem::path path_;
  FileDescriptor fd_;
};

// PrivateFolder::open for a caller that uses the folder by path: the folder's checks alone.
Status ensurePrivateFolder(const std::filesystem::path& folder, mode_t mode = 0700);

// `path` made absolute against the current folder. An empty path names no folder (87: taken as
// the current folder it would put a program's state wherever it was started), and a relative one
// fails with the reason when the current folder is gone.
[[nodiscard]] Result<std::filesystem::path> absolutePath(const std::filesystem::path& path);

}  // namespace platform
