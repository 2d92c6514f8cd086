#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "foundation/thread_wrapper.h"
#include "servicecore/rotating_file.h"

namespace brellix::logging {

// The writer thread of the text log: about once a second it takes every queued line and writes
// it to the rotating file; a file that is still empty gets the header text first, and after a
// switch to the other file of the pair it writes the header there as well. The queue holds at most
// a fixed number of bytes (16 MiB unless changed); lines that do not fit are dropped and counted,
// and the writer notes the count in the file.
//
// Owned by its LoggingFile, whose rotating file it writes; its destructor ends the thread and
// then writes every line still queued. Any thread may queue lines and set the header.
class LoggingWorkerThread : public ThreadWrapper {
 public:
  static constexpr std::size_t kDefaultQueueLimitBytes = 16 * 1024 * 1024;

  explicit LoggingWorkerThread(RotatingFile& file);
  ~LoggingWorkerThread() override;

  // Queues one line (with its line feed); false when the queue is full and the line dropped.
  bool enqueue(std::string line);

  void setHeader(const std::string& header);
  void setQueueLimit(std::size_t bytes);

  // Lines dropped because the queue was full, over the object's life.
  std::uint64_t droppedLines() const;

  // Writes the lines queued so far now, on the caller's thread (a line that must be in the file
  // before the caller goes on); the queue lock is not held while the file is written.
  void writeQueued();
  // Writes the lines queued so far, then `line`, on the caller's thread: whether `line` is in the
  // file and on disk (never dropped for a full queue).
  bool writeNow(std::string line);

 protected:
  void doWork() override;

 private:
  // With drainMutex_ held: writes `batch` (the header first into an empty file).
  bool writeLocked(std::deque<std::string> batch, const std::string& header);

  RotatingFile& file_;
  std::mutex drainMutex_;  // one writer of the file at a time (the thread, then the destructor)

  mutable std::mutex mutex_;  // guards the members below
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  std::size_t queueLimit_ = kDefaultQueueLimitBytes;
  std::string header_;
  std::uint64_t droppedSinceLastWrite_ = 0;
  std::uint64_t droppedTotal_ = 0;
};

}  // namespace brellix::logging
