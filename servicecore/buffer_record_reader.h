#pragma once

#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "servicecore/buffer_file.h"
#include "servicecore/buffer_record.h"
#include "servicecore/read_back_marks.h"

namespace brellix::logging {

class XmlLogFileParser;

// Reads the records of one buffer file piece by piece, each with its number and identity (the
// fields carry it as buffer_record::kIdentityField): the numbers a progress note and a rewrite of
// the file rely on, so every read of a file goes through this type. One reader serves a file for
// as long as it is read back: its layout is decided once, at the first call that needs it, and
// each later read (restart) and count goes on from that decision.
//
// How a file is read is decided by what damage to its bytes cannot change, and by what checks. A
// file this version writes names its salt (buffer_record::saltedName): its frames are checked under
// that salt, unless no frame of it checks under that salt and its own frames tell another (a file
// put under another file's name): a head line's salt that frames check under, or the salt most of
// them share. A file of the version before names none: its head line and the copy at its end give
// the salt when they agree; when they differ or are lost, the frames decide (the salt under which
// most of them check: a damaged, foreign or swapped head line does not).
//
// A file of the checked layout gives every record whose frame checks, by the number its frame
// gives, wherever the frame stands (a frame written twice, a page copied over another, halves
// exchanged): a number given twice is one record. Every byte that is no such frame is passed, so
// damage of any shape (zeroed or removed bytes, a cut tail, changed or inserted bytes, markup a
// sender's text became, another file's page) costs only the records it touched, and nothing it
// altered, merged or forged is given. What is lost is counted exactly: the numbers no frame that
// checks gave, up to the count the file was given, as its head lines (those that carry its salt),
// its note (Noted::given) or its frames say. A framed file whose salt nothing tells cannot check
// any frame: each number its frames give, and each record that stands without one, is counted
// as lost.
// Frames alone tell the salt only where those that check under it outnumber such records.
// A file that holds another file's records (files joined, a page of another) gives them too,
// each under its own salt: a salt a head line of it names, or one that two frames standing on
// their own (and more than the records without one) check under; each salt's missing records
// are counted against its own count (saltLosses). No count goes beyond what a file of its size
// could hold (its size over the smallest frame), and a frame numbered beyond that is none of its.
//
// A file is of the older layout (no frames) when nothing in it tells a salt and no head line
// stands at either end, and its records without a frame outnumber its frames (a text of a sender's
// that damage made look like a frame does not make a file framed). It is read without checks: a
// record's opening tag ("<message>") opens a record wherever it stands (record texts are escaped),
// so the bytes are cut at those tags and each record is given to the parser alone; damage loses
// only the record it is in (a record that holds a text like a frame, and what stands in it, is
// one), and each opening tag whose record could not be read is counted. Its records are numbered
// from 0 in the order they stand, and their identity is that number under a digest of the whole
// file, which only copies of the file share.
class BufferRecordReader {
 public:
  struct Record {
    std::uint64_t number = 0;
    buffer_record::FieldMap fields;
  };
  enum class Step { More, End, ReadError };

  // What a file's progress note says of it, which its own bytes may no longer say.
  struct Noted {
    // How many records the file was given (its writer notes it after each batch).
    std::optional<std::uint64_t> given;
  };

  // `file` stays open and unmoved while the reader lives; `recordPaths` are the element paths of
  // the records ("<networkservices><syslog><message>"), all below one outer tag.
  BufferRecordReader(BufferFile& file, const std::vector<QString>& recordPaths);
  ~BufferRecordReader();
  BufferRecordReader(const BufferRecordReader&) = delete;
  BufferRecordReader& operator=(const BufferRecordReader&) = delete;

  // What the file's note says, when the note is the file's (see takeNotedKey): every read from
  // now on counts with it.
  void setNoted(const Noted& noted) { noted_ = noted; }

  // Appends whole records to `out` until it holds `wanted` of them or the file ends (End); on a
  // read error (ReadError, readError()) the records so far stay and the next call goes on there.
  Step read(std::size_t wanted, std::vector<Record>& out);
  // The next read begins at the file's start; what the last one found of damage is forgotten.
  void restart();
  // How many records a read gives besides those `except` names, read a piece at a time: of a file
  // of the checked layout, those whose frames check (by number, each once; nothing is parsed); of
  // an older one, those it gives; of one whose salt nothing tells, none. Nothing on a read error.
  // Reading begins at the file's start afterwards.
  // With `others`, the sequences counted of each other file's salt the file holds, by salt (those
  // whose salt a head line names).
  // With `bySalt`, of every salt known by value (the file's own, and those a head line names):
  // the sequences counted, and those `except` names. Records of a salt are the same records in
  // every file that holds them, so these are what a count over several files joins.
  struct SaltSequences {
    RecordSet waiting;
    RecordSet stored;
  };
  std::optional<std::uint64_t> countWaiting(
      const RecordSet& except, std::map<std::uint64_t, RecordSet>* others = nullptr,
      std::map<std::uint64_t, SaltSequences>* bySalt = nullptr);

  // What a progress note of the file is tied to: the salt of a file of the checked layout, or
  // the digest of a whole older one. Nothing when its salt is not known (its frames alone tell
  // what they check under) or the file cannot be read.
  std::optional<std::uint64_t> key();
  bool isChecked();
  // Whether a note tied to `noted` is the file's: it names the file's key; or the file's frames
  // check under it where the file's own bytes did not tell its salt (its head lines lost), which
  // makes it the file's key; or, of an older file, the key the version before gave it (a digest
  // of its first 64 KiB, which files damaged alike share), under which it was begun and goes on.
  bool takeNotedKey(std::uint64_t noted);

  // Whether the file's name carries a salt none of its frames check under while they tell their
  // own (a file put under another file's name): it is read as the file it is.
  bool isUnderAnotherName() { return detect() && isUnderAnotherName_; }

  // Whether a head line of the file names `salt`: a file that holds that file's records (joined
  // to it, or a page of it).
  bool namesSalt(std::uint64_t salt);

  bool isDamaged() const { return !damage_.empty(); }
  // The first damage found.
  const std::string& damage() const { return damage_; }

  // What a read that returned End found missing of one salt's records: the sequences below its
  // count that no frame gave. The file's own salt comes first; the others are those of other
  // files whose records it holds (a file joined to it, a page of another), read each under its
  // own salt and counted alone. A read gives a record of such a salt the number `base` +
  // its sequence, so that it never meets one of the file's own.
  // How many numbers the records of each other salt have, from its base on.
  static constexpr std::uint64_t kSaltNumbers = std::uint64_t{1} << 32;
  struct SaltLoss {
    std::optional<std::uint64_t> salt;  // nothing when only its frames tell it (its state)
    std::uint32_t state = 0;
    std::uint64_t base = 0;
    std::uint64_t given = 0;  // records of it a read gave
    RecordSet missing;
    // The count it was given (a head line, a note, its frames) was more than the file could have
    // held (its size over the smallest frame): it was cut to that (cutTo).
    std::optional<std::uint64_t> cutFrom;
    std::uint64_t cutTo = 0;

    // How many of the missing records `stored` (numbers as a read gives them) does not name.
    std::uint64_t countBesides(const RecordSet& stored) const;
  };
  const std::vector<SaltLoss>& saltLosses() const { return losses_; }

  // Records lost in the damage, as far as read; all of them once read() returned End.
  std::uint64_t lost() const;
  // The same without the records `stored` names: those are in the log already.
  std::uint64_t lostBesides(const RecordSet& stored) const;
  const std::string& readError() const { return readError_; }

  // The sequences of the frames of `file` that check under `state`, read a piece at a time;
  // nothing on a read error (`error` says it).
  static std::optional<RecordSet> sequencesUnder(BufferFile& file, std::uint32_t state,
                                                 std::string& error);

 private:
  class Collector;
  enum class Layout { Unknown, Checked, Unkeyed, Older };

  // Decides the file's layout, salt and count once (the steps below); false on a read error.
  bool detect();
  // The head line and its copy at the end, and the file's size.
  bool readEnds();
  // A name with a salt: the file is the name's unless its frames tell another salt.
  bool decideNamed(std::uint64_t named);
  // A name without one (the version before, and older files).
  bool decideUnnamed();
  // The salt most frames check under, where it may decide (see the .cpp); `needsFrames` asks for
  // one that frames check under, not a head line alone.
  struct Vote {
    std::uint32_t state = 0;
    std::optional<std::uint64_t> salt;  // when a head line names it
  };
  std::optional<Vote> vote(bool needsFrames) const;
  // The checked layout under `salt`, its count from the head lines that carry it; the salts of
  // other files a head line names are read as well.
  void useSalt(std::uint64_t salt);
  // Reads the records of `state` too (a salt other than the file's): its numbers from `base` on.
  void addOtherSalt(std::uint32_t state, std::optional<std::uint64_t> salt);
  // Of a frame that checks under none of the salts read: whether its state is one that enough
  // frames of the file share to be another file's records (a tally of the whole file, kept);
  // false on a read error too (readError_).
  bool acceptsOtherState(std::uint32_t state, bool& isError);
  // The checked layout under the salt a vote found: its salt where a head line names it, else
  // its state alone.
  void useVote(const Vote& vote);
  void useOlder();
  // One pass over the whole file: the frames that check under each state, the frame lines, the
  // records that stand outside them and the file's digests. With `enough`, it stops at the first
  // frame that checks under that state and sets `isEnough` (what it counted is then partial).
  // False on a read error.
  bool tally(std::optional<std::uint32_t> enough = std::nullopt, bool* isEnough = nullptr);
  void noteLayoutDamage(const std::string& error);

  // Back to the file's start, for the reading proper.
  void rewind();
  // Reads the next piece of the file behind what is pending; false on a read error.
  bool readMore();
  void consume(std::size_t count);
  // Passes `count` bytes that are no frame: damage, unless they are the document's head or tail.
  void passJunk(std::size_t count);
  void noteDamage(const std::string& error);
  // A parser for the records from a record opening tag on (`tag`), or from the file's start.
  void beginSession(std::size_t tag);
  // Feeds `size` bytes from head_ and reads what they complete: false on damage.
  bool feed(std::size_t size, bool isLast);

  Step readChecked(std::size_t wanted, std::vector<Record>& out);
  // The numbers up to each salt's count that no frame gave: lost.
  void countMissing();
  // How many records a file of this size could hold at most.
  std::uint64_t capacity() const;
  // The fields of `count` records whose frames checked, their bytes one after another; false
  // when the parser did not make that many records of them.
  bool parseRecords(std::string_view records, std::size_t count,
                    std::vector<buffer_record::FieldMap>& fields);

  Step readOlder(std::size_t wanted, std::vector<Record>& out);
  // The next record tag at or after `from` (counted from head_), reading on as needed: an opening
  // one, or with `isOpen` given a closing one too (`isOpen` tells which); npos when none follows
  // (all the file is pending then); `tag` gets its index.
  std::size_t findTag(std::size_t from, std::size_t& tag, bool& isError, bool* isOpen = nullptr);
  // Of an older file's record that holds a text like a frame (opening tag `tag` at head_): where
  // it ends, past a record that stands in it; npos on a read error.
  std::size_t endOfHolder(std::size_t tag);
  // The records in `text` when each record tag is closed before the next opens (SIZE_MAX
  // otherwise).
  std::size_t countWhole(std::string_view text) const;

  BufferFile& file_;
  std::vector<QString> recordPaths_;
  std::string outerPrefix_;
  std::vector<std::string> openTags_;
  std::vector<std::string> closeTags_;
  std::vector<std::string> prefixes_;
  std::size_t longestOpen_ = 0;
  std::unique_ptr<XmlLogFileParser> parser_;
  std::unique_ptr<Collector> collector_;
  // Bytes read; those from head_ on are not fed yet. The file offset after them, and whether
  // the file ended there.
  std::string pending_;
  std::size_t head_ = 0;
  std::int64_t readTo_ = 0;
  bool isEof_ = false;
  bool isStarted_ = false;
  bool isSessionOpen_ = false;
  bool isDone_ = false;

  Noted noted_;

  // The layout, decided once.
  Layout layout_ = Layout::Unknown;
  std::optional<std::uint64_t> key_;
  std::optional<std::uint64_t> earlierKey_;
  // Checked layout: the state of the salt its frames check under, and the count its head lines
  // give.
  std::uint32_t state_ = 0;
  std::uint64_t headCount_ = 0;
  // The salts of other files whose records it holds, by state: the salt where a head line names
  // it, and the count that head line gives.
  struct OtherSalt {
    std::optional<std::uint64_t> salt;
    std::uint64_t headCount = 0;
  };
  std::map<std::uint32_t, OtherSalt> others_;
  // Bytes of the smallest frame a record could have.
  std::size_t smallestFrame_ = 0;
  // The head line and its copy at the end, as read.
  std::optional<buffer_record::FileHead> first_;
  std::optional<buffer_record::FileHead> last_;
  // The file's size when its layout was told, and the bytes of its head and tail.
  std::int64_t size_ = 0;
  std::size_t headBytes_ = 0;
  std::size_t tailBytes_ = 0;
  // What the whole file holds, where its layout needed a look at it (tally): the frames that
  // check under each state, the frame lines that stand on their own (not inside another), and
  // the records that stand outside those.
  bool isTallied_ = false;
  std::map<std::uint32_t, std::uint64_t> states_;
  // Of those, the frames that stand on their own (a sender's text inside a record does not).
  std::map<std::uint32_t, std::uint64_t> aloneStates_;
  std::uint64_t frames_ = 0;
  RecordSet frameNumbers_;
  std::uint64_t unframedRecords_ = 0;
  // Digests of the bytes read while the tally reads the whole file.
  bool isDigesting_ = false;
  std::uint64_t wholeDigest_ = 0;
  std::string firstBytes_;
  // What deciding the layout found of damage: said by every read.
  std::string layoutDamage_;
  bool isUnderAnotherName_ = false;

  // The read under way. Checked layout: the numbers given (each once) and the highest, of the
  // file's own salt and of each other one (by state).
  RecordSet seen_;
  std::optional<std::uint64_t> highest_;
  struct OtherRead {
    RecordSet seen;
    std::optional<std::uint64_t> highest;
  };
  std::map<std::uint32_t, OtherRead> otherSeen_;
  std::vector<SaltLoss> losses_;
  // Counting only (countWaiting): the records that checked, past those it leaves out.
  const RecordSet* countExcept_ = nullptr;
  std::uint64_t counted_ = 0;
  std::map<std::uint64_t, RecordSet>* countedOthers_ = nullptr;
  std::map<std::uint64_t, SaltSequences>* countedBySalt_ = nullptr;
  // The salt value of the records a read numbers `number`, when known.
  std::optional<std::uint64_t> saltOfNumber(std::uint64_t number) const;

  // Older layout: after damage, the bytes up to this file offset are read record by record, and
  // the first skipDelivered_ records they give were given already.
  std::int64_t carefulUntil_ = 0;
  std::size_t skipDelivered_ = 0;
  std::uint64_t next_ = 0;

  // Records lost whose numbers are not known (those whose are: losses_).
  std::uint64_t lost_ = 0;
  std::string damage_;
  std::string readError_;
};

}  // namespace brellix::logging
