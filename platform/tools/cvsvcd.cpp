// cvsvcd: the service manager of one machine root. Normally started on demand by the client
// library; run it by hand with --foreground to watch it.

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/services/manager_process.h"

namespace {

constexpr const char* kUsage =
    "Usage: cvsvcd [--root DIR] [--background] [--idle-seconds N] [--start-timeout-seconds N]\n"
    "              [--stop-timeout-seconds N] [--request-timeout-seconds N]\n"
    "\n"
    "Serves the services of one machine root (CORVANE_ROOT, default /var/lib/corvane): keeps\n"
    "their configuration, starts each service's program as its account, follows its readiness\n"
    "messages (NOTIFY_SOCKET) and asks it to stop with SIGTERM.\n"
    "\n"
    "  --root DIR                   the machine root to serve\n"
    "  --background                 detach; return once the manager listens\n"
    "  --idle-seconds N             end after N seconds with no service and no client (30;\n"
    "                               at least 10 before the first client has come)\n"
    "  --start-timeout-seconds N    kill a service not ready after N seconds (30)\n"
    "  --stop-timeout-seconds N     kill a service not ended N seconds after SIGTERM (20)\n"
    "  --request-timeout-seconds N  drop another user's client that has sent no whole request\n"
    "                               within N seconds (5)\n"
    "  --help                       show this text\n";

bool parseSeconds(std::string_view text, std::chrono::milliseconds& out) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value == 0 || value > 86400) {
    return false;
  }
  out = std::chrono::seconds(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  platform::services::SupervisorOptions options;
  const char* root = std::getenv("CORVANE_ROOT");
  options.root = (root != nullptr && *root != '\0') ? root : "/var/lib/corvane";
  bool background = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view name) -> const char* {
      if (i + 1 >= argc) {
        std::cerr << "cvsvcd: " << name << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    auto seconds = [&](std::string_view name, std::chrono::milliseconds& out) {
      const char* text = value(name);
      if (!parseSeconds(text, out)) {
        std::cerr << "cvsvcd: " << name << " takes a number of seconds from 1 to 86400, not \""
                  << text << "\"\n";
        std::exit(2);
      }
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--root") {
      options.root = value(arg);
    } else if (arg == "--background") {
      background = true;
    } else if (arg == "--foreground") {
      background = false;
    } else if (arg == "--idle-seconds") {
      seconds(arg, options.idleTimeout);
    } else if (arg == "--start-timeout-seconds") {
      seconds(arg, options.startTimeout);
    } else if (arg == "--stop-timeout-seconds") {
      seconds(arg, options.stopTimeout);
    } else if (arg == "--request-timeout-seconds") {
      seconds(arg, options.requestTimeout);
    } else {
      std::cerr << "cvsvcd: unknown option \"" << arg << "\"\n" << kUsage;
      return 2;
    }
  }
  options.root = std::filesystem::absolute(options.root);
  return platform::services::runManagerProcess(options, background);
}
