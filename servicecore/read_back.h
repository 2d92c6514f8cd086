#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "servicecore/buffer_file.h"
#include "servicecore/buffer_record.h"
#include "servicecore/buffer_record_reader.h"
#include "servicecore/read_back_marks.h"

namespace brellix {

// Held by an item whose only copy on disk must stay until the item is done with (a record read
// back from a buffer file): told, when the item goes, whether every receiver had completed it,
// and whether the log answered its record as stored already (it held its identity). Called on
// whichever thread frees the item, without the queue's locks.
class ItemCustody {
 public:
  virtual ~ItemCustody() = default;
  virtual void release(bool isComplete, bool isAnsweredAsStored) = 0;
};

// What a read-back needs of the buffer whose file it reads. Called under the buffer's read-back
// lock, with no lock of the read-back held; except wakeForProgress, which the custodies of
// records call on any thread, under ReadBackState::mutex (see there).
class ReadBackHost {
 public:
  // Handed on now; kept in its file and read again later (the read of the file stops there); or
  // kept in its file because nothing in this run takes it (the read passes it).
  enum class Disposition { Deliver, Keep, Skip };

  virtual ~ReadBackHost() = default;

  virtual void log(std::int32_t level, const std::string& text) const = 0;
  // Says a failure of `what` on a file once; its repeats are counted until it passes.
  virtual void sayOnce(const std::string& fileName, std::string_view what,
                       const std::string& text) = 0;
  // Removes a buffer file or mark, saying a failure once; false when it stays.
  virtual bool removeFile(const std::string& fileName) = 0;
  // Asks the monitor, when it runs, for a pass over the files taken: records read back went.
  // Called under ReadBackState::mutex: it only wakes, and neither starts nor joins a thread.
  virtual void wakeForProgress() = 0;

  // What becomes of one record read back; may readdress it.
  virtual Disposition classify(buffer_record::FieldMap& record) = 0;
  // Whether records of the receiver's files may be handed on now.
  virtual bool mayTake(const ReceiverId& owner) = 0;
  // A number that changes when what classify passes (Skip) may change.
  virtual std::uint64_t outputsVersion() = 0;
  // How many more records of the kind of `record` the receivers take now.
  virtual std::size_t roomFor(const buffer_record::FieldMap& record) = 0;
  // The element path and text of a record that stays in a file.
  virtual std::pair<QString, std::string> keptRecord(const buffer_record::FieldMap& record) = 0;
  // Hands records on, each with its custody; the number taken: all, or none.
  virtual std::size_t deliver(const std::vector<buffer_record::FieldMap>& records,
                              const std::vector<std::shared_ptr<ItemCustody>>& custodies) = 0;

  // The record paths the parser hands back.
  virtual const std::vector<QString>& recordPaths() const = 0;
  // A numbered file name of the receiver that is neither on disk nor in use; in use from now on.
  virtual QString freshFileName(const ReceiverId& receiver) = 0;
  // The name is no longer given to a file of this process.
  virtual void releaseName(const std::string& fileName) = 0;
  // Makes final the loss of `count` records, which `line` says: the loss goes on disk first, tied
  // to the file `subject` (logging::UnsaidLosses), then `step` (which removes `subject` or
  // renames it away) is taken, and the loss is counted and said; `failPoint` names the moment
  // after the count. False when the loss could not be noted or the step failed: nothing is
  // counted, and the step is tried again later.
  virtual bool endWithLoss(const std::string& subject, std::uint64_t count, const std::string& line,
                           const std::function<bool()>& step, std::string_view failPoint) = 0;
  // The buffer file of the folder, other than `except`, whose records are read under `key` (its
  // salt), if there is one.
  virtual std::optional<std::string> fileWithKey(std::uint64_t key, const std::string& except) = 0;
  // The sequences of the records of the salt whose state is `state` that the folder's files set
  // aside as damaged hold (their frames check under it, whatever their names): they were stored
  // before those files went aside.
  virtual logging::RecordSet sequencesSetAside(std::uint32_t state) = 0;
  // For each salt of `keys`, the sequences of its records that the folder's files named with that
  // salt, other than `except`, hold (no entry where none does): one pass over the folder for all.
  virtual std::map<std::uint64_t, logging::RecordSet> sequencesInFilesOf(
      const std::set<std::uint64_t>& keys, const std::string& except) const = 0;
  // A file read under `key` went with every record below its count stored (none missing); and
  // whether one did in this process.
  virtual void noteSaltReadWhole(std::uint64_t key) = 0;
  virtual bool wasSaltReadWhole(std::uint64_t key) = 0;
  // Removes the notes of the folder other than `except` that name `key`, but those of files read
  // under it (and, with `isOnlyOfGoneFiles`, those of files still there); false when one stays.
  virtual bool removeNotesNaming(std::uint64_t key, const std::string& except,
                                 bool isOnlyOfGoneFiles = false) = 0;
};

// What a buffer and the custodies of its records read back share: a custody may outlive the
// buffer, which nulls `host` before it goes. The host is called under `mutex`, which keeps it
// from going meanwhile; so that call only wakes (ReadBackHost::wakeForProgress).
struct ReadBackState {
  std::mutex mutex;
  // Guarded by mutex: the host to wake (null once it is going).
  ReadBackHost* host = nullptr;

  void wake();
};

// One buffer file this process reads back; its descriptor holds the file's lock while the object
// lives.
//
// A file is read piece by piece, never whole, and its records are handed on only as fast as the
// receivers take them (roomFor), so memory holds at most what the queue's bound allows, whatever
// the backlog on disk. Every record carries its identity (BufferRecordReader), so the log stores
// it once however often it is handed on: after a crash, a note judged not to be the file's, or a
// copy of the file put back, records simply go again. What was stored is noted beside the file
// ("<file>.progress", tied to the file's key: one page written in place, so a kill leaves the old
// note or the new one) only to save that work: a crash repeats at most what was on its way.
// A file whose records have all been stored is deleted (then its note); one with records not
// stored after a full pass is rewritten with those records only, in one rename. A file damaged
// part-way is read back as far as its records check; once they are stored it is renamed to
// "<file>.damaged-<time>" as it was, and the records the damage cost are counted as unreadable and
// said; the count is on disk before the rename (ReadBackHost::endWithLoss), so that a kill after
// it leaves the loss for the next start to say.
//
// Threads: used under the buffer's read-back lock only, which serializes passes; the custodies
// of its records note what became of them on whichever thread frees their item.
class BufferReadBack {
 public:
  using Marks = logging::RecordMarks;

  // Records read and handed on at a time.
  static constexpr std::size_t kChunk = 1024;

  BufferReadBack(ReadBackHost& host, std::shared_ptr<ReadBackState> state, ReceiverId owner,
                 logging::BufferFile file);
  ~BufferReadBack();
  BufferReadBack(const BufferReadBack&) = delete;
  BufferReadBack& operator=(const BufferReadBack&) = delete;

  const ReceiverId& owner() const { return owner_; }
  const std::string& name() const { return file_.path(); }
  // The salt (or older file's digest) its records are read under, when known.
  std::optional<std::uint64_t> key() const { return key_; }
  // Whether its records are read under `key`, or it holds records of the file with that salt
  // too (a head line of it names that salt).
  bool holdsSalt(std::uint64_t key) { return key_ == key || reader_->holdsSalt(key); }

  // Renames the file under a fresh numbered name of its owner, unless it cannot be had; its
  // note and lock go along.
  void numberFile();
  // Renames `file` (and its note, where it has one) under a fresh numbered name of `owner`;
  // false with the reason in `error` when it stays under its name.
  static bool giveFreshName(ReadBackHost& host, const ReceiverId& owner, logging::BufferFile& file,
                            std::string& error);
  // Takes up a file left by a process that ended, as its note says.
  void resume();

  // Ends a rest at an asked-for pass or once its pause is over; one that found nothing to hand
  // on only once the outputs changed (`version`).
  void endRest(bool isAsked, std::chrono::steady_clock::time_point now, std::uint64_t version);
  // Hands on the next chunk of the file's records, as far as there is room; true when records
  // wait to be handed on (for room, or the next pass).
  bool advance();
  // Whether the read under way went through the file and handed on all it read.
  bool isReadThrough() const { return isAtEnd_ && parsed_.empty(); }
  // Whether its records are on their way or will be, unlike a file that rests because nothing
  // in this run takes them.
  bool isHandingOn() const { return state_ == State::Reading || !restingAt_; }
  // Writes what changed of the progress, and settles or restarts the file when its records have
  // all gone (at the final pass only what needs no rewrite); true when the file is gone (settled).
  bool update(bool isFinal);

  // What a note beside a file says of another file (it is not the file's): the salt it names,
  // and how many records it said were waiting in that file (nothing when it does not say).
  struct OtherNote {
    std::uint64_t key = 0;
    std::optional<std::uint64_t> waiting;
  };
  // The records the note of the file that `reader` reads names as stored, when the note is the
  // file's; none otherwise. What the note says of the file (its count, the salt its frames check
  // under where the file's bytes do not tell it) goes to `reader` for every read. With `isSaid`,
  // a missing or unusable note is said with the records it hands on again. A note of another
  // file is described in `other`, when given.
  static logging::RecordSet readMark(const ReadBackHost& host, const std::string& fileName,
                                     logging::BufferFile& file, logging::BufferRecordReader& reader,
                                     bool isSaid, std::optional<OtherNote>* other = nullptr);
  // How many records of the file that `reader` reads wait besides those `stored` names, read a
  // piece at a time, exactly as a read gives them (see BufferRecordReader::countWaiting).
  // Records of another file's salt that a file of that salt beside it holds as well (a page of
  // it copied here) are counted there, once.
  static std::size_t countRecords(logging::BufferRecordReader& reader,
                                  const logging::RecordSet& stored, const ReadBackHost& host,
                                  const std::string& fileName);
  // Of a note that names no file beside it (or not the file beside it): says where the records it
  // said were waiting are, and counts them as lost when no file holds them, with `remove` (which
  // removes the note) as the step that makes that final; `fileName` is the file it stands beside
  // (or stood beside), which `isHeldBeside` says holds records of the note's salt itself (files
  // joined). False when the note stays (tried again later).
  static bool sayOtherNote(ReadBackHost& host, const std::string& noteName,
                           const std::string& fileName, const OtherNote& other,
                           const std::function<bool()>& remove, bool isHeldBeside = false);
  // Writes the file's note in place (made when missing): its salt and the count it was given,
  // nothing stored. Before its first record this gives the note its room, so that noting its
  // records never needs room the disk lacks; 0 or an errno value.
  static int noteGiven(const std::string& fileName, const buffer_record::FileHead& head);

 private:
  struct Progress;
  class RecordCustody;

  // Where the read-back of the file stands: a read hands on the records not stored nor on their
  // way; after it, with records not stored, the file rests until a later pass and is then read
  // again, so every record not stored goes on again in this run. Records handed on and not
  // stored make the read under way begin again. A rewrite gives the records left a new file with
  // new numbers (their identities stay) and a new note.
  enum class State { Reading, Resting };

  // Begins the next read from the start of the file.
  void restart();
  // Ends the read; the next begins at an asked-for pass, or after `pause`.
  void rest(std::chrono::steady_clock::duration pause);
  // The read begins again from the start.
  void readAgain();
  // Reads records of the file into its parsed list, up to `wanted` of them.
  void parseMore(std::size_t wanted);
  // How many records of the file the log answered as stored already since this was last asked,
  // said ("N were in the event log already: ..."); empty for none.
  std::string heldAlready();
  // The records the read found missing that no file holds: of each salt it read, those missing
  // below the salt's count, besides those stored (the note), and besides those another file of
  // the salt gives (a file set aside holds them; a file not read through yet counts its salt's
  // missing records itself, once). Says in saltNotes_ what it found of other salts and counts.
  std::uint64_t countLost();
  // Writes the file's note; false when it could not be (it is tried again at the next change).
  bool writeMark(const logging::RecordSet& stored);
  // Says the note of another file that stood beside this one and removes it, so that the file's
  // own note may take its place; false while it stays.
  bool settleOtherNote();
  // Of a file whose name does not carry the salt it is read under: removes the notes elsewhere
  // that name its salt, before the file goes (they would say that its records wait, once no file
  // holds them); false when one stays.
  bool dropNotesOfItsRecords();
  // A file whose whole records have all gone: deleted, set aside, or rewritten with the records
  // not stored; false when it stays as it is.
  bool settle(bool isFinal);
  bool rewriteUnsettled();
  // Writes the whole records of the file whose numbers `isWanted` takes to `out`, as a buffer
  // file of the checked layout numbered from 0; how many in `kept`.
  bool writeRecords(logging::BufferFile& out, const std::function<bool(std::uint64_t)>& isWanted,
                    std::uint64_t salt, std::size_t& kept);

  ReadBackHost& host_;
  const std::shared_ptr<ReadBackState> sharedState_;
  const ReceiverId owner_;
  logging::BufferFile file_;
  // What the file's note is tied to (BufferRecordReader::key, or the key an older file's note of
  // the version before has); none for a file without. What the note says that the file's bytes
  // may not, for every read of it.
  std::optional<std::uint64_t> key_;
  logging::BufferRecordReader::Noted noted_;
  std::shared_ptr<Progress> progress_;
  // What the note on disk says, and the note's file once written.
  logging::RecordSet marked_;
  logging::BufferFile markFile_;
  // Whether the note on disk is the file's own (it fits, or this read-back wrote it).
  bool isNoteOwn_ = false;
  // The note beside the file is another's, whose loss is not said yet: no note of the file's
  // own may be written over it before.
  std::optional<OtherNote> otherNote_;
  bool isMarkFailureSaid_ = false;
  bool isSettleFailureSaid_ = false;

  State state_ = State::Reading;
  // The file's reader, for every read and count of it (its layout is decided once).
  std::unique_ptr<logging::BufferRecordReader> reader_;
  // The read under way: whether it began, the numbers of the records it gave, the records read
  // and not handed on yet, how many it handed on, and what it found of damage.
  bool isReadBegun_ = false;
  logging::RecordSet given_;
  std::deque<std::pair<std::uint64_t, buffer_record::FieldMap>> parsed_;
  std::uint64_t handed_ = 0;
  bool isAtEnd_ = false;
  bool isDamaged_ = false;
  std::string damage_;
  std::uint64_t lost_ = 0;
  // What countLost found to say besides the damage: another file's records held, a count cut.
  std::string saltNotes_;
  // A rest ends at an asked-for pass or at restsUntil_; one that found nothing to hand on only
  // once the outputs changed (restingAt_, their version).
  std::chrono::steady_clock::time_point restsUntil_;
  std::optional<std::uint64_t> restingAt_;
  std::uint64_t readVersion_ = 0;
};

}  // namespace brellix
