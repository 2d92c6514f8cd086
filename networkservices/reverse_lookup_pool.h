#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agentconfig/dns_resolver.h"

namespace brellix::network {

// Names the senders of a receiver by reverse lookup without holding up its thread. Lookups run
// on a few worker threads; their answers (a name, or the address itself when there is none or
// the lookup failed) go into one DnsNameCache, so an address is looked up once per time-to-live
// and a sender without a name is not asked about again for the cache's failure time-to-live.
// A receiver asks with tryName, which never waits; a record whose sender's name is not known
// yet waits in an AwaitingNames queue for at most Options::maxWait and then carries the
// address text.
//
// Ownership: the workers co-own the queue and the cache. The pool's end stops the lookups under
// way: the system resolver cannot be interrupted, so each lookup runs on a thread of
// platform::lookUpAddressName's, which a stopped worker leaves to the resolver. A lookup of
// Options::lookup that ignores its stop holds the end by kStopWait at most; its worker is then
// left to end on its own, touching nothing of the receiver (`onAnswer` is no longer called by
// then).
//
// Threads: the receiver's thread makes every call; `onAnswer` runs on a worker thread after
// each answer (a receiver wakes its wait there).
class ReverseLookupPool {
 public:
  struct Options {
    DnsNameCache::Options cache;
    std::size_t workers = 4;
    // How long a record waits for its sender's name.
    std::chrono::milliseconds maxWait{2000};
    // Addresses waiting for a worker; beyond it a sender is not looked up until there is room.
    std::size_t maxQueued = 1024;
    // The lookup: the name, or the address itself when there is none. It returns soon after
    // `stop` is requested. DnsResolver::lookupNameByAddress when empty.
    std::function<std::string(const std::string& address, std::stop_token stop)> lookup;
  };

  // How long the destructor waits for a lookup that does not end at its stop.
  static constexpr std::chrono::seconds kStopWait{1};

  explicit ReverseLookupPool(Options options, std::function<void()> onAnswer = {});
  ~ReverseLookupPool();
  ReverseLookupPool(const ReverseLookupPool&) = delete;
  ReverseLookupPool& operator=(const ReverseLookupPool&) = delete;

  // The name of `address` when it is known: the cached answer, or the address itself for a
  // broadcast. Otherwise starts a lookup unless one is under way and returns nothing.
  std::optional<std::string> tryName(const std::string& address);
  std::chrono::milliseconds maxWait() const { return maxWait_; }
  // Grows with every answer, so a waiting queue knows when to look again.
  std::uint64_t answerCount() const;
  // Waits up to `timeout` for an answer beyond the first `seen`; true when one came.
  bool waitForAnswer(std::uint64_t seen, std::chrono::milliseconds timeout);

 private:
  struct Shared;
  class Worker;

  std::chrono::milliseconds maxWait_;
  std::shared_ptr<Shared> state_;
  std::vector<std::shared_ptr<Worker>> workers_;
};

// Records waiting for their sender's name, handed on in the order they arrived once the name is
// known or their wait has ended; records of one sender keep their order.
//
// A receiver stops taking input while isFull() (from `pauseAt` records), so the queue grows past
// it by what one read hands on at most. Only beyond `maxRecords` does add() hand on the first
// record early, with the address text unless its name is known.
//
// Not thread-safe: the receiver's thread owns it.
template <typename Record>
class AwaitingNames {
 public:
  using Clock = std::chrono::steady_clock;
  using Release = std::function<void(Record& record, const std::string& name)>;

  explicit AwaitingNames(std::size_t maxRecords = 10000) : AwaitingNames(maxRecords, maxRecords) {}
  AwaitingNames(std::size_t pauseAt, std::size_t maxRecords)
      : pauseAt_(pauseAt), maxRecords_(std::max(pauseAt, maxRecords)) {}

  // Puts `record` in line behind the records already waiting. A caller hands a record on
  // directly instead when none waits and tryName knows the name.
  void add(ReverseLookupPool& pool, const std::string& address, Record record,
           const Release& release) {
    if (waiting_.size() >= maxRecords_) {
      Waiting& first = waiting_.front();
      std::optional<std::string> name = pool.tryName(first.address);
      release(first.record, name ? *name : first.address);
      waiting_.pop_front();
    }
    waiting_.push_back({address, Clock::now() + pool.maxWait(), std::move(record)});
    isPassDue_ = true;
  }

  // Hands on every record whose name is known now or whose wait has ended at `now`, but no more
  // than `maxReleased`: the records after the last one handed on keep waiting, in order, for a
  // later call.
  void releaseReady(ReverseLookupPool& pool, Clock::time_point now, const Release& release,
                    std::size_t maxReleased = std::numeric_limits<std::size_t>::max()) {
    if (waiting_.empty() || maxReleased == 0) return;
    const std::uint64_t answers = pool.answerCount();
    if (!isPassDue_ && answers == seenAnswers_ && now < waiting_.front().deadline) return;
    seenAnswers_ = answers;
    isPassDue_ = false;
    // One answer per sender for the whole pass: one arriving midway would otherwise let a
    // sender's later records overtake its earlier ones.
    std::unordered_map<std::string, std::optional<std::string>> names;
    std::deque<Waiting> still;
    std::size_t released = 0;
    for (Waiting& waiting : waiting_) {
      if (released == maxReleased) {
        still.push_back(std::move(waiting));
        continue;
      }
      auto [known, isNew] = names.try_emplace(waiting.address);
      if (isNew) known->second = pool.tryName(waiting.address);
      const std::optional<std::string>& name = known->second;
      if (!name && now < waiting.deadline) {
        still.push_back(std::move(waiting));
        continue;
      }
      release(waiting.record, name ? *name : waiting.address);
      ++released;
    }
    waiting_.swap(still);
    // Records past the limit may be ready now, and stay so without news.
    if (released == maxReleased && !waiting_.empty()) isPassDue_ = true;
  }

  // Hands on every record, with the name when it is known and else the address text.
  void releaseAll(ReverseLookupPool& pool, const Release& release) {
    std::deque<Waiting> all;
    all.swap(waiting_);
    for (Waiting& waiting : all) {
      std::optional<std::string> name = pool.tryName(waiting.address);
      release(waiting.record, name ? *name : waiting.address);
    }
  }

  bool empty() const { return waiting_.empty(); }
  bool isFull() const { return waiting_.size() >= pauseAt_; }
  std::size_t size() const { return waiting_.size(); }
  // `maxWait`, or less when the first record's wait ends sooner: how long a receiver may sleep.
  std::chrono::milliseconds boundedWait(std::chrono::milliseconds maxWait) const {
    if (waiting_.empty()) return maxWait;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(waiting_.front().deadline - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), maxWait);
  }

 private:
  struct Waiting {
    std::string address;
    Clock::time_point deadline;
    Record record;
  };

  std::size_t pauseAt_;
  std::size_t maxRecords_;
  std::deque<Waiting> waiting_;
  std::uint64_t seenAnswers_ = 0;
  // Records came, or the last pass stopped at its limit: the next pass may hand something on
  // without a new answer.
  bool isPassDue_ = false;
};

}  // namespace brellix::network
