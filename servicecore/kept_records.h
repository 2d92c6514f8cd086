#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/eventlog/event_source.h"
#include "platform/file_descriptor.h"
#include "platform/status.h"
#include "servicecore/unsaid_losses.h"

namespace brellix::logging {

class LoggingFile;

// Where a writer says what KeptRecords says: its sink, and the text log behind it where it has
// one. A loss goes to that text log at once, synced, and its entry is marked said only once it
// is in; after a kill between the two, the next start looks for it there before it says it.
struct KeptLines {
  KeptLines() = default;
  KeptLines(std::nullptr_t) {}
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, KeptLines> &&
           std::is_invocable_v<const F&, const std::string&>) KeptLines(F sink)
      : say(std::move(sink)) {}
  KeptLines(std::function<void(const std::string&)> sink, LoggingFile* file, std::string component)
      : say(std::move(sink)), textLog(file), component(std::move(component)) {}
  explicit operator bool() const { return static_cast<bool>(say); }
  void operator()(const std::string& line) const { say(line); }

  std::function<void(const std::string&)> say;
  LoggingFile* textLog = nullptr;
  std::string component;
};

// The records of one event source that its log refused for now (busy, a full disk, no service
// manager to relay them, a failing store), kept for the whole process: every writer (Logging) of
// the source hands such records here, so a writer made for a single record may go at once without
// taking its record along. The records are written in the order kept, by a thread of the object's
// own (the writers that report meanwhile keep their records behind them rather than wait for the
// store), once the log takes writes again.
//
// Each record gets an identity when it is first kept (one that comes with one keeps it; see
// platform::eventlog::RecordIdentity) and carries it through every file it is kept in, so the log
// stores it once however often it is written: after a kill, after an answer lost with the
// service manager, from a file put back. A record in doubt is simply written again.
//
// A kept record is also appended to a journal of the process before keep returns, in the
// account's own folder (platform::services::keptRecordsFolder, which only the account and root
// may write), and the journal goes once every record in it is in the log; at the process's end
// (finishAll) it is synced and left for the next start (a process killed leaves it too). The
// journal is locked for as long as its process holds it, so that another process of the same
// source leaves it alone. The next object made for the same log and source, in this or a later
// process, writes the unlocked files into the log before anything of its own and deletes each
// once its records are committed. Every file frames each record with its length and a check
// keyed by a salt of the file (kept_file): damage of any shape costs the records it touches,
// which are counted as lost and said, and the file as it was is kept as "<file>.unreadable"
// before what it still holds goes on. An empty file (a journal that could not be begun) is
// removed. A journal write that fails (a full disk, an I/O error) is tried once more at once, as a
// whole new journal in the old one's place (one rename); when that fails too, the records kept
// from then on wait in memory only, which is said once and answered as not kept, until a later
// look (each write of the waiting records, and a keep kRetryInterval after the last try) writes the
// journal anew with every record that waits, which is said too. A record that fits nowhere (past
// kMaxRecords, or no file could be written at the end) is counted, said in the failure log and
// reported to the caller as not kept, and so is a record a failing store did not take
// (countUnwritten). Files of earlier versions (without checks or identities) are still read.
//
// Records go in order, and a write that the log (or the service manager, which takes one record
// at a time) refuses part-way goes on from the refusal: what went in leaves the memory, the
// journal and the file it came from, so that neither a retry nor the next start writes it again
// (were it written again, the log would answer it as stored). A record the log refuses for good
// (services::isRefusedForGood) is set aside, alone, in a file "<prefix>...refused" of the same
// folder that nothing reads back (renamed to end in ".kept" instead, it is written at the next
// start), said once with the log's reason, and the records after it go on; a record that cannot
// be set aside is counted as lost. A refusal for the writer's rights (5) may pass a moment later:
// the records wait, and go aside only once it has lasted 30 seconds; a write of the source that
// goes in ends it, and so do the records going aside, so that a later refusal waits as long.
//
// One object per log file and source (of), shared by every writer of the process. Any thread may
// call it; its lock is never held while the store is written.
class KeptRecords {
 public:
  using Report = platform::eventlog::EventSource::Report;
  using Lines = KeptLines;

  static constexpr std::size_t kMaxRecords = 10'000;
  static constexpr std::chrono::milliseconds kRetryInterval{500};

  // The object of the log `logName` in `storeFolder` and the source; made (and the files of
  // earlier runs looked for) at the first call.
  static std::shared_ptr<KeptRecords> of(const std::filesystem::path& storeFolder,
                                         const std::string& logName, const std::string& source);
  // Ends every object's thread, writes what the logs take and leaves the rest in files; returns
  // the number of records that could be kept nowhere in the objects' lives (past kMaxRecords, or
  // no file took them), said in the failure logs, or through `lines` where no writer has any.
  // Later keeps of the writers that hold these objects go to files at once; writers made later
  // get new objects. The owner of the process calls it last, before its text log goes.
  static std::size_t finishAll(const Lines& lines = {});

  KeptRecords(std::filesystem::path storeFolder, std::string logName, std::string source);
  ~KeptRecords();
  KeptRecords(const KeptRecords&) = delete;
  KeptRecords& operator=(const KeptRecords&) = delete;

  // Whether records (or files of earlier runs) wait: a new record must then wait behind them.
  bool hasWaiting() const;
  // Keeps `report` behind the others, with the identity it has or one given now; false when it
  // was dropped (past kMaxRecords, or after the finish when no file took it) or is kept in memory
  // only (no journal could be written, so far). `lines` (when set) says drops and failures from now
  // on, also those of the thread, until `owner` forgets it; without any, they go to standard
  // error.
  bool keep(Report report, const void* owner, const Lines& lines);
  // Sets aside `reports`, which the log refused for good (the first with `refusal`) and which no
  // file holds, in the process's file of refused records, which nothing reads back, and says so;
  // false when it could not (they are counted as lost). At most kMaxRecords go to one object's
  // file.
  bool setAside(std::vector<Report> reports, const platform::Status& refusal, const void* owner,
                const Lines& lines);
  // A record of the source went in: a refusal for the writer's rights has passed.
  void noteWritten();
  // A record that a failing store (`why`) did not take, and that no one keeps: counted among the
  // records lost, and said at the finish with the last reason.
  void countUnwritten(const platform::Status& why);
  // Has `lines` say what the object says from now on until `owner` forgets it, and what it had to
  // say while no writer had lines. Safe under the writer's own lock.
  void addLines(const void* owner, const Lines& lines);
  // Null forgets every writer's.
  void forgetLines(const void* owner);
  // Writes what waits, in order; true when nothing is left. `status` gets the store's refusal.
  bool writeWaiting(platform::Status* status = nullptr);
  std::size_t size() const;
  // Records lost: kept nowhere, or unreadable in a damaged file; and records set aside (refused
  // for good).
  std::uint64_t dropped() const;
  std::uint64_t setAsideCount() const;
  // Ends the thread, tries the store once and leaves the rest in a file; the records lost in the
  // object's life. `lines` says what it says there when no writer has lines.
  std::size_t finish(const Lines& lines = {});
  // Once the owner's stop has counted what finishAll returned: the losses made final on disk
  // (a damaged file's, UnsaidLosses) that it counted are not counted by a later process again.
  static void forgetCountedLosses();

 private:
  void run(std::stop_token stop);
  void startThread();
  // One write of `reports` (a log takes it whole; a relay up to its first refusal): `stored`
  // gets how many of them, from the first, went in, and `held` counts up those of them the log
  // answered as stored already (it held their identity).
  platform::Status writeReports(std::vector<Report>& reports, std::size_t& stored,
                                std::size_t& held);
  // The same for the first `count` of `reports`.
  platform::Status writeFront(std::vector<Report>& reports, std::size_t count, std::size_t& stored,
                              std::size_t& held);
  // Writes `reports` in order, taking from their front what went in and what was refused for
  // good (moved to `refused`, the first refused with `refusal`); true when none is left, else
  // `status` says why the rest waits. `held` gets how many of those that went in the log
  // answered as stored already.
  bool writeInOrder(std::vector<Report>& reports, platform::Status& status, std::size_t& held,
                    std::vector<Report>& refused, platform::Status& refusal);
  // The loss of records refused for good that could not be set aside while a file of the folder
  // still holds them: noted on disk (losses_), and made final (counted and said) only by the step
  // that takes them out of that file. A kill before that step leaves them in the file, for the
  // next start to count once; after it, the entry says them.
  struct PendingLoss {
    std::string entry;
    std::uint64_t count = 0;
    std::string line;     // said once the step is taken
    std::string unTaken;  // said when the file keeps them for the next start
  };
  // Needs mutex_: sets aside `refused` (the first refused with `refusal`). What cannot be is lost:
  // with `holder` (a file of the folder that holds them; `kind` says how it may change until its
  // step) the loss goes to `pending`, else it is counted now. The lines to say go to `lines`
  // (with their entries of losses).
  void setAsideLocked(const std::vector<Report>& refused, const platform::Status& refusal,
                      const std::string& holder, UnsaidLosses::Subject kind,
                      std::optional<PendingLoss>& pending,
                      std::vector<std::pair<std::string, std::string>>& lines);
  // Needs mutex_: the step that takes the records of `pending` out of their file was taken
  // (`isTaken`: counted, and said through `lines`), or it was not (the file keeps them: the
  // next start counts them when it reads them again).
  void endLossLocked(PendingLoss pending, bool isTaken,
                     std::vector<std::pair<std::string, std::string>>& lines);
  // Needs mutex_: ends the losses of records the open journal held, whose step is the journal's
  // next rewrite or removal (`isTaken`), or its close for the next start.
  void endJournalLossesLocked(bool isTaken);
  // Joins the files of earlier runs that hold records of one salt into one file (the first's),
  // once, before any of them is written.
  void joinPieces();
  // Writes the files of earlier runs, oldest first; false at the first one the store refuses.
  bool writeFiles(platform::Status& status);
  // Writes one file of an ended process; false when the store refused its records.
  bool writeFile(const std::filesystem::path& file, platform::Status& status);
  // A fresh name of a file of the folder carrying `salt`, ending in `suffix`.
  std::string newFileName(std::uint64_t salt, const char* suffix) const;
  // Writes `reports` as the file `name` of the folder (in place of one of that name, in one
  // rename); false (and why in `error`) when it cannot.
  bool spill(const std::vector<Report>& reports, const std::string& name, std::uint64_t salt,
             std::string& error);
  std::string filePrefix() const;
  // Files of earlier processes in `folder`, for files_.
  void findFiles(const std::filesystem::path& folder);
  // Need mutex_: puts the newest record of records_ in the process's journal, beginning one
  // when there is none and writing it anew at once when an append fails; when that fails too,
  // the journal is broken (the line to say, else empty).
  std::string journalLocked();
  // Writes a broken journal anew, holding every record of records_, when `isDue` or its next
  // try is (the line to say when it is whole again, else empty).
  std::string mendJournalLocked(bool isDue);
  // Appends `report` to the open journal (why not, else empty).
  std::string appendLocked(const Report& report);
  // Writes a journal holding every record of records_ and nothing else, in place of the open
  // one (in one rename) or as a new one (why not, else empty; the open one stays as it was).
  std::string writeJournalLocked();
  std::string journalPathLocked() const;
  // Closes the journal, removing it when its records are all in the log (the line to say when
  // it cannot be removed, else empty).
  std::string closeJournalLocked(bool isRemoved);
  // Removes the file `name` of the folder; the problem, or empty.
  std::string removeFileLocked(const std::string& name);
  // Appends `reports` to the file of refused records (made at the first); the problem, or empty.
  std::string appendRefusedLocked(const std::vector<Report>& reports);
  // Says `line`; once it is said, the entry of losses `lossEntry` (when given) is marked said.
  void say(const std::string& line, const std::string& lossEntry = {});
  // Says the lines kept while no writer had lines, when one has.
  void sayUnsaid();
  // Says `line` through `lines` (standard error without), and marks `lossEntry` said once it is
  // in the text log, or found there (see lookFirst_).
  void sayThrough(const Lines& lines, const std::string& line, const std::string& lossEntry);
  // Says and counts what ended processes of the source lost that no stop counted.
  void takeLossesLeft();

  const std::filesystem::path storeFolder_;
  const std::string logName_;
  const std::string source_;
  const std::filesystem::path folder_;

  // Guards the members below.
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  // Every record kept that is not in the log yet, oldest first: a write works on a copy and
  // takes from the front what went in.
  std::vector<Report> records_;
  // Files of ended processes still to be written, oldest first.
  std::vector<std::filesystem::path> files_;
  bool arePiecesJoined_ = false;
  // A thread writes what waits (the others keep behind it).
  bool isWriting_ = false;
  // The last write was refused.
  bool isRefusing_ = false;
  bool isFinished_ = false;
  // Records lost: dropped, not taken by a failing store, or given to a damaged file that none of
  // its frames holds.
  std::uint64_t dropped_ = 0;
  std::uint64_t droppedUnsaid_ = 0;
  // Records a failing store did not take (counted in dropped_ too), and its last reason.
  std::uint64_t unwritten_ = 0;
  platform::Status lastUnwritten_;
  std::uint64_t setAside_ = 0;
  // Since when the log refuses this writer's records for its rights (5), while that may pass.
  std::optional<std::chrono::steady_clock::time_point> rightsRefusedSince_;
  // Why the log refused the last write, for what is said while records wait.
  platform::Status lastRefusal_;
  // The file that holds every record of records_ (and some written since) while it is open: its
  // name, salt, length and how many records it was given.
  platform::FileDescriptor journal_;
  std::string journalName_;
  std::uint64_t journalSalt_ = 0;
  std::uint64_t journalBytes_ = 0;
  std::uint64_t journalGiven_ = 0;
  // The newest records of records_ that are in no journal (kept after it broke), and when a
  // journal is tried again.
  std::size_t unjournaled_ = 0;
  bool isJournalBroken_ = false;
  std::chrono::steady_clock::time_point nextJournalTry_;
  // The file of records refused for good, once one was set aside.
  platform::FileDescriptor refused_;
  std::string refusedName_;
  std::uint64_t refusedSalt_ = 0;
  std::uint64_t refusedBytes_ = 0;
  std::uint64_t refusedGiven_ = 0;
  // The failure logs of the writers, latest last, and what was to be said while there were none;
  // at the finish, the owner's lines for what no writer's take.
  std::vector<std::pair<const void*, Lines>> lines_;
  // Lines to say, each with the entry of losses it says (or empty).
  std::vector<std::pair<std::string, std::string>> unsaid_;
  Lines finishLines_;
  // The entries that ended processes left unsaid, with their lines and since when: a process
  // killed after its line and before its mark left that line in the text log already.
  std::map<std::string, std::pair<std::string, std::chrono::system_clock::time_point>> lookFirst_;
  // Guarded by mutex_: the entry of losses of each damaged file of an ended process, noted before
  // its first step and said once that step is taken.
  std::map<std::string, std::string> lossEntries_;
  // Guarded by mutex_: losses of records refused for good that the open journal still holds,
  // made final by its next rewrite or removal (whoever takes it: a keep whose append failed
  // too), so that no journal written after the note holds them again.
  std::vector<PendingLoss> journalLosses_;
  // Losses made final on disk before the step that makes them final (a damaged file written anew
  // without what its damage took, or kept aside), until a stop counted them.
  UnsaidLosses losses_;
  std::jthread thread_;  // last: stopped first
};

}  // namespace brellix::logging
