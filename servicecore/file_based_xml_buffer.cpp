#include "servicecore/file_based_xml_buffer.h"

#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstring>
#include <deque>
#include <system_error>

#include "foundation/thread_wrapper.h"
#include "platform/fail_point.h"
#include "platform/private_folder.h"
#include "servicecore/arp_update.h"
#include "servicecore/buffer_file.h"
#include "servicecore/buffer_record_reader.h"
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
// Bytes read from a file at a time.
constexpr std::size_t kReadBytes = 64 * 1024;
// Bytes of records gathered before they are written to a rewritten file.
constexpr std::size_t kWriteBytes = 1024 * 1024;
constexpr std::string_view kMarkSuffix = logging::ProgressNote::kSuffix;
// Files this process reads back at once (each holds a descriptor and its lock).
constexpr std::size_t kMaxFilesTaken = 64;
// How often a read-back that waits for room in the queue looks again: room also comes from
// received records leaving the queue, which wakes nobody.
constexpr std::chrono::milliseconds kRoomPoll{100};
// Records released between two wakes of the monitor by their custodies.
constexpr std::size_t kReleasesPerWake = 256;
// How often a pass looks for new files while others are read.
constexpr std::chrono::seconds kLookInterval{5};

using logging::RecordSet;

std::string markName(const std::string& fileName) { return logging::ProgressNote::nameOf(fileName); }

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

// Which records of one file read back were stored, shared with the custodies of its records.
struct FileBasedXmlBuffer::Progress {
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

// What the buffer and the custodies of its records read back share.
struct FileBasedXmlBuffer::ReadBackState {
  std::mutex mutex;
  // Guarded by mutex: the buffer to wake (null once it is going).
  FileBasedXmlBuffer* buffer = nullptr;

  void wake() {
    std::scoped_lock lock(mutex);
    if (buffer != nullptr) buffer->wakeForProgress();
  }
};

// What the item of one record read back holds.
class FileBasedXmlBuffer::RecordCustody : public ItemCustody {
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

// A file this process reads back: its descriptor holds the file's lock while the object lives.
// Used under the buffer's read-back lock only.
class FileBasedXmlBuffer::ReadBack {
 public:
  ReadBack(ReceiverId owner, logging::BufferFile file)
      : owner(owner), file(std::move(file)), identity(this->file.identity()) {}

  const std::string& name() const { return file.path(); }
  // Begins the next read from the start of the file.
  void restart() {
    reader.reset();
    parsed.clear();
    next = 0;
    handed = 0;
    isAtEnd = false;
    isDamaged = false;
    damage.clear();
    lost = 0;
  }

  const ReceiverId owner;
  logging::BufferFile file;
  logging::FileIdentity identity;
  std::shared_ptr<Progress> progress = std::make_shared<Progress>();
  // What the mark on disk says, and the mark's file once written.
  Marks marked;
  logging::BufferFile markFile;
  bool isMarkFailureSaid = false;
  bool isSettleFailureSaid = false;

  // Where the read-back of the file stands. A first read hands on the records never handed on;
  // once it has read the file through, a second read hands on those a crash cut off; after
  // either, with records not stored, the file rests until a later pass and then begins a first
  // read again, so every record not stored goes on again in this run. Records handed on and not
  // stored make the read under way begin again as a first read. A rewrite gives the records
  // left new numbers and a new mark, and begins a first read.
  enum class State { FirstRead, SecondRead, Resting };
  State state = State::FirstRead;

  // The read under way: its reader, the number of the next record it gives, the records read
  // and not handed on yet, and what it found of damage.
  std::unique_ptr<logging::BufferRecordReader> reader;
  std::uint64_t next = 0;
  std::deque<std::pair<std::uint64_t, buffer_record::FieldMap>> parsed;
  std::uint64_t handed = 0;
  bool isAtEnd = false;
  bool isDamaged = false;
  std::string damage;
  std::uint64_t lost = 0;
  // A rest ends at an asked-for pass or at restsUntil; one that found nothing to hand on only
  // once the outputs changed (restingAt, their version).
  std::chrono::steady_clock::time_point restsUntil;
  std::optional<std::uint64_t> restingAt;
  std::uint64_t readVersion = 0;

  bool isResting() const { return state == State::Resting; }
  // Ends the read; the next (a first read) begins at an asked-for pass, or after `pause`.
  void rest(std::chrono::steady_clock::duration pause) {
    restart();
    state = State::Resting;
    restsUntil = std::chrono::steady_clock::now() + pause;
  }
  // The read begins again from the start, as a first read.
  void readAgain() {
    restart();
    state = State::FirstRead;
    restingAt.reset();
  }
};

// A take's claim on a receiver's file: no writer is made for it, and its writer (if any) writes
// no batch, until the claim ends.
class FileBasedXmlBuffer::FileClaim {
 public:
  FileClaim(FileBasedXmlBuffer& buffer, const ReceiverId& receiver)
      : buffer_(buffer), receiver_(receiver) {
    {
      std::unique_lock lock(buffer_.bufferMutex_);
      buffer_.claimFile(lock, receiver_);
      if (auto it = buffer_.writers_.find(receiver_); it != buffer_.writers_.end()) {
        writer_ = it->second;
      }
      ownerState_ = buffer_.receiverStateLocked(receiver_);
    }
    if (writer_) writerHold_.emplace(*writer_);
  }
  ~FileClaim() {
    writerHold_.reset();
    buffer_.releaseFile(receiver_);
  }
  FileClaim(const FileClaim&) = delete;
  FileClaim& operator=(const FileClaim&) = delete;

  std::optional<std::uint16_t> ownerState() const { return ownerState_; }
  // The writer's open file, with its lock; closed when it has none.
  logging::BufferFile surrender() {
    return writer_ ? writer_->surrenderFile() : logging::BufferFile();
  }

 private:
  FileBasedXmlBuffer& buffer_;
  const ReceiverId receiver_;
  std::shared_ptr<logging::LoggingXml> writer_;
  std::optional<std::uint16_t> ownerState_;
  std::optional<logging::LoggingXml::FileHold> writerHold_;
};

FileBasedXmlBuffer::FileBasedXmlBuffer(logging::LoggingFile* textLog)
    : textLog_(textLog), readBack_(std::make_shared<ReadBackState>()) {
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
  recordPaths_.push_back(recordPath);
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

bool FileBasedXmlBuffer::mayTake(const ReceiverId& owner) {
  return receiverState(owner) != std::optional<std::uint16_t>(0);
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
  // The writer opens its file: not under the buffer lock. Where another process holds its name,
  // or its file is damaged, it turns to a numbered name of the receiver, which is read back.
  const QString fileName = backupFileName(receiver);
  log(2, "Open new XML backup log file: " + fileName.toStdString());
  auto writer = std::make_shared<logging::LoggingXml>(
      elementPath, fileName, textLog_, [this, receiver] { return freshFileName(receiver); });
  writer->setFilePreparer([](const std::string& path) { return reserveMark(path); });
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
    logging::BufferFile file;
    if (!file.openForReading(fileName.toStdString())) continue;
    const logging::FileIdentity identity = file.identity();
    const std::int64_t size = identity.size;
    const std::size_t records = countRecords(file, size);
    const std::uint64_t done =
        readMark(fileName.toStdString(), identity, false).stored.countBelow(records);
    if (done >= records && records > 0) continue;  // settled, only not removed yet
    ++left.count;
    left.bytes += static_cast<std::uintmax_t>(std::max<std::int64_t>(size, 0));
    left.records += records - done;
  }
  return left;
}

std::size_t FileBasedXmlBuffer::setAsideRecords() const { return setAside_; }

std::size_t FileBasedXmlBuffer::unreadableRecords() const { return unreadable_; }

void FileBasedXmlBuffer::sayOnce(const std::string& fileName, std::string_view what,
                                 const std::string& text) {
  bool isNew;
  {
    std::scoped_lock lock(bufferMutex_);
    isNew = ++repeats_[fileName + '\n' + std::string(what)] == 1;
  }
  if (isNew) log(1, text + " (said once; repeats are counted)");
}

void FileBasedXmlBuffer::sayRepeatsOver(const std::string& fileName) {
  std::vector<std::pair<std::string, std::size_t>> ended;
  {
    std::scoped_lock lock(bufferMutex_);
    for (auto it = repeats_.begin(); it != repeats_.end();) {
      if (fileName.empty() || it->first.starts_with(fileName + '\n')) {
        if (it->second > 1) ended.emplace_back(it->first, it->second);
        it = repeats_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [key, count] : ended) {
    const auto cut = key.find('\n');
    log(1, "Backup file " + key.substr(0, cut) + ": the failure to " + key.substr(cut + 1) +
               " it happened " + std::to_string(count) + " times" +
               (fileName.empty() ? " until the stop" : " before it passed"));
  }
}

bool FileBasedXmlBuffer::hasBackupFiles() const {
  const QStringList files =
      QDir(backupFolder_)
          .entryList({baseName_ + QStringLiteral("_*.xml")}, QDir::Files | QDir::Hidden);
  return !files.isEmpty();
}

std::optional<std::pair<ReceiverId, bool>> FileBasedXmlBuffer::ownerOf(
    const QString& fileName) const {
  const QString base = QFileInfo(fileName).fileName();
  if (!base.startsWith(baseName_ + '_') || !base.endsWith(QStringLiteral(".xml"))) {
    return std::nullopt;
  }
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

QString FileBasedXmlBuffer::freshFileName(const ReceiverId& receiver) {
  const QString stem = backupFolder_ + '/' + baseName_ + '_' + brellix::uuidToQString(receiver);
  for (std::uint64_t number = 1;; ++number) {
    QString name = stem + '.' + QString::number(number) + QStringLiteral(".xml");
    const std::string path = name.toStdString();
    // A mark left by a crash must not become the mark of a new file under the old name.
    if (logging::isBufferFilePresent(path) || logging::isBufferFilePresent(markName(path))) {
      continue;
    }
    std::scoped_lock lock(bufferMutex_);
    if (namesInUse_.insert(path).second) return name;
  }
}

void FileBasedXmlBuffer::readBackupFiles() {
  std::scoped_lock lock(readBackMutex_);
  (void)passLocked(true);
}

bool FileBasedXmlBuffer::passLocked(bool isScan) {
  updateLocked(false);
  // New files are looked for at every asked-for pass, once a file has gone, and now and then
  // while files are read.
  const auto now = std::chrono::steady_clock::now();
  const bool isLooking =
      isScan || std::exchange(isLookDue_, false) || now - lastLook_ >= kLookInterval;
  // A file that rests is read again at an asked-for pass, or once its pause is over; one that
  // found nothing to hand on only once the outputs changed.
  const std::uint64_t version = outputsVersion();
  for (const auto& file : files_) {
    if (!file->isResting() || (!isScan && now < file->restsUntil)) continue;
    if (file->restingAt && *file->restingAt == version) continue;
    file->readAgain();
  }
  bool isWaitingForRoom = false;
  for (const auto& file : files_) {
    if (advance(*file)) isWaitingForRoom = true;
  }
  if (isLooking) {
    lastLook_ = now;
    isRetryDue_ = false;
    if (takeFilesLocked()) isWaitingForRoom = true;
  }
  // Files whose read ended just now, with nothing handed on, are settled at once.
  updateLocked(false);
  return isWaitingForRoom;
}

void FileBasedXmlBuffer::updateLocked(bool isFinal) {
  for (auto it = files_.begin(); it != files_.end();) {
    ReadBack& file = **it;
    Marks marks;
    std::uint64_t inFlight;
    std::size_t notStored;
    bool isChanged;
    {
      std::scoped_lock lock(file.progress->mutex);
      isChanged = std::exchange(file.progress->isChanged, false);
      if (isChanged) marks = file.progress->marks;
      inFlight = file.progress->inFlight();
      notStored = file.progress->notStored;
    }
    if (isChanged && !(marks == file.marked) && !writeMark(file, marks)) {
      std::scoped_lock lock(file.progress->mutex);
      file.progress->isChanged = true;
    }
    if (inFlight > 0) {
      ++it;
      continue;
    }
    if (file.isAtEnd && file.parsed.empty()) {
      if (settle(file, isFinal)) {
        it = files_.erase(it);
        isLookDue_ = true;
        continue;
      }
    } else if (notStored > 0) {
      // Records handed on went without being stored (their deadline passed): read from the
      // start again, past those stored.
      {
        std::scoped_lock lock(file.progress->mutex);
        file.progress->notStored = 0;
      }
      file.readAgain();
    }
    ++it;
  }
}

std::int64_t FileBasedXmlBuffer::folderStamp() const {
  struct stat info {};
  if (::stat(backupFolder_.toStdString().c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

bool FileBasedXmlBuffer::takeFilesLocked() {
  folderStamp_ = folderStamp();
  const QDir folder(backupFolder_);
  const QStringList names =
      folder.entryList({baseName_ + QStringLiteral("_*")}, QDir::Files | QDir::Hidden, QDir::Name);
  std::set<std::string> present;
  for (const QString& name : names) present.insert(folder.filePath(name).toStdString());
  bool isWaitingForRoom = false;
  for (const QString& name : names) {
    const std::string path = folder.filePath(name).toStdString();
    if (path.ends_with(kMarkSuffix)) {
      // A mark whose file is gone (a crash between the two removals) marks nothing.
      const std::string file = path.substr(0, path.size() - kMarkSuffix.size());
      if (!present.contains(file) &&
          !std::any_of(files_.begin(), files_.end(), [&](auto& f) { return f->name() == file; })) {
        std::string error;
        (void)logging::removeBufferFile(path, error);  // another pass tries again
      }
      continue;
    }
    if (!name.endsWith(QStringLiteral(".xml")) || files_.size() >= kMaxFilesTaken) continue;
    if (std::any_of(files_.begin(), files_.end(), [&](auto& f) { return f->name() == path; })) {
      continue;
    }
    const QString fileName = QString::fromStdString(path);
    const auto named = ownerOf(fileName);
    // Not a name this buffer gives its files: someone else's file, left alone.
    if (!named) continue;
    const ReceiverId owner = named->first;
    // A receiver that takes no items now keeps every record of its own file.
    if (!mayTake(owner)) continue;
    std::shared_ptr<logging::LoggingXml> writer;
    {
      std::scoped_lock lock(bufferMutex_);
      if (auto it = writers_.find(owner); it != writers_.end()) writer = it->second;
    }
    std::unique_ptr<ReadBack> file;
    if (writer && writer->currentFileName() == fileName) {
      // The file being written is taken once the receiver's earlier files are read through.
      if (std::any_of(files_.begin(), files_.end(), [&](auto& f) {
            return f->owner == owner && !(f->isAtEnd && f->parsed.empty());
          })) {
        continue;
      }
      file = takeOwnFile(owner, fileName);
    } else {
      file = adoptFile(fileName, owner);
    }
    if (!file) continue;
    files_.push_back(std::move(file));
    if (advance(*files_.back())) {
      isWaitingForRoom = true;
      break;
    }
  }
  return isWaitingForRoom;
}

std::unique_ptr<FileBasedXmlBuffer::ReadBack> FileBasedXmlBuffer::takeOwnFile(
    const ReceiverId& receiver, const QString& fileName) {
  // The writer writes no batch from here until the file has its new name; its next batch then
  // begins a new file under its own name.
  FileClaim claim(*this, receiver);
  if (claim.ownerState() == std::optional<std::uint16_t>(0)) return nullptr;
  logging::BufferFile file = claim.surrender();
  if (!file.isOpen() && !file.openLocked(fileName.toStdString(), false)) return nullptr;
  if (file.size() <= 0) return nullptr;
  if (const int error = platform::failPointHit("buffer.claim"); error != 0) {
    log(1, "Unable to take backup file " + fileName.toStdString() + ": " + std::strerror(error) +
               "; it is taken at a later pass");
    return nullptr;
  }
  auto taken = std::make_unique<ReadBack>(receiver, std::move(file));
  numberFile(*taken);
  {
    std::scoped_lock lock(bufferMutex_);
    appendedCounts_[receiver] = 0;
    refusedFiles_.erase(fileName.toStdString());
  }
  return taken;
}

std::unique_ptr<FileBasedXmlBuffer::ReadBack> FileBasedXmlBuffer::adoptFile(
    const QString& fileName, const ReceiverId& owner) {
  const std::string path = fileName.toStdString();
  logging::BufferFile file;
  if (!file.openLocked(path, false)) {
    // Held by another process (it writes or reads it back), or gone meanwhile: not ours.
    if (file.lastErrno() == EWOULDBLOCK || file.lastErrno() == ENOENT) return nullptr;
    // A refused file (a link, another account's, one with other names) stays as it is; it is
    // named once, not at every pass.
    bool isNew;
    {
      std::scoped_lock lock(bufferMutex_);
      isNew = refusedFiles_.insert(path).second;
    }
    if (isNew) log(1, "Unable to open backup file " + path + ": " + file.lastError());
    return nullptr;
  }
  {
    std::scoped_lock lock(bufferMutex_);
    refusedFiles_.erase(path);
  }
  if (const int error = platform::failPointHit("buffer.claim"); error != 0) {
    sayTakeFailure(path, std::strerror(error));
    return nullptr;
  }
  if (file.size() == 0) {
    // Begun by a writer that wrote nothing into it: nothing to read back.
    (void)removeFile(path);
    return nullptr;
  }
  auto taken = std::make_unique<ReadBack>(owner, std::move(file));
  Marks marks = readMark(path, taken->identity, true);
  taken->marked = marks;
  // The process that noted them ended: what it had handed on may be in the log once, and goes
  // to the log once more at most; what it had handed on a second time is set aside.
  taken->progress->marks = marks.afterCrash();
  if (!taken->progress->marks.unsure.empty()) (void)setAsideUnsure(*taken);
  {
    std::scoped_lock lock(bufferMutex_);
    namesInUse_.insert(taken->name());
  }
  return taken;
}

bool FileBasedXmlBuffer::setAsideUnsure(ReadBack& file) {
  RecordSet unsure;
  {
    std::scoped_lock lock(file.progress->mutex);
    unsure = file.progress->marks.unsure;
  }
  const std::string aside =
      file.name() + ".unsure-" +
      QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmsszzz")).toStdString();
  // Written whole before the mark forgets them: a crash in between sets them aside twice.
  if (!rewriteRecords(file, aside, [&](std::uint64_t n) { return unsure.contains(n); })) {
    log(1, "Unable to set aside the " + std::to_string(unsure.size()) + " records of " +
               file.name() + " whose storing was cut off twice; they stay in it");
    return false;
  }
  {
    std::scoped_lock lock(file.progress->mutex);
    for (const auto& [first, end] : unsure.ranges()) {
      for (std::uint64_t n = first; n < end; ++n) {
        file.progress->marks.unsure.erase(n);
        file.progress->marks.stored.insert(n);
      }
    }
    file.progress->isChanged = true;
  }
  setAside_ += unsure.size();
  log(1, std::to_string(unsure.size()) + " records of " + file.name() +
             " were being stored when a process ended, twice: they may be in the event log and "
             "are kept in " +
             aside + " rather than stored a third time");
  return true;
}

void FileBasedXmlBuffer::sayTakeFailure(const std::string& fileName, const std::string& reason) {
  isRetryDue_ = true;
  bool isNew;
  {
    std::scoped_lock lock(bufferMutex_);
    isNew = refusedFiles_.insert(fileName).second;
  }
  if (isNew) {
    log(1, "Unable to take backup file " + fileName + ": " + reason +
               "; it is tried again every few seconds");
  }
}

void FileBasedXmlBuffer::numberFile(ReadBack& file) {
  const std::string old = file.name();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string fresh = freshFileName(file.owner).toStdString();
    std::string error;
    if (logging::renameBufferFile(old, fresh, error, false)) {
      file.file.setPath(fresh);
      if (logging::isBufferFilePresent(markName(old))) {
        file.markFile.close();
        // A mark left behind only repeats records; it is removed at a later pass.
        (void)logging::renameBufferFile(markName(old), markName(fresh), error, false);
      }
      std::scoped_lock lock(bufferMutex_);
      namesInUse_.erase(old);
      return;
    }
    {
      std::scoped_lock lock(bufferMutex_);
      namesInUse_.erase(fresh);
    }
    // Another process gave the name to a file of its own meanwhile: the next one.
    if (logging::isBufferFilePresent(fresh)) continue;
    log(1,
        "Unable to rename backup file " + old + ": " + error + "; it is read back under its name");
    return;
  }
}

void FileBasedXmlBuffer::parseMore(ReadBack& file, std::size_t wanted) {
  if (!file.reader) {
    // What classify passes depends on the outputs as they are now.
    file.readVersion = outputsVersion();
    file.reader = std::make_unique<logging::BufferRecordReader>(file.file, recordPaths_);
  }
  std::vector<logging::BufferRecordReader::Record> records;
  while (file.parsed.size() < wanted && !file.isAtEnd) {
    records.clear();
    const auto step = file.reader->read(wanted - file.parsed.size(), records);
    {
      std::scoped_lock lock(file.progress->mutex);
      const Marks& marks = file.progress->marks;
      const bool isSecondRead = file.state == ReadBack::State::SecondRead;
      for (auto& [number, fields] : records) {
        const bool isWanted = isSecondRead ? marks.cutOff.contains(number) : marks.isFresh(number);
        if (isWanted) file.parsed.emplace_back(number, std::move(fields));
      }
    }
    file.next = file.reader->next();
    if (step == logging::BufferRecordReader::Step::ReadError) {
      sayOnce(file.name(), "read",
              "Unable to read backup file " + file.name() + ": " + file.reader->readError() +
                  "; it is read again later");
      file.rest(kLookInterval);
      return;
    }
    if (step == logging::BufferRecordReader::Step::End) {
      file.isAtEnd = true;
      file.isDamaged = file.reader->isDamaged();
      file.damage = file.reader->damage();
      file.lost = file.reader->lost();
    }
  }
}

bool FileBasedXmlBuffer::advance(ReadBack& file) {
  if (file.isResting() || !mayTake(file.owner)) return false;
  for (;;) {
    // A chunk at a time: the reader may give a few more than asked.
    if (file.parsed.size() < kReadBackChunk && !file.isAtEnd) parseMore(file, kReadBackChunk);
    if (file.parsed.empty()) return false;
    // Records go on in their order: the read stops at one that cannot go on now, and passes one
    // that cannot go on in this run at all (it stays in the file).
    const Disposition first = classify(file.parsed.front().second);
    if (first == Disposition::Skip) {
      file.parsed.pop_front();
      continue;
    }
    if (first == Disposition::Keep) return false;
    const std::size_t room = std::min(roomFor(file.parsed.front().second), kReadBackChunk);
    if (room == 0) return true;
    std::vector<buffer_record::FieldMap> records;
    std::vector<std::uint64_t> numbers;
    while (!file.parsed.empty() && records.size() < room) {
      auto& [number, record] = file.parsed.front();
      if (!records.empty() && classify(record) != Disposition::Deliver) break;
      records.push_back(std::move(record));
      numbers.push_back(number);
      file.parsed.pop_front();
    }
    auto putBack = [&] {
      for (std::size_t i = records.size(); i-- > 0;) {
        file.parsed.emplace_front(numbers[i], std::move(records[i]));
      }
    };
    if (const int error = platform::failPointHit("buffer.handover"); error != 0) {
      log(1, "Unable to hand on records of backup file " + file.name() + ": " +
                 std::strerror(error) + "; they are handed on later");
      putBack();
      return false;
    }
    // Noted on disk as handed on before they go: a crash from here on may leave them in the
    // log, and a record the next process finds noted so goes to the store once more at most.
    auto unhand = [&](std::size_t from) {
      std::scoped_lock lock(file.progress->mutex);
      for (std::size_t i = from; i < numbers.size(); ++i) {
        file.progress->marks.unhand(numbers[i], false);
      }
    };
    Marks marks;
    {
      std::scoped_lock lock(file.progress->mutex);
      for (const std::uint64_t number : numbers) file.progress->marks.hand(number);
      marks = file.progress->marks;
    }
    if (!writeMark(file, marks)) {
      unhand(0);
      putBack();
      return false;
    }
    std::vector<std::shared_ptr<ItemCustody>> custodies;
    custodies.reserve(records.size());
    for (const std::uint64_t number : numbers) {
      custodies.push_back(std::make_shared<RecordCustody>(file.progress, readBack_, number));
    }
    const std::size_t taken = deliver(records, custodies);
    if (taken < records.size()) {
      // Not handed on after all: the mark says more than happened, which repeats nothing.
      unhand(taken);
      putBack();
      return false;
    }
    file.handed += taken;
    log(3, "readBackupFiles: " + std::to_string(taken) + " records of " + file.name() +
               " are handed on");
    // One chunk a pass: between two, the pass notes what was stored.
    return !file.parsed.empty() || !file.isAtEnd;
  }
}

bool FileBasedXmlBuffer::writeMark(ReadBack& file, const Marks& marks) {
  // Each note gives its file a new modification time and names it: a copy of an older note put
  // back names an older time than its file's, and is said (readMark).
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::int64_t stamp = std::max(now, file.identity.modifiedNs + 1);
  if (file.file.setModified(stamp)) file.identity.modifiedNs = stamp;
  std::string page = logging::ProgressNote::page(file.identity, marks);
  const std::string name = markName(file.name());
  bool isWritten = false;
  if (page.empty()) {
    // Too scattered to be noted in one page: nothing more is handed on from the file until what
    // is under way has gone and it is rewritten.
    file.markFile.failWith("write", EFBIG);
  } else if (const int error = platform::failPointHit("buffer.progress"); error != 0) {
    file.markFile.failWith("write", error);
  } else if (file.markFile.isOpen() || file.markFile.open(name)) {
    isWritten = file.markFile.writeAt(0, page);
  }
  if (!isWritten) {
    // The records stay marked as they were: a crash would store again at most what the old
    // mark names as handed on, and nothing more is handed on without a mark.
    if (!std::exchange(file.isMarkFailureSaid, true)) {
      log(1, "Unable to note the records of backup file " + file.name() + " in " + name + ": " +
                 file.markFile.lastError());
    }
    return false;
  }
  file.isMarkFailureSaid = false;
  file.marked = marks;
  return true;
}

int FileBasedXmlBuffer::reserveMark(const std::string& fileName) {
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

FileBasedXmlBuffer::Marks FileBasedXmlBuffer::readMark(const std::string& fileName,
                                                       const logging::FileIdentity& identity,
                                                       bool isSaid) const {
  std::string content;
  std::string error;
  const std::string name = markName(fileName);
  // Every buffer file gets its note (blank) before its first record: one without a note lost it
  // (deleted, or the file was put back after its records went), and its records may have been
  // stored before.
  auto count = [&] {
    logging::BufferFile file;
    return file.openForReading(fileName) ? countRecords(file, identity.size) : std::size_t{0};
  };
  if (!logging::isBufferFilePresent(name)) {
    if (isSaid) {
      log(1, "Backup file " + fileName + " has no progress note " + name + ": its " +
                 std::to_string(count()) +
                 " records are handed on from the first, and any of them stored before (when "
                 "the note was removed, or the file put back) are stored again");
    }
    return {};
  }
  // A note that cannot be used notes nothing: every record of the file goes on as if none had
  // gone before, which may repeat some in the log; said, so that a repeat is explained.
  auto unusable = [&](const std::string& why) {
    if (isSaid) {
      log(1, "The progress note " + name + " cannot be used (" + why + "); every record of " +
                 fileName + " (" + std::to_string(count()) +
                 ") is handed on from the first, and records stored before may be stored again");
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
    log(1, "The progress note " + name + " is older than " + fileName +
               " (a copy put back, or a process ended while it noted): up to " +
               std::to_string(records - std::min<std::uint64_t>(stored, records)) +
               " records it does not name as stored may have been stored since and are "
               "stored again");
  }
  return marks;
}

std::size_t FileBasedXmlBuffer::countRecords(logging::BufferFile& file, std::int64_t size) const {
  std::size_t records = 0;
  std::string carry;
  std::string chunk;
  for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(kReadBytes)) {
    if (!file.readAt(at, kReadBytes, chunk) || chunk.empty()) break;
    records += countTags(recordTags_, chunk, carry);
  }
  return records;
}

bool FileBasedXmlBuffer::settle(ReadBack& file, bool isFinal) {
  bool hasUnsure;
  {
    std::scoped_lock lock(file.progress->mutex);
    hasUnsure = !file.progress->marks.unsure.empty();
  }
  if (hasUnsure && !isFinal) (void)setAsideUnsure(file);
  std::uint64_t stored;
  bool hasCutOff;
  bool isRewritable;
  {
    std::scoped_lock lock(file.progress->mutex);
    const Marks& marks = file.progress->marks;
    stored = marks.stored.countBelow(file.next);
    hasCutOff = !marks.cutOff.empty();
    // A rewrite gives the records a new file with a mark of its own: only fresh ones may go.
    isRewritable =
        !hasCutOff && marks.handed.empty() && marks.retried.empty() && marks.unsure.empty();
    file.progress->notStored = 0;
  }
  const std::uint64_t total = file.next;
  if (stored < total) {
    const bool isNothingHanded = file.handed == 0;
    const bool wasSecondRead = file.state == ReadBack::State::SecondRead;
    file.restart();
    // The records a crash cut off go once more, after all the others.
    if (hasCutOff && !wasSecondRead && !isFinal) {
      file.state = ReadBack::State::SecondRead;
      return false;
    }
    // A full read ended with records not stored: they are read again at a later pass, from a
    // file that holds them alone when some were stored (a damaged file stays as it is, its mark
    // naming what was stored, until all its whole records are).
    if (!isFinal && stored > 0 && !file.isDamaged && isRewritable) (void)rewriteUnsettled(file);
    file.rest(corvane::timing::scaled(std::chrono::seconds(kMinimumSleepSeconds)));
    if (isNothingHanded) file.restingAt = file.readVersion;
    return false;
  }
  if (const int error = platform::failPointHit("buffer.settle"); error != 0) {
    if (!std::exchange(file.isSettleFailureSaid, true)) {
      log(1, "Unable to settle backup file " + file.name() + ": " + std::strerror(error) +
                 "; it is tried again every few seconds");
    }
    file.rest(kLookInterval);
    return false;
  }
  const std::string name = file.name();
  if (file.isDamaged) {
    // Kept as it was for someone to look at; what could not be read is counted as lost.
    const QString aside = logging::moveFileAside(QString::fromStdString(name));
    if (aside.isEmpty()) {
      sayOnce(name, "aside",
              "Unable to move damaged backup file " + name + " aside; it is read again later");
      file.rest(kLookInterval);
      return false;
    }
    unreadable_ += file.lost;
    log(1, "Backup file " + name + " is damaged (" + file.damage + "): its " +
               std::to_string(total) + " whole records are in the event log; " +
               std::to_string(file.lost) + " records in the damage could not be read; it is kept as " +
               aside.toStdString());
  } else if (!removeFile(name)) {
    file.rest(kLookInterval);
    return false;
  } else {
    log(2,
        "readBackupFiles: every record of " + name + " is in the event log; the file is removed");
  }
  file.markFile.close();
  (void)removeFile(markName(name));  // a mark left behind is removed at a later pass
  std::scoped_lock lock(bufferMutex_);
  namesInUse_.erase(name);
  return true;
}

bool FileBasedXmlBuffer::rewriteUnsettled(ReadBack& file) {
  if (const int error = platform::failPointHit("buffer.settle"); error != 0) {
    log(1, "Unable to rewrite backup file " + file.name() + ": " + std::strerror(error));
    return false;
  }
  RecordSet stored;
  {
    std::scoped_lock lock(file.progress->mutex);
    stored = file.progress->marks.stored;
  }
  // The records not stored replace the file in one rename; its lock is taken before, so that no
  // one takes the new file in between. A `.new` left by a crash (or put there) is removed, never
  // written through.
  const std::string target = file.name();
  const std::string temporary = target + ".new";
  logging::BufferFile out;
  if (!removeFile(temporary) || !out.openLocked(temporary, true)) {
    log(1, "Unable to write backup file " + temporary + ": " + out.lastError());
    return false;
  }
  std::size_t kept = 0;
  if (!writeRecords(file, out, [&](std::uint64_t n) {
        if (stored.contains(n)) return false;
        ++kept;
        return true;
      })) {
    out.close();
    (void)removeFile(temporary);
    return false;
  }
  std::string error;
  if (kept == 0 || !logging::renameBufferFile(temporary, target, error)) {
    log(1, "Unable to rewrite backup file " + target + " with its " + std::to_string(kept) +
               " records not stored: " + error + "; it stays as it is");
    out.close();
    (void)removeFile(temporary);
    return false;
  }
  out.setPath(target);
  log(2, "readBackupFiles: " + std::to_string(stored.size()) + " records of " + target +
             " are in the event log; the other " + std::to_string(kept) +
             " stay in it and are read back again");
  // The new file's records are all to be read: its identity differs from the mark's.
  file.file = std::move(out);
  file.identity = file.file.identity();
  file.progress = std::make_shared<Progress>();
  file.marked = Marks();
  // The old mark is blanked in place rather than removed: its room is the new file's mark.
  file.markFile.close();
  if (const int error = reserveMark(target); error != 0) (void)removeFile(markName(target));
  return true;
}

bool FileBasedXmlBuffer::rewriteRecords(ReadBack& file, const std::string& target,
                                        const std::function<bool(std::uint64_t)>& isWanted) {
  logging::BufferFile out;
  if (!out.openLocked(target, true) || !writeRecords(file, out, isWanted)) {
    log(1, "Unable to write " + target + ": " + out.lastError());
    out.close();
    (void)removeFile(target);
    return false;
  }
  return true;
}

bool FileBasedXmlBuffer::writeRecords(ReadBack& file, logging::BufferFile& out,
                                      const std::function<bool(std::uint64_t)>& isWanted) {
  // Read as every read of the file is, so that the numbers are those the mark gives.
  logging::BufferRecordReader reader(file.file, recordPaths_);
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
    const auto step = reader.read(kReadBackChunk, records);
    for (const auto& [number, fields] : records) {
      if (!isWanted(number)) continue;
      const auto [elementPath, text] = keptRecord(fields);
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

bool FileBasedXmlBuffer::removeFile(const std::string& fileName) {
  std::string error;
  if (logging::removeBufferFile(fileName, error)) {
    sayRepeatsOver(fileName);
    return true;
  }
  sayOnce(fileName, "remove", "Unable to remove backup file " + fileName + ": " + error);
  return false;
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

void FileBasedXmlBuffer::wakeForProgress() {
  {
    std::scoped_lock lock(monitorMutex_);
    isProgressWake_ = true;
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
  // What was stored of the files read back is on disk for the next start.
  {
    std::scoped_lock lock(readBackMutex_);
    updateLocked(true);
    files_.clear();
  }
  sayRepeatsOver({});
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
  bool isScan = true;
  for (;;) {
    {
      std::scoped_lock lock(monitorMutex_);
      if (isShuttingDown_) break;
      isScan = isScan || isWakeRequested_;
      isWakeRequested_ = false;
      isProgressWake_ = false;
    }
    bool isWaitingForRoom;
    bool hasFiles;
    {
      std::scoped_lock lock(readBackMutex_);
      isWaitingForRoom = passLocked(isScan);
      hasFiles = !files_.empty() || isRetryDue_;
    }

    bool isEveryReceiverTaking = true;
    {
      std::scoped_lock lock(bufferMutex_);
      for (const auto& [receiver, state] : bufferedReceivers_) {
        if (state != 1) isEveryReceiverTaking = false;
      }
    }
    // Interrupted by a wake request, a record read back that went, or the shutdown.
    bool isTimedOut;
    {
      std::unique_lock lock(monitorMutex_);
      isMonitorSleeping_ = true;
      // While files are taken (or a take is to be tried again) a pass looks for more every few
      // seconds; otherwise the monitor sleeps its interval, after which a pass asks for all.
      const std::chrono::milliseconds wait =
          isWaitingForRoom ? kRoomPoll
          : hasFiles       ? std::chrono::milliseconds(kLookInterval)
                           : std::chrono::duration_cast<std::chrono::milliseconds>(
                           corvane::timing::scaled(std::chrono::seconds(sleepIntervalSeconds_)));
      // A long sleep looks at the folder every few seconds: a file put there (copied back,
      // or left by another process) is taken in this run, not at the next start.
      const auto sleepEnd = std::chrono::steady_clock::now() + wait;
      bool isFolderChanged = false;
      for (;;) {
        const auto left = sleepEnd - std::chrono::steady_clock::now();
        const auto step = std::min<std::chrono::steady_clock::duration>(left, kLookInterval);
        const bool isWoken =
            step > std::chrono::steady_clock::duration::zero() &&
            monitorWake_.wait_for(lock, step, [this] {
              return isShuttingDown_ || isWakeRequested_ || isProgressWake_;
            });
        isTimedOut = !isWoken && !(isShuttingDown_ || isWakeRequested_ || isProgressWake_);
        if (!isTimedOut || std::chrono::steady_clock::now() >= sleepEnd) break;
        lock.unlock();
        isFolderChanged = folderStamp() != folderStamp_.load();
        lock.lock();
        if (isFolderChanged) break;
      }
      isMonitorSleeping_ = false;
      if (isFolderChanged) {
        isWakeRequested_ = true;
        continue;
      }
      if (isTimedOut && !isWaitingForRoom && !hasFiles) {
        sleepIntervalSeconds_ =
            isEveryReceiverTaking
                ? kMinimumSleepSeconds
                : std::min(sleepIntervalSeconds_ + kSleepStepSeconds, kMaximumSleepSeconds);
      }
    }
    isScan = isTimedOut && !isWaitingForRoom && !hasFiles;
    if (!isScan) continue;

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
    if (!hasWork && !isWakeRequested_ && !isProgressWake_) {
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
                                                                     RoomQuery room,
                                                                     logging::LoggingFile* textLog)
    : FileBasedXmlBuffer(textLog), sink_(std::move(sink)), room_(std::move(room)) {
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
      // The caller counts what could not be appended, in one line.
      log(3, "Unable to append data to backup file: " + status.toString());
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
    auto [it, isNew] = currentOutputs_.try_emplace(kind, receiver);
    if (isNew || it->second != receiver) {
      it->second = receiver;
      ++outputsVersion_;
    }
  }
  wakeMonitor();
}

void FileBasedXmlBufferNetworkServices::leaveEventLogOutput(const ReceiverId& receiver) {
  // It stays its kind's output: records of earlier runs wait for it to take again.
  enterReceiver(receiver, kNotTaking);
}

std::uint64_t FileBasedXmlBufferNetworkServices::outputsVersion() {
  std::scoped_lock lock(outputMutex_);
  return outputsVersion_;
}

FileBasedXmlBuffer::Disposition FileBasedXmlBufferNetworkServices::classify(
    buffer_record::FieldMap& record) {
  const std::optional<ItemKind> kind = kindOfRecordPath(record["object_identifier"]);
  if (!kind) return Disposition::Skip;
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
  // No output of its kind in this run: it stays in its file, and the others go on.
  if (!output) return Disposition::Skip;
  if (receiverState(*output) != kTaking) return Disposition::Keep;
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

bool FileBasedXmlBufferNetworkServices::mayTake(const ReceiverId& owner) {
  if (std::optional<std::uint16_t> state = receiverState(owner)) return *state == kTaking;
  // A receiver of an earlier run: its records go to the current output of their kind.
  std::vector<ReceiverId> outputs;
  {
    std::scoped_lock lock(outputMutex_);
    for (const auto& [kind, output] : currentOutputs_) outputs.push_back(output);
  }
  return std::any_of(outputs.begin(), outputs.end(),
                     [this](const ReceiverId& output) { return receiverState(output) == kTaking; });
}

std::size_t FileBasedXmlBufferNetworkServices::roomFor(const buffer_record::FieldMap& record) {
  auto path = record.find("object_identifier");
  const std::optional<ItemKind> kind =
      kindOfRecordPath(path == record.end() ? std::string() : path->second);
  if (!kind || !room_) return kind ? SIZE_MAX : 0;
  return room_(*kind);
}

std::size_t FileBasedXmlBufferNetworkServices::deliver(
    const std::vector<buffer_record::FieldMap>& records,
    const std::vector<std::shared_ptr<ItemCustody>>& custodies) {
  constexpr std::uint32_t kUnset = 0;  // the queue gives read-back items their time-out
  std::vector<ReadBackItem> items;
  items.reserve(records.size());
  for (const buffer_record::FieldMap& fields : records) {
    auto path = fields.find("object_identifier");
    const std::optional<ItemKind> kind =
        kindOfRecordPath(path == fields.end() ? std::string() : path->second);
    if (!kind) return 0;
    switch (*kind) {
      case ItemKind::SnmpTrap:
        items.emplace_back(brellix::snmp::SnmpTrap::fromXmlRecord(fields, kUnset));
        break;
      case ItemKind::SyslogMessage:
        items.emplace_back(brellix::syslog::SyslogMessage::fromXmlRecord(fields, kUnset));
        break;
      case ItemKind::ArpUpdate:
        items.emplace_back(brellix::network::capture::ArpUpdate::fromXmlRecord(fields, kUnset));
        break;
    }
  }
  return sink_(items, custodies) ? records.size() : 0;
}

void FileBasedXmlBufferNetworkServices::onRecord(buffer_record::FieldMap fields) {
  (void)deliver({std::move(fields)}, {nullptr});
}

void FileBasedXmlBufferNetworkServices::onRecordQt(QtFieldMap) {}

}  // namespace corvane
}  // namespace brellix
