// cv_network_svc runs on mimalloc (see CMakeLists.txt); this tells the platform how that
// allocator gives memory back after a burst.
#include <mimalloc.h>

#include <mutex>

#include "platform/free_memory.h"

namespace {

std::mutex optionMutex;

// mimalloc finds what other threads freed into a thread's pages only on that thread, and gives
// empty pages back after a delay that keeps a busy heap from thrashing: the owner collects them
// with no delay once a burst is over.
void releaseMimallocPages() {
  std::scoped_lock lock(optionMutex);  // the delay is process-wide
  const long delay = mi_option_get(mi_option_decommit_delay);
  mi_option_set(mi_option_decommit_delay, 0);
  mi_collect(true);
  mi_option_set(mi_option_decommit_delay, delay);
}

const bool isRegistered = [] {
  platform::setFreedMemoryReleaser(&releaseMimallocPages);
  return true;
}();

}  // namespace
