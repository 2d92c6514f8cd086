#pragma once

#include <atomic>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "servicecore/arp_update.h"
#include "servicecore/completed_item_list.h"
#include "servicecore/file_based_xml_buffer.h"
#include "servicecore/queue_item_kind.h"
#include "servicecore/snmp_trap.h"
#include "servicecore/syslog_message.h"

namespace brellix {
namespace logging {
class LoggingFile;
}

class ItemCustody;

namespace corvane {

// The one owner of the three item queues of the network services (SNMP traps, syslog messages,
// ARP updates). Listeners append copies of their items (or hand over batches); each receiver (a
// listener's event-log worker) takes the items addressed to it with the getNext operations and
// marks them completed. Every append wakes the subscribed workers. The manager's thread wakes
// when an item lands in an empty queue and then works in cycles of 5 seconds while any queue
// holds items: it wakes the subscribed workers, erases the items that every receiver has
// completed, hands the overdue ones (300 s after they were queued, 600 s for items read back
// from a buffer file) to the XML buffer, which writes them to the files of their pending
// buffered receivers, and warns with event 160 when a queue grows above 50,000 items. An item is
// completed for a receiver once its record is in that receiver's file; one the file does not take
// (a full disk) stays queued for it, and goes to the event log or a later batch, whichever takes
// it first.
//
// While the event log refuses writes, a receiver's worker spills what waits for it to its buffer
// file at once (spill), rather than at the deadline. An item read back from a buffer file keeps
// its record there, and the identity it got there (KeptItem): it is never written to a buffer
// file again, and leaves the queue at its deadline without being stored, to be read back later.
//
// An item handed out by a getNext operation is leased: the queue keeps it, and the manager
// neither erases it nor hands it to the buffer, until the last copy of the returned pointer is
// gone. An item that every receiver has completed leaves the queue when its lease ends, so
// memory follows the backlog rather than the manager's cycle. At shutdown every item still
// queued goes to the buffer; what it cannot take is counted as lost.
//
// Threads: every public operation may be called from any thread. Lock order: a queue lock is
// held alone among the queue locks and never while the buffer is called; under it only item
// records are locked. The subscriber lock is never held with a queue lock.
class QueueManager {
 public:
  static constexpr std::uint32_t kItemTimeoutSeconds = 300;
  static constexpr std::uint32_t kReadBackTimeoutSeconds = 600;
  static constexpr std::size_t kSizeWarningAbove = 50000;
  static constexpr std::size_t kSizeWarningResetBelow = 500;
  static constexpr std::size_t kMaxFlushedPerPass = 250;
  static constexpr std::chrono::seconds kCycle{5};
  // How long the shutdown waits for leases to end (a batch being written to the event log ends
  // within the log's lock wait) before it counts what a worker still holds.
  static constexpr std::chrono::seconds kLeaseWait{2};
  // A burst of more items than this leaves enough freed memory behind to be worth giving back
  // once the queue has emptied (the manager, and the threads that allocated the items, do).
  static constexpr std::size_t kReleaseMemoryAfter = 10000;
  // Items read back from buffer files that wait in one queue at most (see readBackRoom).
  static constexpr std::size_t kReadBackWindow = 4096;
  // Items read back while nothing read back was stored since the store last refused (or since
  // the start): one, which shows whether the store takes records again, while the rest wait on
  // disk rather than in memory.
  static constexpr std::size_t kReadBackLook = 1;

  // A queue's bound; maxItems 0 means none. resumeBelow is raised to nothing above maxItems.
  struct Capacity {
    std::size_t maxItems = 0;
    std::size_t resumeBelow = 0;
  };
  static constexpr Capacity kSyslogCapacity{100'000, 75'000};
  static constexpr Capacity kArpCapacity{20'000, 20'000};

  // Creates the buffer and starts the manager's thread; without the thread (tests, benchmarks)
  // the owner runs the cycles with runCycle.
  explicit QueueManager(bool isThreadStarted = true);
  // shutdown().
  ~QueueManager();
  QueueManager(const QueueManager&) = delete;
  QueueManager& operator=(const QueueManager&) = delete;

  // The text log of the manager and of its buffer; null writes no lines.
  void setFileLogger(logging::LoggingFile* fileLogger);
  FileBasedXmlBufferNetworkServices& buffer() { return *buffer_; }

  // Append a copy of the item; `isReadBack` for records read back from a buffer file.
  void addSnmpTrap(const brellix::snmp::SnmpTrap& trap, bool isReadBack);
  void addSyslogMessage(const brellix::syslog::SyslogMessage& message, bool isReadBack);
  void addArpUpdate(const brellix::network::capture::ArpUpdate& update, bool isReadBack);

  // The next queued item for the receiver (one that lists it, that it has not completed and
  // whose deadline has not passed), leased until the returned pointer is dropped; null when
  // there is none.
  std::shared_ptr<brellix::snmp::SnmpTrap> getNextSnmpTrap(const ReceiverId& receiver);
  std::shared_ptr<brellix::syslog::SyslogMessage> getNextSyslogMessage(const ReceiverId& receiver);
  std::shared_ptr<brellix::network::capture::ArpUpdate> getNextArpUpdate(
      const ReceiverId& receiver);

  // The same by item type.
  template <typename Item>
  void add(const Item& item, bool isReadBack);
  template <typename Item>
  std::shared_ptr<Item> getNext(const ReceiverId& receiver);

  // Appends `items` (each with a completion record of its own, which the queue re-times) under
  // one lock and one wake-up, and empties the vector.
  template <typename Item>
  void addBatch(std::vector<std::shared_ptr<Item>>& items, bool isReadBack);
  // Hands every item waiting for the receiver (not leased, not read back) to its buffer file,
  // for that receiver only; the number written. Any thread; the receiver's own worker calls it
  // while the store refuses its writes. Once shutdown() has begun it hands over nothing more:
  // what is left goes in the shutdown's final pass.
  template <typename Item>
  std::size_t spill(const ReceiverId& receiver);
  // Up to `maxItems` next items for the receiver, as getNext finds them, leased together until
  // the last returned pointer is dropped; with `isReadBackOnly`, only items read back from a
  // buffer file. None once shutdown() has begun.
  template <typename Item>
  std::vector<std::shared_ptr<Item>> getNextBatch(const ReceiverId& receiver, std::size_t maxItems,
                                                  bool isReadBackOnly = false);
  // How many more items read back from buffer files the queue of `kind` takes now: they count
  // against its bound, fill at most half of the room below its resume mark (so that the
  // listeners never wait for them) and at most kReadBackWindow of them wait at once; while the
  // store has refused and nothing read back was stored since, kReadBackLook. While the buffer
  // keeps the log's room for what is read back (isLogRoomKept), the items that wait for that room
  // do not count: only what is read back gives it back.
  std::size_t readBackRoom(ItemKind kind);
  // Replaces the capacity of the queue of `kind` (tests and benchmarks use smaller ones).
  void setCapacity(ItemKind kind, Capacity capacity);
  Capacity capacity(ItemKind kind);
  // Whether the queue of `kind` is full (see the class comment).
  bool isFull(ItemKind kind);
  // Waits until the queue of `kind` is no longer full or `timeout` passes; true when it is not.
  bool waitForRoom(ItemKind kind, std::chrono::milliseconds timeout);

  // `wake` is called (under the subscriber lock, so it must be quick and must not call back)
  // after every append and in every cycle while items are queued. A later subscription under the
  // same id replaces the earlier one; after removeSignalSubscriber returns, `wake` is not called
  // any more.
  void addSignalSubscriber(const boost::uuids::uuid& id, std::function<void()> wake);
  void removeSignalSubscriber(const boost::uuids::uuid& id);

  std::size_t queueSize(ItemKind kind) const;
  bool isEmpty() const;

  // From the next pass on, every item that is not complete is overdue.
  void setFlushAll();
  // What the shutdown did with the items still queued: handed to the buffer files, or lost (no
  // file took them, or a file could not be written, also of what was spilled earlier).
  struct ShutdownOutcome {
    std::size_t buffered = 0;
    std::size_t lost = 0;
    // Records that could not be read in damaged buffer files (kept aside as they were).
    std::size_t unreadable = 0;
    // Items a worker still held when the shutdown's lease wait ended (one that did not end in
    // time): it may store them yet, or not; in no file.
    std::size_t inHand = 0;
    // The buffer files left afterwards, with what this run and earlier ones put in them.
    std::size_t filesLeft = 0;
    std::uintmax_t bytesLeft = 0;
    std::size_t recordsLeft = 0;
  };
  // Ends the thread, waits up to kLeaseWait for the items leased to workers, hands every item
  // still queued to the buffer and has the buffer write its files. Idempotent (a later call
  // returns nothing); the queues stay usable but nothing moves them any more.
  ShutdownOutcome shutdown();
  // Received items handed to the queue after the shutdown's final pass (by a listener that
  // ended late): in no file, and never stored. Read once every listener has ended.
  std::size_t lateItems() const { return lateItems_; }

  // One cycle of the manager on the calling thread: every queue's pass and size check. For the
  // benchmarks; the thread runs the same.
  void runCycle();

 private:
  template <typename Item>
  struct Queue;
  class SettleOnce;

  template <typename Item>
  Queue<Item>& queueOf();
  // `custodies`, when given, holds the custody of each item read back (null for the others).
  template <typename Item>
  void addEntries(std::vector<std::shared_ptr<Item>>& items, bool isReadBack, bool isInFile,
                  std::vector<std::shared_ptr<SettleOnce>>* custodies);
  // Appends the held entries (counted in their inUse) to the buffer and lets them go; erases
  // each that is done with. The number that could not be appended; those appended are added to
  // `appended`.
  template <typename Item>
  std::size_t handToBuffer(Queue<Item>& queue,
                           const std::vector<typename Queue<Item>::List::iterator>& held,
                           const ReceiverId* only, std::size_t* appended = nullptr);
  // Appends items read back from a buffer file, each with the identity it got there and
  // answering to its custody (if any) when it goes.
  void addReadBacks(std::vector<FileBasedXmlBufferNetworkServices::ReadBack>& records);
  // The pass over one queue; `isFinal` lifts the 250-item limit (the shutdown flush). Returns
  // the number of overdue items that could not be handed to the buffer, and adds those it handed
  // over to `buffered` and those a worker holds, not done with, to `inHand`.
  template <typename Item>
  std::size_t pass(Queue<Item>& queue, bool isFinal, std::size_t* buffered = nullptr,
                   std::size_t* inHand = nullptr);
  // Items of the queue held: leased to a worker, or being handed to the buffer.
  template <typename Item>
  static std::size_t leasedCount(Queue<Item>& queue);
  // Waits until no item is leased, or kLeaseWait has passed.
  void waitForLeases();
  template <typename Item>
  void checkSize(Queue<Item>& queue);
  template <typename Item>
  std::shared_ptr<Queue<Item>> sharedQueueOf();
  // Calls `use` with the queue of `kind`.
  template <typename Use>
  auto withQueue(ItemKind kind, Use&& use);
  // Gives the heap's free pages back to the system once a large backlog has drained.
  void noteBacklog(std::size_t size);
  void releaseFreeMemory();
  void signalSubscribers();
  void wake();
  void run();
  void log(std::int32_t level, const std::string& text) const;
  bool isLogged(std::int32_t level) const;

  // Set once shutdown() has begun: records read back are then left in their files.
  std::atomic<bool> isClosing_{false};
  std::atomic<std::size_t> lateItems_{0};
  std::unique_ptr<FileBasedXmlBufferNetworkServices> buffer_;
  std::atomic<logging::LoggingFile*> fileLogger_{nullptr};
  std::atomic<bool> isFlushAll_{false};

  std::shared_ptr<Queue<brellix::snmp::SnmpTrap>> snmpQueue_;
  std::shared_ptr<Queue<brellix::syslog::SyslogMessage>> syslogQueue_;
  std::shared_ptr<Queue<brellix::network::capture::ArpUpdate>> arpQueue_;

  // Guards subscribers_.
  std::mutex subscriberMutex_;
  std::map<boost::uuids::uuid, std::function<void()>> subscribers_;

  // Guards the thread's flags.
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  bool isSignalled_ = false;
  bool isStopRequested_ = false;
  bool isShutDown_ = false;
  // The largest backlog of a queue since the heap was last trimmed.
  std::atomic<std::size_t> peakSinceTrim_{0};
  std::jthread thread_;
};

}  // namespace corvane
}  // namespace brellix
