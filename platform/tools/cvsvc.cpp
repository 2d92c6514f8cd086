// cvsvc: create, configure, start, stop, query, delete and list the services of a machine root.

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts/account.h"
#include "platform/command_line.h"
#include "platform/services/image_path.h"
#include "platform/services/manager_paths.h"
#include "platform/services/offline_services.h"
#include "platform/services/service_changes.h"
#include "platform/services/service_database.h"
#include "platform/services/service_manager_client.h"
#include "platform/services/service_reader.h"
#include "platform/tools/tool_args.h"
#include "platform/visible_text.h"

namespace {

namespace svc = platform::services;
namespace problems = platform::command_line::problems;

// The text is handed to cl::answerCommon for options given ahead of the command, and main prints
// it itself when run throws HelpWanted for a help word after the command. The waits and limits in
// it are plain text, not built from any constant, so a changed default or a new option has to be
// written here by hand as well.
constexpr const char* kUsage =
    "Usage: cvsvc [--root DIR] COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  create NAME --binpath COMMANDLINE [--display TEXT] [--description TEXT]\n"
    "              [--start auto|demand|disabled] [--account NAME]\n"
    "  config NAME [--start auto|demand|disabled] [--account NAME] [--display TEXT]\n"
    "              [--description TEXT] [--binpath COMMANDLINE]\n"
    "  start NAME [--timeout SECONDS | --no-wait]   start and wait until it runs\n"
    "  stop NAME [--timeout SECONDS | --no-wait]    stop and wait until it has ended\n"
    "  restart NAME [--timeout SECONDS | --no-wait] stop, start again, wait until it runs\n"
    "  query NAME                                   state, process and configuration\n"
    "  delete NAME                                  remove (a running one once it ends)\n"
    "  list                                         every service with its state\n"
    "  shutdown                                     stop every service and end the manager\n"
    "\n"
    "The machine root is --root, else CORVANE_ROOT, else /var/lib/corvane. The account is a\n"
    "local user name (also as .\\NAME) or LocalSystem (root). COMMANDLINE is the program's\n"
    "absolute path and its arguments; quote words that hold blanks.\n"
    "start, stop and restart wait as long as the manager gives a start (30 s; it kills a\n"
    "program that has not sent READY=1 by then) or a stop (20 s; it kills a program that has\n"
    "not ended), and 10 s more for its verdict; --timeout sets the wait.\n"
    "A command the service database answers starts no manager: query and list (with none\n"
    "running every service is stopped, and shows how it last ended), and while none runs\n"
    "create, config, delete, a stop, and a start of a service that is missing or disabled.\n"
    "Options: --root DIR (or --root=DIR), --help, --version.\n"
    "Exit status: 0 done, 1 the manager refused or failed, a service stopped by stop or\n"
    "shutdown did not end cleanly (the error code is printed), or its output could not all be\n"
    "written, 2 usage.\n";

// Thrown by the parsing helpers and by run for a wrong command line, and turned by main into
// cl::usageError. It does not derive from std::exception, so only a handler that names this type
// catches it.
class UsageError {
 public:
  explicit UsageError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// NAME and "--option value" pairs after the command.
struct Arguments {
  // Stays empty for list and shutdown, which are parsed with needsName false.
  std::string name;
  // An option given twice keeps its last value: "--start auto --start demand" leaves demand. A
  // flag is stored with an empty value, so its presence is what counts and has() is the test for
  // it.
  std::map<std::string, std::string> options;
  bool has(const std::string& option) const { return options.count(option) != 0; }
  // Tells an option left out (nullopt) from one given empty. "config NAME --description ''"
  // therefore yields a set, empty string, which is a change to make, while leaving the option out
  // changes nothing.
  std::optional<std::string> get(const std::string& option) const {
    auto it = options.find(option);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
};

// "-h" or "--help" where the command takes an option: the usage text.
struct HelpWanted {};

// The words after the command; those from `dataFrom` on came after "--" and are data. An
// option's value may be any word, "-h" included.
Arguments parseArguments(const std::string& command, const std::vector<std::string>& args,
                         std::size_t dataFrom, bool needsName,
                         const std::vector<std::string>& valueOptions,
                         const std::vector<std::string>& flagOptions) {
  Arguments parsed;
  std::size_t i = 0;
  if (needsName) {
    // The name is data only when the "--" stood directly ahead of it, or ahead of the command.
    // "cvsvc start -- -x" arrives with dataFrom 0, so "-x" is taken as a service name and not as
    // an option.
    const bool isData = dataFrom == 0;
    // Looked at before the check for a missing name, so that "cvsvc start --help" shows the usage
    // text and does not complain that a name is needed.
    if (!args.empty() && !isData && platform::command_line::isHelpWord(args[0])) {
      throw HelpWanted{};
    }
    if (args.empty() || (!isData && args[0].starts_with("-"))) {
      throw UsageError(problems::commandTakes(command, "a service NAME first"));
    }
    // Moves the index past the name, so the loop below sees only what follows it. Without a name
    // the loop starts at word 0.
    parsed.name = args[i++];
  }
  for (; i < args.size(); ++i) {
    // The name is the one positional word a command takes, so a data word met here is one too
    // many. The test comes before the help test: a "-h" after "--" is refused as an argument and
    // does not ask for help.
    if (i >= dataFrom) throw UsageError(problems::unexpectedArgument(args[i]));
    if (platform::command_line::isHelpWord(args[i])) throw HelpWanted{};
    std::string arg = args[i];
    std::optional<std::string> joined;  // the value of "--option=value"
    // Splits at the first "=" only, so a value may hold more of them: "--binpath=/opt/d
    // --mode=fast" as one word gives the option --binpath and the value "/opt/d --mode=fast".
    // "--display=" gives an empty value, which is not a missing one.
    if (const auto equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
      joined = arg.substr(equals + 1);
      arg.resize(equals);
    }
    bool known = false;
    for (const auto& option : valueOptions) {
      if (arg == option) {
        // The bound has to be checked before the next word is read below. A joined value needs no
        // next word, so "--start=auto" may stand last while a bare "--start" may not.
        if (!joined && i + 1 >= args.size())
          throw UsageError(problems::missingValue(option, "a value"));
        // Only the separate form consumes a word. Advancing the index here is what keeps that word
        // from being read as an option, or as a call for help, on the next round.
        parsed.options[option] = joined ? *joined : args[++i];
        known = true;
      }
    }
    for (const auto& option : flagOptions) {
      // A flag takes no value: "--no-wait=1" matches nothing here and is reported below as an
      // unexpected word.
      if (arg == option && !joined) {
        parsed.options[option] = "";
        known = true;
      }
    }
    // Reports args[i] and not arg, which has lost its "=value" part, so the user sees the word as
    // it was typed. The index has not moved, because only a known option advances it.
    if (!known) throw UsageError(problems::unexpectedWord(args[i]));
  }
  return parsed;
}

// The account of --account, refused when it names no user (root is named LocalSystem).
std::optional<std::string> accountOption(const Arguments& args) {
  // Without the option the result is nullopt, which each caller reads in its own way: create falls
  // back to LocalSystem, config leaves the account as it is.
  auto account = args.get("--account");
  if (account && platform::accounts::namesNoUser(*account)) {
    throw UsageError(
        problems::badValue("--account", "a local user name, or LocalSystem for root", *account));
  }
  return account;
}

// The comparison is exact, so "Automatic" as query prints it is refused, while "automatic" and
// "manual" are taken besides the words of the usage text. The boot and system start types can be
// shown by this tool but not set with it.
std::uint32_t parseStartType(const std::string& text) {
  if (text == "auto" || text == "automatic") return svc::kStartAutomatic;
  if (text == "demand" || text == "manual") return svc::kStartOnDemand;
  if (text == "disabled") return svc::kStartDisabled;
  throw UsageError(problems::badValue("--start", "auto, demand or disabled", text));
}

// Boot and system services share the word "Automatic"; query prints the number beside it, which
// still tells them apart, while list shows the word alone. The views point at string literals, so
// they stay valid after the return.
std::string_view startTypeText(std::uint32_t startType) {
  switch (startType) {
    case svc::kStartBoot:
    case svc::kStartSystem:
    case svc::kStartAutomatic:
      return "Automatic";
    case svc::kStartOnDemand:
      return "Manual";
    case svc::kStartDisabled:
      return "Disabled";
    default:
      return "Unknown";
  }
}

// The wait asked for; none: as long as the manager's verdict takes.
std::optional<std::chrono::milliseconds> parseTimeout(const Arguments& args) {
  auto text = args.get("--timeout");
  if (!text) return std::nullopt;
  unsigned value = 0;
  // std::from_chars takes no sign, no leading blank and no overflow, and stops at the first
  // character that is no digit. Comparing ptr with the end is what refuses "5s"; "90" gives 90000
  // ms. Zero is accepted, and 86400 seconds, one day, is the upper limit.
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || ptr != text->data() + text->size() || value > 86400) {
    throw UsageError(problems::badValue("--timeout", "a number of seconds up to 86400", *text));
  }
  return std::chrono::milliseconds(std::chrono::seconds(value));
}

// Returns 1 so that a caller can end with "return fail(...)". It writes to standard error, which
// keeps the failure apart from the results on standard output.
int fail(const platform::Status& status) {
  // The manager's texts carry names other accounts chose (a program's #! line, a service's
  // status): shown, never obeyed by root's terminal.
  std::cerr << "cvsvc: "
            << platform::escapeControlBytes(status.toString(), platform::LineBreaks::Kept) << "\n";
  return 1;
}

// `output`: the service's output file, named when the service ended with an error (what it
// said at its end is there); a start refused before its program ran wrote nothing there.
void printStatus(const svc::ServiceStatus& status, const std::filesystem::path& output) {
  const auto state = static_cast<std::uint32_t>(status.state);
  std::cout << "State: " << state << " " << svc::stateText(state) << "\n"
            << "Process: " << status.processId << "\n"
            << "Exit code: " << svc::endCode(status) << "\n"
            << "Service exit code: " << status.serviceExitCode << "\n";
  const bool isStopped = status.state == svc::State::Stopped;
  const bool isRefused = status.endCause == svc::EndCause::StartRefused;
  // A refused start and an end of the program exclude each other here: a refusal prints its own
  // reason and no "Ended" line. Both need the Stopped state, so a service that is running or on
  // its way prints neither, whatever its exit code field holds.
  if (isStopped && isRefused) {
    std::cout << "Start refused: " << platform::escapeControlBytes(status.refusal) << "\n";
  } else if (isStopped && (status.win32ExitCode != 0 || status.isEndedByStopSignal)) {
    // Also a clean end by the stop's own signal: said, so that it is not taken for an exit.
    std::cout << "Ended: " << platform::escapeControlBytes(svc::howItEnded(status)) << "\n";
  }
  // Printed in any state when there is something to tell; an empty text means there is nothing,
  // and the line is left out.
  if (std::string left = svc::leftText(status); !left.empty())
    std::cout << "Left: " << left << "\n";
  if (std::string lost = svc::outputText(status); !lost.empty()) {
    std::cout << "Output lost: " << lost << "\n";
  }
  // The output file is pointed to only where it can explain something: the program ran, has ended,
  // and did not end cleanly.
  if (isStopped && !isRefused && !svc::isCleanEnd(status)) {
    std::cout << "Output: " << platform::escapeControlBytes(output.string()) << "\n";
  }
}

// The service's own words, sent from its account: last, after every line of the manager's, and
// quoted as its, so that nothing it says stands as the manager's advice; shown, never obeyed by
// root's terminal.
void printServiceStatus(const svc::ServiceStatus& status) {
  if (status.statusText.empty()) return;
  constexpr std::string_view kPrefix = "Status (from the service): ";
  // Quoted first and escaped afterwards, so that the escaping covers the finished text, quotes
  // included.
  const std::string shown = platform::escapeControlBytes(svc::quotedServiceText(status.statusText));
  // On a terminal every screen line of it starts with the prefix: a line the terminal wrapped
  // would start with whatever the service put there ("Warning: ..."), as if it were the tool's.
  winsize size{};
  // Into a pipe or file the text goes as one unsplit line, since nothing wraps it there and a
  // script can read it whole.
  if (::isatty(STDOUT_FILENO) != 1) {
    std::cout << kPrefix << shown << "\n";
    return;
  }
  // A terminal may answer the call and still report a width of 0; that case and a failed call both
  // fall back to 80 columns.
  const std::size_t columns =
      ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  // The prefix is 27 characters long and one column stays free: 80 columns leave 52 for each
  // piece. The comparison comes before the subtraction because the values are unsigned and would
  // wrap on a narrow terminal; at 47 columns or fewer a piece gets the minimum of 20.
  const std::size_t room = columns > kPrefix.size() + 20 ? columns - kPrefix.size() - 1 : 20;
  for (const std::string& piece : platform::screenPieces(shown, room)) {
    std::cout << kPrefix << piece << "\n";
  }
}

// Said to root where a service runs a program another account could replace (its own account's
// may be replaced by that account: it runs as that one only).
// The command line as the manager splits it into words: each word a blank or quote would
// otherwise split or change in double quotes (quotedImagePath), escaped for the terminal. One that
// does not split is shown as stored.
std::string shownCommandLine(const std::string& imagePath) {
  auto words = svc::splitImagePath(imagePath);
  if (!words) return platform::escapeControlBytes(imagePath);
  std::string shown;
  for (const std::string& word : *words) {
    // An empty word has to be quoted too, or it would vanish from the line and the arguments after
    // it would seem to move up by one. A word with a blank or a quote would be read back as
    // something else.
    const bool isPlain = !word.empty() && word.find_first_of(" \t\"") == std::string::npos;
    shown += (shown.empty() ? "" : " ") + (isPlain ? word : svc::quotedImagePath(word));
  }
  return platform::escapeControlBytes(shown);
}

// It only informs: a warning changes no exit status and stops no command. It is called after a
// create, after a config that changed the program or the account, before a start or restart, and
// by query.
void printProgramWarning(const svc::ServiceConfig& config) {
  auto account = platform::accounts::resolveAccount(config.objectName);
  // An account that does not resolve is judged as uid 0, the same as root's, so the check of the
  // program is still made.
  const uid_t uid = account ? account->uid : 0;
  if (std::string warning = svc::programChangeWarning(config.imagePath, uid); !warning.empty()) {
    std::cout << "Warning: " << platform::escapeControlBytes(warning) << "\n";
  }
}

// `rest` are the words after the command, those from `dataFrom` on after "--".
int run(const std::string& command, const std::vector<std::string>& rest, std::size_t dataFrom,
        const svc::ClientOptions& options) {
  // Builds the path from the root and the key of the service name. It is only printed for the
  // reader; run does not open the file.
  auto outputOf = [&](const std::string& name) {
    return svc::ManagerPaths(options.root).output /
           svc::ManagerPaths::outputFileName(svc::serviceKey(name));
  };
  // Gives the client itself and throws the failed Status, which leaves run and ends in main's
  // handler with exit status 1. Callers parse their words and ask the offline side first, so a
  // usage error or an answer from the database never gets this far.
  auto connect = [&]() {
    auto client = svc::ServiceManagerClient::connect(options);
    if (!client) throw client.status();
    return std::move(*client);
  };
  // A command whose answer is in the service database starts no manager while none runs.
  svc::OfflineServices offline(options.root);

  if (command == "create") {
    Arguments args =
        parseArguments(command, rest, dataFrom, true,
                       {"--binpath", "--display", "--description", "--start", "--account"}, {});
    // The one option create cannot do without, as the others have defaults. It is checked before
    // anything is written or a manager is reached.
    if (!args.has("--binpath")) throw UsageError("create needs --binpath");
    svc::ServiceConfig config;
    config.name = args.name;
    config.imagePath = *args.get("--binpath");
    // With only a name and --binpath, the service is shown under its own name, has an empty
    // description, starts on demand and runs as LocalSystem. The default "demand" goes through
    // parseStartType like a typed value.
    config.displayName = args.get("--display").value_or(args.name);
    config.description = args.get("--description").value_or("");
    config.startType = parseStartType(args.get("--start").value_or("demand"));
    config.objectName = accountOption(args).value_or(std::string(svc::kLocalSystemAccount));
    // There are two layers to the result. An empty optional means the offline side does not answer
    // and the manager has to be asked; a set one is final even when it holds a failure, so a
    // refusal is not tried again through the manager. config and delete follow the same pattern.
    auto created = offline.create(config);
    if (!created) created = connect().create(config);
    if (!*created) return fail(*created);
    std::cout << "Created service " << platform::escapeControlBytes(config.name) << "\n";
    printProgramWarning(config);
    return 0;
  }
  if (command == "config") {
    Arguments args =
        parseArguments(command, rest, dataFrom, true,
                       {"--binpath", "--display", "--description", "--start", "--account"}, {});
    svc::ConfigChange change;
    // Each field of the change stays unset unless its option was given, so the request carries
    // just the settings named on the command line.
    if (auto v = args.get("--start")) change.startType = parseStartType(*v);
    change.objectName = accountOption(args);
    change.displayName = args.get("--display");
    change.description = args.get("--description");
    change.imagePath = args.get("--binpath");
    // Tests the options and not their values: "--display ''" counts as a setting to change. It
    // runs after the values are parsed, so a bad start type is reported as such.
    if (args.options.empty()) throw UsageError("config needs at least one setting to change");
    auto changedConfig = offline.changeConfig(args.name, change);
    if (!changedConfig) changedConfig = connect().changeConfig(args.name, change);
    if (!*changedConfig) return fail(*changedConfig);
    std::cout << "Changed service " << platform::escapeControlBytes(args.name) << "\n";
    // The mark stays with the service's key, not with the program or account root marked.
    if (change.imagePath || change.objectName) {
      // The stored configuration is read back because the change may hold only half of what is
      // needed: after "config NAME --account bob" the program to judge is the one already stored.
      auto changed = svc::ServiceReader(options).queryConfig(args.name);
      if (!changed) {
        std::cerr << "cvsvc: whether the service is marked ReadsProtectedKeys could not be read: "
                  << platform::escapeControlBytes(changed.status().toString()) << "\n";
        // The change itself has been made and announced by now; status 1 says that the mark could
        // not be checked.
        return 1;
      }
      printProgramWarning(*changed);
      if (changed->readsProtectedKeys) {
        // The enclosing condition guarantees that the program or the account was changed, so the
        // last branch can only mean the account alone.
        std::cout << "Its mark ReadsProtectedKeys stands: the new "
                  << (change.imagePath && change.objectName ? "program and account read"
                      : change.imagePath                    ? "program reads"
                                                            : "account reads")
                  << " the protected keys (the product's passwords). Where they are not the "
                     "product's alone, remove it: cvreg delete-value '"
                  << platform::escapeControlBytes(svc::serviceRegistryKey(changed->name))
                  << "' ReadsProtectedKeys\n";
      }
    }
    return 0;
  }
  if (command == "start" || command == "stop" || command == "restart") {
    Arguments args = parseArguments(command, rest, dataFrom, true, {"--timeout"}, {"--no-wait"});
    // Parsed before anything is asked or sent, so a bad number is a usage error and leaves the
    // service untouched.
    const auto timeout = parseTimeout(args);
    // Any answer from the offline side is a refusal here, for a stop too: it ends the command with
    // status 1. No answer means going on to the manager. A restart is checked like a start, by
    // startRefusal.
    if (auto refused =
            command == "stop" ? offline.stop(args.name) : offline.startRefusal(args.name)) {
      return fail(*refused);
    }
    // The warning comes before the program is run. A configuration that cannot be read is passed
    // over in silence, and the request goes on to the manager.
    if (command != "stop") {
      if (auto config = svc::ServiceReader(options).queryConfig(args.name)) {
        printProgramWarning(*config);
      }
    }
    auto client = connect();
    // Status 0 means here that the manager took the request, not that the service has reached its
    // new state; what is printed is the state at the moment of the answer.
    if (args.has("--no-wait")) {
      auto sent = command == "start"  ? client.start(args.name)
                  : command == "stop" ? client.stop(args.name)
                                      : client.restart(args.name);
      if (!sent) return fail(sent.status());
      printStatus(*sent, outputOf(args.name));
      printServiceStatus(*sent);
      return 0;
    }
    if (command == "stop") {
      auto stopped = client.stopAndWait(args.name, timeout);
      if (!stopped) return fail(stopped.status());
      // A removed service has no status left to show. The way it ended still decides the exit
      // status below.
      if (stopped->isRemoved) {
        std::cout << "Service " << platform::escapeControlBytes(args.name)
                  << " stopped and removed, as it was marked for deletion\n";
      } else {
        printStatus(stopped->status, outputOf(args.name));
        printServiceStatus(stopped->status);
      }
      // The stop has worked in either case. An unclean end of the service is still reported as an
      // error, so a script sees it in the exit status.
      return stopped->end ? 0 : fail(stopped->end);
    }
    // The result is kept and not looked at yet: the check of the mark comes first, so that its
    // line appears after a failed start as well as after a good one.
    auto running = command == "start" ? client.startAndWait(args.name, timeout)
                                      : client.restartAndWait(args.name, timeout);
    // A mark of the wrong type is the one fault of a start that no error shows.
    if (auto config = client.queryConfig(args.name); config && config->ignoredMarkType) {
      std::cout << "Reads protected keys: "
                << platform::escapeControlBytes(svc::protectedKeysMarkText(*config)) << "\n";
    }
    if (!running) {
      // The error is printed first and its exit status held back, so that the path of the output
      // file can follow it on standard error.
      const int failed = fail(running.status());
      const std::uint32_t code = running.status().code();
      // It stopped before it ran: the code is that of its end.
      if (code == platform::win32::kServiceNotActive ||
          code == platform::win32::kServiceRequestTimeout ||
          code == platform::win32::kServiceSpecificError ||
          code == platform::win32::kProcessAborted) {
        std::cerr << "cvsvc: what it wrote: "
                  << platform::escapeControlBytes(outputOf(args.name).string()) << "\n";
      }
      return failed;
    }
    printStatus(*running, outputOf(args.name));
    printServiceStatus(*running);
    return 0;
  }
  if (command == "query") {
    Arguments args = parseArguments(command, rest, dataFrom, true, {}, {});
    // Reading starts no manager: with none running, the service database answers.
    svc::ServiceReader reader(options);
    // Configuration and status are both read before the first line is printed, so a missing
    // service gives an error alone and no half report.
    auto config = reader.queryConfig(args.name);
    if (!config) return fail(config.status());
    auto status = reader.queryStatus(args.name);
    if (!status) return fail(status.status());
    using platform::escapeControlBytes;
    std::cout << "Name: " << escapeControlBytes(config->name) << "\n"
              << "Display name: " << escapeControlBytes(config->displayName) << "\n";
    // Uses the name as stored in the configuration, not as typed on the command line.
    printStatus(*status, outputOf(config->name));
    std::cout << "Account: " << escapeControlBytes(config->objectName) << "\n";
    // What a start would find of its account now: deleted since, or without its right.
    if (auto account = svc::startAccount(*config, options.root); !account) {
      std::cout << "Account refused: "
                << escapeControlBytes(account.status().message() + " (code " +
                                      std::to_string(account.status().code()) + ")")
                << "\n";
    }
    std::cout << "Start type: " << config->startType << " " << startTypeText(config->startType)
              << "\n"
              << "Command line: " << shownCommandLine(config->imagePath) << "\n"
              << "Description: " << escapeControlBytes(config->description) << "\n"
              << "Reads protected keys: " << escapeControlBytes(svc::protectedKeysMarkText(*config))
              << "\n";
    if (config->isMarkedForDelete) std::cout << "Marked for deletion\n";
    printProgramWarning(*config);
    printServiceStatus(*status);
    return 0;
  }
  if (command == "delete") {
    Arguments args = parseArguments(command, rest, dataFrom, true, {}, {});
    // A set optional means that the service database settled it with no manager running; then no
    // process can be pending and the deletion is complete.
    if (auto removed = offline.remove(args.name)) {
      if (!*removed) return fail(*removed);
      std::cout << "Deleted service " << platform::escapeControlBytes(args.name) << "\n";
      return 0;
    }
    auto client = connect();
    if (auto status = client.remove(args.name); !status) return fail(status);
    // A running service stays until its process has ended.
    auto left = client.queryStatus(args.name);
    // There are three outcomes after the manager agreed: the service can still be queried, so it
    // is only marked; it no longer exists, so it is gone; or the query failed for another reason,
    // and neither can be claimed.
    if (left) {
      const std::string name = platform::escapeControlBytes(args.name);
      std::cout << "Marked service " << name
                << " for deletion: it is removed once its process has ended; \"cvsvc stop " << name
                << "\" ends it now\n";
      return 0;
    }
    if (left.status().code() != platform::win32::kServiceDoesNotExist) {
      // Deleted or marked, but which of them is not known.
      return fail(platform::Status::error(
          left.status().code(), "service \"" + args.name +
                                    "\" was deleted or marked for deletion, but what became of "
                                    "it could not be read: " +
                                    left.status().message()));
    }
    std::cout << "Deleted service " << platform::escapeControlBytes(args.name) << "\n";
    return 0;
  }
  if (command == "list") {
    // The result is dropped, but the call is needed: it refuses extra words and options and
    // answers a help word.
    parseArguments(command, rest, dataFrom, false, {}, {});
    svc::ServiceReader reader(options);
    // The whole list is read before the heading is printed, so a failure leaves standard output
    // empty.
    auto entries = reader.list();
    if (!entries) return fail(entries.status());
    std::cout << "NAME\tSTATE\tPID\tACCOUNT\tSTART\tDISPLAY NAME\n";
    using platform::escapeControlBytes;
    for (const auto& entry : *entries) {
      std::cout << escapeControlBytes(entry.config.name) << "\t"
                << svc::stateText(static_cast<std::uint32_t>(entry.status.state)) << "\t"
                << entry.status.processId << "\t" << escapeControlBytes(entry.config.objectName)
                << "\t" << startTypeText(entry.config.startType) << "\t"
                << escapeControlBytes(entry.config.displayName) << "\n";
    }
    return 0;
  }
  if (command == "shutdown") {
    parseArguments(command, rest, dataFrom, false, {}, {});
    bool wasRunning = false;
    // Takes the root and does not go through connect(), which could start a manager just to end
    // it. With none running wasRunning stays false, and the command still succeeds.
    if (auto status = svc::ServiceManagerClient::shutdownManager(options.root, &wasRunning);
        !status) {
      return fail(status);
    }
    std::cout << (wasRunning ? "The service manager has ended\n"
                             : "No service manager runs for " +
                                   platform::escapeControlBytes(options.root.string()) + "\n");
    return 0;
  }
  // Each branch above returns or throws, so only a command that matched none of them arrives here.
  throw UsageError(problems::unknownCommand(command));
}

}  // namespace

int main(int argc, char** argv) {
  namespace cl = platform::command_line;
  cl::prepareProcess("cvsvc");
  constexpr cl::OptionSpec kOptions[] = {{"--root", '\0', "a directory"}};
  const auto parsed = cl::parse(argc, argv, kOptions, true);
  if (auto done = cl::answerCommon(parsed, "cvsvc", kUsage)) return *done;
  svc::ClientOptions options;
  std::optional<std::string> root;
  // --root is the only option in kOptions, so each entry is a root. Every one is checked, even if
  // a later one replaces it, and the last one wins.
  for (const auto& given : parsed.options) {
    if (auto problem = platform::tools::emptyFolderProblem(given.name, given.value)) {
      return cl::usageError("cvsvc", *problem);
    }
    root = given.value;
  }
  if (parsed.words.empty()) {
    return cl::usageError("cvsvc", problems::noCommand("create, config, start, stop, restart, "
                                                       "query, delete, list or shutdown"));
  }
  constexpr platform::tools::ToolReport kReport("cvsvc");
  // Fills options.root from the given folder, or from the fallbacks when root is unset; a set
  // result is the exit status to end with.
  if (auto done = platform::tools::chooseFolder(kReport, "--root", root, {}, options.root)) {
    return *done;
  }
  const std::string command = parsed.words[0];
  const std::vector<std::string> rest(parsed.words.begin() + 1, parsed.words.end());
  try {
    // dataFrom counts with the command as word 0, while rest begins one word later. For "start --
    // -x" it is 1 here and 0 for run. When it is already 0 the command itself came after "--", so
    // all of rest is data and the value stays 0 instead of going below it.
    return run(command, rest, parsed.dataFrom == 0 ? 0 : parsed.dataFrom - 1, options);
  } catch (const HelpWanted&) {
    std::cout << kUsage;
    return 0;
  } catch (const UsageError& error) {
    return cl::usageError("cvsvc", error.text());
  } catch (const platform::Status& status) {
    return fail(status);
  }
}
