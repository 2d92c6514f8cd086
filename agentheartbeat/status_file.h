#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/private_folder.h"

class CCorvaneRead;

namespace brellix::corvane::heartbeat {

class HostList;

// The heartbeat status file ("temp/corvane_hb_v3.tmp"): one line per host and check with its
// last result, read back at start so that a restart raises no alert again. Lines are
// "name:kind:time:downtime:maintenance:status", TCP ports "name:2:port:time:...", CR LF ended;
// ":" and "\" in a name are escaped with "\".
//
// The file is replaced whole (temporary file, fsync, rename) and readable by its owner only; a
// lock file next to it keeps a second process off it. Rewrites for a status change are
// coalesced to at most one a second; the rewrite at the end of a cycle always runs.
//
// Threads: `update` may be called from any thread (the status file lock serialises it; the
// host records are read under the host list lock, the file written outside it).
class StatusFile {
 public:
  using Clock = std::function<std::int64_t()>;

  StatusFile(std::filesystem::path path, Clock clock);
  ~StatusFile();
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;

  // Creates the file when missing and takes its lock; false (logged) when either fails.
  bool open();
  // Applies the file to the hosts' check states (none before open()); lines of unknown hosts, short
  // lines and entries older than a day are skipped with a log line.
  bool read(HostList& hosts);
  // Rewrites the file from the hosts of the monitored groups; `reason` is a host name or "all".
  // A change within a second of the last rewrite is only marked, unless `force`.
  bool update(const std::string& reason, HostList& hosts, const CCorvaneRead& configuration,
              bool force);
  void close();

  std::uint64_t rewriteCount() const { return rewrites_.load(); }
  const std::filesystem::path& path() const { return path_; }

  // The text of one host name in a line, and back.
  static std::string escapeName(const std::string& name);
  static std::vector<std::string> splitLine(const std::string& line);

 private:
  const std::filesystem::path path_;
  const Clock clock_;
  std::atomic<std::uint64_t> rewrites_{0};

  // Guarded by mutex_ (statusFileLock).
  std::mutex mutex_;
  int lockFd_ = -1;
  // The checked folder; the file is read and replaced only through it.
  std::optional<platform::PrivateFolder> folder_;
  bool isOpen_ = false;
  std::int64_t lastRewrite_ = 0;
  bool isPending_ = false;
};

}  // namespace brellix::corvane::heartbeat
