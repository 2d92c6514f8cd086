#include "networkservices/reverse_lookup_pool.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

#include "foundation/thread_wrapper.h"

namespace brellix::network {

struct ReverseLookupPool::Shared {
  explicit Shared(DnsNameCache::Options cacheOptions) : cache(std::move(cacheOptions)) {}

  std::function<std::string(const std::string&, std::stop_token)> lookup;
  std::size_t maxQueued = 0;
  std::atomic<std::uint64_t> answers{0};

  // Guarded by `mutex`.
  std::mutex mutex;
  std::condition_variable_any wakeWorkers;
  std::condition_variable answered;
  DnsNameCache cache;
  std::deque<std::string> queued;
  std::set<std::string> inFlight;  // queued or being looked up
  std::function<void()> onAnswer;  // emptied when the pool goes
};

// One lookup thread; owned through shared_ptr so that one left inside a lookup keeps itself
// and the state alive until it returns.
class ReverseLookupPool::Worker : public ThreadWrapper {
 public:
  explicit Worker(std::shared_ptr<Shared> state) : state_(std::move(state)) {}

 protected:
  void doWork() override {
    const std::stop_token stop = getStopToken();
    std::unique_lock lock(state_->mutex);
    for (;;) {
      state_->wakeWorkers.wait(lock, stop, [this] { return !state_->queued.empty(); });
      if (stop.stop_requested()) return;
      const std::string address = std::move(state_->queued.front());
      state_->queued.pop_front();
      lock.unlock();
      const std::string name = state_->lookup(address, stop);
      lock.lock();
      if (stop.stop_requested()) return;  // the answer is the address, not a name
      state_->cache.remember(address, name);
      state_->inFlight.erase(address);
      state_->answers.fetch_add(1);
      state_->answered.notify_all();
      // Under the lock, so the pool cannot go while the receiver is being woken.
      if (state_->onAnswer) state_->onAnswer();
    }
  }

 private:
  std::shared_ptr<Shared> state_;
};

ReverseLookupPool::ReverseLookupPool(Options options, std::function<void()> onAnswer)
    : maxWait_(options.maxWait), state_(std::make_shared<Shared>(std::move(options.cache))) {
  state_->lookup = options.lookup ? std::move(options.lookup)
                                  : [](const std::string& address, std::stop_token stop) {
                                      return DnsResolver().lookupNameByAddress(address, stop);
                                    };
  state_->maxQueued = options.maxQueued == 0 ? 1 : options.maxQueued;
  state_->onAnswer = std::move(onAnswer);
  const std::size_t count = options.workers == 0 ? 1 : options.workers;
  for (std::size_t i = 0; i < count; ++i) {
    workers_.push_back(std::make_shared<Worker>(state_));
    workers_.back()->start();
  }
}

ReverseLookupPool::~ReverseLookupPool() {
  {
    // With nothing queued, a worker that is not inside a lookup now starts none.
    std::scoped_lock lock(state_->mutex);
    state_->onAnswer = nullptr;
    state_->queued.clear();
  }
  // Workers end at once, also those inside a lookup. All are asked first, so that a lookup
  // that ignores its stop shares one wait of kStopWait with the others.
  for (const std::shared_ptr<Worker>& worker : workers_) {
    worker->setStopTimeout(kStopWait);
    worker->requestStop();
  }
  for (const std::shared_ptr<Worker>& worker : workers_) {
    (void)worker->stop();  // false: left to end its lookup (ThreadWrapper logs it)
  }
}

std::optional<std::string> ReverseLookupPool::tryName(const std::string& address) {
  std::scoped_lock lock(state_->mutex);
  if (std::optional<std::string> name = state_->cache.cachedName(address)) return name;
  if (address.empty()) return address;
  if (state_->inFlight.count(address) != 0 || state_->queued.size() >= state_->maxQueued) {
    return std::nullopt;
  }
  state_->queued.push_back(address);
  state_->inFlight.insert(address);
  state_->wakeWorkers.notify_one();
  return std::nullopt;
}

std::uint64_t ReverseLookupPool::answerCount() const { return state_->answers.load(); }

bool ReverseLookupPool::waitForAnswer(std::uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->answered.wait_for(lock, timeout,
                                   [this, seen] { return state_->answers.load() > seen; });
}

}  // namespace brellix::network
