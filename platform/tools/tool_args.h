#pragma once

// The command line that the registry, account and credential tools share, on the conventions of
// platform/command_line.h: options come before the command; "--root DIR" names the machine
// root, else $CORVANE_ROOT, else /var/lib/corvane (see chooseFolder, which every tool takes its
// root from). The words from the command on are the tool's own; "-h" and "--help" among them ask
// for the usage text unless they stand after "--" or where the command takes a free text.
//
// Header-only: every .cpp in this folder becomes a program of its own.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_line.h"
#include "platform/private_folder.h"
#include "platform/status.h"
#include "platform/visible_text.h"

namespace platform::tools {

using command_line::kExitFailed;
using command_line::kExitOk;
using command_line::kExitUsage;

// How a tool reports a bad command line or a failed step, prefixed with the tool's name.
class ToolReport {
 public:
  constexpr explicit ToolReport(std::string_view tool) : tool_(tool) {}

  std::string_view tool() const { return tool_; }

  // Reports a bad command line; returns exit status 2.
  int usage(std::string_view problem) const { return command_line::usageError(tool_, problem); }

  // Reports a failed step with the error's number and text; returns exit status 1. Both are
  // escaped here: they may name what a command line or an account chose.
  int fail(std::string_view what, const Status& status) const {
    std::cerr << tool_ << ": " << escapeControlBytes(std::string(what) + ": " + status.toString())
              << "\n";
    return kExitFailed;
  }

 private:
  std::string_view tool_;
};

inline constexpr char kRootVariable[] = "CORVANE_ROOT";
inline constexpr char kDefaultRoot[] = "/var/lib/corvane";

// The problem with the value `value` of a folder option `option` ("--root"), when it is empty.
// Checked for every value given, not only the last: a later value would hide an empty one.
inline std::optional<std::string> emptyFolderProblem(std::string_view option,
                                                     const std::string& value) {
  if (!value.empty()) return std::nullopt;
  return command_line::problems::badValue(option, "a directory", value);
}

// The folder a tool works on, as an absolute path: the value of its option `option` ("--root",
// "--store") when given, else $CORVANE_ROOT, else /var/lib/corvane, each with `below` appended
// ("eventlog" for the event store). An empty value, of the option or of the variable, is refused
// by name: it comes from a variable left unset in a script line, and would make the current
// folder the machine root or quietly take the machine's own. Returns the exit status when the
// tool ends here, having said why and written nothing: 2 for an empty value, 1 when a relative
// folder cannot be found (the current folder is gone) or the path is there but no folder (a
// missing one is a fresh root); nothing when `out` is set.
inline std::optional<int> chooseFolder(const ToolReport& report, std::string_view option,
                                       const std::optional<std::string>& given,
                                       const std::filesystem::path& below,
                                       std::filesystem::path& out) {
  std::filesystem::path chosen;
  if (given) {
    if (auto problem = emptyFolderProblem(option, *given)) return report.usage(*problem);
    chosen = *given;
  } else {
    const char* variable = std::getenv(kRootVariable);
    if (variable != nullptr && *variable == '\0') {
      return report.usage(
          command_line::problems::emptyVariable(kRootVariable, "a directory", kDefaultRoot));
    }
    chosen = variable != nullptr ? variable : kDefaultRoot;
    if (!below.empty()) chosen /= below;
  }
  const std::string source = given ? std::string(option) : kRootVariable;
  auto absolute = absolutePath(chosen);
  if (!absolute) return report.fail(source, absolute.status());
  out = absolute->lexically_normal();
  // "/x/" keeps an empty last part: dropped, so that joins and the folder's parent agree.
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  struct stat info {};
  const bool isThere = ::stat(out.c_str(), &info) == 0;
  if ((isThere && !S_ISDIR(info.st_mode)) || (!isThere && errno == ENOTDIR)) {
    return report.fail(source, Status::error(win32::kPathNotFound, out.string() + " is no folder"));
  }
  return std::nullopt;
}

// An option of one tool that takes a value ("--user UID"). `take` returns the problem when the
// value is bad.
struct ValueOption {
  std::string_view name;
  std::string_view valueHint;  // "a uid": the problem "--user needs a uid" when it is missing
  std::function<std::optional<std::string>(const std::string& value)> take;
};

struct ToolArgs {
  std::filesystem::path root;
  std::vector<std::string> words;  // the command and its arguments, without a "--"
  std::size_t dataFrom = 0;        // words from this index on came after "--": data only

  // Whether words[index] is the command's own option `name` ("--stdin"), not data.
  bool isOption(std::size_t index, std::string_view name) const {
    return index < dataFrom && words[index] == name;
  }
};

// Whether the command in words[0] takes words[index] as a free text (a value's name or data),
// where "-h" is data.
using FreeTextPositions =
    std::function<bool(const std::vector<std::string>& words, std::size_t index)>;

// Reads the command line into `out`. Returns the exit status when the tool is done already: 0
// after showing `usageText` or the version, 2 after a bad option; nothing when the tool goes on.
inline std::optional<int> parseToolArgs(int argc, char** argv, const ToolReport& report,
                                        std::string_view usageText, ToolArgs& out,
                                        const std::vector<ValueOption>& options = {},
                                        const FreeTextPositions& isFreeText = {}) {
  std::vector<command_line::OptionSpec> specs = {{"--root", '\0', "a directory"}};
  for (const ValueOption& option : options) specs.push_back({option.name, '\0', option.valueHint});
  const auto parsed = command_line::parse(argc, argv, specs, true);
  if (auto done = command_line::answerCommon(parsed, report.tool(), usageText)) return done;
  for (std::size_t i = 1; i < parsed.words.size(); ++i) {
    if (parsed.asksForHelp(i) && !(isFreeText && isFreeText(parsed.words, i))) {
      std::cout << usageText;
      return kExitOk;
    }
  }
  std::optional<std::string> root;
  for (const command_line::GivenOption& given : parsed.options) {
    if (given.name == "--root") {
      if (auto problem = emptyFolderProblem(given.name, given.value)) return report.usage(*problem);
      root = given.value;
      continue;
    }
    for (const ValueOption& option : options) {
      if (option.name != given.name) continue;
      if (auto problem = option.take(given.value)) return report.usage(*problem);
    }
  }
  out.words = parsed.words;
  out.dataFrom = parsed.dataFrom;
  return chooseFolder(report, "--root", root, {}, out.root);
}

}  // namespace platform::tools
