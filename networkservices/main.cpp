// cv_network_svc: the network services, as a service (under the service manager, or with
// "--daemon") or in a console ("--nodaemon", or started under its own name from PATH).

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "networkservices/listeners.h"
#include "platform/command_line.h"
#include "platform/services/readiness.h"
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
    "/var/lib/corvane). The service manager starts it as the service \"CorvaneNetworkServices\"\n"
    "(cvsvc start CorvaneNetworkServices). Started under its own name (cv_network_svc, from\n"
    "PATH) or with --nodaemon it runs in this console.\n"
    "  --daemon     run as a service\n"
    "  --nodaemon   run in this console until Ctrl+C\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "Exit status: 0 stopped with every received record stored, 1 it could not start (the reason\n"
    "follows on standard error; also when started as a service outside the service manager), 2 a\n"
    "wrong command line, or a stop that left received records in a buffer file for the next\n"
    "start, 3 a stop that lost records (standard error and the text log say how many).\n";

// The installed file's name: typed as it stands (found on PATH), the program runs in the console.
constexpr char kInstalledName[] = "cv_network_svc";

}  // namespace

int main(int argc, char** argv) {
  namespace cl = platform::command_line;
  cl::prepareProcess();
  constexpr cl::OptionSpec kOptions[] = {{"--daemon"}, {"--nodaemon"}};
  const auto parsed = cl::parse(argc, argv, kOptions);
  if (auto done = cl::answerCommon(parsed, "cv_network_svc", kUsage)) return *done;
  if (!parsed.words.empty()) {
    return cl::usageError("cv_network_svc", cl::problems::unexpectedArgument(parsed.words[0]));
  }
  if (argc > 2) return cl::usageError("cv_network_svc", "--daemon or --nodaemon, not both");
  if (auto refused = brellix::paths::refuseEmptyRoot("cv_network_svc")) return *refused;
  std::vector<char*> args(argv, argv + argc);
  static char nodaemon[] = "--nodaemon";
  if (argc == 1 && ::strcasecmp(argv[0], kInstalledName) == 0) args.push_back(nodaemon);
  args.push_back(nullptr);
  const int count = static_cast<int>(args.size()) - 1;
  // Without a service manager to report to, a service start can only fail: say what to do.
  if (theService.isServiceMode(count, args.data()) &&
      !platform::services::ReadinessNotifier::isOffered()) {
    std::cerr << "cv_network_svc: runs as a service, started by the service manager (cvsvc start "
                 "CorvaneNetworkServices); \"cv_network_svc --nodaemon\" runs it in this "
                 "console\n";
    return 1;
  }
  return theService.runMain(count, args.data());
}
