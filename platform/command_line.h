#pragma once

// The command-line conventions every program and tool of the tree shares:
// - "--help" (or "-h") shows the usage text on standard output, exit status 0, wherever the
//   program takes no data: not as an option's value, not after "--", and, in a program with
//   commands, not where the command takes a free text (a value's name or data);
// - "--version" shows "<program> <version>" on standard output, exit status 0;
// - an option's value follows it as the next word or after "=" ("--log NAME", "--log=NAME"); a
//   one-letter option takes it as the next word or joined ("-n 5", "-n5"); one-letter switches
//   may share a dash, the last letter taking a value ("-fn 5", "-fn5"), as getopt allows;
// - "--" ends the options: every word after it is data;
// - a bad command line prints "<program>: <problem>" and "Try '<program> --help'." on standard
//   error and ends with exit status 2; the problem is worded by one of the functions of
//   `problems` below, the same in every program;
// - what standard output or error did not take whole (a full disk, a file size limit, a closed
//   stream) is said, and the program ends with exit status 1 unless it failed already; a reader
//   that went away (`| head`) is no failure.
//
// Pure functions of their arguments, safe to call from any thread, but for prepareProcess.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::command_line {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// One option a program takes. `valueHint` is empty for a switch; for an option with a value it
// completes the problem "<name> needs <valueHint>" when the value is missing ("a directory").
struct OptionSpec {
  constexpr OptionSpec(std::string_view longName, char shortLetter = '\0',
                       std::string_view hint = {})
      : name(longName), letter(shortLetter), valueHint(hint) {}

  std::string_view name;  // "--follow"
  char letter;            // 'f' for "-f", '\0' for none
  std::string_view valueHint;
};

struct GivenOption {
  std::string name;  // always the long name of its spec
  std::string value;
};

// Whether `word` is one of the words that ask for the usage text.
bool isHelpWord(std::string_view word);

struct ParsedCommandLine {
  bool wantsHelp = false;
  bool wantsVersion = false;
  std::vector<GivenOption> options;  // in the order given
  std::vector<std::string> words;    // everything that is not an option, without the "--"
  std::size_t dataFrom = 0;          // words from this index on came after "--"
  std::string problem;               // not empty when the command line is bad

  bool isData(std::size_t index) const { return index >= dataFrom; }
  // Whether words[index] asks for the usage text, unless the command takes it as a free text.
  bool asksForHelp(std::size_t index) const {
    return index < words.size() && !isData(index) && isHelpWord(words[index]);
  }
};

// The wording of each kind of bad command line.
namespace problems {
// "unknown option -Z"
std::string unknownOption(std::string_view option);
// A word the program does not take: an unknown option when it starts with a dash, else
// "unexpected argument "WORD"".
std::string unexpectedWord(std::string_view word);
// "unexpected argument "WORD"", also for a word that starts with a dash (data after "--").
std::string unexpectedArgument(std::string_view word);
// "--log needs a log name"
std::string missingValue(std::string_view option, std::string_view valueHint);
// "--data takes no value"
std::string takesNoValue(std::string_view option);
// "--samples takes a number from 1 to 1000, not "x""
std::string badValue(std::string_view option, std::string_view expected, std::string_view value);
// "no command given (list, name or get)"
std::string noCommand(std::string_view commands);
// "unknown command "frob""
std::string unknownCommand(std::string_view command);
// "name takes INDEX [MACHINE]": the arguments a command takes, when it got others.
std::string commandTakes(std::string_view command, std::string_view arguments);
// "CORVANE_ROOT is empty: set it to a directory, or unset it for /var/lib/corvane": a variable
// that stands for an option, set but empty (left unset in a script line).
std::string emptyVariable(std::string_view variable, std::string_view expected,
                          std::string_view fallback);
}  // namespace problems

// What every program calls first, before it starts a thread, with the name its messages start
// with: a write past a file-size limit (ulimit -f, a unit's LimitFSIZE) then fails with EFBIG
// and is reported as a full disk is, where SIGXFSZ would end the program without a word; and
// standard output and error are watched (see platform/standard_streams.h), so that a program
// whose answer they did not take whole says so and ends with a failure status.
void prepareProcess(std::string_view program);

// Reads argv[1] on against `specs`. With `optionsFirst`, the first word that is not an option
// ends the options: a command and its own arguments follow, all of them in `words` ("--help" and
// "-h" included: the command's grammar decides whether they are data or ask for help, see
// asksForHelp).
ParsedCommandLine parse(int argc, const char* const* argv, std::span<const OptionSpec> specs,
                        bool optionsFirst = false);

// The version this build reports.
std::string_view buildVersion();

// Prints the bad-command-line report; returns kExitUsage. The problem is escaped here, once
// (escapeControlBytes): the words it quotes came from whoever wrote the command line, a name from
// an account's listing among them, so the problems above take them raw.
int usageError(std::string_view program, std::string_view problem);

// Answers "--help" and "--version" and reports a problem of the parse. Returns the exit status
// when the program is done; nothing when it goes on.
std::optional<int> answerCommon(const ParsedCommandLine& parsed, std::string_view program,
                                std::string_view usage);

// For a program whose toolkit takes options of its own with one dash ("-platform offscreen"),
// before the toolkit starts: answers "--help" and "--version" and refuses (as a bad command line,
// before any display is looked for) every word that is neither the toolkit's option (or its
// value) nor one of the program's own `programOptions` with its value ("/initdb ACTION", named in
// any case, each at most once); the program takes no other word, and "--" ends the options with
// nothing after it. Then ends the program with exit status 1 and a word on how to get a display
// when the toolkit's X11 platform would find none.
std::optional<int> answerBeforeToolkit(int argc, const char* const* argv, std::string_view program,
                                       std::string_view usage,
                                       std::span<const OptionSpec> programOptions = {});

// The toolkit platform a dialog will ask for: "-platform NAME" wins over QT_QPA_PLATFORM
// (`namedBy` says which named it; `name` is empty for the toolkit's default), and the folder of
// platform plugins named by "-platformpluginpath DIR" or QT_QPA_PLATFORM_PLUGIN_PATH, if any.
struct ToolkitPlatform {
  std::string name;
  std::string namedBy;
  std::string pluginFolder;
};
ToolkitPlatform toolkitPlatform(int argc, const char* const* argv);

// For a dialog whose toolkit started on a platform that found no screen (a frame buffer that is
// not there), where its first window would abort the program: says so, and how to get a display;
// returns exit status 1.
int reportNoScreen(std::string_view program, std::string_view platformName);

// For a dialog whose toolkit could not start its platform (the toolkit said why): says that it
// ends, and how to get a display; returns exit status 1.
int reportNoToolkit(std::string_view program);

// Once the toolkit has taken its own options out: refuses any word it left that is not one of
// the program's own options with its value (an option of another platform's, such as X11's
// "-sync" under offscreen), and drops a last "--" from `argc` and `argv`.
std::optional<int> checkWordsLeftByToolkit(int& argc, char** argv, std::string_view program,
                                           std::span<const OptionSpec> programOptions = {});

}  // namespace platform::command_line
