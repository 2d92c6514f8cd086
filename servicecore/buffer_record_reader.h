#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "servicecore/buffer_file.h"
#include "servicecore/buffer_record.h"

namespace brellix::logging {

class XmlLogFileParser;

// Reads the records of one buffer file piece by piece and numbers its whole records from 0 in
// the order they stand: the numbers a progress note and a rewrite of the file rely on, so every
// read of a file goes through this type.
//
// A record's opening tag ("<message>") opens a record wherever it stands (record texts are
// escaped), so the bytes are cut at those tags and each record is given to the parser alone.
// Pieces of the file go to the parser whole; at damage, the piece is read again record by record.
// Damage (bytes that are not well-formed, a record cut off) loses only the record it is in: the
// read takes up again at the next record's opening tag, and each opening tag whose record could
// not be read is counted (lost()). Damage that hides a record's opening tag hides the record too.
class BufferRecordReader {
 public:
  struct Record {
    std::uint64_t number = 0;
    buffer_record::FieldMap fields;
  };
  enum class Step { More, End, ReadError };

  // `file` stays open and unmoved while the reader lives; `recordPaths` are the element paths of
  // the records ("<networkservices><syslog><message>").
  BufferRecordReader(BufferFile& file, const std::vector<QString>& recordPaths);
  ~BufferRecordReader();
  BufferRecordReader(const BufferRecordReader&) = delete;
  BufferRecordReader& operator=(const BufferRecordReader&) = delete;

  // Appends whole records to `out` until it holds `wanted` of them or the file ends (End); on a
  // read error (ReadError, readError()) the records so far stay and the next call goes on there.
  Step read(std::size_t wanted, std::vector<Record>& out);

  // The records read so far (the number of the next whole record).
  std::uint64_t next() const { return next_; }
  bool isDamaged() const { return !damage_.empty(); }
  // The first damage found, as the parser names it.
  const std::string& damage() const { return damage_; }
  // Records whose opening tag was read but not the record.
  std::uint64_t lost() const { return lost_; }
  const std::string& readError() const { return readError_; }

 private:
  class Collector;
  // Reads the next piece of the file behind what is pending; false on a read error.
  bool readMore();
  // The next record opening tag at or after `from` (counted from head_), reading on as needed;
  // npos when none follows (all the file is pending then); `tag` gets its index.
  std::size_t findTag(std::size_t from, std::size_t& tag, bool& isError);
  void consume(std::size_t count);
  // The records in `text` when each record tag is closed before the next opens (SIZE_MAX
  // otherwise).
  std::size_t countWhole(std::string_view text) const;
  // A parser for the records from a record opening tag on (`tag`), or from the file's start.
  void beginSession(std::size_t tag);
  // Feeds `size` bytes from head_ and reads what they complete: false on damage.
  bool feed(std::size_t size, bool isLast);
  void noteDamage(const std::string& error);

  BufferFile& file_;
  std::vector<QString> recordPaths_;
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
  // After damage, the bytes up to this file offset are read record by record, and the first
  // skipDelivered_ records they give were given already.
  std::int64_t carefulUntil_ = 0;
  std::size_t skipDelivered_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t lost_ = 0;
  std::string damage_;
  std::string readError_;
};

}  // namespace brellix::logging
