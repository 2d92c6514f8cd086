#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "servicecore/buffer_file.h"
#include "servicecore/buffer_file_layout.h"
#include "servicecore/buffer_file_window.h"
#include "servicecore/buffer_record.h"
#include "servicecore/read_back_marks.h"

namespace brellix::logging {

class XmlLogFileParser;

// A record read from a buffer file, with the number a read gives it.
struct NumberedRecord {
  std::uint64_t number = 0;
  buffer_record::FieldMap fields;
};
enum class ReadStep { More, End, ReadError };

// What a file's progress note says of it, which its own bytes may no longer say.
struct FileNoted {
  // How many records the file was given (its writer notes it after each batch).
  std::optional<std::uint64_t> given;
};

// What a read that returned End found missing of one salt's records: the sequences below its
// count that no frame gave. A read gives a record of it the number `base` + its sequence.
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

// Of one salt known by value: the sequences a count found waiting, and those it was told are
// stored.
struct SaltSequences {
  RecordSet waiting;
  RecordSet stored;
};

// What one pass over a file (a read, or a count) found of damage.
struct PassDamage {
  void note(const std::string& error) {
    if (first.empty()) first = error.empty() ? std::string("damaged") : error;
  }

  // The first damage found.
  std::string first;
  // Records lost whose numbers are not known (those whose are: losses).
  std::uint64_t lost = 0;
  std::vector<SaltLoss> losses;
};

// A parse of buffer records with the XML log parser, the records it made kept in records(). Damage
// closes it; the next record begins a new one.
class RecordParser {
 public:
  explicit RecordParser(const RecordTags& tags);
  ~RecordParser();
  RecordParser(RecordParser&&) noexcept;
  RecordParser& operator=(RecordParser&&) noexcept;

  bool isOpen() const { return isOpen_; }
  void close() { isOpen_ = false; }
  // A parse from a record's opening tag on (of path `tag`, the tags it stands in fed first), or
  // from the file's start (SIZE_MAX).
  void begin(std::size_t tag);
  // Feeds `bytes` and reads what they complete; nothing when that went well, else the damage
  // (the parse is closed then).
  std::optional<std::string> feed(std::string_view bytes, bool isLast);
  // The fields of `count` records, their bytes one after another, in a parse of records alone;
  // false when the parser did not make that many of them.
  bool parseRecords(std::string_view records, std::size_t count,
                    std::vector<buffer_record::FieldMap>& fields);
  std::vector<buffer_record::FieldMap>& records();

 private:
  class Collector;

  const RecordTags* tags_;
  std::unique_ptr<XmlLogFileParser> parser_;
  std::unique_ptr<Collector> collector_;
  bool isOpen_ = false;
};

// What every pass over a file (a read, or a count) has: its bytes, its parse, what it found of
// damage (from what deciding the layout found on), and whether it reached the file's end.
struct FilePass {
  FilePass(BufferFile& file, const RecordTags& tags, const std::string& layoutDamage);
  // Damage closes the parse too.
  void noteDamage(const std::string& error);

  FileWindow window;
  RecordParser parser;
  PassDamage damage;
  bool isDone = false;
};

// Reads the records of one buffer file of one layout, as BufferRecordReader picks it from the
// file's BufferFileLayout; the file and the tags outlive it. One thread at a time.
class LayoutReader {
 public:
  virtual ~LayoutReader() = default;

  // Appends whole records to `out` until it holds `wanted` more or the file ends (End); on a read
  // error (ReadError, readError()) the records so far stay and the next call goes on there.
  virtual ReadStep read(std::size_t wanted, std::vector<NumberedRecord>& out) = 0;
  // The next read begins at the file's start; what the last one found of damage is forgotten.
  virtual void restart() = 0;
  // Counts in a pass of its own (see BufferRecordReader::countWaiting); a read under way goes on
  // where it is.
  virtual std::optional<std::uint64_t> countWaiting(
      const RecordSet& except, std::map<std::uint64_t, RecordSet>* others,
      std::map<std::uint64_t, SaltSequences>* bySalt) = 0;
  // What the read under way found of damage (all of it once read() returned End); before it
  // found any, what deciding the layout found.
  virtual const PassDamage& found() const = 0;
  // The salts, known by value, of other files' records that reading found besides the layout's
  // (a head line amid the file, a note of theirs).
  virtual std::set<std::uint64_t> saltsFound() const { return {}; }
  // Records of `salt` stand in the file (their frames check under its state): they are read as
  // that salt's.
  virtual void learnSalt(std::uint64_t) {}
  // The states of the salts it holds a frame or a count of, read in a pass of its own: a file of
  // this layout that can be joined to others of those salts; nothing on a read error, and none
  // for a layout whose records another file cannot hold.
  virtual std::optional<std::set<std::uint32_t>> statesHeld() { return std::set<std::uint32_t>(); }

  const std::string& readError() const { return readError_; }

 protected:
  // Records counted at a time.
  static constexpr std::size_t kCountChunk = 1024;

  std::string readError_;
};

}  // namespace brellix::logging
