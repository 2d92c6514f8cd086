#pragma once

// The command-line conventions every program and tool of the tree shares:
// - "--help" (or "-h") anywhere shows the usage text on standard output, exit status 0;
// - "--version" shows "<program> <version>" on standard output, exit status 0;
// - an option's value follows it as the next word or after "=" ("--log NAME", "--log=NAME"); a
//   one-letter option takes it as the next word or joined ("-n 5", "-n5");
// - "--" ends the options;
// - a bad command line prints "<program>: <problem>" and "Try '<program> --help'." on standard
//   error and ends with exit status 2.
//
// Pure functions of their arguments, safe to call from any thread.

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

struct ParsedCommandLine {
  bool wantsHelp = false;
  bool wantsVersion = false;
  std::vector<GivenOption> options;  // in the order given
  std::vector<std::string> words;    // everything that is not an option
  std::string problem;               // not empty when the command line is bad
};

// Reads argv[1] on against `specs`. With `optionsFirst`, the first word that is not an option
// ends the options: a command and its own arguments follow (only "--help" and "-h" are still
// recognised after it).
ParsedCommandLine parse(int argc, const char* const* argv, std::span<const OptionSpec> specs,
                        bool optionsFirst = false);

// The version this build reports.
std::string_view buildVersion();

// Prints the bad-command-line report; returns kExitUsage.
int usageError(std::string_view program, std::string_view problem);

// Answers "--help" and "--version" and reports a problem of the parse. Returns the exit status
// when the program is done; nothing when it goes on.
std::optional<int> answerCommon(const ParsedCommandLine& parsed, std::string_view program,
                                std::string_view usage);

// For a program whose toolkit takes options of its own with one dash ("-platform offscreen"),
// before the toolkit starts: answers "--help" and "--version" and refuses any other word that
// starts with two dashes. The other words are left to the toolkit and the program.
std::optional<int> answerBeforeToolkit(int argc, const char* const* argv, std::string_view program,
                                       std::string_view usage);

}  // namespace platform::command_line
