/*
 * Tracks which receivers have finished an item and when the item is overdue. A mark for one of the
 * first 64 receivers becomes bits in one word; a mark for another id goes to a separate list.
 * Methods that mark, test or list receivers take the record's lock, and the Locked helpers expect
 * it to be held. The item base at the end embeds one record and a flag. While the flag is false
 * the record may have a null receiver list, so the base tests the flag before it reads the record.
 */
#include "servicecore/completed_item_list.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "foundation/unix_time.h"

namespace brellix {

CompletedItemList::CompletedItemList(std::uint32_t timeoutSeconds)
    : CompletedItemList(timeoutSeconds, {}) {}

namespace {

// Empty lists share one object instead of a null pointer, because the record's methods dereference
// receivers_ without testing it.
std::shared_ptr<const ReceiverList> sharedList(ReceiverList receivers) {
  static const auto empty = std::make_shared<const ReceiverList>();
  if (receivers.empty()) return empty;
  return std::make_shared<const ReceiverList>(std::move(receivers));
}

bool contains(const ReceiverList& list, const ReceiverId& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

CompletedItemList::CompletedItemList(std::uint32_t timeoutSeconds, ReceiverList receivers)
    : timeout_(timeoutSeconds), receivers_(sharedList(std::move(receivers))) {
  created_ = brellix::secondsSince1970();
  deadline_ = created_ + timeoutSeconds;
}

CompletedItemList::CompletedItemList(const CompletedItemList& other) {
  std::scoped_lock lock(other.mutex_);
  receivers_ = other.receivers_;
  completedBits_ = other.completedBits_;
  if (other.otherCompleted_)
    otherCompleted_ = std::make_unique<ReceiverList>(*other.otherCompleted_);
  created_ = other.created_.load();
  deadline_ = other.deadline_.load();
  timeout_ = other.timeout_.load();
}

// The bits are cleared together with the lists, since each bit stands for a position in the
// receiver list that has just been taken away.
CompletedItemList::CompletedItemList(CompletedItemList&& other) noexcept
    : timeout_(other.timeout_.load()),
      receivers_(std::move(other.receivers_)),
      completedBits_(std::exchange(other.completedBits_, 0)),
      otherCompleted_(std::move(other.otherCompleted_)),
      created_(other.created_.load()),
      deadline_(other.deadline_.load()) {}

CompletedItemList& CompletedItemList::operator=(const CompletedItemList& other) {
  if (this == &other) return *this;
  std::unique_ptr<ReceiverList> otherCompleted;
  // Taking both locks in one step avoids a deadlock when two threads assign two records to each
  // other. The old marks are swapped into the local declared above the lock, so they are freed
  // after it is released.
  std::scoped_lock lock(mutex_, other.mutex_);
  if (other.otherCompleted_)
    otherCompleted = std::make_unique<ReceiverList>(*other.otherCompleted_);
  receivers_ = other.receivers_;
  completedBits_ = other.completedBits_;
  otherCompleted_.swap(otherCompleted);
  created_ = other.created_.load();
  deadline_ = other.deadline_.load();
  timeout_ = other.timeout_.load();
  return *this;
}

CompletedItemList& CompletedItemList::operator=(CompletedItemList&& other) noexcept {
  if (this == &other) return *this;
  std::scoped_lock lock(mutex_);
  receivers_ = std::move(other.receivers_);
  completedBits_ = std::exchange(other.completedBits_, 0);
  otherCompleted_ = std::move(other.otherCompleted_);
  created_ = other.created_.load();
  deadline_ = other.deadline_.load();
  timeout_ = other.timeout_.load();
  return *this;
}

CompletedItemList::~CompletedItemList() = default;

// The loop goes on after a match so that every marked position of a repeated id gets its bit: with
// receivers A, B, A, marking A sets bits 0 and 2, the value 5. An id found in none of the first 64
// positions is appended to otherCompleted_, once more for each repeated call.
void CompletedItemList::markCompleted(const ReceiverId& id) {
  std::scoped_lock lock(mutex_);
  const ReceiverList& receivers = *receivers_;
  const std::size_t marked = std::min(receivers.size(), kMarkedReceivers);
  bool isMarked = false;
  for (std::size_t position = 0; position < marked; ++position) {
    if (receivers[position] != id) continue;
    // The 1 is made 64 bits wide before the shift, as a plain int could not reach position 63.
    completedBits_ |= std::uint64_t{1} << position;
    isMarked = true;
  }
  if (isMarked) return;
  if (!otherCompleted_) otherCompleted_ = std::make_unique<ReceiverList>();
  otherCompleted_->push_back(id);
}

bool CompletedItemList::isCompletedLocked(const ReceiverId& id) const {
  const ReceiverList& receivers = *receivers_;
  const std::size_t marked = std::min(receivers.size(), kMarkedReceivers);
  for (std::size_t position = 0; position < marked; ++position) {
    // The first match is enough, because markCompleted sets the bits of equal ids together. The
    // shift is done before the &: for bits 5 and position 2, 5 >> 2 is 1, so the id is completed.
    if (receivers[position] == id) return (completedBits_ >> position & 1) != 0;
  }
  return otherCompleted_ && contains(*otherCompleted_, id);
}

bool CompletedItemList::isPendingLocked(std::size_t position) const {
  if (position < kMarkedReceivers) return (completedBits_ >> position & 1) == 0;
  // Later positions are looked up by id, because the same id may also stand among the first 64. If
  // it is at 3 and 70, a mark sets only bit 3, and position 70 is found completed through that
  // bit.
  return !isCompletedLocked((*receivers_)[position]);
}

bool CompletedItemList::isCompletedBy(const ReceiverId& id) const {
  std::scoped_lock lock(mutex_);
  return isCompletedLocked(id);
}

bool CompletedItemList::isComplete() const {
  std::scoped_lock lock(mutex_);
  for (std::size_t position = 0; position < receivers_->size(); ++position) {
    if (isPendingLocked(position)) return false;
  }
  return true;
}

void CompletedItemList::setReceivers(ReceiverList receivers) {
  // Built before locking, so that other threads do not wait for the allocation.
  std::shared_ptr<const ReceiverList> list = sharedList(std::move(receivers));
  std::unique_ptr<ReceiverList> otherCompleted;
  {
    std::scoped_lock lock(mutex_);
    receivers_.swap(list);
    otherCompleted_.swap(otherCompleted);
    restartLocked();
  }
  // `list` now holds the old list and `otherCompleted` the old marks; both go here, outside the
  // lock.
}

ReceiverList CompletedItemList::getPendingReceivers() const {
  std::scoped_lock lock(mutex_);
  ReceiverList pending;
  for (std::size_t position = 0; position < receivers_->size(); ++position) {
    if (isPendingLocked(position)) pending.push_back((*receivers_)[position]);
  }
  return pending;
}

ReceiverList CompletedItemList::getReceivers() const {
  std::scoped_lock lock(mutex_);
  return *receivers_;
}

bool CompletedItemList::hasReceiver(const ReceiverId& id) const {
  std::scoped_lock lock(mutex_);
  return contains(*receivers_, id);
}

std::size_t CompletedItemList::receiverCount() const {
  std::scoped_lock lock(mutex_);
  return receivers_->size();
}

bool CompletedItemList::isPendingFor(const ReceiverId& id) const {
  std::scoped_lock lock(mutex_);
  // Membership is tested first, since an id that is no receiver is usually not completed either
  // and would otherwise count as pending.
  return contains(*receivers_, id) && !isCompletedLocked(id);
}

void CompletedItemList::restart() {
  // Declared before the lock, so the old marks are freed only after it is released.
  std::unique_ptr<ReceiverList> otherCompleted;
  std::scoped_lock lock(mutex_);
  otherCompleted_.swap(otherCompleted);
  restartLocked();
}

void CompletedItemList::restartLocked() {
  created_ = brellix::secondsSince1970();
  // Needs the new created_ and the current timeout_, so both must be stored before this line.
  deadline_ = created_ + timeout_;
  completedBits_ = 0;
  otherCompleted_.reset();
}

// Counts from creation, not from now: for an item created at 1000, a time-out of 60 set at 1500
// gives deadline 1060, already overdue.
void CompletedItemList::setTimeout(std::uint32_t timeoutSeconds) {
  timeout_ = timeoutSeconds;
  deadline_ = created_ + timeoutSeconds;
}

CompletedItemListBase::CompletedItemListBase(const CompletedItemListBase& other)
    : record_(other.hasRecord_ ? CompletedItemList(other.record_)
                               : CompletedItemList(other.timeout_)),
      timeout_(other.timeout_),
      hasRecord_(true) {}

CompletedItemListBase& CompletedItemListBase::operator=(const CompletedItemListBase& other) {
  if (this == &other) return *this;
  timeout_ = other.timeout_;
  if (other.hasRecord_) {
    record_ = other.record_;
    hasRecord_ = true;
  } else if (!hasRecord_) {
    renewRecord(timeout_, {});
  }
  return *this;
}

// Clearing the source's flag hides its record, whose receiver list is null after the move, until
// setReceivers fills it again.
CompletedItemListBase::CompletedItemListBase(CompletedItemListBase&& other) noexcept
    : record_(std::move(other.record_)),
      timeout_(other.timeout_),
      hasRecord_(std::exchange(other.hasRecord_, false)) {}

CompletedItemListBase& CompletedItemListBase::operator=(CompletedItemListBase&& other) noexcept {
  if (this == &other) return *this;
  timeout_ = other.timeout_;
  record_ = std::move(other.record_);
  hasRecord_ = std::exchange(other.hasRecord_, false);
  return *this;
}

CompletedItemListBase::~CompletedItemListBase() = default;

// An existing record restarts with its own time-out, so a value given to the item's setTimeout
// counts only when a record is made here.
void CompletedItemListBase::setReceivers(ReceiverList receivers) {
  if (hasRecord_) {
    record_.setReceivers(std::move(receivers));
  } else {
    renewRecord(timeout_, std::move(receivers));
  }
}

ReceiverList CompletedItemListBase::getPendingReceivers() const {
  return hasRecord_ ? record_.getPendingReceivers() : ReceiverList{};
}

void CompletedItemListBase::resetRecord(std::uint32_t timeoutSeconds, ReceiverList receivers) {
  timeout_ = timeoutSeconds;
  renewRecord(timeoutSeconds, std::move(receivers));
}

void CompletedItemListBase::renewRecord(std::uint32_t timeoutSeconds, ReceiverList receivers) {
  // Must come before setReceivers, whose restart computes the deadline from this value.
  record_.timeout_ = timeoutSeconds;
  record_.setReceivers(std::move(receivers));
  hasRecord_ = true;
}

}  // namespace brellix
