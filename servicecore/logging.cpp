#include "servicecore/logging.h"

#include <QString>
#include <algorithm>
#include <ctime>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/paths.h"
#include "foundation/registry_store.h"
#include "platform/eventlog/event_source.h"
#include "platform/eventlog/event_store.h"
#include "platform/services/event_relay.h"
#include "servicecore/event_messages.h"
#include "servicecore/kept_records.h"
#include "servicecore/logging_file.h"

namespace brellix::logging {
namespace {

namespace el = platform::eventlog;

// The writer whose record the calling thread wrote last, outside a batch, if the log answered it
// as stored already.
thread_local const void* answeredAsStoredBy = nullptr;

std::string toUtf8(const std::wstring& text) {
  // ASCII is its own UTF-8; other text takes Qt's conversion, which also decides what an
  // invalid character becomes.
  if (std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= 0 && c < 0x80; })) {
    return std::string(text.begin(), text.end());
  }
  return QString::fromStdWString(text).toUtf8().toStdString();
}

}  // namespace

Logging::Logging(std::wstring sourceName) : LoggingBase(std::move(sourceName)) {}

Logging::Logging(std::wstring sourceName, std::uint16_t defaultCategory)
    : LoggingBase(std::move(sourceName), defaultCategory) {}

Logging::~Logging() {
  std::scoped_lock store(storeMutex_);
  // The kept records stay with the process; this writer's failure log may go with it.
  if (keeper_) keeper_->forgetLines(this);
}

bool Logging::report(std::uint16_t category, std::uint32_t eventId, ReportType type,
                     std::int32_t suppressSeconds) {
  // The record is consumed whatever the outcome.
  Record& record = threadRecord();
  noteAnsweredAsStored(false);
  struct Consume {
    LoggingBase& owner;
    ~Consume() { owner.discardRecord(); }
  } consume{*this};

  std::unique_lock lock(writeMutex_);
  const std::int64_t time = now();
  forgetExpired(time);
  std::string repeat;
  if (suppressSeconds > 0) {
    repeat = repeatText(record);
    if (isRepeat(eventId, repeat, time) || isPendingRepeat(eventId, repeat, time)) return true;
  }
  if (batchThread_ == std::this_thread::get_id()) {
    // A report of an earlier batch when there is one: its memory takes this record's texts.
    if (spareReports_.empty()) {
      batch_.emplace_back();
    } else {
      batch_.push_back(std::move(spareReports_.back()));
      spareReports_.pop_back();
    }
    el::EventSource::Report& report = batch_.back();
    report.eventType = toEventType(type);
    report.category = category;
    report.eventId = eventId;
    record.swapStrings(report.strings);
    report.data.swap(record.data);
    report.timeGenerated = record.timeGenerated;
    report.identity = record.identity;
    if (suppressSeconds > 0) {
      batchRepeats_.push_back({eventId, std::move(repeat), time, suppressSeconds});
    }
    return true;
  }

  // The record waits as a pending repeat while it is written, so that the same record reported
  // meanwhile by another thread is dropped as it would be after the write.
  std::uint64_t pendingId = 0;
  if (suppressSeconds > 0) {
    pendingId = nextSealedId_++;
    sealedRepeats_[pendingId].push_back({eventId, std::move(repeat), time, suppressSeconds});
  }
  lock.unlock();
  struct Settle {
    Logging& owner;
    std::uint64_t id;
    bool isWritten = false;
    ~Settle() {
      if (id != 0) owner.settleRepeats(id, isWritten);
    }
  } settle{*this, pendingId};
  std::vector<std::string> strings;
  record.swapStrings(strings);
  std::string change;
  std::optional<el::EventSource::Report> toKeep;
  std::shared_ptr<KeptRecords> keeper;
  platform::Status outcome;
  bool isRefusedForGood = false;
  bool isRefusedForRights = false;
  bool isFailureOfARelay = false;
  // The answer was lost on its way: the record may be in the log.
  bool isInDoubt = false;
  // The store failed to take it, for good as far as this record goes: counted as lost.
  bool isLost = false;
  {
    std::scoped_lock store(storeMutex_);
    // Records kept earlier go first: while any wait, this one waits behind them, and the kept
    // records' own thread asks the store, not every report of a burst.
    const bool isInOrder = !isKeeping_ || !keeperLocked().hasWaiting();
    if (isInOrder && openSource()) {
      // A write whose answer may be lost (a relay) may have stored the record: kept and written
      // again, it must be known for the same.
      const bool canLoseAnswer = source_->canLoseAnswers();
      if (!record.identity.isSet() && canLoseAnswer) record.identity = el::RecordIdentity::next();
      // A writer that may keep the record needs its texts afterwards.
      bool isRepeat = false;
      auto written = source_->report(toEventType(type), category, eventId,
                                     isKeeping_ || canLoseAnswer ? strings : std::move(strings),
                                     record.data, record.timeGenerated, record.identity, &isRepeat);
      settle.isWritten = written.isOk();
      noteAnsweredAsStored(settle.isWritten && isRepeat);
      outcome = written.status();
      noteFailure(outcome);
      isRefusedForGood = !settle.isWritten && platform::services::isRefusedForGood(outcome);
      // A failure a relay answers may be wrong (the record may be in the log), and it may pass
      // (the manager's disk): the record waits, and its identity makes a second write safe.
      isFailureOfARelay = !settle.isWritten && canLoseAnswer;
      isInDoubt = isFailureOfARelay && platform::services::isAnswerLost(outcome);
      // That may pass a moment later: kept like a record the log refuses for now.
      isRefusedForRights = !settle.isWritten && platform::services::isRefusedForRights(outcome);
      // A refusal for the writer's rights that records waited through has passed.
      if (settle.isWritten && isKeeping_) keeperLocked().noteWritten();
    } else {
      outcome = lastFailure_;
    }
    closeSource();
    // What the store refuses for now (or for the writer's rights, which may pass) waits; a
    // record it will never take is set aside, so that it holds back no other.
    const bool isWaiting = !isInOrder || isRefusedForGood || isRefusedForRights ||
                           isFailureOfARelay || platform::services::isRefusedForNow(outcome);
    isLost = !settle.isWritten && isKeeping_ && !isWaiting;
    // A record in doubt is kept with its identity also by a writer whose caller keeps what it
    // could not write: the caller's next write would give it another.
    if (!settle.isWritten && (isKeeping_ || isInDoubt) && isWaiting) {
      el::EventSource::Report& report = toKeep.emplace();
      report.eventType = toEventType(type);
      report.category = category;
      report.eventId = eventId;
      report.strings = std::move(strings);
      report.data = record.data;
      report.timeGenerated = record.timeGenerated;
      report.identity = record.identity;
      keeper = keeper_;
    } else if (isLost) {
      keeper = keeper_;
    }
    change = noteOutcome(outcome);
  }
  logChange(change);
  // Said in the failure log as the store's failure; the process counts it among its lost.
  if (isLost) keeper->countUnwritten(outcome);
  // Kept outside the writer's lock: a drop is said in the failure log.
  if (toKeep && isRefusedForGood) {
    (void)keeper->setAside(
        {std::move(*toKeep)}, outcome, this,
        KeptRecords::Lines(failureLog_, failureText_, failureComponent_));  // said there
  } else if (toKeep) {
    settle.isWritten = keeper->keep(
        std::move(*toKeep), this, KeptRecords::Lines(failureLog_, failureText_, failureComponent_));
  }
  return settle.isWritten;
}

KeptRecords& Logging::keeperLocked() {
  if (!keeper_) {
    if (logName_.empty()) logName_ = el::findSourceLog(*registryStore(), toUtf8(sourceName()));
    keeper_ = KeptRecords::of(paths::eventLogStoreFolder(), logName_, toUtf8(sourceName()));
    // What it says of files of earlier runs belongs in this writer's text log too.
    if (failureLog_) {
      keeper_->addLines(this, KeptRecords::Lines(failureLog_, failureText_, failureComponent_));
    }
  }
  return *keeper_;
}

bool Logging::writeKept() {
  std::shared_ptr<KeptRecords> keeper;
  {
    std::scoped_lock store(storeMutex_);
    keeper = keeper_;
  }
  if (!keeper) return true;
  platform::Status status;
  const bool isDone = keeper->writeWaiting(&status);
  std::string line;
  {
    std::scoped_lock store(storeMutex_);
    if (!isDone) noteFailure(status);
    line = noteOutcome(isDone ? platform::Status() : status);
  }
  logChange(line);
  return isDone && !keeper->hasWaiting();
}

std::size_t Logging::finishKept(const std::function<void(const std::string&)>& lines) {
  return KeptRecords::finishAll(lines);
}

std::size_t Logging::finishKept(LoggingFile* textLog, const std::string& component) {
  return KeptRecords::finishAll(KeptRecords::Lines(
      [textLog, component](const std::string& line) { textLog->log(component, 1, line); }, textLog,
      component));
}

void Logging::forgetCountedKept() { KeptRecords::forgetCountedLosses(); }

void Logging::setSourceOpener(SourceOpener opener) {
  std::scoped_lock store(storeMutex_);
  openSink_ = std::move(opener);
}

void Logging::setKeepsUnwritten(bool isKeeping) {
  std::scoped_lock store(storeMutex_);
  isKeeping_ = isKeeping;
}

std::size_t Logging::keptRecords() const {
  std::scoped_lock store(storeMutex_);
  return keeper_ ? keeper_->size() : 0;
}

std::uint64_t Logging::droppedRecords() const {
  std::scoped_lock store(storeMutex_);
  return keeper_ ? keeper_->dropped() : 0;
}

bool Logging::beginBatch() {
  std::scoped_lock lock(writeMutex_);
  if (batchThread_ != std::thread::id() && batchThread_ != std::this_thread::get_id()) {
    return false;
  }
  batchThread_ = std::this_thread::get_id();
  batch_.clear();
  batch_.reserve(lastBatchSize_);
  batchRepeats_.clear();
  return true;
}

bool Logging::commitBatch() {
  {
    std::scoped_lock lock(writeMutex_);
    if (batchThread_ != std::this_thread::get_id()) return false;
  }
  SealedBatch batch = sealBatch();
  return writeBatch(batch);
}

void Logging::discardBatch() {
  std::vector<platform::eventlog::EventSource::Report> reports;
  std::scoped_lock lock(writeMutex_);
  if (batchThread_ != std::this_thread::get_id()) return;
  batchThread_ = std::thread::id();
  reports.swap(batch_);
  batchRepeats_.clear();
}

Logging::SealedBatch Logging::sealBatch() {
  SealedBatch batch;
  std::scoped_lock lock(writeMutex_);
  if (batchThread_ != std::this_thread::get_id()) return batch;
  batchThread_ = std::thread::id();
  lastBatchSize_ = batch_.size();
  batch.reports_.swap(batch_);
  if (!batchRepeats_.empty()) {
    batch.owner_ = this;
    batch.id_ = nextSealedId_++;
    sealedRepeats_[batch.id_].swap(batchRepeats_);
  }
  return batch;
}

void Logging::noteAnsweredAsStored(bool isRepeat) {
  if (isRepeat) {
    answeredAsStoredBy = this;
  } else if (answeredAsStoredBy == this) {
    answeredAsStoredBy = nullptr;
  }
}

bool Logging::takeAnsweredAsStored() {
  if (answeredAsStoredBy != this) return false;
  answeredAsStoredBy = nullptr;
  return true;
}

bool Logging::writeBatch(SealedBatch& batch, std::size_t* stored,
                         std::vector<el::RecordIdentity>* repeats) {
  std::vector<platform::eventlog::EventSource::Report> reports;
  reports.swap(batch.reports_);
  bool isWritten = true;
  std::size_t storedCount = reports.size();
  if (repeats != nullptr) repeats->clear();
  if (!reports.empty()) {
    std::string change;
    std::shared_ptr<KeptRecords> keeper;
    {
      std::scoped_lock store(storeMutex_);
      platform::Status failure;
      isWritten = writeReports(reports, storedCount, failure);
      // A relay writes one record at a time: the one whose answer was lost may be in the log.
      // It is kept with the identity it was written with, so that it is stored once; its caller
      // would write it again under another.
      if (!isWritten && storedCount < reports.size() && platform::services::isAnswerLost(failure) &&
          reports[storedCount].identity.isSet()) {
        keeper = keeper_;
      }
      change = noteOutcome(isWritten ? platform::Status() : lastFailure_);
    }
    logChange(change);
    if (repeats != nullptr) {
      for (std::size_t i = 0; i < storedCount; ++i) {
        if (reports[i].isAnsweredAsStored) repeats->push_back(reports[i].identity);
      }
    }
    if (keeper && keeper->keep(std::move(reports[storedCount]), this,
                               KeptRecords::Lines(failureLog_, failureText_, failureComponent_))) {
      ++storedCount;
    }
  }
  if (stored != nullptr) *stored = storedCount;
  if (batch.owner_ == this) {
    // A batch stored in part opens no window: its caller writes the rest one by one.
    settleRepeats(batch.id_, isWritten);
    batch.owner_ = nullptr;
  }
  keepSpareReports(reports);
  return isWritten;
}

void Logging::keepSpareReports(std::vector<el::EventSource::Report>& reports) {
  for (el::EventSource::Report& report : reports) freeLargeBuffers(report.strings, report.data);
  // The larger set stays; the other is freed after the lock is let go.
  std::scoped_lock lock(writeMutex_);
  if (reports.size() > spareReports_.size()) spareReports_.swap(reports);
}

bool Logging::writeReports(std::vector<platform::eventlog::EventSource::Report>& reports,
                           std::size_t& stored, platform::Status& failure) {
  bool isWritten = false;
  stored = 0;
  if (openSource()) {
    auto written = source_->reportBatch(reports, &stored);
    isWritten = written.isOk();
    failure = written.status();
    noteFailure(failure);
  } else {
    failure = lastFailure_;
  }
  closeSource();
  return isWritten;
}

platform::Status Logging::lastStatus() const {
  std::scoped_lock lock(storeMutex_);
  return lastFailure_;
}

void Logging::noteFailure(platform::Status status) {
  if (!status.isOk()) lastFailure_ = std::move(status);
}

void Logging::setFailureLog(LoggingFile* textLog, std::string component) {
  if (textLog == nullptr) {
    setFailureLog(std::function<void(const std::string&)>());
    return;
  }
  setFailureLog([textLog, component](const std::string& line) {
    textLog->log(component, 1, line);
    // In the file before the caller goes on: a loss said here is marked said on disk next.
    textLog->flush();
  });
  std::scoped_lock store(storeMutex_);
  failureText_ = textLog;
  failureComponent_ = std::move(component);
}

void Logging::setFailureLog(std::function<void(const std::string&)> sink) {
  std::scoped_lock store(storeMutex_);
  failureLog_ = std::move(sink);
  failureText_ = nullptr;
  failureComponent_.clear();
}

std::string Logging::logPath() const {
  // openSource has found the log's name by now.
  return el::EventStore::logFile(paths::eventLogStoreFolder(), logName_).string();
}

std::string Logging::noteOutcome(const platform::Status& status) {
  if (!failureLog_) return {};
  std::optional<std::uint32_t> failure;
  if (!status.isOk()) failure = status.code();
  if (failure == reportedFailure_) return {};
  reportedFailure_ = failure;
  if (!failure) return "Writing to the event log " + logPath() + " again";
  return "Unable to write to the event log " + logPath() + ": " + status.toString();
}

void Logging::logChange(const std::string& line) const {
  // Set before the writer is used, so read without the store's lock.
  if (line.empty() || !failureLog_) return;
  failureLog_(line);
}

void Logging::settleRepeats(std::uint64_t id, bool isWritten) {
  std::scoped_lock lock(writeMutex_);
  auto it = sealedRepeats_.find(id);
  if (it == sealedRepeats_.end()) return;
  if (isWritten) {
    for (PendingRepeat& pending : it->second) {
      rememberRepeat(pending.eventId, pending.text, pending.time, pending.suppressSeconds);
    }
  }
  sealedRepeats_.erase(it);
}

bool Logging::isPendingRepeat(std::uint32_t eventId, const std::string& repeat,
                              std::int64_t time) const {
  auto matches = [&](const PendingRepeat& pending) {
    return pending.eventId == eventId && pending.text == repeat &&
           time < pending.time + pending.suppressSeconds;
  };
  if (std::any_of(batchRepeats_.begin(), batchRepeats_.end(), matches)) return true;
  return std::any_of(sealedRepeats_.begin(), sealedRepeats_.end(), [&](const auto& sealed) {
    return std::any_of(sealed.second.begin(), sealed.second.end(), matches);
  });
}

Logging::SealedBatch::SealedBatch(SealedBatch&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      id_(other.id_),
      reports_(std::move(other.reports_)) {}

Logging::SealedBatch& Logging::SealedBatch::operator=(SealedBatch&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = other.id_;
    reports_ = std::move(other.reports_);
  }
  return *this;
}

Logging::SealedBatch::~SealedBatch() { release(); }

void Logging::SealedBatch::release() {
  if (owner_ == nullptr) return;
  // A batch dropped unwritten opens no repeat window.
  std::scoped_lock lock(owner_->writeMutex_);
  owner_->sealedRepeats_.erase(id_);
  owner_ = nullptr;
}

std::uint16_t Logging::toEventType(ReportType type) {
  switch (type) {
    case ReportType::Information:
      return el::event_type::kInformation;
    case ReportType::Warning:
      return el::event_type::kWarning;
    case ReportType::Error:
      return el::event_type::kError;
    case ReportType::AuditFailure:
      return el::event_type::kAuditFailure;
    case ReportType::AuditSuccess:
      return el::event_type::kAuditSuccess;
  }
  return el::event_type::kWarning;  // a number cast past the named types
}

std::wstring Logging::errorText(std::uint32_t code) { return errorCodeToWideString(code); }

bool Logging::openSource() {
  const std::string source = toUtf8(sourceName());
  // Registrations change only at installation, so the log is looked up once per writer.
  if (logName_.empty()) logName_ = el::findSourceLog(*registryStore(), source);
  // Made at the first open, so that what an earlier run left in files is written first.
  (void)keeperLocked();
  auto opened = openSink_ ? openSink_(paths::eventLogStoreFolder(), logName_, source)
                          : platform::services::openEventSource(paths::eventLogStoreFolder(),
                                                                logName_, source);
  if (!opened) {
    noteFailure(opened.status());
    return false;
  }
  source_ = std::move(opened).value();
  if (!isTablePublished_) {
    // Readers find the texts in the store; publishing at the first write of each writer keeps
    // them current when the program is updated.
    if (const auto* table = builtInMessageTable(sourceName())) {
      platform::Status published = source_->publishMessageTable(*table);
      isTablePublished_ = published.isOk();
      // A log that refuses the table for now (held, full) refuses the records too: they fail
      // at once rather than after a second lock wait.
      if (platform::services::isRefusedForNow(published)) {
        noteFailure(std::move(published));
        return false;
      }
    } else {
      isTablePublished_ = true;
    }
  }
  return true;
}

void Logging::closeSource() { source_.reset(); }

}  // namespace brellix::logging
