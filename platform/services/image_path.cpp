#include "platform/services/image_path.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

namespace platform::services {

Result<std::vector<std::string>> splitImagePath(std::string_view imagePath) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool inQuotes = false;
  for (std::size_t i = 0; i < imagePath.size(); ++i) {
    const char c = imagePath[i];
    if (inQuotes) {
      if (c == '\\' && i + 1 < imagePath.size() &&
          (imagePath[i + 1] == '"' || imagePath[i + 1] == '\\')) {
        word += imagePath[++i];
      } else if (c == '"') {
        inQuotes = false;
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (c == '"') {
      inQuotes = true;
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inQuotes) {
    return Status::error(win32::kInvalidParameter,
                         "image path \"" + std::string(imagePath) + "\" has an unclosed quote");
  }
  if (inWord) words.push_back(std::move(word));
  if (words.empty() || words.front().empty()) {
    return Status::error(win32::kInvalidParameter, "the image path names no program");
  }
  if (words.front().front() != '/') {
    return Status::error(win32::kBadPathname, "the program \"" + words.front() +
                                                  "\" of the image path is not an absolute path");
  }
  return words;
}

namespace {

// Whether the modes of `info` give `uid` with `groups` the access of the bits `owner`, `group`
// and `other`, as the kernel picks the one class that applies. Root searches every folder, but
// runs only a file that has one of the bits.
bool isAllowed(const struct stat& info, uid_t uid, const std::vector<gid_t>& groups, mode_t owner,
               mode_t group, mode_t other) {
  if (uid == 0) return S_ISDIR(info.st_mode) || (info.st_mode & (owner | group | other)) != 0;
  if (info.st_uid == uid) return (info.st_mode & owner) != 0;
  if (std::find(groups.begin(), groups.end(), info.st_gid) != groups.end()) {
    return (info.st_mode & group) != 0;
  }
  return (info.st_mode & other) != 0;
}

// Whether `path` is `folder` or lies below it (both absolute and normal).
bool isWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first ==
         folder.end();
}

// Whether only root decides what a name in `folder` (as followed) is: `entry` (as lstat sees the
// name) is no link, only root decided what `folder` is (`isFolderHeld`), and no other account may
// change `folder`. Else the chmod root is told to run could follow an account's link to root's
// file.
bool isHeldByRoot(bool isFolderHeld, const struct stat& folder, const struct stat& entry) {
  if (!isFolderHeld || S_ISLNK(entry.st_mode) || folder.st_uid != 0) return false;
  if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  // Others may add names to a sticky folder, but not rename or remove root's.
  return (folder.st_mode & S_ISVTX) != 0 && entry.st_uid == 0;
}

// The chmod that mends `path`, unless another account decides what `path` names.
std::string chmodStep(const std::string& path, bool isHeld) {
  if (isHeld) return ": chmod 755 " + path;
  return "; no chmod is given for " + path +
         ": it is a link, or lies in a folder another account than root may change";
}

std::string ownerAndMode(const struct stat& info) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return "owner " + std::to_string(info.st_uid) + ", group " + std::to_string(info.st_gid) +
         ", mode " + mode;
}

}  // namespace

std::string programAccessProblem(const std::string& program, uid_t uid,
                                 const std::vector<gid_t>& groups,
                                 const std::filesystem::path& root) {
  if (program.empty() || program.front() != '/') return {};
  const std::string who = "uid " + std::to_string(uid);
  std::filesystem::path machineRoot = root.lexically_normal();
  if (!machineRoot.has_filename()) machineRoot = machineRoot.parent_path();  // "/x/"
  // A program elsewhere is one the account may not reach: a copy below the root is.
  const std::string aCopy =
      "; the program must be one the account may run: an installed one, or "
      "a copy below the machine root " +
      machineRoot.string() + " in folders it may search (0755)";
  const bool isBelowRoot = isWithin(program, machineRoot);
  struct stat info {};
  struct stat entry {};
  bool isHeld = true;  // "/" is judged as a name of itself
  if (::stat("/", &info) != 0) return {};
  for (std::size_t slash = 0; slash != std::string::npos; slash = program.find('/', slash + 1)) {
    const std::string folder = slash == 0 ? "/" : program.substr(0, slash);
    if (::lstat(folder.c_str(), &entry) != 0) return {};
    isHeld = isHeldByRoot(isHeld, info, entry);
    if (::stat(folder.c_str(), &info) != 0) return {};
    if (isAllowed(info, uid, groups, S_IXUSR, S_IXGRP, S_IXOTH)) continue;
    std::string problem = "the folder " + folder + " on the program's path cannot be searched by " +
                          who + " (" + ownerAndMode(info) + ")";
    if (!isBelowRoot) return problem + aCopy;
    if (folder == machineRoot) {
      return problem + "; the machine root must be searchable by the account (0755)" +
             chmodStep(folder, isHeld);
    }
    if (isWithin(machineRoot, folder)) {
      return problem + "; the machine root must be searchable by the account (0755), and so " +
             "must every folder above it: move the machine root where the account may reach it";
    }
    return problem + "; the folders below the machine root must be searchable by the account " +
           "(0755) down to the program" + chmodStep(folder, isHeld);
  }
  if (::lstat(program.c_str(), &entry) != 0) return {};
  isHeld = isHeldByRoot(isHeld, info, entry);
  if (::stat(program.c_str(), &info) != 0) return {};
  if (!isAllowed(info, uid, groups, S_IXUSR, S_IXGRP, S_IXOTH)) {
    return "the program " + program + " cannot be run by " + who + " (" + ownerAndMode(info) + ")" +
           (isBelowRoot
                ? "; the program must be one the account may run" + chmodStep(program, isHeld)
                : aCopy);
  }
  return {};
}

}  // namespace platform::services
