#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/thread_wrapper.h"
#include "platform/free_memory.h"
#include "servicecore/completed_item_list.h"
#include "servicecore/file_based_xml_buffer.h"
#include "servicecore/logging.h"
#include "servicecore/logging_file.h"
#include "servicecore/network_services_timing.h"
#include "servicecore/queue_manager.h"
#include "servicecore/text_utilities.h"

namespace brellix::corvane {

// The event-log worker of a listener: takes the queued items addressed to the listener's
// event-log output (its receiver id) and has each one written, then marks it completed for the
// output. While it runs, the output is entered with the XML buffer as the taking output of its
// kind, so that its overdue items, and buffered items of earlier runs, come back to it.
//
// It sleeps until an append to the queue (or the queue manager's cycle) wakes it, then takes what
// has queued since its last look as one batch (at most kMaxBatch items): with batch hooks, every
// item's record is collected and the batch sealed and written in one transaction, so the batch is
// whatever arrived while the previous one was written, or within kHandOverInterval of its hand-over
// when that is longer. The writing runs on a second thread of the worker's, which writes the
// batches handed over one after another, so records reach the store in queue order, while the
// worker collects the next batch (up to kBatchesInFlight batches wait for it or are written
// meanwhile). Items are marked completed only once their batch has committed. A batch that fails is
// written again item by item, and so are the batches handed over after it, which the writer then
// leaves unwritten: one bad record never holds back the others, and the order holds; an item whose
// record still cannot be written stays pending, is tried again later and at its deadline goes to
// the output's buffer file. While the buffer keeps the log's last room for the records in its files
// (FileBasedXmlBuffer::isLogRoomKept), a look takes only records read back, whose files give their
// room back once stored. A look that ends with the store refusing (busy or failing) spills every
// item waiting for the output to its buffer file at once (QueueManager::spill), so that a crash
// while the store refuses loses at most what arrived during the last look: a look waits at most
// the store's lock wait (1 s) and the buffer writer writes within a second, so a record received
// then is in the buffer file within about 3 seconds. Meanwhile nothing is read back for the output,
// except every kProbeInterval when nothing is left for it to try: what is read back then shows
// whether the store takes writes again. An item is tried once per look: when several
// items in a row fail on their own, the store itself is failing, and when the store answers that it
// takes no writes now (busy), the look ends at that item so that order holds; the worker tries
// again after a quarter second (kBusyPause) for a busy store and after a second (kRetryInterval)
// for a failing one, as it does when nothing is left for it while the queue is not empty. A stop
// waits for the batches handed over and leaves the rest queued, unless the owner asked for a final
// write (writeQueuedAtStop): unless the store refused its last look, the worker then tries every
// item queued for it once before it ends (a busy store again, and all of it within kFinalBusyWait
// of that call while the store is busy), and leaves queued, for the buffer files, only what the
// store would not take.
//
// Threads: the owner starts and stops it (ThreadWrapper); `process` and the hooks run on the
// worker thread, except the writes that `seal` returns, which run on the worker's batch writer.
template <typename Item>
class ThreadEventLog : public ThreadWrapper {
 public:
  // Writes one item's record (or, inside a batch, hands it to the batch); false when it could
  // not be.
  using Process = std::function<bool(const Item&)>;
  // What the write of a sealed batch stored: all of it when it committed, else its first
  // `stored` records (a log commits all or none; a relay to the service manager stores one record
  // at a time, up to its first refusal). A bare bool is a commit of all or none.
  // `repeats` holds the identities of the stored records that the log answered as stored
  // already.
  struct Written {
    bool isCommitted = false;
    std::size_t stored = 0;
    std::vector<platform::eventlog::RecordIdentity> repeats;
    Written() = default;
    // Implicit: a hook whose store commits all or none answers with a bool.
    Written(bool committed) : isCommitted(committed) {}
    Written(bool committed, std::size_t storedRecords,
            std::vector<platform::eventlog::RecordIdentity> repeated = {})
        : isCommitted(committed), stored(storedRecords), repeats(std::move(repeated)) {}
  };
  // Writes a sealed batch in one transaction where the store can; what it stored.
  using BatchWrite = std::function<Written()>;
  // Opens a batch; closes the open batch and returns its write; drops the open batch; whether the
  // last write that failed was refused because the store takes no writes now (optional); whether
  // the log answered the record the worker's thread wrote last outside a batch as stored already,
  // forgetting it (optional).
  struct BatchHooks {
    std::function<bool()> begin;
    std::function<BatchWrite()> seal;
    std::function<void()> discard;
    std::function<bool()> isBusy = {};
    std::function<bool()> takeRepeat = {};
  };

  // The batches of one event-log writer (see Logging::beginBatch and sealBatch).
  static BatchHooks batchesOf(logging::Logging& writer) {
    return {[&writer] { return writer.beginBatch(); },
            [&writer]() -> BatchWrite {
              // std::function wants a copyable callable; the batch itself is move-only.
              auto batch = std::make_shared<logging::Logging::SealedBatch>(writer.sealBatch());
              return [&writer, batch] {
                std::size_t stored = 0;
                std::vector<platform::eventlog::RecordIdentity> repeats;
                const bool isCommitted = writer.writeBatch(*batch, &stored, &repeats);
                return Written(isCommitted, stored, std::move(repeats));
              };
            },
            [&writer] { writer.discardBatch(); },
            [&writer] { return writer.lastStatus().code() == platform::win32::kBusy; },
            [&writer] { return writer.takeAnsweredAsStored(); }};
  }

  static constexpr std::chrono::seconds kRetryInterval{1};
  static constexpr std::size_t kMaxBatch = 1024;
  // Batches handed to the writer and not finished while the worker collects the next one: the
  // writer does not wait for the worker after a commit that took long, such as one that moved
  // the write-ahead log into the store.
  static constexpr std::size_t kBatchesInFlight = 2;
  // The least time between two hand-overs while fewer than kMaxBatch items are queued. A steady
  // load below the store's speed otherwise makes batches of what arrived during one commit, a few
  // dozen items, and each commit's fixed cost (locks, the write-ahead log's pages) then outweighs
  // its records; spaced out, a batch holds a millisecond's worth. An item waits at most this much
  // longer, and the first after a quiet spell not at all.
  static constexpr std::chrono::microseconds kHandOverInterval{1000};
  static constexpr int kMaxFailuresInARow = 3;
  // How long the final write waits for a busy store before it leaves the rest to the buffer.
  static constexpr std::chrono::seconds kFinalBusyWait{2};

  ThreadEventLog(std::shared_ptr<QueueManager> queueManager, ReceiverId receiver, Process process,
                 logging::LoggingFile* fileLogger, std::string component, BatchHooks batch = {})
      : queueManager_(std::move(queueManager)),
        receiver_(receiver),
        process_(std::move(process)),
        batch_(std::move(batch)),
        fileLogger_(fileLogger),
        component_(std::move(component)) {}

  ~ThreadEventLog() override {
    if (!stop()) waitForEnd();
  }

  const ReceiverId& receiver() const { return receiver_; }

  // The listener stops: the worker writes what is queued for it before it ends, for at most
  // kFinalBusyWait from this call (a write under way when it passes still ends, within the
  // store's lock wait). Call before stop(); any thread.
  void writeQueuedAtStop() {
    finalGiveUp_ = (std::chrono::steady_clock::now() + timing::scaled(kFinalBusyWait))
                       .time_since_epoch()
                       .count();
    isWritingQueuedAtStop_ = true;
  }

  static constexpr ItemKind kind() {
    if constexpr (std::is_same_v<Item, brellix::snmp::SnmpTrap>) return ItemKind::SnmpTrap;
    if constexpr (std::is_same_v<Item, brellix::syslog::SyslogMessage>)
      return ItemKind::SyslogMessage;
    return ItemKind::ArpUpdate;
  }

 protected:
  void doWork() override {
    log(2, "Thread starting.");
    const boost::uuids::uuid signalId = newUuid();
    queueManager_->addSignalSubscriber(signalId, [this] { signal(); });
    queueManager_->buffer().enterEventLogOutput(kind(), receiver_);
    {
      std::unique_ptr<BatchWriter> writer;
      if (batch_.begin) writer = std::make_unique<BatchWriter>();
      while (!isStopRequested()) {
        // Appends to the queue and the manager's cycles wake the worker; the wake-up is kept
        // until the next wait, so an append between the look and the wait is not missed.
        if (queueManager_->queueSize(kind()) == 0) {
          // After a burst the records this thread built for it are free.
          if (std::exchange(takenSinceRelease_, 0) >= QueueManager::kReleaseMemoryAfter) {
            platform::releaseFreedMemory();
          }
          if (!isSpilling_) {
            waitForSignal(std::chrono::hours(1));
          } else {
            waitForSignal(timing::scaled(kProbeInterval));
            probeWhileSpilling();
          }
          continue;
        }
        const std::size_t writtenBefore = writtenCount_;
        const Drained drained = drain(writer.get());
        if (drained != Drained::Done) {
          spillWhileRefused();
        } else if (isSpilling_ && writtenCount_ == writtenBefore) {
          probeWhileSpilling();
        } else if (isSpilling_) {
          isSpilling_ = false;
          log(1, "The event log takes records again");
          // What was spilled comes back now (the monitor is woken), not at its next pass.
          queueManager_->buffer().enterEventLogOutput(kind(), receiver_);
        }
        if (drained == Drained::Busy) {
          // Appends would wake the worker at once; a busy store is asked again after a pause.
          const auto resume = std::chrono::steady_clock::now() + timing::scaled(kBusyPause);
          while (!isStopRequested()) {
            const auto left = resume - std::chrono::steady_clock::now();
            if (left <= left.zero()) break;
            waitForSignal(std::chrono::ceil<std::chrono::milliseconds>(left));
          }
          continue;
        }
        if (!isStopRequested()) waitForSignal(timing::scaled(kRetryInterval));
      }
      // A store that refused the last look is not waited for again: what is queued goes to the
      // buffer file in the queue's final pass, so a stop under a held log takes no longer for a
      // longer queue.
      if (isWritingQueuedAtStop_ && !isSpilling_) {
        isFinalWrite_ = true;
        // Each pass tries every item once; only a busy store is waited for, briefly: the whole
        // final write shares one budget counted from the stop, so a store that is held costs
        // the stop no more than that.
        while (drain(writer.get()) == Drained::Busy && !isFinalWriteOver()) {
          std::this_thread::sleep_for(timing::scaled(kBusyPause));
        }
      }
    }
    queueManager_->buffer().leaveEventLogOutput(receiver_);
    queueManager_->removeSignalSubscriber(signalId);
    log(2, "Thread exited.");
  }

 private:
  // How a look at the queue ended: nothing left to try, the store busy, or failing.
  enum class Drained { Done, Busy, Failing };
  static constexpr std::chrono::milliseconds kBusyPause{250};
  // How often records spilled while the store refused are read back to try the store again.
  static constexpr std::chrono::seconds kProbeInterval{5};

  // Runs the writes of sealed batches, one at a time and in the order handed over, on a thread
  // of its own. Owned by the worker thread, the only one that calls it; the destructor lets the
  // writes handed over finish.
  class BatchWriter {
   public:
    BatchWriter() : thread_([this](std::stop_token stop) { run(stop); }) {}
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;

    // Hands a write over behind the ones before it.
    void submit(BatchWrite write) {
      {
        std::scoped_lock lock(mutex_);
        writes_.emplace_back().write = std::move(write);
      }
      changed_.notify_all();
    }

    // Waits for the oldest write handed over and not waited for yet; what it stored. `error` gets
    // the text of an exception it threw. Once a write has not committed, the writes handed over
    // after it are not run (nothing stored) until each of them has been waited for, so that the
    // worker writes their items again in queue order.
    Written wait(std::string& error) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return writes_.front().isDone; });
      Write done = std::move(writes_.front());
      writes_.pop_front();
      --started_;
      if (writes_.empty()) isFailing_ = false;
      lock.unlock();
      error = std::move(done.error);
      return done.written;
    }

   private:
    struct Write {
      BatchWrite write;
      bool isDone = false;
      Written written;
      std::string error;
    };

    void run(std::stop_token stop) {
      std::unique_lock lock(mutex_);
      // Writes handed over are run even when the stop has come meanwhile.
      while (changed_.wait(lock, stop, [this] { return started_ < writes_.size(); })) {
        // Writes only leave the front once done, so this one stays at its place meanwhile.
        Write& next = writes_[started_++];
        BatchWrite write = std::exchange(next.write, {});
        const bool isDropped = isFailing_;
        lock.unlock();
        Written written;
        std::string error;
        if (!isDropped) {
          try {
            written = write();
          } catch (const std::exception& e) {
            error = e.what();
          }
        }
        write = {};  // the batch goes with its write, outside the lock
        lock.lock();
        Write& done = writes_[started_ - 1];
        done.isDone = true;
        done.written = written;
        done.error = std::move(error);
        if (!written.isCommitted) isFailing_ = true;
        changed_.notify_all();
      }
    }

    std::mutex mutex_;
    std::condition_variable_any changed_;
    // Guarded by mutex_: the writes handed over and not waited for, in order; how many of them
    // the thread has started; whether one of them did not commit.
    std::deque<Write> writes_;
    std::size_t started_ = 0;
    bool isFailing_ = false;
    std::jthread thread_;  // last: it starts once the state above exists and stops first
  };

  // Writes batches while there are items for the receiver that were not tried in this look and
  // the store takes them.
  Drained drain(BatchWriter* writer) {
    // The items of each batch handed to the writer and not waited for, oldest first.
    std::deque<std::vector<std::shared_ptr<Item>>> writing;
    failed_.clear();
    Drained drained = Drained::Done;
    while (!isHalted()) {
      if (writer != nullptr) paceHandOver();
      // Without batches one item at a time (past those that failed), so a slow write holds no
      // other item back from the buffer at its deadline. While the log's last room is kept for
      // the records in buffer files on its disk, only those go: each file stored gives its
      // room back, which records that were never kept would take for good.
      std::vector<std::shared_ptr<Item>> items = queueManager_->template getNextBatch<Item>(
          receiver_, writer ? kMaxBatch : 1 + failed_.size(),
          queueManager_->buffer().isLogRoomKept());
      if (items.empty()) break;
      takenSinceRelease_ += items.size();
      // Items of the batches being written are still pending until they commit, so the queue
      // hands them out again; they are not written twice. Nor is an item that failed in this
      // look: it is tried again at the next.
      dropWriting(items, writing);
      std::erase_if(items, [this](const auto& item) { return failed_.contains(item.get()); });
      if (items.empty()) {
        if (writing.empty()) break;
        drained = finishAll(writer, writing);
        if (drained != Drained::Done) return drained;
        continue;
      }
      BatchWrite write = collect(items);
      if (write) {
        writer->submit(std::move(write));
        lastHandOver_ = std::chrono::steady_clock::now();
        writing.push_back(std::move(items));
        // The writer keeps the next batch while this one is collected.
        while (writing.size() > kBatchesInFlight) {
          drained = finishOldest(writer, writing);
          if (drained != Drained::Done) return drained;
        }
        continue;
      }
      drained = finishAll(writer, writing);
      if (drained == Drained::Done) drained = writeEach(items);
      if (drained != Drained::Done) return drained;
    }
    // The next look tries again what it could not write.
    const Drained last = finishAll(writer, writing);
    return last == Drained::Busy ? last : drained;
  }

  // Waits until kHandOverInterval has passed since the last hand-over, unless a full batch is
  // queued.
  void paceHandOver() {
    const auto due = lastHandOver_ + kHandOverInterval;
    const auto now = std::chrono::steady_clock::now();
    if (now < due && queueManager_->queueSize(kind()) < kMaxBatch) {
      std::this_thread::sleep_for(due - now);
    }
  }

  // Waits for the oldest batch of `writing` and marks its items completed once it committed.
  // When it did not, the items it stored are completed and the batches after it were not run:
  // every other item of them all is written one by one, in queue order.
  Drained finishOldest(BatchWriter* writer,
                       std::deque<std::vector<std::shared_ptr<Item>>>& writing) {
    std::string error;
    const Written outcome = writer->wait(error);
    std::vector<std::shared_ptr<Item>> written = std::move(writing.front());
    writing.pop_front();
    noteRepeats(written, outcome.repeats);
    if (outcome.isCommitted) {
      complete(written);
      return Drained::Done;
    }
    // Stored before the refusal: written again, they would be in the log twice.
    const auto stored = static_cast<std::ptrdiff_t>(std::min(outcome.stored, written.size()));
    complete({written.begin(), written.begin() + stored});
    written.erase(written.begin(), written.begin() + stored);
    for (auto& later : writing) {
      std::string ignored;
      (void)writer->wait(ignored);
      written.insert(written.end(), later.begin(), later.end());
    }
    writing.clear();
    return writeAgain(written, error);
  }

  Drained finishAll(BatchWriter* writer, std::deque<std::vector<std::shared_ptr<Item>>>& writing) {
    while (!writing.empty()) {
      if (const Drained drained = finishOldest(writer, writing); drained != Drained::Done) {
        // The batches after it were waited for and their items are pending again.
        return drained;
      }
    }
    return Drained::Done;
  }

  static void dropWriting(std::vector<std::shared_ptr<Item>>& items,
                          const std::deque<std::vector<std::shared_ptr<Item>>>& writing) {
    if (writing.empty()) return;
    // Both lists are in queue order, and the queue resumes where the receiver last looked: the
    // last item being written comes first, and nothing after it is being written.
    if (items.front() == writing.back().back()) {
      items.erase(items.begin());
      return;
    }
    std::unordered_set<const Item*> isWriting;
    for (const auto& batch : writing) {
      for (const auto& item : batch) isWriting.insert(item.get());
    }
    std::erase_if(items, [&](const auto& item) { return isWriting.contains(item.get()); });
  }

  // The records of `items` as one sealed batch; no write when the batch could not be collected
  // (it is dropped) or is not worth one.
  BatchWrite collect(const std::vector<std::shared_ptr<Item>>& items) {
    if (items.size() < 2 || !batch_.begin || !batch_.begin()) return {};
    for (const auto& item : items) {
      if (!write(*item)) {
        batch_.discard();
        return {};
      }
    }
    return batch_.seal();
  }

  // Tells the items of a written batch whose records the log answered as stored already (the
  // records of `repeats`), before they are completed: the file they were read back from counts
  // them.
  static void noteRepeats(const std::vector<std::shared_ptr<Item>>& items,
                          const std::vector<platform::eventlog::RecordIdentity>& repeats) {
    if (repeats.empty()) return;
    std::unordered_set<std::string> repeated;
    for (const auto& identity : repeats) repeated.insert(identity.text());
    for (const auto& item : items) {
      const auto identity = item->recordIdentity();
      if (identity.isSet() && repeated.contains(identity.text())) item->noteAnsweredAsStored();
    }
  }

  void complete(const std::vector<std::shared_ptr<Item>>& items) {
    for (const auto& item : items) item->getRecord()->markCompleted(receiver_);
    writtenCount_ += items.size();
  }

  // Nothing is left to try while records wait in the buffer file: now and then they are read
  // back (the output takes items again), and the next look shows whether the store takes them.
  void probeWhileSpilling() {
    if (std::chrono::steady_clock::now() < nextProbe_) return;
    nextProbe_ = std::chrono::steady_clock::now() + timing::scaled(kProbeInterval);
    queueManager_->buffer().enterEventLogOutput(kind(), receiver_);
  }

  // The store refused the last look: what waits for this output goes to its buffer file now, so
  // that a crash while the store refuses loses only what arrived since the last look.
  void spillWhileRefused() {
    if (!isSpilling_) {
      isSpilling_ = true;
      log(1,
          "The event log takes no records now; received records go to the backup file until "
          "it does");
    }
    // Records read back now would only wait in memory for a store that refuses them.
    queueManager_->buffer().leaveEventLogOutput(receiver_);
    nextProbe_ = std::chrono::steady_clock::now() + timing::scaled(kProbeInterval);
    const std::size_t spilled = queueManager_->template spill<Item>(receiver_);
    if (spilled > 0) {
      log(3, std::to_string(spilled) + " records written to the backup file");
    }
  }

  // Writes the items of a batch that did not commit one by one.
  Drained writeAgain(const std::vector<std::shared_ptr<Item>>& items, const std::string& error) {
    if (!error.empty()) log(1, "Unable to write a batch of event-log records: " + error);
    // A store that takes no writes now takes none of them one by one either: the look ends here
    // (and what waits goes to the buffer file), rather than after a second lock wait.
    if (batch_.isBusy && batch_.isBusy()) {
      isBusyAtStop_ = isFinalWrite_;
      return Drained::Busy;
    }
    log(2, "Unable to write a batch of " + std::to_string(items.size()) +
               " event-log records, writing them one by one");
    return writeEach(items);
  }

  // Stops at the first item the store is too busy to take, and after several items in a row that
  // could not be written; each failed item is not tried again in this look.
  Drained writeEach(const std::vector<std::shared_ptr<Item>>& items) {
    int failuresInARow = 0;
    for (const auto& item : items) {
      if (isHalted()) return Drained::Failing;
      if (batch_.takeRepeat) (void)batch_.takeRepeat();  // an answer of an earlier record
      if (write(*item)) {
        if (batch_.takeRepeat && batch_.takeRepeat()) item->noteAnsweredAsStored();
        item->getRecord()->markCompleted(receiver_);
        ++writtenCount_;
        failuresInARow = 0;
        continue;
      }
      // Busy says nothing about the item: it stays first in line and counts for nothing.
      if (batch_.isBusy && batch_.isBusy()) {
        isBusyAtStop_ = isFinalWrite_;
        return Drained::Busy;
      }
      failed_.insert(item.get());
      if (++failuresInARow >= kMaxFailuresInARow) return Drained::Failing;
    }
    return Drained::Done;
  }

  // A stop ends the work in hand, except the final write; that ends too once its budget is spent
  // while the store refuses for being busy (a healthy store writes on, however long).
  bool isHalted() const {
    return isStopRequested() && (!isFinalWrite_ || (isBusyAtStop_ && isFinalWriteOver()));
  }
  bool isFinalWriteOver() const {
    return std::chrono::steady_clock::now().time_since_epoch().count() >= finalGiveUp_;
  }

  bool write(const Item& item) {
    try {
      return process_(item);
    } catch (const std::exception& e) {
      log(1, std::string("Unable to write an event-log record: ") + e.what());
      return false;
    }
  }

  void log(std::int32_t level, const std::string& text) const {
    if (fileLogger_ != nullptr) fileLogger_->log(component_, level, text);
  }

  const std::shared_ptr<QueueManager> queueManager_;
  const ReceiverId receiver_;
  const Process process_;
  const BatchHooks batch_;
  logging::LoggingFile* const fileLogger_;
  const std::string component_;
  std::atomic<bool> isWritingQueuedAtStop_{false};
  // When the final write gives up (steady clock ticks); set with the flag above.
  std::atomic<std::chrono::steady_clock::rep> finalGiveUp_{0};
  bool isFinalWrite_ = false;                           // the worker thread's
  bool isBusyAtStop_ = false;                           // the worker thread's: in the final write
  std::unordered_set<const Item*> failed_;              // the worker thread's: failed in this look
  std::size_t takenSinceRelease_ = 0;                   // the worker thread's
  std::size_t writtenCount_ = 0;                        // the worker thread's
  bool isSpilling_ = false;                             // the worker thread's: the store refuses
  std::chrono::steady_clock::time_point nextProbe_;     // the worker thread's
  std::chrono::steady_clock::time_point lastHandOver_;  // the worker thread's
};

}  // namespace brellix::corvane
