#include "platform/command_line.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/display_connection.h"
#include "platform/standard_streams.h"
#include "platform/status.h"
#include "platform/text_case.h"
#include "platform/visible_text.h"

namespace platform::command_line {

namespace {

const OptionSpec* findLong(std::span<const OptionSpec> specs, std::string_view name) {
  for (const OptionSpec& spec : specs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

const OptionSpec* findLetter(std::span<const OptionSpec> specs, char letter) {
  for (const OptionSpec& spec : specs) {
    if (spec.letter != '\0' && spec.letter == letter) return &spec;
  }
  return nullptr;
}

std::string quoted(std::string_view word) { return "\"" + std::string(word) + "\""; }

// The value of the toolkit's option `name` ("-platform xcb"), if given.
std::optional<std::string_view> toolkitOption(int argc, const char* const* argv,
                                              std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return std::nullopt;
}

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool isHelpWord(std::string_view word) { return word == "--help" || word == "-h"; }

ToolkitPlatform toolkitPlatform(int argc, const char* const* argv) {
  ToolkitPlatform chosen;
  if (auto named = toolkitOption(argc, argv, "-platform")) {
    chosen.name = *named;
    chosen.namedBy = "-platform";
  } else if (const char* env = std::getenv("QT_QPA_PLATFORM"); env != nullptr) {
    chosen.name = env;
    chosen.namedBy = "QT_QPA_PLATFORM";
  }
  if (auto named = toolkitOption(argc, argv, "-platformpluginpath")) {
    chosen.pluginFolder = *named;
  } else if (const char* env = std::getenv("QT_QPA_PLATFORM_PLUGIN_PATH"); env != nullptr) {
    chosen.pluginFolder = env;
  }
  return chosen;
}

namespace {

// Where a dialog finds a display, after what kept it from one.
void sayHowToGetADisplay(std::string_view program) {
  std::cerr << "Start it in a graphical session, over \"ssh -X\", or under a virtual display "
               "(xvfb-run "
            << program << ").\n";
}

}  // namespace

int reportNoScreen(std::string_view program, std::string_view platformName) {
  std::cerr << program << ": the toolkit's platform \"" << escapeControlBytes(platformName)
            << "\" found no screen to show the dialog on. ";
  sayHowToGetADisplay(program);
  return kExitFailed;
}

int reportNoToolkit(std::string_view program) {
  std::cerr << program << ": the toolkit could not start its platform (it said why above). ";
  sayHowToGetADisplay(program);
  return kExitFailed;
}

namespace problems {

std::string unknownOption(std::string_view option) {
  return "unknown option " + std::string(option);
}

std::string unexpectedWord(std::string_view word) {
  if (word.size() > 1 && word[0] == '-') return unknownOption(word);
  return unexpectedArgument(word);
}

std::string unexpectedArgument(std::string_view word) {
  return "unexpected argument " + quoted(word);
}

std::string missingValue(std::string_view option, std::string_view valueHint) {
  return std::string(option) + " needs " + std::string(valueHint);
}

std::string takesNoValue(std::string_view option) {
  return std::string(option) + " takes no value";
}

std::string badValue(std::string_view option, std::string_view expected, std::string_view value) {
  return std::string(option) + " takes " + std::string(expected) + ", not " + quoted(value);
}

std::string noCommand(std::string_view commands) {
  return "no command given (" + std::string(commands) + ")";
}

std::string unknownCommand(std::string_view command) {
  return "unknown command " + quoted(command);
}

std::string commandTakes(std::string_view command, std::string_view arguments) {
  return std::string(command) + " takes " + std::string(arguments);
}

std::string emptyVariable(std::string_view variable, std::string_view expected,
                          std::string_view fallback) {
  return std::string(variable) + " is empty: set it to " + std::string(expected) +
         ", or unset it for " + std::string(fallback);
}

}  // namespace problems

void prepareProcess(std::string_view program) {
  // The signal's default ends the process at the failed write; ignored, the write returns EFBIG.
  std::signal(SIGXFSZ, SIG_IGN);
  watchStandardStreams(program);
}

ParsedCommandLine parse(int argc, const char* const* argv, std::span<const OptionSpec> specs,
                        bool optionsFirst) {
  ParsedCommandLine parsed;
  bool isDataOnly = false;      // after "--"
  bool isCommandsTurn = false;  // after the command of an optionsFirst program
  // Takes the value of `spec` from `joined` or the next word; false when it has none.
  auto takeValue = [&](const OptionSpec& spec, std::optional<std::string_view> joined, int& i) {
    if (!spec.valueHint.empty() && !joined) {
      if (i + 1 >= argc) {
        parsed.problem = problems::missingValue(spec.name, spec.valueHint);
        return false;
      }
      joined = argv[++i];
    }
    parsed.options.push_back({std::string(spec.name), std::string(joined.value_or(""))});
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (isDataOnly) {
      parsed.words.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      isDataOnly = true;
      parsed.dataFrom = parsed.words.size();
      continue;
    }
    // The command's own words, help words included: only its grammar knows which are data.
    if (isCommandsTurn) {
      parsed.words.emplace_back(arg);
      continue;
    }
    if (isHelpWord(arg)) {
      parsed.wantsHelp = true;
      continue;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      parsed.words.emplace_back(arg);
      if (optionsFirst) isCommandsTurn = true;
      continue;
    }
    if (arg == "--version") {
      parsed.wantsVersion = true;
      continue;
    }
    if (arg.starts_with("--")) {
      const auto equals = arg.find('=');
      const OptionSpec* spec = findLong(specs, arg.substr(0, equals));
      if (spec == nullptr) {
        parsed.problem = problems::unknownOption(arg);
        return parsed;
      }
      std::optional<std::string_view> value;
      if (equals != std::string_view::npos) value = arg.substr(equals + 1);
      if (spec->valueHint.empty() && value) {
        parsed.problem = problems::takesNoValue(spec->name);
        return parsed;
      }
      if (!takeValue(*spec, value, i)) return parsed;
      continue;
    }
    // One or more letters after one dash: switches, the first letter that takes a value ends
    // them and takes the rest of the word (or the next word) as its value.
    for (std::size_t at = 1; at < arg.size(); ++at) {
      const OptionSpec* spec = findLetter(specs, arg[at]);
      if (spec == nullptr) {
        parsed.problem = problems::unknownOption(at == 1 ? arg : "-" + std::string(1, arg[at]));
        if (at > 1) parsed.problem += " (in " + std::string(arg) + ")";
        return parsed;
      }
      if (spec->valueHint.empty()) {
        parsed.options.push_back({std::string(spec->name), ""});
        continue;
      }
      std::optional<std::string_view> value;
      if (at + 1 < arg.size()) value = arg.substr(at + 1);
      if (!takeValue(*spec, value, i)) return parsed;
      break;
    }
  }
  if (!isDataOnly) parsed.dataFrom = parsed.words.size();
  return parsed;
}

std::string_view buildVersion() { return CORVANE_BUILD_VERSION; }

int usageError(std::string_view program, std::string_view problem) {
  // The words a problem quotes are whoever wrote the command line's: a name from a listing, a
  // variable's value.
  std::cerr << program << ": " << escapeControlBytes(problem) << "\nTry '" << program
            << " --help'.\n";
  return kExitUsage;
}

std::optional<int> answerCommon(const ParsedCommandLine& parsed, std::string_view program,
                                std::string_view usage) {
  if (parsed.wantsHelp) {
    std::cout << usage;
    return kExitOk;
  }
  if (!parsed.problem.empty()) return usageError(program, parsed.problem);
  if (parsed.wantsVersion) {
    std::cout << program << ' ' << buildVersion() << '\n';
    return kExitOk;
  }
  return std::nullopt;
}

namespace {

// Qt's own options (Qt 5.15: the application, its X11 platform), which it takes out of the
// command line as it starts. Those that take the next word as their value first.
constexpr std::string_view kToolkitValueOptions[] = {
    "-platform",    "-platformpluginpath", "-platformtheme", "-plugin",  "-qwindowgeometry",
    "-qwindowicon", "-qwindowtitle",       "-session",       "-display", "-geometry",
    "-style",       "-stylesheet",         "-name",          "-title",   "-icon",
    "-visual"};
constexpr std::string_view kToolkitSwitches[] = {"-reverse", "-testability", "-widgetcount",
                                                 "-qdevel",  "-qdebug",      "-sync",
                                                 "-nograb",  "-dograb"};
constexpr std::string_view kToolkitJoinedOptions[] = {"-style=", "-stylesheet=", "-qmljsdebugger="};

bool isAmong(std::string_view word, std::span<const std::string_view> list) {
  for (std::string_view item : list) {
    if (word == item) return true;
  }
  return false;
}

const OptionSpec* findProgramOption(std::span<const OptionSpec> options, std::string_view word) {
  for (const OptionSpec& option : options) {
    if (equalsIgnoringCase(word, option.name)) return &option;
  }
  return nullptr;
}

// Walks a dialog's words: its own options with their values, and, before the toolkit has taken
// its own out (`isBeforeToolkit`), the toolkit's; the dialogs take no other word and no data.
// Sets the help and version wishes and the first problem; `endOfOptions`, when given, gets the
// index of a "--" that ends the options (0 for none).
ParsedCommandLine walkDialogWords(int argc, const char* const* argv,
                                  std::span<const OptionSpec> programOptions, bool isBeforeToolkit,
                                  int* endOfOptions = nullptr) {
  ParsedCommandLine parsed;
  if (endOfOptions != nullptr) *endOfOptions = 0;
  auto problem = [&](std::string text) {
    if (parsed.problem.empty()) parsed.problem = std::move(text);
  };
  std::vector<std::string_view> given;  // the program's own options met so far
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      if (endOfOptions != nullptr) *endOfOptions = i;
      if (i + 1 < argc) problem(problems::unexpectedArgument(argv[i + 1]));
      break;
    }
    if (const OptionSpec* option = findProgramOption(programOptions, arg)) {
      if (std::find(given.begin(), given.end(), option->name) != given.end()) {
        problem(problems::unexpectedArgument(arg));
      }
      given.push_back(option->name);
      if (i + 1 >= argc) problem(problems::missingValue(option->name, option->valueHint));
      ++i;
      continue;
    }
    if (isBeforeToolkit && isAmong(arg, kToolkitValueOptions)) {
      if (i + 1 >= argc) problem(problems::missingValue(arg, "a value"));
      ++i;
      continue;
    }
    if (isHelpWord(arg)) {
      parsed.wantsHelp = true;
    } else if (arg == "--version") {
      parsed.wantsVersion = true;
    } else if (isBeforeToolkit && !arg.starts_with("--") &&
               (isAmong(arg, kToolkitSwitches) ||
                std::any_of(std::begin(kToolkitJoinedOptions), std::end(kToolkitJoinedOptions),
                            [&](std::string_view joined) { return arg.starts_with(joined); }))) {
      continue;
    } else {
      problem(problems::unexpectedWord(arg));
    }
  }
  return parsed;
}

}  // namespace

std::optional<int> answerBeforeToolkit(int argc, const char* const* argv, std::string_view program,
                                       std::string_view usage,
                                       std::span<const OptionSpec> programOptions) {
  const ParsedCommandLine parsed = walkDialogWords(argc, argv, programOptions, true);
  if (auto done = answerCommon(parsed, program, usage)) return done;
  // Without a display the toolkit's X11 platform aborts the program (status 134) with a message
  // of its own; other platforms (offscreen, wayland, vnc) find or need none.
  const std::string platform = toolkitPlatform(argc, argv).name;
  if ((platform.empty() || platform.starts_with("xcb")) && !isSet("DISPLAY") &&
      !toolkitOption(argc, argv, "-display")) {
    std::cerr << program
              << ": no display: DISPLAY is not set. Start it in a graphical session, over "
                 "\"ssh -X\", or under a virtual display (xvfb-run "
              << program << ").\n";
    return kExitFailed;
  }
  if (platform.empty() || platform.starts_with("xcb")) {
    const auto named = toolkitOption(argc, argv, "-display");
    const Status reached = checkDisplayConnection(named ? std::string(*named) : std::string());
    // Without the X client library the toolkit cannot start either, and says so itself.
    const bool isChecked =
        reached.code() != win32::kModNotFound && reached.code() != win32::kProcNotFound;
    if (!reached && isChecked) {
      std::cerr << program << ": " << escapeControlBytes(reached.message())
                << ". Check DISPLAY (and XAUTHORITY), or start it in a graphical session, over "
                   "\"ssh -X\", or under a virtual display (xvfb-run "
                << program << ").\n";
      return kExitFailed;
    }
  }
  return std::nullopt;
}

std::optional<int> checkWordsLeftByToolkit(int& argc, char** argv, std::string_view program,
                                           std::span<const OptionSpec> programOptions) {
  int endOfOptions = 0;
  const ParsedCommandLine parsed =
      walkDialogWords(argc, argv, programOptions, false, &endOfOptions);
  if (!parsed.problem.empty()) return usageError(program, parsed.problem);
  if (endOfOptions != 0) {
    // Only a last "--" can be left: the words after one were refused before the toolkit started.
    argv[endOfOptions] = nullptr;
    argc = endOfOptions;
  }
  return std::nullopt;
}

}  // namespace platform::command_line
