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

#include "platform/performance/performance.h"

namespace perf = platform::performance;

namespace {

int usage() {
  std::cerr << "usage: cvperf list\n"
               "       cvperf name INDEX [MACHINE]\n"
               "       cvperf get [--format long|large|double] [--samples N] "
               "[--interval-ms MS] PATH...\n";
  return 2;
}

std::string statusLine(std::uint32_t status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", status);
  return perf::statusText(status) + " (" + hex + ")";
}

std::string valueText(const perf::CounterValue& value, std::uint32_t format) {
  if (value.status != perf::kStatusSuccess) return "<" + statusLine(value.status) + ">";
  if (format & perf::kFormatLong) return std::to_string(value.longValue);
  if (format & perf::kFormatLarge) return std::to_string(value.largeValue);
  return std::to_string(value.doubleValue);
}

bool parseNumber(std::string_view text, long long min, long long max, long long* out) {
  char* end = nullptr;
  std::string copy(text);
  long long value = std::strtoll(copy.c_str(), &end, 10);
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

int name(const std::vector<std::string_view>& args) {
  long long index = 0;
  if (args.empty() || args.size() > 2 || !parseNumber(args[0], 0, UINT32_MAX, &index)) {
    return usage();
  }
  auto found = perf::lookupNameByIndex(args.size() == 2 ? args[1] : std::string_view(),
                                       static_cast<std::uint32_t>(index));
  if (!found) {
    std::cerr << "cvperf: " << found.status().message() << " (" << statusLine(found.status().code())
              << ")\n";
    return 1;
  }
  std::cout << *found << "\n";
  return 0;
}

int get(const std::vector<std::string_view>& args) {
  std::uint32_t format = perf::kFormatDouble;
  long long samples = 1;
  long long intervalMs = 1000;
  std::vector<std::string_view> paths;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    bool hasValue = i + 1 < args.size();
    if (arg == "--format" && hasValue) {
      std::string_view kind = args[++i];
      if (kind == "long") {
        format = perf::kFormatLong;
      } else if (kind == "large") {
        format = perf::kFormatLarge;
      } else if (kind == "double") {
        format = perf::kFormatDouble;
      } else {
        return usage();
      }
    } else if (arg == "--samples" && hasValue) {
      if (!parseNumber(args[++i], 1, 1000, &samples)) return usage();
    } else if (arg == "--interval-ms" && hasValue) {
      if (!parseNumber(args[++i], 0, 3600000, &intervalMs)) return usage();
    } else if (arg.substr(0, 2) == "--") {
      return usage();
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) return usage();

  perf::Query query;
  std::vector<perf::Query::CounterId> ids;
  for (auto path : paths) {
    auto id = query.addCounter(path);
    if (!id) {
      std::cerr << "cvperf: " << id.status().message() << " (" << statusLine(id.status().code())
                << ")\n";
      return 1;
    }
    ids.push_back(*id);
  }
  for (long long sample = 0; sample < samples; ++sample) {
    if (sample > 0) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
    if (auto status = query.collect(); !status) {
      std::cerr << "cvperf: " << status.message() << "\n";
      return 1;
    }
  }
  int rc = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto values = query.formattedArray(ids[i], format);
    if (!values) {
      std::cerr << "cvperf: " << paths[i] << ": " << values.status().message() << "\n";
      rc = 1;
      continue;
    }
    for (const auto& item : *values) {
      std::cout << paths[i] << "\t" << item.instance << "\t" << valueText(item.value, format)
                << "\n";
    }
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view command = argv[1];
  std::vector<std::string_view> args(argv + 2, argv + argc);
  if (command == "list" && args.empty()) return list();
  if (command == "name") return name(args);
  if (command == "get") return get(args);
  return usage();
}
