#include "servicecore/logging_worker_thread.h"

#include <chrono>
#include <utility>

#include "platform/fail_point.h"
#include "servicecore/logging_file.h"

namespace brellix::logging {

LoggingWorkerThread::LoggingWorkerThread(RotatingFile& file) : file_(file) {}

LoggingWorkerThread::~LoggingWorkerThread() {
  // The thread writes through members of this object, so it must have ended before they go.
  if (!stop()) waitForEnd();
  writeQueued();
  file_.close();
}

bool LoggingWorkerThread::enqueue(std::string line) {
  std::scoped_lock lock(mutex_);
  if (queuedBytes_ + line.size() > queueLimit_) {
    ++droppedSinceLastWrite_;
    ++droppedTotal_;
    return false;
  }
  queuedBytes_ += line.size();
  queue_.push_back(std::move(line));
  return true;
}

void LoggingWorkerThread::setHeader(const std::string& header) {
  std::scoped_lock lock(mutex_);
  header_ = header;
}

void LoggingWorkerThread::setQueueLimit(std::size_t bytes) {
  std::scoped_lock lock(mutex_);
  queueLimit_ = bytes;
}

std::uint64_t LoggingWorkerThread::droppedLines() const {
  std::scoped_lock lock(mutex_);
  return droppedTotal_;
}

void LoggingWorkerThread::doWork() {
  while (!isStopRequested()) {
    // Woken early only by a stop; the destructor writes what is left.
    (void)waitForSignal(std::chrono::milliseconds(1000));
    writeQueued();
  }
}

void LoggingWorkerThread::writeQueued() { (void)writeNow({}); }

bool LoggingWorkerThread::writeNow(std::string line) {
  std::scoped_lock drain(drainMutex_);
  std::deque<std::string> batch;
  std::string header;
  std::uint64_t dropped = 0;
  {
    std::scoped_lock lock(mutex_);
    batch.swap(queue_);
    queuedBytes_ = 0;
    header = header_;
    dropped = std::exchange(droppedSinceLastWrite_, 0);
  }
  if (dropped > 0) {
    batch.push_back(formatLogLine(
        "LoggingFile", std::to_string(dropped) + " lines were dropped: the log queue was full"));
  }
  if (line.empty()) {
    (void)writeLocked(std::move(batch), header);
    return true;
  }
  // As a full or failing disk refuses it: the lines before it go on.
  if (platform::failPointHit("textlog.line") != 0) {
    (void)writeLocked(std::move(batch), header);
    return false;
  }
  batch.push_back(std::move(line));
  // On disk before the caller goes on: what it marks next as said (a loss) must not outlive it.
  return writeLocked(std::move(batch), header) && file_.sync();
}

bool LoggingWorkerThread::writeLocked(std::deque<std::string> batch, const std::string& header) {
  // A file that is still empty (the first one of a new log) starts with the header.
  if (!batch.empty() && !header.empty() && file_.size() == 0) batch.push_front(header);
  // Lines queued at the moment of a switch go to the new file first; the header follows them.
  std::size_t left = batch.size();
  bool isLastWritten = false;
  while (!batch.empty()) {
    auto result = file_.write(batch.front());
    if (left > 0 && --left == 0) isLastWritten = result.isWritten;
    if (result.isSwitched && !header.empty()) batch.push_back(header);
    batch.pop_front();
  }
  return isLastWritten;
}

}  // namespace brellix::logging
