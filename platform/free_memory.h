#pragma once

#include <cstddef>

namespace platform {

// Gives freed heap memory back to the system once a burst is over: the free pages of glibc's
// arenas, or what a program that replaces the allocator registered. Under an allocator with
// per-thread pages each thread that allocated the burst calls it. It walks the heap: call it
// when idle, not per item.
void releaseFreedMemory();
// For a program that replaces the allocator: gives the calling thread's freed memory back.
void setFreedMemoryReleaser(void (*releaser)());
// Caps the heaps ("arenas") glibc's allocator keeps for threads at `count`, for a program whose
// threads come and go by the dozen: glibc gives a new thread a heap of its own while fewer than
// eight per core exist, and each keeps what was freed in it, so memory follows the threads'
// peak count times their scattered leftovers. Under another allocator it changes nothing.
void limitHeapArenas(int count);
// Caps the page cache of each SQLite connection to a file the process opens from now on at
// `kibibytes` (0: SQLite's default of 2 MiB a connection), for a program whose stores are written
// a record at a time: a cache fills as its file grows, so a log written for hours takes its
// whole default cache only after hours.
void limitDatabaseCaches(std::size_t kibibytes);

}  // namespace platform
