/*
 * Reads small kernel text files and turns them into the structs that the counters are computed
 * from. Each reader opens its files afresh on every call and keeps nothing between calls, so two
 * figures are never from exactly the same moment. The helpers at the top report a missing or
 * unreadable file as an empty result, and the readers pass that on by leaving the entry out or
 * returning nothing. Directory listings come in no fixed order, so they are sorted before they are
 * returned.
 */
#include "platform/performance/proc_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>

namespace platform::performance::detail {
namespace {

// A shorter name cannot have been cut, so readProcessName returns it without opening cmdline.
constexpr std::size_t kKernelCommLength = 15;
constexpr int kArphrdLoopback = 772;

// Plain read(2): sysfs attributes that have no value fail with EINVAL, which must read as
// "no value" rather than end the program.
std::optional<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  // Files in /proc report a size of 0, so the text is read until read() returns 0 instead of being
  // sized in advance.
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal arrived before any byte was read; the same read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Takes the number at the start and ignores what follows, because sysfs ends its values with a
// newline: "1000\n" gives 1000 and "-1\n" gives -1.
std::optional<std::int64_t> readNumberFile(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) return std::nullopt;
  std::int64_t value = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr == begin) return std::nullopt;
  return value;
}

// Unlike readNumberFile, this accepts only text that is a number to its last character, so "12"
// passes while "self" and "12a" do not.
template <typename T>
std::optional<T> parseDecimal(std::string_view text) {
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Numeric entries of a /proc directory, ascending.
std::vector<pid_t> numericEntries(const std::string& directory) {
  std::vector<pid_t> ids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
  if (!dir) return ids;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (auto id = parseDecimal<pid_t>(entry->d_name)) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

std::optional<std::string> readProcessName(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  auto comm = readWholeFile(base + "/comm");
  if (!comm) return std::nullopt;
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  if (comm->size() < kKernelCommLength) return comm;
  // The kernel keeps 15 characters of the name; argv[0] has the rest when it starts the same.
  auto cmdline = readWholeFile(base + "/cmdline");
  // Kernel threads have an empty cmdline, so their short name stands.
  if (!cmdline || cmdline->empty()) return comm;
  std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
  std::string baseName =
      argv0.substr(argv0.rfind('/') == std::string::npos ? 0 : argv0.rfind('/') + 1);
  // For example, "gnome-terminal-" with argv[0] "/usr/libexec/gnome-terminal-server" becomes
  // "gnome-terminal-server". A program that rewrote argv[0] to something unrelated fails the
  // prefix test and keeps its short name.
  if (baseName.size() > comm->size() && baseName.compare(0, comm->size(), *comm) == 0) {
    return baseName;
  }
  return comm;
}

std::vector<ProcessEntry> readProcessTable() {
  std::vector<ProcessEntry> table;
  for (pid_t pid : numericEntries("/proc")) {
    // A process that ended after the directory was listed has no name any more and is dropped
    // here.
    if (auto name = readProcessName(pid)) table.push_back({pid, std::move(*name)});
  }
  return table;
}

std::vector<pid_t> readThreadIds(pid_t pid) {
  return numericEntries("/proc/" + std::to_string(pid) + "/task");
}

std::optional<char> readThreadState(pid_t pid, pid_t tid) {
  auto stat =
      readWholeFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name in parentheses may itself hold blanks and parentheses: the state is the
  // first field after the last ')'.
  std::size_t close = stat->rfind(')');
  // The state letter stands one blank after the parenthesis, hence the 2; text that ends earlier
  // has no state to return.
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  return (*stat)[close + 2];
}

std::optional<double> readUptimeSeconds() {
  auto text = readWholeFile("/proc/uptime");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  double seconds = 0;
  if (!(in >> seconds)) return std::nullopt;
  return seconds;
}

std::vector<CpuTimes> readCpuTimes() {
  std::vector<CpuTimes> cpus;
  std::optional<CpuTimes> total;
  auto stat = readWholeFile("/proc/stat");
  if (!stat) return cpus;
  std::istringstream in(*stat);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "cpu") != 0) continue;
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    // user nice system idle iowait irq softirq steal (guest time is already in user)
    std::uint64_t value = 0;
    std::uint64_t sum = 0;
    std::uint64_t idle = 0;
    // Stopping after eight columns keeps guest time from being counted twice. Columns 3 and 4,
    // idle and iowait, both count as not busy.
    for (int column = 0; column < 8 && (fields >> value); ++column) {
      sum += value;
      if (column == 3 || column == 4) idle += value;
    }
    // "cpu0 100 0 50 800 50 0 0 0" gives instance "0" with total 1000, idle 850 and so busy 150.
    CpuTimes times{label == "cpu" ? std::string("_Total") : label.substr(3), sum - idle, sum};
    if (label == "cpu") {
      total = std::move(times);
    } else {
      cpus.push_back(std::move(times));
    }
  }
  // The kernel puts the summary line first, so it is held back until the single CPUs are listed.
  if (total) cpus.push_back(std::move(*total));
  return cpus;
}

std::vector<LinkSpeed> readLinkSpeeds() {
  // The interface index travels beside each link only as the sort key and is dropped at the end.
  std::vector<std::pair<std::int64_t, LinkSpeed>> links;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/sys/class/net"), ::closedir);
  if (!dir) return {};
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string base = "/sys/class/net/" + name;
    auto type = readNumberFile(base + "/type");
    auto index = readNumberFile(base + "/ifindex");
    if (!type || !index || *type == kArphrdLoopback) continue;
    // "speed" is in Mbit/s; it cannot be read (EINVAL) or is -1 while the link is down.
    auto megabits = readNumberFile(base + "/speed");
    // A speed of 1000 gives 1000000000 bits per second; a missing, zero or negative one gives 0,
    // and the interface stays listed.
    std::int64_t bits = megabits && *megabits > 0 ? *megabits * 1000000 : 0;
    links.push_back({*index, LinkSpeed{name, bits}});
  }
  std::sort(links.begin(), links.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LinkSpeed> result;
  for (auto& [index, link] : links) result.push_back(std::move(link));
  return result;
}

}  // namespace platform::performance::detail
