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
// the file rely on, so every read of a file goes through this type.
//
// How a file is read is decided by what damage to its bytes cannot change. A file this version
// writes names its salt (buffer_record::saltedName): its frames are checked under that salt,
// whatever its head lines say. A file of the version before names none: its head line and the
// copy at its end give the salt when they agree; when they differ or are lost, the frames decide
// (the salt under which most of them check: a damaged, foreign or swapped head line does not).
//
// A file of the checked layout gives exactly the records whose frame checks, numbered as their
// frames are; every byte that is no such frame is passed, so damage of any shape (zeroed or
// removed bytes, a cut tail, changed or inserted bytes, markup a sender's text became, another
// file's page) costs only the records it touched, and nothing it altered, merged or forged is
// given. What is lost is counted exactly: the numbers missing before, between and after the
// records given, up to the count the file was given, as its head lines (those that carry its
// salt), its note (Noted::given) or its frames say. A framed file whose salt nothing tells
// cannot check any frame: each of its frames is counted as lost, or each of its records where
// more stand without a frame (an older file whose texts damage made look like frames). Frames
// alone tell the salt only where those that check under it outnumber such records.
//
// A file is of the older layout (no frames) only when nothing in the whole of it is framed and
// no head line stands at either end. It is read without checks: a record's opening tag
// ("<message>") opens a record wherever it stands (record texts are escaped), so the bytes are
// cut at those tags and each record is given to the parser alone; damage loses only the record it
// is in, and each opening tag whose record could not be read is counted. Its records are
// numbered from 0 in the order they stand, and their identity is that number under a digest of
// the whole file, which only copies of the file share.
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
    // The stem of an older file's identities when its note was made under earlierKey().
    std::optional<std::uint64_t> olderStem;
  };

  // `file` stays open and unmoved while the reader lives; `recordPaths` are the element paths of
  // the records ("<networkservices><syslog><message>"), all below one outer tag; `noted` is what
  // the file's note says, when the note is the file's (see key()).
  BufferRecordReader(BufferFile& file, const std::vector<QString>& recordPaths,
                     const Noted& noted = {});
  ~BufferRecordReader();
  BufferRecordReader(const BufferRecordReader&) = delete;
  BufferRecordReader& operator=(const BufferRecordReader&) = delete;

  // Appends whole records to `out` until it holds `wanted` of them or the file ends (End); on a
  // read error (ReadError, readError()) the records so far stay and the next call goes on there.
  Step read(std::size_t wanted, std::vector<Record>& out);

  // The record opening tags ("<message>") in the whole file, framed or not (record texts are
  // escaped: each opens a record); false on a read error, with `tags` those counted before it.
  // Reading goes on from the file's start afterwards.
  bool countRecordTags(std::uint64_t& tags);
  // Of a file of the checked layout, how many records whose frames check it holds besides those
  // `except` names, from where the reader stands (a reader used for this reads nothing else);
  // nothing on a read error or for a file of another layout.
  std::optional<std::uint64_t> countChecked(const RecordSet& except);

  // What a progress note of the file is tied to: the salt of a file of the checked layout, or
  // the digest of a whole older one. Nothing when its salt is not known (its frames alone tell
  // what they check under) or the file cannot be read.
  std::optional<std::uint64_t> key();
  // An older file's key as the version before this one gave it (a digest of its first 64 KiB,
  // which files damaged alike share): its notes may be tied to it.
  std::optional<std::uint64_t> earlierKey();
  bool isChecked();
  // Whether the file's frames are checked under `salt`: a note tied to it is the file's, also
  // where the file's head lines, which named it, are lost.
  bool isCheckedUnder(std::uint64_t salt);

  bool isDamaged() const { return !damage_.empty(); }
  // The first damage found.
  const std::string& damage() const { return damage_; }
  // Records lost in the damage, as far as read; all of them once read() returned End.
  std::uint64_t lost() const { return lost_ + lostNumbers_.size(); }
  // The same without the records `stored` names: those are in the log already.
  std::uint64_t lostBesides(const RecordSet& stored) const {
    return lost_ + lostNumbers_.countOutside(stored);
  }
  const std::string& readError() const { return readError_; }

 private:
  class Collector;
  enum class Layout { Unknown, Checked, Unkeyed, Older };

  // Looks at the file's name and ends, and at its frames where those do not agree: its layout,
  // salt and count. False on a read error.
  bool detect();
  // The checked layout under `salt`, its count from the head lines that carry that salt.
  void useSalt(std::uint64_t salt, const std::optional<buffer_record::FileHead>& first,
               const std::optional<buffer_record::FileHead>& last);
  // Counts, over the whole file, the frames that check under each state, and the records that
  // stand without a frame (unframedRecords_); `isFramed` tells whether any frame line stands in
  // it. False on a read error.
  bool tallyFrames(std::map<std::uint32_t, std::uint64_t>& states, bool& isFramed);
  // The digests of the whole file and of its first bytes. False on a read error.
  bool digestFile(std::uint64_t& whole, std::uint64_t& first);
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
  // The fields of `count` records whose frames checked, their bytes one after another; false
  // when the parser did not make that many records of them.
  bool parseRecords(std::string_view records, std::size_t count,
                    std::vector<buffer_record::FieldMap>& fields);

  Step readOlder(std::size_t wanted, std::vector<Record>& out);
  // The next record opening tag at or after `from` (counted from head_), reading on as needed;
  // npos when none follows (all the file is pending then); `tag` gets its index.
  std::size_t findTag(std::size_t from, std::size_t& tag, bool& isError);
  // The records in `text` when each record tag is closed before the next opens (SIZE_MAX
  // otherwise).
  std::size_t countWhole(std::string_view text) const;

  BufferFile& file_;
  std::vector<QString> recordPaths_;
  std::string outerPrefix_;
  std::vector<std::string> openTags_;
  std::vector<std::string> closeTags_;
  std::vector<std::string> prefixes_;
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

  const Noted noted_;
  Layout layout_ = Layout::Unknown;
  std::optional<std::uint64_t> key_;
  std::optional<std::uint64_t> earlierKey_;
  // Checked layout: the state of the salt its frames check under.
  std::uint32_t state_ = 0;
  // The file's size when its layout was told, and the bytes of its head and tail.
  std::int64_t size_ = 0;
  std::size_t headBytes_ = 0;
  std::size_t tailBytes_ = 0;
  // Where frames told the layout: the records that stand without a frame of their own.
  std::uint64_t unframedRecords_ = 0;
  // Checked layout: the count the file names, and the last number given.
  std::uint64_t count_ = 0;
  std::optional<std::uint64_t> last_;
  // Counting only (countChecked): the records that checked, past those it leaves out.
  const RecordSet* countExcept_ = nullptr;
  std::uint64_t counted_ = 0;

  // Older layout: after damage, the bytes up to this file offset are read record by record, and
  // the first skipDelivered_ records they give were given already.
  std::int64_t carefulUntil_ = 0;
  std::size_t skipDelivered_ = 0;
  std::uint64_t next_ = 0;

  // Records lost: those whose numbers are not known, and those whose are.
  std::uint64_t lost_ = 0;
  RecordSet lostNumbers_;
  std::string damage_;
  std::string readError_;
};

}  // namespace brellix::logging
