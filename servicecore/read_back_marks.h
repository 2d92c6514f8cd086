#pragma once

#include <cstdint>
#include <map>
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
  RecordRanges ranges() const { return RecordRanges(ranges_.begin(), ranges_.end()); }
  bool empty() const { return ranges_.empty(); }
  bool operator==(const RecordSet& other) const { return ranges_ == other.ranges_; }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;
};

// What became of the records of one buffer file read back: stored; handed on (their write may be
// under way); cut off (handed on when a process ended: they may be in the log once); handed on
// again after that; cut off twice (they may be in the log twice: set aside in a file of their
// own, never stored a third time). A record is in one of them at most; in none, it was never
// handed on.
struct RecordMarks {
  RecordSet stored;
  RecordSet handed;
  RecordSet cutOff;
  RecordSet retried;
  RecordSet unsure;

  bool operator==(const RecordMarks& other) const = default;
  // Whether a first read hands the record on: never handed on, nor in any other state.
  bool isFresh(std::uint64_t n) const {
    return !stored.contains(n) && !handed.contains(n) && !cutOff.contains(n) &&
           !retried.contains(n) && !unsure.contains(n);
  }
  // The record goes on: handed on, or handed on again when a crash had cut it off.
  void hand(std::uint64_t n);
  // The record's hand-over ended: stored, or back as it was before it (not yet handed on, or cut
  // off).
  void unhand(std::uint64_t n, bool isStored);
  // As the next process finds them after this one ended: what was handed on may be in the log
  // once (cut off), what was handed on again twice (unsure).
  RecordMarks afterCrash() const;
};

// The progress note beside a buffer file ("<file>.progress"): one page, written in place with one
// write, so that a kill leaves the old note or the new one. It names the file's identity, then
// the ranges of each mark, and a check sum. A blank page (reserved when the file is made) notes
// nothing. Each note names a newer modification time of its file than the one before (the
// writer sets it), so that a copy of an older note put back is told from the current one.
struct ProgressNote {
  static constexpr std::size_t kBytes = 4096;
  static constexpr std::string_view kSuffix = ".progress";

  static std::string nameOf(const std::string& fileName) {
    return fileName + std::string(kSuffix);
  }
  static std::string blank();
  // The page for `marks` of the file with `identity`; empty when the ranges do not fit in one.
  static std::string page(const FileIdentity& identity, const RecordMarks& marks);

  // What a note says of the file with `identity`.
  enum class Fit { Blank, Current, Older, Other, Damaged };
  struct Reading {
    Fit fit = Fit::Blank;
    RecordMarks marks;
    std::string why;
  };
  static Reading read(std::string_view content, const FileIdentity& identity);
};

}  // namespace brellix::logging
