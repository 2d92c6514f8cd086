#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/private_folder.h"
#include "platform/status.h"

// Whole-file writes that a crash, a kill or a link planted at the name cannot leave half done,
// and whole-file reads that do not follow a link. Safe from any thread; several processes may
// write the same file, the last rename wins.
namespace platform {

struct FileOwner {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

struct AtomicWriteOptions {
  // Mode of the new file, narrowed by the process umask as open() narrows it.
  std::uint32_t mode = 0600;
  // Owner the new file gets before it appears under its name; the writer's when empty.
  std::optional<FileOwner> owner;
  // Publish only when no file of that name exists yet: a writer that got there first wins and
  // the call still succeeds (for a key several processes may create at the same moment).
  bool keepExisting = false;
  // Replace only a regular file at the name (or none): for a name a user gave, where a device,
  // FIFO, socket, folder or link (such as /dev/null or /dev/stdout) is refused, not replaced.
  bool onlyOverAFile = false;
};

// Writes `content` to a new temporary file beside `path` (created with O_EXCL and O_NOFOLLOW
// under a name of its own), syncs it, moves it over `path` (link() with keepExisting) and syncs
// the folder, so that `path` holds the old or the new content whatever happens. A link at `path`
// is replaced, never written through. The temporary is removed on every failure.
[[nodiscard]] Status writeFileAtomically(const std::filesystem::path& path,
                                         std::string_view content,
                                         const AtomicWriteOptions& options = {});

// The same for the file `name` of `folder`, through the folder's descriptor: for a folder whose
// path others could change after it was checked.
[[nodiscard]] Status writeFileAtomically(const PrivateFolder& folder, std::string_view name,
                                         std::string_view content,
                                         const AtomicWriteOptions& options = {});

// Writes all `size` bytes of `data` to `fd` from `offset` on, however many calls it takes; `name`
// names the file in the error. A write that takes nothing is a full disk.
[[nodiscard]] Status writeAllAt(int fd, const void* data, std::size_t size, off_t offset,
                                const std::string& name);

// Writes all of `data` to `fd` (a file, a pipe or a socket), retrying on EINTR and short writes;
// a socket whose peer has gone fails with EPIPE rather than raising SIGPIPE. `what` names the
// file or peer in the error.
[[nodiscard]] Status writeAll(int fd, std::string_view data, std::string_view what);

// The whole content of `path`; error 2 when it does not exist. A link is refused.
[[nodiscard]] Result<std::string> readFileNoFollow(const std::filesystem::path& path);

// The whole content of the file `name` of `folder`, when PrivateFolder::openFile accepts it (a
// regular file of this account, one name, not writable by others).
[[nodiscard]] Result<std::string> readFileNoFollow(const PrivateFolder& folder,
                                                   std::string_view name);

// The names in the folder open as `folder`, "." and ".." left out, read through a descriptor of
// their own so that `folder` keeps its position; `what` says in the error what was listed.
[[nodiscard]] Result<std::vector<std::string>> namesInFolder(int folder, std::string_view what);

// The same names, each handed to `onName` as it is read, so that a folder of any number of
// entries costs no more memory than one: for a folder another account fills. A name `onName`
// adds or removes meanwhile may be handed on or not; every other name is handed on once.
[[nodiscard]] Status forEachNameInFolder(int folder, std::string_view what,
                                         const std::function<void(std::string_view)>& onName);

}  // namespace platform
