// corvane_hb_svc: the heartbeat monitor, as a service, in a console ("--nodaemon"), or as its own
// installer.

#include "agentheartbeat/service_entry.h"
#include "platform/command_line.h"
#include "platform/free_memory.h"

int main(int argc, char** argv) {
  platform::command_line::prepareProcess("corvane_hb_svc");
  // Each cycle starts and ends up to 250 check workers; with a heap per worker the freed memory
  // of every heap adds up, and the checks wait on the network, not on the allocator's lock.
  platform::limitHeapArenas(2);
  // Its event log takes a record at a time: a writer's cache of 256 KiB serves it as well as the
  // default 2 MiB, which it would fill only over hours as the log grows.
  platform::limitDatabaseCaches(256);
  return brellix::corvane::heartbeat::heartbeatMain(argc, argv);
}
