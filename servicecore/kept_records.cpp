#include "servicecore/kept_records.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <system_error>
#include <utility>

#include "foundation/paths.h"
#include "platform/fail_point.h"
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
// Records the log refused for good: nothing reads them back.
constexpr char kRefusedSuffix[] = ".refused";
// Records that may be in the log twice already (their writing was cut off by two ends of
// processes): kept for someone to look at, never written a third time.
constexpr char kTwiceSuffix[] = ".unsure";
// Larger files are not ours: the bound of kept records times a generous record.
constexpr std::size_t kMaxFileBytes = 256u << 20;
// How long a log refuses a writer's records for its rights (5) before they are refused for good:
// the manager reads a service's rights again after a second, and a source an import or a setup
// leaves out for a moment is registered again soon after.
constexpr std::chrono::seconds kRightsGrace{30};

// How often the records of a file "<base>.kept" may be in the log already, said by its name:
// "<base>~1.kept", "<base>~2.kept". A process names a file one higher before it hands the
// records on (a rename, which needs no room) and names it back once it knows that none went in;
// so a record reaches the log at most twice, however many processes end while they write it.
constexpr char kHandedMark = '~';

std::string baseName(const std::string& name) {
  std::string base = name.substr(0, name.size() - std::strlen(kSuffix));
  if (base.size() >= 2 && base[base.size() - 2] == kHandedMark &&
      (base.back() == '1' || base.back() == '2')) {
    base.resize(base.size() - 2);
  }
  return base;
}

int handedCount(const std::string& name) {
  const std::string base = name.substr(0, name.size() - std::strlen(kSuffix));
  return base.size() > baseName(name).size() ? base.back() - '0' : 0;
}

std::string withHandedCount(const std::string& name, int count) {
  std::string out = baseName(name);
  if (count > 0) {
    out += kHandedMark;
    out += static_cast<char>('0' + count);
  }
  return out + kSuffix;
}

// Renames `from` to `to` in `folder` and syncs the folder, so that the next start finds the new
// name; the problem, or empty (the old name stands then).
std::string renameDurably(const platform::PrivateFolder& folder, const std::string& from,
                          const std::string& to) {
  if (const int failed = platform::failPointHit("journal.note"); failed != 0) {
    return "rename " + (folder.path() / from).string() + ": " + std::strerror(failed);
  }
  if (::renameat(folder.fd(), from.c_str(), folder.fd(), to.c_str()) != 0) {
    return "rename " + (folder.path() / from).string() + ": " + std::strerror(errno);
  }
  if (::fsync(folder.fd()) != 0) {
    const int error = errno;
    // Not noted for sure: named back, so that nothing is handed on on a note that may be lost.
    (void)::renameat(folder.fd(), to.c_str(), folder.fd(), from.c_str());
    return "fsync " + folder.path().string() + ": " + std::strerror(error);
  }
  return {};
}

// Whether a write that failed may still have stored a record: the connection to the service
// manager broke while a record was on its way.
bool mayHaveStored(const platform::Status& status) {
  return status.code() == platform::win32::kBrokenPipe;
}

std::string hex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// What makes the names of this process's files unique and sorts them oldest first: the time in
// microseconds, the process and a sequence of its own.
std::string fileStamp() {
  static std::atomic<std::uint32_t> sequence{0};
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%020lld-%010d-%06u",
                static_cast<long long>(std::chrono::system_clock::now().time_since_epoch() /
                                       std::chrono::microseconds(1)),
                static_cast<int>(::getpid()), sequence++ % 1000000);
  return stamp;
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

std::size_t KeptRecords::finishAll(const Lines& lines) {
  // Taken out: a writer made later gets a new object, which writes what these leave in files.
  std::map<std::string, std::shared_ptr<KeptRecords>> objects;
  {
    Registry& all = registry();
    std::scoped_lock lock(all.mutex);
    objects.swap(all.objects);
  }
  std::size_t lost = 0;
  for (auto& [key, object] : objects) lost += object->finish(lines);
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
            [](const auto& a, const auto& b) { return a.path.filename() < b.path.filename(); });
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
      files_.push_back({entry.path(), handedCount(name), false});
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
      lines = finishLines_;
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
    lines = lines_.empty() ? finishLines_ : lines_.back().second;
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

std::uint64_t KeptRecords::setAsideCount() const {
  std::scoped_lock lock(mutex_);
  return setAside_ + twice_;
}

bool KeptRecords::keep(Report report, const void* owner, const Lines& lines, bool mayBeStored) {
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
               (storeFolder_ / logName_).string() + " (" +
               (lastRefusal_.isOk() ? std::string("not written yet") : lastRefusal_.toString()) +
               "); further records are dropped until it takes them";
      }
    } else if (std::string problem;
               mayBeStored && (problem = keepMaybeStoredLocked(report)).empty()) {
      startThread();
    } else {
      if (!problem.empty()) {
        // A journal would count it as in the log nowhere yet: it waits in memory, and no record
        // after it goes to the journal, which must hold every record but the newest.
        line = "Unable to keep an event record that may be in the event log already in " +
               folder_.string() + ": " + problem + "; it waits in memory";
        isJournalBroken_ = true;
      }
      // On disk before the report returns, so that a process killed meanwhile leaves it to the
      // next start; not synced, as the thread writes it to the log soon in most cases.
      if (line.empty()) line = journalLocked(report);
      // Without its journal the record lives in memory only: kept and tried, but not answered
      // as safe.
      isKept = !isJournalBroken_;
      if (!isKept) ++unjournaled_;
      report.isKeptByWriter = isKept;
      records_.push_back(std::move(report));
      startThread();
    }
  }
  wake_.notify_all();
  if (isFinished) {
    std::string error;
    std::string name;
    const std::string handed = mayBeStored ? maybeStoredName() : std::string();
    if (!spill({report}, error, &name, handed)) {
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

bool KeptRecords::setAside(const std::vector<Report>& reports, const platform::Status& refusal,
                           const void* owner, const Lines& lines) {
  if (reports.empty()) return true;
  std::string problem;
  std::string file;
  std::uint64_t total = 0;
  {
    std::scoped_lock lock(mutex_);
    if (lines) {
      std::erase_if(lines_, [owner](const auto& entry) { return entry.first == owner; });
      lines_.emplace_back(owner, lines);
    }
    problem = setAsideLocked(reports);
    if (problem.empty()) {
      setAside_ += reports.size();
    } else {
      dropped_ += reports.size();
    }
    file = (folder_ / refusedName_).string();
    total = setAside_;
  }
  const std::string what = std::to_string(reports.size()) + " event records of \"" + source_ +
                           "\" (the first with event ID " +
                           std::to_string(reports.front().eventId) +
                           ") were refused for good by the event log " +
                           (storeFolder_ / logName_).string() + ": " + refusal.toString();
  if (problem.empty()) {
    say(what + "; they are set aside in " + file + ", and the records after them go on (" +
        std::to_string(total) + " set aside in this run)");
  } else {
    say(what + "; they could not be set aside and are lost: " + problem);
  }
  return problem.empty();
}

std::string KeptRecords::setAsideLocked(const std::vector<Report>& reports) {
  if (setAside_ + reports.size() > kMaxRecords) {
    return std::to_string(setAside_) + " records are set aside in this run, as many as may be";
  }
  if (const int error = platform::failPointHit("journal.aside"); error != 0) {
    return std::string("write: ") + std::strerror(error);
  }
  auto folder = platform::services::openKeptRecordsFolder(storeFolder_);
  if (!folder) return folder.status().toString();
  if (!refused_) {
    const std::string name = filePrefix() + fileStamp() + kRefusedSuffix;
    auto fd = folder->openFile(name, O_WRONLY | O_CREAT | O_EXCL | O_APPEND);
    if (!fd) return fd.status().toString();
    // Locked while this process appends to it: once renamed back into a journal to be written
    // again, no other process takes it before this one is done with it.
    (void)::flock(fd->get(), LOCK_EX | LOCK_NB);  // a new file of its own: nobody holds it
    if (auto written = platform::writeAll(fd->get(), kMagic, (folder_ / name).string()); !written) {
      (void)::unlinkat(folder->fd(), name.c_str(), 0);  // holds no record
      return written.toString();
    }
    refused_ = std::move(*fd);
    refusedName_ = name;
  }
  std::string bytes;
  for (const Report& report : reports) bytes += encodeRecord(report);
  const off_t end = ::lseek(refused_.get(), 0, SEEK_END);
  // Synced: the journal that held them goes once the records after them are in the log.
  if (auto written = platform::writeAll(refused_.get(), bytes, (folder_ / refusedName_).string());
      !written) {
    if (end >= 0) (void)!::ftruncate(refused_.get(), end);  // no record cut off in the middle
    return written.toString();
  }
  if (::fdatasync(refused_.get()) != 0) return std::string("fdatasync: ") + std::strerror(errno);
  (void)::fsync(folder->fd());  // its name, at its first record
  return {};
}

std::string KeptRecords::maybeStoredName() const {
  return withHandedCount(filePrefix() + fileStamp() + kSuffix, 1);
}

std::string KeptRecords::keepMaybeStoredLocked(const Report& report) {
  std::string error;
  std::string name;
  // Synced before it is named: the next start finds it whole, counted as in the log once.
  if (!spill({report}, error, &name, maybeStoredName())) return error;
  files_.push_back({folder_ / name, 1, false});
  return {};
}

bool KeptRecords::setJournalAsideLocked(std::vector<Report>& reports, std::string& line) {
  const std::string twice = baseName(journalName_) + kTwiceSuffix;
  auto folder = platform::PrivateFolder::open(folder_);
  if (!folder) {
    line = folder.status().toString();
    return false;
  }
  if (::renameat(folder->fd(), journalName_.c_str(), folder->fd(), twice.c_str()) != 0) {
    line = "rename " + (folder_ / journalName_).string() + ": " + std::strerror(errno);
    return false;
  }
  // The journal holds the batch but its newest records kept without it.
  const std::size_t journaled = reports.size() - std::min(unjournaled_, reports.size());
  reports.erase(reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(journaled));
  twice_ += journaled;
  line = std::to_string(journaled) + " event records of the journal " +
         (folder_ / journalName_).string() +
         " may be in the event log twice (the connection to the service manager broke while they "
         "were written) and are kept in " +
         (folder_ / twice).string() + " rather than written a third time";
  (void)closeJournalLocked(false);
  // What is left is in memory only, and stays there until it is written: a new journal must not
  // lack older records.
  unjournaled_ = reports.size();
  if (!reports.empty()) isJournalBroken_ = true;
  return true;
}

platform::Status KeptRecords::writeReports(std::vector<Report>& reports, std::size_t& stored) {
  stored = 0;
  auto opened = platform::services::openEventSource(storeFolder_, logName_, source_);
  if (!opened) {
    // A log that cannot be opened refuses no record in particular: they wait.
    const platform::Status& why = opened.status();
    if (platform::services::isRefusedForGood(why) || platform::services::isRefusedForRights(why)) {
      return platform::Status::error(platform::win32::kWriteFault, why.message());
    }
    return why;
  }
  return (*opened)->reportBatch(reports, &stored).status();
}

platform::Status KeptRecords::writeFront(std::vector<Report>& reports, std::size_t count,
                                         std::size_t& stored) {
  if (count >= reports.size()) return writeReports(reports, stored);
  std::vector<Report> front(std::make_move_iterator(reports.begin()),
                            std::make_move_iterator(reports.begin() + count));
  platform::Status status = writeReports(front, stored);
  // The write hands the texts back: the records stay whole for the next try.
  std::move(front.begin(), front.end(), reports.begin());
  return status;
}

bool KeptRecords::writeInOrder(std::vector<Report>& reports, platform::Status& status) {
  std::vector<Report> refused;
  platform::Status refusal;
  // A relay stops at the record it refuses; a log refuses a batch whole, so the record it will
  // never take is searched for: the first alone (what a relay refused), then halves.
  std::size_t count = reports.size();
  bool isSearching = false;
  bool isDone = true;
  while (!reports.empty()) {
    std::size_t stored = 0;
    status = writeFront(reports, count, stored);
    reports.erase(reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(stored));
    if (status.isOk()) {
      {
        std::scoped_lock lock(mutex_);
        rightsRefusedSince_.reset();
      }
      // While searching, the record is in what is left.
      count = isSearching ? (reports.size() + 1) / 2 : reports.size();
      continue;
    }
    if (platform::services::isRefusedForRights(status)) {
      // A refusal of the writer, not of a record: it may pass once the rights are read again,
      // so the records wait a while; then all of them are refused alike.
      const auto now = std::chrono::steady_clock::now();
      bool isWaiting;
      {
        std::scoped_lock lock(mutex_);
        if (!rightsRefusedSince_) rightsRefusedSince_ = now;
        isWaiting = now - *rightsRefusedSince_ < kRightsGrace;
      }
      if (isWaiting) {
        isDone = false;
        break;
      }
      if (refused.empty()) refusal = status;
      std::move(reports.begin(), reports.end(), std::back_inserter(refused));
      reports.clear();
      break;
    }
    if (!platform::services::isRefusedForGood(status)) {
      isDone = false;
      break;
    }
    if (stored > 0 || count == 1) {
      if (refused.empty()) refusal = status;
      refused.push_back(std::move(reports.front()));
      reports.erase(reports.begin());
      isSearching = false;
      count = reports.size();
    } else if (!isSearching) {
      isSearching = true;
      count = 1;
    } else {
      count = (count + 1) / 2;
    }
  }
  (void)setAside(refused, refusal, nullptr, nullptr);  // what it could not keep is counted
  if (isDone) status = platform::Status::ok();
  return isDone;
}

bool KeptRecords::writeFiles(platform::Status& status) {
  for (;;) {
    KeptFile file;
    {
      std::scoped_lock lock(mutex_);
      if (files_.empty()) return true;
      file = files_.front();
    }
    const bool isDone = writeFile(file, status);
    // Said now, not after the files that follow: a process may end before it gets there.
    sayUnsaid();
    std::scoped_lock lock(mutex_);
    if (!isDone) {
      files_.front() = file;  // its name as it is now
      return false;
    }
    files_.erase(files_.begin());
  }
}

bool KeptRecords::writeFile(KeptFile& kept, platform::Status& status) {
  const std::filesystem::path file = kept.path;
  std::string name = file.filename().string();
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
  ssize_t got = 0;
  int readError = platform::failPointHit("journal.take");
  while (readError == 0 && (got = ::read(fd->get(), chunk, sizeof chunk)) > 0 &&
         bytes.size() < kMaxFileBytes) {
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  if (got < 0) readError = errno;
  if (readError != 0) {
    say("Unable to use the file of kept event records " + file.string() +
        ": read: " + std::strerror(readError));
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
  // Without room for a copy of the unreadable rest, the whole file is kept in its place once its
  // records are written: a full disk holds back none of them.
  bool isKeptWhole = false;
  if (rest > 0) {
    // Set aside before its records go in, so that a refusal or a kill repeats the same.
    if (auto kept = platform::writeFileAtomically(*folder, aside,
                                                  std::string_view(bytes).substr(decoded.end));
        !kept) {
      isKeptWhole = true;
      say("Unable to set the unreadable rest of the file of kept event records " + file.string() +
          " aside: " + kept.toString() + "; the whole file is kept as " +
          (file.parent_path() / aside).string() + " once its records are written");
    }
  }
  const std::size_t all = decoded.reports.size();
  if (kept.handed >= 2 && all > 0) {
    // Two processes ended while they wrote these records: they may be in the log twice.
    const std::string twice = baseName(name) + kTwiceSuffix;
    if (::renameat(folder->fd(), name.c_str(), folder->fd(), twice.c_str()) != 0) {
      say("Unable to set aside the file of kept event records " + file.string() +
          ", whose writing was cut off twice: rename: " + std::strerror(errno) +
          "; it is left for a later start");
      return true;
    }
    {
      std::scoped_lock lock(mutex_);
      twice_ += all;
    }
    say(std::to_string(all) + " event records of " + file.string() +
        " were being written to the event log when a process ended, twice: they may be in the "
        "event log twice and are kept in " +
        (file.parent_path() / twice).string() + " rather than written a third time");
    return true;
  }
  if (!decoded.reports.empty()) {
    for (Report& report : decoded.reports) report.isKeptByWriter = true;
    if (!kept.isHanded) {
      // Noted before any record goes: a process that ends from here on leaves a file that says
      // its records may be in the log once more.
      const std::string handed = withHandedCount(name, kept.handed + 1);
      if (std::string problem = renameDurably(*folder, name, handed); !problem.empty()) {
        say("Unable to note that the event records of " + file.string() + " are being written (" +
            problem +
            "); the file is left for a later start, so that no record of it is written more "
            "than twice");
        return true;
      }
      name = handed;
      kept.path = file.parent_path() / name;
      kept.isHanded = true;
    }
    const auto unhand = [&] {
      const std::string back = withHandedCount(name, kept.handed);
      if (::renameat(folder->fd(), name.c_str(), folder->fd(), back.c_str()) == 0) {
        kept.path = file.parent_path() / back;
        kept.isHanded = false;
      }  // else it stays named higher: a crash then sets it aside a start early, nothing more
    };
    if (!writeInOrder(decoded.reports, status)) {
      // What went in leaves the file, so that neither a retry nor a kill repeats it; the rest
      // takes its place in one rename.
      bool isRest = true;
      if (decoded.reports.size() < all) {
        if (auto rest = platform::writeFileAtomically(*folder, name, encode(decoded.reports));
            !rest) {
          isRest = false;
          say("Unable to drop the " + std::to_string(all - decoded.reports.size()) +
              " event records written from the file of kept event records " + file.string() + ": " +
              rest.toString() + "; they are written again with the rest");
        }
      }
      // None of what is left went in, unless the manager went while one was on its way, or what
      // went in could not leave the file: then its name, one higher, counts that copy.
      if (isRest && !mayHaveStored(status)) {
        unhand();
      } else {
        kept.handed = handedCount(name);
        kept.isHanded = false;
      }
      return false;
    }
  }
  if (isKeptWhole) {
    if (::renameat(folder->fd(), name.c_str(), folder->fd(), aside.c_str()) != 0) {
      say("Unable to keep the file of kept event records " + kept.path.string() + " as " + aside +
          ", which is written: " + std::strerror(errno));
    }
    return true;
  }
  const int removeError = platform::failPointHit("journal.remove");
  if (removeError != 0 || ::unlinkat(folder->fd(), name.c_str(), 0) != 0) {
    say("Unable to remove the file of kept event records " + kept.path.string() +
        ", which is written: " + std::strerror(removeError != 0 ? removeError : errno));
  }
  if (rest > 0) {
    say(std::to_string(all) + " event records of " + file.string() + " were written; the " +
        std::to_string(rest) + " bytes after them (from byte " + std::to_string(decoded.end) +
        ") could not be read and are kept as " + aside);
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
  std::size_t taken = 0;
  std::string unremoved;
  if (isWritten) {
    {
      std::scoped_lock lock(mutex_);
      batch.swap(records_);
      inFlight_ = batch.size();
    }
    std::string problem;
    std::string aside;
    if (!batch.empty()) {
      std::scoped_lock lock(mutex_);
      // Its name says its records may be in the log twice already: never written a third time.
      if (journal_ && journalCopies_ >= 2 && !setJournalAsideLocked(batch, aside)) {
        problem = "unable to set aside the journal that may be in the event log twice: " + aside;
        aside.clear();
      }
      if (problem.empty()) problem = handJournalLocked();
      if (!problem.empty()) {
        // Handed on without a note, they could be written once more after every crash.
        outcome = platform::Status::error(platform::win32::kWriteFault, problem);
        isWritten = false;
        if (std::exchange(isNoteFailureSaid_, true)) problem.clear();
      } else {
        isNoteFailureSaid_ = false;
      }
    }
    taken = batch.size();
    if (!aside.empty()) say(aside);
    if (!problem.empty()) {
      say("Unable to note in " + folder_.string() + " that kept event records are being written: " +
          problem + "; they wait until it can be noted");
    }
    if (!batch.empty() && isWritten) isWritten = writeInOrder(batch, outcome);
    taken -= batch.size();
  }
  {
    std::scoped_lock lock(mutex_);
    isRefusing_ = !isWritten;
    if (!isWritten) {
      lastRefusal_ = outcome;
      records_.insert(records_.begin(), std::make_move_iterator(batch.begin()),
                      std::make_move_iterator(batch.end()));
    } else {
      droppedUnsaid = std::exchange(droppedUnsaid_, 0);
    }
    // None of what is left went in, unless the manager went while one was on its way.
    const bool isLeftUnwritten = isWritten || !mayHaveStored(outcome);
    if (records_.empty()) {
      // Every record of the journal is in the log (or set aside) now; a journal that failed is
      // tried anew.
      if (isWritten) {
        unremoved = closeJournalLocked(true);
        isJournalBroken_ = false;
      }
    } else {
      bool isRenewed = false;
      if (taken > 0) {
        unjournaled_ = std::min(unjournaled_, records_.size());
        isRenewed = renewJournalLocked();
      }
      if (isLeftUnwritten && (taken == 0 || isRenewed)) {
        unhandJournalLocked();
      } else if (journal_) {
        // It holds records that may be in the log now: its name, one higher, counts that copy.
        journalCopies_ = handedCount(journalName_);
      }
    }
    inFlight_ = 0;
    isWriting_ = false;
  }
  wake_.notify_all();
  if (!unremoved.empty()) say(unremoved);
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

bool KeptRecords::spill(const std::vector<Report>& reports, std::string& error, std::string* name,
                        const std::string& replacing) {
  if (const int failed = platform::failPointHit("journal.spill"); failed != 0) {
    error = std::string("write: ") + std::strerror(failed);
    return false;
  }
  auto folder = platform::services::openKeptRecordsFolder(storeFolder_);
  if (!folder) {
    error = folder.status().toString();
    return false;
  }
  const std::string file = replacing.empty() ? filePrefix() + fileStamp() + kSuffix : replacing;
  // Synced before it is named: a file of that name holds every record.
  if (auto written = platform::writeFileAtomically(*folder, file, encode(reports)); !written) {
    error = written.toString();
    return false;
  }
  if (name != nullptr) *name = file;
  return true;
}

std::string KeptRecords::journalLocked(const Report& report) {
  if (isJournalBroken_) return {};
  std::string problem;
  if (!journal_) problem = beginJournalLocked();
  if (problem.empty()) {
    const std::string bytes = encodeRecord(report);
    const int failed = platform::failPointHit("journal.append");
    if (failed != 0) {
      problem = (folder_ / journalName_).string() + ": write: " + std::strerror(failed);
    } else if (auto written =
                   platform::writeAll(journal_.get(), bytes, (folder_ / journalName_).string());
               !written) {
      problem = written.toString();
      // A record cut off would make the rest unreadable to the next start.
      (void)!::ftruncate(journal_.get(), static_cast<off_t>(journalBytes_));
    } else {
      journalBytes_ += bytes.size();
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
  if (const int failed = platform::failPointHit("journal.begin"); failed != 0) {
    return std::string("begin a journal: ") + std::strerror(failed);
  }
  auto folder = platform::services::openKeptRecordsFolder(storeFolder_);
  if (!folder) return folder.status().toString();
  const std::string stamp = fileStamp() + "-journal";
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
  journalBytes_ = std::strlen(kMagic);
  journalCopies_ = 0;
  return {};
}

std::string KeptRecords::closeJournalLocked(bool isRemoved) {
  if (!journal_) return {};
  // Removed while still locked, so that no other process takes records that are in the log.
  std::string line;
  if (isRemoved) {
    if (std::string problem = removeFileLocked(journalName_); !problem.empty()) {
      // Its name counts the copy in the log: the next start writes them once more, no more.
      line = "Unable to remove the journal of kept event records " +
             (folder_ / journalName_).string() + ", which is written: " + problem +
             "; the next start writes its records once more";
    }
  }
  journal_ = platform::FileDescriptor();
  journalName_.clear();
  journalBytes_ = 0;
  journalCopies_ = 0;
  unjournaled_ = 0;
  return line;
}

std::string KeptRecords::removeFileLocked(const std::string& name) {
  if (const int failed = platform::failPointHit("journal.remove"); failed != 0) {
    return std::string("unlink: ") + std::strerror(failed);
  }
  auto folder = platform::PrivateFolder::open(folder_);
  if (!folder) return folder.status().toString();
  if (::unlinkat(folder->fd(), name.c_str(), 0) != 0) {
    return std::string("unlink: ") + std::strerror(errno);
  }
  return {};
}

bool KeptRecords::renewJournalLocked() {
  if (!journal_ || isJournalBroken_) return false;
  auto folder = platform::PrivateFolder::open(folder_);
  if (!folder) return false;
  // The new journal is whole and locked before it takes the old one's name in one rename: a kill
  // leaves the one or the other, never both, and no other process takes it meanwhile.
  const std::string begun = filePrefix() + fileStamp() + "-journal" + kBeginSuffix;
  auto fd = folder->openFile(begun, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return false;
  std::string bytes(kMagic);
  for (const Report& report : records_) bytes += encodeRecord(report);
  bool isWritten = false;
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0 && platform::failPointHit("journal.append") == 0 &&
      platform::writeAll(fd->get(), bytes, (folder_ / begun).string()) &&
      ::renameat(folder->fd(), begun.c_str(), folder->fd(), journalName_.c_str()) == 0) {
    isWritten = true;
  }
  if (!isWritten) {
    // The old one goes on: it holds these records too, and some the log has, which its name
    // counts.
    (void)::unlinkat(folder->fd(), begun.c_str(), 0);  // holds nothing the old one lacks
    return false;
  }
  journal_ = std::move(*fd);  // the old one's lock goes with it
  journalBytes_ = bytes.size();
  journalCopies_ = 0;  // holds none of what went in
  unjournaled_ = 0;
  for (Report& report : records_) report.isKeptByWriter = true;
  return true;
}

std::string KeptRecords::handJournalLocked() {
  if (!journal_ || handedCount(journalName_) > journalCopies_) return {};
  auto folder = platform::PrivateFolder::open(folder_);
  if (!folder) return folder.status().toString();
  const std::string handed = withHandedCount(journalName_, journalCopies_ + 1);
  if (std::string problem = renameDurably(*folder, journalName_, handed); !problem.empty()) {
    return problem;
  }
  journalName_ = handed;
  return {};
}

void KeptRecords::unhandJournalLocked() {
  if (!journal_ || handedCount(journalName_) <= journalCopies_) return;
  auto folder = platform::PrivateFolder::open(folder_);
  if (!folder) return;  // named higher, a crash sets it aside a start early, nothing more
  const std::string back = withHandedCount(journalName_, journalCopies_);
  if (::renameat(folder->fd(), journalName_.c_str(), folder->fd(), back.c_str()) == 0) {
    journalName_ = back;
  }
}

std::size_t KeptRecords::finish(const Lines& lines) {
  {
    std::scoped_lock lock(mutex_);
    if (isFinished_) return 0;
    isFinished_ = true;
    finishLines_ = lines;
  }
  // The owner's lines serve this finish only: the owner may go once it has returned.
  struct Forget {
    KeptRecords& self;
    ~Forget() {
      std::scoped_lock lock(self.mutex_);
      self.finishLines_ = nullptr;
    }
  } forget{*this};
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  sayUnsaid();
  const auto lost = [this] {
    std::scoped_lock lock(mutex_);
    return static_cast<std::size_t>(dropped_);
  };
  {
    std::scoped_lock lock(mutex_);
    if (records_.empty()) return static_cast<std::size_t>(dropped_);
  }
  // One more try, unless the log refused the last one: the stop does not wait for it again.
  bool isRefusing;
  {
    std::scoped_lock lock(mutex_);
    isRefusing = isRefusing_;
  }
  if (!isRefusing && writeWaiting()) return lost();
  std::vector<Report> left;
  std::string journal;
  std::string reason;
  std::size_t outsideJournal = 0;
  {
    std::scoped_lock lock(mutex_);
    left.swap(records_);
    reason = lastRefusal_.isOk() ? std::string("it took no records") : lastRefusal_.toString();
    if (!isJournalBroken_ && journal_) {
      // Every record left is in the journal: synced, it is the file for the next start.
      const int failed = platform::failPointHit("journal.sync");
      if (failed == 0 && ::fsync(journal_.get()) == 0) {
        journal = (folder_ / journalName_).string();
        // Its name too.
        if (auto folder = platform::PrivateFolder::open(folder_)) (void)::fsync(folder->fd());
        closeJournalLocked(false);
      }
    }
    outsideJournal = journal_ ? std::min(unjournaled_, left.size()) : left.size();
  }
  const std::string log = (storeFolder_ / logName_).string();
  if (!journal.empty()) {
    say(std::to_string(left.size()) + " event records wait in " + journal + " for the event log " +
        log + " (" + reason + "); they are written at the next start");
    return lost();
  }
  std::string error;
  std::string file;
  std::string replacing;
  {
    std::scoped_lock lock(mutex_);
    replacing = journal_ ? journalName_ : std::string();
  }
  // In the journal's place: it holds all the journal held that is not in the log, and a kill
  // leaves the one or the other.
  if (spill(left, error, &file, replacing)) {
    std::scoped_lock lock(mutex_);
    closeJournalLocked(false);
  }
  if (!file.empty()) {
    say(std::to_string(left.size()) + " event records wait in " + (folder_ / file).string() +
        " for the event log " + log + " (" + reason + "); they are written at the next start");
    return lost();
  }
  {
    std::scoped_lock lock(mutex_);
    dropped_ += outsideJournal;
    // What the journal holds waits there for the next start.
    closeJournalLocked(false);
  }
  say(std::to_string(outsideJournal) + " event records could not be written to the event log " +
      log + " nor kept in a file and are lost: " + error +
      (outsideJournal < left.size()
           ? "; the other " + std::to_string(left.size() - outsideJournal) + " wait in its journal"
           : std::string()));
  return lost();
}

}  // namespace brellix::logging
