#include "servicecore/completed_item_list.h"

#include <algorithm>
#include <ctime>

#include "foundation/unix_time.h"

namespace brellix {

CompletedItemList::CompletedItemList(std::uint32_t timeoutSeconds)
    : CompletedItemList(timeoutSeconds, {}) {}

namespace {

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
    : receivers_(sharedList(std::move(receivers))), timeout_(timeoutSeconds) {
  created_ = brellix::secondsSince1970();
  deadline_ = created_ + timeoutSeconds;
}

CompletedItemList::CompletedItemList(const CompletedItemList& other) {
  std::scoped_lock lock(other.mutex_);
  receivers_ = other.receivers_;
  completed_ = other.completed_;
  created_ = other.created_.load();
  deadline_ = other.deadline_.load();
  timeout_ = other.timeout_.load();
}

CompletedItemList::CompletedItemList(CompletedItemList&& other) noexcept
    : receivers_(std::move(other.receivers_)),
      completed_(std::move(other.completed_)),
      created_(other.created_.load()),
      deadline_(other.deadline_.load()),
      timeout_(other.timeout_.load()) {}

CompletedItemList& CompletedItemList::operator=(const CompletedItemList& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(mutex_, other.mutex_);
  receivers_ = other.receivers_;
  completed_ = other.completed_;
  created_ = other.created_.load();
  deadline_ = other.deadline_.load();
  timeout_ = other.timeout_.load();
  return *this;
}

CompletedItemList::~CompletedItemList() = default;

void CompletedItemList::markCompleted(const ReceiverId& id) {
  std::scoped_lock lock(mutex_);
  completed_.push_back(id);
}

bool CompletedItemList::isCompletedBy(const ReceiverId& id) const {
  std::scoped_lock lock(mutex_);
  return std::find(completed_.begin(), completed_.end(), id) != completed_.end();
}

bool CompletedItemList::isComplete() const {
  std::scoped_lock lock(mutex_);
  return std::all_of(receivers_->begin(), receivers_->end(),
                     [this](const ReceiverId& id) { return contains(completed_, id); });
}

void CompletedItemList::setReceivers(ReceiverList receivers) {
  std::shared_ptr<const ReceiverList> list = sharedList(std::move(receivers));
  {
    std::scoped_lock lock(mutex_);
    receivers_.swap(list);
    restartLocked();
  }
  // `list` now holds the old list and is let go here, outside the lock.
}

ReceiverList CompletedItemList::getPendingReceivers() const {
  std::scoped_lock lock(mutex_);
  ReceiverList pending;
  for (const ReceiverId& id : *receivers_) {
    if (!contains(completed_, id)) pending.push_back(id);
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
  return contains(*receivers_, id) && !contains(completed_, id);
}

void CompletedItemList::restart() {
  std::scoped_lock lock(mutex_);
  restartLocked();
}

void CompletedItemList::restartLocked() {
  created_ = brellix::secondsSince1970();
  deadline_ = created_ + timeout_;
  completed_.clear();
}

void CompletedItemList::setTimeout(std::uint32_t timeoutSeconds) {
  timeout_ = timeoutSeconds;
  deadline_ = created_ + timeoutSeconds;
}

CompletedItemListBase::CompletedItemListBase(const CompletedItemListBase& other)
    : timeout_(other.timeout_) {
  if (other.record_) {
    record_.emplace(*other.record_);
  } else {
    record_.emplace(timeout_);
  }
}

CompletedItemListBase& CompletedItemListBase::operator=(const CompletedItemListBase& other) {
  if (this == &other) return *this;
  timeout_ = other.timeout_;
  if (!record_) record_.emplace(timeout_);
  if (other.record_) *record_ = *other.record_;
  return *this;
}

CompletedItemListBase::CompletedItemListBase(CompletedItemListBase&& other) noexcept
    : timeout_(other.timeout_) {
  if (other.record_) {
    record_.emplace(std::move(*other.record_));
    other.record_.reset();
  }
}

CompletedItemListBase& CompletedItemListBase::operator=(CompletedItemListBase&& other) noexcept {
  if (this == &other) return *this;
  timeout_ = other.timeout_;
  record_.reset();
  if (other.record_) {
    record_.emplace(std::move(*other.record_));
    other.record_.reset();
  }
  return *this;
}

CompletedItemListBase::~CompletedItemListBase() = default;

void CompletedItemListBase::setReceivers(ReceiverList receivers) {
  if (record_) {
    record_->setReceivers(std::move(receivers));
  } else {
    record_.emplace(timeout_, std::move(receivers));
  }
}

ReceiverList CompletedItemListBase::getPendingReceivers() const {
  return record_ ? record_->getPendingReceivers() : ReceiverList{};
}

void CompletedItemListBase::resetRecord(std::uint32_t timeoutSeconds, ReceiverList receivers) {
  timeout_ = timeoutSeconds;
  record_.reset();
  record_.emplace(timeoutSeconds, std::move(receivers));
}

}  // namespace brellix
