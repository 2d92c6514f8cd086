#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog/event_store.h"
#include "platform/file_descriptor.h"
#include "platform/fixed_text.h"
#include "platform/services/event_relay.h"
#include "platform/services/service_types.h"
#include "platform/services/wire.h"
#include "platform/status.h"

namespace platform::services {

// What a service the manager runs under an account of its own may write: records under its own
// name and the sources it was created with, into the logs where those are registered. Read once
// from its configuration and the registry store, and kept while the service runs.
struct WriterRights {
  std::string name;                  // the service's name, as stored
  std::vector<std::string> sources;  // folded, its own name first
  std::vector<std::string> logs;     // where those are registered
  std::chrono::steady_clock::time_point readAt;

  static WriterRights read(const std::filesystem::path& registryDirectory,
                           const ServiceConfig& config);
  Status allowsSource(const std::string& source) const;
  Status allowsLog(const std::string& logName) const;
};

// Writes the event records and message tables the manager relays for its services, on a worker
// of its own, so that the manager's loop never waits on a log.
//
// Each job gets one answer, taken by the manager's loop through takeAnswers() once wakeFd() is
// readable: it follows the write and names the record, or carries the store's refusal. No job is
// answered as taken before it is in the log. A sender keeps what is refused for now (170: a
// reader holds the log's lock, or its write-ahead log is past its bound; 112: the disk is full)
// and sends it again later. Once a log refuses for now, jobs for it are refused at once, without
// a try, until a retry delay has passed (kMaxRetryDelay at most); then the next one is tried.
// Every job in hand (queued, or refused and not yet taken by the manager) counts against one
// bound of kMaxQueuedJobs jobs and kMaxQueuedBytes; past it a job is refused with 170 and stays
// with its sender. Each owner (a service, or an account) holds at most a fair share of the
// bound: with n owners holding jobs, 1/(n+1) of it (at least one job), so that one owner's jobs
// cannot starve the others; and the owners that hold jobs hold together at most n/(n+1) of it,
// so that a newcomer always finds room, however early the others took theirs.
//
// A job whose sender has gone before hearing its answer (abandon, keep) stays in hand, within
// the same bound, and is written once its log takes it; past the bound it is counted as lost and
// named in the manager's log. While any job is in hand the writer is not idle, so the manager
// does not end by idleness. finish() counts and names the jobs it could not write.
//
// Every method belongs to the manager's thread.
class RelayWriter {
 public:
  static constexpr std::size_t kMaxQueuedJobs = 10000;
  static constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kMaxRetryDelay{500};

  struct Job {
    std::uint64_t ticket = 0;
    std::string owner;  // whose share it takes
    std::string logName;
    // A record, or else the message table of `source`.
    std::unique_ptr<wire::RelayedEvent> event;
    std::string source;
    eventlog::MessageTable table;
    std::string publisher;
  };
  struct Answer {
    std::uint64_t ticket = 0;
    wire::Message reply;
    // The job of a refusal: the manager keeps it when its sender cannot hear the answer.
    std::optional<Job> refused;
  };
  // Lines for the manager's log: (reason, line), counted as repeats of one reason.
  using Reporter = std::function<void(FixedText, const std::string&)>;

  // The job of a relay request (13 when it is malformed) for the share of `owner`, checked
  // against the `rights` of the service that sent it (5), or unchecked for null (root's). The
  // record is written for the sender's `account` (NewEvent::account), among whose identities the
  // log looks its identity up, so that no account's identities can make the log take another's
  // records for repeats.
  static Result<Job> jobFor(const wire::Message& request, std::uint64_t ticket, std::string owner,
                            const WriterRights* rights, std::uint32_t account);

  static Result<std::unique_ptr<RelayWriter>> start(std::filesystem::path storeDirectory,
                                                    Reporter report);
  ~RelayWriter();
  RelayWriter(const RelayWriter&) = delete;
  RelayWriter& operator=(const RelayWriter&) = delete;

  // Queues `job`; fails with 170 when the bound or its owner's share is reached.
  Status submit(Job job);
  // The sender of `ticket` has gone: its job, if still queued, is written without an answer.
  void abandon(std::uint64_t ticket);
  // Takes back a refused job whose sender cannot hear the refusal, to write it without an answer;
  // past the bound or its owner's share the job is counted as lost and named.
  void keep(Job job);
  // Whether the writer holds no job and no answer.
  bool isIdle();
  int wakeFd() const { return wake_.get(); }
  std::vector<Answer> takeAnswers();
  // Whether `job` is a record its sender holds in a file of its own: written if its sender waits
  // for it, let go when the sender has gone, and never lost with the manager.
  static bool isKeptBySender(const Job& job);
  // Gives what is queued up to `budget` to go in, answers the senders of what is left with the
  // store's refusal (taken through takeAnswers), stops the worker, and returns how many jobs
  // whose senders had gone it could not write (counted and named in the manager's log).
  std::uint64_t finish(std::chrono::milliseconds budget);

 private:
  using Clock = std::chrono::steady_clock;
  RelayWriter(std::filesystem::path storeDirectory, Reporter report, FileDescriptor wake);
  void work(std::stop_token stop);
  // One try at the store: the record's number (and whether the log held it already), 0 for a
  // table, or the store's refusal.
  Result<std::uint64_t> attempt(Job& job, bool& isRepeat);
  // Under mutex_: answers `job` and wakes the manager's loop.
  void answer(Job& job, wire::Message reply);
  void refuse(Job& job, const Status& refusal);
  void wakeManager();
  std::size_t bytesOf(const Job& job) const;
  // Under mutex_: the first job whose log may be tried now, or the end.
  std::size_t nextToTry(Clock::time_point now, Clock::time_point& wakeAt) const;
  // Under mutex_: counts and names a job of a sender that had gone, not written for `why`.
  void noteLost(const Job& job, const std::string& why);
  // Under mutex_: why `job` may not be taken in now (the bound or its owner's share is
  // reached), or empty.
  std::string refusalToHold(const Job& job) const;
  // Under mutex_: counts `job` as in hand, or no longer.
  void hold(const Job& job);
  void release(const Job& job);
  // Says the lines of noteLost, outside the lock.
  void sayLost();

  const std::filesystem::path storeDirectory_;
  const Reporter report_;
  FileDescriptor wake_;  // an eventfd

  std::mutex mutex_;
  std::condition_variable_any changed_;
  // Guarded by mutex_.
  struct Queued {
    Job job;
    bool isAbandoned = false;
  };
  std::deque<Queued> queue_;  // the worker alone removes; references stay valid under push_back
  // What is in hand: the queue and the refused jobs in answers_, in all and by owner.
  struct Holding {
    std::size_t jobs = 0;
    std::size_t bytes = 0;
  };
  Holding held_;
  std::map<std::string, Holding> heldBy_;
  std::vector<Answer> answers_;
  // A log that refused for now: its refusal and when it may be tried again.
  struct Refusal {
    Status status;
    Clock::time_point retryAt;
    std::chrono::milliseconds delay;
  };
  std::map<std::string, Refusal> refusing_;  // by log name as sent
  std::vector<std::string> lostLines_;       // said by the worker outside the lock
  std::uint64_t generation_ = 0;             // jobs put in so far, so the worker sees new ones
  std::uint64_t lost_ = 0;

  std::jthread worker_;  // last: stopped and joined before the members above go
};

}  // namespace platform::services
