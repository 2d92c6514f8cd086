#include "platform/eventlog/wal_control.h"

#include <sqlite3.h>

#include <algorithm>

#include "platform/eventlog/write_buffer_vfs.h"
#include "platform/sqlite_statement.h"

namespace platform::eventlog {

Checkpointer::~Checkpointer() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Checkpointer::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (changed_.wait(lock, stop, [this] { return isWanted_ && !isHeld_; })) {
    isWanted_ = false;
    isPassing_ = true;
    lock.unlock();
    if (const int moved = checkpoint(); moved >= 0) {
      ++checkpoints_;
      movedPages_ = moved;
    }
    lock.lock();
    isPassing_ = false;
    changed_.notify_all();
  }
}

int Checkpointer::checkpoint() {
  if (db_ == nullptr) {
    if (sqlite::openConnection(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                               writeBufferVfs()) != SQLITE_OK) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return -1;
    }
    // Never the last connection to go (its store closes after it), but a checkpoint must not
    // remove the write-ahead log that readers of the readers' group cannot create.
    int persistWal = 1;
    (void)sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persistWal);
  }
  // A connection learns that the file is in WAL mode from its first read; until then a
  // checkpoint succeeds without doing anything.
  if (!isWalOpen_) {
    if (sqlite3_exec(db_, "SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      return -1;
    }
    isWalOpen_ = true;
  }
  int logPages = 0;
  int movedPages = 0;
  if (sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, &logPages, &movedPages) !=
      SQLITE_OK) {
    return -1;
  }
  return logPages < 0 ? -1 : movedPages;
}

WalPages WalPages::forMaximum(std::uint64_t maximumBytes, int pageBytes, std::uint64_t diskBytes) {
  WalPages pages;
  if (pageBytes <= 0) return pages;
  std::uint64_t bound =
      maximumBytes == 0
          ? EventStore::kWalBoundBytes
          : std::clamp<std::uint64_t>(4 * maximumBytes, EventStore::kSmallestWalBoundBytes,
                                      EventStore::kWalBoundBytes);
  if (diskBytes > 0) bound = std::min(bound, EventStore::writeAheadLogRoomOn(diskBytes));
  if (maximumBytes == 0 && bound == EventStore::kWalBoundBytes) return pages;
  pages.boundBytes = bound;
  // The marks stay well inside the bound, so that only a reader's hold ever reaches it. A
  // checkpoint syncs both files, so they are not made smaller than that: a small log's writes
  // would mostly wait for the disk.
  const auto boundPages = static_cast<int>(
      pages.boundBytes / static_cast<std::uint64_t>(pageBytes + kWalFrameHeaderBytes));
  pages.limit = std::min(pages.limit, boundPages / 2);
  pages.heldLimit = std::min(pages.heldLimit, boundPages);
  pages.checkpoint = std::min(pages.checkpoint, pages.limit / 4);
  pages.writerCheckpoint = std::min(pages.writerCheckpoint, pages.checkpoint / 4);
  return pages;
}

}  // namespace platform::eventlog
