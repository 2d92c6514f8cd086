#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "servicecore/buffer_file.h"

namespace brellix::logging {

using RecordRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Record numbers of a buffer file, as ranges [first, end).
class RecordSet {
 public:
  RecordSet() = default;
  // `ranges` ascending and apart, as ranges() gives them.
  explicit RecordSet(const RecordRanges& ranges) : ranges_(ranges.begin(), ranges.end()) {}

  void insert(std::uint64_t n) { insert(n, n + 1); }
  // Inserts [first, end), merged with the ranges it touches.
  void insert(std::uint64_t first, std::uint64_t end);
  void erase(std::uint64_t n);
  bool contains(std::uint64_t n) const;
  std::uint64_t size() const { return countBelow(UINT64_MAX); }
  std::uint64_t countBelow(std::uint64_t limit) const;
  // One past the highest number of the set below `limit`; 0 when it holds none.
  std::uint64_t endBelow(std::uint64_t limit) const;
  // How many numbers of [first, end) the set holds.
  std::uint64_t countIn(std::uint64_t first, std::uint64_t end) const;
  // How many numbers of the set `other` does not hold.
  std::uint64_t countOutside(const RecordSet& other) const;
  RecordRanges ranges() const { return RecordRanges(ranges_.begin(), ranges_.end()); }
  bool empty() const { return ranges_.empty(); }
  // Whether every number of `other` is in this set.
  bool covers(const RecordSet& other) const;
  bool operator==(const RecordSet& other) const { return ranges_ == other.ranges_; }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;
};

// What became of the records of one buffer file read back: stored, or handed on (their write may
// be under way). A record is in one of them at most; in none, it was never handed on, or it was
// and went without being stored. Only what was stored is noted on disk: a record whose storing a
// crash cut off is simply handed on again, and the log, which knows it by its identity, stores it
// once.
struct RecordMarks {
  RecordSet stored;
  RecordSet handed;

  bool operator==(const RecordMarks& other) const = default;
  // Whether a read hands the record on: neither stored nor on its way.
  bool isFresh(std::uint64_t n) const { return !stored.contains(n) && !handed.contains(n); }
  void hand(std::uint64_t n) { handed.insert(n); }
  // The record's hand-over ended: stored, or not (it is fresh again).
  void unhand(std::uint64_t n, bool isStored) {
    handed.erase(n);
    if (isStored) stored.insert(n);
  }
};

// The progress note beside a buffer file ("<file>.progress"): one page, written in place with one
// write, so that a kill leaves the old note or the new one. It names the file by its key (the
// salt of a file of the checked layout, a digest of an older file: the same for every copy of the
// file, whatever its inode or times), how many records the file was given (its writer notes that
// after each batch: a second copy of its head line's count, which no damage to the file's own
// bytes reaches), then the ranges of records stored, and a check sum. A blank page (reserved when
// the file is made) notes nothing. A note only saves work and counts what damage cost: what it
// does not name as stored is handed on again, and the log stores no record twice.
struct ProgressNote {
  static constexpr std::size_t kBytes = 4096;
  static constexpr std::string_view kSuffix = ".progress";

  static std::string nameOf(const std::string& fileName) { return fileName + std::string(kSuffix); }
  static std::string blank();
  // The page noting `stored` of the file with `key`, given `given` records when that is known;
  // empty when the ranges do not fit in one.
  static std::string page(std::uint64_t key, const RecordSet& stored,
                          std::optional<std::uint64_t> given = std::nullopt);

  // What a note says of the file with `key` (nothing for a file without one) and `identity`.
  enum class Fit { Blank, Current, Other, Damaged };
  struct Reading {
    Fit fit = Fit::Blank;
    // The records it names as stored; of a note of this version that is another file's (Other),
    // those of that file, which are not this file's records.
    RecordSet stored;
    // Of a note of this version (Current or Other): the key it names, and the count it gives.
    std::optional<std::uint64_t> key;
    std::optional<std::uint64_t> given;
    std::string why;
    // A note of an earlier version (tied to the file's inode and size): the records it names as
    // being stored when its process ended, which went to the log without an identity.
    std::uint64_t earlierInHand = 0;
  };
  static Reading read(std::string_view content, std::optional<std::uint64_t> key,
                      const FileIdentity& identity);
};

}  // namespace brellix::logging
