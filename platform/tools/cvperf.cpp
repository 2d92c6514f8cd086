// cvperf: shows the performance counters of this machine as the programs see them.
//
//   cvperf list                       objects and counters with their indexes
//   cvperf name INDEX [MACHINE]       the name of a performance index
//   cvperf get [--format long|large|double] [--samples N] [--interval-ms MS] PATH...
//                                     collect N times (default 1; rate counters need 2) and
//                                     print each counter's value, one line per instance

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/command_line.h"
#include "platform/line_cutter.h"
#include "platform/performance/performance.h"
#include "platform/visible_text.h"

namespace perf = platform::performance;

namespace {

namespace cl = platform::command_line;
namespace problems = cl::problems;

constexpr const char* kUsage =
    "Usage: cvperf list\n"
    "       cvperf name INDEX [MACHINE]\n"
    "       cvperf get [--format long|large|double] [--samples N] [--interval-ms MS] PATH...\n"
    "\n"
    "Shows the performance counters of this machine as the programs see them.\n"
    "  list          objects and counters with their indexes\n"
    "  name          the name of a performance index\n"
    "  get           collect N times (default 1; rate counters need 2) and print each\n"
    "                counter's value, one line per instance\n"
    "  --help        show this text\n"
    "  --version     show the version\n"
    "Exit status: 0 success, 1 an unknown index or counter, a collection that failed (the\n"
    "reason follows), or its output could not all be written, 2 bad command line.\n";

// Every command line is parsed against this table, whatever the command, so main has to refuse
// these options itself when the command is not get. The ranges and allowed words are checked in
// get, not here.
constexpr cl::OptionSpec kOptions[] = {{"--format", '\0', "long, large or double"},
                                       {"--samples", '\0', "a number"},
                                       {"--interval-ms", '\0', "a number of milliseconds"}};

int usage(std::string_view problem) { return cl::usageError("cvperf", problem); }

// Puts the number after the text of a status, so status 5 ends in "(0x5)". The longest number,
// "0x" with eight digits, needs 11 bytes with its terminator and fits the buffer.
std::string statusLine(std::uint32_t status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", status);
  return perf::statusText(status) + " (" + hex + ")";
}

// The format must be the one given to formattedArray, since it decides which member is read. A
// value with a failed status becomes its reason in angle brackets, so one bad instance still gets
// a line beside the good ones. Without the long or large bit the value prints as a double with six
// decimals: 2.5 gives "2.500000".
std::string valueText(const perf::CounterValue& value, std::uint32_t format) {
  if (value.status != perf::kStatusSuccess) return "<" + statusLine(value.status) + ">";
  if (format & perf::kFormatLong) return std::to_string(value.longValue);
  if (format & perf::kFormatLarge) return std::to_string(value.largeValue);
  return std::to_string(value.doubleValue);
}

// Writes *out only on success, with min and max both allowed. strtoll clamps an overflowing number
// to the limits of long long; the range test then refuses it, as long as max stays below that
// limit, which it does for the callers here.
bool parseNumber(std::string_view text, long long min, long long max, long long* out) {
  char* end = nullptr;
  std::string copy(text);
  long long value = std::strtoll(copy.c_str(), &end, 10);
  // An empty text needs its own test: strtoll reads nothing and leaves end on the terminator, so
  // it would otherwise pass as 0. "12x" leaves end on the x and is refused.
  if (copy.empty() || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

int list() {
  for (const auto& object : perf::listObjects()) {
    std::cout << object.index << "\t" << object.name << (object.hasInstances ? " (instances)" : "")
              << "\n";
    for (const auto& counter : object.counters) {
      std::cout << "  " << counter.index << "\t" << counter.name << "\t" << counter.help << "\n";
    }
  }
  return 0;
}

// Takes the words after the command. Bounding the index by UINT32_MAX lets the cast below keep its
// value; 4294967296 ends as a usage error instead of wrapping to 0.
int name(const std::vector<std::string_view>& args) {
  long long index = 0;
  if (args.empty() || args.size() > 2)
    return usage(problems::commandTakes("name", "INDEX [MACHINE]"));
  if (!parseNumber(args[0], 0, UINT32_MAX, &index)) {
    return usage("\"" + std::string(args[0]) + "\" is not a performance index");
  }
  // Without MACHINE the lookup gets an empty view.
  auto found = perf::lookupNameByIndex(args.size() == 2 ? args[1] : std::string_view(),
                                       static_cast<std::uint32_t>(index));
  if (!found) {
    std::cerr << "cvperf: " << platform::escapeControlBytes(found.status().message()) << " ("
              << statusLine(found.status().code()) << ")\n";
    return 1;
  }
  std::cout << platform::escapeControlBytes(*found) << "\n";
  return 0;
}

// Works in strict order: check the options, add every path to one query, collect the samples, then
// format. Bad options end with status 2 before a query exists, and an unknown counter ends the run
// before anything is collected.
int get(const std::vector<std::string_view>& paths, const std::vector<cl::GivenOption>& options) {
  std::uint32_t format = perf::kFormatDouble;
  long long samples = 1;
  long long intervalMs = 1000;
  // Options are applied in the order given, so a repeated one takes its last value.
  for (const auto& [option, value] : options) {
    if (option == "--format") {
      if (value == "long") {
        format = perf::kFormatLong;
      } else if (value == "large") {
        format = perf::kFormatLarge;
      } else if (value == "double") {
        format = perf::kFormatDouble;
      } else {
        return usage(problems::badValue(option, "long, large or double", value));
      }
    } else if (option == "--samples") {
      if (!parseNumber(value, 1, 1000, &samples)) {
        return usage(problems::badValue(option, "a number from 1 to 1000", value));
      }
    } else if (option == "--interval-ms") {
      if (!parseNumber(value, 0, 3600000, &intervalMs)) {
        return usage(problems::badValue(option, "a number from 0 to 3600000", value));
      }
    }
  }
  if (paths.empty()) {
    return usage(problems::commandTakes(
        "get", "[--format long|large|double] [--samples N] [--interval-ms MS] PATH..."));
  }

  perf::Query query;
  // Runs parallel to paths: ids[i] belongs to paths[i], which the output loop relies on for its
  // labels. A path that fails to be added returns at once, so the two never get out of step.
  std::vector<perf::Query::CounterId> ids;
  for (auto path : paths) {
    auto id = query.addCounter(path);
    if (!id) {
      std::cerr << "cvperf: " << platform::escapeControlBytes(id.status().message()) << " ("
                << statusLine(id.status().code()) << ")\n";
      return 1;
    }
    ids.push_back(*id);
  }
  for (long long sample = 0; sample < samples; ++sample) {
    // Waits between samples only, not before the first: three samples at 1000 ms sleep twice,
    // about two seconds.
    if (sample > 0) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    if (auto status = query.collect(); !status) {
      std::cerr << "cvperf: " << platform::escapeControlBytes(status.message()) << "\n";
      return 1;
    }
  }
  // A counter that cannot be formatted sets the exit status to 1 but does not stop the loop, so
  // the counters after it are still printed.
  int rc = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto values = query.formattedArray(ids[i], format);
    if (!values) {
      std::cerr << "cvperf: "
                << platform::escapeControlBytes(std::string(paths[i]) + ": " +
                                                values.status().message())
                << "\n";
      rc = 1;
      continue;
    }
    // An instance may be a process of any user, named as it chose (its command line too).
    for (const auto& item : *values) {
      // The newline is added after escaping, so it stays a real line end while control bytes from
      // the instance name have already been escaped.
      std::cout << platform::cutLinesOnTerminal(
          platform::escapeControlBytes(std::string(paths[i]) + "\t" + item.instance + "\t" +
                                       valueText(item.value, format)) +
          "\n");
    }
  }
  return rc;
}

}  // namespace

// Common options such as --help are answered first, because they are valid without a command. The
// views in args point into parsed.words, so parsed must outlive the command that uses them.
int main(int argc, char** argv) {
  cl::prepareProcess("cvperf");
  const auto parsed = cl::parse(argc, argv, kOptions);
  if (auto done = cl::answerCommon(parsed, "cvperf", kUsage)) return *done;
  if (parsed.words.empty()) return usage(problems::noCommand("list, name or get"));
  const std::string& command = parsed.words[0];
  std::vector<std::string_view> args(parsed.words.begin() + 1, parsed.words.end());
  // Only get reads options; for another command they are refused here rather than silently
  // ignored. The message names the first one given.
  if (command != "get" && !parsed.options.empty()) {
    return usage(parsed.options[0].name + " belongs to the command get");
  }
  if (command == "list")
    return args.empty() ? list() : usage(problems::commandTakes("list", "no arguments"));
  if (command == "name") return name(args);
  if (command == "get") return get(args, parsed.options);
  return usage(problems::unknownCommand(command));
}
