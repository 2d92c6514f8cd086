#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Readers of the raw figures behind the counters: /proc for processes, threads, CPU times and
// up time, /sys/class/net for link speeds. Every reader tolerates entries that vanish while it
// reads (a process that ends is simply not listed). Internal to platform/performance.
namespace platform::performance::detail {

struct ProcessEntry {
  pid_t pid = 0;
  std::string name;  // the program's name, not yet in instance form
};

// All processes, ordered by process id.
std::vector<ProcessEntry> readProcessTable();

// The name a process is listed under: its command name, completed from argv[0] when the
// kernel cut it at 15 characters.
std::optional<std::string> readProcessName(pid_t pid);

// The thread ids of a process in ascending order; empty when the process is gone.
std::vector<pid_t> readThreadIds(pid_t pid);

// The one-letter scheduler state of a thread (R, S, D, T, t, Z, X, I, ...), or nothing when
// the thread is gone.
std::optional<char> readThreadState(pid_t pid, pid_t tid);

// Seconds since boot.
std::optional<double> readUptimeSeconds();

struct CpuTimes {
  std::string instance;  // "_Total" or the CPU number
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
// One entry per CPU, then "_Total".
std::vector<CpuTimes> readCpuTimes();

struct LinkSpeed {
  std::string name;
  std::int64_t bitsPerSecond = 0;  // 0 when the driver reports none
};
// Every network interface but loopback ones, ordered by interface index.
std::vector<LinkSpeed> readLinkSpeeds();

}  // namespace platform::performance::detail
