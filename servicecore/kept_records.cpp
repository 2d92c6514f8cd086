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
#include <set>
#include <system_error>
#include <utility>

#include "foundation/paths.h"
#include "platform/fail_point.h"
#include "platform/file_io.h"
#include "platform/private_folder.h"
#include "platform/services/event_relay.h"
#include "platform/shell_word.h"
#include "servicecore/kept_records_file.h"
#include "servicecore/logging_file.h"

namespace brellix::logging {
namespace {

namespace el = platform::eventlog;

// Where earlier versions kept the files of every account, read for the files of this one.
constexpr char kOldFolderName[] = "kept_event_records";
constexpr char kSuffix[] = ".kept";
constexpr char kJournalSuffix[] = "-journal.kept";
// A journal while it is begun: it gets its name once locked and whole.
constexpr char kBeginSuffix[] = ".kept.begin";
constexpr char kUnreadableSuffix[] = ".unreadable";
// Records the log refused for good: nothing reads them back.
constexpr char kRefusedSuffix[] = ".refused";
// How long a log refuses a writer's records for its rights (5) before they are refused for good:
// the manager reads a service's rights again after a second, and a source an import or a setup
// leaves out for a moment is registered again soon after.
constexpr std::chrono::seconds kRightsGrace{30};

// Earlier versions named a file "<base>~1.kept" or "<base>~2.kept" while they handed its records
// to the log: they may be there already.
bool isNamedAsHanded(const std::string& name) {
  const std::string base = name.substr(0, name.size() - std::strlen(kSuffix));
  return base.size() >= 2 && base[base.size() - 2] == '~' &&
         (base.back() == '1' || base.back() == '2');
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

// Appends the frames `bytes` to a file of `salt` that ends at `end`, which is then given `given`
// records; the problem, or empty. A failed append is cut off again, so that the file stays as it
// was (a frame cut off would cost nothing but its bytes).
std::string appendFrames(int fd, const std::string& bytes, std::uint64_t end, std::uint64_t salt,
                         std::uint64_t given, const std::string& path) {
  if (auto written =
          platform::writeAllAt(fd, bytes.data(), bytes.size(), static_cast<off_t>(end), path);
      !written) {
    (void)!::ftruncate(fd, static_cast<off_t>(end));  // as it was, when that can be done
    return written.toString();
  }
  // The count in the head tells a reader a cut tail; a head that kept the old count costs
  // nothing, as the frames tell the rest.
  const std::string head = kept_file::head(salt, given);
  (void)platform::writeAllAt(fd, head.data(), head.size(), 0, path);
  return {};
}

// A record kept here without an identity gets one now.
void identify(KeptRecords::Report& report) {
  if (!report.identity.isSet()) report.identity = el::RecordIdentity::next();
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<KeptRecords>> objects;
  // Finished, with losses on disk until the owner's stop counted them (forgetCountedLosses).
  std::vector<std::shared_ptr<KeptRecords>> finished;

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

// Reads the file `fd` from where it stands, up to the largest file of kept records and a chunk
// more: 0 or an errno value; `isLarger` when it holds more than that largest file.
int readWhole(int fd, std::string& bytes, bool& isLarger) {
  char chunk[65536];
  ssize_t got = 0;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0 && bytes.size() < kept_file::kMaxFileBytes) {
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  isLarger = got > 0;
  return got < 0 ? errno : 0;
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
  Registry& all = registry();
  std::scoped_lock lock(all.mutex);
  for (auto& [key, object] : objects) all.finished.push_back(std::move(object));
  return lost;
}

KeptRecords::KeptRecords(std::filesystem::path storeFolder, std::string logName, std::string source)
    : storeFolder_(std::move(storeFolder)),
      logName_(std::move(logName)),
      source_(std::move(source)),
      folder_(platform::services::keptRecordsFolder(storeFolder_, ::geteuid())),
      losses_(folder_, filePrefix() + "losses") {
  // What ended processes lost and no stop counted: said (where not said) and counted first.
  takeLossesLeft();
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

void KeptRecords::say(const std::string& line, const std::string& lossEntry) {
  Lines lines;
  {
    std::scoped_lock lock(mutex_);
    if (lines_.empty()) {
      // Said once a writer with a text log comes, or at the end.
      if (!isFinished_) {
        unsaid_.emplace_back(line, lossEntry);
        return;
      }
      lines = finishLines_;
    } else {
      lines = lines_.back().second;
    }
  }
  sayThrough(lines, line, lossEntry);
}

void KeptRecords::sayUnsaid() {
  std::vector<std::pair<std::string, std::string>> unsaid;
  Lines lines;
  {
    std::scoped_lock lock(mutex_);
    if (unsaid_.empty() || (lines_.empty() && !isFinished_)) return;
    unsaid.swap(unsaid_);
    lines = lines_.empty() ? finishLines_ : lines_.back().second;
  }
  for (const auto& [line, lossEntry] : unsaid) sayThrough(lines, line, lossEntry);
}

void KeptRecords::sayThrough(const Lines& lines, const std::string& line,
                             const std::string& lossEntry) {
  std::optional<std::pair<std::string, std::chrono::system_clock::time_point>> lookFor;
  if (!lossEntry.empty()) {
    std::scoped_lock lock(mutex_);
    if (auto node = lookFirst_.extract(lossEntry)) lookFor = std::move(node.mapped());
  }
  // Killed after its line was in the text log and before the entry was marked said: said once.
  if (lookFor && lines.textLog != nullptr &&
      lines.textLog->holdsLine(lookFor->first, lookFor->second)) {
    losses_.said(lossEntry);
    return;
  }
  bool isIn = true;
  if (!lossEntry.empty() && lines.textLog != nullptr) {
    // In the file, synced, before its entry is marked said; one the file did not take stays
    // unsaid, for the next start to say.
    isIn = lines.textLog->logNow(lines.component, 1, line);
  } else if (lines) {
    lines(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  if (!lossEntry.empty() && isIn) losses_.said(lossEntry);
}

void KeptRecords::takeLossesLeft() {
  std::vector<std::string> problems;
  const auto left = losses_.takeLeft(&problems);
  std::uint64_t total = 0;
  for (const auto& [entry, loss] : left) {
    total += loss.count;
    if (!loss.isSaid) {
      {
        std::scoped_lock lock(mutex_);
        lookFirst_[entry] = {loss.line, loss.noted};
      }
      say(loss.line + loss.saidLater("process"), entry);
    }
  }
  for (const std::string& problem : problems) say(problem);
  if (total == 0) return;
  {
    std::scoped_lock lock(mutex_);
    dropped_ += total;
  }
  say(std::to_string(total) + " event records of \"" + source_ +
      "\" that a process which ended before its stop lost (said in the text log) are counted "
      "among this process's lost records");
}

void KeptRecords::forgetCountedLosses() {
  std::vector<std::shared_ptr<KeptRecords>> finished;
  {
    Registry& all = registry();
    std::scoped_lock lock(all.mutex);
    finished.swap(all.finished);
  }
  for (const auto& object : finished) object->losses_.forget();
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
  return records_.size();
}

std::uint64_t KeptRecords::dropped() const {
  std::scoped_lock lock(mutex_);
  return dropped_;
}

std::uint64_t KeptRecords::setAsideCount() const {
  std::scoped_lock lock(mutex_);
  return setAside_;
}

void KeptRecords::noteWritten() {
  std::scoped_lock lock(mutex_);
  rightsRefusedSince_.reset();
}

void KeptRecords::countUnwritten(const platform::Status& why) {
  std::scoped_lock lock(mutex_);
  ++dropped_;
  ++unwritten_;
  lastUnwritten_ = why;
}

bool KeptRecords::keep(Report report, const void* owner, const Lines& lines) {
  if (report.timeGenerated == 0) report.timeGenerated = std::time(nullptr);
  identify(report);
  std::string line;
  std::string mended;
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
    } else if (records_.size() >= kMaxRecords) {
      isKept = false;
      ++dropped_;
      // Said at the first drop; the count follows once the log takes records again.
      if (droppedUnsaid_++ == 0) {
        line = std::to_string(kMaxRecords) + " records wait for the event log " +
               (storeFolder_ / logName_).string() + " (" +
               (lastRefusal_.isOk() ? std::string("not written yet") : lastRefusal_.toString()) +
               "); further records are dropped until it takes them";
      }
    } else {
      // A journal that failed is tried again first, so that this record goes on disk with the
      // ones that waited in memory.
      mended = mendJournalLocked(false);
      // On disk before the report returns, so that a process killed meanwhile leaves it to the
      // next start; not synced, as the thread writes it to the log soon in most cases.
      records_.push_back(std::move(report));
      line = journalLocked();
      // Without its journal the record lives in memory only: kept and tried, but not answered
      // as safe.
      isKept = !isJournalBroken_;
      records_.back().isKeptByWriter = isKept;
      startThread();
    }
  }
  wake_.notify_all();
  if (isFinished) {
    std::string error;
    const std::uint64_t salt = kept_file::newSalt();
    if (!spill({report}, newFileName(salt, kSuffix), salt, error)) {
      isKept = false;
      {
        std::scoped_lock lock(mutex_);
        ++dropped_;
      }
      line = "An event record could not be written to the event log " +
             (storeFolder_ / logName_).string() + " nor kept in a file and is lost: " + error;
    }
  }
  if (!mended.empty()) say(mended);
  if (!line.empty()) say(line);
  return isKept;
}

bool KeptRecords::setAside(std::vector<Report> reports, const platform::Status& refusal,
                           const void* owner, const Lines& lines) {
  if (reports.empty()) return true;
  for (Report& report : reports) identify(report);
  std::vector<std::pair<std::string, std::string>> said;
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  {
    std::scoped_lock lock(mutex_);
    if (lines) {
      std::erase_if(lines_, [owner](const auto& entry) { return entry.first == owner; });
      lines_.emplace_back(owner, lines);
    }
    before = setAside_;
    std::optional<PendingLoss> none;
    setAsideLocked(reports, refusal, {}, UnsaidLosses::Subject::Unchanged, none, said);
    after = setAside_;
  }
  for (const auto& [line, entry] : said) say(line, entry);
  return after > before;
}

void KeptRecords::setAsideLocked(const std::vector<Report>& refused,
                                 const platform::Status& refusal, const std::string& holder,
                                 UnsaidLosses::Subject kind, std::optional<PendingLoss>& pending,
                                 std::vector<std::pair<std::string, std::string>>& lines) {
  if (refused.empty()) return;
  const std::string problem = appendRefusedLocked(refused);
  const std::string what = std::to_string(refused.size()) + " event records of \"" + source_ +
                           "\" (the first with event ID " +
                           std::to_string(refused.front().eventId) +
                           ") were refused for good by the event log " +
                           (storeFolder_ / logName_).string() + ": " + refusal.toString();
  if (problem.empty()) {
    setAside_ += refused.size();
    lines.emplace_back(what + "; they are set aside in " +
                           platform::shellQuoted((folder_ / refusedName_).string()) +
                           ", and the records after them go on (" + std::to_string(setAside_) +
                           " set aside in this run)",
                       std::string());
    return;
  }
  const std::string line = what + "; they could not be set aside and are lost: " + problem;
  if (!holder.empty()) {
    // On disk before the step that takes them out of their file (written anew without them, or
    // removed), and counted only by that step: a kill before it leaves them in the file, for the
    // next start to count once; after it, the entry counts them.
    std::string entry;
    auto noted = losses_.note(holder, {refused.size(), line, false}, entry, kind);
    if (noted) {
      pending = PendingLoss{entry, refused.size(), line,
                            what + "; they could not be set aside (" + problem + ") and stay in " +
                                platform::shellQuoted((folder_ / holder).string()) +
                                ", which is written again"};
      return;
    }
    lines.emplace_back("Unable to note on disk the loss of the " + std::to_string(refused.size()) +
                           " event records refused for good: " + noted.toString() +
                           "; a kill before the stop takes its count along",
                       std::string());
  }
  dropped_ += refused.size();
  lines.emplace_back(line, std::string());
}

void KeptRecords::endLossLocked(PendingLoss pending, bool isTaken,
                                std::vector<std::pair<std::string, std::string>>& lines) {
  if (isTaken) {
    dropped_ += pending.count;
    // A kill from here on leaves the loss for the next start to say and count.
    (void)platform::failPointHit("journal.lost");  // only a kill does anything here
    lines.emplace_back(std::move(pending.line), std::move(pending.entry));
    return;
  }
  // The file keeps them: the next start reads them again and counts them then.
  losses_.drop(pending.entry);
  lines.emplace_back(std::move(pending.unTaken), std::string());
}

void KeptRecords::endJournalLossesLocked(bool isTaken) {
  // Said by the thread, a writer's next look or the finish (sayUnsaid).
  for (PendingLoss& pending : journalLosses_) endLossLocked(std::move(pending), isTaken, unsaid_);
  journalLosses_.clear();
}

std::string KeptRecords::appendRefusedLocked(const std::vector<Report>& reports) {
  if (setAside_ + reports.size() > kMaxRecords) {
    return std::to_string(setAside_) + " records are set aside in this run, as many as may be";
  }
  if (const int error = platform::failPointHit("journal.aside"); error != 0) {
    return std::string("write: ") + std::strerror(error);
  }
  auto folder = platform::services::openKeptRecordsFolder(storeFolder_);
  if (!folder) return folder.status().toString();
  if (!refused_) {
    const std::uint64_t salt = kept_file::newSalt();
    const std::string name = newFileName(salt, kRefusedSuffix);
    auto fd = folder->openFile(name, O_WRONLY | O_CREAT | O_EXCL);
    if (!fd) return fd.status().toString();
    // Locked while this process appends to it: once renamed back into a journal to be written
    // again, no other process takes it before this one is done with it.
    (void)::flock(fd->get(), LOCK_EX | LOCK_NB);  // a new file of its own: nobody holds it
    const std::string head = kept_file::head(salt, 0);
    if (auto written = platform::writeAll(fd->get(), head, (folder_ / name).string()); !written) {
      (void)::unlinkat(folder->fd(), name.c_str(), 0);  // holds no record
      return written.toString();
    }
    refused_ = std::move(*fd);
    refusedName_ = name;
    refusedSalt_ = salt;
    refusedBytes_ = head.size();
    refusedGiven_ = 0;
  }
  std::string bytes;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    bytes += kept_file::frame(refusedSalt_, refusedGiven_ + i, reports[i]);
  }
  const std::string path = (folder_ / refusedName_).string();
  // Synced: the journal that held them goes once the records after them are in the log.
  if (std::string problem = appendFrames(refused_.get(), bytes, refusedBytes_, refusedSalt_,
                                         refusedGiven_ + reports.size(), path);
      !problem.empty()) {
    return problem;
  }
  refusedBytes_ += bytes.size();
  refusedGiven_ += reports.size();
  if (::fdatasync(refused_.get()) != 0) return std::string("fdatasync: ") + std::strerror(errno);
  (void)::fsync(folder->fd());  // its name, at its first record
  return {};
}

platform::Status KeptRecords::writeReports(std::vector<Report>& reports, std::size_t& stored,
                                           std::size_t& held) {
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
  platform::Status status = (*opened)->reportBatch(reports, &stored).status();
  for (std::size_t i = 0; i < stored && i < reports.size(); ++i) {
    if (reports[i].isAnsweredAsStored) ++held;
  }
  return status;
}

platform::Status KeptRecords::writeFront(std::vector<Report>& reports, std::size_t count,
                                         std::size_t& stored, std::size_t& held) {
  if (count >= reports.size()) return writeReports(reports, stored, held);
  std::vector<Report> front(std::make_move_iterator(reports.begin()),
                            std::make_move_iterator(reports.begin() + count));
  platform::Status status = writeReports(front, stored, held);
  // The write hands the texts back: the records stay whole for the next try.
  std::move(front.begin(), front.end(), reports.begin());
  return status;
}

bool KeptRecords::writeInOrder(std::vector<Report>& reports, platform::Status& status,
                               std::size_t& held, std::vector<Report>& refused,
                               platform::Status& refusal) {
  held = 0;
  // A relay stops at the record it refuses; a log refuses a batch whole, so the record it will
  // never take is searched for: the first alone (what a relay refused), then halves.
  std::size_t count = reports.size();
  bool isSearching = false;
  bool isDone = true;
  while (!reports.empty()) {
    std::size_t stored = 0;
    status = writeFront(reports, count, stored, held);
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
      {
        // Those records waited their time: a record refused later waits as long.
        std::scoped_lock lock(mutex_);
        rightsRefusedSince_.reset();
      }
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
  if (isDone) status = platform::Status::ok();
  return isDone;
}

void KeptRecords::joinPieces() {
  std::vector<std::filesystem::path> files;
  {
    std::scoped_lock lock(mutex_);
    if (std::exchange(arePiecesJoined_, true)) return;
    for (const auto& file : files_) {
      if (file.parent_path() == folder_) files.push_back(file);
    }
  }
  if (files.size() < 2) return;
  auto folder = platform::PrivateFolder::open(folder_);
  if (!folder) return;  // said when its files are written
  // Each file of an ended process that reads as ours, locked until its pieces are joined, with
  // its size and the salts it holds a frame or count of. Its bytes are read again when it is
  // joined: one file's at a time, however many the folder holds.
  struct Piece {
    std::string name;
    platform::FileDescriptor fd;
    std::size_t size = 0;
    std::vector<std::uint32_t> states;
    // What each frame-like run of its bytes tells its check began from, a lone one's too.
    std::vector<std::uint32_t> told;
  };
  std::vector<Piece> pieces;
  for (const auto& file : files) {
    Piece piece{file.filename().string(), {}, 0, {}, {}};
    auto fd = folder->openFile(piece.name, O_RDONLY);
    struct stat info {};
    bool isLarger = false;
    std::string bytes;
    if (!fd || ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd->get(), &info) != 0 ||
        info.st_nlink == 0 || readWhole(fd->get(), bytes, isLarger) != 0 || isLarger) {
      continue;  // written (or said) as it is
    }
    const kept_file::Decoded decoded = kept_file::decode(bytes, piece.name);
    if (!decoded.isOurs || decoded.isOld) continue;
    for (const SaltAccount& account : decoded.accounts) {
      if (account.given() > 0 || account.isClaimed()) piece.states.push_back(account.state());
    }
    piece.told = kept_file::statesFramesTell(bytes);
    piece.size = bytes.size();
    piece.fd = std::move(*fd);
    pieces.push_back(std::move(piece));
  }
  // Files that hold frames or counts of one salt, in groups: each salt's account is then taken
  // over all of its files at once (what one piece lacks another holds, and a count is bounded by
  // what they all could hold), and decided once, when the one file left goes.
  std::vector<std::size_t> group(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) group[i] = i;
  const auto root = [&](std::size_t i) {
    while (group[i] != i) i = group[i] = group[group[i]];
    return i;
  };
  // Each group's root is its first file, where the group is gathered from.
  const auto together = [&](std::size_t a, std::size_t b) {
    const std::size_t mine = root(a);
    const std::size_t theirs = root(b);
    if (mine != theirs) group[std::max(mine, theirs)] = std::min(mine, theirs);
  };
  std::map<std::uint32_t, std::size_t> holder;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    for (const std::uint32_t state : pieces[i].states) {
      const auto [at, isNew] = holder.emplace(state, i);
      if (!isNew) together(i, at->second);
    }
  }
  // A lone frame of a salt tells a file nothing of its own, but one of a salt another piece holds
  // is that salt's record: its file joins that piece's group.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    for (const std::uint32_t state : pieces[i].told) {
      if (const auto at = holder.find(state); at != holder.end()) together(i, at->second);
    }
  }
  std::set<std::string> joinedAway;
  for (std::size_t first = 0; first < pieces.size(); ++first) {
    if (root(first) != first) continue;
    std::vector<std::size_t> members;
    for (std::size_t i = first; i < pieces.size(); ++i) {
      if (root(i) == first) members.push_back(i);
    }
    if (members.size() < 2) continue;
    // The pieces one after another, as files joined are read: under the first's name, and with a
    // head that claims nothing for the salt each other's name carries, which names its frames.
    const std::string& into = pieces[members.front()].name;
    std::string heads;
    std::size_t size = 0;
    for (const std::size_t i : members) {
      size += pieces[i].size;
      const std::optional<std::uint64_t> salt = kept_file::saltOfName(pieces[i].name);
      if (salt && salt != kept_file::saltOfName(into)) heads += kept_file::head(*salt, 0);
    }
    // Heads and all, no larger than a journal read: a larger one would be no file of ours.
    if (size + heads.size() > kept_file::kMaxFileBytes) continue;
    std::string joined;
    std::string names;
    bool isRead = true;
    for (const std::size_t i : members) {
      // Locked since it was read: a file that is not as it was then is read as it is.
      const std::size_t from = joined.size();
      bool isLarger = false;
      isRead = isRead && ::lseek(pieces[i].fd.get(), 0, SEEK_SET) == 0 &&
               readWhole(pieces[i].fd.get(), joined, isLarger) == 0 && !isLarger &&
               joined.size() - from == pieces[i].size;
      names +=
          (names.empty() ? "" : ", ") + platform::shellQuoted((folder_ / pieces[i].name).string());
    }
    if (!isRead) {
      say("Unable to join the files of kept event records " + names +
          ", which hold records of the same files: one of them changed while it was read; each " +
          "is read as it is");
      continue;
    }
    joined += heads;
    const std::string shown = platform::shellQuoted((folder_ / into).string());
    if (auto written = platform::writeFileAtomically(*folder, into, joined); !written) {
      say("Unable to join the files of kept event records " + names +
          ", which hold records of the same files, into " + shown + ": " + written.toString() +
          "; each is read as it is");
      continue;
    }
    // A kill from here on leaves pieces that the joined file holds too: joined again, each record
    // once.
    for (const std::size_t i : members) {
      if (i == members.front()) continue;
      joinedAway.insert(pieces[i].name);
      if (::unlinkat(folder->fd(), pieces[i].name.c_str(), 0) != 0) {
        say("Unable to remove the file of kept event records " +
            platform::shellQuoted((folder_ / pieces[i].name).string()) + ", which " + shown +
            " holds now: " + std::strerror(errno) + "; the next start joins it again");
      }
    }
    say("The files of kept event records " + names +
        " hold records of the same files (pieces of one, or files joined): they are read as one, " +
        shown);
  }
  std::scoped_lock lock(mutex_);
  std::erase_if(files_, [&](const std::filesystem::path& file) {
    return file.parent_path() == folder_ && joinedAway.contains(file.filename().string());
  });
}

bool KeptRecords::writeFiles(platform::Status& status) {
  joinPieces();
  for (;;) {
    std::filesystem::path file;
    {
      std::scoped_lock lock(mutex_);
      if (files_.empty()) return true;
      file = files_.front();
    }
    const bool isDone = writeFile(file, status);
    // Said now, not after the files that follow: a process may end before it gets there.
    sayUnsaid();
    std::scoped_lock lock(mutex_);
    if (!isDone) return false;
    files_.erase(files_.begin());
  }
}

bool KeptRecords::writeFile(const std::filesystem::path& file, platform::Status& status) {
  const std::string name = file.filename().string();
  const std::string aside = name + kUnreadableSuffix;
  const std::string asideShown = platform::shellQuoted((file.parent_path() / aside).string());
  // In what it says: the name is the account's choice, and root may paste it.
  const std::string shown = platform::shellQuoted(file.string());
  auto folder = platform::PrivateFolder::open(file.parent_path());
  if (!folder) {
    // Left where it is for someone to look at, and not read again in this run.
    say("Unable to use the file of kept event records " + shown + ": " +
        folder.status().toString());
    return true;
  }
  auto fd = folder->openFile(name, O_RDONLY);
  if (!fd) {
    // Gone: another process of the source took it.
    if (fd.status().code() != platform::win32::kFileNotFound) {
      say("Unable to use the file of kept event records " + shown + ": " + fd.status().toString());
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
  bool isLarger = false;
  int readError = platform::failPointHit("journal.take");
  if (readError == 0) readError = readWhole(fd->get(), bytes, isLarger);
  if (readError != 0) {
    say("Unable to use the file of kept event records " + shown +
        ": read: " + std::strerror(readError));
    return true;
  }
  kept_file::Decoded decoded;
  if (isLarger) {
    decoded.isOurs = false;  // larger than any file of ours
  } else {
    decoded = kept_file::decode(bytes, name);
  }
  if (decoded.isEmpty) {
    (void)::unlinkat(folder->fd(), name.c_str(), 0);  // a leftover is tried again
    return true;
  }
  if (!decoded.isOurs) {
    // Never read again; kept for someone to look at.
    if (::renameat(folder->fd(), name.c_str(), folder->fd(), aside.c_str()) != 0) {
      say("Unable to set the unreadable file of kept event records " + shown +
          " aside: " + std::strerror(errno));
    } else {
      say("The file of kept event records " + shown +
          " is not one this program can read; it is kept as " + asideShown);
    }
    return true;
  }
  const std::size_t all = decoded.reports.size();
  if (decoded.isOld) {
    // Records of an earlier version get their identities now, kept in the file from here on.
    for (Report& report : decoded.reports) identify(report);
    if (isNamedAsHanded(name) && all > 0) {
      say(std::to_string(all) + " event records of " + shown +
          ", kept by an earlier version, may be in the event log already (its name says that it "
          "was handing them on when its process ended); they are written once more");
    }
  }
  if (decoded.others > 0) {
    say("The file of kept event records " + shown + " holds " + std::to_string(decoded.others) +
        " event records of another file joined to it; they are written with its own");
  }
  // What damage cost is said once, when the file no longer holds it: the file as it was is kept
  // aside first, and what it still holds takes its place (a kill before then repeats the same).
  std::string damage;
  std::uint64_t damageLost = 0;
  bool isKeptWhole = false;
  if (decoded.isDamaged) {
    damageLost = decoded.lost;
    if (decoded.isOld) {
      damage = "the " + std::to_string(bytes.size() - decoded.end) + " bytes after its first " +
               std::to_string(all) + " records (from byte " + std::to_string(decoded.end) +
               ") could not be read";
    } else if (decoded.isHeadCut) {
      damage = "it is cut off inside its head (" + std::to_string(bytes.size()) +
               " bytes are left), so how many event records it held, and lost, is not known";
    } else if (decoded.lost > 0) {
      damage = std::to_string(decoded.lost) + " of the " + std::to_string(decoded.given) +
               " event records it was given could not be read and are lost";
      if (decoded.beyond > 0) {
        damage += " (a count of " + std::to_string(decoded.beyond) +
                  " records, more than the file could hold, was cut to " +
                  std::to_string(decoded.cutTo) + ")";
      }
    } else if (decoded.beyond > 0) {
      damage = "a count of " + std::to_string(decoded.beyond) +
               " records, more than the file could hold, was cut to " +
               std::to_string(decoded.cutTo) + "; none of the " + std::to_string(all) +
               " event records it holds is lost";
    } else {
      damage = "it holds bytes that are no record, beside all " + std::to_string(decoded.given) +
               " event records it was given";
    }
    damage = "The file of kept event records " + shown + " is damaged: " + damage;
    if (auto copied = platform::writeFileAtomically(*folder, aside, bytes); !copied) {
      // Without room for a copy, the file itself is kept aside once its records are written: a
      // full disk holds back none of them.
      isKeptWhole = true;
      say("Unable to keep a copy of the damaged file of kept event records " + shown + ": " +
          copied.toString() + "; the file is kept as " + asideShown +
          " once its readable records are written");
    } else {
      damage += "; the " + std::to_string(all) + " that could are written, and the file as it " +
                "was is kept as " + asideShown;
    }
  }
  // What the damage cost is on disk before the first step that makes it final (the file written
  // anew without it, kept aside or removed): a kill after that step leaves it for the next start
  // to say. One entry a file, however often its records are tried.
  std::string lossEntry;
  if (!damage.empty() && damageLost > 0 && file.parent_path() == folder_) {
    std::scoped_lock lock(mutex_);
    lossEntry = lossEntries_[name];
  }
  if (!damage.empty() && damageLost > 0 && file.parent_path() == folder_ && lossEntry.empty()) {
    if (auto noted = losses_.note(name, {damageLost, damage, false}, lossEntry); !noted) {
      say("Unable to note the loss of the damaged file of kept event records " + shown +
          " before its records are written: " + noted.toString() + "; it is tried again");
      status = noted;
      return false;
    }
    std::scoped_lock lock(mutex_);
    lossEntries_[name] = lossEntry;
  }
  const auto sayDamage = [&] {
    if (damage.empty()) return;
    {
      std::scoped_lock lock(mutex_);
      dropped_ += damageLost;
      lossEntries_.erase(name);
    }
    // A kill from here on leaves the loss for the next start to say and count.
    (void)platform::failPointHit("journal.lost");  // only a kill does anything here
    say(damage, lossEntry);
    damage.clear();
  };
  // What is written anew takes a fresh salt (the name keeps the old one; the file is read as the
  // file it is): its records are numbered anew, and those numbers must never meet the numbers of
  // another file of the old salt, a piece the join did not take (see joinPieces).
  const std::uint64_t salt = kept_file::newSalt();
  if (all > 0 && !isKeptWhole && (decoded.isDamaged || decoded.isOld)) {
    // Whole again, and every record with its identity, before any of them goes in.
    if (platform::writeFileAtomically(*folder, name, kept_file::file(salt, decoded.reports))) {
      sayDamage();
    }
  }
  for (Report& report : decoded.reports) report.isKeptByWriter = true;
  std::size_t held = 0;
  std::vector<Report> refused;
  platform::Status refusal;
  const bool isWritten =
      decoded.reports.empty() || writeInOrder(decoded.reports, status, held, refused, refusal);
  if (held > 0) {
    say(std::to_string(held) + " of the " + std::to_string(all) +
        " event records of the file of kept event records " + shown +
        (held == 1 ? " was" : " were") + " in the event log already: the log answered " +
        (held == 1 ? "it" : "them") + " as stored");
  }
  // What the log refused for good is set aside; what cannot be is lost once the step below
  // takes it out of the file, and counted then.
  std::optional<PendingLoss> refusedLoss;
  std::vector<std::pair<std::string, std::string>> refusedLines;
  {
    std::scoped_lock lock(mutex_);
    setAsideLocked(refused, refusal, file.parent_path() == folder_ ? name : std::string(),
                   UnsaidLosses::Subject::Unchanged, refusedLoss, refusedLines);
  }
  const auto endRefusedLoss = [&](bool isTaken) {
    {
      std::scoped_lock lock(mutex_);
      if (refusedLoss) endLossLocked(std::move(*refusedLoss), isTaken, refusedLines);
    }
    for (const auto& [line, entry] : refusedLines) say(line, entry);
  };
  if (!isWritten) {
    // What went in leaves the file, so that neither a retry nor a kill hands it on again; the
    // rest takes its place in one rename. A file kept whole stays as it is.
    bool isRewritten = false;
    if (decoded.reports.size() < all && !isKeptWhole) {
      if (auto rest =
              platform::writeFileAtomically(*folder, name, kept_file::file(salt, decoded.reports));
          rest) {
        isRewritten = true;
        sayDamage();
      } else {
        say("Unable to drop the " + std::to_string(all - decoded.reports.size()) +
            " event records written from the file of kept event records " + shown + ": " +
            rest.toString() +
            "; they are written again with the rest, which the log answers as "
            "stored");
      }
    }
    endRefusedLoss(isRewritten);
    return false;
  }
  if (isKeptWhole) {
    const bool isAside = ::renameat(folder->fd(), name.c_str(), folder->fd(), aside.c_str()) == 0;
    if (!isAside) {
      say("Unable to keep the file of kept event records " + shown + " as " + asideShown +
          ", which is written: " + std::strerror(errno));
    }
    // Nothing reads a file kept aside: what it holds of the refused records is lost with it.
    endRefusedLoss(isAside);
    sayDamage();
    return true;
  }
  const int removeError = platform::failPointHit("journal.remove");
  const bool isRemoved = removeError == 0 && ::unlinkat(folder->fd(), name.c_str(), 0) == 0;
  if (!isRemoved) {
    say("Unable to remove the file of kept event records " + shown +
        ", which is written: " + std::strerror(removeError != 0 ? removeError : errno) +
        "; the next start writes its records again, which the log answers as stored");
  }
  endRefusedLoss(isRemoved);
  sayDamage();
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
  std::string holder;
  std::uint64_t droppedUnsaid = 0;
  std::size_t taken = 0;
  std::string unremoved;
  std::string mended;
  std::vector<Report> refused;
  platform::Status refusal;
  if (isWritten) {
    {
      // A copy: the records stay in records_ until they are in the log, so that a journal
      // written meanwhile (one that failed, written anew) holds them too.
      std::scoped_lock lock(mutex_);
      batch = records_;
      // The file that holds them until the write, when every one is in it.
      if (journal_ && !isJournalBroken_ && unjournaled_ == 0) holder = journalName_;
    }
    taken = batch.size();
    std::size_t held = 0;
    if (!batch.empty()) isWritten = writeInOrder(batch, outcome, held, refused, refusal);
    taken -= batch.size();
    if (held > 0) {
      say(std::to_string(held) + (held == 1 ? " event record" : " event records") + " of \"" +
          source_ + "\" kept for the event log " + (storeFolder_ / logName_).string() +
          (held == 1 ? " was" : " were") + " in it already: the log answered " +
          (held == 1 ? "it" : "them") + " as stored");
    }
  }
  {
    std::scoped_lock lock(mutex_);
    isRefusing_ = !isWritten;
    if (!isWritten) {
      lastRefusal_ = outcome;
    } else {
      droppedUnsaid = std::exchange(droppedUnsaid_, 0);
    }
    // The batch is the front of records_: keep() only adds behind it while a write is under
    // way (one at a time), and the finish waits for it.
    records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(
                                                            std::min(taken, records_.size())));
    unjournaled_ = std::min(unjournaled_, records_.size());
    // In the same hold of the lock as the records leave records_: every journal written from
    // here on (this write's, or a keep's whose append failed) is without them, and takes the
    // step that makes their loss final. The journal that held them may be a keep's rewrite of
    // the one the batch came from: the loss is tied to the file of that name as it is now.
    std::optional<PendingLoss> pending;
    setAsideLocked(refused, refusal, journal_ && journalName_ == holder ? holder : std::string(),
                   UnsaidLosses::Subject::Appended, pending, unsaid_);
    if (pending) journalLosses_.push_back(std::move(*pending));
    if (records_.empty()) {
      // Every record of the journal is in the log (or set aside) now; a journal that failed is
      // tried anew.
      if (isWritten) {
        unremoved = closeJournalLocked(true);
        isJournalBroken_ = false;
      }
    } else if (isJournalBroken_) {
      // The writes' own retries set the pace here.
      mended = mendJournalLocked(true);
    } else if (taken > 0 && journal_) {
      // Kept as it is when it cannot be renewed: what went in is written again at the next
      // start, and the log answers it as stored.
      (void)writeJournalLocked();
    }
    isWriting_ = false;
  }
  wake_.notify_all();
  sayUnsaid();
  if (!unremoved.empty()) say(unremoved);
  if (!mended.empty()) say(mended);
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

std::string KeptRecords::newFileName(std::uint64_t salt, const char* suffix) const {
  return filePrefix() + fileStamp() + kept_file::saltInName(salt) + suffix;
}

bool KeptRecords::spill(const std::vector<Report>& reports, const std::string& name,
                        std::uint64_t salt, std::string& error) {
  if (const int failed = platform::failPointHit("journal.spill"); failed != 0) {
    error = std::string("write: ") + std::strerror(failed);
    return false;
  }
  auto folder = platform::services::openKeptRecordsFolder(storeFolder_);
  if (!folder) {
    error = folder.status().toString();
    return false;
  }
  // Synced before it is named: a file of that name holds every record.
  if (auto written = platform::writeFileAtomically(*folder, name, kept_file::file(salt, reports));
      !written) {
    error = written.toString();
    return false;
  }
  return true;
}

std::string KeptRecords::journalLocked() {
  // Into memory only, while the journal is broken: the next look writes it anew.
  if (isJournalBroken_) {
    ++unjournaled_;
    return {};
  }
  std::string problem = journal_ ? appendLocked(records_.back()) : writeJournalLocked();
  if (problem.empty()) return {};
  // Once more at once, as a whole new journal: a fault that has passed, or one of the old file
  // alone (damaged, past its size limit), costs nothing.
  std::string again = writeJournalLocked();
  if (again.empty()) {
    return "Unable to keep an event record in a journal: " + problem +
           "; it is kept, with every other record that waits, in the journal " +
           journalPathLocked() + " written anew";
  }
  isJournalBroken_ = true;
  unjournaled_ = 1;
  nextJournalTry_ = std::chrono::steady_clock::now() + kRetryInterval;
  return "Unable to keep event records in a journal: " + problem + ", nor in a new one: " + again +
         "; they wait in memory, where a kill takes them, until a journal takes them again "
         "(tried every " +
         std::to_string(kRetryInterval.count()) + " ms; at most " + std::to_string(kMaxRecords) +
         " wait)";
}

std::string KeptRecords::mendJournalLocked(bool isDue) {
  if (!isJournalBroken_ || records_.empty() ||
      (!isDue && std::chrono::steady_clock::now() < nextJournalTry_)) {
    return {};
  }
  const std::size_t waited = unjournaled_;
  if (!writeJournalLocked().empty()) {
    // Said once, when it broke.
    nextJournalTry_ = std::chrono::steady_clock::now() + kRetryInterval;
    return {};
  }
  isJournalBroken_ = false;
  return "The " + std::to_string(waited) + " event records of \"" + source_ +
         "\" that waited in memory only are kept in the journal " + journalPathLocked() +
         " again; a kill no longer takes them";
}

std::string KeptRecords::journalPathLocked() const { return (folder_ / journalName_).string(); }

std::string KeptRecords::appendLocked(const Report& report) {
  const std::string bytes = kept_file::frame(journalSalt_, journalGiven_, report);
  const std::string path = journalPathLocked();
  if (const int failed = platform::failPointHit("journal.append"); failed != 0) {
    return path + ": write: " + std::strerror(failed);
  }
  if (std::string problem =
          appendFrames(journal_.get(), bytes, journalBytes_, journalSalt_, journalGiven_ + 1, path);
      !problem.empty()) {
    return problem;
  }
  journalBytes_ += bytes.size();
  ++journalGiven_;
  return {};
}

std::string KeptRecords::writeJournalLocked() {
  const bool isNew = !journal_;
  if (const int failed = platform::failPointHit(isNew ? "journal.begin" : "journal.append");
      failed != 0) {
    return (isNew ? "begin a journal in " + folder_.string()
                  : "write " + journalPathLocked() + " anew") +
           ": " + std::strerror(failed);
  }
  auto folder = platform::services::openKeptRecordsFolder(storeFolder_);
  if (!folder) return folder.status().toString();
  const std::uint64_t salt = isNew ? kept_file::newSalt() : journalSalt_;
  const std::string name = isNew ? newFileName(salt, kJournalSuffix) : journalName_;
  // Whole and locked before it takes its name, in one rename: another process takes no journal
  // of a live one and finds none half written, and a kill leaves the old one or this one.
  const std::string begun = filePrefix() + fileStamp() + "-journal" + kBeginSuffix;
  auto fd = folder->openFile(begun, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return fd.status().toString();
  const std::string bytes = kept_file::file(salt, records_);
  std::string problem;
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    problem = "lock " + (folder_ / begun).string() + ": " + std::strerror(errno);
  } else if (auto written = platform::writeAll(fd->get(), bytes, (folder_ / begun).string());
             !written) {
    problem = written.toString();
  } else if (::renameat(folder->fd(), begun.c_str(), folder->fd(), name.c_str()) != 0) {
    problem = "rename " + begun + ": " + std::strerror(errno);
  }
  if (!problem.empty()) {
    (void)::unlinkat(folder->fd(), begun.c_str(), 0);  // holds nothing the old one needs
    return problem;
  }
  journal_ = std::move(*fd);  // the old one's lock goes with it
  journalName_ = name;
  journalSalt_ = salt;
  journalBytes_ = bytes.size();
  journalGiven_ = records_.size();
  unjournaled_ = 0;
  for (Report& report : records_) report.isKeptByWriter = true;
  // The journal holds records_ alone now: what records refused for good it held is gone.
  endJournalLossesLocked(true);
  return {};
}

std::string KeptRecords::closeJournalLocked(bool isRemoved) {
  if (!journal_) return {};
  // Removed while still locked, so that no other process takes records that are in the log.
  std::string line;
  bool isGone = false;
  if (isRemoved) {
    if (std::string problem = removeFileLocked(journalName_); !problem.empty()) {
      line = "Unable to remove the journal of kept event records " +
             (folder_ / journalName_).string() + ", which is written: " + problem +
             "; the next start writes its records again, which the log answers as stored";
    } else {
      isGone = true;
    }
  }
  // Left for the next start, the journal keeps the records refused for good it holds.
  endJournalLossesLocked(isGone);
  journal_ = platform::FileDescriptor();
  journalName_.clear();
  journalBytes_ = 0;
  journalGiven_ = 0;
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
  std::string unwritten;
  {
    std::scoped_lock lock(mutex_);
    if (unwritten_ > 0) {
      unwritten = std::to_string(unwritten_) + " event records of \"" + source_ +
                  "\" were not written to the event log " + (storeFolder_ / logName_).string() +
                  ", which failed (the last time: " + lastUnwritten_.toString() + "), and are lost";
    }
  }
  if (!unwritten.empty()) say(unwritten);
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
    std::unique_lock lock(mutex_);
    // A writer's own write (writeWaiting) takes what went in from the front of records_ first.
    wake_.wait(lock, [this] { return !isWriting_; });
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
  sayUnsaid();
  const std::string log = (storeFolder_ / logName_).string();
  if (!journal.empty()) {
    say(std::to_string(left.size()) + " event records wait in " + platform::shellQuoted(journal) +
        " for the event log " + log + " (" + reason + "); they are written at the next start");
    return lost();
  }
  std::string error;
  std::string file;
  std::uint64_t salt = 0;
  {
    std::scoped_lock lock(mutex_);
    // In the journal's place: it holds all the journal held that is not in the log, and a kill
    // leaves the one or the other.
    salt = journal_ ? journalSalt_ : kept_file::newSalt();
    file = journal_ ? journalName_ : newFileName(salt, kSuffix);
  }
  if (spill(left, file, salt, error)) {
    std::scoped_lock lock(mutex_);
    // In the journal's place: what records refused for good it held is gone.
    if (journal_) endJournalLossesLocked(true);
    closeJournalLocked(false);
  } else {
    file.clear();
  }
  sayUnsaid();
  if (!file.empty()) {
    say(std::to_string(left.size()) + " event records wait in " +
        platform::shellQuoted((folder_ / file).string()) + " for the event log " + log + " (" +
        reason + "); they are written at the next start");
    return lost();
  }
  {
    std::scoped_lock lock(mutex_);
    dropped_ += outsideJournal;
    // What the journal holds waits there for the next start.
    closeJournalLocked(false);
  }
  sayUnsaid();
  say(std::to_string(outsideJournal) + " event records could not be written to the event log " +
      log + " nor kept in a file and are lost: " + error +
      (outsideJournal < left.size()
           ? "; the other " + std::to_string(left.size() - outsideJournal) + " wait in its journal"
           : std::string()));
  return lost();
}

}  // namespace brellix::logging
