/*
 * Hands relayed records and message tables from the manager's thread to one worker thread and
 * brings the outcome back. A request becomes a job, passes the limits on what may be in hand, and
 * waits in a queue until the worker tries it at the event log's store. The worker puts its answers
 * in a list and signals an eventfd, upon which the manager collects them. Queue, answers, counts
 * and retry times share one mutex, which the worker lets go while it writes or reports. What is
 * counted as in hand must be released exactly once, by whoever takes the job out.
 */
#include "platform/services/relay_writer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fail_point.h"
#include "platform/registry/registry.h"
#include "platform/services/service_database.h"

namespace platform::services {
namespace {

constexpr std::chrono::milliseconds kFirstRetryDelay{20};

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

WriterRights WriterRights::read(const std::filesystem::path& registryDirectory,
                                const ServiceConfig& config) {
  WriterRights rights;
  rights.name = config.name;
  // Taken before the registry is read, so the rights never look fresher than the data they came
  // from.
  rights.readAt = std::chrono::steady_clock::now();
  rights.sources.push_back(serviceKey(config.name));
  for (const auto& source : config.eventSources) rights.sources.push_back(serviceKey(source));
  registry::Registry registry(registryDirectory);
  for (const auto& source : config.eventSources) {
    // The name as registered: the store keeps each spelling in a file of its own.
    std::string log = eventlog::findSourceLog(registry, source);
    // Several sources may be registered in the same log, which is listed once.
    if (!contains(rights.logs, log)) rights.logs.push_back(std::move(log));
  }
  std::string own = eventlog::findSourceLog(registry, config.name);
  if (!contains(rights.logs, own)) rights.logs.push_back(std::move(own));
  return rights;
}

// Compares folded names, so another spelling of a registered source passes if it folds to the same
// key. allowsLog, by contrast, wants the log's name exactly as the registry lookup returned it.
Status WriterRights::allowsSource(const std::string& source) const {
  if (contains(sources, serviceKey(source))) return Status::ok();
  return Status::error(win32::kAccessDenied, "service \"" + name +
                                                 "\" may not write for the event source \"" +
                                                 source + "\", which is not registered to it");
}

Status WriterRights::allowsLog(const std::string& logName) const {
  if (contains(logs, logName)) return Status::ok();
  return Status::error(win32::kAccessDenied,
                       "service \"" + name + "\" may not write to the event log \"" + logName +
                           "\", in which none of its event sources is registered");
}

// Parses first and checks rights afterwards, since the source and log to check come out of the
// request. Any operation other than publishing a message table is read as an event.
Result<RelayWriter::Job> RelayWriter::jobFor(const wire::Message& request, std::uint64_t ticket,
                                             std::string owner, const WriterRights* rights,
                                             std::uint32_t account) {
  Job job;
  job.ticket = ticket;
  job.owner = std::move(owner);
  if (request.getOr("op") == wire::kOpPublishMessages) {
    Status read = wire::readMessageTableRequest(request, job.logName, job.source, job.table);
    if (!read) return read;
    // A service never replaces a table that another writer published for the same source.
    if (rights != nullptr) job.publisher = "service " + serviceKey(rights->name);
  } else {
    job.event = std::make_unique<wire::RelayedEvent>();
    if (Status read = wire::readEventRequest(request, *job.event); !read) return read;
    job.logName = job.event->logName;
    job.source = job.event->event.source;
    // Set after the request is read, so that whatever it says about the computer or account is
    // overwritten.
    job.event->event.computer = eventlog::localComputerName();
    job.event->event.account = account;
  }
  if (rights != nullptr) {
    if (Status allowed = rights->allowsSource(job.source); !allowed) return allowed;
    if (Status allowed = rights->allowsLog(job.logName); !allowed) return allowed;
  }
  return job;
}

Result<std::unique_ptr<RelayWriter>> RelayWriter::start(std::filesystem::path storeDirectory,
                                                        Reporter report) {
  // Non-blocking, because takeAnswers may read it when nothing is pending and wakeManager writes
  // to it with the mutex held; neither may wait.
  FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Status::fromErrno(errno, "eventfd for the event relay");
  std::unique_ptr<RelayWriter> writer(
      new RelayWriter(std::move(storeDirectory), std::move(report), std::move(wake)));
  // The worker takes no signal: the manager reads its own through a signalfd, which sees only
  // signals that every thread blocks.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // A new thread inherits the signal mask of its creator, so everything is blocked just before the
  // worker starts and the caller's own mask comes back right after. The call returns its error
  // instead of setting errno.
  if (const int rc = ::pthread_sigmask(SIG_SETMASK, &all, &previous); rc != 0) {
    return Status::fromErrno(rc, "block signals for the event relay's worker");
  }
  // The raw pointer stays good for the thread's whole life: the object lives on the heap and its
  // destructor joins the worker.
  writer->worker_ = std::jthread([raw = writer.get()](std::stop_token stop) { raw->work(stop); });
  (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);  // restores what it was given
  return writer;
}

RelayWriter::RelayWriter(std::filesystem::path storeDirectory, Reporter report, FileDescriptor wake)
    : storeDirectory_(std::move(storeDirectory)),
      report_(std::move(report)),
      wake_(std::move(wake)) {}

// Does nothing more if finish() has already been called, since the worker is then no longer
// joinable.
RelayWriter::~RelayWriter() { (void)finish(std::chrono::milliseconds(0)); }

// An estimate, with a flat 64 bytes of overhead per table text: two texts of 100 bytes count as
// 328. hold() and release() each compute it anew, so the counted fields must not change while the
// job is in hand, or the totals drift.
std::size_t RelayWriter::bytesOf(const Job& job) const {
  std::size_t bytes = sizeof(Job) + job.logName.size() + job.source.size();
  if (job.event) {
    bytes += job.event->event.source.size() + job.event->data.size();
    for (const auto& text : job.event->event.strings) bytes += text.size() + sizeof(text);
  }
  for (const auto& [language, texts] : job.table) {
    for (const auto& [id, text] : texts) bytes += text.size() + 64;
  }
  return bytes;
}

std::string RelayWriter::refusalToHold(const Job& job) const {
  const std::size_t bytes = bytesOf(job);
  if (held_.jobs >= kMaxQueuedJobs || held_.bytes + bytes > kMaxQueuedBytes) {
    return "the service manager holds " + std::to_string(held_.jobs) + " records (" +
           std::to_string(held_.bytes / 1024) +
           " KiB) that the event log does not take yet, as many as it may";
  }
  auto mine = heldBy_.find(job.owner);
  if (mine == heldBy_.end()) return {};  // each owner may hold one, whatever its size
  // One share more than there are owners, kept for a newcomer. With two owners holding jobs there
  // are three shares: each owner is refused at 10000 / 3 = 3333 jobs, and both together at 10000 -
  // 3333 = 6667. A lone owner stops at 5000.
  const std::size_t shares = heldBy_.size() + 1;
  if (mine->second.jobs >= kMaxQueuedJobs / shares ||
      mine->second.bytes + bytes > kMaxQueuedBytes / shares) {
    return "the service manager holds " + std::to_string(mine->second.jobs) + " records (" +
           std::to_string(mine->second.bytes / 1024) + " KiB) of " + job.owner +
           " that the event log does not take yet, its share of what it may hold";
  }
  // Owners that came while fewer held took larger shares: what they hold together leaves a
  // newcomer's share free.
  if (held_.jobs >= kMaxQueuedJobs - kMaxQueuedJobs / shares ||
      held_.bytes + bytes > kMaxQueuedBytes - kMaxQueuedBytes / shares) {
    return "the service manager holds " + std::to_string(held_.jobs) + " records (" +
           std::to_string(held_.bytes / 1024) + " KiB) of " + std::to_string(heldBy_.size()) +
           " senders that the event log does not take yet; the rest is kept for others";
  }
  return {};
}

void RelayWriter::hold(const Job& job) {
  const std::size_t bytes = bytesOf(job);
  held_.jobs += 1;
  held_.bytes += bytes;
  Holding& mine = heldBy_[job.owner];
  mine.jobs += 1;
  mine.bytes += bytes;
}

// The job must have been counted by hold() under the same owner; the lookup relies on finding it.
void RelayWriter::release(const Job& job) {
  const std::size_t bytes = bytesOf(job);
  held_.jobs -= 1;
  held_.bytes -= bytes;
  auto mine = heldBy_.find(job.owner);
  mine->second.jobs -= 1;
  mine->second.bytes -= bytes;
  // An owner with nothing in hand has to leave the map, because the map's size decides how many
  // shares there are.
  if (mine->second.jobs == 0) heldBy_.erase(mine);
}

// An error means the job was not taken and no answer will follow. Success only means that an
// answer will come through takeAnswers, and that answer may itself be a refusal.
Status RelayWriter::submit(Job job) {
  {
    std::scoped_lock lock(mutex_);
    // Checked first: a refusal answered later is in hand until the manager takes it.
    if (std::string full = refusalToHold(job); !full.empty()) {
      return Status::error(win32::kBusy, full + "; try again later");
    }
    // Counted before the path is chosen: a queued job is released by the worker, a refused one by
    // takeAnswers, and both subtract what was added here.
    hold(job);
    // A log that refused a moment ago is not tried for each record: its senders keep them.
    if (auto refusing = refusing_.find(job.logName);
        refusing != refusing_.end() && Clock::now() < refusing->second.retryAt) {
      refuse(job, refusing->second.status);
      return Status::ok();
    }
    queue_.push_back(Queued{std::move(job)});
    ++generation_;
  }
  changed_.notify_all();
  return Status::ok();
}

// Does nothing for a ticket already answered. It may hit the very job being written: the worker
// looks at the mark again after the write, under the lock, and then sends no answer.
void RelayWriter::abandon(std::uint64_t ticket) {
  std::scoped_lock lock(mutex_);
  for (auto& queued : queue_) {
    if (queued.job.ticket == ticket) queued.isAbandoned = true;
  }
}

bool RelayWriter::isKeptBySender(const Job& job) {
  return job.event && job.event->event.isKeptByWriter;
}

void RelayWriter::keep(Job job) {
  // Its sender holds it in a file and writes it again at its next start: the relay's bound is
  // kept for records that exist nowhere else.
  if (isKeptBySender(job)) return;
  {
    std::scoped_lock lock(mutex_);
    // takeAnswers released the job when it handed it over, so it has to find room again like a new
    // one.
    if (std::string full = refusalToHold(job); !full.empty()) {
      noteLost(job, full);
    } else {
      hold(job);
      // Marked as abandoned from the start, so no answer is made for a sender that cannot hear it.
      queue_.push_back(Queued{std::move(job), true});
      ++generation_;
    }
  }
  sayLost();
  changed_.notify_all();
}

void RelayWriter::sayLost() {
  std::vector<std::string> lines;
  {
    std::scoped_lock lock(mutex_);
    // Swapped out under the lock, so each line is said once even though the worker empties the
    // same list, and the reporter runs without holding the worker up.
    lines = std::exchange(lostLines_, {});
  }
  for (const auto& line : lines) report_("lost", line);
}

// A job being written remains in the queue until its outcome is settled, and it moves to the
// answers under this same lock, so there is no moment at which work in progress looks idle.
bool RelayWriter::isIdle() {
  std::scoped_lock lock(mutex_);
  return queue_.empty() && answers_.empty();
}

std::vector<RelayWriter::Answer> RelayWriter::takeAnswers() {
  // The wake-up is cleared before the answers are taken. One added in between signals again, at
  // worst for an empty list; the other order could wipe out the signal of an answer nobody has
  // taken.
  std::uint64_t count = 0;
  (void)!::read(wake_.get(), &count, sizeof(count));  // only clears the wake-up
  std::scoped_lock lock(mutex_);
  // Only refused jobs are still counted here; the worker released the others when it took them off
  // the queue.
  for (const auto& answer : answers_) {
    if (answer.refused) release(*answer.refused);
  }
  return std::exchange(answers_, {});
}

void RelayWriter::wakeManager() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));  // fails only when the counter is full
}

// Leaves the job's count and queue entry alone; the worker releases and erases it afterwards.
void RelayWriter::answer(Job& job, wire::Message reply) {
  answers_.push_back(Answer{job.ticket, std::move(reply), std::nullopt});
  wakeManager();
}

// Moves the job into the answer, so the caller must drop its emptied queue entry and must not
// release it.
void RelayWriter::refuse(Job& job, const Status& refusal) {
  const std::uint64_t ticket = job.ticket;
  answers_.push_back(Answer{ticket, wire::answer(refusal), std::move(job)});
  wakeManager();
}

// Runs without the mutex, which is sound because it touches only the job and the constant store
// directory.
Result<std::uint64_t> RelayWriter::attempt(Job& job, bool& isRepeat) {
  auto store = eventlog::openSharedLog(storeDirectory_, job.logName);
  if (!store) return store.status();
  if (!job.event) {
    Status published = (*store)->publishMessageTable(job.source, job.table, job.publisher);
    if (!published) return published;
    return std::uint64_t{0};
  }
  return (*store)->append(job.event->event, &isRepeat);
}

// Skips jobs whose log is waiting out a delay, so one busy log does not hold up the rest, while
// jobs for the same log keep their order. If logs A and B may be retried in 30 and 80 ms and only
// their jobs are queued, it returns the queue's size and sets wakeAt to the 30 ms point.
std::size_t RelayWriter::nextToTry(Clock::time_point now, Clock::time_point& wakeAt) const {
  for (std::size_t index = 0; index < queue_.size(); ++index) {
    auto refusing = refusing_.find(queue_[index].job.logName);
    if (refusing == refusing_.end() || refusing->second.retryAt <= now) return index;
    wakeAt = std::min(wakeAt, refusing->second.retryAt);
  }
  return queue_.size();
}

void RelayWriter::noteLost(const Job& job, const std::string& why) {
  ++lost_;
  const std::string what = job.event ? "a record of \"" + job.event->event.source + "\""
                                     : "the message table of \"" + job.source + "\"";
  lostLines_.push_back("lost " + what + " for the log \"" + job.logName +
                       "\", whose sender had gone: " + why + "; " + std::to_string(lost_) +
                       " lost since the manager started");
}

void RelayWriter::work(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Lines noted while the lock is open go into the emptied list and are said later.
    for (auto& line : std::exchange(lostLines_, {})) {
      lock.unlock();
      report_("lost", line);
      lock.lock();
    }
    auto wakeAt = Clock::time_point::max();
    const std::size_t index = nextToTry(Clock::now(), wakeAt);
    if (index == queue_.size()) {
      // The wait looks for a new job, not for a non-empty queue: the queue may be full of jobs
      // whose logs are not due yet, and the worker would spin on them.
      const std::uint64_t seen = generation_;
      const auto isNew = [&] { return generation_ != seen; };
      if (wakeAt == Clock::time_point::max()) {
        (void)changed_.wait(lock, stop, isNew);
      } else {
        (void)changed_.wait_until(lock, stop, wakeAt, isNew);
      }
      if (stop.stop_requested()) return;
      continue;
    }
    // Only this thread removes jobs: `tried` stays valid while the lock is let go.
    Queued& tried = queue_[index];
    if (tried.isAbandoned && isKeptBySender(tried.job)) {
      release(tried.job);
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(index));
      // Repeated from the end of the loop, which the continue below skips.
      if (queue_.empty()) {
        wakeManager();
        changed_.notify_all();
      }
      continue;
    }
    if (failPointHolds("relay.write")) {
      // A test's: the job stays in hand until the writer is stopped.
      (void)changed_.wait(lock, stop, [] { return false; });
      return;
    }
    // The manager may submit, keep or abandon meanwhile. New jobs go to the back, so the index
    // stays right too.
    lock.unlock();
    bool isRepeat = false;
    Result<std::uint64_t> written = [&]() -> Result<std::uint64_t> {
      if (const int error = failPointHit("relay.write"); error != 0) {
        return Status::fromErrno(error, "write a relayed record");
      }
      auto result = attempt(tried.job, isRepeat);
      // The answer hands the record back to its sender's custody: one that fails leaves the
      // sender to send the record again, which the log answers by its identity as stored.
      if (!result) return result;
      if (const int error = failPointHit("relay.answer"); error != 0) {
        return Status::fromErrno(error, "answer a relayed record");
      }
      return result;
    }();
    lock.lock();
    // Copied, because the job is moved or erased below while the name is still needed.
    const std::string logName = tried.job.logName;
    if (!written && isLogBusy(written.status())) {
      const auto now = Clock::now();
      auto [refusing, isFirst] = refusing_.try_emplace(logName);
      Refusal& refusal = refusing->second;
      // Successive refusals wait 20, 40, 80, 160, 320 and then 500 ms, the cap. Any other outcome
      // erases the entry, so the next refusal starts at 20 again.
      refusal.delay = isFirst ? kFirstRetryDelay : std::min(refusal.delay * 2, kMaxRetryDelay);
      refusal.retryAt = now + refusal.delay;
      refusal.status = written.status();
      // Its senders keep what the log refuses; what no sender waits for stays here.
      std::deque<Queued> left;
      // With A1, B1 and an abandoned A2 queued and log A refusing, A1 is refused, and B1 and A2
      // stay in that order, unless A2's sender keeps it, in which case it is let go.
      for (auto& queued : queue_) {
        if (queued.job.logName == logName && !queued.isAbandoned) {
          refuse(queued.job, refusal.status);  // still in hand until the manager takes it
        } else if (queued.isAbandoned && isKeptBySender(queued.job)) {
          release(queued.job);
        } else {
          left.push_back(std::move(queued));
        }
      }
      queue_.swap(left);
    } else {
      // A lasting error also ends the delay: only a log that is busy for now is worth waiting for.
      refusing_.erase(logName);
      if (!tried.isAbandoned) {
        wire::Message reply = wire::answer(written.status());
        if (written) reply.setNumber("record", *written);
        if (written && isRepeat) reply.set(std::string(wire::kRepeatField), "1");
        answer(tried.job, std::move(reply));
      } else if (!written && !isKeptBySender(tried.job)) {
        // Nobody is left to hear of the failure, so the manager's log has to name it.
        noteLost(tried.job, written.status().toString());
      }
      release(tried.job);
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    if (queue_.empty()) {
      wakeManager();          // the manager may end by idleness once nothing is in hand
      changed_.notify_all();  // finish() waits for an empty queue
    }
  }
}

std::uint64_t RelayWriter::finish(std::chrono::milliseconds budget) {
  if (!worker_.joinable()) return 0;
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, budget, [&] { return queue_.empty(); });
  }
  worker_.request_stop();
  // Joined without the mutex, which the worker needs in order to end. Afterwards nothing else
  // removes jobs, so the leftovers can be settled here.
  worker_.join();
  std::uint64_t lostNow = 0;
  {
    std::scoped_lock lock(mutex_);
    const Status ending = Status::error(
        win32::kBusy, "the service manager ends before the event log took the record; keep it");
    for (auto& queued : queue_) {
      if (queued.isAbandoned && isKeptBySender(queued.job)) {
        release(queued.job);
      } else if (queued.isAbandoned) {
        release(queued.job);
        ++lostNow;
        noteLost(queued.job, "the service manager ends before the event log took it");
      } else {
        auto refusing = refusing_.find(queued.job.logName);
        // A log that had been refusing gives its own reason; the general one serves jobs whose log
        // had no refusal on record.
        refuse(queued.job, refusing != refusing_.end() ? refusing->second.status : ending);
      }
    }
    queue_.clear();
  }
  // The worker that would otherwise say these lines has ended.
  sayLost();
  return lostNow;
}

}  // namespace platform::services
