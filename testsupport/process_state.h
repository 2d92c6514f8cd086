#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "testsupport/wait_for.h"

namespace testsupport {

// The part of /proc/PID/stat after the command name (from the state on); empty once the process
// has gone.
inline std::string statAfterName(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t end = text.rfind(')');
  return end == std::string::npos || end + 2 > text.size() ? std::string() : text.substr(end + 2);
}

// Whether process `pid` has ended (a zombie no one reaped yet counts).
inline bool hasEnded(pid_t pid) {
  const std::string fields = statAfterName(pid);
  return fields.empty() || fields[0] == 'Z';
}

// The start time of process `pid` (clock ticks after boot), or 0 once it has ended: with the pid
// it names one process, not a later one given the same pid.
inline std::uint64_t startTime(pid_t pid) {
  const std::string fields = statAfterName(pid);
  if (fields.empty() || fields[0] == 'Z') return 0;
  std::istringstream words(fields);
  std::string word;
  for (int field = 3; field <= 22 && words >> word; ++field) {
  }
  return std::stoull(word);
}

// The peak resident memory of process `pid` so far (VmHWM) in KiB; 0 once it has ended.
inline long peakMemoryKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The processes whose parent is `pid`.
inline std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream fields(statAfterName(std::stoi(name)));
    std::string state;
    pid_t parent = 0;
    if (fields >> state >> parent && parent == pid) children.push_back(std::stoi(name));
  }
  return children;
}

// Stops process `pid` and waits until each of its threads has stopped. kill() only queues the
// signal: until the thread that takes it starts the group stop, the others run on, and may take
// a lock the test meant to leave free.
inline bool stopProcess(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  return waitFor([&] {
    std::error_code error;
    bool isAnyRunning = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      // A thread's own /proc/TID/stat, as any process's.
      const std::string fields = statAfterName(std::stoi(task.path().filename().string()));
      if (fields.empty()) continue;  // the thread ended
      isAnyRunning = isAnyRunning || (fields[0] != 'T' && fields[0] != 't');
    }
    return !error && !isAnyRunning;
  });
}

}  // namespace testsupport
