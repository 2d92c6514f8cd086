#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/eventlog/event_store.h"
#include "platform/eventlog/write_buffer_vfs.h"

struct sqlite3;

// How a writing connection of the event store keeps its write-ahead log short: the
// checkpointer's thread, the marks it acts at and what it knows of readers that hold the log.
// Internal to event_store.cpp.
namespace platform::eventlog {

// Moves the write-ahead log into the log file on a connection and a thread of its own, so that
// a commit does not wait for it: a writer's commit only wakes it (see onCommit). Started at the
// first wake-up; the destructor lets a checkpoint that runs finish.
class Checkpointer {
 public:
  explicit Checkpointer(std::filesystem::path path) : path_(std::move(path)) {}
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  ~Checkpointer();

  // Any thread.
  void wake() {
    {
      std::scoped_lock lock(mutex_);
      isWanted_ = true;
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    changed_.notify_all();
  }

  std::uint64_t checkpoints() const { return checkpoints_.load(); }
  // The pages the last pass moved when it has ended since the last call (the log then holds
  // only what was committed during it); else 0.
  int takeMovedPages() { return movedPages_.exchange(0); }

  // Runs `body` (the writer's own checkpoint) once no pass of the thread runs, and starts none
  // meanwhile: two checkpoints at once make one of them fail.
  template <typename Body>
  void runAlone(Body&& body) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !isPassing_; });
    isHeld_ = true;
    lock.unlock();
    body();
    lock.lock();
    isHeld_ = false;
    movedPages_ = 0;
    lock.unlock();
    changed_.notify_all();
  }

 private:
  void run(std::stop_token stop);
  // Passive: it takes what the readers and the writers leave it and never waits for them, so a
  // failure (another connection's checkpoint, a file gone) is made good by the next wake-up or
  // by the writer's own checkpoint at the limit.
  // Returns how many pages of the write-ahead log are now in the log file, -1 when it failed.
  int checkpoint();

  const std::filesystem::path path_;
  sqlite3* db_ = nullptr;  // the checkpointer thread's own
  bool isWalOpen_ = false;
  std::atomic<std::uint64_t> checkpoints_{0};
  std::atomic<int> movedPages_{0};
  std::mutex mutex_;
  std::condition_variable_any changed_;
  // Guarded by mutex_, as is starting thread_: a pass is wanted; the thread runs one; the writer
  // runs its own.
  bool isWanted_ = false;
  bool isPassing_ = false;
  bool isHeld_ = false;
  std::jthread thread_;
};

// Where a writing connection checkpoints, in pages of the write-ahead log, and the bound of its
// file. A log's maximum lowers them, so that a small log's side files stay small too.
struct WalPages {
  int checkpoint = static_cast<int>(EventStore::kCheckpointPages);  // the thread moves it
  int writerCheckpoint = static_cast<int>(EventStore::kWriterCheckpointPages);
  int limit = static_cast<int>(EventStore::kWalLimitPages);  // the writer moves it
  int heldLimit = static_cast<int>(EventStore::kWalHeldLimitPages);
  // Past it no write goes in until the log is emptied (see WriteGate).
  std::uint64_t boundBytes = EventStore::kWalBoundBytes;

  // For a log of `maximumBytes` (0: no maximum) of pages of `pageBytes` on a disk of `diskBytes`
  // (0: not known). The bound is at most EventStore::writeAheadLogRoomOn the disk: a write-ahead
  // log that took most of a small disk would leave no room to move it into the log file, and so
  // could never start again, however much room came back.
  static WalPages forMaximum(std::uint64_t maximumBytes, int pageBytes,
                             std::uint64_t diskBytes = 0);
  // The size of the write-ahead log's file at `limit` pages.
  std::uint64_t limitBytes(int pageBytes) const {
    return kWalHeaderBytes + static_cast<std::uint64_t>(limit) *
                                 static_cast<std::uint64_t>(pageBytes + kWalFrameHeaderBytes);
  }
};

// What the writer knows of readers that hold its write-ahead log, learnt from the log's length
// after each commit and from its own checkpoints. A reader's snapshot stops every checkpoint
// short of the log's end, and a reader that stays in its read transaction keeps the log from
// starting again even once everything was moved. While a reader holds it, a checkpoint of the
// writer gains nothing (the thread moves what the readers allow), so the writer leaves the log
// to the thread and looks again once it has grown by `checkpoint` pages.
class WalHold {
 public:
  void setPages(const WalPages& pages) { pages_ = pages; }
  const WalPages& pages() const { return pages_; }

  // After each commit, with the log's length.
  void noteCommit(int pages) {
    if (state_ == State::kMovedAll) {
      // The commit after a checkpoint that moved everything starts the log again, unless a
      // reader still holds it.
      state_ = pages > at_ ? State::kHeld : State::kFree;
    } else if (state_ == State::kHeld && pages < at_) {
      state_ = State::kFree;  // it started again
    }
  }
  // After the writer's own checkpoint of a log of `pages` pages.
  void noteCheckpoint(int pages, bool movedAll) {
    state_ = movedAll ? State::kMovedAll : State::kHeld;
    at_ = pages;
  }
  // After the log was emptied whole.
  void noteEmptied() {
    state_ = State::kFree;
    at_ = 0;
  }

  // Whether the writer leaves the log to the thread at this length.
  bool isHeld(int pages) const { return state_ == State::kHeld && pages < at_ + pages_.checkpoint; }

  // The length at which the writer waits for the thread's pass and moves the log itself. After a
  // hold past the usual limit it does not wait there while the thread catches up (a pass of
  // thousands of pages), but lets the log start again as below the limit, and waits only at the
  // held limit until the log has started again.
  int limit() const {
    return state_ == State::kHeld && at_ >= pages_.limit ? pages_.heldLimit : pages_.limit;
  }

 private:
  enum class State {
    kFree,      // no reader seen holding the log since it last started again
    kMovedAll,  // the writer's checkpoint moved all of it, at_ pages long, before this commit
    kHeld,      // a reader held it at at_ pages
  };
  State state_ = State::kFree;
  int at_ = 0;
  WalPages pages_;
};

// What stands before a writer's next write, learnt from its last ones. Two faults leave a log
// that the writer's commit hook alone would not bring back:
// - A commit that failed (a full disk, a file-size limit) runs no hook, so nothing checkpoints,
//   and a log that cannot grow stays refused even where a checkpoint would let the next commit
//   start it again from its beginning: the next write checkpoints first.
// - A reader that holds its snapshot (or a lock of the write-ahead log) keeps every checkpoint
//   from emptying the log, and so does a second writer process, whose commits keep it from
//   starting again: past WalPages::boundBytes the writer empties the log whole before it writes,
//   waiting up to EventStore::kLockWait, and refuses the write (error 170) while it cannot.
// Used under the store's mutex.
class WriteGate {
 public:
  enum class State {
    kOpen,           // write as usual
    kCheckpointDue,  // the last transaction failed: checkpoint before the next one
    kPastBound,      // the log is past its bound and a reader kept it from being emptied
  };
  State state() const { return state_; }
  void noteFailedWrite() { state_ = State::kCheckpointDue; }
  void noteCheckpointed() {
    if (state_ == State::kCheckpointDue) state_ = State::kOpen;
  }
  void noteEmptied(bool isEmpty) { state_ = isEmpty ? State::kOpen : State::kPastBound; }

 private:
  State state_ = State::kOpen;
};

}  // namespace platform::eventlog
