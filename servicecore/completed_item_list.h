#pragma once

#include <atomic>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/eventlog/event_store.h"
#include "servicecore/word_mutex.h"

namespace brellix {

// A receiver of queue items (a listener's event-log output, a database object) or a
// configuration subscriber: a random 16-byte UUID, compared byte for byte.
using ReceiverId = boost::uuids::uuid;
using ReceiverList = std::vector<ReceiverId>;

// The completion record of one queue item (or of the latest configuration change): who must
// process it, who has, when it was created and when it is overdue.
//
// Threads: the two lists are guarded by the record's own lock, so any thread may mark, test
// and read them. The times are atomics: the queue manager re-times items under its queue lock
// while workers compare deadlines under the same lock.
//
// Every queued item holds one, so it is kept small: a lock of one word, and the completions of
// the first 64 receivers as bits, which also spares marking an allocation.
class CompletedItemList {
 public:
  // Empty lists; created now, deadline created + timeout.
  explicit CompletedItemList(std::uint32_t timeoutSeconds);
  CompletedItemList(std::uint32_t timeoutSeconds, ReceiverList receivers);
  // Copies both lists and the three times.
  CompletedItemList(const CompletedItemList& other);
  // Takes both lists and the three times; `other`, which no other thread may use meanwhile, is
  // left without receivers.
  CompletedItemList(CompletedItemList&& other) noexcept;
  CompletedItemList& operator=(const CompletedItemList& other);
  // The same as the move constructor, into a record no other thread uses meanwhile.
  CompletedItemList& operator=(CompletedItemList&& other) noexcept;
  ~CompletedItemList();

  // Appends the id to the completed list; no test for duplicates or membership.
  void markCompleted(const ReceiverId& id);
  bool isCompletedBy(const ReceiverId& id) const;
  // True when every receiver has completed the item; also when there is no receiver.
  bool isComplete() const;
  // Replaces the receivers and restarts the record (completions forgotten, new life time).
  void setReceivers(ReceiverList receivers);
  // The receivers that have not completed the item, in receiver order.
  ReceiverList getPendingReceivers() const;
  ReceiverList getReceivers() const;
  bool hasReceiver(const ReceiverId& id) const;
  std::size_t receiverCount() const;
  // True when `id` is a receiver that has not completed the item.
  bool isPendingFor(const ReceiverId& id) const;

  // Created := now; deadline := created + timeout; completions forgotten.
  void restart();

  std::int64_t created() const { return created_; }
  std::int64_t deadline() const { return deadline_; }
  std::uint32_t timeout() const { return timeout_; }
  // A new life time counted from the creation time: deadline := created + timeout.
  void setTimeout(std::uint32_t timeoutSeconds);
  // Makes the item overdue now or at any chosen moment (the shutdown flush).
  void setDeadline(std::int64_t deadline) { deadline_ = deadline; }
  // True when now (seconds since 1970) has reached the deadline.
  bool isOverdue(std::int64_t now) const { return now >= deadline_; }

 private:
  friend class CompletedItemListBase;
  static constexpr std::size_t kMarkedReceivers = 64;

  // Without receivers or times: the stand-in of an item that has no record yet.
  CompletedItemList() = default;

  // All three need mutex_.
  void restartLocked();
  bool isCompletedLocked(const ReceiverId& id) const;
  bool isPendingLocked(std::size_t position) const;

  mutable WordMutex mutex_;
  std::atomic<std::uint32_t> timeout_{0};
  // Guarded by mutex_. Copies of a record share its receiver list, which is never changed in
  // place, so the queue's copies of one message cost no list each.
  std::shared_ptr<const ReceiverList> receivers_;
  // Guarded by mutex_: bit p is set once the receiver at position p (below 64) has completed
  // the item; a mark sets the bit of every such position holding the id. Ids marked that hold
  // none of those positions are listed apart (null while there is none).
  std::uint64_t completedBits_ = 0;
  std::unique_ptr<ReceiverList> otherCompleted_;

  std::atomic<std::int64_t> created_{0};
  std::atomic<std::int64_t> deadline_{0};
};

// Base of every queue item: the item's completion record, made when its receivers are first
// set, and the time-out a new record gets. Copying an item gives the copy a record of its own,
// so an item handed to the queue and the queue's copy never share one. The record lives inside
// the item, so queuing a message costs no allocation of its own for it; an item without a record
// holds an empty stand-in, and a flag rather than std::optional tells the two apart, so that the
// derived item's first members fit in the space after it.
//
// Not synchronised apart from the record: the item's owner protects the rest.
class CompletedItemListBase {
 public:
  static constexpr std::uint32_t kDefaultTimeoutSeconds = 7200;

  CompletedItemListBase() = default;
  // The copy always has a record: a new one with the copied time-out, then, when the source has
  // a record, its times and lists.
  CompletedItemListBase(const CompletedItemListBase& other);
  CompletedItemListBase& operator=(const CompletedItemListBase& other);
  // Moving takes the record along; the moved-from item has none.
  CompletedItemListBase(CompletedItemListBase&& other) noexcept;
  CompletedItemListBase& operator=(CompletedItemListBase&& other) noexcept;
  virtual ~CompletedItemListBase();

  // Restarts an existing record with the receivers, or makes one with the item's time-out.
  void setReceivers(ReceiverList receivers);
  // The pending receivers; empty when there is no record.
  ReceiverList getPendingReceivers() const;

  // Null until receivers are set or the item is copied.
  CompletedItemList* getRecord() { return hasRecord_ ? &record_ : nullptr; }
  const CompletedItemList* getRecord() const { return hasRecord_ ? &record_ : nullptr; }

  std::uint32_t getTimeout() const { return timeout_; }
  void setTimeout(std::uint32_t timeoutSeconds) { timeout_ = timeoutSeconds; }

  // The identity the item's record got when it was first kept outside the log (a buffer file it
  // was read back from; see KeptItem); none for an item that never waited, which pays nothing
  // for it.
  virtual platform::eventlog::RecordIdentity recordIdentity() const { return {}; }
  // The log answered the item's record as stored already (it held its identity), which the file
  // the item was read back from counts; nothing for an item that never waited. Any thread.
  virtual void noteAnsweredAsStored() const {}
  virtual bool isAnsweredAsStored() const { return false; }

 protected:
  // Replaces the record with a new one of `timeoutSeconds` and the receivers (read-back items).
  void resetRecord(std::uint32_t timeoutSeconds, ReceiverList receivers);

 private:
  // Gives the record the time-out and the receivers and restarts it; it is the item's from now on.
  void renewRecord(std::uint32_t timeoutSeconds, ReceiverList receivers);

  CompletedItemList record_;  // the item's record while hasRecord_
  std::uint32_t timeout_ = kDefaultTimeoutSeconds;
  bool hasRecord_ = false;
};

// An item read back from a file that kept it, with the identity its record got there: written to
// the log, or to another file, it keeps that identity, so the log stores it once. A copy made as
// the plain item leaves the identity behind.
template <typename Item>
class KeptItem final : public Item {
 public:
  KeptItem(Item item, const platform::eventlog::RecordIdentity& identity)
      : Item(std::move(item)), identity_(identity) {}
  platform::eventlog::RecordIdentity recordIdentity() const override { return identity_; }
  void noteAnsweredAsStored() const override {
    isAnsweredAsStored_.store(true, std::memory_order_relaxed);
  }
  bool isAnsweredAsStored() const override {
    return isAnsweredAsStored_.load(std::memory_order_relaxed);
  }

 private:
  platform::eventlog::RecordIdentity identity_;
  // Set by the worker that wrote it before it marks the item completed; read once the item is.
  mutable std::atomic<bool> isAnsweredAsStored_{false};
};

}  // namespace brellix
