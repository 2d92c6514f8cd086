#pragma once

#include <cstdint>

#include "servicecore/read_back_marks.h"

namespace brellix::logging {

// What is known of the records of one salt (a file's random key, known by the 32-bit state its
// checks begin from) over every file that holds a frame or count of it: the numbers its frames
// that check give, wherever they stand, and the largest count a head or note of it claims. Its
// loss is decided from the whole: the count, bounded by what all those files together could
// hold, less the records its frames give. A frame that checks is a record however high its
// number; a bound limits counts only.
class SaltAccount {
 public:
  explicit SaltAccount(std::uint32_t state = 0) : state_(state) {}

  std::uint32_t state() const { return state_; }
  // A frame that checks gives the record of `number`; true the first time.
  bool give(std::uint64_t number);
  // A head or note claims that the salt was given `count` records.
  void claim(std::uint64_t count);
  // A file of the salt that could hold `records` records (its size over the smallest frame).
  void addRoom(std::uint64_t records);
  // Claims are bounded by `records` instead of the room (where a head tells what a file held
  // before a cut took its tail, and the room of what is left is no bound).
  void boundClaimsBy(std::uint64_t records) { claimBound_ = records; }
  // What another reading of the salt (another file, another part of one) found.
  void add(const SaltAccount& other);

  // How many records the salt was given: the largest claim and one past the highest number, each
  // cut to its bound.
  std::uint64_t count() const;
  // The largest claim or number beyond its bound (0: none), which count() was cut from.
  std::uint64_t beyond() const;
  // The records lost: the count less the records frames give (never below none).
  std::uint64_t lost() const;
  // How many distinct numbers frames gave.
  std::uint64_t given() const { return numbers_.size() + (isTopGiven_ ? 1 : 0); }
  const RecordSet& numbers() const { return numbers_; }
  bool isClaimed() const { return claimed_ > 0; }

 private:
  std::uint64_t claimBound() const { return claimBound_ ? claimBound_ : room_; }

  std::uint32_t state_ = 0;
  // The numbers given; 2^64-1, which a set of ranges cannot hold, apart.
  RecordSet numbers_;
  bool isTopGiven_ = false;
  // One past the highest number given (2^64-1 stands for itself).
  std::uint64_t highest_ = 0;
  std::uint64_t claimed_ = 0;
  std::uint64_t room_ = 0;
  std::uint64_t claimBound_ = 0;
};

}  // namespace brellix::logging
