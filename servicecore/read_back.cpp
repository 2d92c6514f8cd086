#include "servicecore/read_back.h"

#include <QDateTime>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fail_point.h"
#include "servicecore/buffer_record_reader.h"
#include "servicecore/logging_xml.h"
#include "servicecore/network_services_timing.h"

namespace brellix {
namespace {

// Bytes read from a file at a time.
constexpr std::size_t kReadBytes = 64 * 1024;
// Bytes of records gathered before they are written to a rewritten file.
constexpr std::size_t kWriteBytes = 1024 * 1024;
// Records released between two wakes of the monitor by their custodies.
constexpr std::size_t kReleasesPerWake = 256;
// How long a file rests after a step failed: it is tried again a few seconds on.
constexpr std::chrono::seconds kRetryPause{5};
// How long a file read through with records not stored rests (scaled as the monitor's sleep).
constexpr std::chrono::seconds kRestPause{300};

using logging::RecordSet;

std::string markName(const std::string& fileName) {
  return logging::ProgressNote::nameOf(fileName);
}

// The opening tags of `tags` in `bytes` (record texts are escaped: a record's opening tag in a
// buffer file opens a record). `carry` keeps the end of the bytes before, so that a tag split
// between two reads counts once.
std::size_t countTags(const std::vector<std::string>& tags, std::string_view bytes,
                      std::string& carry) {
  std::string text = carry + std::string(bytes);
  std::size_t count = 0;
  std::size_t longest = 0;
  for (const std::string& tag : tags) {
    longest = std::max(longest, tag.size());
    for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
      if (at + tag.size() > carry.size()) ++count;
    }
  }
  carry = text.substr(text.size() - std::min(text.size(), longest > 0 ? longest - 1 : 0));
  return count;
}

}  // namespace

void ReadBackState::wake() {
  std::scoped_lock lock(mutex);
  if (host != nullptr) host->wakeForProgress();
}

// Which records of the file were stored, shared with the custodies of its records.
struct BufferReadBack::Progress {
  std::mutex mutex;
  // Guarded by mutex: the marks (also those of earlier processes, as the mark on disk said),
  // the records done with and not stored since the file was last read from its start, whether
  // anything changed since the monitor last looked, and releases since the last wake.
  Marks marks;
  std::size_t notStored = 0;
  bool isChanged = false;
  std::size_t releasesSinceWake = 0;

  std::uint64_t inFlight() const { return marks.handed.size() + marks.retried.size(); }
};

// What the item of one record read back holds.
class BufferReadBack::RecordCustody : public ItemCustody {
 public:
  RecordCustody(std::shared_ptr<Progress> progress, std::shared_ptr<ReadBackState> state,
                std::uint64_t number)
      : progress_(std::move(progress)), state_(std::move(state)), number_(number) {}
  void release(bool isComplete) override {
    bool isWoken;
    {
      std::scoped_lock lock(progress_->mutex);
      progress_->marks.unhand(number_, isComplete);
      if (!isComplete) ++progress_->notStored;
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
      identity_(file_.identity()),
      progress_(std::make_shared<Progress>()) {}

BufferReadBack::~BufferReadBack() = default;

void BufferReadBack::restart() {
  reader_.reset();
  parsed_.clear();
  next_ = 0;
  handed_ = 0;
  isAtEnd_ = false;
  isDamaged_ = false;
  damage_.clear();
  lost_ = 0;
}

void BufferReadBack::rest(std::chrono::steady_clock::duration pause) {
  restart();
  state_ = State::Resting;
  restsUntil_ = std::chrono::steady_clock::now() + pause;
}

void BufferReadBack::readAgain() {
  restart();
  state_ = State::FirstRead;
  restingAt_.reset();
}

void BufferReadBack::endRest(bool isAsked, std::chrono::steady_clock::time_point now,
                             std::uint64_t version) {
  if (state_ != State::Resting || (!isAsked && now < restsUntil_)) return;
  if (restingAt_ && *restingAt_ == version) return;
  readAgain();
}

void BufferReadBack::resume() {
  Marks marks = readMark(host_, name(), identity_, true);
  marked_ = marks;
  // The process that noted them ended: what it had handed on may be in the log once, and goes
  // to the log once more at most; what it had handed on a second time is set aside.
  progress_->marks = marks.afterCrash();
  if (!progress_->marks.unsure.empty()) (void)setAsideUnsure();
}

bool BufferReadBack::update(bool isFinal) {
  Marks marks;
  std::uint64_t inFlight;
  std::size_t notStored;
  bool isChanged;
  {
    std::scoped_lock lock(progress_->mutex);
    isChanged = std::exchange(progress_->isChanged, false);
    if (isChanged) marks = progress_->marks;
    inFlight = progress_->inFlight();
    notStored = progress_->notStored;
  }
  if (isChanged && !(marks == marked_) && !writeMark(marks)) {
    std::scoped_lock lock(progress_->mutex);
    progress_->isChanged = true;
  }
  if (inFlight > 0) return false;
  if (isReadThrough()) return settle(isFinal);
  if (notStored > 0) {
    // Records handed on went without being stored (their deadline passed): read from the
    // start again, past those stored.
    {
      std::scoped_lock lock(progress_->mutex);
      progress_->notStored = 0;
    }
    readAgain();
  }
  return false;
}

bool BufferReadBack::setAsideUnsure() {
  RecordSet unsure;
  {
    std::scoped_lock lock(progress_->mutex);
    unsure = progress_->marks.unsure;
  }
  const std::string aside =
      name() + ".unsure-" +
      QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmsszzz")).toStdString();
  // Written whole before the mark forgets them: a crash in between sets them aside twice.
  if (!rewriteRecords(aside, [&](std::uint64_t n) { return unsure.contains(n); })) {
    host_.log(1, "Unable to set aside the " + std::to_string(unsure.size()) + " records of " +
                     name() + " whose storing was cut off twice; they stay in it");
    return false;
  }
  {
    std::scoped_lock lock(progress_->mutex);
    for (const auto& [first, end] : unsure.ranges()) {
      for (std::uint64_t n = first; n < end; ++n) {
        progress_->marks.unsure.erase(n);
        progress_->marks.stored.insert(n);
      }
    }
    progress_->isChanged = true;
  }
  host_.countSetAside(unsure.size());
  host_.log(1, std::to_string(unsure.size()) + " records of " + name() +
                   " were being stored when a process ended, twice: they may be in the event "
                   "log and are kept in " +
                   aside + " rather than stored a third time");
  return true;
}

void BufferReadBack::numberFile() {
  const std::string old = name();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string fresh = host_.freshFileName(owner_).toStdString();
    std::string error;
    if (logging::renameBufferFile(old, fresh, error, false)) {
      file_.setPath(fresh);
      if (logging::isBufferFilePresent(markName(old))) {
        markFile_.close();
        // A mark left behind only repeats records; it is removed at a later pass.
        (void)logging::renameBufferFile(markName(old), markName(fresh), error, false);
      }
      host_.releaseName(old);
      return;
    }
    host_.releaseName(fresh);
    // Another process gave the name to a file of its own meanwhile: the next one.
    if (logging::isBufferFilePresent(fresh)) continue;
    host_.log(1, "Unable to rename backup file " + old + ": " + error +
                     "; it is read back under its name");
    return;
  }
}

void BufferReadBack::parseMore(std::size_t wanted) {
  if (!reader_) {
    // What classify passes depends on the outputs as they are now.
    readVersion_ = host_.outputsVersion();
    reader_ = std::make_unique<logging::BufferRecordReader>(file_, host_.recordPaths());
  }
  std::vector<logging::BufferRecordReader::Record> records;
  while (parsed_.size() < wanted && !isAtEnd_) {
    records.clear();
    const auto step = reader_->read(wanted - parsed_.size(), records);
    {
      std::scoped_lock lock(progress_->mutex);
      const Marks& marks = progress_->marks;
      const bool isSecondRead = state_ == State::SecondRead;
      for (auto& [number, fields] : records) {
        const bool isWanted = isSecondRead ? marks.cutOff.contains(number) : marks.isFresh(number);
        if (isWanted) parsed_.emplace_back(number, std::move(fields));
      }
    }
    next_ = reader_->next();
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
      lost_ = reader_->lost();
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
    // Noted on disk as handed on before they go: a crash from here on may leave them in the
    // log, and a record the next process finds noted so goes to the store once more at most.
    auto unhand = [&](std::size_t from) {
      std::scoped_lock lock(progress_->mutex);
      for (std::size_t i = from; i < numbers.size(); ++i) {
        progress_->marks.unhand(numbers[i], false);
      }
    };
    Marks marks;
    {
      std::scoped_lock lock(progress_->mutex);
      for (const std::uint64_t number : numbers) progress_->marks.hand(number);
      marks = progress_->marks;
    }
    if (!writeMark(marks)) {
      unhand(0);
      putBack();
      return false;
    }
    std::vector<std::shared_ptr<ItemCustody>> custodies;
    custodies.reserve(records.size());
    for (const std::uint64_t number : numbers) {
      custodies.push_back(std::make_shared<RecordCustody>(progress_, sharedState_, number));
    }
    const std::size_t taken = host_.deliver(records, custodies);
    if (taken < records.size()) {
      // Not handed on after all: the mark says more than happened, which repeats nothing.
      unhand(taken);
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

bool BufferReadBack::writeMark(const Marks& marks) {
  // Each note gives its file a new modification time and names it: a copy of an older note put
  // back names an older time than its file's, and is said (readMark).
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::int64_t stamp = std::max(now, identity_.modifiedNs + 1);
  if (file_.setModified(stamp)) identity_.modifiedNs = stamp;
  std::string page = logging::ProgressNote::page(identity_, marks);
  const std::string mark = markName(name());
  bool isWritten = false;
  if (page.empty()) {
    // Too scattered to be noted in one page: nothing more is handed on from the file until what
    // is under way has gone and it is rewritten.
    markFile_.failWith("write", EFBIG);
  } else if (const int error = platform::failPointHit("buffer.progress"); error != 0) {
    markFile_.failWith("write", error);
  } else if (markFile_.isOpen() || markFile_.open(mark)) {
    isWritten = markFile_.writeAt(0, page);
  }
  if (!isWritten) {
    // The records stay marked as they were: a crash would store again at most what the old
    // mark names as handed on, and nothing more is handed on without a mark.
    if (!std::exchange(isMarkFailureSaid_, true)) {
      host_.log(1, "Unable to note the records of backup file " + name() + " in " + mark + ": " +
                       markFile_.lastError());
    }
    return false;
  }
  isMarkFailureSaid_ = false;
  marked_ = marks;
  return true;
}

int BufferReadBack::reserveMark(const std::string& fileName) {
  logging::BufferFile mark;
  if (!mark.open(markName(fileName))) return mark.lastErrno() != 0 ? mark.lastErrno() : EIO;
  // A blank page notes nothing; written in place over what a file of this name left, so that a
  // note there already needs no more room.
  if (!mark.writeAt(0, logging::ProgressNote::blank()) ||
      !mark.truncate(static_cast<std::int64_t>(logging::ProgressNote::kBytes))) {
    return mark.lastErrno() != 0 ? mark.lastErrno() : EIO;
  }
  return 0;
}

BufferReadBack::Marks BufferReadBack::readMark(const ReadBackHost& host,
                                               const std::string& fileName,
                                               const logging::FileIdentity& identity, bool isSaid) {
  std::string content;
  std::string error;
  const std::string name = markName(fileName);
  // Every buffer file gets its note (blank) before its first record: one without a note lost it
  // (deleted, or the file was put back after its records went), and its records may have been
  // stored before.
  auto count = [&] {
    logging::BufferFile file;
    return file.openForReading(fileName) ? countRecords(file, identity.size, host.recordTags())
                                         : std::size_t{0};
  };
  if (!logging::isBufferFilePresent(name)) {
    if (isSaid) {
      host.log(1, "Backup file " + fileName + " has no progress note " + name + ": its " +
                      std::to_string(count()) +
                      " records are handed on from the first, and any of them stored before "
                      "(when the note was removed, or the file put back) are stored again");
    }
    return {};
  }
  // A note that cannot be used notes nothing: every record of the file goes on as if none had
  // gone before, which may repeat some in the log; said, so that a repeat is explained.
  auto unusable = [&](const std::string& why) {
    if (isSaid) {
      host.log(1, "The progress note " + name + " cannot be used (" + why + "); every record of " +
                      fileName + " (" + std::to_string(count()) +
                      ") is handed on from the first, and records stored before may be stored "
                      "again");
    }
    return Marks{};
  };
  if (!logging::readWholeFile(name, content, error)) return unusable(error);
  logging::ProgressNote::Reading reading = logging::ProgressNote::read(content, identity);
  using Fit = logging::ProgressNote::Fit;
  if (reading.fit == Fit::Damaged || reading.fit == Fit::Other) return unusable(reading.why);
  const bool isOlder = reading.fit == Fit::Older;
  Marks marks = std::move(reading.marks);
  if (isOlder && isSaid) {
    const std::size_t records = count();
    const std::uint64_t stored = marks.stored.countBelow(records);
    host.log(1, "The progress note " + name + " is older than " + fileName +
                    " (a copy put back, or a process ended while it noted): up to " +
                    std::to_string(records - std::min<std::uint64_t>(stored, records)) +
                    " records it does not name as stored may have been stored since and are "
                    "stored again");
  }
  return marks;
}

std::size_t BufferReadBack::countRecords(logging::BufferFile& file, std::int64_t size,
                                         const std::vector<std::string>& tags) {
  std::size_t records = 0;
  std::string carry;
  std::string chunk;
  for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(kReadBytes)) {
    if (!file.readAt(at, kReadBytes, chunk) || chunk.empty()) break;
    records += countTags(tags, chunk, carry);
  }
  return records;
}

bool BufferReadBack::settle(bool isFinal) {
  bool hasUnsure;
  {
    std::scoped_lock lock(progress_->mutex);
    hasUnsure = !progress_->marks.unsure.empty();
  }
  if (hasUnsure && !isFinal) (void)setAsideUnsure();
  std::uint64_t stored;
  bool hasCutOff;
  bool isRewritable;
  {
    std::scoped_lock lock(progress_->mutex);
    const Marks& marks = progress_->marks;
    stored = marks.stored.countBelow(next_);
    hasCutOff = !marks.cutOff.empty();
    // A rewrite gives the records a new file with a mark of its own: only fresh ones may go.
    isRewritable =
        !hasCutOff && marks.handed.empty() && marks.retried.empty() && marks.unsure.empty();
    progress_->notStored = 0;
  }
  const std::uint64_t total = next_;
  if (stored < total) {
    const bool isNothingHanded = handed_ == 0;
    const bool wasSecondRead = state_ == State::SecondRead;
    restart();
    // The records a crash cut off go once more, after all the others.
    if (hasCutOff && !wasSecondRead && !isFinal) {
      state_ = State::SecondRead;
      return false;
    }
    // A full read ended with records not stored: they are read again at a later pass, from a
    // file that holds them alone when some were stored (a damaged file stays as it is, its mark
    // naming what was stored, until all its whole records are).
    if (!isFinal && stored > 0 && !isDamaged_ && isRewritable) (void)rewriteUnsettled();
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
  if (isDamaged_) {
    // Kept as it was for someone to look at; what could not be read is counted as lost.
    const QString aside = logging::moveFileAside(QString::fromStdString(fileName));
    if (aside.isEmpty()) {
      host_.sayOnce(
          fileName, "aside",
          "Unable to move damaged backup file " + fileName + " aside; it is read again later");
      rest(kRetryPause);
      return false;
    }
    host_.countUnreadable(lost_);
    host_.log(1, "Backup file " + fileName + " is damaged (" + damage_ + "): its " +
                     std::to_string(total) + " whole records are in the event log; " +
                     std::to_string(lost_) +
                     " records in the damage could not be read; it is kept as " +
                     aside.toStdString());
  } else if (!host_.removeFile(fileName)) {
    rest(kRetryPause);
    return false;
  } else {
    host_.log(2, "readBackupFiles: every record of " + fileName +
                     " is in the event log; the file is removed");
  }
  markFile_.close();
  (void)host_.removeFile(markName(fileName));  // a mark left behind is removed at a later pass
  host_.releaseName(fileName);
  return true;
}

bool BufferReadBack::rewriteUnsettled() {
  if (const int error = platform::failPointHit("buffer.settle"); error != 0) {
    host_.log(1, "Unable to rewrite backup file " + name() + ": " + std::strerror(error));
    return false;
  }
  RecordSet stored;
  {
    std::scoped_lock lock(progress_->mutex);
    stored = progress_->marks.stored;
  }
  // The records not stored replace the file in one rename; its lock is taken before, so that no
  // one takes the new file in between. A `.new` left by a crash (or put there) is removed, never
  // written through.
  const std::string target = name();
  const std::string temporary = target + ".new";
  logging::BufferFile out;
  if (!host_.removeFile(temporary) || !out.openLocked(temporary, true)) {
    host_.log(1, "Unable to write backup file " + temporary + ": " + out.lastError());
    return false;
  }
  std::size_t kept = 0;
  if (!writeRecords(out, [&](std::uint64_t n) {
        if (stored.contains(n)) return false;
        ++kept;
        return true;
      })) {
    out.close();
    (void)host_.removeFile(temporary);
    return false;
  }
  std::string error;
  if (kept == 0 || !logging::renameBufferFile(temporary, target, error)) {
    host_.log(1, "Unable to rewrite backup file " + target + " with its " + std::to_string(kept) +
                     " records not stored: " + error + "; it stays as it is");
    out.close();
    (void)host_.removeFile(temporary);
    return false;
  }
  out.setPath(target);
  host_.log(2, "readBackupFiles: " + std::to_string(stored.size()) + " records of " + target +
                   " are in the event log; the other " + std::to_string(kept) +
                   " stay in it and are read back again");
  // The new file's records are all to be read: its identity differs from the mark's.
  file_ = std::move(out);
  identity_ = file_.identity();
  progress_ = std::make_shared<Progress>();
  marked_ = Marks();
  // The old mark is blanked in place rather than removed: its room is the new file's mark.
  markFile_.close();
  if (const int error = reserveMark(target); error != 0) (void)host_.removeFile(markName(target));
  return true;
}

bool BufferReadBack::rewriteRecords(const std::string& target,
                                    const std::function<bool(std::uint64_t)>& isWanted) {
  logging::BufferFile out;
  if (!out.openLocked(target, true) || !writeRecords(out, isWanted)) {
    host_.log(1, "Unable to write " + target + ": " + out.lastError());
    out.close();
    (void)host_.removeFile(target);
    return false;
  }
  return true;
}

bool BufferReadBack::writeRecords(logging::BufferFile& out,
                                  const std::function<bool(std::uint64_t)>& isWanted) {
  // Read as every read of the file is, so that the numbers are those the mark gives.
  logging::BufferRecordReader reader(file_, host_.recordPaths());
  std::vector<logging::BufferRecordReader::Record> records;
  std::string bytes;
  std::int64_t written = 0;
  std::size_t kept = 0;
  QString outerPath;
  bool isOk = true;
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
      if (kept++ == 0) {
        outerPath = elementPath;
        bytes = logging::LoggingXml::documentHead(elementPath);
      }
      bytes += logging::LoggingXml::recordBytes(elementPath, text);
      if (bytes.size() >= kWriteBytes) flush();
    }
    if (step == logging::BufferRecordReader::Step::ReadError) {
      out.failWith("read", EIO);
      isOk = false;
    }
    isDone = step == logging::BufferRecordReader::Step::End;
  }
  if (isOk && kept > 0) {
    bytes += logging::LoggingXml::documentTail(outerPath);
    flush();
  }
  return isOk && out.truncate(written);
}

}  // namespace brellix
