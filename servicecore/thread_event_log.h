#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/thread_wrapper.h"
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
// It sleeps until an append to the queue (or the queue manager's cycle) wakes it, then takes
// what has queued since its last look as one batch (at most kMaxBatch items): with batch hooks,
// every item's record is collected and the batch written in one transaction, so the batch is
// whatever arrived while the previous one was written, with no timer of its own. Items are
// marked completed only once their batch has committed. A batch that fails is written again
// item by item, so one bad record never holds back the others; an item whose record still
// cannot be written stays pending, is tried again later and at its deadline goes to the
// output's buffer file. When several items in a row fail on their own, the store itself is
// failing: the worker waits a second (kRetryInterval) before it tries again, as it does when
// nothing is left for it while the queue is not empty.
//
// Threads: the owner starts and stops it (ThreadWrapper); `process` and the hooks run on the
// worker thread.
template <typename Item>
class ThreadEventLog : public ThreadWrapper {
 public:
  // Writes one item's record (or, inside a batch, hands it to the batch); false when it could
  // not be.
  using Process = std::function<bool(const Item&)>;
  // Opens a batch, writes the open batch in one transaction (true when it committed), drops it.
  struct BatchHooks {
    std::function<bool()> begin;
    std::function<bool()> commit;
    std::function<void()> discard;
  };

  // The batches of one event-log writer (see Logging::beginBatch).
  static BatchHooks batchesOf(logging::Logging& writer) {
    return {[&writer] { return writer.beginBatch(); }, [&writer] { return writer.commitBatch(); },
            [&writer] { writer.discardBatch(); }};
  }

  static constexpr std::chrono::seconds kRetryInterval{1};
  static constexpr std::size_t kMaxBatch = 1024;
  static constexpr int kMaxFailuresInARow = 3;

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
    while (!isStopRequested()) {
      // Appends to the queue and the manager's cycles wake the worker; the wake-up is kept
      // until the next wait, so an append between the look and the wait is not missed.
      if (queueManager_->queueSize(kind()) == 0) {
        waitForSignal(std::chrono::hours(1));
        continue;
      }
      drain();
      if (!isStopRequested()) waitForSignal(timing::scaled(kRetryInterval));
    }
    queueManager_->buffer().leaveEventLogOutput(receiver_);
    queueManager_->removeSignalSubscriber(signalId);
    log(2, "Thread exited.");
  }

 private:
  // Writes batches while there are items for the receiver and the store takes them.
  void drain() {
    while (!isStopRequested()) {
      // Without batches one item at a time, so a slow write holds no other item back from the
      // buffer at its deadline.
      std::vector<std::shared_ptr<Item>> items =
          queueManager_->template getNextBatch<Item>(receiver_, batch_.begin ? kMaxBatch : 1);
      if (items.empty()) return;
      if (writeBatch(items)) continue;
      if (!writeEach(items)) return;
    }
  }

  bool writeBatch(const std::vector<std::shared_ptr<Item>>& items) {
    if (items.size() < 2 || !batch_.begin || !batch_.begin()) return false;
    bool isCollected = true;
    for (const auto& item : items) {
      if (!write(*item)) {
        isCollected = false;
        break;
      }
    }
    if (!isCollected || !batch_.commit()) {
      if (isCollected) {
        log(2, "Unable to write a batch of " + std::to_string(items.size()) +
                   " event-log records, writing them one by one");
      } else {
        batch_.discard();
      }
      return false;
    }
    for (const auto& item : items) item->getRecord()->markCompleted(receiver_);
    return true;
  }

  // False when several items in a row could not be written.
  bool writeEach(const std::vector<std::shared_ptr<Item>>& items) {
    int failuresInARow = 0;
    for (const auto& item : items) {
      if (isStopRequested()) return false;
      if (write(*item)) {
        item->getRecord()->markCompleted(receiver_);
        failuresInARow = 0;
      } else if (++failuresInARow >= kMaxFailuresInARow) {
        return false;
      }
    }
    return true;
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
};

}  // namespace brellix::corvane
