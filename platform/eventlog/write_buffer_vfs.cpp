#include "platform/eventlog/write_buffer_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace platform::eventlog {
namespace {

// Bytes 4-7 of a frame header (big-endian) are non-zero only in a commit frame.
// About one batch of records; a larger transaction is written in steps of this.
constexpr std::size_t kBufferCapacity = 256 << 10;
// The unix VFS writes less than 128 KiB per call.
constexpr std::size_t kLargestWrite = 124 << 10;

// Contiguous writes of one connection to its write-ahead log, not yet made. Other connections
// and processes read a frame only once the write-ahead index, which SQLite updates after the
// commit frame's write returns, names it; so the commit frame writes everything before it, and a
// failure to write reaches SQLite as the failure of that write, which fails the transaction.
//
// Only the write-ahead log: the pages a checkpoint copies into the log file must be written in
// the calls that copy them. When a reader's snapshot stops a checkpoint short of the log's end,
// SQLite neither syncs nor truncates the file afterwards and records the pages as moved anyway,
// so no later call could report their loss.
struct WriteBuffer {
  std::vector<unsigned char> bytes;
  sqlite3_int64 start = 0;     // file offset of bytes[0]
  bool pageExpected = false;   // the last append was a frame header
  bool commitPending = false;  // ... of a commit frame

  sqlite3_int64 end() const { return start + static_cast<sqlite3_int64>(bytes.size()); }
};

// SQLite allocates szOsFile bytes per open file: this record, then the real VFS's file.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  WriteBuffer* buffer;  // the write-ahead log only; owned
};

constexpr std::size_t kRealOffset = (sizeof(File) + alignof(std::max_align_t) - 1) /
                                    alignof(std::max_align_t) * alignof(std::max_align_t);

sqlite3_vfs* realVfs = nullptr;

File& self(sqlite3_file* file) { return *reinterpret_cast<File*>(file); }
sqlite3_file* real(sqlite3_file* file) { return self(file).real; }

int writeThrough(File& f, const void* data, int amount, sqlite3_int64 offset) {
  return f.real->pMethods->xWrite(f.real, data, amount, offset);
}

int flush(File& f) {
  WriteBuffer& b = *f.buffer;
  int rc = SQLITE_OK;
  for (std::size_t done = 0; done < b.bytes.size() && rc == SQLITE_OK; done += kLargestWrite) {
    const std::size_t n = std::min(kLargestWrite, b.bytes.size() - done);
    rc = writeThrough(f, b.bytes.data() + done, static_cast<int>(n),
                      b.start + static_cast<sqlite3_int64>(done));
  }
  // Written or not, these bytes are done with: every caller hands a failure on to SQLite, which
  // then fails the transaction, so no index names them.
  b.bytes.clear();
  b.pageExpected = false;
  b.commitPending = false;
  return rc;
}

int flushBuffer(sqlite3_file* file) {
  File& f = self(file);
  return f.buffer != nullptr ? flush(f) : SQLITE_OK;
}

void append(WriteBuffer& b, const void* data, int amount, sqlite3_int64 offset) {
  if (b.bytes.empty()) b.start = offset;
  const std::size_t used = b.bytes.size();
  b.bytes.resize(used + static_cast<std::size_t>(amount));
  std::memcpy(b.bytes.data() + used, data, static_cast<std::size_t>(amount));
}

// An append to the write-ahead log, which must be the next byte after the buffer.
int appendToLog(File& f, const void* data, int amount, sqlite3_int64 offset) {
  WriteBuffer& b = *f.buffer;
  if (b.pageExpected) {
    append(b, data, amount, offset);
    b.pageExpected = false;
    return b.commitPending ? flush(f) : SQLITE_OK;
  }
  if (amount == kWalFrameHeaderBytes) {
    append(b, data, amount, offset);
    b.pageExpected = true;
    b.commitPending = bigEndian32(static_cast<const unsigned char*>(data) + 4) != 0;
    return SQLITE_OK;
  }
  if (amount == kWalHeaderBytes && offset == 0 && b.bytes.empty()) {
    append(b, data, amount, offset);
    return SQLITE_OK;
  }
  // Not a frame as this buffer knows them: it goes straight through, after what is buffered.
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return writeThrough(f, data, amount, offset);
}

int fileWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  File& f = self(file);
  if (f.buffer == nullptr || static_cast<std::size_t>(amount) > kBufferCapacity) {
    if (int rc = flushBuffer(file); rc != SQLITE_OK) return rc;
    return writeThrough(f, data, amount, offset);
  }
  WriteBuffer& b = *f.buffer;
  if (!b.bytes.empty() && offset >= b.start && offset + amount <= b.end()) {
    // Bytes of this transaction or checkpoint written again.
    std::memcpy(b.bytes.data() + (offset - b.start), data, static_cast<std::size_t>(amount));
    return SQLITE_OK;
  }
  if (!b.bytes.empty() && offset != b.end()) {
    // A write elsewhere in the log (a frame of an earlier step of a large transaction) goes
    // straight through.
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    return writeThrough(f, data, amount, offset);
  }
  if (b.bytes.size() + static_cast<std::size_t>(amount) > kBufferCapacity) {
    const bool pageExpected = b.pageExpected;
    const bool commitPending = b.commitPending;
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    b.pageExpected = pageExpected;
    b.commitPending = commitPending;
  }
  return appendToLog(f, data, amount, offset);
}

int fileClose(sqlite3_file* file) {
  File& f = self(file);
  const int flushed = flushBuffer(file);
  const int rc = f.real->pMethods->xClose(f.real);
  delete f.buffer;
  f.buffer = nullptr;
  return flushed != SQLITE_OK ? flushed : rc;
}

// Whatever looks at or changes the file first writes what the buffer holds, in a call whose
// failure SQLite sees. The write-ahead log gets no lock, shared-memory or fetch calls (those go
// to the log file), and a file control's result may be ignored: they write nothing first.
int fileRead(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  if (int rc = flushBuffer(file); rc != SQLITE_OK) return rc;
  return real(file)->pMethods->xRead(real(file), data, amount, offset);
}
int fileTruncate(sqlite3_file* file, sqlite3_int64 size) {
  if (int rc = flushBuffer(file); rc != SQLITE_OK) return rc;
  return real(file)->pMethods->xTruncate(real(file), size);
}
int fileSync(sqlite3_file* file, int flags) {
  if (int rc = flushBuffer(file); rc != SQLITE_OK) return rc;
  return real(file)->pMethods->xSync(real(file), flags);
}
int fileSize(sqlite3_file* file, sqlite3_int64* size) {
  if (int rc = flushBuffer(file); rc != SQLITE_OK) return rc;
  return real(file)->pMethods->xFileSize(real(file), size);
}
int fileLock(sqlite3_file* file, int level) {
  return real(file)->pMethods->xLock(real(file), level);
}
int fileUnlock(sqlite3_file* file, int level) {
  return real(file)->pMethods->xUnlock(real(file), level);
}
int fileCheckReservedLock(sqlite3_file* file, int* out) {
  return real(file)->pMethods->xCheckReservedLock(real(file), out);
}
int fileControl(sqlite3_file* file, int op, void* arg) {
  return real(file)->pMethods->xFileControl(real(file), op, arg);
}
int fileSectorSize(sqlite3_file* file) { return real(file)->pMethods->xSectorSize(real(file)); }
int fileDeviceCharacteristics(sqlite3_file* file) {
  return real(file)->pMethods->xDeviceCharacteristics(real(file));
}
// The slot of the write-ahead log's write lock among the -shm file's locks.
constexpr int kWriteLockSlot = 0;

int fileShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  sqlite3_file* shm = real(file);
  const int rc = shm->pMethods->xShmMap(shm, region, size, extend, out);
  if (rc != SQLITE_OK || *out != nullptr || region != 0 || extend != 0) return rc;
  // The index of the write-ahead log is not built yet: this connection is the first of its
  // process and no other process has the log open. Building it needs the write lock; while
  // another process holds that lock (a writer that builds it, or a reader of the readers' group
  // that locks bytes at will), SQLite would retry for about ten seconds without the busy handler
  // and then fail with "locking protocol". Saying that a rebuild runs hands the wait to the
  // writer's busy handler instead, which gives up after its bound.
  if (shm->pMethods->xShmLock(shm, kWriteLockSlot, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE) !=
      SQLITE_OK) {
    return SQLITE_BUSY_RECOVERY;
  }
  (void)shm->pMethods->xShmLock(shm, kWriteLockSlot, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
  return SQLITE_OK;
}
int fileShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return real(file)->pMethods->xShmLock(real(file), offset, n, flags);
}
void fileShmBarrier(sqlite3_file* file) { real(file)->pMethods->xShmBarrier(real(file)); }
int fileShmUnmap(sqlite3_file* file, int deleteFlag) {
  return real(file)->pMethods->xShmUnmap(real(file), deleteFlag);
}
int fileFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return real(file)->pMethods->xFetch(real(file), offset, amount, out);
}
int fileUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return real(file)->pMethods->xUnfetch(real(file), offset, page);
}

// Version 3 methods where the real file has them, else the version it has: SQLite then does
// not call what the real file lacks.
const sqlite3_io_methods* methodsFor(int version) {
  static const sqlite3_io_methods byVersion[3] = {
      {1, fileClose, fileRead, fileWrite, fileTruncate, fileSync, fileSize, fileLock, fileUnlock,
       fileCheckReservedLock, fileControl, fileSectorSize, fileDeviceCharacteristics, nullptr,
       nullptr, nullptr, nullptr, nullptr, nullptr},
      {2, fileClose, fileRead, fileWrite, fileTruncate, fileSync, fileSize, fileLock, fileUnlock,
       fileCheckReservedLock, fileControl, fileSectorSize, fileDeviceCharacteristics, fileShmMap,
       fileShmLock, fileShmBarrier, fileShmUnmap, nullptr, nullptr},
      {3, fileClose, fileRead, fileWrite, fileTruncate, fileSync, fileSize, fileLock, fileUnlock,
       fileCheckReservedLock, fileControl, fileSectorSize, fileDeviceCharacteristics, fileShmMap,
       fileShmLock, fileShmBarrier, fileShmUnmap, fileFetch, fileUnfetch},
  };
  return &byVersion[std::clamp(version, 1, 3) - 1];
}

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* f = new (file) File{};
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  std::memset(f->real, 0, static_cast<std::size_t>(realVfs->szOsFile));
  const int rc = realVfs->xOpen(realVfs, name, f->real, flags, outFlags);
  if (rc != SQLITE_OK || f->real->pMethods == nullptr) {
    // SQLite closes only a file that has methods.
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    f->base.pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  if ((flags & SQLITE_OPEN_WAL) != 0) {
    // Without a buffer, writes go straight through.
    f->buffer = new (std::nothrow) WriteBuffer();
  }
  f->base.pMethods = methodsFor(f->real->pMethods->iVersion);
  return SQLITE_OK;
}

// Everything but opening files is the real VFS's.
int vfsDelete(sqlite3_vfs*, const char* name, int syncDir) {
  return realVfs->xDelete(realVfs, name, syncDir);
}
int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return realVfs->xAccess(realVfs, name, flags, out);
}
int vfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return realVfs->xFullPathname(realVfs, name, size, out);
}
void* vfsDlOpen(sqlite3_vfs*, const char* name) { return realVfs->xDlOpen(realVfs, name); }
void vfsDlError(sqlite3_vfs*, int size, char* out) { realVfs->xDlError(realVfs, size, out); }
void (*vfsDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return realVfs->xDlSym(realVfs, handle, symbol);
}
void vfsDlClose(sqlite3_vfs*, void* handle) { realVfs->xDlClose(realVfs, handle); }
int vfsRandomness(sqlite3_vfs*, int size, char* out) {
  return realVfs->xRandomness(realVfs, size, out);
}
int vfsSleep(sqlite3_vfs*, int microseconds) { return realVfs->xSleep(realVfs, microseconds); }
int vfsCurrentTime(sqlite3_vfs*, double* out) { return realVfs->xCurrentTime(realVfs, out); }
int vfsGetLastError(sqlite3_vfs*, int size, char* out) {
  return realVfs->xGetLastError != nullptr ? realVfs->xGetLastError(realVfs, size, out) : 0;
}
int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return realVfs->xCurrentTimeInt64(realVfs, out);
}

}  // namespace

const char* writeBufferVfs() {
  static const char* const name = []() -> const char* {
    realVfs = sqlite3_vfs_find(nullptr);
    // Version 2 at least: the current-time call below is the 64-bit one.
    if (realVfs == nullptr || realVfs->iVersion < 2) return nullptr;
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(kRealOffset) + realVfs->szOsFile;
    vfs.mxPathname = realVfs->mxPathname;
    vfs.zName = "write-buffer";
    vfs.xOpen = vfsOpen;
    vfs.xDelete = vfsDelete;
    vfs.xAccess = vfsAccess;
    vfs.xFullPathname = vfsFullPathname;
    vfs.xDlOpen = vfsDlOpen;
    vfs.xDlError = vfsDlError;
    vfs.xDlSym = vfsDlSym;
    vfs.xDlClose = vfsDlClose;
    vfs.xRandomness = vfsRandomness;
    vfs.xSleep = vfsSleep;
    vfs.xCurrentTime = vfsCurrentTime;
    vfs.xGetLastError = vfsGetLastError;
    vfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
  }();
  return name;
}

}  // namespace platform::eventlog
