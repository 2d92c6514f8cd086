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
constexpr std::chrono::seconds kSettledRetryInterval{1};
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

// What the buffer and the custodies of its files read back share.
struct FileBasedXmlBuffer::ReadBackState {
  std::mutex mutex;
  // Guarded by mutex: the numbered files whose records are out (not read back again in this
  // run), those of them whose records are all done with, and the buffer to wake then (null once
  // it is going).
  std::set<std::string> inUse;
  std::vector<std::string> settled;
  FileBasedXmlBuffer* buffer = nullptr;
};

// The custody of one file read back: every item handed on holds it; when the last one has gone
// complete (and the file's kept records are in a file of their own), the file may be deleted.
class FileBasedXmlBuffer::ReadBackCustody : public ItemCustody {
 public:
  ReadBackCustody(std::shared_ptr<ReadBackState> state, std::string fileName)
      : state_(std::move(state)), fileName_(std::move(fileName)) {}
  ~ReadBackCustody() override {
    if (!isEveryItemComplete_) return;  // the file stays for the next start
    std::scoped_lock lock(state_->mutex);
    state_->settled.push_back(fileName_);
    if (state_->buffer != nullptr) state_->buffer->wakeMonitor();
  }
  void release(bool isComplete) override {
    if (!isComplete) isEveryItemComplete_ = false;
  }
  // The file stays (its kept records are only there).
  void keepFile() { isEveryItemComplete_ = false; }
  // The file was not taken: nothing becomes of it.
  void cancel() {
    isEveryItemComplete_ = false;
    std::scoped_lock lock(state_->mutex);
    state_->inUse.erase(fileName_);
  }

 private:
  const std::shared_ptr<ReadBackState> state_;
  const std::string fileName_;
  std::atomic<bool> isEveryItemComplete_{true};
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

bool FileBasedXmlBuffer::removeSettledFiles() {
  std::vector<std::string> settled;
  {
    std::scoped_lock lock(readBack_->mutex);
    settled.swap(readBack_->settled);
  }
  if (settled.empty()) return true;
  // Records handed back to a buffer file wait in its writer for a moment: the file read back
  // goes only once they are on disk.
  std::vector<std::shared_ptr<logging::LoggingXml>> writers;
  {
    std::scoped_lock lock(bufferMutex_);
    for (const auto& [receiver, writer] : writers_) writers.push_back(writer);
  }
  const bool isEveryRecordWritten =
      std::all_of(writers.begin(), writers.end(), [](const auto& writer) {
        const logging::LoggingXml::FileHold hold = writer->holdFile();
        return writer->pendingRecords() == 0;
      });
  if (!isEveryRecordWritten) {
    std::scoped_lock lock(readBack_->mutex);
    readBack_->settled.insert(readBack_->settled.end(), settled.begin(), settled.end());
    return false;
  }
  for (const std::string& name : settled) {
    if (removeFile(QString::fromStdString(name))) {
      log(2, "readBackupFiles: every record of " + name + " is stored; the file is removed");
    }
    std::scoped_lock lock(readBack_->mutex);
    readBack_->inUse.erase(name);
  }
  return true;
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
  const std::optional<ReceiverId> owner = named->first;
  const bool isNumbered = named->second;

  // The receiver's own writer must not be in a batch while its file is read and replaced, nor
  // be made meanwhile.
  std::shared_ptr<logging::LoggingXml> writer;
  std::optional<std::uint16_t> ownerState;
  {
    std::unique_lock lock(bufferMutex_);
    claimFile(lock, *owner);
    if (auto it = writers_.find(*owner); it != writers_.end()) writer = it->second;
    ownerState = receiverStateLocked(*owner);
  }
  struct Release {
    FileBasedXmlBuffer* buffer;
    ReceiverId receiver;
    ~Release() { buffer->releaseFile(receiver); }
  } release{this, *owner};
  std::optional<logging::LoggingXml::FileHold> writerHold;
  if (writer) {
    writerHold.emplace(*writer);
    writer->closeFile();
  }
  // A receiver that takes no items now keeps every record of its own file.
  if (ownerState == std::optional<std::uint16_t>(0)) return;

  if (!logging::isBufferFilePresent(fileName.toStdString())) return;  // gone meanwhile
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
    return;
  }
  {
    std::scoped_lock lock(bufferMutex_);
    refusedFiles_.erase(fileName.toStdString());
  }
  if (!content.empty()) {
    log(2, "readBackupFiles: Non-empty backup file found, will be processed now. Size=: " +
               std::to_string(content.size()) + " " + fileName.toStdString());
    collector_->records.clear();
    QString error;
    const bool isParsed = parser_.parse(
        QByteArray::fromRawData(content.data(), static_cast<int>(content.size())), &error);
    std::vector<buffer_record::FieldMap> records;
    records.swap(collector_->records);
    if (!isParsed) {
      const QString aside = logging::moveFileAside(fileName);
      log(1, "Unable to read backup file " + fileName.toStdString() + " (" + error.toStdString() +
                 "); " +
                 (aside.isEmpty() ? std::string("it could not be moved aside either")
                                  : "moved aside as " + aside.toStdString()));
      return;
    }
    if (records.empty()) {
      removeFile(fileName);
      log(2, "readBackupFiles: Backup file has been processed");
      return;
    }
    std::vector<buffer_record::FieldMap> delivered;
    std::vector<std::pair<QString, std::string>> kept;
    for (buffer_record::FieldMap& record : records) {
      if (classify(record) == Disposition::Deliver) {
        delivered.push_back(std::move(record));
      } else {
        kept.push_back(keptRecord(record));
      }
    }
    if (delivered.empty()) return;
    // The records handed on stay on disk, in a numbered file, until each of them is done with;
    // the custody is named for that file before the items exist, and ends only once it is.
    const QString taken = isNumbered ? fileName : freshFileName(*owner);
    {
      std::scoped_lock lock(readBack_->mutex);
      readBack_->inUse.insert(taken.toStdString());
    }
    const auto custody = std::make_shared<ReadBackCustody>(readBack_, taken.toStdString());
    std::size_t refused = 0;
    for (buffer_record::FieldMap& record : delivered) {
      if (!deliver(record, custody)) {
        kept.push_back(keptRecord(record));
        ++refused;
      }
    }
    std::string renameError;
    if (refused == delivered.size() ||
        (!isNumbered &&
         !logging::renameBufferFile(fileName.toStdString(), taken.toStdString(), renameError))) {
      // The file stays as it is and is read again at the next pass (records handed on are
      // then repeated, never dropped).
      custody->cancel();
      log(1, refused == delivered.size()
                 ? "No record of backup file " + fileName.toStdString() +
                       " was taken; it is read again at the next pass"
                 : "Unable to rename backup file " + fileName.toStdString() + ": " + renameError +
                       "; it is read again at the next pass");
      return;
    }
    if (refused > 0) {
      log(1, std::to_string(refused) + " records of backup file " + fileName.toStdString() +
                 " were not taken; they stay in a backup file");
    }
    {
      std::scoped_lock lock(bufferMutex_);
      appendedCounts_[*owner] = 0;
    }
    // The receiver's own name is free while the claim is held: its writer makes it anew only
    // after this.
    if (!kept.empty() && !rewriteFile(isNumbered ? freshFileName(*owner) : fileName, kept)) {
      // Its records are all in the file read back, which then stays for the next start.
      custody->keepFile();
      log(1, "Unable to write the kept records of backup file " + taken.toStdString() +
                 "; the file stays for the next start");
    }
    log(2, "readBackupFiles: Backup file has been processed");
    return;
  }
  removeFile(fileName);
  log(2, "readBackupFiles: Backup file has been processed");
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
  // Every record handed back to a file is on disk now: the files read back whose records are
  // all done with may go. With a loss they all stay, for the next start to read again.
  if (lost == 0) (void)removeSettledFiles();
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
    const bool isSettledRemoved = removeSettledFiles();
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
      // A file read back whose records a writer still holds is looked at again soon.
      const auto interval =
          isSettledRemoved ? std::chrono::seconds(sleepIntervalSeconds_) : kSettledRetryInterval;
      monitorWake_.wait_for(lock, corvane::timing::scaled(interval),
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
bool FileBasedXmlBufferNetworkServices::appendItem(Item& item, const QString& elementPath) {
  CompletedItemList* record = item.getRecord();
  if (record == nullptr) return true;
  bool isEveryAppendDone = true;
  for (const ReceiverId& receiver : record->getPendingReceivers()) {
    if (!receiverState(receiver)) continue;
    if (platform::Status status = appendRecord(item.toXmlRecord(receiver), receiver, elementPath)) {
      record->markCompleted(receiver);
    } else {
      log(1, "Unable to append data to backup file: " + status.toString());
      isEveryAppendDone = false;
    }
  }
  return isEveryAppendDone;
}

bool FileBasedXmlBufferNetworkServices::appendTrap(brellix::snmp::SnmpTrap& trap) {
  return appendItem(trap, QString::fromLatin1(constants::kTrapBufferPath));
}

bool FileBasedXmlBufferNetworkServices::appendSyslogMessage(
    brellix::syslog::SyslogMessage& message) {
  return appendItem(message, QString::fromLatin1(constants::kSyslogBufferPath));
}

bool FileBasedXmlBufferNetworkServices::appendArpUpdate(
    brellix::network::capture::ArpUpdate& update) {
  return appendItem(update, QString::fromLatin1(constants::kArpBufferPath));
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
    const buffer_record::FieldMap& record) {
  const ReceiverId receiver = buffer_record::receiverField(record);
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
