#pragma once

namespace platform::eventlog {

// The name of a SQLite VFS that gathers a connection's writes in memory and makes them with a
// few large system calls instead of one or two a page: the write-ahead-log frames of a
// transaction until its commit frame, and the pages a checkpoint copies into the log file until
// it syncs the file. Every other file goes straight to the system's VFS. Registered on the
// first call; nullptr (the default VFS) when that failed.
const char* writeBufferVfs();

}  // namespace platform::eventlog
