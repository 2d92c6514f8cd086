#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/wait_for.h"

namespace testsupport {

// A second process that runs the Python statements `hold` on the connection `c` to the event
// log `logFile` and keeps what they took until it is destroyed; `flagFile` marks that it holds
// it. Null when it did not come to hold it.
inline std::unique_ptr<ChildProcess> holdLog(const std::filesystem::path& logFile,
                                             const std::filesystem::path& flagFile,
                                             const std::string& hold) {
  std::filesystem::remove(flagFile);
  auto holder = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", "-c",
                               "import sqlite3, sys, time\n"
                               "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n" +
                                   hold +
                                   "open(sys.argv[2], 'w').close()\n"
                                   "time.sleep(600)\n",
                               logFile.string(), flagFile.string()});
  if (!waitFor([&] { return std::filesystem::exists(flagFile); })) return nullptr;
  return holder;
}

// Holds the write lock of the log, as a reader of the logs' group may.
inline std::unique_ptr<ChildProcess> holdLogWriteLock(const std::filesystem::path& logFile,
                                                      const std::filesystem::path& flagFile) {
  return holdLog(logFile, flagFile, "c.execute('BEGIN IMMEDIATE')\n");
}

// Keeps a read transaction open on the log, as a reader of the logs' group may: writers go on
// until its write-ahead log reaches its bound, then are refused.
inline std::unique_ptr<ChildProcess> holdLogSnapshot(const std::filesystem::path& logFile,
                                                     const std::filesystem::path& flagFile) {
  return holdLog(logFile, flagFile,
                 "c.execute('BEGIN')\n"
                 "c.execute('SELECT count(*) FROM sqlite_schema').fetchall()\n");
}

}  // namespace testsupport
