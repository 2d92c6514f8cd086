/*
 * Finds out through performance counters whether any thread of a process waits as suspended. The
 * constructor reads the thread count first, then builds one lasting query with two counters for
 * each thread. isSuspended() samples that query anew on each call and walks the values in pairs,
 * so it depends on the order in which threadCounterPath() lists them.
 */
#include "agentconfig/process_suspended_checker.h"

#include <vector>

namespace brellix::process_thread {

namespace pdh = windows_specific::pdh;

namespace {

constexpr std::int32_t kThreadStateWaiting = 5;
constexpr std::int32_t kWaitReasonSuspended = 5;
constexpr std::int32_t kWaitReasonWrSuspended = 12;

}  // namespace

class ProcessSuspendedChecker::ProcessSuspendedChecker_impl {
 public:
  std::wstring machine;
  std::wstring processName;
  int instanceIndex = 0;
  int threadCount = 0;
  std::shared_ptr<pdh::PdhRealTimeQuery> query;

  // Uses a query of its own for a single reading; no value counts as no threads.
  int getThreadCount() const {
    pdh::PdhRealTimeQuery counts(
        {{pdh::buildCounterPath(machine, L"Process", processName, std::nullopt, indexPart(),
                                L"Thread Count"),
          pdh::kPdhFormatLong}});
    auto values = counts.getValues();
    return values.empty() ? 0 : values.front().longValue;
  }

  // Needs threadCount to be set. Thread t has its state at position 2t and its wait reason at 2t +
  // 1, so 3 threads give 6 entries.
  std::vector<pdh::PdhCounterSpec> threadCounterPath() const {
    std::vector<pdh::PdhCounterSpec> specs;
    for (int thread = 0; thread < threadCount; ++thread) {
      for (const wchar_t* counter : {L"Thread State", L"Thread Wait Reason"}) {
        specs.push_back(
            {pdh::buildCounterPath(machine, L"Thread", processName,
                                   static_cast<std::uint32_t>(thread), indexPart(), counter),
             pdh::kPdhFormatLong});
      }
    }
    return specs;
  }

 private:
  std::uint32_t indexPart() const { return static_cast<std::uint32_t>(instanceIndex); }
};

ProcessSuspendedChecker::ProcessSuspendedChecker(const std::wstring& machine,
                                                 const std::wstring& processName,
                                                 int instanceIndex) {
  if (processName.empty() || instanceIndex < 0) throw exceptions::ExceptionInvalidArgument();
  impl_ = std::make_shared<ProcessSuspendedChecker_impl>();
  impl_->machine = machine;
  impl_->processName = processName;
  impl_->instanceIndex = instanceIndex;
  impl_->threadCount = impl_->getThreadCount();
  // No threads: the counter list is empty and the query refuses it.
  impl_->query = std::make_shared<pdh::PdhRealTimeQuery>(impl_->threadCounterPath());
}

bool ProcessSuspendedChecker::isSuspended() {
  auto values = impl_->query->getValues();
  // Testing i + 1 rather than size() - 1 keeps an empty list from wrapping the unsigned size.
  for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
    if (isThreadSuspended(values[i], values[i + 1])) return true;
  }
  return false;
}

bool ProcessSuspendedChecker::isThreadSuspended(const pdh::PdhFormattedValue& state,
                                                const pdh::PdhFormattedValue& waitReason) {
  // A number is looked at only if its status is 0. The wait reason counts only in the waiting
  // state: state 5 with reason 12 is suspended, state 2 with reason 5 is not.
  return state.status == 0 && waitReason.status == 0 && state.longValue == kThreadStateWaiting &&
         (waitReason.longValue == kWaitReasonSuspended ||
          waitReason.longValue == kWaitReasonWrSuspended);
}

}  // namespace brellix::process_thread
