#pragma once

#include <memory>
#include <string>

#include "agentconfig/pdh_query.h"

// Tells whether a named process is suspended, from the state and wait reason of each of its
// threads: one thread waiting as suspended is enough. On Linux a process stopped by SIGSTOP or
// SIGTSTP is suspended. The thread list is fixed when the checker is built; threads that end
// later count as not suspended.
//
// Only this machine can be checked; another machine makes the constructor throw
// pdh::ExceptionPDHWrapper with pdh::kPdhNoMachine. A checker is used by one thread.
namespace brellix::process_thread {

class ProcessSuspendedChecker {
 public:
  // `processName` is the program's name as the Process counters list it; `instanceIndex`
  // selects among processes of that name in the order of their ids (0 is the first). Throws
  // exceptions::ExceptionInvalidArgument for an empty name, a negative index or a process without
  // threads (one that does not run), and pdh::ExceptionPDHWrapper for counter failures.
  ProcessSuspendedChecker(const std::wstring& machine, const std::wstring& processName,
                          int instanceIndex);

  // Throws pdh::ExceptionPDHWrapper when the counters cannot be collected.
  bool isSuspended();

  // Valid data for both values, state 5 (waiting) and wait reason 5 or 12 (suspended).
  static bool isThreadSuspended(const windows_specific::pdh::PdhFormattedValue& state,
                                const windows_specific::pdh::PdhFormattedValue& waitReason);

  class ProcessSuspendedChecker_impl;

 private:
  std::shared_ptr<ProcessSuspendedChecker_impl> impl_;
};

}  // namespace brellix::process_thread
