#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "foundation/thread_wrapper.h"
#include "servicecore/completed_item_list.h"
#include "servicecore/file_based_xml_buffer.h"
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
// It sleeps until the queue manager wakes it (every manager cycle while items are queued),
// then works through the queue, and looks again every second while the queue is not empty.
// A record that cannot be written leaves its item pending: it is tried again a second later,
// and at its deadline the item goes to the output's buffer file.
//
// Threads: the owner starts and stops it (ThreadWrapper); `process` runs on the worker thread.
template <typename Item>
class ThreadEventLog : public ThreadWrapper {
 public:
  // Writes one item's record; false when it could not be written.
  using Process = std::function<bool(const Item&)>;

  static constexpr std::chrono::seconds kRetryInterval{1};

  ThreadEventLog(std::shared_ptr<QueueManager> queueManager, ReceiverId receiver, Process process,
                 logging::LoggingFile* fileLogger, std::string component)
      : queueManager_(std::move(queueManager)),
        receiver_(receiver),
        process_(std::move(process)),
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
      // The manager's cycles and its appends into an empty queue wake the worker.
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
  void drain() {
    while (!isStopRequested()) {
      std::shared_ptr<Item> item = queueManager_->template getNext<Item>(receiver_);
      if (!item) return;
      bool isWritten = false;
      try {
        isWritten = process_(*item);
      } catch (const std::exception& e) {
        log(1, std::string("Unable to write an event-log record: ") + e.what());
      }
      if (!isWritten) return;
      item->getRecord()->markCompleted(receiver_);
    }
  }

  void log(std::int32_t level, const std::string& text) const {
    if (fileLogger_ != nullptr) fileLogger_->log(component_, level, text);
  }

  const std::shared_ptr<QueueManager> queueManager_;
  const ReceiverId receiver_;
  const Process process_;
  logging::LoggingFile* const fileLogger_;
  const std::string component_;
};

}  // namespace brellix::corvane
