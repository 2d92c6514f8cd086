#include "servicecore/logging_xml.h"

#include <QDateTime>
#include <QFileInfo>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "foundation/thread_wrapper.h"
#include "platform/fail_point.h"
#include "servicecore/logging_file.h"
#include "servicecore/network_services_constants.h"
#include "servicecore/network_services_timing.h"

namespace brellix::logging {
namespace {

constexpr std::string_view kConstructor = "brellix::logging::LoggingXml::LoggingXml";
constexpr std::string_view kInitFile = "brellix::logging::LoggingXml::initFile";
constexpr std::string_view kDoWork = "brellix::logging::LoggingXml::doWork";

constexpr std::chrono::seconds kBatchCycle{10};
constexpr std::chrono::seconds kCheckInterval{1};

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

std::string LoggingXml::documentHead(const QString& elementPath) {
  return lineBytes(QString::fromLatin1(constants::kXmlDeclarationLine)) +
         lineBytes(openingTags(elementPath).value(0));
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

std::string LoggingXml::documentTail(const QString& elementPath) {
  const QStringList closing = closingTags(elementPath);
  return lineBytes(closing.value(closing.size() - 1));
}

QString moveFileAside(const QString& fileName) {
  const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
  QString target = fileName + QStringLiteral(".damaged-") + stamp;
  for (int i = 1; isBufferFilePresent(target.toStdString()) && i < 1000; ++i) {
    target = fileName + QStringLiteral(".damaged-") + stamp + '-' + QString::number(i);
  }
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
  fileStatus_ = openStatus_;
}

LoggingXml::~LoggingXml() { (void)finish(); }  // finish() has said what it lost

std::size_t LoggingXml::finish() {
  {
    std::scoped_lock lock(mutex_);
    if (std::exchange(isFinished_, true)) return 0;
    isTerminating_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // A thread that could not be started leaves its records here.
  if (pendingRecords() > 0) writeBatch();
  sayAppended();
  const std::size_t lost = pendingRecords();
  if (lost > 0) {
    log(kDoWork, 1,
        "Unable to write " + std::to_string(lost) +
            " records to backup file: " + fileName_.toStdString());
  }
  closeFileNow();
  return lost;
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
  std::scoped_lock lock(writer_->mutex_);
  --writer_->holds_;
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

std::size_t LoggingXml::pendingRecords() const {
  std::scoped_lock lock(mutex_);
  return pending_.size();
}

bool LoggingXml::isThreadRunning() const {
  std::scoped_lock lock(mutex_);
  return isThreadActive_;
}

void LoggingXml::finishStart(std::jthread& ended, const std::string& startError) {
  if (ended.joinable()) ended.join();
  if (!startError.empty()) {
    log(kDoWork, 1, "Unable to start the backup file writer: " + startError);
  }
}

bool LoggingXml::append(const QString& elementPath, std::string recordText) {
  std::jthread ended;
  std::string startError;
  {
    std::scoped_lock lock(mutex_);
    // Past finish() nothing would write the record, nor count it.
    if (isFinished_ || pending_.size() >= kMaxPending) return false;
    ended = queueLocked(elementPath, std::move(recordText), startError);
  }
  finishStart(ended, startError);
  return true;
}

platform::Status LoggingXml::tryAppend(const QString& elementPath, std::string recordText) {
  // Past finish() nothing would write the record, nor count it.
  const auto finished = [this] {
    return platform::Status::error(
        platform::win32::kBusy,
        "the writer of " + fileName_.toStdString() + " has finished; it takes no more records");
  };
  bool isUsable;
  {
    std::scoped_lock lock(mutex_);
    if (isFinished_) return finished();
    isUsable = fileStatus_.isOk();
  }
  if (!isUsable) {
    // The last open or batch failed: see whether the file can be opened now. Only batches use
    // the writer's own handle, so this one is apart.
    BufferFile probe;
    if (!probe.open(fileName_.toStdString())) {
      return platform::Status::fromErrno(probe.lastErrno(), "open " + fileName_.toStdString());
    }
  }
  std::jthread ended;
  std::string startError;
  {
    std::scoped_lock lock(mutex_);
    if (isFinished_) return finished();
    // The records wait for a disk that takes them slowly, or not at all: the rest stay with
    // their callers, where they count against the queue's bound.
    if (pending_.size() >= kMaxPending) {
      return platform::Status::error(platform::win32::kBusy, std::to_string(pending_.size()) +
                                                                 " records wait to be written to " +
                                                                 fileName_.toStdString() +
                                                                 "; no more are taken now");
    }
    if (!isUsable) fileStatus_ = platform::Status::ok();
    ended = queueLocked(elementPath, std::move(recordText), startError);
  }
  finishStart(ended, startError);
  return platform::Status::ok();
}

std::jthread LoggingXml::queueLocked(const QString& elementPath, std::string recordText,
                                     std::string& startError) {
  if (pending_.empty() && fileStatus_.isOk()) {
    isWriteWanted_ = true;
    wake_.notify_all();
  }
  pending_.push_back({elementPath, std::move(recordText)});
  if (isThreadActive_ || isTerminating_) return {};
  try {
    // The last thread cleared the flag under this lock and needs it no more: it is ending.
    std::jthread ended = replaceEndedThread(thread_, [this] { run(); });
    isThreadActive_ = true;
    return ended;
  } catch (const std::system_error& e) {
    // The destructor writes what a thread that could not start leaves behind.
    startError = e.what();
  }
  return {};
}

void LoggingXml::run() {
  log(kDoWork, 3, "Thread starting");
  const auto cycle = corvane::timing::scaled(kBatchCycle);
  const auto interval = corvane::timing::scaled(kCheckInterval);
  bool isDone = false;
  auto nextCheckLine = std::chrono::steady_clock::now();
  while (!isDone) {
    const auto cycleEnd = std::chrono::steady_clock::now() + cycle;
    bool isWritten = true;
    while (std::chrono::steady_clock::now() < cycleEnd) {
      // Records wake the writer as they come; its lines come once a check interval.
      const bool isLineDue = std::chrono::steady_clock::now() >= nextCheckLine;
      if (isLineDue) {
        nextCheckLine = std::chrono::steady_clock::now() + interval;
        log(kDoWork, 3, "Check buffer");
      }
      if (pendingRecords() > 0) isWritten = writeBatch();
      if (isLineDue && appendedUnsaid_ > 0) {
        log(kDoWork, 2, "Buffer is not empty");
        sayAppended();
      }
      std::unique_lock lock(mutex_);
      if (isTerminating_) break;
      // Records that come after a write are written at once; more that come meanwhile join them
      // in the next batch.
      wake_.wait_for(lock, interval, [this] { return isTerminating_ || isWriteWanted_; });
      isWriteWanted_ = false;
    }
    // Said while this thread is still the writer: once it has let go, a new one may write.
    sayAppended();
    std::scoped_lock lock(mutex_);
    // Terminating: the owner's destructor reports what could not be written.
    if (pending_.empty() || (isTerminating_ && !isWritten)) {
      isThreadActive_ = false;
      isDone = true;
    }
  }
  log(kDoWork, 3, "Thread terminating");
}

void LoggingXml::sayAppended() {
  if (appendedUnsaid_ == 0) return;
  log(kDoWork, 2, "Entries appended to file: " + std::to_string(std::exchange(appendedUnsaid_, 0)));
}

bool LoggingXml::hasValidHeader() {
  std::string head;
  if (!file_.readAt(0, 4096, head)) return false;
  const std::string expected = std::string(constants::kXmlDeclarationLine) + "\r\n" +
                               outerOpeningTag_.toStdString() + "\r\n";
  if (head.compare(0, expected.size(), expected) == 0) return true;
  // Lines ended by a bare line feed are read as well.
  const std::string bare =
      std::string(constants::kXmlDeclarationLine) + "\n" + outerOpeningTag_.toStdString() + "\n";
  return head.compare(0, bare.size(), bare) == 0;
}

qint64 LoggingXml::closingTagPosition() {
  const std::string closing = outerClosingTag_.toStdString();
  const qint64 tailSize = std::min<qint64>(size_, static_cast<qint64>(closing.size()) + 64);
  std::string tail;
  if (!file_.readAt(size_ - tailSize, static_cast<std::size_t>(tailSize), tail)) return -1;
  std::size_t end = tail.size();
  while (end > 0 && (tail[end - 1] == '\n' || tail[end - 1] == '\r' || tail[end - 1] == ' ')) {
    --end;
  }
  if (end < closing.size() || tail.compare(end - closing.size(), closing.size(), closing) != 0) {
    return -1;
  }
  return size_ - tailSize + static_cast<qint64>(end - closing.size());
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
            "):" + name.toStdString());
    return false;
  }
  log(kInitFile, 1,
      std::string(isHandedOver ? "Backup file not written into (" : "Backup file moved aside (") +
          reason + "):" + name.toStdString() +
          (isHandedOver ? "; its records are read back from " + moved.toStdString()
                        : " is now " + moved.toStdString()));
  return initFile();
}

qint64 LoggingXml::insertPosition() {
  if (!isOpen_ && !initFile()) return -1;
  size_ = file_.size();
  if (size_ < 0) return -1;
  if (size_ == 0) return 0;
  if (!hasValidHeader()) return replaceForeignFile("foreign header") ? 0 : -1;
  const qint64 position = closingTagPosition();
  if (position < 0) return replaceForeignFile("no closing tag") ? 0 : -1;
  return position;
}

bool LoggingXml::writeBatch() {
  bool isReopenWanted;
  {
    std::scoped_lock lock(mutex_);
    // The owner reads the file back: no batch until it is done.
    if (holds_ > 0) return false;
    isBatchRunning_ = true;
    isReopenWanted = std::exchange(isReopenWanted_, false);
  }
  // The file is the batch's alone from here, and no lock is held while it is used.
  if (isReopenWanted) closeFileNow();
  platform::Status status;
  const bool isWritten = writeBatchUnlocked(status);
  {
    std::scoped_lock lock(mutex_);
    isBatchRunning_ = false;
    if (isWritten || !status.isOk()) fileStatus_ = status;
  }
  batchDone_.notify_all();
  return isWritten;
}

bool LoggingXml::writeBatchUnlocked(platform::Status& status) {
  const qint64 position = insertPosition();
  if (position < 0) {
    status = !openStatus_.isOk() ? openStatus_
                                 : platform::Status::error(
                                       platform::win32::kWriteFault,
                                       "use " + fileName_.toStdString() + ": " + file_.lastError());
    return false;
  }

  std::vector<Pending> batch;
  {
    std::scoped_lock lock(mutex_);
    batch.swap(pending_);
  }
  if (batch.empty()) return true;

  if (position == 0 && prepareFile_) {
    if (const int error = prepareFile_(file_.path()); error != 0) {
      log(kDoWork, 1,
          "Unable to write to backup file:" + fileName_.toStdString() + " (" +
              std::strerror(error) + "); 0 of " + std::to_string(batch.size()) +
              " records written, the others wait");
      status = platform::Status::fromErrno(error, "write " + fileName_.toStdString());
      std::scoped_lock lock(mutex_);
      pending_.insert(pending_.begin(), std::make_move_iterator(batch.begin()),
                      std::make_move_iterator(batch.end()));
      return false;
    }
  }
  std::string bytes;
  if (position == 0) bytes += documentHead(elementPath_);
  // Where each record's bytes end, from the insert position.
  std::vector<std::size_t> ends;
  ends.reserve(batch.size());
  for (const Pending& record : batch) {
    bytes += recordBytes(record.elementPath, record.text);
    ends.push_back(bytes.size());
  }
  const std::string closingLine = documentTail(elementPath_);
  bytes += closingLine;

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
    appendedUnsaid_ += batch.size();
    return true;
  }

  // Keep the records that went in whole, and close the document after them over bytes that are
  // on disk already (those written, or the old closing line), so that closing it needs no room
  // the disk may not have.
  const int writeErrno = file_.lastErrno();
  const std::string writeError = file_.lastError();
  const std::size_t onDisk = std::max(written, position > 0 ? closingLine.size() : 0);
  std::size_t kept = 0;
  while (kept < ends.size() && ends[kept] + closingLine.size() <= onDisk) ++kept;
  const std::size_t closeAt = kept > 0 ? ends[kept - 1] : 0;
  bool isClosed;
  if (kept == 0 && position == 0) {
    isClosed = file_.truncate(0);
  } else {
    isClosed = file_.writeAt(position + static_cast<qint64>(closeAt), closingLine) &&
               file_.truncate(position + static_cast<qint64>(closeAt + closingLine.size()));
  }
  if (isClosed) {
    size_ = kept == 0 && position == 0
                ? 0
                : position + static_cast<qint64>(closeAt + closingLine.size());
  } else {
    // Left without its closing line: the next batch hands the file over for reading back, and
    // the records that went in whole are read back from it.
    closeFileNow();
  }
  log(kDoWork, 1,
      "Unable to write to backup file:" + fileName_.toStdString() + " (" + writeError + "); " +
          std::to_string(kept) + " of " + std::to_string(batch.size()) +
          " records written, the others wait");
  status = platform::Status::fromErrno(writeErrno, "write " + fileName_.toStdString());
  std::scoped_lock lock(mutex_);
  pending_.insert(pending_.begin(),
                  std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(kept)),
                  std::make_move_iterator(batch.end()));
  return false;
}

}  // namespace brellix::logging
