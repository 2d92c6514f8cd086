#pragma once

#include "platform/sqlite_wal_format.h"

namespace platform::eventlog {

// The name of a SQLite VFS that gathers the write-ahead-log frames of a connection's transaction
// in memory until its commit frame and writes them with a few large system calls instead of two
// a page. Every other file, the log file included, goes straight to the system's VFS. It also
// hands the wait for another process's lock, while the write-ahead log's index is to be built,
// to the connection's busy handler (SQLite's own retries take about ten seconds).
// Registered on the first call; nullptr (the default VFS) when that failed.
const char* writeBufferVfs();

}  // namespace platform::eventlog
