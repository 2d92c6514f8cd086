#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace testsupport
