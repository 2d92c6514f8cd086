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
#include <vector>

#include "platform/eventlog/event_source.h"
#include "servicecore/logging_base.h"

namespace brellix::logging {

class KeptRecords;
class LoggingFile;

// Writes event-log records under a named event source into the machine's event store. The
// source is opened for each report (or batch) and closed again at its end, so no handle is held
// between records. Safe for several threads (see LoggingBase).
//
// Batches: between beginBatch and commitBatch, the records the batching thread reports are
// collected rather than written (report returns true for each), and commitBatch writes them in
// one transaction with the source opened once. sealBatch instead closes the batch and hands its
// records over, to be written by writeBatch on any thread, so the next batch can be collected
// while this one is written. Repeat suppression treats batches as the same records written one
// after another, a sealed batch that is not written yet included, except that a batch that fails
// or is dropped remembers nothing. One thread at a time may hold a batch open; other threads'
// reports are written as they come.
// The reports of a written batch come back to the writer, and the next batch's records take over
// their memory: at a steady rate, collecting a batch allocates nothing per record.
//
// Records the store refuses for now (it is busy, its disk is full, or no service manager takes
// them for an account that writes through one), or for the writer's rights (which may pass), are
// not lost: a single report hands its record to the process's kept records of its log and source
// (KeptRecords), which every writer of the source shares and which write them, in order, once the
// store takes writes again, or at the process's end leave them in a file that the next start
// writes. So does any failure of a write through the service manager, whose answer may be wrong
// (the record may be in the log) or pass (its disk). While records wait there, a new single record
// waits behind them. A record the store refuses for good (services::isRefusedForGood) is set aside
// there instead and said, and report returns false. report returns true for a record written or
// so kept, false for one dropped (past KeptRecords::kMaxRecords, or no file could keep it;
// counted and said in the failure log) or one a failing store did not take (said in the failure
// log, counted among the process's lost records; its caller decides). A writer may therefore go
// at once after its last report. A record written through a sink that may lose its answer (a
// relay) gets its identity before the write, so that kept and written again it is stored once.
// Batches are never kept: their caller keeps its items, and learns how many of a batch went in (a
// relay stores one record at a time, up to its first refusal). A caller that keeps what it could
// not write itself turns keeping off (setKeepsUnwritten).
//
// Locks: the store is written under storeMutex_ alone, and writeMutex_ guards only the open batch
// and the repeat bookkeeping, so a batch is collected and sealed while another one commits. A
// record on its way to the store counts as written for repeat suppression until its write fails.
class Logging : public LoggingBase {
  struct PendingRepeat;

 public:
  // The records of a closed batch (see sealBatch); move-only. Dropped unwritten, it takes its
  // records with it. It must not outlive its writer.
  class SealedBatch {
   public:
    SealedBatch() = default;
    SealedBatch(SealedBatch&& other) noexcept;
    SealedBatch& operator=(SealedBatch&& other) noexcept;
    SealedBatch(const SealedBatch&) = delete;
    SealedBatch& operator=(const SealedBatch&) = delete;
    ~SealedBatch();

    std::size_t size() const { return reports_.size(); }

   private:
    friend class Logging;
    void release();

    Logging* owner_ = nullptr;  // set while its repeats wait in owner_->sealedRepeats_
    std::uint64_t id_ = 0;
    std::vector<platform::eventlog::EventSource::Report> reports_;
  };

  explicit Logging(std::wstring sourceName);
  Logging(std::wstring sourceName, std::uint16_t defaultCategory);
  ~Logging() override;

  using LoggingBase::report;
  bool report(std::uint16_t category, std::uint32_t eventId, ReportType type,
              std::int32_t suppressSeconds) override;
  std::uint16_t toEventType(ReportType type) override;
  std::wstring errorText(std::uint32_t code) override;
  bool openSource() override;
  void closeSource() override;

  // Opens a batch for the calling thread; false (and nothing changes) when another thread holds
  // one open.
  bool beginBatch();
  // Writes the calling thread's batch, all or none, and closes it; true when every record was
  // written (also for an empty batch). False when the thread holds no batch.
  bool commitBatch();
  // Drops the calling thread's batch unwritten.
  void discardBatch();
  // Closes the calling thread's batch and returns its records unwritten (none when the thread
  // holds no batch).
  SealedBatch sealBatch();
  // Writes a sealed batch; true when every record was written (also for an empty batch).
  // `stored` (when given) gets how many of its records, from the first, went in: all or none
  // for a log, those before the first refusal for a relay; `repeats` (when given) the identities
  // of those the log answered as stored already. Any thread may call it; the batch is consumed
  // whatever the outcome.
  bool writeBatch(SealedBatch& batch, std::size_t* stored = nullptr,
                  std::vector<platform::eventlog::RecordIdentity>* repeats = nullptr);
  // Whether the log answered the record this thread last wrote through this writer, outside a
  // batch, as stored already (it held its identity); asking forgets the answer.
  bool takeAnsweredAsStored();

  // Why the most recent record or batch that was not written failed (opening the source or
  // writing to the store); ok until one fails. A later success does not clear it. Safe from any
  // thread.
  platform::Status lastStatus() const;

  // Has the writer say in `textLog`, under `component`, when writing to its log starts to fail
  // (the log's path and the store's reason) and when it works again: once per change, not per
  // record; and what it had to drop. Null (the default) writes no such lines. Set it before the
  // writer is used.
  void setFailureLog(LoggingFile* textLog, std::string component);
  // The same lines to `sink` (called without the writer's locks, from any writing thread).
  void setFailureLog(std::function<void(const std::string&)> sink);

  // Whether single records the store refuses for now are kept (the default). Set it before the
  // writer is used.
  void setKeepsUnwritten(bool isKeeping);

  // How the writer opens its source: by default the store, or the service manager's relay for
  // an account that may not write it (services::openEventSource); a test swaps in a sink that
  // fails on purpose. Set it before the writer is used.
  using SourceOpener =
      std::function<platform::Result<std::unique_ptr<platform::eventlog::EventSource>>(
          const std::filesystem::path& storeFolder, const std::string& logName,
          const std::string& source)>;
  void setSourceOpener(SourceOpener opener);
  // Records of this writer's log and source kept for a later write (by any writer of the
  // process), and records of them dropped.
  std::size_t keptRecords() const;
  std::uint64_t droppedRecords() const;
  // Writes the kept records now; true when none is left. Any thread.
  bool writeKept();
  // At the process's end: writes what the logs take of every source's kept records and leaves
  // the rest in files for the next start; the number of records that could be kept nowhere in
  // the process's life. `lines` (when set) says what no writer's failure log is left to say.
  static std::size_t finishKept(const std::function<void(const std::string&)>& lines = {});
  // The same, said in `textLog` under `component`.
  static std::size_t finishKept(LoggingFile* textLog, const std::string& component);
  // Once the process's end has said (or counted in its exit status) what finishKept returned:
  // losses of earlier processes it took up are not counted again by a later one.
  static void forgetCountedKept();

 private:
  // Keeps `status` as the last failure when it is one; needs storeMutex_.
  void noteFailure(platform::Status status);
  // Needs storeMutex_: notes whether the last write (or open) succeeded; the line that reports
  // a change of state, else empty.
  std::string noteOutcome(const platform::Status& status);
  void logChange(const std::string& line) const;
  std::string logPath() const;
  // The kept records of the writer's log and source; needs storeMutex_, and the log's name.
  KeptRecords& keeperLocked();

  // Guarded by storeMutex_, which is taken after writeMutex_ if at all: the open source while
  // records are written, and why the last write failed.
  mutable std::mutex storeMutex_;
  std::unique_ptr<platform::eventlog::EventSource> source_;
  std::string logName_;  // the log that holds the source's registration, found at the first open
  bool isTablePublished_ = false;
  platform::Status lastFailure_;
  // The code of the failure last reported through failureLog_; none while writes succeed.
  std::optional<std::uint32_t> reportedFailure_;

  std::function<void(const std::string&)> failureLog_;
  // The text log behind failureLog_, when it is one: losses are written there at once.
  LoggingFile* failureText_ = nullptr;
  std::string failureComponent_;
  bool isKeeping_ = true;
  SourceOpener openSink_;  // empty: services::openEventSource
  // Also guarded by storeMutex_: made at the first open.
  std::shared_ptr<KeptRecords> keeper_;

  // A record of a batch that opens a repeat window once its batch is written.
  struct PendingRepeat {
    std::uint32_t eventId;
    std::string text;
    std::int64_t time;
    std::int32_t suppressSeconds;
  };
  // Needs writeMutex_.
  bool isPendingRepeat(std::uint32_t eventId, const std::string& repeat, std::int64_t time) const;
  // Needs storeMutex_.
  bool writeReports(std::vector<platform::eventlog::EventSource::Report>& reports,
                    std::size_t& stored, platform::Status& failure);
  // Notes for the calling thread whether its record was answered as stored already.
  void noteAnsweredAsStored(bool isRepeat);
  // Takes writeMutex_: turns the repeats waiting under `id` into repeat windows when their
  // records were written, and forgets them either way.
  void settleRepeats(std::uint64_t id, bool isWritten);
  // Takes writeMutex_: keeps the reports of a written batch for the records of later batches.
  void keepSpareReports(std::vector<platform::eventlog::EventSource::Report>& reports);

  // Guarded by writeMutex_: the thread that holds the batch open (none when default) and what
  // it collected, and the repeats of records on their way to the store (sealed batches and
  // single reports being written), by write.
  std::thread::id batchThread_;
  std::vector<platform::eventlog::EventSource::Report> batch_;
  std::vector<PendingRepeat> batchRepeats_;
  std::map<std::uint64_t, std::vector<PendingRepeat>> sealedRepeats_;
  std::uint64_t nextSealedId_ = 1;
  // Also guarded by writeMutex_: reports of written batches whose memory the next batches' records
  // reuse, so that a batch is collected without allocating (at most one batch's worth is kept),
  // and the size of the batch sealed last, which the next one reserves.
  std::vector<platform::eventlog::EventSource::Report> spareReports_;
  std::size_t lastBatchSize_ = 0;
};

}  // namespace brellix::logging
