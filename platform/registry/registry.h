#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace platform::registry {

// The registry store: a hierarchy of keys holding typed values, kept in SQLite files (WAL mode)
// in one directory: "machine.db" for the machine-wide root, and "users/<uid>/user.db" for the
// root of each user. Several processes may read and write one directory at once; every single
// operation is atomic.
//
// Names of keys and values compare without regard to letter case (Latin, Greek and Cyrillic
// letters) and keep the case they were created with. Subkeys enumerate in case-insensitive
// alphabetical order, values in the order they were created. A value is a type code (any 32-bit
// number) and raw bytes; strings are held as UTF-16LE with their terminating NUL, so readers see
// exactly the bytes a writer stored. Names and paths in this interface are UTF-8; a path is a
// sequence of key names separated by backslashes (empty components are ignored).
//
// Rights follow file permissions: a hive whose files the process cannot write is opened read-only,
// and then every write and every open for writing fails with code 5. A key opened for reading
// refuses writes with code 5 as well. The live files of the machine root are opened by their
// owner and root only, so that no other user can hold a lock their writers wait for; other users
// read the copy each writer publishes after its commit (see readers_copy.h) and see a write from
// their first operation after it was published. Root uses the files of another user's root as
// that user (see UserFileIds).
//
// One subtree of the machine root may be kept apart ("protected.db", readable by the store's
// owner and one group only; see Registry::protectSubtree): keys at and below it are
// opened, created and deleted there, and a process that may not read that file gets code 5 for
// them. Its top key also stands in the machine store, empty, so that enumerations show it. Each
// operation on it is atomic; a transaction of the machine hive does not span it. Data installed
// with the programs ("registry-protected", see findPackageFile) may name the subtree and its
// group: a writer records that protection before its first write below the subtree while the
// store protects nothing, so that no value of it passes through "machine.db".
//
// Errors carry Win32 numbers: 2 missing key or value, 5 access denied, 87 bad name or argument,
// 234 more data (buffered reads of callers above), 259 no more items (enumeration by index),
// 1018 the key was deleted since it was opened, 170 the store stayed locked by another process
// past the busy time-out, 1015 the store file is corrupt, 1016 the store file could not be read
// or written.

// Value type codes the system uses; any other 32-bit number is stored as well.
inline constexpr std::uint32_t kTypeNone = 0;
inline constexpr std::uint32_t kTypeSz = 1;
inline constexpr std::uint32_t kTypeExpandSz = 2;
inline constexpr std::uint32_t kTypeBinary = 3;
inline constexpr std::uint32_t kTypeDword = 4;
inline constexpr std::uint32_t kTypeDwordBigEndian = 5;
inline constexpr std::uint32_t kTypeLink = 6;
inline constexpr std::uint32_t kTypeMultiSz = 7;
inline constexpr std::uint32_t kTypeResourceList = 8;
inline constexpr std::uint32_t kTypeQword = 11;

// Longest key name and value name, in UTF-16 code units.
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;

// The roots a hive can stand for; a hive opened for another user is that user's CurrentUser.
enum class Root { LocalMachine, CurrentUser };

// "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER".
std::string rootName(Root root);

// Parses "HKEY_LOCAL_MACHINE", "HKLM", "HKEY_CURRENT_USER" or "HKCU" (any case) at the start of a
// full key path; on success `rest` receives the path below the root (without the separator).
bool parseRootName(std::string_view fullPath, Root& root, std::string& rest);

enum class Access { Read, Write };

struct Value {
  std::string name;  // empty for the unnamed default value
  std::uint32_t type = kTypeNone;
  std::vector<std::uint8_t> data;
};

struct KeyInfo {
  std::uint32_t subkeyCount = 0;
  std::uint32_t valueCount = 0;
  std::uint32_t maxSubkeyNameLength = 0;  // UTF-16 code units
  std::uint32_t maxValueNameLength = 0;   // UTF-16 code units
  std::uint32_t maxValueDataSize = 0;     // bytes
};

class Key;

// One store file: the machine root or one user's root. Created with one of the open functions and
// shared by the keys opened from it (they keep it alive). Safe to use from any thread; calls are
// serialised on the hive's one connection.
class Hive : public std::enable_shared_from_this<Hive> {
 public:
  // The machine-wide hive in `dir`. While its file is missing the hive reads as empty; the first
  // write creates the directory and the file when the process may, and is refused with 5
  // otherwise.
  static Result<std::shared_ptr<Hive>> openMachine(const std::filesystem::path& dir);
  // The calling user's own hive (by real uid) below `dir`.
  static Result<std::shared_ptr<Hive>> openCurrentUser(const std::filesystem::path& dir);
  // The hive of user `uid` below `dir`; a privileged process uses it to provision another user's
  // settings (the files it creates are handed to that user).
  static Result<std::shared_ptr<Hive>> openUser(const std::filesystem::path& dir, uid_t uid);

  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  Root root() const;
  const std::filesystem::path& file() const;
  // False when the process may not write the store file (or, for a machine store that does not
  // exist yet, may not create it).
  bool isWritable() const;
  // True for the file of the machine root's protected subtree (see Registry::protectSubtree).
  bool isProtectedPart() const;

  // The root key of the hive. Asking for Write on a read-only hive fails with 5.
  Result<Key> rootKey(Access access);

  enum class TransactionMode { Read, Write };
  // Runs `body` in one transaction of this hive: every call made on keys of this hive inside it
  // (from the calling thread) belongs to the transaction, which commits when `body` returns an ok
  // Status and rolls back otherwise. Other threads of the process wait until it ends; other
  // processes see all of its changes or none. To span two hives, nest the user hive's transaction
  // inside the machine hive's, never the other way round.
  Status transaction(TransactionMode mode, const std::function<Status()>& body);

  struct Impl;

 private:
  explicit Hive(std::unique_ptr<Impl> impl);
  friend class Key;
  friend class Registry;
  // Registry::protectSubtree for this machine hive.
  Status protectSubtree(std::string_view subpath, gid_t readers);
  // " is read-only for this user", with the reason when the store could not be made.
  std::string readOnlyText() const;
  std::unique_ptr<Impl> impl_;
};

// An open key: a hive, a position in it and the access it was opened with. Cheap to copy; copies
// share the hive. When another caller deletes the key, operations on it fail with 1018. Safe to
// use from any thread.
class Key {
 public:
  Key() = default;  // not open; every operation fails with 6 (invalid handle)

  bool isOpen() const { return hive_ != nullptr; }
  Access access() const { return access_; }
  const std::shared_ptr<Hive>& hive() const { return hive_; }
  // Path below the hive's root, in the stored case ("" for the root itself).
  const std::string& path() const { return path_; }
  // "HKEY_LOCAL_MACHINE\Software\..." in the stored case.
  std::string fullPath() const;

  // Opens the key at `subpath` below this one ("" reopens this key with the new access).
  Result<Key> openSubkey(std::string_view subpath, Access access) const;
  // Opens or creates the key at `subpath` with every missing key on the way, in one step.
  // `created` (when given) tells whether the last key was new.
  Result<Key> createSubkey(std::string_view subpath, Access access = Access::Write,
                           bool* created = nullptr) const;

  // Enumeration by position: 259 past the end.
  Result<std::string> subkeyAt(std::uint32_t index) const;
  Result<Value> valueAt(std::uint32_t index) const;
  Result<std::vector<std::string>> subkeyNames() const;
  Result<std::vector<Value>> values() const;
  Result<KeyInfo> info() const;

  // 2 when the value does not exist.
  Result<Value> getValue(std::string_view name) const;
  // Creates the value or replaces its type and data (it keeps its name and position).
  Status setValue(std::string_view name, std::uint32_t type,
                  std::span<const std::uint8_t> data) const;
  Status deleteValue(std::string_view name) const;

  // Deletes the key at `subpath` (not empty), which must have no subkeys (else 5).
  Status deleteSubkey(std::string_view subpath) const;
  // Deletes the key at `subpath` with everything below it in one step; with an empty `subpath`
  // deletes every subkey and value of this key and keeps the key.
  Status deleteTree(std::string_view subpath) const;

 private:
  friend class Hive;
  friend class Registry;
  Key(std::shared_ptr<Hive> hive, std::int64_t id, std::string path, Access access)
      : hive_(std::move(hive)), id_(id), path_(std::move(path)), access_(access) {}

  // Where `parts` below this key lead when that is in the protected subtree: its hive (or the
  // reason it cannot be read) and the path there. None otherwise.
  struct Route {
    std::shared_ptr<Hive> hive;
    std::string path;
    bool isTop = false;            // the path is the subtree's top key
    std::vector<std::string> top;  // the subtree's top key, split into names
  };
  // `intent` Write: a writer first records the protection installed with the programs when
  // `parts` lie below it and the store protects nothing yet.
  Result<std::optional<Route>> protectedRoute(const std::vector<std::string>& parts,
                                              Access intent) const;
  // The protected subtree's path, its top split into names, and the names of `parts` below this
  // key from the hive's root; none when this hive has no protected subtree.
  struct ProtectedPaths {
    std::string subtree;
    std::vector<std::string> top;
    std::vector<std::string> target;
  };
  Result<std::optional<ProtectedPaths>> protectedPaths(const std::vector<std::string>& parts,
                                                       Access intent) const;
  // Records the installed protection when `target` (names from the hive's root) lies below it.
  Status protectDeclared(const std::vector<std::string>& target) const;
  // The route of `paths`, as protectedRoute gives it.
  Result<std::optional<Route>> protectedRoute(ProtectedPaths paths) const;
  // The subtree's path when it lies strictly below the target of `paths`.
  static std::optional<std::string> protectedBelow(const ProtectedPaths& paths);
  // The operations within this key's own hive.
  Result<Key> openHere(const std::vector<std::string>& parts, Access access) const;
  Result<Key> createHere(const std::vector<std::string>& parts, Access access, bool* created) const;
  Status deleteHere(const std::vector<std::string>& parts, bool isTree) const;
  // Opens the key `route` leads to in the protected hive; the subtree's top key is there while
  // its stand-in in this key's hive is, even when nothing was written below it yet.
  Result<Key> openRouted(const Route& route, Access access) const;
  // Deletes the key `route` leads to in the protected hive and, for the subtree's top key, its
  // empty stand-in in this key's hive (the stand-in alone when the protected hive has no copy).
  Status deleteProtected(const Route& route, bool isTree) const;

  std::shared_ptr<Hive> hive_;
  std::int64_t id_ = 0;
  std::string path_;
  Access access_ = Access::Read;
};

// The registry of one directory: the machine hive and the hives of users, opened on first use and
// kept. Safe to use from any thread.
class Registry {
 public:
  explicit Registry(std::filesystem::path dir);

  const std::filesystem::path& directory() const { return dir_; }
  Result<std::shared_ptr<Hive>> hive(Root root);
  // Opens `subpath` below `root` (the calling user's hive for CurrentUser).
  Result<Key> openKey(Root root, std::string_view subpath, Access access);
  Result<Key> createKey(Root root, std::string_view subpath, Access access = Access::Write,
                        bool* created = nullptr);

  // Keeps the keys at and below `subpath` of the machine root in a store file of their own that
  // only the store's owner and the group `readers` may read, while the rest stays readable by
  // all; keys already there are moved. Needs the right to write the machine store; a second call
  // for the same subtree only mends the file's mode and group. One subtree per store (87 for
  // another).
  Status protectSubtree(std::string_view subpath, gid_t readers);

 private:
  std::filesystem::path dir_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::shared_ptr<Hive> machine_;
  std::shared_ptr<Hive> user_;
};

// Case-insensitive comparison key of a name: letters of the Latin, Greek and Cyrillic scripts are
// folded to upper case, everything else is kept. Names are equal when their keys are.
std::string foldName(std::string_view utf8);
// The names of a key path (separated by backslashes, empty names skipped), each as foldName
// gives it.
std::vector<std::string> foldedPathParts(std::string_view path);

// The group that may read the protected subtree of the store in `dir` (see
// Registry::protectSubtree); none when there is no such subtree or only the owner's group reads it.
std::optional<gid_t> protectedReadersGroup(const std::filesystem::path& dir);

}  // namespace platform::registry
