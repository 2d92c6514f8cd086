#include "platform/registry/readers_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "platform/file_descriptor.h"
#include "platform/file_io.h"
#include "platform/group_id.h"
#include "platform/registry/hive_impl.h"
#include "platform/registry/store_file.h"
#include "platform/sqlite_wal_format.h"

namespace platform::registry {
namespace {

constexpr mode_t kCopyMode = 0644;
constexpr mode_t kProtectedCopyMode = 0640;
// Bytes 18 and 19 of an SQLite file: 2 for a WAL database, 1 for a rollback-journal one. The
// copy is read without side files, so it must not claim a log.
constexpr off_t kFormatVersionOffset = 18;
// Bytes 16 and 17 of an SQLite file: its page size, big-endian (1 stands for 65536).
constexpr off_t kPageSizeOffset = 16;
// In the write-ahead log (platform/sqlite_wal_format.h), the log's header holds its page size at
// 8 and its salts at 16; a frame's header holds the page number at 0, the page count after a
// commit (0 for other frames) at 4 and the salts at 8.
constexpr std::uint32_t kLogMagic = 0x377f0682;  // and 0x377f0683: the checksums' byte order
// SQLite's own threshold for its automatic checkpoint, which the WAL hook takes the place of.
constexpr int kCheckpointFrames = 1000;
// How long a reader waits for a publish that is writing pages into the copy.
constexpr auto kPublishWait = std::chrono::seconds(10);

std::filesystem::path sidePath(const std::filesystem::path& live, const char* suffix) {
  return live.parent_path() / (live.stem().string() + suffix);
}

std::filesystem::path lockPath(const std::filesystem::path& live) {
  return sidePath(live, "-readers.lock");
}

std::string userNameOf(uid_t uid) {
  const auto entry = userById(uid);
  return entry ? entry->name : "uid " + std::to_string(uid);
}

std::size_t pageSizeAt(const unsigned char* bytes) {
  const std::uint32_t size = (std::uint32_t{bytes[0]} << 8) | bytes[1];
  return size == 1 ? 65536 : size;
}

// The id of this boot: a copy written before the machine last went down may be torn.
const std::array<char, 36>& bootId() {
  static const std::array<char, 36> id = [] {
    std::array<char, 36> read{};
    FileDescriptor fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    if (fd) (void)::pread(fd.get(), read.data(), read.size(), 0);  // zeros: every boot alike
    return read;
  }();
  return id;
}

Status readAll(int fd, const std::string& path, unsigned char* out, std::size_t size, off_t at) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd, out + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::fromErrno(errno, "read " + path);
    if (n == 0) {
      return Status::error(win32::kRegistryIoFailed, "read " + path + ": ends before its end");
    }
    done += static_cast<std::size_t>(n);
  }
  return Status::ok();
}

// The publish count of a copy: odd while a publish writes pages into it. 0 when the copy has
// no generation file (a copy published whole by rename, which a reader reads as it stands).
Result<std::uint64_t> readSequence(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::uint64_t{0};
    return Status::fromErrno(errno, "open " + path.string());
  }
  std::uint64_t sequence = 0;
  const ssize_t n = ::pread(fd.get(), &sequence, sizeof sequence, 0);
  if (n < 0) return Status::fromErrno(errno, "read " + path.string());
  return n == sizeof sequence ? sequence : std::uint64_t{0};
}

}  // namespace

std::filesystem::path readersCopyPath(const std::filesystem::path& live) {
  return sidePath(live, "-readers.db");
}

std::filesystem::path readersGenerationPath(const std::filesystem::path& live) {
  return sidePath(live, "-readers.gen");
}

// ---------------------------------------------------------------------------------------------
// Readers

Status Hive::Impl::openCopy() {
  closeConnection();
  const std::filesystem::path copy = readersCopyPath(file);
  struct stat st {};
  if (::stat(copy.c_str(), &st) != 0) {
    if (errno != ENOENT) return Status::fromErrno(errno, "inspect " + copy.string());
    return Status::error(win32::kAccessDenied,
                         "cannot read the " + describe() + ": its copy for other users, " +
                             copy.string() +
                             ", has not been published yet (any write by the store's owner "
                             "publishes it)");
  }
  if (::faccessat(AT_FDCWD, copy.c_str(), R_OK, AT_EACCESS) != 0) {
    if (!isProtectedPart) return Status::fromErrno(errno, "open " + copy.string());
    return Status::error(win32::kAccessDenied, "this part of HKEY_LOCAL_MACHINE (" + copy.string() +
                                                   ") may be read by " + userNameOf(st.st_uid) +
                                                   " and the group " + groupNameById(st.st_gid) +
                                                   " only");
  }
  // The writers rewrite the copy in place: its pages are read between two equal, even publish
  // counts, into this process's memory, which no later publish touches.
  const std::filesystem::path generation = readersGenerationPath(file);
  const auto deadline = std::chrono::steady_clock::now() + kPublishWait;
  unsigned char* image = nullptr;
  std::size_t size = 0;
  std::uint64_t sequence = 0;
  for (;;) {
    auto before = readSequence(generation);
    if (!before) return before.status();
    if (*before % 2 == 0) {
      FileDescriptor fd(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return Status::fromErrno(errno, "open " + copy.string());
      if (::fstat(fd.get(), &st) != 0) return Status::fromErrno(errno, "inspect " + copy.string());
      if (!S_ISREG(st.st_mode)) {
        return Status::error(win32::kRegistryCorrupt, copy.string() + " is not a regular file");
      }
      size = static_cast<std::size_t>(st.st_size);
      image = static_cast<unsigned char*>(sqlite3_malloc64(size == 0 ? 1 : size));
      if (image == nullptr) return Status::error(win32::kNotEnoughMemory, "read " + copy.string());
      Status read = readAll(fd.get(), copy.string(), image, size, 0);
      auto after = readSequence(generation);
      if (read && after && *after == *before) {
        sequence = *before;
        break;
      }
      sqlite3_free(image);
      image = nullptr;
      if (!after) return after.status();
      // A copy cut short under the read is a publish in progress; any other failure is not.
      if (!read && *after == *before) return read;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Status::error(win32::kBusy, "cannot read the " + describe() + ": its copy " +
                                             copy.string() + " stayed in the middle of a publish");
    }
    // A publish writes a few pages; a writer killed in the middle leaves it to the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int rc =
      sqlite::openConnection(":memory:", &conn.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (rc == SQLITE_OK) {
    rc = sqlite3_deserialize(conn.db, "main", image, static_cast<sqlite3_int64>(size),
                             static_cast<sqlite3_int64>(size),
                             SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
  } else {
    sqlite3_free(image);
  }
  if (rc != SQLITE_OK) {
    Status s = sqliteError(rc, "open the copy " + copy.string() + " of");
    closeConnection();
    return s;
  }
  sqlite3_extended_result_codes(conn.db, 1);
  openedCopy = {st.st_dev, st.st_ino};
  openedSequence = sequence;
  readsCopy = true;
  present = true;
  writable = false;
  return Status::ok();
}

Status Hive::Impl::refreshCopy() {
  if (!readsCopy) return Status::ok();
  struct stat st {};
  // Without a copy in place the one read stays the newest there is.
  if (::stat(readersCopyPath(file).c_str(), &st) != 0) return Status::ok();
  auto sequence = readSequence(readersGenerationPath(file));
  if (sequence && *sequence == openedSequence && std::pair(st.st_dev, st.st_ino) == openedCopy) {
    return Status::ok();
  }
  return openCopy();
}

// ---------------------------------------------------------------------------------------------
// Writers

bool Hive::Impl::publishesCopy() const {
  return hasReadersCopy() && writable && present && !readsCopy;
}

Result<FileDescriptor> Hive::Impl::lockPublishTurn() const {
  const std::filesystem::path lock = lockPath(file);
  FileDescriptor turn(::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!turn) return Status::fromErrno(errno, "open " + lock.string());
  if (Status s = checkOwnFile(turn, lock); !s) return s;
  while (::flock(turn.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Status::fromErrno(errno, "lock " + lock.string());
  }
  return turn;
}

Status Hive::Impl::takePublishTurn() {
  auto turn = lockPublishTurn();
  if (!turn) return turn.status();
  const std::filesystem::path path = readersGenerationPath(file);
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    if (Status s = createStoreFile(path, copyMode(), copyGroup()); !s) return s;
    fd = FileDescriptor(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd) return Status::fromErrno(errno, "open " + path.string());
  if (Status s = checkOwnFile(fd, path); !s) return s;
  generationState = {};
  const ssize_t n = ::pread(fd.get(), &generationState, sizeof generationState, 0);
  if (n < 0) return Status::fromErrno(errno, "read " + path.string());
  struct stat generation {};
  struct stat copy {};
  if (::fstat(fd.get(), &generation) != 0)
    return Status::fromErrno(errno, "inspect " + path.string());
  // A publish that did not end, one from before this boot (its pages may not have reached the
  // disk), a copy that is not there and one whose readers changed leave the copy to be written
  // whole.
  isCopyBehind = n != sizeof generationState || generationState.isPending != 0 ||
                 generationState.sequence % 2 != 0 || generationState.boot != bootId() ||
                 ::stat(readersCopyPath(file).c_str(), &copy) != 0 || !hasCopyAccess(copy) ||
                 !hasCopyAccess(generation);
  publishTurn = std::move(*turn);
  generationFile = std::move(fd);
  return Status::ok();
}

void Hive::Impl::releasePublishTurn() {
  generationFile = FileDescriptor();
  publishTurn = FileDescriptor();
}

Status Hive::Impl::writeGeneration() {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&generationState);
  return writeAllAt(generationFile.get(), bytes, sizeof generationState, 0,
                    readersGenerationPath(file).string());
}

Status Hive::Impl::markCommitPending() {
  generationState.isPending = 1;
  return writeGeneration();
}

Status Hive::Impl::markWriting() {
  if (generationState.sequence % 2 != 0) return Status::ok();
  ++generationState.sequence;
  return writeGeneration();
}

Status Hive::Impl::markPublished() {
  if (generationState.sequence % 2 != 0) ++generationState.sequence;
  generationState.isPending = 0;
  generationState.boot = bootId();
  return writeGeneration();
}

mode_t Hive::Impl::copyMode() const { return isProtectedPart ? kProtectedCopyMode : kCopyMode; }

std::optional<gid_t> Hive::Impl::copyGroup() const {
  struct stat live {};
  if (::stat(file.c_str(), &live) != 0) return std::nullopt;
  return live.st_gid;
}

bool Hive::Impl::hasCopyAccess(const struct stat& st) const {
  const std::optional<gid_t> group = copyGroup();
  return (st.st_mode & 07777) == copyMode() && (!group || st.st_gid == *group);
}

Status Hive::Impl::copyChangedPages() {
  if (isCopyBehind || walFrames <= 0) {
    return Status::error(win32::kRegistryIoFailed, "the copy is not one commit behind");
  }
  const std::string log = file.string() + "-wal";
  FileDescriptor wal(::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!wal) return Status::fromErrno(errno, "open " + log);
  unsigned char header[kWalHeaderBytes];
  if (Status s = readAll(wal.get(), log, header, sizeof header, 0); !s) return s;
  if ((bigEndian32(header) & ~1u) != kLogMagic) {
    return Status::error(win32::kRegistryCorrupt, log + " is not a write-ahead log");
  }
  const std::uint32_t rawPageSize = bigEndian32(header + 8);
  const std::size_t pageSize = rawPageSize == 1 ? 65536 : rawPageSize;
  // This commit's frames: from the log's end back to the previous commit's last frame. Where
  // a page was written twice, its last frame holds it.
  std::map<std::uint32_t, off_t> pages;
  std::uint32_t pageCount = 0;
  for (std::int64_t frame = walFrames; frame >= 1; --frame) {
    const off_t at =
        static_cast<off_t>(kWalHeaderBytes) +
        static_cast<off_t>(frame - 1) * static_cast<off_t>(kWalFrameHeaderBytes + pageSize);
    unsigned char frameHeader[kWalFrameHeaderBytes];
    if (Status s = readAll(wal.get(), log, frameHeader, sizeof frameHeader, at); !s) return s;
    if (std::memcmp(frameHeader + 8, header + 16, 8) != 0) {
      return Status::error(win32::kRegistryCorrupt, log + " changed under the publish");
    }
    const std::uint32_t committed = bigEndian32(frameHeader + 4);
    if (frame == walFrames) {
      if (committed == 0) {
        return Status::error(win32::kRegistryCorrupt, log + " does not end in a commit");
      }
      pageCount = committed;
    } else if (committed != 0) {
      break;
    }
    pages.try_emplace(bigEndian32(frameHeader), at + static_cast<off_t>(kWalFrameHeaderBytes));
  }

  const std::filesystem::path copy = readersCopyPath(file);
  FileDescriptor target(::open(copy.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!target) return Status::fromErrno(errno, "open " + copy.string());
  if (Status s = checkOwnFile(target, copy); !s) return s;
  unsigned char copyPageSize[2];
  if (Status s = readAll(target.get(), copy.string(), copyPageSize, 2, kPageSizeOffset); !s) {
    return s;
  }
  if (pageSizeAt(copyPageSize) != pageSize) {
    return Status::error(win32::kRegistryCorrupt, copy.string() + " has another page size");
  }
  if (Status s = markWriting(); !s) return s;
  std::vector<unsigned char> page(pageSize);
  for (const auto& [number, from] : pages) {
    if (number == 0 || number > pageCount) continue;  // cut off by the commit
    if (Status s = readAll(wal.get(), log, page.data(), pageSize, from); !s) return s;
    if (number == 1) page[kFormatVersionOffset] = page[kFormatVersionOffset + 1] = 1;
    if (Status s = writeAllAt(target.get(), page.data(), pageSize,
                              static_cast<off_t>(number - 1) * static_cast<off_t>(pageSize),
                              copy.string());
        !s) {
      return s;
    }
  }
  const off_t length = static_cast<off_t>(pageCount) * static_cast<off_t>(pageSize);
  struct stat st {};
  if (::fstat(target.get(), &st) == 0 && st.st_size != length &&
      ::ftruncate(target.get(), length) != 0) {
    return Status::fromErrno(errno, "cut " + copy.string() + " to its pages");
  }
  return markPublished();
}

Status Hive::Impl::copyWhole() {
  const std::filesystem::path copy = readersCopyPath(file);
  // The committed store, page by page (so that the ids of keys the readers hold stay valid in
  // the copy), in memory first: the copy takes it in place, or a new copy when its readers
  // changed.
  Connection image;
  int rc =
      sqlite::openConnection(":memory:", &image.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (rc != SQLITE_OK) return sqlite::sqliteError(image.db, rc, "copy " + describe(), kErrorCodes);
  sqlite3_backup* backup = sqlite3_backup_init(image.db, "main", conn.db, "main");
  if (backup == nullptr) {
    return sqlite::sqliteError(image.db, sqlite3_errcode(image.db), "copy " + describe(),
                               kErrorCodes);
  }
  rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE)
    return sqlite::sqliteError(image.db, rc, "copy " + describe(), kErrorCodes);
  sqlite3_int64 size = 0;
  std::unique_ptr<unsigned char, decltype(&sqlite3_free)> bytes(
      sqlite3_serialize(image.db, "main", &size, 0), &sqlite3_free);
  if (!bytes) return Status::error(win32::kNotEnoughMemory, "copy " + describe());
  if (size > kFormatVersionOffset + 1) {
    bytes.get()[kFormatVersionOffset] = bytes.get()[kFormatVersionOffset + 1] = 1;
  }

  FileDescriptor target(::open(copy.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!target && errno != ENOENT) return Status::fromErrno(errno, "open " + copy.string());
  struct stat copyStat {};
  struct stat generation {};
  if (::fstat(generationFile.get(), &generation) != 0) {
    return Status::fromErrno(errno, "inspect " + readersGenerationPath(file).string());
  }
  const bool isKept = target && checkOwnFile(target, copy) &&
                      ::fstat(target.get(), &copyStat) == 0 && hasCopyAccess(copyStat) &&
                      hasCopyAccess(generation);
  if (!isKept) return replaceCopy(bytes.get(), static_cast<std::size_t>(size));

  // From here on the copy may be torn: readers wait.
  if (Status s = markWriting(); !s) return s;
  if (Status s =
          writeAllAt(target.get(), bytes.get(), static_cast<std::size_t>(size), 0, copy.string());
      !s) {
    return s;
  }
  if (::ftruncate(target.get(), static_cast<off_t>(size)) != 0) {
    return Status::fromErrno(errno, "cut " + copy.string() + " to its pages");
  }
  return markPublished();
}

Status Hive::Impl::replaceCopy(const unsigned char* bytes, std::size_t size) {
  // Readers the copy no longer has (a group changed, root's own included) may hold the old
  // files open: the copy and its generation file are made anew, and the old ones never written
  // again.
  const std::filesystem::path copy = readersCopyPath(file);
  auto made = ReplacementFile::create(copy, copyMode(), copyGroup());
  if (!made) return made.status();
  if (Status s = writeAllAt(made->fd().get(), bytes, size, 0, made->temporaryPath().string()); !s) {
    return s;
  }
  struct stat generation {};
  if (::fstat(generationFile.get(), &generation) != 0) {
    return Status::fromErrno(errno, "inspect " + readersGenerationPath(file).string());
  }
  if (hasCopyAccess(generation)) {
    if (Status s = made->moveInPlace(); !s) return s;
    return markPublished();
  }
  Generation next = generationState;
  next.sequence += next.sequence % 2 != 0 ? 1 : 2;
  next.isPending = 0;
  next.boot = bootId();
  auto count = ReplacementFile::create(readersGenerationPath(file), copyMode(), copyGroup());
  if (!count) return count.status();
  if (Status s =
          writeAllAt(count->fd().get(), &next, sizeof next, 0, count->temporaryPath().string());
      !s) {
    return s;
  }
  // The copy first: a reader who reads the new count then finds the new copy.
  if (Status s = made->moveInPlace(); !s) return s;
  if (Status s = count->moveInPlace(); !s) return s;
  generationFile = count->takeDescriptor();
  generationState = next;
  return Status::ok();
}

void Hive::Impl::removeLeftovers() {
  // Files a writer killed before their rename left: new copies, generation files and live
  // files, and the copies earlier versions published by rename. Only the turn's holder makes
  // them.
  const std::string prefixes[] = {replacementPrefix(readersCopyPath(file)),
                                  replacementPrefix(readersGenerationPath(file)),
                                  replacementPrefix(file)};
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) return;  // the next writer's open tries again
  for (struct dirent* entry; (entry = ::readdir(folder)) != nullptr;) {
    const std::string_view name = entry->d_name;
    if (std::none_of(std::begin(prefixes), std::end(prefixes),
                     [&](const std::string& prefix) { return name.rfind(prefix, 0) == 0; })) {
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      (void)::unlinkat(::dirfd(folder), entry->d_name, 0);  // gone either way for the next one
    }
  }
  ::closedir(folder);
}

Status Hive::Impl::publishCommitted(bool isCommitted) {
  auto failed = [&](const Status& why) {
    return Status::error(win32::kRegistryIoFailed,
                         "the change is stored, but the copy other users read (" +
                             readersCopyPath(file).string() +
                             ") is not up to date: " + why.message());
  };
  Status s = Status::ok();
  if (!isCommitted) {
    // Rolled back: the copy still shows what is committed, unless an earlier publish broke off.
    if (!isCopyBehind) s = markPublished();
  } else if (copyHolds > 0) {
    isPublishPending = true;  // the pending mark stays: whoever publishes next copies it whole
  } else if (walFrames <= 0 && !isCopyBehind) {
    s = markPublished();  // nothing a reader sees changed
  } else {
    s = copyChangedPages();
    if (!s) s = copyWhole();
    if (s && walFrames >= kCheckpointFrames) {
      // The automatic checkpoint this hook replaces; a busy log is checkpointed by a later one.
      (void)sqlite3_wal_checkpoint_v2(conn.db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
  }
  walFrames = 0;
  releasePublishTurn();
  return s || !isCommitted ? s : failed(s);
}

Status Hive::Impl::publishCopy() {
  if (!publishesCopy()) return Status::ok();
  if (copyHolds > 0) {
    isPublishPending = true;
    return Status::ok();
  }
  if (Status s = takePublishTurn(); !s) return s;
  removeLeftovers();
  Status s = isCopyBehind ? copyWhole() : Status::ok();
  releasePublishTurn();
  if (s) return s;
  return Status::error(win32::kRegistryIoFailed, "the copy other users read (" +
                                                     readersCopyPath(file).string() +
                                                     ") is not up to date: " + s.message());
}

Status Hive::Impl::publishWhole() {
  if (!publishesCopy()) return Status::ok();
  if (Status s = takePublishTurn(); !s) return s;
  Status s = copyWhole();
  releasePublishTurn();
  return s;
}

int Hive::Impl::onWalCommit(void* impl, sqlite3*, const char*, int frames) {
  static_cast<Hive::Impl*>(impl)->walFrames = frames;
  return SQLITE_OK;
}

}  // namespace platform::registry
