// cvsvcd: the service manager of one machine root. Normally started on demand by the client
// library; run it by hand with --foreground to watch it.

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_line.h"
#include "platform/eventlog/event_source.h"
#include "platform/program_start.h"
#include "platform/services/boot_start.h"
#include "platform/services/manager_process.h"
#include "platform/services/service_output.h"
#include "platform/tools/tool_args.h"
#include "platform/visible_text.h"

namespace {

// "The %1 service failed to start due to the following error:%n%2"
constexpr std::uint32_t kServiceStartFailedEvent = 7000;

// Given to cl::answerCommon as the help text. The default times in brackets are plain text, not
// read from SupervisorOptions, so a changed default has to be changed here as well.
constexpr const char* kUsage =
    "Usage: cvsvcd [--root DIR] [--background | --foreground] [--idle-seconds N | --stay]\n"
    "              [--start-timeout-seconds N] [--stop-timeout-seconds N]\n"
    "              [--request-timeout-seconds N]\n"
    "       cvsvcd [--root DIR] [--start-timeout-seconds N] --start-automatic\n"
    "       cvsvcd --keep-output ROOT KEY PIPE FILE PERIOD-MS  (started by the manager:\n"
    "              keeps what the service KEY writes into the pipe of descriptor PIPE in its\n"
    "              output file, open as descriptor FILE, at most 2 MiB each PERIOD-MS\n"
    "              milliseconds, its stop time)\n"
    "\n"
    "Serves the services of one machine root (CORVANE_ROOT, default /var/lib/corvane): keeps\n"
    "their configuration, starts each service's program as its account, follows its readiness\n"
    "messages (NOTIFY_SOCKET) and asks it to stop with SIGTERM.\n"
    "\n"
    "  --root DIR                   the machine root to serve\n"
    "  --background                 detach; return once the manager listens\n"
    "  --foreground                 stay in the foreground (the default; what a systemd unit\n"
    "                               runs)\n"
    "  --idle-seconds N             end after N seconds with no service and no client of\n"
    "                               root that asked for a change (30; at least 10 before\n"
    "                               the first has come); a client that only reads, or one\n"
    "                               of another user, keeps none\n"
    "  --stay                       serve until asked to end, idle or not (what the systemd\n"
    "                               unit runs, so that every client reaches the unit's\n"
    "                               manager)\n"
    "  --start-timeout-seconds N    kill a service not ready after N seconds (30)\n"
    "  --stop-timeout-seconds N     kill a service not ended N seconds after SIGTERM (20)\n"
    "  --request-timeout-seconds N  drop another user's client that has sent no whole request\n"
    "                               within N seconds of connecting or of its last answer (5)\n"
    "  --start-automatic            the boot step: start every service whose start type is\n"
    "                               automatic, one at a time in the order of their names,\n"
    "                               through the manager of the root (started when none runs);\n"
    "                               a service that fails is named on standard error and in\n"
    "                               event 7000 of the System log; exit status 1 when any failed\n"
    "  --help                       show this text\n"
    "  --version                    show the version\n"
    "Exit status: 0 the manager ended (or, with --background, listens), 1 it could not start,\n"
    "a service it stopped at its end did not end cleanly or relayed records were lost, or a\n"
    "service of the boot step failed (the reason follows), 2 a wrong command line.\n";

// Succeeds only when the whole text is a number from 1 to 86400: "90" gives 90000 ms, while "90s",
// "-1", an empty text and a number too large for unsigned fail. On failure `out` keeps its old
// value. Zero is refused because an idle timeout of 0 is how main expresses --stay.
bool parseSeconds(std::string_view text, std::chrono::milliseconds& out) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value == 0 || value > 86400) {
    return false;
  }
  out = std::chrono::seconds(value);
  return true;
}

// Names a service that failed at boot in the System log, as the Windows service control manager
// does; the boot step goes on when the log cannot be written.
void reportBootFailure(const std::filesystem::path& root,
                       const platform::services::BootStartFailure& failure) {
  namespace el = platform::eventlog;
  auto source = el::EventSource::open(root / "eventlog", "System", "Service Control Manager");
  if (!source) {
    std::cerr << "cvsvcd: " << platform::escapeControlBytes(source.status().toString()) << "\n";
    return;
  }
  // The text the event's two strings are put into: %1 is the service's name and %2 the reason. The
  // order of the strings passed to report() below has to match.
  const el::MessageTable table = {
      {el::language::kEnglish,
       {{kServiceStartFailedEvent,
         "The %1 service failed to start due to the following error:%n%2"}}}};
  // A table that could not be published is only mentioned on standard error; the event is still
  // reported, with its name and reason as strings.
  if (auto published = (*source)->publishMessageTable(table); !published) {
    std::cerr << "cvsvcd: " << platform::escapeControlBytes(published.toString()) << "\n";
  }
  auto written = (*source)->report(el::event_type::kError, 0, kServiceStartFailedEvent,
                                   {failure.name, failure.reason}, {});
  if (!written)
    std::cerr << "cvsvcd: " << platform::escapeControlBytes(written.status().toString()) << "\n";
}

// Acts as a client of the root's manager and does not become one: it connects, has the automatic
// services started, and returns the exit status of the process. Of the options it reads only the
// root and the start timeout.
int startAutomatic(const platform::services::SupervisorOptions& options) {
  namespace svc = platform::services;
  svc::ClientOptions clientOptions;
  clientOptions.root = options.root;
  auto client = svc::ServiceManagerClient::connect(clientOptions);
  if (!client) {
    std::cerr << "cvsvcd: " << platform::escapeControlBytes(client.status().toString()) << "\n";
    return 1;
  }
  // A little more than the manager gives a service to become ready, so its verdict comes first.
  const auto startWait = options.startTimeout + std::chrono::seconds(5);
  auto report = svc::startAutomaticServices(*client, startWait, [](std::string_view line) {
    std::cerr << "cvsvcd: " << platform::escapeControlBytes(line) << std::endl;
  });
  // This is a failure of the step as a whole. Services that failed one by one are listed in
  // report->failed instead, and do not end up here.
  if (!report) {
    std::cerr << "cvsvcd: " << platform::escapeControlBytes(report.status().toString()) << "\n";
    return 1;
  }
  // The log entries are written after all starts have been tried, so a slow or broken log holds up
  // no service. Trouble with the log leaves the exit status alone: only the list of failed
  // services decides it.
  for (const auto& failure : report->failed) reportBootFailure(options.root, failure);
  return report->failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace cl = platform::command_line;
  // The keeper of a service's output, which its manager started with the pipe it passed.
  if (argc >= 2 && std::string_view(argv[1]) == platform::services::kKeepOutputOption) {
    // This branch has to stay ahead of closeInheritedDescriptors(), which would close the pipe and
    // the file the keeper was started to serve. The option counts only as the very first argument,
    // and the words after it are passed on unparsed.
    cl::prepareProcess();
    return platform::services::keepServiceOutput(std::vector<std::string>(argv + 2, argv + argc));
  }
  // However it was started (by a client, by systemd, from a shell), the manager holds nothing its
  // starter had open: a file, lock or pipe of the starter's would otherwise live as long as the
  // manager and reach every service it starts.
  platform::closeInheritedDescriptors();
  cl::prepareProcess();
  // An entry with a description takes a value, one with only a name is a flag. Every name here
  // needs its branch in the loop below: an option without one would be accepted and then do
  // nothing.
  constexpr cl::OptionSpec kOptions[] = {{"--root", '\0', "a directory"},
                                         {"--background"},
                                         {"--foreground"},
                                         {"--idle-seconds", '\0', "a number of seconds"},
                                         {"--start-timeout-seconds", '\0', "a number of seconds"},
                                         {"--stop-timeout-seconds", '\0', "a number of seconds"},
                                         {"--request-timeout-seconds", '\0', "a number of seconds"},
                                         {"--start-automatic"},
                                         {"--stay"}};
  const auto parsed = cl::parse(argc, argv, kOptions);
  if (auto done = cl::answerCommon(parsed, "cvsvcd", kUsage)) return *done;
  if (!parsed.words.empty()) {
    return cl::usageError("cvsvcd", cl::problems::unexpectedArgument(parsed.words[0]));
  }
  platform::services::SupervisorOptions options;
  std::optional<std::string> root;
  bool background = false;
  bool isBootStep = false;
  bool stays = false;
  // Options are applied in the order given, so of --background and --foreground, or of two values
  // for one timeout, the last one holds.
  for (const auto& [name, value] : parsed.options) {
    // Points to the timeout the current option sets and is null for the others. It is reset for
    // each option, so the one check after the chain parses all four timeouts and names the right
    // option in its error.
    std::chrono::milliseconds* seconds = nullptr;
    if (name == "--root") {
      root = value;
    } else if (name == "--background") {
      background = true;
    } else if (name == "--foreground") {
      background = false;
    } else if (name == "--stay") {
      stays = true;
    } else if (name == "--start-automatic") {
      isBootStep = true;
    } else if (name == "--idle-seconds") {
      seconds = &options.idleTimeout;
    } else if (name == "--start-timeout-seconds") {
      seconds = &options.startTimeout;
    } else if (name == "--stop-timeout-seconds") {
      seconds = &options.stopTimeout;
    } else if (name == "--request-timeout-seconds") {
      seconds = &options.requestTimeout;
    }
    if (seconds != nullptr && !parseSeconds(value, *seconds)) {
      return cl::usageError(
          "cvsvcd", cl::problems::badValue(name, "a number of seconds from 1 to 86400", value));
    }
  }
  // Done after the loop, so --stay wins over --idle-seconds wherever the two stand on the command
  // line. parseSeconds refuses 0, so this value can come from --stay alone.
  if (stays) options.idleTimeout = std::chrono::milliseconds(0);
  constexpr platform::tools::ToolReport kReport("cvsvcd");
  // Writes the folder to serve into options.root. It has to come before both calls below, which
  // work on that root.
  if (auto done = platform::tools::chooseFolder(kReport, "--root", root, {}, options.root)) {
    return *done;
  }
  // The boot step takes precedence: with --start-automatic this process does not become the
  // manager, and --background, --foreground and --stay have no effect on it.
  if (isBootStep) return startAutomatic(options);
  return platform::services::runManagerProcess(options, background);
}
