#include "servicecore/file_based_xml_buffer.h"

#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <system_error>

#include "foundation/thread_wrapper.h"
#include "platform/fail_point.h"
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
// Bytes read from a file at a time.
constexpr std::size_t kReadBytes = 64 * 1024;
// Bytes of records gathered before they are written to a rewritten file.
constexpr std::size_t kWriteBytes = 1024 * 1024;
// A progress mark is one page, written in place with one write: a kill leaves the old mark or
// the new one, never a mix.
constexpr std::size_t kMarkBytes = 4096;
constexpr std::string_view kMarkSuffix = ".progress";
constexpr std::string_view kMarkMagic = "corvane-buffer-progress 1";
// Files this process reads back at once (each holds a descriptor and its lock).
constexpr std::size_t kMaxFilesTaken = 64;
// How often a read-back that waits for room in the queue looks again: room also comes from
// received records leaving the queue, which wakes nobody.
constexpr std::chrono::milliseconds kRoomPoll{100};
// Records released between two wakes of the monitor by their custodies.
constexpr std::size_t kReleasesPerWake = 256;
// How often a pass looks for new files while others are read.
constexpr std::chrono::seconds kLookInterval{5};

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

std::string markName(const std::string& fileName) { return fileName + std::string(kMarkSuffix); }

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

bool parseNumber(std::string_view text, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// The record numbers of a file that were stored, as ranges [first, end).
class RecordSet {
 public:
  RecordSet() = default;
  // `ranges` ascending and apart, as ranges() gives them.
  explicit RecordSet(const Ranges& ranges) : ranges_(ranges.begin(), ranges.end()) {}

  void insert(std::uint64_t n) { insert(n, n + 1); }
  // Inserts [first, end), merged with the ranges it touches.
  void insert(std::uint64_t first, std::uint64_t end) {
    if (first >= end) return;
    auto next = ranges_.upper_bound(first);
    if (next != ranges_.begin()) {
      auto previous = std::prev(next);
      if (previous->second >= first) {
        first = previous->first;
        end = std::max(end, previous->second);
        next = ranges_.erase(previous);
      }
    }
    while (next != ranges_.end() && next->first <= end) {
      end = std::max(end, next->second);
      next = ranges_.erase(next);
    }
    ranges_.emplace(first, end);
  }
  void erase(std::uint64_t n) {
    auto next = ranges_.upper_bound(n);
    if (next == ranges_.begin()) return;
    auto range = std::prev(next);
    const auto [first, end] = *range;
    if (n >= end) return;
    ranges_.erase(range);
    if (first < n) ranges_.emplace(first, n);
    if (n + 1 < end) ranges_.emplace(n + 1, end);
  }
  bool contains(std::uint64_t n) const {
    auto next = ranges_.upper_bound(n);
    return next != ranges_.begin() && n < std::prev(next)->second;
  }
  std::uint64_t size() const { return countBelow(UINT64_MAX); }
  std::uint64_t countBelow(std::uint64_t limit) const {
    std::uint64_t count = 0;
    for (const auto& [first, end] : ranges_) {
      if (first >= limit) break;
      count += std::min(end, limit) - first;
    }
    return count;
  }
  Ranges ranges() const { return Ranges(ranges_.begin(), ranges_.end()); }
  bool empty() const { return ranges_.empty(); }

 private:
  std::map<std::uint64_t, std::uint64_t> ranges_;
};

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

// Gathers the records the parser of one file hands back.
class Collector : public DataSubscriber {
 public:
  void onRecord(buffer_record::FieldMap fields) override { records.push_back(std::move(fields)); }
  void onRecordQt(QtFieldMap) override {}

  std::vector<buffer_record::FieldMap> records;
};

}  // namespace

// What became of the records of one file read back, as its mark on disk notes it: stored; handed
// on (their write may be under way); cut off (handed on when a process ended: they may be in the
// log once); handed on again after that; cut off twice (they may be in the log twice: set aside
// in a file of their own, never stored a third time).
struct FileBasedXmlBuffer::Marks {
  RecordSet stored;
  RecordSet handed;
  RecordSet cutOff;
  RecordSet retried;
  RecordSet unsure;

  bool operator==(const Marks& other) const {
    return stored.ranges() == other.stored.ranges() && handed.ranges() == other.handed.ranges() &&
           cutOff.ranges() == other.cutOff.ranges() && retried.ranges() == other.retried.ranges() &&
           unsure.ranges() == other.unsure.ranges();
  }
  // Whether a first read hands the record on: never handed on, nor in any other state.
  bool isFresh(std::uint64_t n) const {
    return !stored.contains(n) && !handed.contains(n) && !cutOff.contains(n) &&
           !retried.contains(n) && !unsure.contains(n);
  }
};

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
      Marks& marks = progress_->marks;
      // Not stored, a record is as it was before this hand-over: not yet handed on, or cut off.
      if (marks.retried.contains(number_)) {
        marks.retried.erase(number_);
        if (!isComplete) marks.cutOff.insert(number_);
      } else {
        marks.handed.erase(number_);
      }
      if (isComplete) {
        marks.stored.insert(number_);
      } else {
        ++progress_->notStored;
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

// A file this process reads back: its descriptor holds the file's lock while the object lives.
// Used under the buffer's read-back lock only.
class FileBasedXmlBuffer::ReadBack {
 public:
  ReadBack(ReceiverId owner, logging::BufferFile file)
      : owner(owner), file(std::move(file)), identity(this->file.identity()) {}

  const std::string& name() const { return file.path(); }
  // Begins the next read from the start of the file.
  void restart() {
    parser.reset();
    collector.reset();
    parsed.clear();
    fed = 0;
    next = 0;
    handed = 0;
    isAtEnd = false;
    isDamaged = false;
    damage.clear();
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

  // The read under way: bytes fed to the parser, the number of the next record it hands back,
  // the records read and not handed on yet. A first read hands on the records that were never
  // handed on; a second one, after it, those a crash cut off (isSecondRead).
  std::unique_ptr<logging::XmlLogFileParser> parser;
  std::unique_ptr<Collector> collector;
  std::int64_t fed = 0;
  std::uint64_t next = 0;
  bool isSecondRead = false;
  std::deque<std::pair<std::uint64_t, buffer_record::FieldMap>> parsed;
  std::uint64_t handed = 0;
  bool isAtEnd = false;
  bool isDamaged = false;
  std::string damage;
  // A read that ended with records not stored waits for the next pass that looks for files;
  // one that found none to hand on waits for the outputs to change (restingAt, their version).
  bool isResting = false;
  std::chrono::steady_clock::time_point restsUntil;
  std::optional<std::uint64_t> restingAt;
  std::uint64_t readVersion = 0;

  // Ends the read; the next begins at an asked-for pass, or after `pause`.
  void rest(std::chrono::steady_clock::duration pause) {
    restart();
    isResting = true;
    restsUntil = std::chrono::steady_clock::now() + pause;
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
        readMark(fileName.toStdString(), identity).stored.countBelow(records);
    if (done >= records && records > 0) continue;  // settled, only not removed yet
    ++left.count;
    left.bytes += static_cast<std::uintmax_t>(std::max<std::int64_t>(size, 0));
    left.records += records - done;
  }
  return left;
}

std::size_t FileBasedXmlBuffer::setAsideRecords() const { return setAside_; }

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
    if (!file->isResting || (!isScan && now < file->restsUntil)) continue;
    if (file->restingAt && *file->restingAt == version) continue;
    file->isResting = false;
    file->restingAt.reset();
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
      file.restart();
    }
    ++it;
  }
}

bool FileBasedXmlBuffer::takeFilesLocked() {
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
  Marks marks = readMark(path, taken->identity);
  taken->marked = marks;
  // The process that noted them ended: what it had handed on may be in the log once, and goes
  // to the log once more at most; what it had handed on a second time is set aside.
  for (const auto& [first, end] : marks.handed.ranges()) marks.cutOff.insert(first, end);
  for (const auto& [first, end] : marks.retried.ranges()) marks.unsure.insert(first, end);
  marks.handed = RecordSet();
  marks.retried = RecordSet();
  taken->progress->marks = std::move(marks);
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
  if (!file.parser) {
    // What classify passes depends on the outputs as they are now.
    file.readVersion = outputsVersion();
    file.parser = std::make_unique<logging::XmlLogFileParser>();
    file.collector = std::make_unique<Collector>();
    file.parser->setQtMapForm(false);
    for (const QString& path : recordPaths_) file.parser->subscribe(path, file.collector.get());
    file.parser->begin();
  }
  std::string chunk;
  while (file.parsed.size() < wanted && !file.isAtEnd) {
    QString error;
    const auto step = file.parser->read(wanted - file.parsed.size(), &error);
    {
      std::scoped_lock lock(file.progress->mutex);
      const Marks& marks = file.progress->marks;
      for (buffer_record::FieldMap& record : file.collector->records) {
        const std::uint64_t number = file.next++;
        const bool isWanted =
            file.isSecondRead ? marks.cutOff.contains(number) : marks.isFresh(number);
        if (isWanted) file.parsed.emplace_back(number, std::move(record));
      }
    }
    file.collector->records.clear();
    switch (step) {
      case logging::XmlLogFileParser::Step::Records:
        break;
      case logging::XmlLogFileParser::Step::NeedData:
        if (!file.file.readAt(file.fed, kReadBytes, chunk)) {
          log(1, "Unable to read backup file " + file.name() + ": " + file.file.lastError() +
                     "; it is read again later");
          file.rest(kLookInterval);
          return;
        }
        file.fed += static_cast<std::int64_t>(chunk.size());
        file.parser->feed(QByteArray(chunk.data(), static_cast<int>(chunk.size())),
                          chunk.size() < kReadBytes);
        break;
      case logging::XmlLogFileParser::Step::End:
        file.isAtEnd = true;
        break;
      case logging::XmlLogFileParser::Step::Damaged:
        file.isAtEnd = true;
        file.isDamaged = true;
        file.damage = error.toStdString();
        break;
    }
  }
}

bool FileBasedXmlBuffer::advance(ReadBack& file) {
  if (file.isResting || !mayTake(file.owner)) return false;
  for (;;) {
    if (file.parsed.empty()) {
      if (file.isAtEnd) return false;
      parseMore(file, kReadBackChunk);
      if (file.parsed.empty()) return false;
    }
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
      Marks& marks = file.progress->marks;
      for (std::size_t i = from; i < numbers.size(); ++i) {
        if (marks.retried.contains(numbers[i])) {
          marks.retried.erase(numbers[i]);
          marks.cutOff.insert(numbers[i]);
        } else {
          marks.handed.erase(numbers[i]);
        }
      }
    };
    Marks marks;
    {
      std::scoped_lock lock(file.progress->mutex);
      Marks& live = file.progress->marks;
      for (const std::uint64_t number : numbers) {
        if (live.cutOff.contains(number)) {
          live.cutOff.erase(number);
          live.retried.insert(number);
        } else {
          live.handed.insert(number);
        }
      }
      marks = live;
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
  std::string text = std::string(kMarkMagic) + ' ' + std::to_string(file.identity.inode) + ' ' +
                     std::to_string(file.identity.size) + ' ' +
                     std::to_string(file.identity.modifiedNs);
  for (const auto& [letter, set] :
       {std::pair{'S', &marks.stored}, std::pair{'H', &marks.handed}, std::pair{'C', &marks.cutOff},
        std::pair{'R', &marks.retried}, std::pair{'U', &marks.unsure}}) {
    text += ' ';
    text += letter;
    for (const auto& [first, end] : set->ranges()) {
      text += ' ' + std::to_string(first) + '-' + std::to_string(end);
    }
  }
  char check[24];
  std::snprintf(check, sizeof check, " ~%016llx\n", static_cast<unsigned long long>(fnv1a(text)));
  text += check;
  const std::string name = markName(file.name());
  bool isWritten = false;
  if (text.size() > kMarkBytes) {
    // Too scattered to be noted in one page: nothing more is handed on from the file until what
    // is under way has gone and it is rewritten.
    file.markFile.failWith("write", EFBIG);
  } else if (const int error = platform::failPointHit("buffer.progress"); error != 0) {
    file.markFile.failWith("write", error);
  } else if (file.markFile.isOpen() || file.markFile.open(name)) {
    text.resize(kMarkBytes, ' ');
    isWritten = file.markFile.writeAt(0, text);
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

FileBasedXmlBuffer::Marks FileBasedXmlBuffer::readMark(
    const std::string& fileName, const logging::FileIdentity& identity) const {
  std::string content;
  std::string error;
  const std::string name = markName(fileName);
  if (!logging::isBufferFilePresent(name)) return {};
  // A note that cannot be used notes nothing: every record of the file goes on as if none had
  // gone before, which may repeat some in the log; said, so that a repeat is explained.
  auto unusable = [&](const std::string& why) {
    log(1, "The progress note " + name + " cannot be used (" + why + "); every record of " +
               fileName +
               " is handed on from the first, and records stored before may be stored again");
    return Marks{};
  };
  if (!logging::readWholeFile(name, content, error)) return unusable(error);
  const std::string line = content.substr(0, content.find('\n'));
  const auto check = line.rfind(" ~");
  if (check == std::string::npos || !line.starts_with(kMarkMagic)) return unusable("not a note");
  char expected[24];
  std::snprintf(expected, sizeof expected, "%016llx",
                static_cast<unsigned long long>(fnv1a(std::string_view(line).substr(0, check))));
  if (line.substr(check + 2) != expected) return unusable("its check sum does not match");
  std::vector<std::string_view> words;
  std::string_view rest =
      std::string_view(line).substr(kMarkMagic.size(), check - kMarkMagic.size());
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    words.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  std::uint64_t marked[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i >= words.size() || !parseNumber(words[i], marked[i])) return unusable("damaged");
  }
  // The mark of another file that had this name once marks nothing of this one.
  if (marked[0] != identity.inode || marked[1] != static_cast<std::uint64_t>(identity.size) ||
      marked[2] != static_cast<std::uint64_t>(identity.modifiedNs)) {
    return unusable("it notes a file of that name that was replaced, moved or changed since");
  }
  Marks marks;
  RecordSet* set = nullptr;
  std::uint64_t last = 0;
  for (std::size_t i = 3; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word.size() == 1) {
      set = word == "S"   ? &marks.stored
            : word == "H" ? &marks.handed
            : word == "C" ? &marks.cutOff
            : word == "R" ? &marks.retried
            : word == "U" ? &marks.unsure
                          : nullptr;
      if (set == nullptr) return unusable("damaged");
      last = 0;
      continue;
    }
    const auto dash = word.find('-');
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    if (set == nullptr || dash == std::string_view::npos ||
        !parseNumber(word.substr(0, dash), first) || !parseNumber(word.substr(dash + 1), end) ||
        end <= first || first < last) {
      return unusable("damaged");
    }
    set->insert(first, end);
    last = end;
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
    const bool wasSecondRead = file.isSecondRead;
    file.restart();
    // The records a crash cut off go once more, after all the others.
    if (hasCutOff && !wasSecondRead && !isFinal) {
      file.isSecondRead = true;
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
    // Kept as it was for someone to look at; what could not be read is counted as set aside.
    std::size_t tail = countRecords(file.file, file.identity.size);
    tail = tail > total ? tail - static_cast<std::size_t>(total) : 0;
    const QString aside = logging::moveFileAside(QString::fromStdString(name));
    if (aside.isEmpty()) {
      log(1, "Unable to move damaged backup file " + name + " aside; it is read again later");
      file.rest(kLookInterval);
      return false;
    }
    setAside_ += tail;
    log(1, "Backup file " + name + " is damaged (" + file.damage + "): its " +
               std::to_string(total) + " whole records are in the event log; " +
               std::to_string(tail) + " records past the damage could not be read; it is kept as " +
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
  file.markFile.close();
  (void)removeFile(markName(target));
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
  logging::XmlLogFileParser parser;
  Collector collector;
  parser.setQtMapForm(false);
  for (const QString& path : recordPaths_) parser.subscribe(path, &collector);
  parser.begin();
  std::string bytes;
  std::int64_t written = 0;
  std::int64_t fed = 0;
  std::uint64_t number = 0;
  std::size_t kept = 0;
  QStringList outerClosing;
  bool isOk = true;
  auto flush = [&] {
    isOk = isOk && out.writeAt(written, bytes);
    written += static_cast<std::int64_t>(bytes.size());
    bytes.clear();
  };
  std::string chunk;
  for (bool isDone = false; !isDone && isOk;) {
    const auto step = parser.read(kReadBackChunk);
    for (const buffer_record::FieldMap& record : collector.records) {
      if (!isWanted(number++)) continue;
      const auto [elementPath, text] = keptRecord(record);
      if (kept++ == 0) {
        bytes = std::string(constants::kXmlDeclarationLine) + "\r\n" +
                logging::LoggingXml::openingTags(elementPath).value(0).toStdString() + "\r\n";
        outerClosing = logging::LoggingXml::closingTags(elementPath);
      }
      const QStringList opening = logging::LoggingXml::openingTags(elementPath);
      const QStringList closing = logging::LoggingXml::closingTags(elementPath);
      for (qsizetype i = 1; i < opening.size(); ++i) bytes += opening[i].toStdString() + "\r\n";
      bytes += text + "\r\n";
      for (qsizetype i = 0; i + 1 < closing.size(); ++i) bytes += closing[i].toStdString() + "\r\n";
      if (bytes.size() >= kWriteBytes) flush();
    }
    collector.records.clear();
    switch (step) {
      case logging::XmlLogFileParser::Step::Records:
        break;
      case logging::XmlLogFileParser::Step::NeedData:
        isOk = file.file.readAt(fed, kReadBytes, chunk);
        fed += static_cast<std::int64_t>(chunk.size());
        parser.feed(QByteArray(chunk.data(), static_cast<int>(chunk.size())),
                    chunk.size() < kReadBytes);
        break;
      case logging::XmlLogFileParser::Step::End:
      case logging::XmlLogFileParser::Step::Damaged:
        // A damaged file gives its whole records, those before the damage.
        isDone = true;
        break;
    }
  }
  if (isOk && kept > 0) {
    bytes += outerClosing.value(outerClosing.size() - 1).toStdString() + "\r\n";
    flush();
  }
  return isOk && out.truncate(written);
}

bool FileBasedXmlBuffer::removeFile(const std::string& fileName) {
  std::string error;
  if (logging::removeBufferFile(fileName, error)) return true;
  log(1, "Unable to remove backup file " + fileName + ": " + error);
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
  std::scoped_lock lock(readBackMutex_);
  updateLocked(true);
  files_.clear();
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
      isTimedOut = !monitorWake_.wait_for(
          lock, wait, [this] { return isShuttingDown_ || isWakeRequested_ || isProgressWake_; });
      isMonitorSleeping_ = false;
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
