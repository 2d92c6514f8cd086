#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/wait_for.h"

namespace testsupport {

// A second process that holds the write lock of the event log `logFile` (as a reader of the
// logs' group may) from its return until it is destroyed; `flagFile` marks that it holds it.
// Null when it did not come to hold it.
inline std::unique_ptr<ChildProcess> holdLogWriteLock(const std::filesystem::path& logFile,
                                                      const std::filesystem::path& flagFile) {
  std::filesystem::remove(flagFile);
  auto holder = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", "-c",
                               "import sqlite3, sys, time\n"
                               "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                               "c.execute('BEGIN IMMEDIATE')\n"
                               "open(sys.argv[2], 'w').close()\n"
                               "time.sleep(600)\n",
                               logFile.string(), flagFile.string()});
  if (!waitFor([&] { return std::filesystem::exists(flagFile); })) return nullptr;
  return holder;
}

// A second process that keeps a read transaction open on the event log `logFile` (as a reader
// of the logs' group may) from its return until it is destroyed: writers go on until the log's
// write-ahead log reaches its bound, then are refused. `flagFile` marks that it reads. Null when
// it did not come to read.
inline std::unique_ptr<ChildProcess> holdLogSnapshot(const std::filesystem::path& logFile,
                                                     const std::filesystem::path& flagFile) {
  std::filesystem::remove(flagFile);
  auto holder = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", "-c",
                               "import sqlite3, sys, time\n"
                               "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                               "c.execute('BEGIN')\n"
                               "c.execute('SELECT count(*) FROM sqlite_schema').fetchall()\n"
                               "open(sys.argv[2], 'w').close()\n"
                               "time.sleep(600)\n",
                               logFile.string(), flagFile.string()});
  if (!waitFor([&] { return std::filesystem::exists(flagFile); })) return nullptr;
  return holder;
}

}  // namespace testsupport
