#include "servicecore/queue_manager.h"

#include <vector>

#include "servicecore/file_based_xml_buffer.h"
#include "servicecore/logging.h"
#include "servicecore/logging_file.h"
#include "servicecore/network_services_event_source.h"
#include "servicecore/network_services_timing.h"

namespace brellix::corvane {
namespace {

constexpr std::string_view kComponent = "QueueManager";
constexpr std::uint32_t kEventLargeQueue = 160;
constexpr std::uint16_t kTypeError = 2;

}  // namespace

template <typename Item>
struct QueueManager::Queue {
  struct Entry {
    std::shared_ptr<Item> item;
    // Leases of receivers and the manager's own hand-over to the buffer; the entry stays while
    // it is above 0.
    std::uint32_t inUse = 0;
  };
  using List = std::list<Entry>;

  Queue(const char* lineName, const char* eventName) : lineName(lineName), eventName(eventName) {}

  const char* const lineName;   // in the text log
  const char* const eventName;  // in event 160

  // Guards items and positions.
  std::mutex mutex;
  List items;
  // Where each receiver last found an item; emptied whenever items are erased.
  std::map<ReceiverId, typename List::iterator> positions;
  // Read without the lock by the thread loop and the appends.
  std::atomic<std::size_t> size{0};
  // The manager's thread only: event 160 was written and the queue has not shrunk since.
  bool isWarned = false;
};

template <>
QueueManager::Queue<brellix::snmp::SnmpTrap>& QueueManager::queueOf<brellix::snmp::SnmpTrap>() {
  return *snmpQueue_;
}
template <>
QueueManager::Queue<brellix::syslog::SyslogMessage>&
QueueManager::queueOf<brellix::syslog::SyslogMessage>() {
  return *syslogQueue_;
}
template <>
QueueManager::Queue<brellix::network::capture::ArpUpdate>&
QueueManager::queueOf<brellix::network::capture::ArpUpdate>() {
  return *arpQueue_;
}

template <>
bool QueueManager::appendToBuffer(brellix::snmp::SnmpTrap& item) {
  return buffer_->appendTrap(item);
}
template <>
bool QueueManager::appendToBuffer(brellix::syslog::SyslogMessage& item) {
  return buffer_->appendSyslogMessage(item);
}
template <>
bool QueueManager::appendToBuffer(brellix::network::capture::ArpUpdate& item) {
  return buffer_->appendArpUpdate(item);
}

QueueManager::QueueManager(bool isThreadStarted)
    : buffer_(std::make_shared<FileBasedXmlBufferNetworkServices>()),
      snmpQueue_(std::make_shared<Queue<brellix::snmp::SnmpTrap>>("SNMP", "SNMP")),
      syslogQueue_(std::make_shared<Queue<brellix::syslog::SyslogMessage>>("SYSLOG", "Syslog")),
      arpQueue_(std::make_shared<Queue<brellix::network::capture::ArpUpdate>>("ARP", "ARP")) {
  buffer_->setQueueManager(this);
  if (isThreadStarted) thread_ = std::jthread([this] { run(); });
}

QueueManager::~QueueManager() { shutdown(); }

void QueueManager::setFileLogger(logging::LoggingFile* fileLogger) {
  fileLogger_ = fileLogger;
  buffer_->setTextLog(fileLogger);
}

bool QueueManager::isLogged(std::int32_t level) const {
  logging::LoggingFile* fileLogger = fileLogger_;
  return fileLogger != nullptr && fileLogger->isLevelEnabled(level);
}

void QueueManager::log(std::int32_t level, const std::string& text) const {
  if (logging::LoggingFile* fileLogger = fileLogger_) fileLogger->log(kComponent, level, text);
}

void QueueManager::wake() {
  {
    std::scoped_lock lock(wakeMutex_);
    isSignalled_ = true;
  }
  wake_.notify_all();
}

template <typename Item>
void QueueManager::add(const Item& item, bool isReadBack) {
  const auto timeout = static_cast<std::uint32_t>(
      timing::scaledSeconds(isReadBack ? kReadBackTimeoutSeconds : kItemTimeoutSeconds));
  auto copy = std::make_shared<Item>(item);
  if (CompletedItemList* record = copy->getRecord()) record->setTimeout(timeout);
  copy->setTimeout(timeout);
  Queue<Item>& queue = queueOf<Item>();
  bool wasEmpty;
  {
    std::scoped_lock lock(queue.mutex);
    wasEmpty = queue.items.empty();
    queue.items.push_back({std::move(copy), 0});
    ++queue.size;
  }
  if (wasEmpty) wake();
}

void QueueManager::addSnmpTrap(const brellix::snmp::SnmpTrap& trap, bool isReadBack) {
  add(trap, isReadBack);
}
void QueueManager::addSyslogMessage(const brellix::syslog::SyslogMessage& message,
                                    bool isReadBack) {
  add(message, isReadBack);
}
void QueueManager::addArpUpdate(const brellix::network::capture::ArpUpdate& update,
                                bool isReadBack) {
  add(update, isReadBack);
}

template <typename Item>
std::shared_ptr<Item> QueueManager::getNext(const ReceiverId& receiver) {
  // Co-owns the queue and the entry, so that a lease outliving the manager stays valid.
  class Lease {
   public:
    Lease(std::shared_ptr<Queue<Item>> queue, typename Queue<Item>::List::iterator entry)
        : queue_(std::move(queue)), entry_(entry), item_(entry->item) {}
    ~Lease() {
      std::scoped_lock lock(queue_->mutex);
      --entry_->inUse;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Item* item() const { return item_.get(); }

   private:
    std::shared_ptr<Queue<Item>> queue_;
    typename Queue<Item>::List::iterator entry_;
    std::shared_ptr<Item> item_;
  };
  std::shared_ptr<Queue<Item>> queue;
  if constexpr (std::is_same_v<Item, brellix::snmp::SnmpTrap>) queue = snmpQueue_;
  if constexpr (std::is_same_v<Item, brellix::syslog::SyslogMessage>) queue = syslogQueue_;
  if constexpr (std::is_same_v<Item, brellix::network::capture::ArpUpdate>) queue = arpQueue_;

  const std::int64_t now = nowSeconds();
  std::scoped_lock lock(queue->mutex);
  auto it = queue->items.begin();
  if (auto position = queue->positions.find(receiver); position != queue->positions.end()) {
    it = position->second;
  }
  for (; it != queue->items.end(); ++it) {
    const CompletedItemList* record = it->item->getRecord();
    if (record == nullptr || record->isOverdue(now) || !record->isPendingFor(receiver)) continue;
    queue->positions[receiver] = it;
    ++it->inUse;
    auto lease = std::make_shared<Lease>(queue, it);
    return std::shared_ptr<Item>(lease, lease->item());
  }
  return nullptr;
}

std::shared_ptr<brellix::snmp::SnmpTrap> QueueManager::getNextSnmpTrap(const ReceiverId& receiver) {
  return getNext<brellix::snmp::SnmpTrap>(receiver);
}
std::shared_ptr<brellix::syslog::SyslogMessage> QueueManager::getNextSyslogMessage(
    const ReceiverId& receiver) {
  return getNext<brellix::syslog::SyslogMessage>(receiver);
}
std::shared_ptr<brellix::network::capture::ArpUpdate> QueueManager::getNextArpUpdate(
    const ReceiverId& receiver) {
  return getNext<brellix::network::capture::ArpUpdate>(receiver);
}

void QueueManager::addSignalSubscriber(const boost::uuids::uuid& id, std::function<void()> wake) {
  log(3, "Add signal subscriber");
  std::scoped_lock lock(subscriberMutex_);
  subscribers_[id] = std::move(wake);
}

void QueueManager::removeSignalSubscriber(const boost::uuids::uuid& id) {
  log(3, "Remove signal subscriber");
  std::scoped_lock lock(subscriberMutex_);
  subscribers_.erase(id);
}

void QueueManager::signalSubscribers() {
  std::scoped_lock lock(subscriberMutex_);
  for (const auto& [id, wake] : subscribers_) {
    if (wake) wake();
  }
}

std::size_t QueueManager::queueSize(ItemKind kind) const {
  switch (kind) {
    case ItemKind::SnmpTrap:
      return snmpQueue_->size;
    case ItemKind::SyslogMessage:
      return syslogQueue_->size;
    case ItemKind::ArpUpdate:
      return arpQueue_->size;
  }
  return 0;
}

bool QueueManager::isEmpty() const {
  return snmpQueue_->size == 0 && syslogQueue_->size == 0 && arpQueue_->size == 0;
}

void QueueManager::setFlushAll() { isFlushAll_ = true; }

template <typename Item>
std::size_t QueueManager::pass(Queue<Item>& queue, bool isFinal) {
  using Iterator = typename Queue<Item>::List::iterator;
  const std::int64_t now = nowSeconds();
  const bool isFlushAll = isFlushAll_ || isFinal;
  const bool isDetailed = isLogged(5);
  const std::string name = queue.lineName;
  std::vector<Iterator> overdue;
  bool isErased = false;
  {
    std::scoped_lock lock(queue.mutex);
    log(4, "We have " + std::to_string(queue.items.size()) + " items in " + name + " queue");
    std::size_t index = 0;
    for (auto it = queue.items.begin(); it != queue.items.end();) {
      if (it->inUse > 0) {
        if (isDetailed) log(5, "Queue item is locked: " + std::to_string(index));
        ++it;
        continue;
      }
      CompletedItemList* record = it->item->getRecord();
      if (isFlushAll && record != nullptr) record->setDeadline(now);
      if (record == nullptr || record->isComplete()) {
        if (isLogged(4)) log(4, "Erase element " + std::to_string(index));
        it = queue.items.erase(it);
        --queue.size;
        isErased = true;
        ++index;
        continue;
      }
      if (isDetailed) log(5, "Queue item is not complete: " + std::to_string(index));
      if (record->isOverdue(now)) {
        if (!isFinal && overdue.size() >= kMaxFlushedPerPass) {
          log(2,
              "Temporarily aborting queue processing, large number of items are flushed to "
              "backup file");
          break;
        }
        // Held back from erasure and from a second hand-over while the buffer writes it.
        ++it->inUse;
        overdue.push_back(it);
      }
      if (isDetailed) log(5, "Processing queue item done");
      ++index;
      ++it;
    }
    if (isErased) queue.positions.clear();
  }
  if (isErased) {
    log(4, "Erase process complete, we now have " + std::to_string(queue.size.load()) + " " + name +
               " items");
  } else if (overdue.empty()) {
    log(4, name + " queue was not modified");
  }

  // The buffer takes its own lock and may re-queue records it reads back: no queue lock here.
  std::vector<char> isAppended(overdue.size(), 0);
  for (std::size_t i = 0; i < overdue.size(); ++i) {
    isAppended[i] = appendToBuffer(*overdue[i]->item) ? 1 : 0;
  }

  std::size_t failed = 0;
  if (!overdue.empty()) {
    std::scoped_lock lock(queue.mutex);
    for (std::size_t i = 0; i < overdue.size(); ++i) {
      --overdue[i]->inUse;
      if (isAppended[i]) {
        log(4, "Item successfully appended to xml backup file");
        queue.items.erase(overdue[i]);
        --queue.size;
      } else {
        log(1, "Unable to append item to xml backup file");
        ++failed;
      }
    }
    queue.positions.clear();
  }
  return failed;
}

template <typename Item>
void QueueManager::checkSize(Queue<Item>& queue) {
  const std::size_t length = queue.size;
  if (!queue.isWarned && length > kSizeWarningAbove) {
    queue.isWarned = true;
    logging::Logging writer(eventSourceName());
    writer.addString(queue.eventName);
    writer.addNumber(static_cast<std::uint32_t>(length));
    writer.report(kEventLargeQueue, kTypeError, 0);
  } else if (queue.isWarned && length < kSizeWarningResetBelow) {
    queue.isWarned = false;
  }
}

void QueueManager::runCycle() {
  signalSubscribers();
  pass(*snmpQueue_, false);
  checkSize(*snmpQueue_);
  pass(*syslogQueue_, false);
  checkSize(*syslogQueue_);
  pass(*arpQueue_, false);
  checkSize(*arpQueue_);
}

void QueueManager::run() {
  for (;;) {
    {
      std::unique_lock lock(wakeMutex_);
      wake_.wait(lock, [this] { return isSignalled_ || isStopRequested_; });
      isSignalled_ = false;
      if (isStopRequested_) {
        log(3, "Exit queue");
        break;
      }
    }
    log(5, "Received signal, manage queue");
    for (;;) {
      if (isEmpty()) break;
      {
        std::scoped_lock lock(wakeMutex_);
        if (isStopRequested_) break;
      }
      runCycle();
      std::unique_lock lock(wakeMutex_);
      wake_.wait_for(lock, timing::scaled(kCycle), [this] { return isStopRequested_; });
    }
  }
  log(5, "threadManageQueue exited");
}

void QueueManager::shutdown() {
  {
    std::scoped_lock lock(wakeMutex_);
    if (isShutDown_) return;
    isShutDown_ = true;
    isStopRequested_ = true;
  }
  // No read-back may re-queue records once the final flush has run.
  buffer_->setShuttingDown();
  isFlushAll_ = true;
  wake_.notify_all();
  if (thread_.joinable()) {
    log(4, "Shutting down, waiting for thread to exit");
    thread_.join();
  }
  buffer_->stopMonitor();
  // The monitor has ended; hand every item that is still waiting to the buffer.
  const std::size_t lost =
      pass(*snmpQueue_, true) + pass(*syslogQueue_, true) + pass(*arpQueue_, true);
  if (lost > 0) {
    log(1, std::to_string(lost) + " queued items could not be written to a backup file");
  }
  // The writers write what they were handed.
  buffer_->shutdownWriters();
}

template void QueueManager::add(const brellix::snmp::SnmpTrap&, bool);
template void QueueManager::add(const brellix::syslog::SyslogMessage&, bool);
template void QueueManager::add(const brellix::network::capture::ArpUpdate&, bool);
template std::shared_ptr<brellix::snmp::SnmpTrap> QueueManager::getNext(const ReceiverId&);
template std::shared_ptr<brellix::syslog::SyslogMessage> QueueManager::getNext(const ReceiverId&);
template std::shared_ptr<brellix::network::capture::ArpUpdate> QueueManager::getNext(
    const ReceiverId&);

}  // namespace brellix::corvane
