/*
 * Lets a caller work on files in a folder that another account controls, without being led
 * elsewhere by what that account puts there. Opening checks the folder once and keeps its
 * descriptor and owner; later reads and removals resolve a single name against that descriptor, so
 * renaming or replacing the folder's path does not redirect them. Both start with the same look at
 * the entry, and reading repeats the checks on the opened file because the entry can change in
 * between.
 */
#include "platform/account_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/private_folder.h"
#include "platform/shell_word.h"

namespace platform {
namespace {

// Gives the three octal permission digits: mode 0100775 becomes "775", without the file type and
// set-id bits.
std::string modeText(mode_t mode) {
  return std::to_string(mode >> 6 & 7) + std::to_string(mode >> 3 & 7) + std::to_string(mode & 7);
}

}  // namespace

Result<AccountFolder> AccountFolder::open(const std::filesystem::path& folder,
                                          std::optional<uid_t> owner) {
  const std::filesystem::path path = std::filesystem::absolute(folder).lexically_normal();
  const std::string name = path.filename().string();
  // Normalizing works on the text alone and keeps a trailing slash, so "/srv/data/" has an empty
  // last name and is refused here, as "/" is.
  if (name.empty() || name == "." || name == "..") {
    return Status::error(win32::kInvalidParameter,
                         shellQuoted(folder.string()) + " names no folder");
  }
  auto parent = PrivateFolder::openExisting(path.parent_path());
  if (!parent) return parent.status();
  // Only the last name is resolved here, relative to the parent opened above, so O_NOFOLLOW has no
  // other path part left to cover.
  FileDescriptor fd(
      ::openat(parent->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // With O_DIRECTORY and O_NOFOLLOW together a link can show up as either error, so both get the
    // same answer.
    if (errno == ELOOP || errno == ENOTDIR) {
      return Status::error(win32::kAccessDenied,
                           shellQuoted(path.string()) + " is a link or no folder");
    }
    return Status::fromErrno(errno, "open folder " + shellQuoted(path.string()));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return Status::fromErrno(errno, "inspect folder " + shellQuoted(path.string()));
  }
  // 022 is write permission for group and others: 0755 passes, 0775 does not. Without `owner` any
  // uid is accepted, and it becomes the one that files are compared with later.
  if ((owner && info.st_uid != *owner) || (info.st_mode & 022) != 0) {
    return Status::error(win32::kAccessDenied,
                         shellQuoted(path.string()) + " belongs to uid " +
                             std::to_string(info.st_uid) + " with mode " + modeText(info.st_mode) +
                             ", not to " +
                             (owner ? "uid " + std::to_string(*owner) : std::string("its owner")) +
                             " alone (no one else may write it)");
  }
  return AccountFolder(path, std::move(fd), info.st_uid);
}

std::string AccountFolder::whyNotOwnFile(const struct stat& info) const {
  if (S_ISLNK(info.st_mode)) return "it is a link, which is not followed";
  if (S_ISDIR(info.st_mode)) return "it is a folder";
  if (S_ISFIFO(info.st_mode)) return "it is a FIFO";
  if (!S_ISREG(info.st_mode)) return "it is no regular file";
  if (info.st_uid != owner_) {
    return "it belongs to uid " + std::to_string(info.st_uid) + ", not to the account";
  }
  // A second name may lie outside this folder, even when the owner matches. On an opened file the
  // count can also be 0, when its name was removed after the open.
  if (info.st_nlink != 1) {
    return "it has " + std::to_string(info.st_nlink) + " names (hard links), not one";
  }
  return {};
}

Result<struct stat> AccountFolder::lookAtOwnFile(std::string_view name) const {
  const std::string entry(name);
  // A slash would lead out of the folder: with an absolute path fstatat ignores the descriptor,
  // and AT_SYMLINK_NOFOLLOW covers the last part alone.
  if (entry.empty() || entry == "." || entry == ".." || entry.find('/') != std::string::npos) {
    return Status::error(
        win32::kInvalidParameter,
        shellQuoted(entry) + " is no name of a file in " + shellQuoted(path_.string()));
  }
  // Named as root may paste it: the account chose the name.
  const std::string where = shellQuoted((path_ / entry).string());
  struct stat info {};
  if (::fstatat(fd_.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return Status::fromErrno(errno, "look at " + where);
  }
  if (std::string why = whyNotOwnFile(info); !why.empty()) {
    return Status::error(win32::kAccessDenied, where + " is left as it is: " + why);
  }
  return info;
}

Result<FileDescriptor> AccountFolder::openOwnFile(std::string_view name) const {
  auto looked = lookAtOwnFile(name);
  if (!looked) return looked.status();
  const std::string entry(name);
  const std::string where = shellQuoted((path_ / entry).string());
  // The name may hold something else by now: a FIFO does not block the open, a terminal does
  // not become the caller's, and what was opened is looked at again on its descriptor.
  FileDescriptor file(::openat(fd_.get(), entry.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    // A link put in place after the look fails the open with ELOOP and is refused in the same
    // words as one the look finds.
    if (errno == ELOOP) {
      return Status::error(win32::kAccessDenied,
                           where + " is left as it is: it is a link, which is not followed");
    }
    return Status::fromErrno(errno, "open " + where);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return Status::fromErrno(errno, "inspect " + where);
  std::string why = whyNotOwnFile(info);
  // Device and inode together identify a file, so another regular file of the same owner that took
  // over the name is refused too.
  if (why.empty() && (info.st_dev != looked->st_dev || info.st_ino != looked->st_ino)) {
    why = "it was replaced while it was looked at";
  }
  if (!why.empty()) return Status::error(win32::kAccessDenied, where + " is left as it is: " + why);
  return file;
}

Status AccountFolder::removeOwnFile(std::string_view name) const {
  // The look serves only as a check here: unlinkat works by name, so its device and inode are not
  // used.
  auto looked = lookAtOwnFile(name);
  if (!looked) return looked.status();
  const std::string entry(name);
  // The name may hold something else by now: unlinkat removes that entry itself, never what a
  // link points to, never a folder, and only in this folder, which the account controls anyway.
  if (::unlinkat(fd_.get(), entry.c_str(), 0) != 0) {
    return Status::fromErrno(errno, "remove " + shellQuoted((path_ / entry).string()));
  }
  return Status::ok();
}

}  // namespace platform
