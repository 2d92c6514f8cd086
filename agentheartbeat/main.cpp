// corvane_hb_svc: the heartbeat monitor, as a service, in a console ("--nodaemon"), or as its own
// installer.

#include "agentheartbeat/service_entry.h"
#include "platform/command_line.h"

int main(int argc, char** argv) {
  platform::command_line::prepareProcess();
  return brellix::corvane::heartbeat::heartbeatMain(argc, argv);
}
