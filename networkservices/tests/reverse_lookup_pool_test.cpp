// Records waiting for their senders' names: the order of one sender's records and the names
// they carry when a receiver reads past its pause point.
#include "networkservices/reverse_lookup_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/wait_for.h"

namespace brellix::network {
namespace {

using namespace std::chrono_literals;

constexpr char kSlow[] = "192.0.2.1";
constexpr char kQuick[] = "192.0.2.2";

// A pool whose lookup of kSlow answers only once answerSlow() is called.
class HeldLookup {
 public:
  HeldLookup() {
    ReverseLookupPool::Options options;
    options.maxWait = 60s;
    options.cache.localBroadcasts = [] { return std::vector<std::string>{}; };
    options.lookup = [answer = answer_.get_future().share()](const std::string& address,
                                                             std::stop_token) {
      if (address != kSlow) return std::string("quick.example");
      answer.wait();
      return std::string("slow.example");
    };
    pool_.emplace(std::move(options));
  }
  ~HeldLookup() { answerSlow(); }

  ReverseLookupPool& pool() { return *pool_; }
  void answerSlow() {
    if (isAnswered_) return;
    isAnswered_ = true;
    const std::uint64_t seen = pool_->answerCount();
    answer_.set_value();
    while (pool_->answerCount() == seen) (void)pool_->waitForAnswer(seen, 100ms);
  }
  // Looks `address` up and waits for its answer.
  void learn(const std::string& address) {
    const std::uint64_t seen = pool_->answerCount();
    if (pool_->tryName(address)) return;
    while (pool_->answerCount() == seen) (void)pool_->waitForAnswer(seen, 100ms);
  }

 private:
  std::promise<void> answer_;
  bool isAnswered_ = false;
  std::optional<ReverseLookupPool> pool_;
};

struct Released {
  int record;
  std::string name;
  bool operator==(const Released&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Released& released) {
    return out << released.record << " " << released.name;
  }
};

// What a queue hands on, in order.
struct Recorder {
  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  std::vector<Released> released;
  const AwaitingNames<int>::Release release = [this](int& record, const std::string& name) {
    released.push_back({record, name});
  };
};

TEST(AwaitingNames, AnAnswerArrivingDuringAPassDoesNotLetALaterRecordOvertake) {
  HeldLookup lookup;
  lookup.learn(kQuick);
  AwaitingNames<int> awaiting;
  std::vector<Released> released;
  const AwaitingNames<int>::Release release = [&](int& record, const std::string& name) {
    released.push_back({record, name});
    // The slow sender's name comes while the pass is between its two records.
    if (record == 2) lookup.answerSlow();
  };
  EXPECT_FALSE(lookup.pool().tryName(kSlow));
  awaiting.add(lookup.pool(), kSlow, 1, release);
  awaiting.add(lookup.pool(), kQuick, 2, release);
  awaiting.add(lookup.pool(), kSlow, 3, release);

  awaiting.releaseReady(lookup.pool(), std::chrono::steady_clock::now(), release);
  EXPECT_EQ(released, (std::vector<Released>{{2, "quick.example"}}));
  awaiting.releaseReady(lookup.pool(), std::chrono::steady_clock::now(), release);
  EXPECT_EQ(released, (std::vector<Released>{
                          {2, "quick.example"}, {1, "slow.example"}, {3, "slow.example"}}));
  EXPECT_TRUE(awaiting.empty());
}

TEST(AwaitingNames, RecordsPastThePauseKeepWaitingForTheirNameUpToTheMaximum) {
  HeldLookup lookup;
  AwaitingNames<int> awaiting(4, 50);
  Recorder recorder;
  EXPECT_FALSE(lookup.pool().tryName(kSlow));
  for (int record = 0; record < 52; ++record) {
    awaiting.add(lookup.pool(), kSlow, record, recorder.release);
  }
  EXPECT_TRUE(awaiting.isFull());
  // Only the two beyond the maximum pushed the first two out, with the address text.
  EXPECT_EQ(recorder.released, (std::vector<Released>{{0, kSlow}, {1, kSlow}}));

  lookup.answerSlow();
  awaiting.releaseReady(lookup.pool(), std::chrono::steady_clock::now(), recorder.release);
  ASSERT_EQ(recorder.released.size(), 52u);
  for (int record = 2; record < 52; ++record) {
    EXPECT_EQ(recorder.released[static_cast<std::size_t>(record)],
              (Released{record, "slow.example"}));
  }
}

TEST(AwaitingNames, ALimitedPassLeavesTheRestWaitingInOrderForTheNextCall) {
  HeldLookup lookup;
  lookup.learn(kQuick);
  AwaitingNames<int> awaiting;
  Recorder recorder;
  EXPECT_FALSE(lookup.pool().tryName(kSlow));
  for (int record = 1; record <= 5; ++record) {
    awaiting.add(lookup.pool(), record % 3 == 1 ? kSlow : kQuick, record, recorder.release);
  }

  // No answer comes between the calls: the second finds what the first left ready.
  const auto now = std::chrono::steady_clock::now();
  awaiting.releaseReady(lookup.pool(), now, recorder.release, 1);
  EXPECT_EQ(recorder.released, (std::vector<Released>{{2, "quick.example"}}));
  awaiting.releaseReady(lookup.pool(), now, recorder.release, 0);
  awaiting.releaseReady(lookup.pool(), now, recorder.release, 1);
  EXPECT_EQ(recorder.released, (std::vector<Released>{{2, "quick.example"}, {3, "quick.example"}}));
  EXPECT_EQ(awaiting.size(), 3u);

  lookup.answerSlow();
  awaiting.releaseReady(lookup.pool(), now, recorder.release, 10);
  EXPECT_EQ(recorder.released, (std::vector<Released>{{2, "quick.example"},
                                                      {3, "quick.example"},
                                                      {1, "slow.example"},
                                                      {4, "slow.example"},
                                                      {5, "quick.example"}}));
  EXPECT_TRUE(awaiting.empty());
}

// Starts three lookups of `lookup` on a pool of three workers and returns what the pool's end
// wrote to stderr once all three were under way.
std::string linesOfAPoolsEnd(
    std::function<std::string(const std::string& address, std::stop_token stop)> lookup) {
  // Shared: a worker left running may outlive this call.
  auto entered = std::make_shared<std::atomic<int>>(0);
  ReverseLookupPool::Options options;
  options.workers = 3;
  options.cache.localBroadcasts = [] { return std::vector<std::string>{}; };
  options.lookup = [entered, lookup](const std::string& address, std::stop_token stop) {
    ++*entered;
    return lookup(address, stop);
  };
  {
    ReverseLookupPool pool(std::move(options));
    for (const char* address : {"192.0.2.10", "192.0.2.11", "192.0.2.12"}) {
      EXPECT_FALSE(pool.tryName(address));
    }
    EXPECT_TRUE(testsupport::waitFor([&] { return *entered == 3; }, 30s));
    testing::internal::CaptureStderr();
  }
  return testing::internal::GetCapturedStderr();
}

// The pool's end stops the lookups under way: its workers end with it, none is left running.
TEST(ReverseLookupPool, TheEndStopsTheLookupsUnderWay) {
  auto stopped = std::make_shared<std::atomic<int>>(0);
  const std::string lines =
      linesOfAPoolsEnd([stopped](const std::string& address, std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        (void)never.wait(lock, stop, [] { return false; });
        ++*stopped;
        return address;
      });
  EXPECT_EQ(*stopped, 3);
  EXPECT_EQ(lines.find("did not end"), std::string::npos) << lines;
}

// Lookups that ignore their stop hold up the pool's end by one shared wait, which the line about
// each worker left running states as it was.
TEST(ReverseLookupPool, LookupsIgnoringTheirStopShareOneBoundedWait) {
  std::promise<void> answer;
  const std::string lines = linesOfAPoolsEnd(
      [never = answer.get_future().share()](const std::string& address, std::stop_token) {
        never.wait();
        return address;
      });
  answer.set_value();  // the workers left running end now
  const std::string expected = "did not end within " +
                               std::to_string(ReverseLookupPool::kStopWait.count()) +
                               " s of the stop request";
  std::size_t count = 0;
  for (std::size_t at = lines.find(expected); at != std::string::npos;
       at = lines.find(expected, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u) << lines;
}

}  // namespace
}  // namespace brellix::network
