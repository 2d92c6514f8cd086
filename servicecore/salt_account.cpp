#include "servicecore/salt_account.h"

#include <algorithm>
#include <utility>

namespace brellix::logging {

bool SaltAccount::give(std::uint64_t number) {
  if (number == UINT64_MAX) {
    highest_ = UINT64_MAX;
    return !std::exchange(isTopGiven_, true);
  }
  if (numbers_.contains(number)) return false;
  numbers_.insert(number);
  highest_ = std::max(highest_, number + 1);
  return true;
}

void SaltAccount::claim(std::uint64_t count) { claimed_ = std::max(claimed_, count); }

void SaltAccount::addRoom(std::uint64_t records) {
  room_ = records > UINT64_MAX - room_ ? UINT64_MAX : room_ + records;
}

void SaltAccount::add(const SaltAccount& other) {
  for (const auto& [first, end] : other.numbers_.ranges()) numbers_.insert(first, end);
  isTopGiven_ = isTopGiven_ || other.isTopGiven_;
  highest_ = std::max(highest_, other.highest_);
  claim(other.claimed_);
  addRoom(other.room_);
  if (other.claimBound_ != 0) claimBound_ = std::max(claimBound_, other.claimBound_);
}

std::uint64_t SaltAccount::count() const {
  // A number at or past the room claims no count: a frame that checks is a record all the same.
  return std::max(std::min(claimed_, claimBound()), numbers_.endBelow(room_));
}

std::uint64_t SaltAccount::lost() const {
  // A record renumbered past the count (its frame checks) is one of the count's all the same:
  // what is stored is never counted lost besides.
  const std::uint64_t count = this->count();
  return count > given() ? count - given() : 0;
}

std::uint64_t SaltAccount::beyond() const {
  std::uint64_t beyond = 0;
  if (claimed_ > claimBound()) beyond = claimed_;
  if (highest_ > room_) beyond = std::max(beyond, highest_);
  return beyond;
}

}  // namespace brellix::logging
