#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace brellix::corvane::heartbeat {

// Sends the alert mails on a thread of its own, one at a time and in order, so that a slow or
// silent mail server never holds up a monitoring cycle. A mail that failed is tried again after
// a pause that doubles from `firstPause` up to `longestPause` (1 minute to 1 hour unless a test
// says otherwise), until it goes out or is withdrawn.
//
// Each mail has a key (its kind and the host it is about). At most one mail per key waits: a
// post replaces the one of its key that has not been taken for an attempt (keeping its place
// and pause), so a server that is slower than the posts never lets a backlog of the same news
// grow. A mail in flight when a newer one of its key is posted or its key is withdrawn is not
// tried again.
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

  void post(const std::string& key, Send send);
  // The waiting mail of `key` goes, tried or not; one in flight is not tried again.
  void withdraw(const std::string& key);
  // Ends the pause; the attempt in flight ends through its own stop test.
  void requestStop();
  // Mails queued or waiting for another attempt.
  std::size_t pending() const;

 private:
  struct Mail {
    std::string key;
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
