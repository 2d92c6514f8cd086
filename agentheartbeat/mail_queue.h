#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace brellix::corvane::heartbeat {

// Sends the alert mails on a thread of its own, one at a time and in order, so that a slow or
// silent mail server never holds up a monitoring cycle. A mail that failed is tried again after
// a pause that doubles from `firstPause` up to `longestPause` (1 minute to 1 hour unless a test
// says otherwise), until it goes out or is withdrawn. The first attempt of every posted mail is
// always made.
//
// Threads: `post`, `withdraw` and `requestStop` from any thread; the sender's own stop test is
// the caller's (each `Send` looks at it); the destructor joins the sender.
class MailQueue {
 public:
  // One attempt; true once the mail went out.
  using Send = std::function<bool()>;

  explicit MailQueue(std::chrono::milliseconds firstPause = std::chrono::minutes(1),
                     std::chrono::milliseconds longestPause = std::chrono::hours(1));
  ~MailQueue();
  MailQueue(const MailQueue&) = delete;
  MailQueue& operator=(const MailQueue&) = delete;

  void post(Send send);
  // The mails queued so far are not tried again after their attempt in flight or first one.
  void withdraw();
  // Ends the pause; the attempt in flight ends through its own stop test.
  void requestStop();
  // Mails queued or waiting for another attempt.
  std::size_t pending() const;

 private:
  struct Mail {
    Send send;
    std::uint64_t id = 0;
    bool isTried = false;
    bool isSending = false;
    bool isWithdrawn = false;
    std::chrono::milliseconds pause{};
    std::chrono::steady_clock::time_point due;
  };
  void run(std::stop_token stop);

  const std::chrono::milliseconds firstPause_;
  const std::chrono::milliseconds longestPause_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  // Guarded by mutex_.
  std::deque<Mail> mails_;
  std::uint64_t changes_ = 0;  // each post and withdrawal; a post's number is its mail's id
  std::jthread sender_;        // last: it stops before the queue goes
};

}  // namespace brellix::corvane::heartbeat
