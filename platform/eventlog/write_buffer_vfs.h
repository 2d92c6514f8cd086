#pragma once

namespace platform::eventlog {

// The name of a SQLite VFS that gathers the write-ahead-log frames of a connection's transaction
// in memory until its commit frame and writes them with a few large system calls instead of two
// a page. Every other file, the log file included, goes straight to the system's VFS. It also
// hands the wait for another process's lock, while the write-ahead log's index is to be built,
// to the connection's busy handler (SQLite's own retries take about ten seconds).
// Registered on the first call; nullptr (the default VFS) when that failed.
const char* writeBufferVfs();

// The write-ahead log's documented layout: a header of 32 bytes, then frames of a header of 24
// bytes and one page.
inline constexpr int kWalHeaderBytes = 32;
inline constexpr int kWalFrameHeaderBytes = 24;

}  // namespace platform::eventlog
