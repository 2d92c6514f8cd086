#include "platform/command_line.h"

#include <iostream>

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

}  // namespace

ParsedCommandLine parse(int argc, const char* const* argv, std::span<const OptionSpec> specs,
                        bool optionsFirst) {
  ParsedCommandLine parsed;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      parsed.wantsHelp = true;
      continue;
    }
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      parsed.words.emplace_back(arg);
      if (optionsFirst) optionsEnded = true;
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--version") {
      parsed.wantsVersion = true;
      continue;
    }
    const OptionSpec* spec = nullptr;
    std::optional<std::string_view> value;
    if (arg.starts_with("--")) {
      const auto equals = arg.find('=');
      spec = findLong(specs, arg.substr(0, equals));
      if (equals != std::string_view::npos) value = arg.substr(equals + 1);
      if (spec != nullptr && spec->valueHint.empty() && value) {
        parsed.problem = std::string(spec->name) + " takes no value";
        return parsed;
      }
    } else {
      spec = findLetter(specs, arg[1]);
      if (spec != nullptr && arg.size() > 2) {
        if (spec->valueHint.empty())
          spec = nullptr;  // no bundled switches
        else
          value = arg.substr(2);
      }
    }
    if (spec == nullptr) {
      parsed.problem = "unknown option " + std::string(arg);
      return parsed;
    }
    if (!spec->valueHint.empty() && !value) {
      if (i + 1 >= argc) {
        parsed.problem = std::string(spec->name) + " needs " + std::string(spec->valueHint);
        return parsed;
      }
      value = argv[++i];
    }
    parsed.options.push_back({std::string(spec->name), std::string(value.value_or(""))});
  }
  return parsed;
}

std::string_view buildVersion() { return CORVANE_BUILD_VERSION; }

int usageError(std::string_view program, std::string_view problem) {
  std::cerr << program << ": " << problem << "\nTry '" << program << " --help'.\n";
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

std::optional<int> answerBeforeToolkit(int argc, const char* const* argv, std::string_view program,
                                       std::string_view usage) {
  ParsedCommandLine parsed;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      parsed.wantsHelp = true;
    } else if (arg == "--version") {
      parsed.wantsVersion = true;
    } else if (arg.starts_with("--") && parsed.problem.empty()) {
      parsed.problem = "unknown option " + std::string(arg);
    }
  }
  return answerCommon(parsed, program, usage);
}

}  // namespace platform::command_line
