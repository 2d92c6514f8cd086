#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
// readable. Normally the answer follows the write and names the record. When the store refuses
// for now (170: a reader holds its lock, or its write-ahead log is past its bound), the job
// stays queued, in order, and is answered at once as queued (record 0), as is every job behind
// it; the worker tries again, waiting up to kMaxRetryDelay between tries. The queue holds at most
// kMaxQueuedJobs jobs and kMaxQueuedBytes; past that a job is refused with 170, and the sender
// keeps it. A queued job the store then refuses for good, or one still queued when the manager
// ends, is lost: counted and named in the manager's log.
//
// submit, takeAnswers, wakeFd and finish belong to the manager's thread.
class RelayWriter {
 public:
  static constexpr std::size_t kMaxQueuedJobs = 10000;
  static constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kMaxRetryDelay{500};

  struct Job {
    std::uint64_t ticket = 0;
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
  };
  // Lines for the manager's log: (reason, line), counted as repeats of one reason.
  using Reporter = std::function<void(FixedText, const std::string&)>;

  // The job of a relay request (13 when it is malformed), checked against the `rights` of the
  // service that sent it (5), or unchecked for null (root's).
  static Result<Job> jobFor(const wire::Message& request, std::uint64_t ticket,
                            const WriterRights* rights);

  static Result<std::unique_ptr<RelayWriter>> start(std::filesystem::path storeDirectory,
                                                    Reporter report);
  ~RelayWriter();
  RelayWriter(const RelayWriter&) = delete;
  RelayWriter& operator=(const RelayWriter&) = delete;

  // Queues `job`; fails with 170 when the queue is full.
  Status submit(Job job);
  int wakeFd() const { return wake_.get(); }
  std::vector<Answer> takeAnswers();
  // Gives what is queued up to `budget` to go in, then counts and names what is left, and stops
  // the worker.
  void finish(std::chrono::milliseconds budget);

 private:
  RelayWriter(std::filesystem::path storeDirectory, Reporter report, FileDescriptor wake);
  void work(std::stop_token stop);
  // One try at the store: the record's number, 0 for a table, or the store's refusal.
  Result<std::uint64_t> attempt(Job& job);
  // Under mutex_: answers `job` and wakes the manager's loop.
  void answer(Job& job, wire::Message reply);
  std::size_t bytesOf(const Job& job) const;
  // Under mutex_: whether a queued job has no answer yet; answers each as queued.
  bool hasUnanswered() const;
  void answerQueued();

  const std::filesystem::path storeDirectory_;
  const Reporter report_;
  FileDescriptor wake_;  // an eventfd

  std::mutex mutex_;
  std::condition_variable_any changed_;
  // Guarded by mutex_.
  struct Queued {
    Job job;
    bool isAnswered = false;
  };
  std::deque<Queued> queue_;  // the worker alone pops; references stay valid under push_back
  std::size_t queuedBytes_ = 0;
  std::vector<Answer> answers_;
  bool isBlocked_ = false;  // the front waits for the store to take writes again
  std::uint64_t lost_ = 0;

  std::jthread worker_;  // last: stopped and joined before the members above go
};

}  // namespace platform::services
