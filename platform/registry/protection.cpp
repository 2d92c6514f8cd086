// Changes to what the machine store keeps apart: recording the protected subtree, moving its
// keys into "protected.db" and handing that file to its group of readers.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <utility>

#include "platform/group_id.h"
#include "platform/registry/hive_impl.h"
#include "platform/registry/registry.h"
#include "platform/registry/store_file.h"

namespace platform::registry {
namespace {

// The group `name` when this process may hand files to it, else its own.
gid_t readersGroup(const std::string& name) {
  const auto gid = groupIdByName(name);
  return gid && mayHandFilesTo(*gid) ? *gid : ::getegid();
}

}  // namespace

Result<bool> Hive::Impl::adoptDeclaredProtection() {
  if (!writable || !present || readsCopy || userId || isProtectedPart || owner == nullptr) {
    return true;
  }
  auto subtree = protectedSubtree();
  if (!subtree) return subtree.status();
  if (*subtree) return true;
  if (!declared) declared = readProtectionList();
  // Root cannot tell what is secret in it: what it publishes stays as it was until it can.
  if (declared->file.empty()) return ::geteuid() != 0;
  if (!declared->declared) return true;
  auto parts = splitPath(declared->declared->subtree);
  if (!parts || parts->empty()) return true;
  bool holdsSubtree = false;
  Status looked = run(TransactionMode::Read, [&]() -> Status {
    auto at = resolve(kRootId, "", *parts);
    holdsSubtree = static_cast<bool>(at);
    return at || at.status().code() == win32::kFileNotFound ? Status::ok() : at.status();
  });
  if (!looked) return looked;
  if (!holdsSubtree) return true;  // the first write below it records the protection
  // A store an older version left holds the subtree where every user reads it.
  if (Status s = owner->protectSubtree(declared->declared->subtree,
                                       readersGroup(declared->declared->group));
      !s) {
    return s;
  }
  return true;
}

Status Hive::Impl::makeProtectedFile(gid_t readers) {
  const std::filesystem::path path = dir / kProtectedFileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      return Status::error(win32::kAccessDenied, "refusing registry store " + path.string() +
                                                     ": not a regular file of this user");
    }
  } else if (errno != ENOENT) {
    return Status::fromErrno(errno, "inspect " + path.string());
  } else if (Status made = createStoreFile(path, kLiveStoreMode, readers); !made) {
    // Made with its mode and group before SQLite writes a byte, so that no reader can open it in
    // between; SQLite gives its -wal and -shm files the same mode and owners.
    return made;
  }
  {
    // On the heap: a lock whose memory a later stack frame reuses would be taken by thread
    // checkers for that frame's lock.
    auto owned = std::make_unique<Impl>();
    Impl& part = *owned;
    part.root = Root::LocalMachine;
    part.dir = dir;
    part.file = path;
    part.isProtectedPart = true;
    part.writable = true;
    std::scoped_lock partLock(part.mutex);
    // Files an earlier version let the group open are made anew before anything changes hands:
    // what is written for the new group must not reach a descriptor opened for the old one.
    if (Status s = part.replaceOpenLiveFiles(); !s) return s;
    // The owner's alone now, they only change group (side files SQLite made as another user
    // are refused).
    for (const char* suffix : {"", "-wal", "-shm"}) {
      if (Status s = narrowStoreFile(path.string() + suffix, kLiveStoreMode, readers); !s) {
        return s;
      }
    }
    // The readers' copy follows the group at once, in a new file when the group changed.
    if (Status s = part.openDatabase(true); !s) return s;
    if (Status s = part.publishWhole(); !s) return s;
  }
  std::scoped_lock lock(mutex);
  protectedHive.reset();  // opened afresh with the file's new rights
  return Status::ok();
}

std::optional<gid_t> protectedReadersGroup(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat((dir / kProtectedFileName).c_str(), &st) != 0 || st.st_gid == 0) return std::nullopt;
  return st.st_gid;
}

Status Key::protectDeclared(const std::vector<std::string>& target) const {
  Hive::Impl& impl = *hive_->impl_;
  ProtectionList list;
  {
    std::scoped_lock lock(impl.mutex);
    if (!impl.writable) return Status::ok();  // the write is refused anyway
    if (!impl.declared) impl.declared = readProtectionList();
    list = *impl.declared;
  }
  if (list.file.empty() && ::geteuid() == 0) {
    // Root would otherwise put secrets where every user reads them, and say nothing.
    std::string searched;
    for (const auto& file : list.searched)
      searched += (searched.empty() ? "" : ", ") + file.string();
    return Status::error(
        win32::kAccessDenied,
        "refusing to write to " + rootName(impl.root) +
            ": the list of keys this store keeps apart was not found (looked for " + searched +
            "), so a secret could reach the file every user reads");
  }
  const std::optional<DeclaredProtection>& declared = list.declared;
  if (!declared) return Status::ok();
  auto top = splitPath(declared->subtree);
  if (!top || top->empty() || target.size() < top->size()) return Status::ok();
  for (std::size_t i = 0; i < top->size(); ++i) {
    if (foldName(target[i]) != foldName((*top)[i])) return Status::ok();
  }
  // The first write below the subtree records its protection, so that no value of it ever
  // lands in the file everyone reads.
  return hive_->protectSubtree(declared->subtree, readersGroup(declared->group));
}

Status Registry::protectSubtree(std::string_view subpath, gid_t readers) {
  auto machine = hive(Root::LocalMachine);
  if (!machine) return machine.status();
  return (*machine)->protectSubtree(subpath, readers);
}

Status Hive::protectSubtree(std::string_view subpath, gid_t readers) {
  auto parts = splitPath(subpath);
  if (!parts) return parts.status();
  if (parts->empty()) return invalidName("protected subtree", subpath, "names no key");
  auto machineRoot = rootKey(Access::Write);
  if (!machineRoot) return machineRoot.status();
  Hive::Impl& impl = *impl_;
  {
    std::scoped_lock lock(impl.mutex);
    ++impl.copyHolds;
  }
  Status moved = impl.moveToProtected(subpath, *parts, *machineRoot, readers);
  std::scoped_lock lock(impl.mutex);
  const bool isOwed = --impl.copyHolds == 0 && std::exchange(impl.isPublishPending, false);
  // A failed move may have left the subtree where everyone reads it; inside a caller's
  // transaction its commit publishes.
  if (!moved || !isOwed || impl.depth > 0) return moved;
  return impl.publishCopy();
}

Status Hive::Impl::moveToProtected(std::string_view subpath, const std::vector<std::string>& parts,
                                   const Key& machineRoot, gid_t readers) {
  // The protected file lives beside the store, which a new root makes now.
  if (Status made = run(Hive::TransactionMode::Write, [] { return Status::ok(); }); !made) {
    return made;
  }
  auto current = protectedSubtree();
  if (!current) return current.status();
  if (*current && foldName(**current) != foldName(subpath)) {
    auto same = splitPath(**current);
    bool isSame = same && same->size() == parts.size();
    for (std::size_t i = 0; isSame && i < parts.size(); ++i) {
      isSame = foldName((*same)[i]) == foldName(parts[i]);
    }
    if (!isSame) {
      return invalidName("protected subtree", subpath,
                         "the store already protects \"" + **current + "\"");
    }
  }
  if (Status made = makeProtectedFile(readers); !made) return made;
  if (*current) return Status::ok();

  // Copy what the machine store holds there, then name the subtree and leave its top key empty
  // (when it was there) in one transaction, so that other processes see the keys in one place or
  // the other.
  auto part = openProtected();
  if (!part) return part.status();
  auto partRoot = (*part)->rootKey(Access::Write);
  if (!partRoot) return partRoot.status();
  std::function<Status(const Key&, const Key&)> copy = [&](const Key& from,
                                                           const Key& to) -> Status {
    auto values = from.values();
    if (!values) return values.status();
    for (const auto& value : *values) {
      if (Status set = to.setValue(value.name, value.type, value.data); !set) return set;
    }
    auto names = from.subkeyNames();
    if (!names) return names.status();
    for (const auto& name : *names) {
      auto source = from.openHere({name}, Access::Read);
      if (!source) return source.status();
      auto target = to.createHere({name}, Access::Write, nullptr);
      if (!target) return target.status();
      if (Status copied = copy(*source, *target); !copied) return copied;
    }
    return Status::ok();
  };
  auto existing = machineRoot.openHere(parts, Access::Read);
  if (existing) {
    auto target = partRoot->createHere(parts, Access::Write, nullptr);
    if (!target) return target.status();
    // In one read transaction of the machine hive, so that one state of it is copied.
    if (Status copied = run(Hive::TransactionMode::Read, [&] { return copy(*existing, *target); });
        !copied) {
      return copied;
    }
  } else if (existing.status().code() != win32::kFileNotFound) {
    return existing.status();
  }
  // The moved values must not linger in free pages or the log of the file everyone reads.
  {
    std::scoped_lock lock(mutex);
    if (Status s = exec("PRAGMA secure_delete=ON;", "protect a subtree"); !s) return s;
  }
  Status moved = run(Hive::TransactionMode::Write, [&]() -> Status {
    auto stmt = prepare("INSERT OR REPLACE INTO meta(name, value) VALUES(?1, ?2)");
    if (!stmt) return stmt.status();
    Use use(*stmt);
    use.bind(1, kProtectedMetaName);
    use.bind(2, subpath);
    if (int rc = use.step(); rc != SQLITE_DONE) {
      return sqliteError(rc, "name the protected subtree");
    }
    // A subtree that is not there yet gets its stand-in with its first key, as any write below
    // it makes both; an empty one here would be a key that reads as missing.
    if (!existing) return Status::ok();
    if (Status removed = machineRoot.deleteHere(parts, true); !removed) return removed;
    auto standIn = machineRoot.createHere(parts, Access::Read, nullptr);
    return standIn ? Status::ok() : standIn.status();
  });
  if (!moved) return moved;
  std::scoped_lock lock(mutex);
  // Inside a caller's transaction the log is emptied by a later checkpoint.
  if (depth > 0) return Status::ok();
  return exec("PRAGMA wal_checkpoint(TRUNCATE);", "protect a subtree");
}

}  // namespace platform::registry
