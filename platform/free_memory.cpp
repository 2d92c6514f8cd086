#include "platform/free_memory.h"

#include <malloc.h>

#include <atomic>

#include "platform/sqlite_statement.h"

namespace platform {

namespace {
std::atomic<void (*)()> releaser{nullptr};
}  // namespace

void releaseFreedMemory() {
  if (void (*release)() = releaser.load()) {
    release();
    return;
  }
  (void)malloc_trim(0);  // returns only whether memory was released
}

void setFreedMemoryReleaser(void (*release)()) { releaser = release; }

void limitDatabaseCaches(std::size_t kibibytes) { sqlite::setPageCacheLimit(kibibytes); }

void limitHeapArenas(int count) {
  // Only fails for an unknown parameter; a glibc without it keeps its default.
  (void)mallopt(M_ARENA_MAX, count);
}

}  // namespace platform
