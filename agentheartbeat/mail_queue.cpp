/*
 * Runs a sender thread that takes the mail with the earliest due time, tries it without holding
 * the lock, and then erases it or sets a later due time. post() and withdraw() edit the same deque
 * meanwhile, so the sender finds its mail again by id after each attempt. changes_ numbers the
 * edits and tells a pausing sender to choose again.
 */
#include "agentheartbeat/mail_queue.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "agentheartbeat/heartbeat_log.h"

namespace brellix::corvane::heartbeat {

MailQueue::MailQueue(std::chrono::milliseconds firstPause, std::chrono::milliseconds longestPause)
    : firstPause_(firstPause),
      longestPause_(std::max(firstPause, longestPause)),
      sender_([this](std::stop_token stop) { run(stop); }) {}

// The sender is joined when its member is destroyed, so this waits for an attempt in flight.
MailQueue::~MailQueue() { requestStop(); }

void MailQueue::post(const std::string& key, Send send) {
  std::scoped_lock lock(mutex_);
  for (Mail& mail : mails_) {
    if (mail.key != key) continue;
    if (mail.isSending) {
      mail.isWithdrawn = true;  // superseded: it goes after its attempt
    } else {
      // Only the content is replaced; due and pause stay, so a new post does not shorten the wait
      // after a failure.
      mail.send = std::move(send);
      ++changes_;
      changed_.notify_all();
      return;
    }
  }
  Mail mail;
  mail.key = key;
  mail.send = std::move(send);
  mail.pause = firstPause_;
  mail.due = std::chrono::steady_clock::now();
  mail.id = ++changes_;
  mails_.push_back(std::move(mail));
  changed_.notify_all();
}

void MailQueue::withdraw(const std::string& key) {
  std::size_t withdrawn = 0;
  {
    std::scoped_lock lock(mutex_);
    for (Mail& mail : mails_) {
      if (mail.key == key) mail.isWithdrawn = true;
    }
    // A mail in flight is only marked above; run() erases it after its attempt.
    withdrawn =
        std::erase_if(mails_, [&](const Mail& mail) { return mail.key == key && !mail.isSending; });
    ++changes_;
    changed_.notify_all();
  }
  // No longer news, but never sent: said, so that a missing mail is explained.
  if (withdrawn > 0) LogDebug(1, "MailQueue: an alert mail not sent yet is withdrawn", key);
}

void MailQueue::requestStop() {
  sender_.request_stop();
  std::scoped_lock lock(mutex_);
  changed_.notify_all();
}

std::size_t MailQueue::pending() const {
  std::scoped_lock lock(mutex_);
  return mails_.size();
}

void MailQueue::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (mails_.empty()) {
      changed_.wait(lock, stop, [&] { return !mails_.empty(); });
      continue;
    }
    // Among equal due times min_element returns the first, which is the one posted earlier.
    auto next = std::min_element(mails_.begin(), mails_.end(),
                                 [](const Mail& a, const Mail& b) { return a.due < b.due; });
    if (const auto due = next->due; std::chrono::steady_clock::now() < due) {
      // Any post or withdrawal ends the wait, and the choice starts over, as next may no longer be
      // valid.
      const std::uint64_t seen = changes_;
      changed_.wait_until(lock, stop, due, [&] { return changes_ != seen; });
      continue;
    }
    next->isTried = true;
    next->isSending = true;
    // Copied, because the deque may change while the lock is released.
    const Send send = next->send;
    const std::uint64_t id = next->id;
    lock.unlock();
    bool isSent = false;
    try {
      isSent = send();
    } catch (const std::exception& e) {
      LogDebug(0, "MailQueue: the alert mail failed", e.what());
    }
    lock.lock();
    // By id and not by key, since a newer mail of the same key may be waiting by now.
    const auto mail =
        std::find_if(mails_.begin(), mails_.end(), [&](const Mail& m) { return m.id == id; });
    if (mail == mails_.end()) continue;
    mail->isSending = false;
    if (isSent || mail->isWithdrawn || stop.stop_requested()) {
      const std::string key = mail->key;
      mails_.erase(mail);
      // A mail posted again meanwhile takes its place; only one withdrawn goes unsent.
      const bool isDropped =
          !isSent && !stop.stop_requested() &&
          std::none_of(mails_.begin(), mails_.end(), [&](const Mail& m) { return m.key == key; });
      if (isDropped) {
        lock.unlock();
        LogDebug(1, "MailQueue: an alert mail not sent yet is withdrawn", key);
        lock.lock();
      }
      continue;
    }
    LogDebugNumber(1, "MailQueue: the alert mail is tried again in seconds",
                   std::chrono::duration_cast<std::chrono::seconds>(mail->pause).count());
    // Counted from the end of the attempt. Starting at 1 minute with a limit of 60, the pauses are
    // 1, 2, 4, 8, 16, 32 and then 60.
    mail->due = std::chrono::steady_clock::now() + mail->pause;
    mail->pause = std::min(mail->pause * 2, longestPause_);
  }
}

}  // namespace brellix::corvane::heartbeat
