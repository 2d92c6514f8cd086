#pragma once

namespace platform::eventlog {

// The name of a SQLite VFS that gathers a transaction's write-ahead-log frames in memory and
// writes them with one system call when the commit frame arrives, instead of two calls a page.
// Everything else, and every other file, goes straight to the system's VFS. Registered on the
// first call; nullptr (the default VFS) when that failed.
const char* walWriteBufferVfs();

}  // namespace platform::eventlog
