#include "servicecore/kept_records.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <system_error>
#include <utility>

#include "foundation/paths.h"
#include "platform/file_io.h"
#include "platform/private_folder.h"
#include "platform/services/event_relay.h"

namespace brellix::logging {
namespace {

namespace el = platform::eventlog;

// Where earlier versions kept the files of every account, read for the files of this one.
constexpr char kOldFolderName[] = "kept_event_records";
constexpr char kMagic[] = "CVKEPT1\n";
constexpr char kSuffix[] = ".kept";
// A journal while it is begun: it gets its name once locked and whole.
constexpr char kBeginSuffix[] = ".kept.begin";
constexpr char kUnreadableSuffix[] = ".unreadable";
// Larger files are not ours: the bound of kept records times a generous record.
constexpr std::size_t kMaxFileBytes = 256u << 20;

std::string hex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void putBytes(std::string& out, const void* data, std::size_t size) {
  put(out, static_cast<std::uint32_t>(size));
  out.append(static_cast<const char*>(data), size);
}

class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  template <typename T>
  bool get(T& value) {
    if (bytes_.size() - at_ < sizeof value) return false;
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  bool getBytes(std::string& out) {
    std::uint32_t size;
    if (!get(size) || bytes_.size() - at_ < size) return false;
    out.assign(bytes_.data() + at_, size);
    at_ += size;
    return true;
  }
  bool isAtEnd() const { return at_ == bytes_.size(); }
  std::size_t offset() const { return at_; }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
};

std::string encodeRecord(const KeptRecords::Report& report) {
  std::string out;
  put(out, report.eventType);
  put(out, report.category);
  put(out, report.eventId);
  put(out, report.timeGenerated);
  put(out, static_cast<std::uint32_t>(report.strings.size()));
  for (const std::string& text : report.strings) putBytes(out, text.data(), text.size());
  putBytes(out, report.data.data(), report.data.size());
  return out;
}

std::string encode(const std::vector<KeptRecords::Report>& reports) {
  std::string out(kMagic);
  for (const KeptRecords::Report& report : reports) out += encodeRecord(report);
  return out;
}

// What a file holds: its records up to `end`, where reading stopped (a record cut off, or bytes
// that are no record); `isEmpty` for a journal that was never begun (no more than a part of the
// magic), `isOurs` false for a file without it.
struct Decoded {
  std::vector<KeptRecords::Report> reports;
  std::size_t end = 0;
  bool isEmpty = false;
  bool isOurs = true;
};

Decoded decode(const std::string& bytes) {
  Decoded out;
  const std::size_t magic = std::strlen(kMagic);
  if (bytes.size() < magic && bytes.compare(0, bytes.size(), kMagic, bytes.size()) == 0) {
    out.isEmpty = true;
    return out;
  }
  if (bytes.compare(0, magic, kMagic) != 0) {
    out.isOurs = false;
    return out;
  }
  const std::string body = bytes.substr(magic);
  Reader reader(body);
  for (;;) {
    out.end = magic + reader.offset();
    if (reader.isAtEnd()) return out;
    KeptRecords::Report report;
    std::uint32_t strings;
    if (!reader.get(report.eventType) || !reader.get(report.category) ||
        !reader.get(report.eventId) || !reader.get(report.timeGenerated) || !reader.get(strings) ||
        strings > 256) {
      return out;
    }
    for (std::uint32_t s = 0; s < strings; ++s) {
      if (!reader.getBytes(report.strings.emplace_back())) return out;
    }
    std::string data;
    if (!reader.getBytes(data)) return out;
    report.data.assign(data.begin(), data.end());
    out.reports.push_back(std::move(report));
  }
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<KeptRecords>> objects;

  ~Registry() {
    // The owner did not finish them: what is left goes to files, said where it can be.
    std::map<std::string, std::shared_ptr<KeptRecords>> left;
    {
      std::scoped_lock lock(mutex);
      left.swap(objects);
    }
    for (auto& [key, object] : left) {
      // The writers' text logs may be gone by now.
      object->forgetLines(nullptr);
      (void)object->finish();
    }
  }
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

std::shared_ptr<KeptRecords> KeptRecords::of(const std::filesystem::path& storeFolder,
                                             const std::string& logName,
                                             const std::string& source) {
  const std::string key = (storeFolder / logName).string() + '\n' + source;
  Registry& objects = registry();
  std::scoped_lock lock(objects.mutex);
  std::shared_ptr<KeptRecords>& object = objects.objects[key];
  if (!object) object = std::make_shared<KeptRecords>(storeFolder, logName, source);
  return object;
}

std::size_t KeptRecords::finishAll() {
  // Taken out: a writer made later gets a new object, which writes what these leave in files.
  std::map<std::string, std::shared_ptr<KeptRecords>> objects;
  {
    Registry& all = registry();
    std::scoped_lock lock(all.mutex);
    objects.swap(all.objects);
  }
  std::size_t lost = 0;
  for (auto& [key, object] : objects) lost += object->finish();
  return lost;
}

KeptRecords::KeptRecords(std::filesystem::path storeFolder, std::string logName, std::string source)
    : storeFolder_(std::move(storeFolder)),
      logName_(std::move(logName)),
      source_(std::move(source)),
      folder_(platform::services::keptRecordsFolder(storeFolder_, ::geteuid())) {
  // Files ended processes left: written before anything of this process.
  findFiles(folder_);
  const std::filesystem::path old = paths::productTempFolder() / kOldFolderName;
  std::error_code error;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(old, error))) findFiles(old);
  std::sort(files_.begin(), files_.end(),
            [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  if (!files_.empty()) startThread();
}

void KeptRecords::findFiles(const std::filesystem::path& folder) {
  std::error_code error;
  const std::string prefix = filePrefix();
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    // Another account's files (in the folder of older versions) are that account's to write.
    struct stat info {};
    if (name.rfind(prefix, 0) != 0 || ::lstat(entry.path().c_str(), &info) != 0 ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    if (name.ends_with(kSuffix)) {
      files_.push_back(entry.path());
    } else if (name.ends_with(kBeginSuffix)) {
      // A journal whose begin was cut off holds no record: removed once its process has gone.
      auto opened = platform::PrivateFolder::open(folder);
      if (!opened) continue;
      auto fd = opened->openFile(name, O_RDONLY);
      if (fd && ::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) {
        (void)::unlinkat(opened->fd(), name.c_str(), 0);  // a leftover is tried again
      }
    }
  }
}

KeptRecords::~KeptRecords() { (void)finish(); }

std::string KeptRecords::filePrefix() const { return hex(logName_) + '-' + hex(source_) + '-'; }

void KeptRecords::say(const std::string& line) {
  Lines lines;
  {
    std::scoped_lock lock(mutex_);
    if (lines_.empty()) {
      // Said once a writer with a text log comes, or at the end.
      if (!isFinished_) {
        unsaid_.push_back(line);
        return;
      }
    } else {
      lines = lines_.back().second;
    }
  }
  if (lines) {
    lines(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void KeptRecords::sayUnsaid() {
  std::vector<std::string> unsaid;
  Lines lines;
  {
    std::scoped_lock lock(mutex_);
    if (unsaid_.empty() || (lines_.empty() && !isFinished_)) return;
    unsaid.swap(unsaid_);
    if (!lines_.empty()) lines = lines_.back().second;
  }
  for (const std::string& line : unsaid) {
    if (lines) {
      lines(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
}

void KeptRecords::addLines(const void* owner, const Lines& lines) {
  if (!lines) return;
  {
    std::scoped_lock lock(mutex_);
    std::erase_if(lines_, [owner](const auto& entry) { return entry.first == owner; });
    lines_.emplace_back(owner, lines);
    if (unsaid_.empty()) return;
    // The thread says them: the caller may hold its writer's lock.
    startThread();
  }
  wake_.notify_all();
}

void KeptRecords::forgetLines(const void* owner) {
  std::scoped_lock lock(mutex_);
  if (owner == nullptr) {
    lines_.clear();
    return;
  }
  std::erase_if(lines_, [owner](const auto& entry) { return entry.first == owner; });
}

void KeptRecords::startThread() {
  if (thread_.joinable() || isFinished_) return;
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  } catch (const std::system_error& e) {
    // The next write of a writer, and the finish, try the records all the same.
    std::fprintf(stderr, "Unable to start the event log retry thread: %s\n", e.what());
  }
}

bool KeptRecords::hasWaiting() const {
  std::scoped_lock lock(mutex_);
  return !records_.empty() || !files_.empty() || isWriting_;
}

std::size_t KeptRecords::size() const {
  std::scoped_lock lock(mutex_);
  return records_.size() + inFlight_;
}

std::uint64_t KeptRecords::dropped() const {
  std::scoped_lock lock(mutex_);
  return dropped_;
}

bool KeptRecords::keep(Report report, const void* owner, const Lines& lines) {
  if (report.timeGenerated == 0) report.timeGenerated = std::time(nullptr);
  std::string line;
  bool isKept = true;
  bool isFinished;
  {
    std::scoped_lock lock(mutex_);
    if (lines) {
      std::erase_if(lines_, [owner](const auto& entry) { return entry.first == owner; });
      lines_.emplace_back(owner, lines);
    }
    isFinished = isFinished_;
    if (isFinished) {
      // Below: the process is ending, so straight to a file.
    } else if (records_.size() + inFlight_ >= kMaxRecords) {
      isKept = false;
      ++dropped_;
      // Said at the first drop; the count follows once the log takes records again.
      if (droppedUnsaid_++ == 0) {
        line = std::to_string(kMaxRecords) + " records wait for the event log " +
               (storeFolder_ / logName_).string() +
               ", which takes no records now; further records are dropped until it does";
      }
    } else {
      // On disk before the report returns, so that a process killed meanwhile leaves it to the
      // next start; not synced, as the thread writes it to the log soon in most cases.
      line = journalLocked(report);
      // Without its journal the record lives in memory only: kept and tried, but not answered
      // as safe.
      isKept = !isJournalBroken_;
      report.isKeptByWriter = isKept;
      records_.push_back(std::move(report));
      startThread();
    }
  }
  wake_.notify_all();
  if (isFinished) {
    std::string error;
    if (!spill({report}, error)) {
      isKept = false;
      {
        std::scoped_lock lock(mutex_);
        ++dropped_;
      }
      line = "An event record could not be written to the event log " +
             (storeFolder_ / logName_).string() + " nor kept in a file and is lost: " + error;
    }
  }
  if (!line.empty()) say(line);
  return isKept;
}

platform::Status KeptRecords::writeReports(std::vector<Report>& reports) {
  auto opened = platform::services::openEventSource(storeFolder_, logName_, source_);
  if (!opened) return opened.status();
  return (*opened)->reportBatch(reports).status();
}

bool KeptRecords::writeFiles(platform::Status& status) {
  for (;;) {
    std::filesystem::path file;
    {
      std::scoped_lock lock(mutex_);
      if (files_.empty()) return true;
      file = files_.front();
    }
    if (!writeFile(file, status)) return false;
    std::scoped_lock lock(mutex_);
    files_.erase(files_.begin());
  }
}

bool KeptRecords::writeFile(const std::filesystem::path& file, platform::Status& status) {
  const std::string name = file.filename().string();
  const std::string aside = name + kUnreadableSuffix;
  auto folder = platform::PrivateFolder::open(file.parent_path());
  if (!folder) {
    // Left where it is for someone to look at, and not read again in this run.
    say("Unable to use the file of kept event records " + file.string() + ": " +
        folder.status().toString());
    return true;
  }
  auto fd = folder->openFile(name, O_RDONLY);
  if (!fd) {
    // Gone: another process of the source took it.
    if (fd.status().code() != platform::win32::kFileNotFound) {
      say("Unable to use the file of kept event records " + file.string() + ": " +
          fd.status().toString());
    }
    return true;
  }
  // Locked while its process lives, and while another process takes it; a file that lost its
  // name meanwhile was taken.
  struct stat info {};
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd->get(), &info) != 0 ||
      info.st_nlink == 0) {
    return true;
  }
  std::string bytes;
  char chunk[65536];
  ssize_t got;
  while ((got = ::read(fd->get(), chunk, sizeof chunk)) > 0 && bytes.size() < kMaxFileBytes) {
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  if (got < 0) {
    say("Unable to use the file of kept event records " + file.string() +
        ": read: " + std::strerror(errno));
    return true;
  }
  Decoded decoded;
  if (got > 0) {
    decoded.isOurs = false;
  } else {
    decoded = decode(bytes);
  }
  if (decoded.isEmpty) {
    (void)::unlinkat(folder->fd(), name.c_str(), 0);  // a leftover is tried again
    return true;
  }
  if (!decoded.isOurs) {
    // Never read again; kept for someone to look at.
    if (::renameat(folder->fd(), name.c_str(), folder->fd(), aside.c_str()) != 0) {
      say("Unable to set the unreadable file of kept event records " + file.string() +
          " aside: " + std::strerror(errno));
    } else {
      say("The file of kept event records " + file.string() +
          " is not one this program can read; it is kept as " + aside);
    }
    return true;
  }
  const std::size_t rest = bytes.size() - decoded.end;
  if (rest > 0) {
    // Set aside before its records go in, so that a refusal or a kill repeats the same.
    if (auto kept = platform::writeFileAtomically(*folder, aside,
                                                  std::string_view(bytes).substr(decoded.end));
        !kept) {
      say("Unable to set the unreadable rest of the file of kept event records " + file.string() +
          " aside: " + kept.toString() + "; the file stays");
      return true;
    }
  }
  if (!decoded.reports.empty()) {
    for (Report& report : decoded.reports) report.isKeptByWriter = true;
    status = writeReports(decoded.reports);
    if (!status.isOk()) return false;
  }
  if (::unlinkat(folder->fd(), name.c_str(), 0) != 0) {
    say("Unable to remove the file of kept event records " + file.string() +
        ", which is written: " + std::strerror(errno));
  }
  if (rest > 0) {
    say(std::to_string(decoded.reports.size()) + " event records of " + file.string() +
        " were written; the " + std::to_string(rest) + " bytes after them (from byte " +
        std::to_string(decoded.end) + ") could not be read and are kept as " + aside);
  }
  return true;
}

bool KeptRecords::writeWaiting(platform::Status* status) {
  std::vector<Report> batch;
  {
    std::unique_lock lock(mutex_);
    // One write at a time, so that records go in the order kept.
    wake_.wait(lock, [this] { return !isWriting_; });
    isWriting_ = true;
  }
  platform::Status outcome;
  bool isWritten = writeFiles(outcome);
  std::uint64_t droppedUnsaid = 0;
  if (isWritten) {
    {
      std::scoped_lock lock(mutex_);
      batch.swap(records_);
      inFlight_ = batch.size();
    }
    if (!batch.empty()) outcome = writeReports(batch);
    isWritten = outcome.isOk();
  }
  {
    std::scoped_lock lock(mutex_);
    isRefusing_ = !isWritten;
    if (!isWritten) {
      records_.insert(records_.begin(), std::make_move_iterator(batch.begin()),
                      std::make_move_iterator(batch.end()));
    } else {
      droppedUnsaid = std::exchange(droppedUnsaid_, 0);
      // Every record of the journal is in the log now; a journal that failed is tried anew.
      if (records_.empty()) {
        closeJournalLocked(true);
        isJournalBroken_ = false;
      }
    }
    inFlight_ = 0;
    isWriting_ = false;
  }
  wake_.notify_all();
  if (droppedUnsaid > 0) {
    say(std::to_string(droppedUnsaid) + " event records were dropped while the event log " +
        (storeFolder_ / logName_).string() + " took no records");
  }
  if (status != nullptr) *status = outcome;
  return isWritten;
}

void KeptRecords::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The wait answers true for work waiting even once a stop is requested.
  while (wake_.wait(lock, stop, [this] {
    return !records_.empty() || !files_.empty() || (!unsaid_.empty() && !lines_.empty());
  }) && !stop.stop_requested()) {
    lock.unlock();
    sayUnsaid();
    bool isWritten = true;
    if (hasWaiting()) isWritten = writeWaiting();
    lock.lock();
    // A refusal is asked again after the interval; more records at once.
    if (!isWritten) (void)wake_.wait_for(lock, stop, kRetryInterval, [] { return false; });
  }
}

bool KeptRecords::spill(const std::vector<Report>& reports, std::string& error) {
  auto folder = platform::services::openKeptRecordsFolder(storeFolder_);
  if (!folder) {
    error = folder.status().toString();
    return false;
  }
  static std::atomic<std::uint32_t> sequence{0};
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%020lld-%010d-%06u",
                static_cast<long long>(std::chrono::system_clock::now().time_since_epoch() /
                                       std::chrono::microseconds(1)),
                static_cast<int>(::getpid()), sequence++ % 1000000);
  // Synced before it is named: a file of that name holds every record.
  if (auto written =
          platform::writeFileAtomically(*folder, filePrefix() + stamp + kSuffix, encode(reports));
      !written) {
    error = written.toString();
    return false;
  }
  return true;
}

std::string KeptRecords::journalLocked(const Report& report) {
  if (isJournalBroken_) return {};
  std::string problem;
  if (!journal_) problem = beginJournalLocked();
  if (problem.empty()) {
    if (auto written = platform::writeAll(journal_.get(), encodeRecord(report),
                                          (folder_ / journalName_).string());
        !written) {
      problem = written.toString();
    }
  }
  if (problem.empty()) return {};
  // Kept in memory from now on; at the end they go to a file of their own, if one can be made.
  isJournalBroken_ = true;
  const std::filesystem::path journal = journalName_.empty() ? folder_ : folder_ / journalName_;
  return "Unable to keep event records in " + journal.string() + ": " + problem +
         "; they wait in memory";
}

std::string KeptRecords::beginJournalLocked() {
  auto folder = platform::services::openKeptRecordsFolder(storeFolder_);
  if (!folder) return folder.status().toString();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%020lld-%010d-journal",
                static_cast<long long>(std::chrono::system_clock::now().time_since_epoch() /
                                       std::chrono::microseconds(1)),
                static_cast<int>(::getpid()));
  const std::string name = filePrefix() + stamp + kSuffix;
  const std::string begun = filePrefix() + stamp + kBeginSuffix;
  auto fd = folder->openFile(begun, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return fd.status().toString();
  // Named only once locked and begun: another process takes no journal of a live one, and finds
  // none half begun.
  std::string problem;
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    problem = std::string("lock: ") + std::strerror(errno);
  } else if (auto written = platform::writeAll(fd->get(), kMagic, (folder_ / begun).string());
             !written) {
    problem = written.toString();
  } else if (::renameat(folder->fd(), begun.c_str(), folder->fd(), name.c_str()) != 0) {
    problem = "rename " + begun + ": " + std::strerror(errno);
  }
  if (!problem.empty()) {
    (void)::unlinkat(folder->fd(), begun.c_str(), 0);  // holds no record
    return problem;
  }
  journal_ = std::move(*fd);
  journalName_ = name;
  return {};
}

void KeptRecords::closeJournalLocked(bool isRemoved) {
  if (!journal_) return;
  // Removed while still locked, so that no other process takes records that are in the log.
  if (isRemoved) {
    if (auto folder = platform::PrivateFolder::open(folder_)) {
      (void)::unlinkat(folder->fd(), journalName_.c_str(), 0);  // a leftover only repeats
    }
  }
  journal_ = platform::FileDescriptor();
  journalName_.clear();
}

std::size_t KeptRecords::finish() {
  {
    std::scoped_lock lock(mutex_);
    if (isFinished_) return 0;
    isFinished_ = true;
  }
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  sayUnsaid();
  std::vector<Report> left;
  {
    std::scoped_lock lock(mutex_);
    if (records_.empty()) return 0;
  }
  // One more try, unless the log refused the last one: the stop does not wait for it again.
  bool isRefusing;
  {
    std::scoped_lock lock(mutex_);
    isRefusing = isRefusing_;
  }
  if (!isRefusing && writeWaiting()) return 0;
  std::string journal;
  {
    std::scoped_lock lock(mutex_);
    left.swap(records_);
    if (!isJournalBroken_ && journal_) {
      // Every record left is in the journal: synced, it is the file for the next start.
      if (::fsync(journal_.get()) == 0) journal = (folder_ / journalName_).string();
      // Its name too.
      if (auto folder = platform::PrivateFolder::open(folder_)) (void)::fsync(folder->fd());
      closeJournalLocked(false);
    }
  }
  std::string error;
  if (!journal.empty()) {
    say(std::to_string(left.size()) + " event records wait in " + journal + " for the event log " +
        (storeFolder_ / logName_).string() +
        ", which takes no records now; they are written at the next start");
    return 0;
  }
  if (spill(left, error)) {
    say(std::to_string(left.size()) + " event records wait in " + folder_.string() +
        " for the event log " + (storeFolder_ / logName_).string() +
        ", which takes no records now; they are written at the next start");
    return 0;
  }
  {
    std::scoped_lock lock(mutex_);
    dropped_ += left.size();
  }
  say(std::to_string(left.size()) + " event records could not be written to the event log " +
      (storeFolder_ / logName_).string() + " nor kept in a file and are lost: " + error);
  return left.size();
}

}  // namespace brellix::logging
