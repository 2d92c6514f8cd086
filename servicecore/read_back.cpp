#include "servicecore/read_back.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fail_point.h"
#include "platform/shell_word.h"
#include "servicecore/buffer_record_reader.h"
#include "servicecore/logging_xml.h"
#include "servicecore/network_services_timing.h"

namespace brellix {
namespace {

// Bytes of records gathered before they are written to a rewritten file.
constexpr std::size_t kWriteBytes = 1024 * 1024;
// Records released between two wakes of the monitor by their custodies.
constexpr std::size_t kReleasesPerWake = 256;
// How long a file rests after a step failed: it is tried again a few seconds on.
constexpr std::chrono::seconds kRetryPause{5};
// How long a file read through with records not stored rests (scaled as the monitor's sleep).
constexpr std::chrono::seconds kRestPause{300};

using logging::RecordSet;
using platform::eventlog::RecordIdentity;

// " (text)", or nothing for no text.
std::string parenthesis(const std::string& text) { return text.empty() ? text : " (" + text + ")"; }

std::string markName(const std::string& fileName) {
  return logging::ProgressNote::nameOf(fileName);
}

// A salt as the files name it: 16 hex digits.
std::string hexSalt(std::uint64_t salt) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(salt));
  return text;
}

// A file's note as read against the file.
struct NoteOfFile {
  // What the note is tied to (the file's key, or an older file's earlier key its note has).
  std::optional<std::uint64_t> key;
  bool isChecked = false;
  bool isPresent = false;
  // Why the note could not be read, when it could not.
  std::string error;
  logging::ProgressNote::Reading reading;
};

// Reads the note of the file `reader` reads, and gives the reader what it says of the file when
// it is the file's.
NoteOfFile readNote(const std::string& fileName, logging::BufferFile& file,
                    logging::BufferRecordReader& reader) {
  NoteOfFile note;
  note.key = reader.key();
  const std::string name = markName(fileName);
  note.isPresent = logging::isBufferFilePresent(name);
  std::string content;
  if (note.isPresent && !logging::readWholeFile(name, content, note.error) && note.error.empty()) {
    note.error = "it cannot be read";
  }
  if (note.isPresent && note.error.empty()) {
    note.reading = logging::ProgressNote::read(content, note.key, file.identity());
    // The version before tied an older file's note to a digest of its first bytes, and gave its
    // records identities under it: a file it began is read on under that key. A file whose head
    // lines are lost knows its salt from its note, when its frames check under the note's.
    const std::optional<std::uint64_t> noted = note.reading.key;
    if (note.reading.fit == logging::ProgressNote::Fit::Other && noted &&
        reader.takeNotedKey(*noted)) {
      note.key = noted;
      note.reading = logging::ProgressNote::read(content, note.key, file.identity());
    }
  }
  note.isChecked = reader.isChecked();
  if (note.reading.fit == logging::ProgressNote::Fit::Current) {
    reader.setNoted({note.reading.given});
  }
  return note;
}

// How many records a note said were waiting in its file: those it was given and not stored.
std::optional<std::uint64_t> waitingOf(const logging::ProgressNote::Reading& reading) {
  if (!reading.given) return std::nullopt;
  return *reading.given - reading.stored.countBelow(*reading.given);
}

}  // namespace

void ReadBackState::wake() {
  std::scoped_lock lock(mutex);
  if (host != nullptr) host->wakeForProgress();
}

// Which records of the file were stored, shared with the custodies of its records.
struct BufferReadBack::Progress {
  std::mutex mutex;
  // Guarded by mutex: the marks (what was stored also by earlier processes, as the note said),
  // the records done with and not stored since the file was last read from its start, those the
  // log answered as stored already (it held them), whether anything changed since the monitor
  // last looked, and releases since the last wake.
  Marks marks;
  std::size_t notStored = 0;
  std::uint64_t answeredAsStored = 0;
  // The numbers of those the log answered as stored already, for what a read of another file's
  // salt in this file found missing (see countLost).
  RecordSet heldBefore;
  bool isChanged = false;
  std::size_t releasesSinceWake = 0;

  std::uint64_t inFlight() const { return marks.handed.size(); }
};

// What the item of one record read back holds.
class BufferReadBack::RecordCustody : public ItemCustody {
 public:
  RecordCustody(std::shared_ptr<Progress> progress, std::shared_ptr<ReadBackState> state,
                std::uint64_t number)
      : progress_(std::move(progress)), state_(std::move(state)), number_(number) {}
  void release(bool isComplete, bool isAnsweredAsStored) override {
    bool isWoken;
    {
      std::scoped_lock lock(progress_->mutex);
      progress_->marks.unhand(number_, isComplete);
      if (!isComplete) ++progress_->notStored;
      if (isComplete && isAnsweredAsStored) {
        ++progress_->answeredAsStored;
        progress_->heldBefore.insert(number_);
      }
      progress_->isChanged = true;
      isWoken = !isComplete || progress_->inFlight() == 0 ||
                ++progress_->releasesSinceWake >= kReleasesPerWake;
      if (isWoken) progress_->releasesSinceWake = 0;
    }
    if (isWoken) state_->wake();
  }

 private:
  const std::shared_ptr<Progress> progress_;
  const std::shared_ptr<ReadBackState> state_;
  const std::uint64_t number_;
};

BufferReadBack::BufferReadBack(ReadBackHost& host, std::shared_ptr<ReadBackState> state,
                               ReceiverId owner, logging::BufferFile file)
    : host_(host),
      sharedState_(std::move(state)),
      owner_(owner),
      file_(std::move(file)),
      progress_(std::make_shared<Progress>()),
      reader_(std::make_unique<logging::BufferRecordReader>(file_, host_.recordPaths())) {
  // What the note says of the file holds for every read of it; which records it names as
  // stored is taken up by resume() only.
  const NoteOfFile note = readNote(name(), file_, *reader_);
  key_ = note.key;
  if (note.reading.fit == logging::ProgressNote::Fit::Current) {
    noted_.given = note.reading.given;
    isNoteOwn_ = true;
  }
}

BufferReadBack::~BufferReadBack() = default;

void BufferReadBack::restart() {
  isReadBegun_ = false;
  reader_->restart();
  given_ = RecordSet();
  parsed_.clear();
  handed_ = 0;
  isAtEnd_ = false;
  isDamaged_ = false;
  damage_.clear();
  lost_ = 0;
  saltNotes_.clear();
}

void BufferReadBack::rest(std::chrono::steady_clock::duration pause) {
  restart();
  state_ = State::Resting;
  restsUntil_ = std::chrono::steady_clock::now() + pause;
}

void BufferReadBack::readAgain() {
  restart();
  state_ = State::Reading;
  restingAt_.reset();
}

void BufferReadBack::endRest(bool isAsked, std::chrono::steady_clock::time_point now,
                             std::uint64_t version) {
  if (state_ != State::Resting || (!isAsked && now < restsUntil_)) return;
  if (restingAt_ && *restingAt_ == version) return;
  readAgain();
}

void BufferReadBack::resume() {
  // What the process that noted them had on its way when it ended goes again: the log stores
  // what it has already once.
  if (reader_->isUnderAnotherName()) {
    host_.log(1, "Backup file " + name() +
                     " holds another file's records (none checks under the salt its name "
                     "carries): they are read as that file's");
  }
  std::optional<OtherNote> other;
  marked_ = readMark(host_, name(), file_, *reader_, true, &other);
  key_ = reader_->key();
  otherNote_ = other;
  // The file's own note takes its place, so that no later start says and counts it again.
  if (settleOtherNote() && other && key_) (void)writeMark(RecordSet());
  std::scoped_lock lock(progress_->mutex);
  progress_->marks.stored = marked_;
}

bool BufferReadBack::update(bool isFinal) {
  RecordSet stored;
  std::uint64_t inFlight;
  std::size_t notStored;
  bool isChanged;
  {
    std::scoped_lock lock(progress_->mutex);
    isChanged = std::exchange(progress_->isChanged, false);
    if (isChanged) stored = progress_->marks.stored;
    inFlight = progress_->inFlight();
    notStored = progress_->notStored;
  }
  if (isChanged && !(stored == marked_) && !writeMark(stored)) {
    std::scoped_lock lock(progress_->mutex);
    progress_->isChanged = true;
  }
  bool isGone = false;
  if (inFlight == 0 && isReadThrough()) {
    const bool isWhole = !isDamaged_ && key_;
    const std::optional<std::uint64_t> key = key_;
    isGone = settle(isFinal);
    if (isGone && isWhole) host_.noteSaltReadWhole(*key);
  } else if (inFlight == 0 && notStored > 0) {
    // Records handed on went without being stored (their deadline passed): read from the
    // start again, past those stored.
    {
      std::scoped_lock lock(progress_->mutex);
      progress_->notStored = 0;
    }
    readAgain();
  }
  // A stop leaves the file for the next start: what the log held of it is said now.
  if (const std::string held = isFinal && !isGone ? heldAlready() : std::string(); !held.empty()) {
    host_.log(2, "readBackupFiles: of the records of backup file " + name() + " handed on, " +
                     held + "; those not stored wait in it for the next start");
  }
  return isGone;
}

std::string BufferReadBack::heldAlready() {
  std::uint64_t held;
  {
    std::scoped_lock lock(progress_->mutex);
    held = std::exchange(progress_->answeredAsStored, 0);
  }
  if (held == 0) return {};
  return std::to_string(held) + (held == 1 ? " was" : " were") +
         " in the event log already: the log answered " + (held == 1 ? "it" : "them") +
         " as stored";
}

void BufferReadBack::numberFile() {
  const std::string old = name();
  // A name with a salt is its file's alone: the writer's next file has another.
  if (buffer_record::saltOfName(old)) return;
  // The note goes with the file; it is opened again under its new name.
  markFile_.close();
  std::string error;
  if (!giveFreshName(host_, owner_, file_, error)) {
    host_.log(1, "Unable to rename backup file " + old + ": " + error +
                     "; it is read back under its name");
  }
}

bool BufferReadBack::giveFreshName(ReadBackHost& host, const ReceiverId& owner,
                                   logging::BufferFile& file, std::string& error) {
  const std::string old = file.path();
  // A name with a salt is its file's alone: no later file of the writer's takes it.
  if (buffer_record::saltOfName(old)) return true;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string fresh = host.freshFileName(owner).toStdString();
    if (logging::renameBufferFile(old, fresh, error, false)) {
      file.setPath(fresh);
      if (logging::isBufferFilePresent(markName(old))) {
        // A note left behind only saves work; it is removed at a later pass.
        std::string ignored;
        (void)logging::renameBufferFile(markName(old), markName(fresh), ignored, false);
      }
      host.releaseName(old);
      return true;
    }
    host.releaseName(fresh);
    // Another process gave the name to a file of its own meanwhile: the next one.
    if (!logging::isBufferFilePresent(fresh)) return false;
  }
  error = "rename " + old + ": no free name of its receiver";
  return false;
}

void BufferReadBack::parseMore(std::size_t wanted) {
  if (!isReadBegun_) {
    // What classify passes depends on the outputs as they are now.
    readVersion_ = host_.outputsVersion();
    isReadBegun_ = true;
  }
  std::vector<logging::BufferRecordReader::Record> records;
  while (parsed_.size() < wanted && !isAtEnd_) {
    records.clear();
    const auto step = reader_->read(wanted - parsed_.size(), records);
    {
      std::scoped_lock lock(progress_->mutex);
      const Marks& marks = progress_->marks;
      for (auto& [number, fields] : records) {
        given_.insert(number);
        if (marks.isFresh(number)) parsed_.emplace_back(number, std::move(fields));
      }
    }
    if (step == logging::BufferRecordReader::Step::ReadError) {
      host_.sayOnce(name(), "read",
                    "Unable to read backup file " + name() + ": " + reader_->readError() +
                        "; it is read again later");
      rest(kRetryPause);
      return;
    }
    if (step == logging::BufferRecordReader::Step::End) {
      isAtEnd_ = true;
      isDamaged_ = reader_->isDamaged();
      damage_ = reader_->damage();
      // Records the damage took after they were stored are in the log, not lost.
      std::scoped_lock lock(progress_->mutex);
      lost_ = reader_->lostBesides(progress_->marks.stored);
    }
  }
}

bool BufferReadBack::advance() {
  using Disposition = ReadBackHost::Disposition;
  if (state_ == State::Resting || !host_.mayTake(owner_)) return false;
  for (;;) {
    // A chunk at a time: the reader may give a few more than asked.
    if (parsed_.size() < kChunk && !isAtEnd_) parseMore(kChunk);
    if (parsed_.empty()) return false;
    // Records go on in their order: the read stops at one that cannot go on now, and passes one
    // that cannot go on in this run at all (it stays in the file).
    const Disposition first = host_.classify(parsed_.front().second);
    if (first == Disposition::Skip) {
      parsed_.pop_front();
      continue;
    }
    if (first == Disposition::Keep) return false;
    const std::size_t room = std::min(host_.roomFor(parsed_.front().second), kChunk);
    if (room == 0) return true;
    std::vector<buffer_record::FieldMap> records;
    std::vector<std::uint64_t> numbers;
    while (!parsed_.empty() && records.size() < room) {
      auto& [number, record] = parsed_.front();
      if (!records.empty() && host_.classify(record) != Disposition::Deliver) break;
      records.push_back(std::move(record));
      numbers.push_back(number);
      parsed_.pop_front();
    }
    auto putBack = [&] {
      for (std::size_t i = records.size(); i-- > 0;) {
        parsed_.emplace_front(numbers[i], std::move(records[i]));
      }
    };
    if (const int error = platform::failPointHit("buffer.handover"); error != 0) {
      host_.log(1, "Unable to hand on records of backup file " + name() + ": " +
                       std::strerror(error) + "; they are handed on later");
      putBack();
      return false;
    }
    {
      std::scoped_lock lock(progress_->mutex);
      for (const std::uint64_t number : numbers) progress_->marks.hand(number);
    }
    std::vector<std::shared_ptr<ItemCustody>> custodies;
    custodies.reserve(records.size());
    for (const std::uint64_t number : numbers) {
      custodies.push_back(std::make_shared<RecordCustody>(progress_, sharedState_, number));
    }
    const std::size_t taken = host_.deliver(records, custodies);
    if (taken < records.size()) {
      {
        std::scoped_lock lock(progress_->mutex);
        for (std::size_t i = taken; i < numbers.size(); ++i) {
          progress_->marks.unhand(numbers[i], false);
        }
      }
      putBack();
      return false;
    }
    handed_ += taken;
    host_.log(3, "readBackupFiles: " + std::to_string(taken) + " records of " + name() +
                     " are handed on");
    // One chunk a pass: between two, the pass notes what was stored.
    return !parsed_.empty() || !isAtEnd_;
  }
}

bool BufferReadBack::settleOtherNote() {
  if (!otherNote_) return true;
  const std::string note = markName(name());
  markFile_.close();
  // Removed, not written over: what its loss is tied to on disk is the note's inode.
  // The file beside it may hold that salt's records too (joined to its own): they are read here.
  if (!sayOtherNote(
          host_, note, name(), *otherNote_, [&] { return host_.removeFile(note); },
          reader_->holdsSalt(otherNote_->key))) {
    return false;
  }
  otherNote_.reset();
  return true;
}

std::uint64_t BufferReadBack::countLost() {
  RecordSet stored;
  RecordSet heldBefore;
  {
    std::scoped_lock lock(progress_->mutex);
    stored = progress_->marks.stored;
    heldBefore = progress_->heldBefore;
  }
  std::uint64_t lost = reader_->lostBesides(stored);
  saltNotes_.clear();
  for (const logging::BufferRecordReader::SaltLoss& loss : reader_->saltLosses()) {
    const std::string salt = loss.salt ? " (salt " + hexSalt(*loss.salt) + ")" : std::string();
    if (loss.base != 0) {
      saltNotes_ += "; it held " + std::to_string(loss.given) + " records of another file" + salt +
                    ", read under that file's salt";
    }
    if (loss.cutFrom) {
      saltNotes_ += "; a count of " + std::to_string(*loss.cutFrom) + " records was cut to " +
                    std::to_string(loss.cutTo) + ", what a file of its size could hold";
    }
    if (loss.missing.empty()) continue;
    const std::uint64_t counted = loss.countBesides(stored);
    // A page of another file whose records the log held every one of already: that file was
    // read back before, and counted what it lost then.
    if (loss.base != 0 && loss.given > 0 &&
        heldBefore.countIn(loss.base, loss.base + logging::BufferRecordReader::kSaltNumbers) ==
            loss.given) {
      lost -= counted;
      saltNotes_ += "; the other " + std::to_string(counted) + " records of that file" + salt +
                    " were read back from their own file before (the log held those here)";
      continue;
    }
    // A file of the salt was read back whole in this run: it gave every one of them.
    if (loss.salt && host_.wasSaltReadWhole(*loss.salt)) {
      lost -= counted;
      saltNotes_ += "; the other " + std::to_string(counted) + " records" + salt +
                    " were read back whole from their own file";
      continue;
    }
    // Another file of the salt not read through yet (one still written, a copy, the other half)
    // counts what no file of the salt gives when it is read: the last one counts, once.
    if (const std::optional<std::string> other =
            loss.salt ? host_.fileWithKey(*loss.salt, name()) : std::nullopt) {
      lost -= counted;
      if (counted > 0) {
        saltNotes_ += "; " + std::to_string(counted) + " records" + salt +
                      " missing here are counted by " + platform::shellQuoted(*other) +
                      ", which holds that salt";
      }
      continue;
    }
    const RecordSet aside = host_.sequencesSetAside(loss.state);
    if (aside.empty()) continue;
    logging::BufferRecordReader::SaltLoss rest = loss;
    rest.missing = RecordSet();
    for (const auto& [first, end] : loss.missing.ranges()) {
      std::uint64_t from = first;
      for (const auto& [asideFirst, asideEnd] : aside.ranges()) {
        if (asideEnd <= from) continue;
        if (asideFirst >= end) break;
        if (asideFirst > from) rest.missing.insert(from, asideFirst);
        from = std::max(from, asideEnd);
      }
      if (from < end) rest.missing.insert(from, end);
    }
    lost -= counted - rest.countBesides(stored);
  }
  return lost;
}

bool BufferReadBack::writeMark(const RecordSet& stored) {
  // A file without a key gives no record, and a note of it would name nothing.
  if (!key_) return true;
  if (!settleOtherNote()) return false;
  const std::string page = logging::ProgressNote::page(*key_, stored, noted_.given);
  const std::string mark = markName(name());
  bool isWritten = false;
  if (page.empty()) {
    // Too scattered to be noted in one page: the note stays as it was, which only repeats work.
    markFile_.failWith("write", EFBIG);
  } else if (const int error = platform::failPointHit("buffer.progress"); error != 0) {
    markFile_.failWith("write", error);
  } else if (markFile_.isOpen() || markFile_.open(mark)) {
    isWritten = markFile_.writeAt(0, page);
  }
  if (!isWritten) {
    if (!std::exchange(isMarkFailureSaid_, true)) {
      host_.log(
          1, "Unable to note the records of backup file " + name() + " in " + mark + ": " +
                 markFile_.lastError() +
                 "; after a crash they are handed on again, and the log stores none twice while it "
                 "holds them");
    }
    return false;
  }
  isMarkFailureSaid_ = false;
  marked_ = stored;
  isNoteOwn_ = true;
  return true;
}

bool BufferReadBack::dropNotesOfItsRecords() {
  bool isAnyDropped = false;
  // A note of another file whose records this one held and counted (files joined) is done with
  // once this one goes: left, the next listing would count them again, as lost.
  for (const std::uint64_t salt : reader_->otherSalts()) {
    if (!host_.removeNotesNaming(salt, markName(name()), true)) return false;
    isAnyDropped = true;
  }
  if (key_ && buffer_record::saltOfName(name()) != key_) {
    if (!host_.removeNotesNaming(*key_, markName(name()))) return false;
    isAnyDropped = true;
  }
  // A kill here leaves the file with its own note only, read again by the next start.
  return !isAnyDropped || platform::failPointHit("buffer.notes") == 0;
}

int BufferReadBack::noteGiven(const std::string& fileName, const buffer_record::FileHead& head) {
  logging::BufferFile mark;
  if (!mark.open(markName(fileName))) return mark.lastErrno() != 0 ? mark.lastErrno() : EIO;
  // Written in place over what a note of this name left, so that a note there already needs no
  // more room.
  if (!mark.writeAt(0, logging::ProgressNote::page(head.salt, {}, head.count)) ||
      !mark.truncate(static_cast<std::int64_t>(logging::ProgressNote::kBytes))) {
    return mark.lastErrno() != 0 ? mark.lastErrno() : EIO;
  }
  return 0;
}

RecordSet BufferReadBack::readMark(const ReadBackHost& host, const std::string& fileName,
                                   logging::BufferFile& file, logging::BufferRecordReader& reader,
                                   bool isSaid, std::optional<OtherNote>* other) {
  const std::string name = markName(fileName);
  NoteOfFile note = readNote(fileName, file, reader);
  // Records of a file of the checked layout carry identities the log knows; those of an older
  // one carry identities drawn from the file, which an earlier version did not write.
  const std::string outcome =
      note.isChecked ? "; the event log stores again only those it no longer holds (said when "
                       "the file is done with)"
                     : "; those an earlier version stored from it may be stored again (said here)";
  auto count = [&] { return countRecords(reader, {}, host, fileName); };
  // Every buffer file gets its note before its first record: one without a note lost it
  // (deleted, or the file was put back after its records went).
  if (!note.isPresent) {
    if (isSaid) {
      host.log(2, "Backup file " + fileName + " has no progress note " + name + ": its " +
                      std::to_string(count()) + " records are handed on from the first" + outcome);
    }
    return {};
  }
  auto unusable = [&](const std::string& why) {
    if (isSaid) {
      host.log(2, "The progress note " + name + " cannot be used (" + why + "); every record of " +
                      fileName + " (" + std::to_string(count()) + ") is handed on from the first" +
                      outcome);
    }
    return RecordSet{};
  };
  if (!note.error.empty()) return unusable(note.error);
  logging::ProgressNote::Reading& reading = note.reading;
  using Fit = logging::ProgressNote::Fit;
  if (reading.fit == Fit::Other && reading.key) {
    // A note of this version names its file by its salt: no record of this file checks under it.
    if (other != nullptr) *other = OtherNote{*reading.key, waitingOf(reading)};
    return unusable("it is another file's: no record of " + fileName +
                    " checks under the salt it names");
  }
  if (reading.fit == Fit::Damaged || reading.fit == Fit::Other) return unusable(reading.why);
  if (reading.earlierInHand > 0 && isSaid) {
    host.log(1, "The progress note " + name + " of an earlier version names " +
                    std::to_string(reading.earlierInHand) + " records of " + fileName +
                    " that were on their way to the event log when a process ended: they are "
                    "handed on again, and the log may hold them once more (that version stored "
                    "records without an identity)");
  }
  return std::move(reading.stored);
}

std::size_t BufferReadBack::countRecords(logging::BufferRecordReader& reader,
                                         const RecordSet& stored, const ReadBackHost& host,
                                         const std::string& fileName) {
  std::map<std::uint64_t, RecordSet> others;
  // A read error counts what could be read.
  std::uint64_t waiting = reader.countWaiting(stored, &others).value_or(0);
  if (others.empty()) return static_cast<std::size_t>(waiting);
  std::set<std::uint64_t> salts;
  for (const auto& [salt, sequences] : others) salts.insert(salt);
  // One pass over the folder for every other salt the file holds records of.
  const std::map<std::uint64_t, RecordSet> elsewhere = host.sequencesInFilesOf(salts, fileName);
  for (const auto& [salt, held] : elsewhere) {
    const auto found = others.find(salt);
    if (found == others.end()) continue;
    for (const auto& [first, end] : held.ranges()) {
      waiting -= std::min(waiting, found->second.countIn(first, end));
    }
  }
  return static_cast<std::size_t>(waiting);
}

bool BufferReadBack::sayOtherNote(ReadBackHost& host, const std::string& noteName,
                                  const std::string& fileName, const OtherNote& other,
                                  const std::function<bool()>& remove, bool isHeldBeside) {
  if (!other.waiting || *other.waiting == 0) return remove();
  const std::string waiting = std::to_string(*other.waiting);
  char salt[24];
  std::snprintf(salt, sizeof salt, "%016llx", static_cast<unsigned long long>(other.key));
  const std::string said = "The progress note " + noteName + " names a backup file (salt " + salt +
                           ") of whose records it said " + waiting + " were waiting";
  if (const std::optional<std::string> holder = isHeldBeside
                                                    ? std::optional<std::string>(fileName)
                                                    : host.fileWithKey(other.key, fileName)) {
    host.log(2, said + ": that file's records are in " + *holder + " now, and are read from there");
    return remove();
  }
  // Its records are under no name of the folder now (its file was removed, or another file took
  // its name): they are lost, and counted once the note goes.
  return host.endWithLoss(
      noteName, *other.waiting,
      said + ": no backup file holds them under " + fileName + " or another name; they are lost",
      remove, "buffer.orphan");
}

bool BufferReadBack::settle(bool isFinal) {
  bool isAllStored;
  bool isAnyStored;
  bool isRewritable;
  bool isNoteCurrent;
  {
    std::scoped_lock lock(progress_->mutex);
    const Marks& marks = progress_->marks;
    isAllStored = marks.stored.covers(given_);
    isNoteCurrent = isNoteOwn_ && marks.stored == marked_;
    isAnyStored = !marks.stored.empty();
    // A rewrite gives the records a new file with a note of its own: none may be on its way.
    isRewritable = marks.handed.empty();
    progress_->notStored = 0;
  }
  const std::uint64_t total = given_.size();
  if (!isAllStored) {
    const bool isNothingHanded = handed_ == 0;
    restart();
    // A full read ended with records not stored: they are read again at a later pass, from a
    // file that holds them alone when some were stored (a damaged file stays as it is, its note
    // naming what was stored, until all its whole records are).
    if (!isFinal && isAnyStored && !isDamaged_ && isRewritable) (void)rewriteUnsettled();
    rest(corvane::timing::scaled(kRestPause));
    if (isNothingHanded) restingAt_ = readVersion_;
    return false;
  }
  if (const int error = platform::failPointHit("buffer.settle"); error != 0) {
    if (!std::exchange(isSettleFailureSaid_, true)) {
      host_.log(1, "Unable to settle backup file " + name() + ": " + std::strerror(error) +
                       "; it is tried again every few seconds");
    }
    rest(kRetryPause);
    return false;
  }
  const std::string fileName = name();
  if (!dropNotesOfItsRecords()) {
    rest(kRetryPause);
    return false;
  }
  if (isDamaged_) {
    // Kept as it was for someone to look at; what could not be read is counted as lost, on disk
    // before the rename that ends its reads.
    const std::string aside = logging::asideName(QString::fromStdString(fileName)).toStdString();
    std::string error;
    lost_ = countLost();
    // Named as root may paste them: the folder may be an account's, and so the names.
    const std::string line =
        "Backup file " + platform::shellQuoted(fileName) + " is damaged (" + damage_ + saltNotes_ +
        "): its " + std::to_string(total) + " whole records are in the event log" +
        parenthesis(heldAlready()) + "; " + std::to_string(lost_) +
        " records in the damage could not be read; it is kept as " + platform::shellQuoted(aside);
    if (!host_.endWithLoss(
            fileName, lost_, line,
            [&] { return logging::renameBufferFile(fileName, aside, error, false); },
            "buffer.aside")) {
      // Without an error, the loss could not be noted (said there).
      if (!error.empty()) {
        host_.sayOnce(fileName, "aside",
                      "Unable to move damaged backup file " + platform::shellQuoted(fileName) +
                          " aside: " + error + "; it is read again later");
      }
      rest(kRetryPause);
      return false;
    }
  } else if (!isNoteCurrent && !host_.removeFile(markName(fileName))) {
    // A note that does not name every record as stored, left without its file by a crash, would
    // say that records wait which are in the log: it goes first.
    rest(kRetryPause);
    return false;
  } else if (!host_.removeFile(fileName)) {
    rest(kRetryPause);
    return false;
  } else {
    host_.log(2, "readBackupFiles: every record of " + fileName + " is in the event log" +
                     parenthesis(heldAlready()) + "; the file is removed");
  }
  markFile_.close();
  (void)host_.removeFile(markName(fileName));  // a note left behind is removed at a later pass
  host_.releaseName(fileName);
  return true;
}

bool BufferReadBack::rewriteUnsettled() {
  if (const int error = platform::failPointHit("buffer.settle"); error != 0) {
    host_.sayOnce(name(), "rewrite",
                  "Unable to rewrite backup file " + name() + ": " + std::strerror(error));
    return false;
  }
  RecordSet stored;
  {
    std::scoped_lock lock(progress_->mutex);
    stored = progress_->marks.stored;
  }
  // The records not stored go to a new file with a salt of its own, which its name carries; its
  // lock is taken before it has that name, so that no one takes it in between. A `.new` left by a
  // crash (or put there) is removed, never written through.
  const std::string old = name();
  const std::uint64_t salt = RecordIdentity::randomStem();
  const std::string target = buffer_record::saltedName(buffer_record::unsaltedName(old), salt);
  const std::string temporary = target + ".new";
  logging::BufferFile out;
  if (!host_.removeFile(temporary) || !out.openLocked(temporary, true)) {
    host_.sayOnce(old, "rewrite",
                  "Unable to write backup file " + temporary + ": " + out.lastError());
    return false;
  }
  std::size_t kept = 0;
  if (!writeRecords(
          out, [&](std::uint64_t n) { return !stored.contains(n); }, salt, kept)) {
    host_.sayOnce(old, "rewrite",
                  "Unable to write backup file " + temporary + ": " + out.lastError());
    out.close();
    (void)host_.removeFile(temporary);
    return false;
  }
  std::string error;
  if (kept == 0 || !logging::renameBufferFile(temporary, target, error, false)) {
    host_.sayOnce(old, "rewrite",
                  "Unable to rewrite backup file " + old + " with its " + std::to_string(kept) +
                      " records not stored: " + error + "; it stays as it is");
    out.close();
    (void)host_.removeFile(temporary);
    return false;
  }
  out.setPath(target);
  // The old note becomes the new file's (its room), noting the new file's salt and count; then
  // the old file goes, while its lock is held. A crash in between leaves records in both, which
  // go again and the log answers as stored; a note that is not its file's notes nothing.
  markFile_.close();
  (void)logging::renameBufferFile(markName(old), markName(target), error);
  const bool isNoted = noteGiven(target, {salt, kept}) == 0;
  if (!isNoted) (void)host_.removeFile(markName(target));
  // A note left under the old name would, once the old file is gone, name records as waiting
  // that are in the new file: it goes before the file, or the file stays.
  if (!dropNotesOfItsRecords() || !host_.removeFile(markName(old)) || !host_.removeFile(old)) {
    host_.log(1, "Backup file " + old + " stays beside " + target +
                     ", which holds its records not stored: those it holds are handed on from "
                     "both, and the log stores each once");
  }
  host_.releaseName(old);
  host_.log(2, "readBackupFiles: " + std::to_string(stored.size()) + " records of " + old +
                   " are in the event log" + parenthesis(heldAlready()) + "; the other " +
                   std::to_string(kept) + " are in " + target + " and are read back again");
  // The new file's records are all to be read: it has a salt, and so a note, of its own.
  file_ = std::move(out);
  reader_ = std::make_unique<logging::BufferRecordReader>(file_, host_.recordPaths());
  key_ = salt;
  noted_ = {std::optional<std::uint64_t>(kept)};
  reader_->setNoted(noted_);
  progress_ = std::make_shared<Progress>();
  marked_ = RecordSet();
  isNoteOwn_ = isNoted;
  return true;
}

bool BufferReadBack::writeRecords(logging::BufferFile& out,
                                  const std::function<bool(std::uint64_t)>& isWanted,
                                  std::uint64_t salt, std::size_t& kept) {
  // Read as every read of the file is, so that the numbers are those the note gives.
  logging::BufferRecordReader& reader = *reader_;
  reader.restart();
  std::vector<logging::BufferRecordReader::Record> records;
  std::string bytes;
  std::int64_t written = 0;
  QString outerPath;
  bool isOk = true;
  kept = 0;
  // Identities for records that have none (none should come without one).
  const std::uint64_t stem = RecordIdentity::randomStem();
  auto flush = [&] {
    isOk = isOk && out.writeAt(written, bytes);
    written += static_cast<std::int64_t>(bytes.size());
    bytes.clear();
  };
  for (bool isDone = false; !isDone && isOk;) {
    records.clear();
    const auto step = reader.read(kChunk, records);
    for (const auto& [number, fields] : records) {
      if (!isWanted(number)) continue;
      const auto [elementPath, text] = host_.keptRecord(fields);
      // The head's count is set once the records are written.
      if (kept == 0) {
        outerPath = elementPath;
        bytes = logging::LoggingXml::documentHead(elementPath, {salt, 0});
      }
      RecordIdentity identity = buffer_record::identityField(fields);
      if (!identity.isSet()) identity = RecordIdentity::of(stem, kept);
      bytes += logging::LoggingXml::framedRecord(salt, kept, identity, elementPath, text);
      ++kept;
      if (bytes.size() >= kWriteBytes) flush();
    }
    if (step == logging::BufferRecordReader::Step::ReadError) {
      out.failWith("read", EIO);
      isOk = false;
    }
    isDone = step == logging::BufferRecordReader::Step::End;
  }
  if (!isOk || kept == 0) return isOk && out.truncate(0);
  const buffer_record::FileHead head{salt, kept};
  bytes += logging::LoggingXml::documentTail(outerPath, head);
  flush();
  return isOk && out.truncate(written) &&
         out.writeAt(static_cast<std::int64_t>(logging::LoggingXml::headLineOffset()),
                     buffer_record::headLine(head));
}

}  // namespace brellix
