#include "servicecore/file_based_xml_buffer.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <system_error>

#include "foundation/thread_wrapper.h"
#include "platform/private_folder.h"
#include "servicecore/arp_update.h"
#include "servicecore/buffer_file.h"
#include "servicecore/logging_file.h"
#include "servicecore/logging_xml.h"
#include "servicecore/network_services_constants.h"
#include "servicecore/network_services_timing.h"
#include "servicecore/snmp_trap.h"
#include "servicecore/syslog_message.h"
#include "servicecore/text_utilities.h"

namespace brellix {
namespace {

constexpr std::string_view kComponent = "FileBasedXmlBuffer";
constexpr std::int64_t kMinimumSleepSeconds = 300;
constexpr std::int64_t kSleepStepSeconds = 300;
constexpr std::int64_t kMaximumSleepSeconds = 1800;
constexpr std::chrono::seconds kStartDelay{1};
constexpr char kNilUuid[] = "00000000-0000-0000-0000-000000000000";
// Others read the service's status file in the same folder.
constexpr mode_t kBackupFolderMode = 0755;

}  // namespace

// Gathers the records of one file while it is parsed; they are looked at once the whole file
// has been read, so that a damaged file hands nothing on.
class FileBasedXmlBuffer::Collector : public DataSubscriber {
 public:
  void onRecord(buffer_record::FieldMap fields) override { records.push_back(std::move(fields)); }
  void onRecordQt(QtFieldMap) override {}

  std::vector<buffer_record::FieldMap> records;
};

// A file read back whose records have all gone, and which of them were stored.
struct FileBasedXmlBuffer::SettledFile {
  std::string name;
  std::vector<char> isStored;
};

// What the buffer and the custodies of its files read back share.
struct FileBasedXmlBuffer::ReadBackState {
  std::mutex mutex;
  // Guarded by mutex: the numbered files whose records are out (not read back again until they
  // are settled), those whose records have all gone, and the buffer to wake then (null once it
  // is going).
  std::set<std::string> inUse;
  std::vector<SettledFile> settled;
  FileBasedXmlBuffer* buffer = nullptr;
};

// The custody of one file read back: notes which of its records were stored; when the last
// record handed on has gone, the file is handed to the monitor to be settled.
class FileBasedXmlBuffer::FileCustody {
 public:
  FileCustody(std::shared_ptr<ReadBackState> state, std::string fileName, std::size_t recordCount)
      : state_(std::move(state)), fileName_(std::move(fileName)), isStored_(recordCount, 0) {}
  ~FileCustody() {
    if (isCancelled_) return;
    std::scoped_lock lock(state_->mutex);
    state_->settled.push_back({fileName_, std::move(isStored_)});
    if (state_->buffer != nullptr) state_->buffer->wakeMonitor();
  }
  FileCustody(const FileCustody&) = delete;
  FileCustody& operator=(const FileCustody&) = delete;

  void markStored(std::size_t index) {
    std::scoped_lock lock(mutex_);
    isStored_[index] = 1;
  }
  // Nothing was handed on: the file is free again as it is.
  void cancel() {
    isCancelled_ = true;
    std::scoped_lock lock(state_->mutex);
    state_->inUse.erase(fileName_);
  }

 private:
  const std::shared_ptr<ReadBackState> state_;
  const std::string fileName_;
  std::mutex mutex_;
  std::vector<char> isStored_;  // guarded by mutex_ until the destructor
  bool isCancelled_ = false;    // the read-back's thread, before any record is handed on
};

// What the item of one record read back holds.
class FileBasedXmlBuffer::RecordCustody : public ItemCustody {
 public:
  RecordCustody(std::shared_ptr<FileCustody> file, std::size_t index)
      : file_(std::move(file)), index_(index) {}
  void release(bool isComplete) override {
    if (isComplete) file_->markStored(index_);
  }

 private:
  const std::shared_ptr<FileCustody> file_;
  const std::size_t index_;
};

// A read-back's claim on a receiver's file: no writer is made for it, and its writer (if any)
// writes no batch, until the claim ends.
class FileBasedXmlBuffer::FileClaim {
 public:
  FileClaim(FileBasedXmlBuffer& buffer, const ReceiverId& receiver)
      : buffer_(buffer), receiver_(receiver) {
    std::shared_ptr<logging::LoggingXml> writer;
    {
      std::unique_lock lock(buffer_.bufferMutex_);
      buffer_.claimFile(lock, receiver_);
      if (auto it = buffer_.writers_.find(receiver_); it != buffer_.writers_.end()) {
        writer = it->second;
      }
      ownerState_ = buffer_.receiverStateLocked(receiver_);
    }
    if (writer) {
      writerHold_.emplace(*writer);
      writer->closeFile();
    }
  }
  ~FileClaim() {
    writerHold_.reset();
    buffer_.releaseFile(receiver_);
  }
  FileClaim(const FileClaim&) = delete;
  FileClaim& operator=(const FileClaim&) = delete;

  std::optional<std::uint16_t> ownerState() const { return ownerState_; }

 private:
  FileBasedXmlBuffer& buffer_;
  const ReceiverId receiver_;
  std::optional<std::uint16_t> ownerState_;
  std::optional<logging::LoggingXml::FileHold> writerHold_;
};

FileBasedXmlBuffer::FileBasedXmlBuffer(logging::LoggingFile* textLog)
    : textLog_(textLog),
      collector_(std::make_unique<Collector>()),
      readBack_(std::make_shared<ReadBackState>()) {
  parser_.setQtMapForm(false);
  readBack_->buffer = this;
}

FileBasedXmlBuffer::~FileBasedXmlBuffer() {
  {
    // A custody that ends from now on wakes nobody.
    std::scoped_lock lock(readBack_->mutex);
    readBack_->buffer = nullptr;
  }
  shutdown();
}

void FileBasedXmlBuffer::subscribeRecordPath(const QString& recordPath) {
  parser_.subscribe(recordPath, collector_.get());
  recordTags_.push_back(logging::LoggingXml::openingTags(recordPath).constLast().toStdString());
}

void FileBasedXmlBuffer::log(std::int32_t level, const std::string& text) const {
  if (textLog_ != nullptr) textLog_->log(kComponent, level, text);
}

void FileBasedXmlBuffer::setBackupFolder(const QString& folder) { backupFolder_ = folder; }

void FileBasedXmlBuffer::setBaseName(const QString& baseName) { baseName_ = baseName; }

platform::Status FileBasedXmlBuffer::openBackupDirectory() const {
  // Opened as every buffer file's folder is: made when missing, refused when another account
  // could change what is in it.
  auto folder = platform::PrivateFolder::open(backupFolder_.toStdString(), kBackupFolderMode);
  return folder ? platform::Status::ok() : folder.status();
}

bool FileBasedXmlBuffer::verifyBackupDirectory() {
  log(2, "Verify backup directory: " + backupFolder_.toStdString());
  if (platform::Status opened = openBackupDirectory(); !opened) {
    log(1, "Unable to use the directory for backup file(s): " + opened.toString());
    return false;
  }
  log(2, "Directory for backup files is ready");
  return true;
}

QString FileBasedXmlBuffer::backupFileName(const ReceiverId& receiver) const {
  return backupFolder_ + '/' + baseName_ + '_' + brellix::uuidToQString(receiver) +
         QStringLiteral(".xml");
}

void FileBasedXmlBuffer::enterReceiver(const ReceiverId& receiver, std::uint16_t state) {
  std::scoped_lock lock(bufferMutex_);
  bufferedReceivers_[receiver] = state;
}

std::optional<std::uint16_t> FileBasedXmlBuffer::receiverState(const ReceiverId& receiver) const {
  std::scoped_lock lock(bufferMutex_);
  return receiverStateLocked(receiver);
}

std::optional<std::uint16_t> FileBasedXmlBuffer::receiverStateLocked(
    const ReceiverId& receiver) const {
  auto it = bufferedReceivers_.find(receiver);
  if (it == bufferedReceivers_.end()) return std::nullopt;
  return it->second;
}

void FileBasedXmlBuffer::claimFile(std::unique_lock<std::mutex>& lock, const ReceiverId& receiver) {
  fileReleased_.wait(lock, [&] { return claimedFiles_.count(receiver) == 0; });
  claimedFiles_.insert(receiver);
}

void FileBasedXmlBuffer::releaseFile(const ReceiverId& receiver) {
  {
    std::scoped_lock lock(bufferMutex_);
    claimedFiles_.erase(receiver);
  }
  fileReleased_.notify_all();
}

std::shared_ptr<logging::LoggingXml> FileBasedXmlBuffer::writerOf(const ReceiverId& receiver,
                                                                  const QString& elementPath) {
  {
    std::unique_lock lock(bufferMutex_);
    if (auto it = writers_.find(receiver); it != writers_.end()) return it->second;
    claimFile(lock, receiver);
    // Made by the one that held the claim before.
    if (auto it = writers_.find(receiver); it != writers_.end()) {
      std::shared_ptr<logging::LoggingXml> writer = it->second;
      claimedFiles_.erase(receiver);
      lock.unlock();
      fileReleased_.notify_all();
      return writer;
    }
  }
  // The writer opens its file: not under the buffer lock.
  const QString fileName = backupFileName(receiver);
  log(2, "Open new XML backup log file: " + fileName.toStdString());
  auto writer = std::make_shared<logging::LoggingXml>(elementPath, fileName, textLog_);
  {
    std::scoped_lock lock(bufferMutex_);
    writers_[receiver] = writer;
    appendedCounts_[receiver] = 0;
  }
  releaseFile(receiver);
  return writer;
}

platform::Status FileBasedXmlBuffer::appendRecord(const std::string& recordText,
                                                  const ReceiverId& receiver,
                                                  const QString& elementPath) {
  startMonitor();
  const std::shared_ptr<logging::LoggingXml> writer = writerOf(receiver, elementPath);
  platform::Status status = writer->tryAppend(elementPath, recordText);
  if (status) {
    std::scoped_lock lock(bufferMutex_);
    ++appendedCounts_[receiver];
  }
  return status;
}

FileBasedXmlBuffer::FilesLeft FileBasedXmlBuffer::filesLeft() const {
  FilesLeft left;
  if (backupFolder_.isEmpty()) return left;
  const QDir folder(backupFolder_);
  for (const QString& name :
       folder.entryList({baseName_ + QStringLiteral("_*.xml")}, QDir::Files | QDir::Hidden)) {
    const QString fileName = folder.filePath(name);
    if (!ownerOf(fileName)) continue;
    ++left.count;
    std::string content;
    std::string error;
    if (!logging::readWholeFile(fileName.toStdString(), content, error)) continue;
    left.bytes += content.size();
    // Record texts are escaped: an opening tag in a file opens a record.
    for (const std::string& tag : recordTags_) {
      for (auto at = content.find(tag); at != std::string::npos; at = content.find(tag, at + 1)) {
        ++left.records;
      }
    }
  }
  return left;
}

bool FileBasedXmlBuffer::hasBackupFiles() const {
  const QStringList files =
      QDir(backupFolder_)
          .entryList({baseName_ + QStringLiteral("_*.xml")}, QDir::Files | QDir::Hidden);
  return !files.isEmpty();
}

void FileBasedXmlBuffer::readBackupFiles() {
  const QDir folder(backupFolder_);
  const QStringList files = folder.entryList({baseName_ + QStringLiteral("_*.xml")},
                                             QDir::Files | QDir::Hidden, QDir::Name);
  for (const QString& name : files) {
    const QString fileName = folder.filePath(name);
    {
      std::scoped_lock lock(readBack_->mutex);
      if (readBack_->inUse.contains(fileName.toStdString())) continue;
    }
    readBackupFile(fileName);
  }
}

std::optional<std::pair<ReceiverId, bool>> FileBasedXmlBuffer::ownerOf(
    const QString& fileName) const {
  const QString stem = QFileInfo(fileName).completeBaseName();
  const QString rest = stem.mid(baseName_.size() + 1);
  const QString id = rest.section(QLatin1Char('.'), 0, 0);
  const QString number = rest.mid(id.size() + 1);
  if (rest.size() > id.size() &&
      (number.isEmpty() ||
       !std::all_of(number.begin(), number.end(), [](QChar c) { return c >= '0' && c <= '9'; }))) {
    return std::nullopt;
  }
  try {
    return std::pair{brellix::uuidFromQString(id), rest.size() > id.size()};
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

QString FileBasedXmlBuffer::freshFileName(const ReceiverId& receiver) const {
  const QString stem = backupFolder_ + '/' + baseName_ + '_' + brellix::uuidToQString(receiver);
  for (std::uint64_t number = 1;; ++number) {
    QString name = stem + '.' + QString::number(number) + QStringLiteral(".xml");
    if (logging::isBufferFilePresent(name.toStdString())) continue;
    std::scoped_lock lock(readBack_->mutex);
    if (!readBack_->inUse.contains(name.toStdString())) return name;
  }
}

void FileBasedXmlBuffer::settleFiles() {
  std::vector<SettledFile> settled;
  {
    std::scoped_lock lock(readBack_->mutex);
    settled.swap(readBack_->settled);
  }
  for (const SettledFile& file : settled) {
    settleFile(file);
    std::scoped_lock lock(readBack_->mutex);
    readBack_->inUse.erase(file.name);
  }
}

void FileBasedXmlBuffer::settleFile(const SettledFile& file) {
  const QString fileName = QString::fromStdString(file.name);
  const auto stored =
      static_cast<std::size_t>(std::count(file.isStored.begin(), file.isStored.end(), 1));
  if (stored == file.isStored.size()) {
    if (removeFile(fileName)) {
      log(2, "readBackupFiles: every record of " + file.name +
                 " is in the event log; the file is removed");
    }
    return;
  }
  const std::string left = std::to_string(file.isStored.size() - stored);
  if (stored == 0) {
    log(2, "readBackupFiles: no record of " + file.name + " was stored; its " + left +
               " records stay in it and are read back again");
    return;
  }
  // Nothing wrote the file since it was read: its records are in the same order.
  std::vector<buffer_record::FieldMap> records;
  if (!readRecords(fileName, records)) return;
  std::vector<std::pair<QString, std::string>> kept;
  if (records.size() == file.isStored.size()) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (file.isStored[i] == 0) kept.push_back(keptRecord(records[i]));
    }
  }
  if (kept.empty() || !rewriteFile(fileName, kept)) {
    log(1, "Unable to take the " + std::to_string(stored) + " stored records out of backup file " +
               file.name + "; they are stored again when it is read back");
    return;
  }
  log(2, "readBackupFiles: " + std::to_string(stored) + " records of " + file.name +
             " are in the event log; the other " + left + " stay in it and are read back again");
}

bool FileBasedXmlBuffer::removeFile(const QString& fileName) {
  std::string error;
  if (logging::removeBufferFile(fileName.toStdString(), error)) return true;
  log(1, "Unable to remove backup file " + fileName.toStdString() + ": " + error);
  return false;
}

bool FileBasedXmlBuffer::rewriteFile(const QString& fileName,
                                     const std::vector<std::pair<QString, std::string>>& records) {
  const QString outer = logging::LoggingXml::openingTags(records.front().first).value(0);
  const QStringList outerClosing = logging::LoggingXml::closingTags(records.front().first);
  std::string bytes = std::string(constants::kXmlDeclarationLine) + "\r\n";
  bytes += outer.toStdString() + "\r\n";
  for (const auto& [elementPath, text] : records) {
    const QStringList opening = logging::LoggingXml::openingTags(elementPath);
    const QStringList closing = logging::LoggingXml::closingTags(elementPath);
    for (qsizetype i = 1; i < opening.size(); ++i) bytes += opening[i].toStdString() + "\r\n";
    bytes += text;
    bytes += "\r\n";
    for (qsizetype i = 0; i + 1 < closing.size(); ++i) bytes += closing[i].toStdString() + "\r\n";
  }
  bytes += outerClosing.value(outerClosing.size() - 1).toStdString() + "\r\n";

  // The new content replaces the old in one rename, so a failure leaves the old file whole. A
  // `.new` left by a crash (or put there) is removed, never written through.
  const std::string target = fileName.toStdString();
  const std::string temporary = target + ".new";
  logging::BufferFile file;
  if (!removeFile(QString::fromStdString(temporary)) || !file.open(temporary, true) ||
      !file.writeAt(0, bytes)) {
    log(1, "Unable to write backup file " + temporary + ": " + file.lastError());
    file.close();
    removeFile(QString::fromStdString(temporary));
    return false;
  }
  file.close();
  std::string error;
  if (!logging::renameBufferFile(temporary, target, error)) {
    log(1, "Unable to replace backup file " + target + ": " + error);
    removeFile(QString::fromStdString(temporary));
    return false;
  }
  return true;
}

void FileBasedXmlBuffer::readBackupFile(const QString& fileName) {
  const auto named = ownerOf(fileName);
  // Not a name this buffer gives its files: someone else's file, left alone.
  if (!named) return;
  const auto& [owner, isNumbered] = *named;
  // The receiver's own writer must not be in a batch while its file is read and renamed, nor be
  // made meanwhile.
  const FileClaim claim(*this, owner);
  // A receiver that takes no items now keeps every record of its own file.
  if (claim.ownerState() == std::optional<std::uint16_t>(0)) return;

  std::vector<buffer_record::FieldMap> records;
  if (!readRecords(fileName, records)) return;
  if (records.empty()) {
    removeFile(fileName);
    log(2, "readBackupFiles: Backup file " + fileName.toStdString() + " held no record; removed");
    return;
  }
  std::vector<char> isHandedOn(records.size(), 0);
  for (std::size_t i = 0; i < records.size(); ++i) {
    isHandedOn[i] = classify(records[i]) == Disposition::Deliver ? 1 : 0;
  }
  if (std::count(isHandedOn.begin(), isHandedOn.end(), 1) == 0) return;

  const QString taken = isNumbered ? fileName : takeFile(fileName, owner);
  if (taken.isEmpty()) return;
  if (!isNumbered) {
    std::scoped_lock lock(bufferMutex_);
    appendedCounts_[owner] = 0;
  }
  if (handOver(taken, records, isHandedOn) || isNumbered) return;
  // Nothing was taken: the records go back under the receiver's own name, which nothing made
  // meanwhile (the claim is held).
  std::string error;
  if (!logging::renameBufferFile(taken.toStdString(), fileName.toStdString(), error)) {
    log(1, "Unable to rename backup file " + taken.toStdString() + " back: " + error +
               "; it is read back under this name");
  }
}

bool FileBasedXmlBuffer::readRecords(const QString& fileName,
                                     std::vector<buffer_record::FieldMap>& records) {
  records.clear();
  if (!logging::isBufferFilePresent(fileName.toStdString())) return false;  // gone meanwhile
  std::string content;
  std::string readError;
  if (!logging::readWholeFile(fileName.toStdString(), content, readError)) {
    // A refused file (a link, another account's, one with other names) stays as it is; it is
    // named once, not at every pass.
    bool isNew;
    {
      std::scoped_lock lock(bufferMutex_);
      isNew = refusedFiles_.insert(fileName.toStdString()).second;
    }
    if (isNew) log(1, "Unable to open backup file " + fileName.toStdString() + ": " + readError);
    return false;
  }
  {
    std::scoped_lock lock(bufferMutex_);
    refusedFiles_.erase(fileName.toStdString());
  }
  if (content.empty()) return true;
  log(2, "readBackupFiles: Non-empty backup file found, will be processed now. Size=: " +
             std::to_string(content.size()) + " " + fileName.toStdString());
  collector_->records.clear();
  QString error;
  const bool isParsed = parser_.parse(
      QByteArray::fromRawData(content.data(), static_cast<int>(content.size())), &error);
  records.swap(collector_->records);
  if (isParsed) return true;
  const QString aside = logging::moveFileAside(fileName);
  log(1, "Unable to read backup file " + fileName.toStdString() + " (" + error.toStdString() +
             "); " +
             (aside.isEmpty() ? std::string("it could not be moved aside either")
                              : "moved aside as " + aside.toStdString()));
  // A kill during a batch write leaves a torn tail: the records before it are whole and go on
  // from a file of their own under the old name (moved aside first, so a crash in between
  // repeats nothing).
  if (aside.isEmpty() || records.empty()) return false;
  std::vector<std::pair<QString, std::string>> whole;
  whole.reserve(records.size());
  for (const buffer_record::FieldMap& record : records) whole.push_back(keptRecord(record));
  if (!rewriteFile(fileName, whole)) return false;
  log(1, std::to_string(records.size()) + " whole records before the damage are read back from " +
             fileName.toStdString());
  return true;
}

QString FileBasedXmlBuffer::takeFile(const QString& fileName, const ReceiverId& receiver) {
  const QString taken = freshFileName(receiver);
  std::string error;
  if (logging::renameBufferFile(fileName.toStdString(), taken.toStdString(), error)) return taken;
  log(1, "Unable to rename backup file " + fileName.toStdString() + ": " + error +
             "; it is read again at the next pass");
  return {};
}

bool FileBasedXmlBuffer::handOver(const QString& taken,
                                  std::vector<buffer_record::FieldMap>& records,
                                  const std::vector<char>& isHandedOn) {
  {
    std::scoped_lock lock(readBack_->mutex);
    readBack_->inUse.insert(taken.toStdString());
  }
  const auto file = std::make_shared<FileCustody>(readBack_, taken.toStdString(), records.size());
  std::size_t offered = 0;
  std::size_t handed = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (isHandedOn[i] == 0) continue;
    ++offered;
    if (deliver(records[i], std::make_shared<RecordCustody>(file, i))) ++handed;
  }
  if (handed == 0) {
    file->cancel();
    log(1, "No record of backup file " + taken.toStdString() +
               " was taken; it is read again at the next pass");
    return false;
  }
  std::string text = "readBackupFiles: " + std::to_string(handed) + " records of " +
                     taken.toStdString() + " are handed on";
  if (handed < records.size()) {
    text += "; the other " + std::to_string(records.size() - handed) + " stay in it";
  }
  log(handed < offered ? 1 : 2, text + "; the file stays until they are stored");
  return true;
}

bool FileBasedXmlBuffer::isMonitorRunning() const {
  std::scoped_lock lock(monitorMutex_);
  return isMonitorRunning_;
}

void FileBasedXmlBuffer::wakeMonitor() {
  {
    std::scoped_lock lock(monitorMutex_);
    isWakeRequested_ = true;
  }
  startMonitor();
  monitorWake_.notify_all();
}

void FileBasedXmlBuffer::startMonitor() {
  std::jthread ended;
  std::string error;
  {
    std::scoped_lock lock(monitorMutex_);
    if (isMonitorRunning_ || isShuttingDown_) return;
    try {
      ended = replaceEndedThread(monitor_, [this] { runMonitor(); });
      isMonitorRunning_ = true;
    } catch (const std::system_error& e) {
      error = e.what();
    }
  }
  // The last monitor cleared its flag under the lock and needs it no more: it is ending.
  if (ended.joinable()) ended.join();
  if (!error.empty()) log(1, "Unable to start the backup file monitor: " + error);
}

void FileBasedXmlBuffer::setShuttingDown() {
  {
    std::scoped_lock lock(monitorMutex_);
    isShuttingDown_ = true;
  }
  monitorWake_.notify_all();
}

bool FileBasedXmlBuffer::isShuttingDown() const {
  std::scoped_lock lock(monitorMutex_);
  return isShuttingDown_;
}

void FileBasedXmlBuffer::stopMonitor() {
  setShuttingDown();
  // No monitor starts once shutting down is set, so this is the last one.
  std::jthread monitor;
  {
    std::scoped_lock lock(monitorMutex_);
    monitor.swap(monitor_);
  }
  if (monitor.joinable()) monitor.join();
}

std::size_t FileBasedXmlBuffer::shutdownWriters() {
  std::map<ReceiverId, std::shared_ptr<logging::LoggingXml>> writers;
  {
    std::scoped_lock lock(bufferMutex_);
    writers.swap(writers_);
  }
  std::size_t lost = 0;
  for (auto& [receiver, writer] : writers) lost += writer->finish();
  settleFiles();
  return lost;
}

void FileBasedXmlBuffer::shutdown() {
  stopMonitor();
  (void)shutdownWriters();  // each writer has said what it lost
}

void FileBasedXmlBuffer::runMonitor() {
  log(2, "readBackupFiles starting");
  {
    std::unique_lock lock(monitorMutex_);
    monitorWake_.wait_for(lock, corvane::timing::scaled(kStartDelay),
                          [this] { return isShuttingDown_; });
    sleepIntervalSeconds_ = kMinimumSleepSeconds;
  }
  for (;;) {
    {
      std::scoped_lock lock(monitorMutex_);
      if (isShuttingDown_) break;
      isWakeRequested_ = false;
    }
    settleFiles();
    readBackupFiles();

    bool isEveryReceiverTaking = true;
    {
      std::scoped_lock lock(bufferMutex_);
      for (const auto& [receiver, state] : bufferedReceivers_) {
        if (state != 1) isEveryReceiverTaking = false;
      }
    }
    log(3, "threadMonitorBackupFiles going to sleep");
    // Interrupted by a wake request or the shutdown.
    {
      std::unique_lock lock(monitorMutex_);
      isMonitorSleeping_ = true;
      monitorWake_.wait_for(lock,
                            corvane::timing::scaled(std::chrono::seconds(sleepIntervalSeconds_)),
                            [this] { return isShuttingDown_ || isWakeRequested_; });
      isMonitorSleeping_ = false;
      sleepIntervalSeconds_ =
          isEveryReceiverTaking
              ? kMinimumSleepSeconds
              : std::min(sleepIntervalSeconds_ + kSleepStepSeconds, kMaximumSleepSeconds);
    }

    bool hasWork = false;
    {
      std::scoped_lock lock(bufferMutex_);
      for (const auto& [receiver, count] : appendedCounts_) {
        if (count > 0) hasWork = true;
      }
    }
    if (!hasWork) hasWork = hasBackupFiles();
    if (!hasWork) log(3, "threadMonitorBackupFiles shutting down due to inactivity");
    std::scoped_lock lock(monitorMutex_);
    if (isShuttingDown_) break;
    if (!hasWork && !isWakeRequested_) {
      // Nothing of this object is touched after the flag is cleared: a new monitor may start.
      isMonitorRunning_ = false;
      return;
    }
  }
  log(2, "threadMonitorBackupFiles exiting");
  std::scoped_lock lock(monitorMutex_);
  isMonitorRunning_ = false;
}

namespace corvane {
namespace {

std::optional<ItemKind> kindOfRecordPath(const std::string& path) {
  if (path == constants::kTrapRecordPath) return ItemKind::SnmpTrap;
  if (path == constants::kSyslogRecordPath) return ItemKind::SyslogMessage;
  if (path == constants::kArpRecordPath) return ItemKind::ArpUpdate;
  return std::nullopt;
}

constexpr std::uint16_t kTaking = 1;
constexpr std::uint16_t kNotTaking = 0;

}  // namespace

FileBasedXmlBufferNetworkServices::FileBasedXmlBufferNetworkServices(RecordSink sink,
                                                                     logging::LoggingFile* textLog)
    : FileBasedXmlBuffer(textLog), sink_(std::move(sink)) {
  subscribeRecordPath(QString::fromLatin1(constants::kTrapRecordPath));
  subscribeRecordPath(QString::fromLatin1(constants::kSyslogRecordPath));
  subscribeRecordPath(QString::fromLatin1(constants::kArpRecordPath));
}

FileBasedXmlBufferNetworkServices::~FileBasedXmlBufferNetworkServices() {
  // The monitor calls the overrides below; it must end before this part goes.
  shutdown();
}

template <typename Item>
bool FileBasedXmlBufferNetworkServices::appendItem(Item& item, const QString& elementPath,
                                                   const ReceiverId* only) {
  CompletedItemList* record = item.getRecord();
  if (record == nullptr) return true;
  bool isEveryAppendDone = true;
  for (const ReceiverId& receiver : record->getPendingReceivers()) {
    if ((only != nullptr && receiver != *only) || !receiverState(receiver)) continue;
    if (platform::Status status = appendRecord(item.toXmlRecord(receiver), receiver, elementPath)) {
      record->markCompleted(receiver);
    } else {
      log(1, "Unable to append data to backup file: " + status.toString());
      isEveryAppendDone = false;
    }
  }
  return isEveryAppendDone;
}

bool FileBasedXmlBufferNetworkServices::appendTrap(brellix::snmp::SnmpTrap& trap,
                                                   const ReceiverId* only) {
  return appendItem(trap, QString::fromLatin1(constants::kTrapBufferPath), only);
}

bool FileBasedXmlBufferNetworkServices::appendSyslogMessage(brellix::syslog::SyslogMessage& message,
                                                            const ReceiverId* only) {
  return appendItem(message, QString::fromLatin1(constants::kSyslogBufferPath), only);
}

bool FileBasedXmlBufferNetworkServices::appendArpUpdate(
    brellix::network::capture::ArpUpdate& update, const ReceiverId* only) {
  return appendItem(update, QString::fromLatin1(constants::kArpBufferPath), only);
}

void FileBasedXmlBufferNetworkServices::enterEventLogOutput(ItemKind kind,
                                                            const ReceiverId& receiver) {
  enterReceiver(receiver, kTaking);
  {
    std::scoped_lock lock(outputMutex_);
    currentOutputs_[kind] = receiver;
  }
  wakeMonitor();
}

void FileBasedXmlBufferNetworkServices::leaveEventLogOutput(const ReceiverId& receiver) {
  enterReceiver(receiver, kNotTaking);
  std::scoped_lock lock(outputMutex_);
  for (auto it = currentOutputs_.begin(); it != currentOutputs_.end();) {
    it = it->second == receiver ? currentOutputs_.erase(it) : std::next(it);
  }
}

FileBasedXmlBuffer::Disposition FileBasedXmlBufferNetworkServices::classify(
    buffer_record::FieldMap& record) {
  const std::optional<ItemKind> kind = kindOfRecordPath(record["object_identifier"]);
  if (!kind) return Disposition::Keep;
  std::optional<ReceiverId> receiver;
  try {
    receiver = buffer_record::receiverField(record);
  } catch (const std::runtime_error&) {
    record["uuid_0"] = kNilUuid;
  }
  if (receiver) {
    if (std::optional<std::uint16_t> state = receiverState(*receiver)) {
      return *state == kTaking ? Disposition::Deliver : Disposition::Keep;
    }
  }
  // A receiver of an earlier run: its kind's current output takes the record, if there is one.
  std::optional<ReceiverId> output;
  {
    std::scoped_lock lock(outputMutex_);
    if (auto it = currentOutputs_.find(*kind); it != currentOutputs_.end()) output = it->second;
  }
  if (!output || receiverState(*output) != kTaking) return Disposition::Keep;
  record["uuid_0"] = buffer_record::receiverText(*output);
  return Disposition::Deliver;
}

std::pair<QString, std::string> FileBasedXmlBufferNetworkServices::keptRecord(
    const buffer_record::FieldMap& given) {
  const buffer_record::FieldMap* chosen = &given;
  buffer_record::FieldMap readdressed;
  ReceiverId receiver{};
  try {
    receiver = buffer_record::receiverField(given);
  } catch (const std::runtime_error&) {
    // Kept under the nil receiver, which the current output of its kind takes.
    readdressed = given;
    readdressed["uuid_0"] = kNilUuid;
    chosen = &readdressed;
  }
  const buffer_record::FieldMap& record = *chosen;
  auto it = record.find("object_identifier");
  switch (kindOfRecordPath(it == record.end() ? std::string() : it->second)
              .value_or(ItemKind::SyslogMessage)) {
    case ItemKind::SnmpTrap:
      return {QString::fromLatin1(constants::kTrapBufferPath),
              brellix::snmp::SnmpTrap::fromXmlRecord(record, 0).toXmlRecord(receiver)};
    case ItemKind::ArpUpdate:
      return {QString::fromLatin1(constants::kArpBufferPath),
              brellix::network::capture::ArpUpdate::fromXmlRecord(record, 0).toXmlRecord(receiver)};
    case ItemKind::SyslogMessage:
      break;
  }
  return {QString::fromLatin1(constants::kSyslogBufferPath),
          brellix::syslog::SyslogMessage::fromXmlRecord(record, 0).toXmlRecord(receiver)};
}

bool FileBasedXmlBufferNetworkServices::deliver(const buffer_record::FieldMap& fields,
                                                const std::shared_ptr<ItemCustody>& custody) {
  auto path = fields.find("object_identifier");
  const std::optional<ItemKind> kind =
      kindOfRecordPath(path == fields.end() ? std::string() : path->second);
  if (!kind) return false;
  constexpr std::uint32_t kUnset = 0;  // the queue gives read-back items their time-out
  switch (*kind) {
    case ItemKind::SnmpTrap:
      return sink_(brellix::snmp::SnmpTrap::fromXmlRecord(fields, kUnset), custody);
    case ItemKind::SyslogMessage:
      return sink_(brellix::syslog::SyslogMessage::fromXmlRecord(fields, kUnset), custody);
    case ItemKind::ArpUpdate:
      return sink_(brellix::network::capture::ArpUpdate::fromXmlRecord(fields, kUnset), custody);
  }
  return false;
}

void FileBasedXmlBufferNetworkServices::onRecord(buffer_record::FieldMap fields) {
  (void)deliver(fields, nullptr);
}

void FileBasedXmlBufferNetworkServices::onRecordQt(QtFieldMap) {}

}  // namespace corvane
}  // namespace brellix
