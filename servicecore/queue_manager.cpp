#include "servicecore/queue_manager.h"

#include <algorithm>
#include <cstring>
#include <memory_resource>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/unix_time.h"
#include "platform/fail_point.h"
#include "platform/free_memory.h"
#include "servicecore/file_based_xml_buffer.h"
#include "servicecore/logging.h"
#include "servicecore/logging_file.h"
#include "servicecore/network_services_event_source.h"
#include "servicecore/network_services_timing.h"

namespace brellix::corvane {
namespace {

constexpr std::string_view kComponent = "QueueManager";
constexpr std::uint32_t kEventLargeQueue = 160;

}  // namespace

// The custody of an item read back, answered once: as soon as every receiver has completed the
// item, or else when the item is freed. An item that a receiver's position keeps in the queue
// would otherwise keep its file unsettled until the manager's next pass, and a kill meanwhile
// reads a record back that is in the log already.
class QueueManager::SettleOnce {
 public:
  explicit SettleOnce(std::shared_ptr<ItemCustody> custody) : custody_(std::move(custody)) {}
  void release(bool isStored, bool isAnsweredAsStored) {
    if (!isReleased_.exchange(true)) custody_->release(isStored, isAnsweredAsStored);
  }

 private:
  const std::shared_ptr<ItemCustody> custody_;
  std::atomic<bool> isReleased_{false};
};

template <typename Item>
struct QueueManager::Queue {
  struct Entry {
    std::shared_ptr<Item> item;
    // Leases of receivers and the manager's own hand-over to the buffer; the entry stays while
    // it is above 0.
    std::uint32_t inUse = 0;
    // Read back from a buffer file that keeps its record until it is stored: never written to a
    // buffer file again, dropped at its deadline.
    bool isInFile = false;
    // The custody of an item read back (null for others).
    std::shared_ptr<SettleOnce> custody;
  };
  using List = std::pmr::list<Entry>;

  Queue(const char* lineName, const char* eventName) : lineName(lineName), eventName(eventName) {}

  const char* const lineName;   // in the text log
  const char* const eventName;  // in event 160

  // Guards nodes, items and positions.
  std::mutex mutex;
  // The list's nodes come and go as fast as items do, made on a listener's thread and dropped
  // on a worker's: they are kept here for the next items instead of going back to the heap,
  // until the queue is empty again.
  std::pmr::unsynchronized_pool_resource nodes;
  List items{&nodes};
  // Where each receiver last found an item; emptied whenever items are erased.
  std::map<ReceiverId, typename List::iterator> positions;
  // Read without the lock by the thread loop and the appends.
  std::atomic<std::size_t> size{0};
  // The manager's thread only: event 160 was written and the queue has not shrunk since.
  bool isWarned = false;
  // Changed under mutex, read without it by isFull's quick look: the bound and whether the
  // queue is full.
  std::atomic<std::size_t> maxItems{0};
  std::atomic<std::size_t> resumeBelow{0};
  std::atomic<bool> isFull{false};
  // Guarded by mutex: a waitForRoom caller waits for the queue to have room.
  bool isRoomWanted = false;
  // Guarded by mutex: the shutdown's final pass has taken what was queued; nothing would store
  // or buffer an item added later.
  bool isFinalPassBegun = false;
  std::condition_variable roomFreed;

  // Items read back from a buffer file in the queue, and whether one of them was stored since
  // the store last refused (until then a read-back hands on one chunk at a time). Changed under
  // mutex, read without it.
  std::atomic<std::size_t> readBackCount{0};
  std::atomic<bool> isReadBackProven{false};

  // Needs `mutex`. Returns the entry after the erased one.
  typename List::iterator erase(typename List::iterator entry) {
    if (entry->isInFile) --readBackCount;
    auto next = items.erase(entry);
    if (items.empty()) nodes.release();
    --size;
    return next;
  }

  // Both need `mutex`.
  bool updateFull() {
    if (maxItems == 0) {
      isFull = false;
    } else if (items.size() >= maxItems) {
      isFull = true;
    } else if (items.size() < std::min<std::size_t>(resumeBelow, maxItems)) {
      isFull = false;
    }
    return isFull;
  }
  void notifyRoom() {
    if (isRoomWanted && !updateFull()) roomFreed.notify_all();
  }
  // Every receiver has completed the entry's item (or it has no record).
  static bool isDone(typename List::iterator entry) {
    const CompletedItemList* record = entry->item->getRecord();
    return record == nullptr || record->isComplete();
  }
  bool isPosition(typename List::iterator entry) const {
    return std::any_of(positions.begin(), positions.end(),
                       [entry](const auto& position) { return position.second == entry; });
  }

  // Leases `entries` (already counted in their inUse) together: the returned pointers share one
  // lease, which co-owns the queue, so a lease outliving the manager stays valid. When it ends,
  // each entry that every receiver has completed and nobody else holds leaves the queue, except
  // one that a receiver's position names (the manager's pass erases that one).
  static std::vector<std::shared_ptr<Item>> lease(const std::shared_ptr<Queue>& queue,
                                                  std::vector<typename List::iterator> entries) {
    struct Lease {
      Lease(std::shared_ptr<Queue> queue, std::vector<typename List::iterator> entries)
          : queue(std::move(queue)), entries(std::move(entries)) {
        items.reserve(this->entries.size());
        for (auto entry : this->entries) items.push_back(entry->item);
      }
      ~Lease() {
        // The items' memory is freed, and the custodies of those a position keeps are answered,
        // after the lock is let go.
        std::vector<std::shared_ptr<Item>> released;
        std::vector<std::pair<std::shared_ptr<SettleOnce>, bool>> settled;
        released.reserve(entries.size());
        {
          std::scoped_lock lock(queue->mutex);
          for (auto entry : entries) {
            if (--entry->inUse > 0) continue;
            if (!queue->isDone(entry)) continue;
            if (queue->isPosition(entry)) {
              if (entry->custody) {
                settled.emplace_back(std::move(entry->custody), entry->item->isAnsweredAsStored());
              }
              continue;
            }
            released.push_back(std::move(entry->item));
            queue->erase(entry);
          }
          queue->notifyRoom();
        }
        if (!settled.empty()) queue->isReadBackProven = true;
        for (const auto& [custody, isRepeat] : settled) custody->release(true, isRepeat);
      }
      Lease(const Lease&) = delete;
      Lease& operator=(const Lease&) = delete;

      std::shared_ptr<Queue> queue;
      std::vector<typename List::iterator> entries;
      std::vector<std::shared_ptr<Item>> items;
    };
    auto shared = std::make_shared<Lease>(queue, std::move(entries));
    std::vector<std::shared_ptr<Item>> out;
    out.reserve(shared->items.size());
    for (const auto& item : shared->items) out.push_back(std::shared_ptr<Item>(shared, item.get()));
    return out;
  }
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

QueueManager::QueueManager(bool isThreadStarted)
    : buffer_(std::make_unique<FileBasedXmlBufferNetworkServices>(
          [this](std::vector<FileBasedXmlBufferNetworkServices::ReadBack>& records) {
            // After the final flush nothing would move a queued item to a file again.
            if (isClosing_) return false;
            addReadBacks(records);
            return true;
          },
          [this](ItemKind kind) { return readBackRoom(kind); })),
      snmpQueue_(std::make_shared<Queue<brellix::snmp::SnmpTrap>>("SNMP", "SNMP")),
      syslogQueue_(std::make_shared<Queue<brellix::syslog::SyslogMessage>>("SYSLOG", "Syslog")),
      arpQueue_(std::make_shared<Queue<brellix::network::capture::ArpUpdate>>("ARP", "ARP")) {
  setCapacity(ItemKind::SyslogMessage, kSyslogCapacity);
  setCapacity(ItemKind::ArpUpdate, kArpCapacity);
  if (isThreadStarted) thread_ = std::jthread([this] { run(); });
}

QueueManager::~QueueManager() { (void)shutdown(); }  // the shutdown logs what it lost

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
  std::vector<std::shared_ptr<Item>> items{std::make_shared<Item>(item)};
  addBatch(items, isReadBack);
}

void QueueManager::addReadBacks(std::vector<FileBasedXmlBufferNetworkServices::ReadBack>& records) {
  std::vector<std::shared_ptr<brellix::snmp::SnmpTrap>> traps;
  std::vector<std::shared_ptr<brellix::syslog::SyslogMessage>> messages;
  std::vector<std::shared_ptr<brellix::network::capture::ArpUpdate>> updates;
  std::vector<std::shared_ptr<SettleOnce>> trapCustodies;
  std::vector<std::shared_ptr<SettleOnce>> messageCustodies;
  std::vector<std::shared_ptr<SettleOnce>> updateCustodies;
  auto wrap = [this](auto& item, const platform::eventlog::RecordIdentity& identity,
                     const std::shared_ptr<ItemCustody>& custody,
                     std::vector<std::shared_ptr<SettleOnce>>& custodies) {
    using Item = std::decay_t<decltype(item)>;
    // The item carries the identity its record got in the file: the log stores it once.
    auto made = [&]() -> Item* {
      if (identity.isSet()) return new KeptItem<Item>(std::move(item), identity);
      return new Item(std::move(item));
    };
    if (!custody) {
      custodies.emplace_back();
      return std::shared_ptr<Item>(made());
    }
    // The item answers to the custody of its file once it is complete (see SettleOnce), at the
    // latest when its last holder lets it go, outside the queue's locks: stored in the log or
    // not.
    auto once = std::make_shared<SettleOnce>(custody);
    custodies.push_back(once);
    return std::shared_ptr<Item>(made(), [once, queue = sharedQueueOf<Item>()](Item* gone) {
      const CompletedItemList* record = gone->getRecord();
      const bool isStored = record != nullptr && record->isComplete();
      if (isStored) queue->isReadBackProven = true;
      once->release(isStored, isStored && gone->isAnsweredAsStored());
      delete gone;
    });
  };
  bool isInFile = false;
  // Not structured bindings: a lambda may not capture those in the fuzzers' compiler.
  for (auto& record : records) {
    isInFile = isInFile || record.custody != nullptr;
    std::visit(
        [&](auto& item) {
          using Item = std::decay_t<decltype(item)>;
          if constexpr (std::is_same_v<Item, brellix::snmp::SnmpTrap>) {
            traps.push_back(wrap(item, record.identity, record.custody, trapCustodies));
          } else if constexpr (std::is_same_v<Item, brellix::syslog::SyslogMessage>) {
            messages.push_back(wrap(item, record.identity, record.custody, messageCustodies));
          } else {
            updates.push_back(wrap(item, record.identity, record.custody, updateCustodies));
          }
        },
        record.item);
  }
  addEntries(traps, true, isInFile, &trapCustodies);
  addEntries(messages, true, isInFile, &messageCustodies);
  addEntries(updates, true, isInFile, &updateCustodies);
}

template <typename Item>
void QueueManager::addBatch(std::vector<std::shared_ptr<Item>>& items, bool isReadBack) {
  addEntries(items, isReadBack, false, nullptr);
}

template <typename Item>
void QueueManager::addEntries(std::vector<std::shared_ptr<Item>>& items, bool isReadBack,
                              bool isInFile, std::vector<std::shared_ptr<SettleOnce>>* custodies) {
  if (items.empty()) return;
  const auto timeout = static_cast<std::uint32_t>(
      timing::scaledSeconds(isReadBack ? kReadBackTimeoutSeconds : kItemTimeoutSeconds));
  for (const auto& item : items) {
    if (CompletedItemList* record = item->getRecord()) record->setTimeout(timeout);
    item->setTimeout(timeout);
  }
  Queue<Item>& queue = queueOf<Item>();
  bool wasEmpty = false;
  bool isLate = false;
  {
    std::scoped_lock lock(queue.mutex);
    isLate = queue.isFinalPassBegun;
    if (!isLate) {
      wasEmpty = queue.items.empty();
      for (std::size_t i = 0; i < items.size(); ++i) {
        std::shared_ptr<SettleOnce> custody;
        if (custodies != nullptr && i < custodies->size()) custody = std::move((*custodies)[i]);
        queue.items.push_back({std::move(items[i]), 0, isInFile, std::move(custody)});
      }
      queue.size += items.size();
      if (isInFile) queue.readBackCount += items.size();
    }
  }
  if (isLate) {
    // Handed on by a listener that ended after the final pass: nothing would store or buffer
    // them, so the stop counts them as lost. Read-back items are still in their files. Let go
    // outside the lock: a read-back item answers to its file's custody as it goes.
    if (!isInFile) lateItems_ += items.size();
    items.clear();
    return;
  }
  noteBacklog(queue.size);
  items.clear();
  if (wasEmpty) wake();
  signalSubscribers();
}

template <typename Use>
auto QueueManager::withQueue(ItemKind kind, Use&& use) {
  switch (kind) {
    case ItemKind::SnmpTrap:
      return use(*snmpQueue_);
    case ItemKind::SyslogMessage:
      return use(*syslogQueue_);
    case ItemKind::ArpUpdate:
      break;
  }
  return use(*arpQueue_);
}

void QueueManager::setCapacity(ItemKind kind, Capacity capacity) {
  withQueue(kind, [&](auto& queue) {
    std::scoped_lock lock(queue.mutex);
    queue.maxItems = capacity.maxItems;
    queue.resumeBelow = capacity.resumeBelow;
    queue.isFull = false;
    queue.updateFull();
    queue.notifyRoom();
  });
}

std::size_t QueueManager::readBackRoom(ItemKind kind) {
  const bool isRoomKept = buffer_->isLogRoomKept();
  return withQueue(kind, [isRoomKept](auto& queue) -> std::size_t {
    // What is read back may take half of the room below the queue's resume mark, so that it
    // never holds the listeners paused; until one of them was stored after the store last
    // refused, one look.
    const std::size_t window = queue.isReadBackProven ? kReadBackWindow : kReadBackLook;
    const std::size_t inQueue = queue.readBackCount;
    if (inQueue >= window) return 0;
    std::size_t room = window - inQueue;
    if (const std::size_t bound = queue.maxItems; bound > 0) {
      const std::size_t ceiling =
          std::max<std::size_t>(std::min<std::size_t>(queue.resumeBelow, bound) / 2, 1);
      const std::size_t size = isRoomKept ? inQueue : queue.size.load();
      room = size >= ceiling ? 0 : std::min(room, ceiling - size);
    }
    return room;
  });
}

QueueManager::Capacity QueueManager::capacity(ItemKind kind) {
  return withQueue(kind, [](auto& queue) { return Capacity{queue.maxItems, queue.resumeBelow}; });
}

bool QueueManager::isFull(ItemKind kind) {
  return withQueue(kind, [](auto& queue) {
    // The receivers look before every read: most looks find the queue far from its bound.
    if (!queue.isFull && (queue.maxItems == 0 || queue.size < queue.maxItems)) return false;
    std::scoped_lock lock(queue.mutex);
    return queue.updateFull();
  });
}

bool QueueManager::waitForRoom(ItemKind kind, std::chrono::milliseconds timeout) {
  return withQueue(kind, [&](auto& queue) {
    std::unique_lock lock(queue.mutex);
    queue.isRoomWanted = true;
    const bool hasRoom =
        queue.roomFreed.wait_for(lock, timeout, [&] { return !queue.updateFull(); });
    queue.isRoomWanted = false;
    return hasRoom;
  });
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
std::shared_ptr<QueueManager::Queue<Item>> QueueManager::sharedQueueOf() {
  if constexpr (std::is_same_v<Item, brellix::snmp::SnmpTrap>) return snmpQueue_;
  if constexpr (std::is_same_v<Item, brellix::syslog::SyslogMessage>) return syslogQueue_;
  if constexpr (std::is_same_v<Item, brellix::network::capture::ArpUpdate>) return arpQueue_;
}

template <typename Item>
std::shared_ptr<Item> QueueManager::getNext(const ReceiverId& receiver) {
  auto items = getNextBatch<Item>(receiver, 1);
  return items.empty() ? nullptr : std::move(items.front());
}

template <typename Item>
std::vector<std::shared_ptr<Item>> QueueManager::getNextBatch(const ReceiverId& receiver,
                                                              std::size_t maxItems,
                                                              bool isReadBackOnly) {
  // The shutdown's final pass owns what is left, and counts it.
  if (isClosing_) return {};
  const std::shared_ptr<Queue<Item>> queue = sharedQueueOf<Item>();
  const std::int64_t now = brellix::secondsSince1970();
  std::vector<typename Queue<Item>::List::iterator> found;
  std::shared_ptr<Item> left;  // freed after the lock is let go
  {
    std::scoped_lock lock(queue->mutex);
    auto it = queue->items.begin();
    auto previous = queue->items.end();
    if (auto position = queue->positions.find(receiver); position != queue->positions.end()) {
      it = previous = position->second;
    }
    bool isPassed = false;
    for (; it != queue->items.end() && found.size() < maxItems; ++it) {
      const CompletedItemList* record = it->item->getRecord();
      if (record == nullptr || record->isOverdue(now) || !record->isPendingFor(receiver)) continue;
      if (isReadBackOnly && !it->isInFile) {
        isPassed = true;
        continue;
      }
      ++it->inUse;
      found.push_back(it);
    }
    if (found.empty()) return {};
    // The position stays before an item passed over, which the receiver takes later.
    if (!isPassed) queue->positions[receiver] = found.back();
    // An item its lease left in the queue only because this position named it goes now, not at
    // the manager's next pass: a reader that takes little at a time would otherwise fill the
    // queue with them.
    if (previous != queue->items.end() && previous->inUse == 0 && queue->isDone(previous) &&
        !queue->isPosition(previous)) {
      left = std::move(previous->item);
      queue->erase(previous);
      queue->notifyRoom();
    }
  }
  return Queue<Item>::lease(queue, std::move(found));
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
std::size_t QueueManager::pass(Queue<Item>& queue, bool isFinal, std::size_t* buffered,
                               std::size_t* inHand) {
  using Iterator = typename Queue<Item>::List::iterator;
  const std::int64_t now = brellix::secondsSince1970();
  const bool isFlushAll = isFlushAll_ || isFinal;
  const std::string name = queue.lineName;
  std::vector<Iterator> overdue;
  bool isErased = false;
  std::size_t leftInFile = 0;
  // The lines of the pass are gathered under the queue lock and written after it.
  std::vector<std::pair<std::int32_t, std::string>> lines;
  // Counted per pass rather than said per item: a line per item lets traffic fill the text log.
  std::size_t locked = 0;
  std::size_t lockedPending = 0;  // in no file and not done with
  std::size_t incomplete = 0;
  std::size_t erasedCount = 0;
  // Erased items are freed after the lock is let go.
  std::vector<std::shared_ptr<Item>> erased;
  {
    std::scoped_lock lock(queue.mutex);
    if (isFinal) queue.isFinalPassBegun = true;
    lines.emplace_back(
        4, "We have " + std::to_string(queue.items.size()) + " items in " + name + " queue");
    for (auto it = queue.items.begin(); it != queue.items.end();) {
      if (it->inUse > 0) {
        ++locked;
        if (!it->isInFile && !queue.isDone(it)) ++lockedPending;
        ++it;
        continue;
      }
      CompletedItemList* record = it->item->getRecord();
      if (isFlushAll && record != nullptr) record->setDeadline(now);
      const bool isComplete = record == nullptr || record->isComplete();
      if (isComplete || (it->isInFile && record->isOverdue(now))) {
        // An overdue record read back is still in its file, which is read again later.
        if (!isComplete) ++leftInFile;
        erased.push_back(std::move(it->item));
        it = queue.erase(it);
        isErased = true;
        ++erasedCount;
        continue;
      }
      ++incomplete;
      if (record->isOverdue(now)) {
        if (!isFinal && overdue.size() >= kMaxFlushedPerPass) {
          lines.emplace_back(2,
                             "Temporarily aborting queue processing, large number of items are "
                             "flushed to backup file");
          break;
        }
        // Held back from erasure and from a second hand-over while the buffer writes it.
        ++it->inUse;
        overdue.push_back(it);
      }
      ++it;
    }
    if (isErased) {
      queue.positions.clear();
      queue.notifyRoom();
    }
  }
  erased.clear();
  for (const auto& [level, text] : lines) log(level, text);
  if (leftInFile > 0) {
    log(2, std::to_string(leftInFile) + " " + name +
               " records read back were not stored in time; they stay in their backup file");
  }
  if (locked > 0 || incomplete > 0) {
    log(5, std::to_string(locked) + " " + name + " items in use by a worker, " +
               std::to_string(incomplete) + " not complete yet");
  }
  if (isErased) {
    log(4, "Erase process complete: " + std::to_string(erasedCount) + " erased, we now have " +
               std::to_string(queue.size.load()) + " " + name + " items");
  } else if (overdue.empty()) {
    log(4, name + " queue was not modified");
  }
  const std::size_t failed = handToBuffer(queue, overdue, nullptr);
  if (overdue.size() > failed) {
    log(4, std::to_string(overdue.size() - failed) + " " + name +
               " items appended to an xml backup file");
  }
  if (failed > 0 && !isFinal) {
    log(1, std::to_string(failed) + " " + name +
               " items could not be appended to a backup file; they stay queued");
  }
  if (buffered != nullptr) *buffered += overdue.size() - failed;
  if (inHand != nullptr) *inHand += lockedPending;
  return failed;
}

template <typename Item>
std::size_t QueueManager::handToBuffer(
    Queue<Item>& queue, const std::vector<typename Queue<Item>::List::iterator>& held,
    const ReceiverId* only, std::size_t* appended) {
  if (held.empty()) return 0;
  enum : char { kFailed, kAppended, kLeft };
  // The buffer takes its own lock and may re-queue records it reads back: no queue lock here.
  std::vector<char> outcome(held.size(), kLeft);
  // A spill under way when the shutdown begins leaves the rest to its final pass, which waits
  // for this hand-over to end.
  for (std::size_t from = 0; from < held.size() && !(only != nullptr && isClosing_);
       from += kMaxFlushedPerPass) {
    const std::size_t to = std::min(held.size(), from + kMaxFlushedPerPass);
    std::vector<Item*> items;
    items.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) items.push_back(held[i]->item.get());
    const std::vector<bool> isAppended = buffer_->appendItems(items, only);
    for (std::size_t i = from; i < to; ++i) outcome[i] = isAppended[i - from] ? kAppended : kFailed;
    // A spill writes one receiver's file: one that took none of a chunk (a full disk) takes none
    // of the next either, and its records need not be made for that.
    if (only != nullptr &&
        std::find(isAppended.begin(), isAppended.end(), true) == isAppended.end()) {
      std::fill(outcome.begin() + static_cast<std::ptrdiff_t>(to), outcome.end(), kFailed);
      break;
    }
  }
  std::size_t failed = 0;
  std::vector<std::shared_ptr<Item>> erased;  // freed after the lock is let go
  {
    std::scoped_lock lock(queue.mutex);
    for (std::size_t i = 0; i < held.size(); ++i) {
      --held[i]->inUse;
      if (outcome[i] == kLeft) continue;
      if (outcome[i] == kFailed) {
        ++failed;
        continue;
      }
      if (appended != nullptr) ++*appended;
      // Spilled for one receiver, an item stays for the others that have not completed it.
      if (only != nullptr && !queue.isDone(held[i])) continue;
      erased.push_back(std::move(held[i]->item));
      queue.erase(held[i]);
    }
    queue.notifyRoom();
    queue.positions.clear();
  }
  return failed;
}

template <typename Item>
std::size_t QueueManager::spill(const ReceiverId& receiver) {
  if (isClosing_) return 0;
  Queue<Item>& queue = queueOf<Item>();
  // The store refuses: what is read back from now on goes one look at a time until it takes.
  queue.isReadBackProven = false;
  if (const int error = platform::failPointHit("buffer.spill"); error != 0) {
    log(1, std::string("Unable to spill ") + queue.lineName +
               " items to a backup file: " + std::strerror(error) + "; they stay queued");
    return 0;
  }
  std::vector<typename Queue<Item>::List::iterator> held;
  {
    std::scoped_lock lock(queue.mutex);
    for (auto it = queue.items.begin(); it != queue.items.end(); ++it) {
      // A leased item may be in a write that commits; one read back is on disk already.
      if (it->inUse > 0 || it->isInFile) continue;
      const CompletedItemList* record = it->item->getRecord();
      if (record == nullptr || !record->isPendingFor(receiver)) continue;
      ++it->inUse;
      held.push_back(it);
    }
  }
  std::size_t appended = 0;
  const std::size_t failed = handToBuffer(queue, held, &receiver, &appended);
  if (failed > 0) {
    log(1, std::to_string(failed) + " " + queue.lineName +
               " items could not be written to a backup file; they stay queued");
  }
  return appended;
}

template <typename Item>
void QueueManager::checkSize(Queue<Item>& queue) {
  const std::size_t length = queue.size;
  if (!queue.isWarned && length > kSizeWarningAbove) {
    queue.isWarned = true;
    logging::Logging writer(eventSourceName());
    if (logging::LoggingFile* fileLogger = fileLogger_) {
      writer.setFailureLog(fileLogger, std::string(kComponent));
    }
    writer.addString(queue.eventName);
    writer.addNumber(static_cast<std::uint32_t>(length));
    writer.report(kEventLargeQueue, logging::ReportType::Error, 0);
  } else if (queue.isWarned && length < kSizeWarningResetBelow) {
    queue.isWarned = false;
  }
}

void QueueManager::noteBacklog(std::size_t size) {
  std::size_t peak = peakSinceTrim_.load(std::memory_order_relaxed);
  while (size > peak && !peakSinceTrim_.compare_exchange_weak(peak, size)) {
  }
}

void QueueManager::releaseFreeMemory() {
  // The allocator keeps freed pages; after a burst of small items that is most of the peak.
  platform::releaseFreedMemory();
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
      if (isEmpty()) {
        if (peakSinceTrim_.exchange(0) > kReleaseMemoryAfter) {
          releaseFreeMemory();
        }
        break;
      }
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

QueueManager::ShutdownOutcome QueueManager::shutdown() {
  {
    std::scoped_lock lock(wakeMutex_);
    if (isShutDown_) return {};
    isShutDown_ = true;
    isStopRequested_ = true;
  }
  isClosing_ = true;
  // No read-back may re-queue records once the final flush has run.
  buffer_->setShuttingDown();
  isFlushAll_ = true;
  wake_.notify_all();
  if (thread_.joinable()) {
    log(4, "Shutting down, waiting for thread to exit");
    thread_.join();
  }
  buffer_->stopMonitor();
  // A worker that is still running (its listener did not end in time) takes nothing more; what
  // it holds now is waited for, so that every item is in the final pass or counted there.
  waitForLeases();
  // The monitor has ended; hand every item that is still waiting to the buffer.
  ShutdownOutcome outcome;
  outcome.lost = pass(*snmpQueue_, true, &outcome.buffered, &outcome.inHand) +
                 pass(*syslogQueue_, true, &outcome.buffered, &outcome.inHand) +
                 pass(*arpQueue_, true, &outcome.buffered, &outcome.inHand);
  if (outcome.lost > 0) {
    log(1, std::to_string(outcome.lost) + " queued items could not be written to a backup file");
  }
  // Every record handed over is in its file by now: the writers only close them.
  buffer_->shutdownWriters();
  outcome.unreadable = buffer_->unreadableRecords();
  const auto left = buffer_->filesLeft();
  outcome.filesLeft = left.count;
  outcome.bytesLeft = left.bytes;
  outcome.recordsLeft = left.records;
  return outcome;
}

template <typename Item>
std::size_t QueueManager::leasedCount(Queue<Item>& queue) {
  std::scoped_lock lock(queue.mutex);
  return static_cast<std::size_t>(std::count_if(queue.items.begin(), queue.items.end(),
                                                [](const auto& entry) { return entry.inUse > 0; }));
}

void QueueManager::waitForLeases() {
  const auto deadline = std::chrono::steady_clock::now() + timing::scaled(kLeaseWait);
  bool isSaid = false;
  for (;;) {
    const std::size_t leased =
        leasedCount(*snmpQueue_) + leasedCount(*syslogQueue_) + leasedCount(*arpQueue_);
    if (leased == 0 || std::chrono::steady_clock::now() >= deadline) return;
    if (!std::exchange(isSaid, true)) {
      log(2, "Waiting for " + std::to_string(leased) + " queued items a worker still holds");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

template std::size_t QueueManager::spill<brellix::snmp::SnmpTrap>(const ReceiverId&);
template std::size_t QueueManager::spill<brellix::syslog::SyslogMessage>(const ReceiverId&);
template std::size_t QueueManager::spill<brellix::network::capture::ArpUpdate>(const ReceiverId&);
template void QueueManager::add(const brellix::snmp::SnmpTrap&, bool);
template void QueueManager::add(const brellix::syslog::SyslogMessage&, bool);
template void QueueManager::add(const brellix::network::capture::ArpUpdate&, bool);
template std::shared_ptr<brellix::snmp::SnmpTrap> QueueManager::getNext(const ReceiverId&);
template std::shared_ptr<brellix::syslog::SyslogMessage> QueueManager::getNext(const ReceiverId&);
template std::shared_ptr<brellix::network::capture::ArpUpdate> QueueManager::getNext(
    const ReceiverId&);
template void QueueManager::addBatch(std::vector<std::shared_ptr<brellix::snmp::SnmpTrap>>&, bool);
template void QueueManager::addBatch(std::vector<std::shared_ptr<brellix::syslog::SyslogMessage>>&,
                                     bool);
template void QueueManager::addBatch(
    std::vector<std::shared_ptr<brellix::network::capture::ArpUpdate>>&, bool);
template std::vector<std::shared_ptr<brellix::snmp::SnmpTrap>> QueueManager::getNextBatch(
    const ReceiverId&, std::size_t, bool);
template std::vector<std::shared_ptr<brellix::syslog::SyslogMessage>> QueueManager::getNextBatch(
    const ReceiverId&, std::size_t, bool);
template std::vector<std::shared_ptr<brellix::network::capture::ArpUpdate>>
QueueManager::getNextBatch(const ReceiverId&, std::size_t, bool);

}  // namespace brellix::corvane
