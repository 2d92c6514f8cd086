#include "servicecore/file_based_xml_buffer.h"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cstring>
#include <system_error>

#include "foundation/thread_wrapper.h"
#include "platform/eventlog/event_store.h"
#include "platform/fail_point.h"
#include "platform/private_folder.h"
#include "platform/shell_word.h"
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
constexpr std::string_view kMarkSuffix = logging::ProgressNote::kSuffix;
// Files this process reads back at once (each holds a descriptor and its lock).
constexpr std::size_t kMaxFilesTaken = 64;
// How often a read-back that waits for room in the queue looks again: room also comes from
// received records leaving the queue, which wakes nobody.
constexpr std::chrono::milliseconds kRoomPoll{100};
// How often a pass looks for new files while others are read.
constexpr std::chrono::seconds kLookInterval{5};
// A writer's file goes to the read-back once it holds this share of its disk, within these
// bounds: small enough that its records give their room back soon, large enough that a disk
// does not hold more files than the read-back takes at once (kMaxFilesTaken).
constexpr std::uint64_t kFilesPerDisk = 64;
constexpr std::uint64_t kSmallestFileBound = 64 << 10;
constexpr std::uint64_t kLargestFileBound = 4 << 20;

}  // namespace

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
  readBack_->host = this;
}

FileBasedXmlBuffer::~FileBasedXmlBuffer() {
  {
    // A custody that ends from now on wakes nobody.
    std::scoped_lock lock(readBack_->mutex);
    readBack_->host = nullptr;
  }
  shutdown();
}

void FileBasedXmlBuffer::subscribeRecordPath(const QString& recordPath) {
  recordPaths_.push_back(recordPath);
}

void FileBasedXmlBuffer::log(std::int32_t level, const std::string& text) const {
  if (textLog_ != nullptr) textLog_->log(kComponent, level, text);
}

bool FileBasedXmlBuffer::sayNow(const std::string& text) const {
  return textLog_ == nullptr || textLog_->logNow(kComponent, 1, text);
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
  const auto disk = logging::diskOf(backupFolder_.toStdString());
  const std::uint64_t diskBytes = disk ? disk->bytes : 0;
  fileBound_ = std::clamp(diskBytes / kFilesPerDisk, kSmallestFileBound, kLargestFileBound);
  const auto logDisk =
      logFolder_.isEmpty() ? std::nullopt : logging::diskOf(logFolder_.toStdString());
  if (disk && logDisk && logDisk->device == disk->device) {
    // The log must always be able to store a file's records, so that their room comes back:
    // its write-ahead log may grow to its bound before it moves into the log file, and the
    // records take room in both.
    roomKept_ = platform::eventlog::EventStore::writeAheadLogRoomOn(diskBytes) + 2 * fileBound_;
    log(2, "The backup files share their disk with the event log: they leave it the last " +
               std::to_string(roomKept_) + " bytes");
  } else {
    roomKept_ = 0;
  }
  // What an earlier run lost and no stop counted is said and counted before anything is read.
  takeLossesLeft();
  // Files an earlier run left wait from the start: records received before the first pass takes
  // them must not take their room.
  {
    std::scoped_lock lock(readBackMutex_);
    hasRecordsOnDisk_ = hasUntakenRecordsLocked(
        QDir(backupFolder_)
            .entryList({baseName_ + QStringLiteral("_*")}, QDir::Files | QDir::Hidden));
  }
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
    if (isWritersClosed_) return nullptr;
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
  writer->setFileNoter([](const std::string& path, const buffer_record::FileHead& head) {
    return BufferReadBack::noteGiven(path, head);
  });
  writer->setRoomKept(roomKept_);
  writer->setFileBound(fileBound_, [this, receiver](logging::BufferFile& file) {
    return handOverFile(receiver, file);
  });
  bool isMade;
  {
    std::scoped_lock lock(bufferMutex_);
    // Closed meanwhile: a writer made now would hold its records past the count of the loss.
    isMade = !isWritersClosed_;
    if (isMade) {
      writers_[receiver] = writer;
      appendedCounts_[receiver] = 0;
    }
  }
  releaseFile(receiver);
  if (!isMade) (void)writer->finish();
  return isMade ? writer : nullptr;
}

std::size_t FileBasedXmlBuffer::appendRecords(
    const std::vector<logging::LoggingXml::Record>& records, const ReceiverId& receiver,
    const QString& elementPath, platform::Status& status) {
  startMonitor();
  const std::shared_ptr<logging::LoggingXml> writer = writerOf(receiver, elementPath);
  if (writer == nullptr) {
    status = platform::Status::error(platform::win32::kBusy,
                                     "the backup files are closed: the service is stopping");
    return 0;
  }
  std::size_t written = writer->write(records, status);
  // An I/O error may be the file's alone (a bad block, a write cut short): the records that did
  // not go in are tried once more at once (in a new file where the writer could not close the
  // document again), rather than waiting in memory for the next look at the log.
  if (written < records.size() && (status.code() == platform::win32::kReadFault ||
                                   status.code() == platform::win32::kWriteFault)) {
    const std::vector<logging::LoggingXml::Record> rest(
        records.begin() + static_cast<std::ptrdiff_t>(written), records.end());
    written += writer->write(rest, status);
  }
  if (written > 0) {
    {
      std::scoped_lock lock(bufferMutex_);
      appendedCounts_[receiver] += static_cast<std::int32_t>(written);
    }
    hasRecordsOnDisk_ = true;
    ++batches_;
  }
  return written;
}

bool FileBasedXmlBuffer::handOverFile(const ReceiverId& receiver, logging::BufferFile& file) {
  const std::string full = file.path();
  const std::int64_t bytes = file.size();
  std::string error;
  if (!BufferReadBack::giveFreshName(*this, receiver, file, error)) {
    sayOnce(full, "handover",
            "Unable to hand full backup file " + full + " to the read-back: " + error +
                "; it takes more records");
    return false;
  }
  sayRepeatsOver(full);
  log(2, "Backup file " + full + " holds " + std::to_string(bytes) + " bytes: it is read back as " +
             file.path() + ", and a new file takes the next records");
  return true;
}

bool FileBasedXmlBuffer::isLogRoomKept() const {
  const std::uint64_t kept = roomKept_;
  if (kept == 0 || !hasRecordsOnDisk_) return false;
  const std::optional<std::uint64_t> room = logging::roomOnDisk(backupFolder_.toStdString());
  // Twice the room kept: the batches of other records on their way when the room drops below
  // this must not take what the records in files need.
  return room && *room < 2 * kept;
}

FileBasedXmlBuffer::FilesLeft FileBasedXmlBuffer::filesLeft() const {
  FilesLeft left;
  if (backupFolder_.isEmpty()) return left;
  // A record is its salt and number, whichever files hold it (a copy, a page of another file, a
  // file joined to another): each file's are gathered once and the union counted, which one pass
  // over the folder does however many files it holds. Records whose salt nothing tells by value
  // (an older file, frames alone) are counted file by file, as a read gives them.
  std::map<std::uint64_t, logging::BufferRecordReader::SaltSequences> bySalt;
  std::uint64_t unkeyed = 0;
  const QDir folder(backupFolder_);
  for (const QString& name :
       folder.entryList({baseName_ + QStringLiteral("_*.xml")}, QDir::Files | QDir::Hidden)) {
    const QString fileName = folder.filePath(name);
    if (!ownerOf(fileName)) continue;
    logging::BufferFile file;
    if (!file.openForReading(fileName.toStdString())) continue;
    const std::int64_t size = file.size();
    // One reader for the file: its layout is decided once, for its note and its count alike.
    logging::BufferRecordReader reader(file, recordPaths_);
    const logging::RecordSet stored =
        BufferReadBack::readMark(*this, fileName.toStdString(), file, reader, false);
    std::map<std::uint64_t, logging::BufferRecordReader::SaltSequences> ofFile;
    // A read error counts none of it.
    const std::optional<std::uint64_t> waiting = reader.countWaiting(stored, nullptr, &ofFile);
    // Settled and not removed yet, or begun by a writer whose batches did not go in.
    if (!waiting || *waiting == 0) continue;
    ++left.count;
    left.bytes += static_cast<std::uintmax_t>(std::max<std::int64_t>(size, 0));
    std::uint64_t keyed = 0;
    for (auto& [salt, sequences] : ofFile) {
      keyed += sequences.waiting.size();
      auto& all = bySalt[salt];
      for (const auto& [first, end] : sequences.waiting.ranges()) all.waiting.insert(first, end);
      for (const auto& [first, end] : sequences.stored.ranges()) all.stored.insert(first, end);
    }
    unkeyed += *waiting - std::min(*waiting, keyed);
  }
  std::uint64_t records = unkeyed;
  for (const auto& [salt, sequences] : bySalt)
    records += sequences.waiting.countOutside(sequences.stored);
  left.records = static_cast<std::size_t>(records);
  return left;
}

std::size_t FileBasedXmlBuffer::unreadableRecords() const { return unreadable_; }

logging::UnsaidLosses& FileBasedXmlBuffer::losses() {
  // Beside the buffer files, under a name no file of the buffer has ("<base name>_..."), in a
  // folder only the service's account and root may write.
  std::call_once(lossesMade_, [this] {
    losses_ = std::make_unique<logging::UnsaidLosses>(
        backupFolder_.toStdString(), (baseName_ + QStringLiteral(".losses")).toStdString(),
        kBackupFolderMode);
  });
  return *losses_;
}

void FileBasedXmlBuffer::takeLossesLeft() {
  std::vector<std::string> problems;
  const auto left = losses().takeLeft(&problems);
  for (const std::string& problem : problems) log(1, problem);
  std::uint64_t total = 0;
  for (const auto& [entry, loss] : left) {
    total += loss.count;
    unreadable_ += static_cast<std::size_t>(loss.count);
    if (loss.isSaid) continue;
    // Killed after its line was in the text log and before the entry was marked said: said once.
    if (textLog_ != nullptr && textLog_->holdsLine(loss.line, loss.noted)) {
      losses().said(entry);
      continue;
    }
    if (sayNow(loss.line + loss.saidLater("run"))) {
      losses().said(entry);
    }
  }
  if (total > 0) {
    log(1, std::to_string(total) +
               " records that a run which ended before its stop lost (said in the text log) are "
               "counted in this run's stop");
  }
}

void FileBasedXmlBuffer::forgetCountedLosses() { losses().forget(); }

bool FileBasedXmlBuffer::endWithLoss(const std::string& subject, std::uint64_t count,
                                     const std::string& line, const std::function<bool()>& step,
                                     std::string_view failPoint) {
  if (count == 0) {
    if (!step()) return false;
    log(1, line);
    return true;
  }
  std::string entry;
  if (platform::Status noted =
          losses().note(QFileInfo(QString::fromStdString(subject)).fileName().toStdString(),
                        {count, line, false}, entry);
      !noted) {
    sayOnce(subject, "losses",
            "Unable to note the loss of " + std::to_string(count) + " records of " + subject +
                " before it is final: " + noted.toString() +
                "; it is tried again every few "
                "seconds");
    return false;
  }
  if (!step()) {
    losses().drop(entry);
    return false;
  }
  sayRepeatsOver(subject);
  unreadable_ += static_cast<std::size_t>(count);
  // A kill from here on leaves the loss for the next start to say and count.
  (void)platform::failPointHit(failPoint);  // only a kill does anything here
  // Written before the entry is marked said: after a kill between the two, the next start finds
  // the line in the text log (and where it cannot, says it once more, never less). A line the
  // file did not take leaves the entry unsaid.
  if (sayNow(line)) losses().said(entry);
  return true;
}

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
  // A salt the name carries is no part of the receiver's name.
  const QString stem =
      QFileInfo(QString::fromStdString(buffer_record::unsaltedName(fileName.toStdString())))
          .completeBaseName();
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
    if (logging::isBufferFilePresent(path) ||
        logging::isBufferFilePresent(logging::ProgressNote::nameOf(path))) {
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
  for (const auto& file : files_) file->endRest(isScan, now, version);
  bool isWaitingForRoom = false;
  for (const auto& file : files_) {
    if (file->advance()) isWaitingForRoom = true;
  }
  if (isLooking) {
    lastLook_ = now;
    isRetryDue_ = false;
    if (takeFilesLocked()) isWaitingForRoom = true;
  }
  // Files whose read ended just now, with nothing handed on, are settled at once.
  updateLocked(false);
  // A batch written since the last look may be in a file that look missed, and keeps the flag it
  // set. Files that rest until the outputs change hold nothing this run stores.
  if (batches_ == batchesAtLook_) {
    hasRecordsOnDisk_ = untakenRecords_ || std::any_of(files_.begin(), files_.end(),
                                                       [](auto& f) { return f->isHandingOn(); });
  }
  return isWaitingForRoom;
}

void FileBasedXmlBuffer::updateLocked(bool isFinal) {
  for (auto it = files_.begin(); it != files_.end();) {
    if ((*it)->update(isFinal)) {
      it = files_.erase(it);
      isLookDue_ = true;
    } else {
      ++it;
    }
  }
}

std::int64_t FileBasedXmlBuffer::folderStamp() const {
  struct stat info {};
  if (::stat(backupFolder_.toStdString().c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

namespace {

// A buffer file that may be joined to others: locked while it is read and joined, with what its
// note says and the states of the salts it holds frames or counts of.
struct Piece {
  std::string path;
  logging::BufferFile file;
  std::optional<std::uint64_t> key;
  std::optional<logging::ProgressNote::Reading> note;
  std::set<std::uint32_t> states;
};

// The records `stored` names of a file read under `from` (its own sequences below kSaltNumbers,
// another salt's above, at that salt's base), as a file read under `to` numbers them.
logging::RecordSet renumbered(const logging::RecordSet& stored, std::uint64_t from,
                              std::uint64_t to) {
  constexpr std::uint64_t kSalt = logging::BufferRecordReader::kSaltNumbers;
  const auto baseOf = [&](std::uint32_t state) {
    return state == buffer_record::saltState(to) ? 0
                                                 : (static_cast<std::uint64_t>(state) + 1) * kSalt;
  };
  logging::RecordSet out;
  for (auto [first, end] : stored.ranges()) {
    while (first < end) {
      const std::uint64_t blockEnd = std::min(end, (first / kSalt + 1) * kSalt);
      const std::uint32_t state = first < kSalt ? buffer_record::saltState(from)
                                                : static_cast<std::uint32_t>(first / kSalt - 1);
      const std::uint64_t sequence = first % kSalt;
      out.insert(baseOf(state) + sequence, baseOf(state) + sequence + (blockEnd - first));
      first = blockEnd;
    }
  }
  return out;
}

// Writes the pieces `members` of `pieces` one after another into one file under the first one's
// name, with a head line after the first for the count each note claims and the salt each other
// piece is read under, and a note naming every record their notes name as stored, as that file
// numbers them; then removes the other pieces. False when they stay as they were.
bool joinGroup(ReadBackHost& host, std::vector<Piece>& pieces, std::vector<std::size_t> members) {
  constexpr std::size_t kCopyBytes = 1 << 20;
  // Under the name of a piece its note is the note of, else of one whose salt is known by value:
  // the joined file is read under that salt, and its note names what was stored.
  const auto rank = [&](std::size_t i) {
    const Piece& piece = pieces[i];
    if (!piece.file.isOpen()) return 3;
    if (piece.key && piece.note && piece.note->key == piece.key) return 0;
    return piece.key ? 1 : 2;
  };
  std::stable_sort(members.begin(), members.end(),
                   [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
  const Piece& first = pieces[members.front()];
  const std::string& into = first.path;
  const std::string temporary = into + ".joining";
  const std::string temporaryNote = logging::ProgressNote::nameOf(into) + ".joining";
  std::string names;
  for (const std::size_t i : members) {
    const std::string& name =
        pieces[i].file.isOpen() ? pieces[i].path : logging::ProgressNote::nameOf(pieces[i].path);
    names += (names.empty() ? "" : ", ") + platform::shellQuoted(name);
  }
  logging::BufferFile out;
  logging::BufferFile note;
  std::string error;
  const auto fail = [&](const std::string& why) {
    host.log(1, "Unable to join backup files " + names +
                    ", which hold records of the same salt, into " + platform::shellQuoted(into) +
                    ": " + why + "; each is read as it is, and nothing is removed");
    out.close();
    note.close();
    (void)host.removeFile(temporary);
    (void)host.removeFile(temporaryNote);
    return false;
  };
  if (!host.removeFile(temporary) || !out.openLocked(temporary, true)) {
    return fail(out.lastError());
  }
  std::int64_t at = 0;
  const auto put = [&](std::string_view bytes) {
    if (!out.writeAt(at, bytes)) return false;
    at += static_cast<std::int64_t>(bytes.size());
    return true;
  };
  for (const std::size_t i : members) {
    Piece& piece = pieces[i];
    if (!piece.file.isOpen()) continue;  // a note whose file is gone
    std::string bytes;
    for (std::int64_t from = 0;; from += static_cast<std::int64_t>(bytes.size())) {
      bytes.clear();
      if (!piece.file.readAt(from, kCopyBytes, bytes)) return fail(piece.file.lastError());
      if (bytes.empty()) break;
      if (!put(bytes)) return fail(out.lastError());
    }
    if (i != members.front()) continue;
    // What no byte of the pieces may tell any more: the counts their notes claim, and the salt
    // of each piece (so that a lone frame of it is read as it was in its own file).
    for (const std::size_t j : members) {
      const Piece& other = pieces[j];
      if (other.note && other.note->given && *other.note->given > 0 &&
          !put(buffer_record::headLine({*other.note->key, *other.note->given}))) {
        return fail(out.lastError());
      }
      if (other.key && other.key != first.key && !put(buffer_record::headLine({*other.key, 0}))) {
        return fail(out.lastError());
      }
    }
  }
  if (!out.sync()) return fail(out.lastError());
  // Read as it is read once it has the first one's name.
  out.setPath(into);
  logging::BufferRecordReader reader(out, host.recordPaths());
  std::optional<std::uint64_t> key = reader.key();
  if (!key && first.key && reader.takeNotedKey(*first.key)) key = reader.key();
  out.setPath(temporary);
  logging::RecordSet stored;
  std::optional<std::uint64_t> given;
  for (const std::size_t i : members) {
    const auto& noted = pieces[i].note;
    if (!noted || !key) continue;
    for (const auto& [from, end] : renumbered(noted->stored, *noted->key, *key).ranges()) {
      stored.insert(from, end);
    }
    if (noted->key == key && noted->given) given = std::max(given.value_or(0), *noted->given);
  }
  // A file whose salt only its frames tell (none by value) has no note: nothing was stored of it.
  const bool isNoted = key.has_value();
  if (!isNoted && std::any_of(members.begin(), members.end(), [&](std::size_t i) {
        return pieces[i].note && !pieces[i].note->stored.empty();
      })) {
    return fail("no salt tells how it is read, and a note names records stored");
  }
  const std::string page = isNoted ? logging::ProgressNote::page(*key, stored, given) : "";
  if (isNoted && page.empty()) return fail("the records stored are too scattered to be noted");
  if (isNoted && (!host.removeFile(temporaryNote) || !note.open(temporaryNote, true) ||
                  !note.writeAt(0, page) || !note.sync())) {
    return fail(note.lastError());
  }
  if (!logging::renameBufferFile(temporary, into, error, true)) return fail(error);
  out.setPath(into);
  // A kill from here on leaves pieces the joined file holds too: joined again, each record once;
  // until its note is in place, the first one's note stands (records stored go again, and the
  // log stores each once; a note of another salt names one the joined file holds).
  if (!isNoted) {
    (void)host.removeFile(logging::ProgressNote::nameOf(into));
  } else if (!logging::renameBufferFile(temporaryNote, logging::ProgressNote::nameOf(into), error,
                                        true)) {
    host.log(1, "Unable to give the joined backup file " + platform::shellQuoted(into) +
                    " its note: " + error + "; records stored from its pieces are handed on again");
    (void)host.removeFile(temporaryNote);
  }
  for (const std::size_t i : members) {
    if (i == members.front()) continue;
    // The note first: a note without its file would say its records wait.
    if (!host.removeFile(logging::ProgressNote::nameOf(pieces[i].path)) ||
        (pieces[i].file.isOpen() && !host.removeFile(pieces[i].path))) {
      host.log(1, "Backup file " + platform::shellQuoted(pieces[i].path) + " stays beside " +
                      platform::shellQuoted(into) +
                      ", which holds its records: the next start joins them again");
    }
  }
  host.log(1, "Backup files " + names +
                  " hold records of the same salt (pieces of one file, or files joined): they are "
                  "read as one, " +
                  platform::shellQuoted(into));
  return true;
}

}  // namespace

void FileBasedXmlBuffer::joinPiecesLocked() {
  if (std::exchange(arePiecesJoined_, true)) return;
  const QDir folder(backupFolder_);
  constexpr std::string_view kJoining = ".joining";
  std::vector<Piece> pieces;
  for (const QString& name : folder.entryList({baseName_ + QStringLiteral("_*")},
                                              QDir::Files | QDir::Hidden, QDir::Name)) {
    const std::string path = folder.filePath(name).toStdString();
    if (path.ends_with(kJoining)) {
      // A join a kill cut short: its pieces are all still there.
      logging::BufferFile left;
      if (left.openLocked(path, false)) (void)removeFile(path);
      continue;
    }
    if (!name.endsWith(QStringLiteral(".xml")) || !ownerOf(QString::fromStdString(path)) ||
        std::any_of(files_.begin(), files_.end(), [&](auto& f) { return f->name() == path; })) {
      continue;
    }
    Piece piece{path, {}, {}, {}, {}};
    // Held by another process (its writer, or its read-back), or gone: not joined.
    if (!piece.file.openLocked(path, false) || piece.file.size() <= 0) continue;
    logging::BufferRecordReader reader(piece.file, recordPaths_);
    (void)BufferReadBack::readMark(*this, path, piece.file, reader, false);
    if (!reader.isChecked()) continue;
    const std::optional<std::set<std::uint32_t>> states = reader.statesHeld();
    if (!states) continue;  // read as it is, which says the error
    piece.key = reader.key();
    piece.states = *states;
    std::string content;
    std::string error;
    if (logging::readWholeFile(logging::ProgressNote::nameOf(path), content, error)) {
      logging::ProgressNote::Reading note =
          logging::ProgressNote::read(content, piece.key, piece.file.identity());
      using Fit = logging::ProgressNote::Fit;
      if ((note.fit == Fit::Current && piece.key) || (note.fit == Fit::Other && note.key)) {
        if (note.fit == Fit::Current) note.key = piece.key;
        // A note of another salt beside the file belongs with the files that hold that salt.
        piece.states.insert(buffer_record::saltState(*note.key));
        piece.note = std::move(note);
      }
    }
    pieces.push_back(std::move(piece));
  }
  // Notes whose file is gone claim counts of their salt too: after the files, so that a group's
  // first member is a file.
  for (const QString& name : folder.entryList(
           {baseName_ + QStringLiteral("_*.xml") +
            QString::fromLatin1(kMarkSuffix.data(), static_cast<int>(kMarkSuffix.size()))},
           QDir::Files | QDir::Hidden, QDir::Name)) {
    const std::string note = folder.filePath(name).toStdString();
    const std::string file = note.substr(0, note.size() - kMarkSuffix.size());
    std::string content;
    std::string error;
    if (logging::isBufferFilePresent(file) ||
        std::any_of(files_.begin(), files_.end(), [&](auto& f) { return f->name() == file; }) ||
        !logging::readWholeFile(note, content, error)) {
      continue;
    }
    logging::ProgressNote::Reading reading = logging::ProgressNote::read(content, std::nullopt, {});
    if (!reading.key) continue;
    Piece piece{file, {}, {}, {}, {}};
    piece.states.insert(buffer_record::saltState(*reading.key));
    piece.note = std::move(reading);
    pieces.push_back(std::move(piece));
  }
  // Files that hold frames or counts of one salt, in groups whose root is the first file.
  std::vector<std::size_t> group(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) group[i] = i;
  const auto root = [&](std::size_t i) {
    while (group[i] != i) i = group[i] = group[group[i]];
    return i;
  };
  std::map<std::uint32_t, std::size_t> holder;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    for (const std::uint32_t state : pieces[i].states) {
      const auto [at, isNew] = holder.emplace(state, i);
      const std::size_t mine = root(i);
      const std::size_t theirs = root(at->second);
      if (!isNew && mine != theirs) group[std::max(mine, theirs)] = std::min(mine, theirs);
    }
  }
  for (std::size_t first = 0; first < pieces.size(); ++first) {
    if (root(first) != first) continue;
    std::vector<std::size_t> members;
    std::size_t files = 0;
    bool isOtherSaltClaimed = false;
    for (std::size_t i = first; i < pieces.size(); ++i) {
      if (root(i) != first) continue;
      members.push_back(i);
      if (pieces[i].file.isOpen()) ++files;
      isOtherSaltClaimed = isOtherSaltClaimed ||
                           (!pieces[i].file.isOpen() && pieces[i].note->key != pieces[first].key);
    }
    // A file alone is read as it is, with the notes beside it or of its own salt (see
    // sayOtherNote); one that holds a salt a note whose file is gone claims a count of is
    // rewritten with that count.
    if (files >= 2 || (files == 1 && isOtherSaltClaimed)) {
      (void)joinGroup(*this, pieces, members);
    }
  }
}

bool FileBasedXmlBuffer::takeFilesLocked() {
  joinPiecesLocked();
  folderStamp_ = folderStamp();
  // Before the listing: a batch written meanwhile may be in a file the listing misses.
  batchesAtLook_ = batches_;
  const QDir folder(backupFolder_);
  const QStringList names =
      folder.entryList({baseName_ + QStringLiteral("_*")}, QDir::Files | QDir::Hidden, QDir::Name);
  std::set<std::string> present;
  for (const QString& name : names) present.insert(folder.filePath(name).toStdString());
  // Notes whose file is gone.
  std::vector<std::string> orphans;
  bool isWaitingForRoom = false;
  for (const QString& name : names) {
    const std::string path = folder.filePath(name).toStdString();
    if (path.ends_with(kMarkSuffix)) {
      const std::string file = path.substr(0, path.size() - kMarkSuffix.size());
      if (!present.contains(file) &&
          !std::any_of(files_.begin(), files_.end(), [&](auto& f) { return f->name() == file; })) {
        orphans.push_back(path);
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
    std::unique_ptr<BufferReadBack> file;
    if (writer && writer->currentFileName() == fileName) {
      // The file being written is taken once the receiver's earlier files are read through.
      if (std::any_of(files_.begin(), files_.end(),
                      [&](auto& f) { return f->owner() == owner && !f->isReadThrough(); })) {
        continue;
      }
      file = takeOwnFile(owner, fileName);
    } else {
      file = adoptFile(fileName, owner);
    }
    if (!file) continue;
    files_.push_back(std::move(file));
    if (files_.back()->advance()) {
      isWaitingForRoom = true;
      break;
    }
  }
  // Once the files are taken, so that one whose records a note names is known.
  for (const std::string& note : orphans) settleOrphanNoteLocked(note);
  untakenRecords_ = hasUntakenRecordsLocked(names);
  return isWaitingForRoom;
}

void FileBasedXmlBuffer::settleOrphanNoteLocked(const std::string& note) {
  const std::string file = note.substr(0, note.size() - kMarkSuffix.size());
  // Renamed meanwhile (a listing may miss a name that changes while it is made).
  if (logging::isBufferFilePresent(file)) return;
  std::string content;
  std::string error;
  if (logging::readWholeFile(note, content, error)) {
    const logging::ProgressNote::Reading reading =
        logging::ProgressNote::read(content, std::nullopt, {});
    // A file set aside as damaged had its loss on disk before it went aside (UnsaidLosses); a
    // crash left its note.
    const std::string aside =
        QFileInfo(QString::fromStdString(file)).fileName().toStdString() + ".damaged-";
    const QStringList setAside =
        QDir(backupFolder_)
            .entryList({QString::fromStdString(aside) + '*'}, QDir::Files | QDir::Hidden);
    // So did one that holds the note's records under another name (files joined): its frames
    // tell.
    if (reading.key && reading.given && setAside.isEmpty() &&
        sequencesSetAside(buffer_record::saltState(*reading.key)).empty()) {
      // Another pass tries again while it stays.
      (void)BufferReadBack::sayOtherNote(
          *this, note, file,
          {*reading.key, *reading.given - reading.stored.countBelow(*reading.given)},
          [&] { return removeFile(note); });
      return;
    }
  }
  (void)logging::removeBufferFile(note, error);  // another pass tries again
}

bool FileBasedXmlBuffer::removeNotesNaming(std::uint64_t key, const std::string& except,
                                           bool isOnlyOfGoneFiles) {
  const QDir folder(backupFolder_);
  bool isDone = true;
  for (const QString& name : folder.entryList(
           {baseName_ + QStringLiteral("_*.xml") +
            QString::fromLatin1(kMarkSuffix.data(), static_cast<int>(kMarkSuffix.size()))},
           QDir::Files | QDir::Hidden)) {
    const std::string note = folder.filePath(name).toStdString();
    const std::string file = note.substr(0, note.size() - kMarkSuffix.size());
    // The note of a file read under that key is that file's own (a copy of the same records).
    if (note == except || std::any_of(files_.begin(), files_.end(), [&](auto& f) {
          return f->name() == file && f->key() == key;
        })) {
      continue;
    }
    if (isOnlyOfGoneFiles && logging::isBufferFilePresent(file)) continue;
    std::string content;
    std::string error;
    if (!logging::readWholeFile(note, content, error)) continue;
    if (logging::ProgressNote::read(content, std::nullopt, {}).key != key) continue;
    isDone = removeFile(note) && isDone;
  }
  return isDone;
}

std::optional<std::string> FileBasedXmlBuffer::fileWithKey(std::uint64_t key,
                                                           const std::string& except) {
  for (const auto& file : files_) {
    if (file->name() != except && file->holdsSalt(key)) return file->name();
  }
  const QDir folder(backupFolder_);
  for (const QString& name :
       folder.entryList({baseName_ + QStringLiteral("_*.xml")}, QDir::Files | QDir::Hidden)) {
    const std::string path = folder.filePath(name).toStdString();
    if (path == except || !ownerOf(QString::fromStdString(path)) ||
        std::any_of(files_.begin(), files_.end(), [&](auto& f) { return f->name() == path; })) {
      continue;
    }
    logging::BufferFile file;
    if (!file.openForReading(path)) continue;
    logging::BufferRecordReader reader(file, recordPaths_);
    if (reader.holdsSalt(key) || reader.takeNotedKey(key)) return path;
  }
  return std::nullopt;
}

std::map<std::uint64_t, logging::RecordSet> FileBasedXmlBuffer::sequencesInFilesOf(
    const std::set<std::uint64_t>& keys, const std::string& except) const {
  std::map<std::uint64_t, logging::RecordSet> sequences;
  if (keys.empty()) return sequences;
  const QDir folder(backupFolder_);
  for (const QString& name :
       folder.entryList({baseName_ + QStringLiteral("_*.xml")}, QDir::Files | QDir::Hidden)) {
    const std::string path = folder.filePath(name).toStdString();
    const std::optional<std::uint64_t> key = buffer_record::saltOfName(path);
    if (!key || !keys.contains(*key) || path == except || !ownerOf(QString::fromStdString(path))) {
      continue;
    }
    logging::BufferFile file;
    std::string error;
    if (!file.openForReading(path)) continue;  // gone meanwhile: it holds none
    const std::optional<logging::RecordSet> held =
        logging::BufferRecordReader::sequencesUnder(file, buffer_record::saltState(*key), error);
    if (!held) continue;  // unreadable: counted here then, as before
    logging::RecordSet& of = sequences[*key];
    for (const auto& [first, end] : held->ranges()) of.insert(first, end);
  }
  return sequences;
}

logging::RecordSet FileBasedXmlBuffer::sequencesSetAside(std::uint32_t state) {
  logging::RecordSet sequences;
  const QDir folder(backupFolder_);
  for (const QString& name : folder.entryList({baseName_ + QStringLiteral("_*.xml.damaged-*")},
                                              QDir::Files | QDir::Hidden)) {
    const std::string path = folder.filePath(name).toStdString();
    const std::string original = path.substr(0, path.rfind(".damaged-"));
    if (!ownerOf(QString::fromStdString(original))) continue;
    logging::BufferFile file;
    std::string error;
    if (!file.openForReading(path)) continue;  // gone meanwhile, or not ours: it gives none
    // Its frames say whether it holds records of that salt, whatever its name or head lines
    // say (a half of a file split under another name holds its tail's).
    const std::optional<logging::RecordSet> held =
        logging::BufferRecordReader::sequencesUnder(file, state, error);
    if (!held) continue;  // unreadable: its records count as missing, as before
    for (const auto& [first, end] : held->ranges()) sequences.insert(first, end);
  }
  return sequences;
}

bool FileBasedXmlBuffer::hasUntakenRecordsLocked(const QStringList& names) const {
  // Records wait in files this process has not taken (yet): another pass, or its outputs taking
  // again, takes them. An empty file (a writer's, before its first batch) holds none.
  const QDir folder(backupFolder_);
  return std::any_of(names.begin(), names.end(), [&](const QString& name) {
    const std::string path = folder.filePath(name).toStdString();
    return ownerOf(name) && QFileInfo(folder.filePath(name)).size() > 0 &&
           std::none_of(files_.begin(), files_.end(), [&](auto& f) { return f->name() == path; });
  });
}

std::unique_ptr<BufferReadBack> FileBasedXmlBuffer::takeOwnFile(const ReceiverId& receiver,
                                                                const QString& fileName) {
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
  auto taken = std::make_unique<BufferReadBack>(static_cast<ReadBackHost&>(*this), readBack_,
                                                receiver, std::move(file));
  taken->numberFile();
  {
    std::scoped_lock lock(bufferMutex_);
    appendedCounts_[receiver] = 0;
    refusedFiles_.erase(fileName.toStdString());
  }
  return taken;
}

std::unique_ptr<BufferReadBack> FileBasedXmlBuffer::adoptFile(const QString& fileName,
                                                              const ReceiverId& owner) {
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
  auto taken = std::make_unique<BufferReadBack>(static_cast<ReadBackHost&>(*this), readBack_, owner,
                                                std::move(file));
  taken->resume();
  {
    std::scoped_lock lock(bufferMutex_);
    namesInUse_.insert(taken->name());
  }
  return taken;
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

void FileBasedXmlBuffer::releaseName(const std::string& fileName) {
  std::scoped_lock lock(bufferMutex_);
  namesInUse_.erase(fileName);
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
  // Records of a file taken are on their way, so the monitor runs (it ends only without files),
  // or the passes are its owner's: a wake is all that is needed, and all that may be done here.
  {
    std::scoped_lock lock(monitorMutex_);
    isProgressWake_ = true;
  }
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

void FileBasedXmlBuffer::shutdownWriters() {
  std::map<ReceiverId, std::shared_ptr<logging::LoggingXml>> writers;
  {
    std::scoped_lock lock(bufferMutex_);
    isWritersClosed_ = true;
    writers.swap(writers_);
  }
  for (auto& [receiver, writer] : writers) writer->finish();
  // What was stored of the files read back is on disk for the next start.
  {
    std::scoped_lock lock(readBackMutex_);
    updateLocked(true);
    files_.clear();
  }
  sayRepeatsOver({});
}

void FileBasedXmlBuffer::shutdown() {
  stopMonitor();
  shutdownWriters();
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
      // or left by another process), or records written into a file in place, are taken in this
      // run, not at the next start.
      const auto sleepEnd = std::chrono::steady_clock::now() + wait;
      const std::uint64_t batches = batches_;
      bool isFolderChanged = false;
      for (;;) {
        const auto left = sleepEnd - std::chrono::steady_clock::now();
        const auto step = std::min<std::chrono::steady_clock::duration>(left, kLookInterval);
        const bool isWoken = step > std::chrono::steady_clock::duration::zero() &&
                             monitorWake_.wait_for(lock, step, [this] {
                               return isShuttingDown_ || isWakeRequested_ || isProgressWake_;
                             });
        isTimedOut = !isWoken && !(isShuttingDown_ || isWakeRequested_ || isProgressWake_);
        if (!isTimedOut || std::chrono::steady_clock::now() >= sleepEnd) break;
        lock.unlock();
        isFolderChanged = folderStamp() != folderStamp_.load() || batches_ != batches;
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

namespace {

template <typename Item>
QString bufferPathOf() {
  if constexpr (std::is_same_v<Item, brellix::snmp::SnmpTrap>) {
    return QString::fromLatin1(constants::kTrapBufferPath);
  } else if constexpr (std::is_same_v<Item, brellix::syslog::SyslogMessage>) {
    return QString::fromLatin1(constants::kSyslogBufferPath);
  } else {
    return QString::fromLatin1(constants::kArpBufferPath);
  }
}

// Records of one receiver written at a time: a batch of a few hundred KiB.
constexpr std::size_t kRecordsPerBatch = 1024;

}  // namespace

template <typename Item>
std::vector<bool> FileBasedXmlBufferNetworkServices::appendItems(const std::vector<Item*>& items,
                                                                 const ReceiverId* only) {
  const QString elementPath = bufferPathOf<Item>();
  std::vector<bool> isDone(items.size(), true);
  // The items of each buffered receiver that waits for them, in their order.
  std::map<ReceiverId, std::vector<std::size_t>> byReceiver;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const CompletedItemList* record = items[i]->getRecord();
    if (record == nullptr) continue;
    for (const ReceiverId& receiver : record->getPendingReceivers()) {
      if ((only != nullptr && receiver != *only) || !receiverState(receiver)) continue;
      byReceiver[receiver].push_back(i);
    }
  }
  std::vector<logging::LoggingXml::Record> batch;
  for (const auto& [receiver, indexes] : byReceiver) {
    for (std::size_t from = 0; from < indexes.size(); from += kRecordsPerBatch) {
      const std::size_t to = std::min(indexes.size(), from + kRecordsPerBatch);
      batch.clear();
      for (std::size_t k = from; k < to; ++k) {
        const Item& item = *items[indexes[k]];
        batch.push_back({elementPath, item.toXmlRecord(receiver), item.recordIdentity()});
      }
      platform::Status status;
      const std::size_t written = appendRecords(batch, receiver, elementPath, status);
      for (std::size_t k = from; k < from + written; ++k) {
        items[indexes[k]]->getRecord()->markCompleted(receiver);
      }
      if (from + written == to) continue;
      // The rest stay pending for this receiver; the caller counts them, in one line.
      for (std::size_t k = from + written; k < indexes.size(); ++k) isDone[indexes[k]] = false;
      log(3, "Unable to append data to backup file: " + status.toString());
      break;
    }
  }
  return isDone;
}

template std::vector<bool> FileBasedXmlBufferNetworkServices::appendItems(
    const std::vector<brellix::snmp::SnmpTrap*>&, const ReceiverId*);
template std::vector<bool> FileBasedXmlBufferNetworkServices::appendItems(
    const std::vector<brellix::syslog::SyslogMessage*>&, const ReceiverId*);
template std::vector<bool> FileBasedXmlBufferNetworkServices::appendItems(
    const std::vector<brellix::network::capture::ArpUpdate*>&, const ReceiverId*);

bool FileBasedXmlBufferNetworkServices::appendTrap(brellix::snmp::SnmpTrap& trap,
                                                   const ReceiverId* only) {
  return appendItems<brellix::snmp::SnmpTrap>({&trap}, only).front();
}

bool FileBasedXmlBufferNetworkServices::appendSyslogMessage(brellix::syslog::SyslogMessage& message,
                                                            const ReceiverId* only) {
  return appendItems<brellix::syslog::SyslogMessage>({&message}, only).front();
}

bool FileBasedXmlBufferNetworkServices::appendArpUpdate(
    brellix::network::capture::ArpUpdate& update, const ReceiverId* only) {
  return appendItems<brellix::network::capture::ArpUpdate>({&update}, only).front();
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
  std::vector<ReadBack> items;
  items.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const buffer_record::FieldMap& fields = records[i];
    auto path = fields.find("object_identifier");
    const std::optional<ItemKind> kind =
        kindOfRecordPath(path == fields.end() ? std::string() : path->second);
    if (!kind) return 0;
    const platform::eventlog::RecordIdentity identity = buffer_record::identityField(fields);
    const std::shared_ptr<ItemCustody> custody = i < custodies.size() ? custodies[i] : nullptr;
    switch (*kind) {
      case ItemKind::SnmpTrap:
        items.push_back(
            {brellix::snmp::SnmpTrap::fromXmlRecord(fields, kUnset), identity, custody});
        break;
      case ItemKind::SyslogMessage:
        items.push_back(
            {brellix::syslog::SyslogMessage::fromXmlRecord(fields, kUnset), identity, custody});
        break;
      case ItemKind::ArpUpdate:
        items.push_back({brellix::network::capture::ArpUpdate::fromXmlRecord(fields, kUnset),
                         identity, custody});
        break;
    }
  }
  return sink_(items) ? records.size() : 0;
}

void FileBasedXmlBufferNetworkServices::onRecord(buffer_record::FieldMap fields) {
  (void)deliver({std::move(fields)}, {nullptr});
}

void FileBasedXmlBufferNetworkServices::onRecordQt(QtFieldMap) {}

}  // namespace corvane
}  // namespace brellix
