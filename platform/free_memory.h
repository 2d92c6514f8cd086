#pragma once

namespace platform {

// Gives freed heap memory back to the system once a burst is over: the free pages of glibc's
// arenas, or what a program that replaces the allocator registered. Under an allocator with
// per-thread pages each thread that allocated the burst calls it. It walks the heap: call it
// when idle, not per item.
void releaseFreedMemory();
// For a program that replaces the allocator: gives the calling thread's freed memory back.
void setFreedMemoryReleaser(void (*releaser)());

}  // namespace platform
