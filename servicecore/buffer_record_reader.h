#pragma once

#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "servicecore/buffer_file.h"
#include "servicecore/buffer_file_layout.h"
#include "servicecore/layout_reader.h"
#include "servicecore/read_back_marks.h"

namespace brellix::logging {

// Reads the records of one buffer file piece by piece, each with its number and identity (the
// fields carry it as buffer_record::kIdentityField): the numbers a progress note and a rewrite of
// the file rely on, so every read of a file goes through this type. It decides what the file is
// once, when it is made (decideLayout), and reads it with the reader of that layout
// (FramedRecordReader, OlderRecordReader, UnkeyedRecordReader) for as long as it is read back;
// only a progress note that tells its key changes that (takeNotedKey). One thread at a time.
class BufferRecordReader {
 public:
  using Record = NumberedRecord;
  using Step = ReadStep;
  using Noted = FileNoted;
  using SaltLoss = logging::SaltLoss;
  using SaltSequences = logging::SaltSequences;
  static constexpr std::uint64_t kSaltNumbers = logging::kSaltNumbers;

  // `file` stays open and unmoved while the reader lives; `recordPaths` are the element paths of
  // the records ("<networkservices><syslog><message>"), all below one outer tag. A read error
  // while deciding leaves the file undecided: read() and countWaiting() decide again.
  BufferRecordReader(BufferFile& file, const std::vector<QString>& recordPaths);
  ~BufferRecordReader();
  BufferRecordReader(const BufferRecordReader&) = delete;
  BufferRecordReader& operator=(const BufferRecordReader&) = delete;

  // What the file's note says, when the note is the file's (see takeNotedKey): every read from
  // now on counts with it.
  void setNoted(const Noted& noted) { noted_ = noted; }

  // Appends whole records to `out` until it holds `wanted` more or the file ends (End); on a read
  // error (ReadError, readError()) the records so far stay and the next call goes on there.
  Step read(std::size_t wanted, std::vector<Record>& out);
  // The next read begins at the file's start; what the last one found of damage is forgotten.
  void restart();
  // How many records a read gives besides those `except` names, counted in a pass of its own (a
  // read under way goes on where it is): of a framed file, those whose frames check (by number,
  // each once; nothing is parsed); of an older one, those it gives; of one whose salt nothing
  // tells, none. Nothing on a read error.
  // With `others`, the sequences counted of each other file's salt the file holds, by salt (those
  // whose salt a head line names).
  // With `bySalt`, of every salt known by value (the file's own, and those a head line names):
  // the sequences counted, and those `except` names. Records of a salt are the same records in
  // every file that holds them, so these are what a count over several files joins.
  std::optional<std::uint64_t> countWaiting(
      const RecordSet& except, std::map<std::uint64_t, RecordSet>* others = nullptr,
      std::map<std::uint64_t, SaltSequences>* bySalt = nullptr);

  // What a progress note of the file is tied to (BufferFileLayout::key).
  std::optional<std::uint64_t> key() const { return layout_ ? layout_->key : std::nullopt; }
  bool isChecked() const { return layout_ && layout_->kind == BufferFileLayout::Kind::Framed; }
  // Whether a note tied to `noted` is the file's (layoutUnderNote): the file is read under what
  // it tells from now on. Taken before the file is read, as its records' identities follow it.
  bool takeNotedKey(std::uint64_t noted);
  // Whether the file's name carries a salt none of its frames check under while they tell their
  // own (a file put under another file's name): it is read as the file it is.
  bool isUnderAnotherName() const { return layout_ && layout_->isUnderAnotherName; }
  // Whether a head line of the file names `salt`, or other records in it are of `salt`: a file
  // that holds that file's records (joined to it, or a page of it).
  bool namesSalt(std::uint64_t salt) const {
    return (layout_ && layout_->heldSalts().contains(salt)) ||
           (reader_ && reader_->saltsFound().contains(salt));
  }
  // Whether it holds records of `salt`: it is the file's key, a head line anywhere in it names
  // it, or frames in it check under it (which are read as its records from then on). False on a
  // read error.
  bool holdsSalt(std::uint64_t salt);
  // The states of the salts it holds a frame or a count of (see LayoutReader::statesHeld);
  // nothing on a read error.
  std::optional<std::set<std::uint32_t>> statesHeld() {
    if (!decide()) return std::nullopt;
    return reader_->statesHeld();
  }
  // The salts, known by value, of records in it that are not its own key's.
  std::set<std::uint64_t> otherSalts() const;

  bool isDamaged() const { return !damage().empty(); }
  // The first damage found.
  const std::string& damage() const;
  // What a read that returned End found missing of each salt's records: the file's own salt
  // first, then those of other files whose records it holds, each counted alone.
  const std::vector<SaltLoss>& saltLosses() const;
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
  // Decides the file's layout unless it is decided, and makes its reader; false on a read error.
  bool decide();
  void makeReader();
  // What the read under way found; nothing while the file is undecided.
  const PassDamage& found() const { return reader_ ? reader_->found() : undecided_; }

  BufferFile& file_;
  const RecordTags tags_;
  Noted noted_;
  std::optional<BufferFileLayout> layout_;
  std::unique_ptr<LayoutReader> reader_;
  const PassDamage undecided_;
  std::string readError_;
};

}  // namespace brellix::logging
