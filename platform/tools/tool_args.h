#pragma once

// The command line that the registry, account and credential tools share: "--help" (or "-h")
// anywhere shows the tool's usage text; options come before the command; "--root DIR" names the
// machine root, else $CORVANE_ROOT, else /var/lib/corvane; a bad command line prints
// "<tool>: <problem>" and "Try '<tool> --help'." and ends with exit status 2. The words from the
// command on are the tool's own.
//
// Header-only: every .cpp in this folder becomes a program of its own.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace platform::tools {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// How a tool reports a bad command line or a failed step, prefixed with the tool's name.
class ToolReport {
 public:
  constexpr explicit ToolReport(std::string_view tool) : tool_(tool) {}

  // Reports a bad command line; returns exit status 2.
  int usage(std::string_view problem) const {
    std::cerr << tool_ << ": " << problem << "\nTry '" << tool_ << " --help'.\n";
    return kExitUsage;
  }

  // Reports a failed step with the error's number and text; returns exit status 1.
  int fail(std::string_view what, const Status& status) const {
    std::cerr << tool_ << ": " << what << ": " << status.toString() << "\n";
    return kExitFailed;
  }

 private:
  std::string_view tool_;
};

// An option of one tool that takes a value ("--user UID"). `take` returns the problem when the
// value is bad.
struct ValueOption {
  std::string_view name;
  std::string missing;  // the problem when no value follows
  std::function<std::optional<std::string>(const std::string& value)> take;
};

struct ToolArgs {
  std::filesystem::path root;
  std::vector<std::string> words;  // the command and its arguments
};

// Reads the command line into `out`. Returns the exit status when the tool is done already: 0
// after showing `usageText`, 2 after a bad option; nothing when the tool goes on.
inline std::optional<int> parseToolArgs(int argc, char** argv, const ToolReport& report,
                                        std::string_view usageText, ToolArgs& out,
                                        const std::vector<ValueOption>& options = {}) {
  std::optional<std::string> root;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << usageText;
      return kExitOk;
    }
    if (!out.words.empty() || arg.rfind("--", 0) != 0) {
      out.words.push_back(arg);
      continue;
    }
    if (arg == "--root") {
      if (++i >= argc) return report.usage("--root needs a directory");
      root = argv[i];
      continue;
    }
    const ValueOption* option = nullptr;
    for (const ValueOption& candidate : options) {
      if (candidate.name == arg) option = &candidate;
    }
    if (option == nullptr) return report.usage("unknown option " + arg);
    if (++i >= argc) return report.usage(option->missing);
    if (auto problem = option->take(argv[i])) return report.usage(*problem);
  }
  if (!root) {
    const char* env = std::getenv("CORVANE_ROOT");
    root = env != nullptr && *env != '\0' ? env : "/var/lib/corvane";
  }
  out.root = *root;
  return std::nullopt;
}

}  // namespace platform::tools
