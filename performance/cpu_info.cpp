/*
 * Builds a processor record from two sources under root_: identity and flags from the first block
 * of proc/cpuinfo, and counts from the per-CPU directories in sysfs. Memory size is read
 * separately from proc/meminfo. Missing files and fields become empty strings or zeros, and a
 * topology that yields no CPU sets hasAffinityError. Each call reads the files afresh and keeps
 * nothing between calls.
 */
#include "performance/cpu_info.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "foundation/string_helpers.h"

namespace brellix::system::hardware {
namespace {

// A file that cannot be opened gives an empty string, which query() uses to recognise missing
// entries.
std::string readFirstLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string trim(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The fields of the first processor block of /proc/cpuinfo.
std::map<std::string, std::string> firstCpuFields(const std::filesystem::path& path) {
  std::map<std::string, std::string> fields;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines before the first field are skipped; the first one after it ends the block, so
    // later processors are not read.
    if (trim(line).empty()) {
      if (!fields.empty()) break;
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The first colon splits the line, so a value may contain more of them. emplace keeps the
    // first value of a repeated key.
    fields.emplace(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return fields;
}

// Parsing as a double and casting drops the fraction, so "2400.987" becomes 2400. Empty or
// non-numeric text throws inside stod and gives 0.
std::uint32_t toNumber(const std::string& text) {
  try {
    return static_cast<std::uint32_t>(std::stod(text));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

CpuInfo::CpuInfo(std::filesystem::path root) : root_(std::move(root)) {}

CpuInfoRecord CpuInfo::query() const {
  CpuInfoRecord record;
  auto fields = firstCpuFields(root_ / "proc/cpuinfo");
  std::string vendor = fields["vendor_id"];
  record.name = fields["model name"];
  record.family = toNumber(fields["cpu family"]);
  record.model = toNumber(fields["model"]);
  record.stepping = toNumber(fields["stepping"]);
  record.clockMhz = toNumber(fields["cpu MHz"]);
  // Blanks around the list let a search for " vmx " match a whole word even at either end.
  std::string flags = " " + fields["flags"] + " ";
  std::string lowerVendor = toLowerCopy(vendor);
  if (lowerVendor == "genuineintel") {
    record.virtualisation = flags.find(" vmx ") != std::string::npos ? 1 : 2;
  } else if (lowerVendor == "authenticamd") {
    record.virtualisation = flags.find(" svm ") != std::string::npos ? 1 : 2;
  }
  if (record.name.empty()) record.name = "Unknown";

  std::set<std::string> packages;
  std::set<std::pair<std::string, std::string>> cores;
  std::uint32_t logical = 0;
  std::error_code ec;
  // With an error code, a directory that cannot be opened gives no entries instead of an
  // exception.
  for (const auto& entry :
       std::filesystem::directory_iterator(root_ / "sys/devices/system/cpu", ec)) {
    std::string name = entry.path().filename().string();
    // "cpu0" and "cpu12" pass; "cpufreq" and "cpuidle" do not.
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        name.find_first_not_of("0123456789", 3) != std::string::npos) {
      continue;
    }
    // A CPU without an online file reads as empty here and is counted as online.
    std::string online = readFirstLine(entry.path() / "online");
    if (online == "0") continue;
    std::string package = readFirstLine(entry.path() / "topology/physical_package_id");
    std::string core = readFirstLine(entry.path() / "topology/core_id");
    if (package.empty() || core.empty()) continue;
    ++logical;
    packages.insert(package);
    // Core ids can repeat between packages, so a core is identified by the pair. Two packages with
    // four cores of two threads give 2 packages, 8 cores and 16 logical CPUs, hence topologyStatus
    // 4.
    cores.emplace(package, core);
  }
  if (logical == 0) {
    // The counts keep their defaults of 1, while the identity fields read above stay filled.
    record.hasAffinityError = true;
    return record;
  }
  record.packages = static_cast<std::uint16_t>(packages.size());
  record.cores = static_cast<std::uint16_t>(cores.size());
  record.logical = static_cast<std::uint16_t>(logical);
  record.isMultiCore = cores.size() > packages.size();
  record.topologyStatus = logical > cores.size() ? 4 : 2;
  return record;
}

std::uint32_t CpuInfo::physicalMemoryMiB() const {
  std::ifstream in(root_ / "proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib >> unit) {
    // The value is in KiB, and the shift divides by 1024: 16384000 gives 16000.
    if (key == "MemTotal:") return static_cast<std::uint32_t>(kib >> 10);
  }
  return 0;
}

}  // namespace brellix::system::hardware
