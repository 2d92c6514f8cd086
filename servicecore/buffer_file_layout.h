#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "servicecore/buffer_file.h"
#include "servicecore/buffer_record.h"
#include "servicecore/read_back_marks.h"

// What a buffer file is, decided once before any of its records is read (decideLayout), from
// what damage to its bytes cannot change and from what checks. A file named with a salt
// (buffer_record::saltedName) is framed under it, unless no frame checks under it while its frames
// tell another (a file under another's name). Otherwise its two head lines give the salt when
// they agree, else the salt most frames check under (a damaged, foreign or swapped head line does
// not decide; where no head line names it, two frames at least and more than the records standing
// without one). A framed file whose salt nothing tells is unkeyed; one with no head line whose
// unframed records outnumber its frames is older (a sender's text that damage made look like a
// frame does not make a file framed).
namespace brellix::logging {

// How many numbers the records of each salt have: a read gives those of the file's own salt their
// sequence, and those of another its sequence above a base of that salt's own (kSaltNumbers and
// up); no file could hold more.
inline constexpr std::uint64_t kSaltNumbers = std::uint64_t{1} << 32;

// The tags of the records a file holds, from their element paths
// ("<networkservices><syslog><message>", all below one outer tag).
struct RecordTags {
  explicit RecordTags(const std::vector<QString>& recordPaths);

  // Whether `text` begins with a record's opening tag.
  bool opensRecord(std::string_view text) const;

  std::vector<QString> paths;
  std::string outerPrefix;
  // Of each path: its record's opening and closing tag, and the tags the record stands in.
  std::vector<std::string> openTags;
  std::vector<std::string> closeTags;
  std::vector<std::string> prefixes;
  std::size_t longestOpen = 0;
  // Bytes of the smallest frame a record could have.
  std::size_t smallestFrame = SIZE_MAX;
};

// What one pass over a whole file found.
struct FileTally {
  // The frames that check under each state; of those, the frames that stand on their own (a
  // sender's text inside a record does not).
  std::map<std::uint32_t, std::uint64_t> states;
  std::map<std::uint32_t, std::uint64_t> aloneStates;
  // The frames that stand on their own, their numbers, and the records outside them.
  std::uint64_t frames = 0;
  RecordSet frameNumbers;
  std::uint64_t unframedRecords = 0;
  // Digests of the whole file and of its first 64 KiB (what the version before keyed it by).
  std::uint64_t wholeDigest = buffer_record::kDigestStart;
  std::uint64_t firstDigest = buffer_record::kDigestStart;
};

// Reads the whole file once; nothing on a read error (`error` says it).
std::optional<FileTally> tallyFile(BufferFile& file, const RecordTags& tags, std::string& error);

// A salt other than the file's whose records it holds (files joined, a page of another): its value
// where a head line names it, and the count that head line gives.
struct OtherSalt {
  std::optional<std::uint64_t> salt;
  std::uint64_t headCount = 0;
};

// What decideLayout found: how the file is read, and under which salts.
struct BufferFileLayout {
  enum class Kind { Framed, Older, Unkeyed };

  bool namesSalt(std::uint64_t salt) const {
    return (first && first->salt == salt) || (last && last->salt == salt);
  }
  // The salts known by value that it holds records of: named at an end, or of other records.
  std::set<std::uint64_t> heldSalts() const {
    std::set<std::uint64_t> salts;
    for (const auto& line : {first, last}) {
      if (line) salts.insert(line->salt);
    }
    for (const auto& [state, other] : others) {
      if (other.salt) salts.insert(*other.salt);
    }
    return salts;
  }

  Kind kind = Kind::Unkeyed;
  // What a progress note of the file is tied to: a framed file's salt, when known by value (its
  // frames alone tell only its state); a digest of a whole older one.
  std::optional<std::uint64_t> key;
  // Older: the key the version before gave it.
  std::optional<std::uint64_t> earlierKey;
  // Framed: the state its frames check under, the count its head lines give, and the other
  // salts whose records it holds, by state.
  std::uint32_t state = 0;
  std::uint64_t headCount = 0;
  std::map<std::uint32_t, OtherSalt> others;
  // The head line and its copy at the end, as read.
  std::optional<buffer_record::FileHead> first;
  std::optional<buffer_record::FileHead> last;
  // The file's size, the bytes of its head and tail, and how many records it could hold.
  std::int64_t size = 0;
  std::size_t headBytes = 0;
  std::size_t tailBytes = 0;
  std::uint64_t capacity = 0;
  // The tally of the whole file, where deciding needed one.
  std::optional<FileTally> tally;
  // What deciding found of damage (the first): every read says it.
  std::string damage;
  // Whether its name carries a salt none of its frames check under while they tell their own.
  bool isUnderAnotherName = false;
};

// Reads the file's ends, and its frames where they must decide; nothing on a read error.
std::optional<BufferFileLayout> decideLayout(BufferFile& file, const RecordTags& tags,
                                             std::string& error);

// The layout when a progress note tied to `noted` is the file's: it names the file's key; or the
// file's frames check under it where its own bytes did not tell its salt; or, of an older file, it
// is the key the version before gave it (under which it was begun). Nothing when it is not.
std::optional<BufferFileLayout> layoutUnderNote(const BufferFileLayout& layout,
                                                std::uint64_t noted);

}  // namespace brellix::logging
