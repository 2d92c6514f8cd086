#include "servicecore/logging_xml.h"

#include <QDateTime>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/fail_point.h"
#include "platform/shell_word.h"
#include "servicecore/logging_file.h"
#include "servicecore/network_services_constants.h"

namespace brellix::logging {
namespace {

constexpr std::string_view kConstructor = "brellix::logging::LoggingXml::LoggingXml";
constexpr std::string_view kInitFile = "brellix::logging::LoggingXml::initFile";
constexpr std::string_view kDoWork = "brellix::logging::LoggingXml::doWork";

// "Entries appended to file" is said at most this often, however many batches there are.
constexpr std::chrono::seconds kSayInterval{1};

constexpr std::string_view kLineEnd = "\r\n";

std::string lineBytes(const QString& text) { return text.toStdString() + std::string(kLineEnd); }

// The names of an element path: "<a><b>" gives "a", "b".
QStringList tagNames(const QString& elementPath) {
  QStringList names;
  for (QString name : elementPath.split(QStringLiteral("><"))) {
    name.remove(QLatin1Char('<')).remove(QLatin1Char('>')).remove(QLatin1Char('/'));
    if (!name.isEmpty()) names.append(name);
  }
  return names;
}

}  // namespace

QStringList LoggingXml::openingTags(const QString& elementPath) {
  QStringList tags;
  for (const QString& name : tagNames(elementPath)) tags.append('<' + name + '>');
  return tags;
}

QStringList LoggingXml::closingTags(const QString& elementPath) {
  QStringList tags;
  const QStringList names = tagNames(elementPath);
  for (auto it = names.rbegin(); it != names.rend(); ++it) tags.append("</" + *it + '>');
  return tags;
}

std::size_t LoggingXml::headLineOffset() {
  return lineBytes(QString::fromLatin1(constants::kXmlDeclarationLine)).size();
}

std::string LoggingXml::documentHead(const QString& elementPath,
                                     const buffer_record::FileHead& head) {
  return lineBytes(QString::fromLatin1(constants::kXmlDeclarationLine)) +
         buffer_record::headLine(head) + lineBytes(openingTags(elementPath).value(0));
}

std::string LoggingXml::recordBytes(const QString& elementPath, std::string_view text) {
  const QStringList opening = openingTags(elementPath);
  const QStringList closing = closingTags(elementPath);
  std::string bytes;
  for (qsizetype i = 1; i < opening.size(); ++i) bytes += lineBytes(opening[i]);
  bytes += text;
  bytes += kLineEnd;
  for (qsizetype i = 0; i + 1 < closing.size(); ++i) bytes += lineBytes(closing[i]);
  return bytes;
}

std::string LoggingXml::framedRecord(std::uint64_t salt, std::uint64_t sequence,
                                     const platform::eventlog::RecordIdentity& identity,
                                     const QString& elementPath, std::string_view text) {
  std::string record = recordBytes(elementPath, text);
  return buffer_record::frameLine(salt, sequence, identity, record) + record;
}

std::string LoggingXml::documentTail(const QString& elementPath,
                                     const buffer_record::FileHead& head) {
  const QStringList closing = closingTags(elementPath);
  return buffer_record::headLine(head) + lineBytes(closing.value(closing.size() - 1));
}

QString asideName(const QString& fileName) {
  const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
  QString target = fileName + QStringLiteral(".damaged-") + stamp;
  for (int i = 1; isBufferFilePresent(target.toStdString()) && i < 1000; ++i) {
    target = fileName + QStringLiteral(".damaged-") + stamp + '-' + QString::number(i);
  }
  return target;
}

QString moveFileAside(const QString& fileName) {
  const QString target = asideName(fileName);
  std::string error;
  return renameBufferFile(fileName.toStdString(), target.toStdString(), error) ? target : QString();
}

LoggingXml::LoggingXml(const QString& elementPath, const QString& fileName, LoggingFile* textLog,
                       OtherName otherName)
    : elementPath_(elementPath),
      fileName_(fileName),
      outerOpeningTag_(openingTags(elementPath).value(0)),
      outerClosingTag_(closingTags(elementPath).value(closingTags(elementPath).size() - 1)),
      textLog_(textLog),
      otherName_(std::move(otherName)),
      currentName_(fileName) {
  if (!initFile()) log(kConstructor, 1, "Unable to open backup file");
}

LoggingXml::~LoggingXml() { finish(); }

void LoggingXml::finish() {
  {
    std::unique_lock lock(mutex_);
    if (std::exchange(isFinished_, true)) return;
    batchDone_.wait(lock, [this] { return !isBatchRunning_; });
  }
  sayAppended(true);
  if (isFailing_ && failedBatches_ > 0) {
    log(kDoWork, 1,
        "Writing to backup file " + fileName_.toStdString() + " failed " +
            std::to_string(failedBatches_) + " more times until the stop");
  }
  closeFileNow();
}

void LoggingXml::log(std::string_view component, std::int32_t level,
                     const std::string& text) const {
  if (textLog_ != nullptr) textLog_->log(component, level, text);
}

bool LoggingXml::openLocked(const QString& name) {
  if (!file_.openLocked(name.toStdString(), true)) return false;
  std::scoped_lock lock(mutex_);
  currentName_ = name;
  return true;
}

bool LoggingXml::initFile() {
  const bool isExisting = isBufferFilePresent(fileName_.toStdString());
  if (isExisting) log(kInitFile, 3, "Backup file already exists:" + fileName_.toStdString());
  bool isOpen = openLocked(fileName_);
  if (!isOpen && file_.lastErrno() == EWOULDBLOCK && otherName_) {
    // Another process writes or reads back a file of this name: it is that process's.
    const QString other = otherName_();
    log(kInitFile, 2,
        "Backup file " + fileName_.toStdString() + " belongs to another process; writing " +
            other.toStdString());
    isOpen = !other.isEmpty() && openLocked(other);
  }
  if (!isOpen) {
    if (!isOpenFailureLogged_) {
      log(kInitFile, 1,
          std::string(isExisting ? "Unable to open file for reading/writing"
                                 : "Unable to create empty temp file") +
              ":" + fileName_.toStdString() + " (" + file_.lastError() + ")");
      isOpenFailureLogged_ = true;
    }
    isOpen_ = false;
    openStatus_ = platform::Status::fromErrno(file_.lastErrno(), "open " + fileName_.toStdString());
    return false;
  }
  isOpenFailureLogged_ = false;
  isOpen_ = true;
  openStatus_ = platform::Status::ok();
  size_ = file_.size();
  return size_ >= 0;
}

QString LoggingXml::currentFileName() const {
  std::scoped_lock lock(mutex_);
  return currentName_;
}

BufferFile LoggingXml::surrenderFile() {
  BufferFile surrendered = std::move(file_);
  file_ = BufferFile();
  isOpen_ = false;
  size_ = 0;
  std::scoped_lock lock(mutex_);
  // The file under the own name is the next batch's again.
  currentName_ = fileName_;
  isReopenWanted_ = false;
  return surrendered;
}

LoggingXml::FileHold::FileHold(LoggingXml& writer) : writer_(&writer) {
  std::unique_lock lock(writer.mutex_);
  ++writer.holds_;
  writer.batchDone_.wait(lock, [&] { return !writer.isBatchRunning_; });
}

LoggingXml::FileHold::~FileHold() {
  if (writer_ == nullptr) return;
  {
    std::scoped_lock lock(writer_->mutex_);
    --writer_->holds_;
  }
  writer_->batchDone_.notify_all();
}

LoggingXml::FileHold LoggingXml::holdFile() { return FileHold(*this); }

void LoggingXml::closeFile() {
  std::scoped_lock lock(mutex_);
  isReopenWanted_ = true;
}

void LoggingXml::closeFileNow() {
  file_.close();
  isOpen_ = false;
  size_ = 0;
}

std::size_t LoggingXml::write(const std::vector<Record>& records, platform::Status& status) {
  bool isReopenWanted;
  {
    std::unique_lock lock(mutex_);
    // The owner takes the file away between batches; one batch at a time.
    batchDone_.wait(lock, [this] { return isFinished_ || (holds_ == 0 && !isBatchRunning_); });
    if (isFinished_) {
      // Past finish() nothing would close the document again.
      status = platform::Status::error(
          platform::win32::kBusy,
          "the writer of " + fileName_.toStdString() + " has finished; it takes no more records");
      return 0;
    }
    isBatchRunning_ = true;
    isReopenWanted = std::exchange(isReopenWanted_, false);
  }
  // The file is the batch's alone from here, and no lock is held while it is used.
  if (isReopenWanted) closeFileNow();
  status = platform::Status::ok();
  const std::size_t written = writeUnlocked(records, status);
  {
    std::scoped_lock lock(mutex_);
    isBatchRunning_ = false;
  }
  batchDone_.notify_all();
  return written;
}

void LoggingXml::sayAppended(bool isNow) {
  if (appendedUnsaid_ == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (!isNow && now - lastSaid_ < kSayInterval) return;
  lastSaid_ = now;
  log(kDoWork, 2, "Entries appended to file: " + std::to_string(std::exchange(appendedUnsaid_, 0)));
}

void LoggingXml::sayFailure(const std::string& text, std::size_t wanted, std::size_t written) {
  if (std::exchange(isFailing_, true)) {
    ++failedBatches_;
    return;
  }
  failedBatches_ = 0;
  log(kDoWork, 1,
      "Unable to write to backup file:" + fileName_.toStdString() + " (" + text + "); " +
          std::to_string(written) + " of " + std::to_string(wanted) +
          " records written, the others stay queued (said once while it lasts)");
}

void LoggingXml::sayFailureOver() {
  if (!std::exchange(isFailing_, false)) return;
  isFull_ = false;
  log(kDoWork, 1,
      "Backup file " + fileName_.toStdString() + " is written again; " +
          std::to_string(failedBatches_) + " more batches had failed meanwhile");
  failedBatches_ = 0;
}

bool LoggingXml::hasRoomFor(std::size_t bytes) {
  const std::optional<std::uint64_t> room = file_.roomLeft();
  // A system that cannot say lets the write find out.
  return !room || *room >= bytes;
}

std::size_t LoggingXml::countAboveRoomKept(const std::vector<std::size_t>& ends,
                                           std::size_t closingBytes) {
  const std::optional<std::uint64_t> room = file_.roomLeft();
  if (!room) return ends.size();
  const std::uint64_t allowed = *room > roomKept_ ? *room - roomKept_ : 0;
  const auto fits = [&](std::size_t end) { return end + closingBytes <= allowed; };
  return static_cast<std::size_t>(std::partition_point(ends.begin(), ends.end(), fits) -
                                  ends.begin());
}

void LoggingXml::handOverFullFile() {
  if (!handover_(file_)) return;  // the owner said why; the file takes the next batch too
  closeFileNow();
  std::scoped_lock lock(mutex_);
  currentName_ = fileName_;
}

qint64 LoggingXml::tailPosition() {
  const std::string declaration = lineBytes(QString::fromLatin1(constants::kXmlDeclarationLine));
  const std::string opening = lineBytes(outerOpeningTag_);
  const std::string closing = lineBytes(outerClosingTag_);
  std::string head;
  const auto headBytes = declaration.size() + buffer_record::kHeadLineBytes + opening.size();
  if (!file_.readAt(0, headBytes, head) || !head.starts_with(declaration) ||
      !head.ends_with(opening)) {
    return -1;
  }
  const auto written =
      buffer_record::parseHeadLine(std::string_view(head).substr(declaration.size()));
  const auto tailBytes = static_cast<qint64>(buffer_record::kHeadLineBytes + closing.size());
  std::string tail;
  if (!written || size_ < static_cast<qint64>(headBytes) + tailBytes ||
      !file_.readAt(size_ - tailBytes, static_cast<std::size_t>(tailBytes), tail) ||
      !tail.ends_with(closing)) {
    return -1;
  }
  const auto last = buffer_record::parseHeadLine(tail);
  if (!last || last->salt != written->salt ||
      buffer_record::saltOfName(file_.path()) != written->salt) {
    return -1;
  }
  head_ = {written->salt, std::max(written->count, last->count)};
  return size_ - tailBytes;
}

bool LoggingXml::replaceForeignFile(const char* reason) {
  // Renamed while its lock is held, so that no one takes it in between.
  const QString name = QString::fromStdString(file_.path());
  QString moved;
  bool isHandedOver = false;
  if (otherName_) {
    // Its whole records (a batch cut off by a kill leaves those before it whole) are read back
    // from there like those of any buffer file; what cannot be read is set aside then.
    moved = otherName_();
    std::string error;
    isHandedOver =
        !moved.isEmpty() && renameBufferFile(name.toStdString(), moved.toStdString(), error, false);
    if (!isHandedOver) moved.clear();
  }
  if (moved.isEmpty()) moved = moveFileAside(name);
  closeFileNow();
  if (moved.isEmpty()) {
    log(kInitFile, 1,
        std::string("Unable to move a damaged backup file aside (") + reason +
            "):" + platform::shellQuoted(name.toStdString()));
    return false;
  }
  log(kInitFile, 1,
      std::string(isHandedOver ? "Backup file not written into (" : "Backup file moved aside (") +
          reason + "):" + platform::shellQuoted(name.toStdString()) +
          (isHandedOver
               ? "; its records are read back from " + platform::shellQuoted(moved.toStdString())
               : " is now " + platform::shellQuoted(moved.toStdString())));
  return initFile();
}

qint64 LoggingXml::insertPosition() {
  // A document of its own that is no longer complete is left as it is, and one of another
  // layout is handed over: then the next file is looked at, once.
  for (int look = 0; look < 2; ++look) {
    if (!isOpen_ && !initFile()) return -1;
    size_ = file_.size();
    if (size_ < 0) return -1;
    if (size_ == 0) return 0;
    if (buffer_record::saltOfName(file_.path())) {
      if (const qint64 position = tailPosition(); position >= 0) return position;
      // A batch cut off (a failed close), or damage: its owner reads back what it holds from its
      // name, which no other document has.
      log(kInitFile, 1,
          "Backup file " + file_.path() +
              " is not a complete document any more; its records are read back from it, and a "
              "new file begins");
      closeFileNow();
      continue;
    }
    // Another layout (an older version's, or another program's), or a name without a salt.
    if (!replaceForeignFile("not a complete document of this version")) return -1;
  }
  return -1;
}

bool LoggingXml::nameBySalt(platform::Status& status) {
  const std::string path = file_.path();
  if (const std::optional<std::uint64_t> named = buffer_record::saltOfName(path)) {
    head_ = {*named, 0};
    return true;
  }
  std::string error;
  // A salt is drawn at random: a name taken already is all but impossible, and another is drawn.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::uint64_t salt = platform::eventlog::RecordIdentity::randomStem();
    const std::string salted = buffer_record::saltedName(path, salt);
    if (renameBufferFile(path, salted, error, false)) {
      file_.setPath(salted);
      {
        std::scoped_lock lock(mutex_);
        currentName_ = QString::fromStdString(salted);
      }
      head_ = {salt, 0};
      return true;
    }
  }
  status = platform::Status::error(platform::win32::kWriteFault, error);
  return false;
}

void LoggingXml::noteCount() {
  // The note only counts what damage to the file's head lines costs: a note that cannot be
  // written leaves that count to them, as a note that was never written does.
  if (noteFile_) (void)noteFile_(file_.path(), head_);
}

std::size_t LoggingXml::writeUnlocked(const std::vector<Record>& records,
                                      platform::Status& status) {
  if (records.empty()) return 0;
  const qint64 position = insertPosition();
  if (position < 0) {
    status = !openStatus_.isOk() ? openStatus_
                                 : platform::Status::error(
                                       platform::win32::kWriteFault,
                                       "use " + fileName_.toStdString() + ": " + file_.lastError());
    sayFailure(status.toString(), records.size(), 0);
    return 0;
  }
  if (position == 0) {
    // A new document: a salt of its own, and its records numbered from 0.
    if (!nameBySalt(status)) {
      sayFailure(status.toString(), records.size(), 0);
      return 0;
    }
    stem_ = 0;
  }
  // The identities this writer gives: a stem of its own, so that they never meet another's.
  if (stem_ == 0) stem_ = platform::eventlog::RecordIdentity::randomStem();
  const std::uint64_t base = head_.count;
  std::uint64_t total = base + records.size();

  std::string bytes;
  if (position == 0) bytes += documentHead(elementPath_, {head_.salt, total});
  // Where each record's bytes end, from the insert position.
  std::vector<std::size_t> ends;
  ends.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& record = records[i];
    const platform::eventlog::RecordIdentity identity =
        record.identity.isSet() ? record.identity
                                : platform::eventlog::RecordIdentity::of(stem_, base + i);
    bytes += framedRecord(head_.salt, base + i, identity, record.elementPath, record.text);
    ends.push_back(bytes.size());
  }
  // The tail's length does not change with its count.
  const std::string tail = documentTail(elementPath_, {head_.salt, total});
  const std::size_t closingBytes = tail.size();
  bytes += tail;

  // While the disk is full, a batch that cannot go in is refused without a write.
  if (isFull_ && !hasRoomFor(ends.front() + closingBytes)) {
    status = platform::Status::fromErrno(ENOSPC, "write " + fileName_.toStdString());
    sayFailure(std::strerror(ENOSPC), records.size(), 0);
    return 0;
  }
  // On a disk that keeps room for others, the records that would take it stay with the caller,
  // as those a full disk refuses.
  std::size_t count = records.size();
  platform::Status keptRoom;
  if (roomKept_ > 0) count = countAboveRoomKept(ends, closingBytes);
  if (count < records.size()) {
    keptRoom = platform::Status::error(platform::win32::kDiskFull,
                                       "write " + fileName_.toStdString() + ": the last " +
                                           std::to_string(roomKept_) +
                                           " bytes of its disk are kept for the event log");
    if (count == 0) {
      status = keptRoom;
      sayFailure(keptRoom.message(), records.size(), 0);
      return 0;
    }
    const buffer_record::FileHead head{head_.salt, base + count};
    bytes.resize(ends[count - 1]);
    if (position == 0) {
      bytes.replace(headLineOffset(), buffer_record::kHeadLineBytes, buffer_record::headLine(head));
    }
    bytes += documentTail(elementPath_, head);
    ends.resize(count);
    total = head.count;
  }
  if (position == 0 && noteFile_) {
    if (const int error = noteFile_(file_.path(), {head_.salt, 0}); error != 0) {
      status = platform::Status::fromErrno(error, "write " + fileName_.toStdString());
      isFull_ = status.code() == platform::win32::kDiskFull;
      sayFailure(std::strerror(error), records.size(), 0);
      return 0;
    }
  }

  std::size_t written = 0;
  bool isWritten;
  if (const int error = platform::failPointHit("buffer.append"); error != 0) {
    file_.failWith("write", error);
    isWritten = false;
  } else {
    isWritten = file_.writeAt(position, bytes, &written);
  }
  const qint64 end = position + static_cast<qint64>(bytes.size());
  if (isWritten && !file_.truncate(end)) isWritten = false;
  if (isWritten) {
    size_ = end;
    head_.count = total;
    // The head line's count catches up (the tail holds it already): in place, so it needs no
    // room; a failure leaves the tail's count, which readers take.
    if (position > 0) {
      (void)file_.writeAt(static_cast<std::int64_t>(headLineOffset()),
                          buffer_record::headLine(head_));
    }
    noteCount();
    appendedUnsaid_ += count;
    if (count < records.size()) {
      status = keptRoom;
      sayFailure(keptRoom.message(), records.size(), count);
    } else {
      sayFailureOver();
    }
    sayAppended(false);
    if (fileBound_ > 0 && static_cast<std::uint64_t>(size_) >= fileBound_) handOverFullFile();
    return count;
  }

  // Keep the records that went in whole, and close the document after them over bytes that are
  // on disk already (those written, or the old tail), so that closing it needs no room the disk
  // may not have.
  const int writeErrno = file_.lastErrno();
  const std::string writeError = file_.lastError();
  const std::size_t onDisk = std::max(written, position > 0 ? closingBytes : 0);
  std::size_t kept = 0;
  while (kept < ends.size() && ends[kept] + closingBytes <= onDisk) ++kept;
  const std::size_t closeAt = kept > 0 ? ends[kept - 1] : 0;
  const buffer_record::FileHead closed{head_.salt, base + kept};
  bool isClosed;
  if (kept == 0 && position == 0) {
    isClosed = file_.truncate(0);
  } else {
    isClosed =
        file_.writeAt(position + static_cast<qint64>(closeAt),
                      documentTail(elementPath_, closed)) &&
        file_.truncate(position + static_cast<qint64>(closeAt + closingBytes)) &&
        file_.writeAt(static_cast<std::int64_t>(headLineOffset()), buffer_record::headLine(closed));
  }
  if (kept > 0) {
    head_ = closed;
    noteCount();
  }
  if (isClosed) {
    size_ = kept == 0 && position == 0 ? 0 : position + static_cast<qint64>(closeAt + closingBytes);
    head_ = closed;
  } else {
    // Left without its tail: the next batch begins a new file, and the owner reads back the
    // records that went in whole from this one, under its name.
    closeFileNow();
  }
  appendedUnsaid_ += kept;
  status = platform::Status::fromErrno(writeErrno, "write " + fileName_.toStdString());
  isFull_ = status.code() == platform::win32::kDiskFull;
  sayFailure(writeError, records.size(), kept);
  return kept;
}

}  // namespace brellix::logging
