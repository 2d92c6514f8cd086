// cv_network_svc: the network services, as a service (under the service manager, or with
// "--daemon") or in a console ("--nodaemon", or started as "corvane_network_svc").

#include "networkservices/listeners.h"
#include "platform/command_line.h"
#include "servicecore/daemon_implementation.h"
#include "servicecore/logging_file.h"

namespace {

// Built before main in this order, destroyed after it in the reverse one.
brellix::logging::LoggingFile theTextLog;
brellix::daemon::DaemonImplementation theService(theTextLog, brellix::corvane::listenerRoutines());

constexpr char kUsage[] =
    "Usage: cv_network_svc [--daemon | --nodaemon]\n"
    "\n"
    "The network services: syslog daemon, SNMP trap receiver and ARP monitor, configured below\n"
    "\"HKLM\\Software\\brellix\\Corvane\" of the machine root (CORVANE_ROOT, default\n"
    "/var/lib/corvane). Without arguments, under the service manager it runs as the service;\n"
    "started under its own name it runs in this console.\n"
    "  --daemon     run as a service\n"
    "  --nodaemon   run in this console until Ctrl+C\n"
    "  --help       show this text\n"
    "  --version    show the version\n";

}  // namespace

int main(int argc, char** argv) {
  namespace cl = platform::command_line;
  cl::prepareProcess();
  constexpr cl::OptionSpec kOptions[] = {{"--daemon"}, {"--nodaemon"}};
  const auto parsed = cl::parse(argc, argv, kOptions);
  if (auto done = cl::answerCommon(parsed, "cv_network_svc", kUsage)) return *done;
  if (!parsed.words.empty()) {
    return cl::usageError("cv_network_svc", cl::problems::unexpectedWord(parsed.words[0]));
  }
  if (argc > 2) return cl::usageError("cv_network_svc", "--daemon or --nodaemon, not both");
  return theService.runMain(argc, argv);
}
