#include "platform/services/relay_writer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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
  rights.readAt = std::chrono::steady_clock::now();
  rights.sources.push_back(serviceKey(config.name));
  for (const auto& source : config.eventSources) rights.sources.push_back(serviceKey(source));
  registry::Registry registry(registryDirectory);
  for (const auto& source : config.eventSources) {
    // The name as registered: the store keeps each spelling in a file of its own.
    std::string log = eventlog::findSourceLog(registry, source);
    if (!contains(rights.logs, log)) rights.logs.push_back(std::move(log));
  }
  std::string own = eventlog::findSourceLog(registry, config.name);
  if (!contains(rights.logs, own)) rights.logs.push_back(std::move(own));
  return rights;
}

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

Result<RelayWriter::Job> RelayWriter::jobFor(const wire::Message& request, std::uint64_t ticket,
                                             const WriterRights* rights) {
  Job job;
  job.ticket = ticket;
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
    job.event->event.computer = eventlog::localComputerName();
  }
  if (rights != nullptr) {
    if (Status allowed = rights->allowsSource(job.source); !allowed) return allowed;
    if (Status allowed = rights->allowsLog(job.logName); !allowed) return allowed;
  }
  return job;
}

Result<std::unique_ptr<RelayWriter>> RelayWriter::start(std::filesystem::path storeDirectory,
                                                        Reporter report) {
  FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Status::fromErrno(errno, "eventfd for the event relay");
  std::unique_ptr<RelayWriter> writer(
      new RelayWriter(std::move(storeDirectory), std::move(report), std::move(wake)));
  // The worker takes no signal: the manager reads its own through a signalfd, which sees only
  // signals that every thread blocks.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  if (const int rc = ::pthread_sigmask(SIG_SETMASK, &all, &previous); rc != 0) {
    return Status::fromErrno(rc, "block signals for the event relay's worker");
  }
  writer->worker_ = std::jthread([raw = writer.get()](std::stop_token stop) { raw->work(stop); });
  (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);  // restores what it was given
  return writer;
}

RelayWriter::RelayWriter(std::filesystem::path storeDirectory, Reporter report, FileDescriptor wake)
    : storeDirectory_(std::move(storeDirectory)),
      report_(std::move(report)),
      wake_(std::move(wake)) {}

RelayWriter::~RelayWriter() { finish(std::chrono::milliseconds(0)); }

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

Status RelayWriter::submit(Job job) {
  const std::size_t bytes = bytesOf(job);
  {
    std::scoped_lock lock(mutex_);
    if (queue_.size() >= kMaxQueuedJobs || queuedBytes_ + bytes > kMaxQueuedBytes) {
      return Status::error(win32::kBusy,
                           "the service manager holds " + std::to_string(queue_.size()) +
                               " records that the event log does not take yet; try again later");
    }
    queuedBytes_ += bytes;
    queue_.push_back(Queued{std::move(job), false});
    // While the store refuses, the worker may be in a try: the sender need not wait for it.
    if (isBlocked_) answerQueued();
  }
  changed_.notify_all();
  return Status::ok();
}

std::vector<RelayWriter::Answer> RelayWriter::takeAnswers() {
  std::uint64_t count = 0;
  (void)!::read(wake_.get(), &count, sizeof(count));  // only clears the wake-up
  std::scoped_lock lock(mutex_);
  return std::exchange(answers_, {});
}

void RelayWriter::answer(Job& job, wire::Message reply) {
  answers_.push_back(Answer{job.ticket, std::move(reply)});
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));  // fails only when the counter is full
}

Result<std::uint64_t> RelayWriter::attempt(Job& job) {
  auto store = eventlog::openSharedLog(storeDirectory_, job.logName);
  if (!store) return store.status();
  if (!job.event) {
    Status published = (*store)->publishMessageTable(job.source, job.table, job.publisher);
    if (!published) return published;
    return std::uint64_t{0};
  }
  return (*store)->append(job.event->event);
}

bool RelayWriter::hasUnanswered() const {
  return std::any_of(queue_.begin(), queue_.end(), [](const Queued& q) { return !q.isAnswered; });
}

void RelayWriter::answerQueued() {
  for (auto& queued : queue_) {
    if (std::exchange(queued.isAnswered, true)) continue;
    wire::Message reply = wire::answer(Status::ok());
    reply.setNumber("record", 0);
    reply.setNumber("queued", 1);
    answer(queued.job, std::move(reply));
  }
}

void RelayWriter::work(std::stop_token stop) {
  auto delay = kFirstRetryDelay;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!changed_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
    if (isBlocked_) {
      // Everything behind the front waits with it; its senders are told it is queued, also
      // those who send while the worker waits to try again.
      const auto retryAt = std::chrono::steady_clock::now() + delay;
      do {
        answerQueued();
      } while (changed_.wait_until(lock, stop, retryAt, [&] { return hasUnanswered(); }));
      if (stop.stop_requested()) return;
      delay = std::min(delay * 2, kMaxRetryDelay);
    }
    Queued& front = queue_.front();
    lock.unlock();
    Result<std::uint64_t> written = attempt(front.job);
    lock.lock();
    if (!written && written.status().code() == win32::kBusy) {
      isBlocked_ = true;
      continue;
    }
    isBlocked_ = false;
    delay = kFirstRetryDelay;
    if (!front.isAnswered) {
      wire::Message reply = wire::answer(written.status());
      if (written) reply.setNumber("record", *written);
      answer(front.job, std::move(reply));
    } else if (!written) {
      ++lost_;
      const std::string what = front.job.event
                                   ? "a queued record of \"" + front.job.event->event.source + "\""
                                   : "the queued message table of \"" + front.job.source + "\"";
      const std::string line = "lost " + what + " for the log \"" + front.job.logName +
                               "\": " + written.status().toString() + "; " + std::to_string(lost_) +
                               " lost since the manager started";
      lock.unlock();
      report_("queued record lost", line);
      lock.lock();
    }
    queuedBytes_ -= bytesOf(front.job);
    queue_.pop_front();
    changed_.notify_all();  // finish() waits for an empty queue
  }
}

void RelayWriter::finish(std::chrono::milliseconds budget) {
  if (!worker_.joinable()) return;
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, budget, [&] { return queue_.empty(); });
  }
  worker_.request_stop();
  worker_.join();
  std::size_t left = 0;
  std::uint64_t lost = 0;
  {
    std::scoped_lock lock(mutex_);
    left = queue_.size();
    lost_ += left;
    lost = lost_;
    queue_.clear();
    queuedBytes_ = 0;
  }
  if (left == 0) return;
  report_("ending with records queued",
          "the service manager ends with " + std::to_string(left) +
              " relayed records or tables that the event log did not take; they are lost (" +
              std::to_string(lost) + " lost since the manager started)");
}

}  // namespace platform::services
