/*
 * Samples the kernel's figures and packs them into one contiguous binary block of performance
 * data. readRawDataBlock turns a list of object numbers into RawObject values, one builder
 * function per object, and buildRawDataBlock lays these out as headers, counter definitions,
 * instances and values. Counters and values are matched by position alone, so a builder must list
 * both in the same order. The process and thread objects share one process sample, because a
 * thread names its parent by position in it. rawCatalog lists names and types separately and has
 * to be kept in step with the builders.
 */
#include "platform/performance/raw_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "platform/performance/performance.h"
#include "platform/performance/proc_reader.h"

namespace platform::performance::raw {
namespace {

// Headers and values are copied into the block just as they lie in memory, so the byte order of
// the host becomes that of the block, which is marked little-endian in its header.
static_assert(std::endian::native == std::endian::little,
              "raw performance blocks are laid out little-endian");

constexpr std::uint32_t kSystem = 2;
constexpr std::uint32_t kMemory = 4;
constexpr std::uint32_t kProcess = 230;
constexpr std::uint32_t kThread = 232;
constexpr std::uint32_t kLogicalDisk = 236;
constexpr std::uint32_t kProcessor = 238;
constexpr std::uint32_t kNetworkInterface = 510;
constexpr std::int64_t k100nsPerSecond = 10'000'000;

// Rounds up to the next multiple of 8: 13 becomes 16, and 16 stays 16.
std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// Bytes that one value takes in a counter block. The multi timers carry a 32-bit count behind the
// value, so a large one needs 12 bytes instead of 8.
std::uint32_t valueBytes(std::uint32_t type) {
  std::uint32_t bytes = (type & kSizeMask) == kSizeLarge ? 8 : 4;
  if (type == kCounterMultiTimer || type == kCounterMultiTimerInv || type == k100nsecMultiTimer ||
      type == k100nsecMultiTimerInv) {
    bytes += 4;
  }
  return bytes;
}

// The caller must have resized the vector so that the offset plus the size of the value lies
// inside it. Copying bytes also means the offset need not be aligned for the type.
template <typename T>
void put(std::vector<std::uint8_t>& out, std::size_t offset, const T& value) {
  std::memcpy(out.data() + offset, &value, sizeof value);
}

// Appends one counter block: the header and each value at its counter's offset.
Status appendCounterBlock(std::vector<std::uint8_t>& out, const std::vector<RawCounter>& counters,
                          const std::vector<std::uint32_t>& offsets, std::uint32_t dataBytes,
                          const std::vector<RawValue>& values, std::uint32_t objectIndex) {
  // A builder whose two lists differ in length would shift values to the wrong counters, so the
  // whole block fails here instead.
  if (values.size() != counters.size()) {
    return Status::error(kStatusInvalidArgument, "object " + std::to_string(objectIndex) + " has " +
                                                     std::to_string(counters.size()) +
                                                     " counters but " +
                                                     std::to_string(values.size()) + " values");
  }
  const std::size_t start = out.size();
  const std::size_t length = align8(sizeof(CounterBlock) + dataBytes);
  // The fill with zeros also covers the gaps between values and the padding at the end, so equal
  // input gives equal bytes.
  out.resize(start + length, 0);
  put(out, start, CounterBlock{static_cast<std::uint32_t>(length), 0});
  for (std::size_t i = 0; i < counters.size(); ++i) {
    const std::size_t at = start + offsets[i];
    if ((counters[i].type & kSizeMask) == kSizeLarge) {
      put(out, at, values[i].value);
    } else {
      // A small counter stores the low 32 bits only; a builder that can exceed them has to limit
      // the value itself, as the network bandwidth does.
      put(out, at, static_cast<std::uint32_t>(values[i].value));
    }
    // Holds just for large multi timers: their 12 bytes leave 4 when divided by 8, while a plain
    // large value leaves 0. The count goes straight behind the 8-byte value.
    if (valueBytes(counters[i].type) % 8 == 4 && (counters[i].type & kSizeMask) == kSizeLarge) {
      put(out, at + 8, values[i].multiCount);
    }
  }
  return Status::ok();
}

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "Key: value" lines (/proc/meminfo) or "key value" lines (/proc/vmstat, /proc/stat).
std::map<std::string, std::uint64_t> readKeyedNumbers(const char* path) {
  std::map<std::string, std::uint64_t> numbers;
  std::ifstream in(path);
  std::string key;
  std::uint64_t value = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // Only the first number of a line is kept, which is enough for single-valued keys such as
    // "ctxt". Lines without a number in second place are skipped, and a file that cannot be opened
    // gives an empty map.
    if (!(fields >> key >> value)) continue;
    if (!key.empty() && key.back() == ':') key.pop_back();
    numbers[key] = value;
  }
  return numbers;
}

// Time of the given clock in units of 100 ns, the unit of the timers and time stamps in the block:
// 2 s and 500 ns give 20000005.
std::int64_t clockIn100ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * k100nsPerSecond + now.tv_nsec / 100;
}

// With 100 ticks per second a tick is 100000 units, so 250 ticks give 25000000, which is 2.5 s.
// The division comes first, which keeps the product small but is exact only if the tick rate
// divides 10000000.
std::int64_t ticksTo100ns(std::uint64_t ticks) {
  static const long kTicksPerSecond = sysconf(_SC_CLK_TCK);
  return static_cast<std::int64_t>(ticks) * (k100nsPerSecond / kTicksPerSecond);
}

std::u16string toUtf16(std::string_view text) {
  // Names here are ASCII for the kernel's own texts; other bytes pass as Latin-1 code points.
  std::u16string wide;
  wide.reserve(text.size());
  // The unsigned type matters: a signed char above 0x7F would be extended to a code unit such as
  // 0xFFE9 instead of 0x00E9.
  for (unsigned char c : text) wide.push_back(c);
  return wide;
}

// The up time is stored as the moment of boot, not as a duration. A reader subtracts it from the
// object's perfTime and divides by perfFreq, so both must come from the same clock, here the
// real-time one.
RawObject systemObject(std::int64_t realtime100ns,
                       const std::map<std::string, std::uint64_t>& stat) {
  RawObject object{kSystem, realtime100ns, k100nsPerSecond, {}, false, {}, {}};
  object.counters = {{674, kElapsedTime},
                     {146, kCounterBulkCount},
                     {248, kCounterRawcount},
                     {250, kCounterRawcount},
                     {44, kCounterRawcount}};
  const double uptime = detail::readUptimeSeconds().value_or(0);
  // Up time is known in seconds with a fraction; it is scaled to 100 ns units before being taken
  // from the present time.
  const auto bootTime = realtime100ns - static_cast<std::int64_t>(uptime * k100nsPerSecond);
  std::uint64_t processes = 0;
  std::uint64_t threads = 0;
  if (auto loadavg = readFile("/proc/loadavg")) {
    // "0.00 0.01 0.05 1/523 4242": the fourth field counts runnable/all scheduling entities.
    std::istringstream fields(*loadavg);
    std::string a, b, c, tasks;
    fields >> a >> b >> c >> tasks;
    const std::size_t slash = tasks.find('/');
    if (slash != std::string::npos) {
      // From "1/523" this takes 523, the part after the slash. Without loadavg or a slash the
      // count stays 0.
      std::from_chars(tasks.data() + slash + 1, tasks.data() + tasks.size(), threads);
    }
  }
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  // When /proc could not be opened the condition yields null at once, so the loop does not run and
  // the count stays 0.
  while (const dirent* entry = proc ? ::readdir(proc.get()) : nullptr) {
    // Process directories are the entries that begin with a digit from 1 to 9, so the first
    // character is enough to count them.
    processes += entry->d_name[0] >= '1' && entry->d_name[0] <= '9';
  }
  auto get = [&](const char* key) {
    auto it = stat.find(key);
    return it == stat.end() ? 0 : it->second;
  };
  // Same order as the counters above: boot time, context switches, processes, threads, queue
  // length.
  object.values = {static_cast<std::uint64_t>(bootTime), get("ctxt"), processes, threads,
                   get("procs_running")};
  return object;
}

// meminfo gives KiB, so the byte counters multiply by 1024 and the megabyte counter divides by it.
// The last two counters are a fraction and its base: the reader divides one by the other, and
// since both stay in KiB the ratio needs no conversion.
RawObject memoryObject() {
  RawObject object{kMemory, 0, 0, {}, false, {}, {}};
  object.counters = {{24, kCounterLargeRawcount}, {1380, kCounterRawcount},
                     {26, kCounterLargeRawcount}, {28, kCounterBulkCount},
                     {40, kCounterBulkCount},     {1406, kLargeRawFraction},
                     {1407, kLargeRawBase}};
  const auto meminfo = readKeyedNumbers("/proc/meminfo");
  const auto vmstat = readKeyedNumbers("/proc/vmstat");
  // A key that this kernel does not report counts as 0, so the object keeps its full set of
  // values.
  auto get = [](const auto& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? std::uint64_t{0} : it->second;
  };
  const std::uint64_t availableKiB = get(meminfo, "MemAvailable");
  object.values = {availableKiB * 1024,
                   availableKiB / 1024,
                   get(meminfo, "Committed_AS") * 1024,
                   get(vmstat, "pgfault"),
                   get(vmstat, "pswpin") + get(vmstat, "pswpout"),
                   get(meminfo, "Committed_AS"),
                   get(meminfo, "CommitLimit")};
  return object;
}

// The values are running totals since boot; a reader gets a share by comparing two blocks. The
// first counter is an inverse timer, so it is fed the idle time and the busy share is what is left
// of 100%.
RawObject processorObject() {
  RawObject object{kProcessor, 0, 0, {}, true, {}, {}};
  object.counters = {{6, k100nsecTimerInv}, {142, k100nsecTimer}, {144, k100nsecTimer}};
  std::ifstream in("/proc/stat");
  std::string line;
  // The summary line comes first in the file but is listed last, and it cannot be averaged until
  // the CPUs have been counted.
  std::optional<RawInstance> total;
  std::size_t cpuCount = 0;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "cpu") != 0) continue;
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    // user nice system idle iowait irq softirq steal
    std::uint64_t column[8] = {};
    // Where a line has fewer columns, the rest read as 0.
    for (auto& value : column) fields >> value;
    // Waiting for I/O counts as idle. Steal time is in none of the three sums, so through the
    // inverse timer it appears as processor time but as neither user nor privileged time.
    const std::uint64_t idle = column[3] + column[4];
    const std::uint64_t user = column[0] + column[1];
    const std::uint64_t privileged = column[2] + column[5] + column[6];
    RawInstance instance;
    instance.name = toUtf16(label == "cpu" ? "_Total" : label.substr(3));
    instance.values = {RawValue(static_cast<std::uint64_t>(ticksTo100ns(idle))),
                       RawValue(static_cast<std::uint64_t>(ticksTo100ns(user))),
                       RawValue(static_cast<std::uint64_t>(ticksTo100ns(privileged)))};
    if (label == "cpu") {
      total = std::move(instance);
    } else {
      ++cpuCount;
      object.instances.push_back(std::move(instance));
    }
  }
  if (total) {
    // The total is the average CPU, so its timers run at wall-clock speed like one CPU's.
    for (auto& value : total->values) value.value /= std::max<std::size_t>(1, cpuCount);
    object.instances.push_back(std::move(*total));
  }
  return object;
}

// One reading of a process's stat line, still in the kernel's units: times in clock ticks, memory
// in pages. The conversion is left to processObject.
struct ProcessSample {
  pid_t pid = 0;
  std::string name;
  std::uint64_t user = 0;
  std::uint64_t system = 0;
  std::uint64_t threads = 0;
  std::uint64_t startTicks = 0;
  std::uint64_t rssPages = 0;
};

// Takes all figures from one read of one file, so they belong together. Nothing is returned for a
// process that has ended or a line that cannot be split.
std::optional<ProcessSample> readProcessSample(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view stat(buffer, static_cast<std::size_t>(n));
  // The command name may hold blanks and parentheses: fields resume after the last ')'.
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcessSample sample;
  sample.pid = pid;
  sample.name = std::string(stat.substr(open + 1, close - open - 1));
  std::vector<std::string_view> fields;
  // Skips the parenthesis and the blank behind it, so that the first field is the state.
  std::size_t at = close + 2;
  while (at < stat.size()) {
    // The last field has no blank after it; the smaller of "not found" and the text size makes it
    // end with the text.
    const std::size_t end = std::min(stat.find(' ', at), stat.size());
    fields.push_back(stat.substr(at, end - at));
    at = end + 1;
  }
  // fields[0] is the state (field 3 of the stat line).
  if (fields.size() < 22) return std::nullopt;
  // Takes the field numbers of the stat line, which count from 1 and begin here at 3: field 14 is
  // fields[11]. The highest one used, 24, is fields[21], which is why at least 22 fields are
  // required. Text that is not a number gives 0.
  auto number = [&](std::size_t statField) {
    std::uint64_t value = 0;
    const std::string_view text = fields[statField - 3];
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  };
  sample.user = number(14);
  sample.system = number(15);
  sample.threads = number(20);
  sample.startTicks = number(22);
  sample.rssPages = number(24);
  // A name of 15 characters may have been cut by the kernel, so only then are the further files
  // read to complete it. If the process has gone meanwhile, the short name remains.
  if (sample.name.size() >= 15) {
    if (auto full = detail::readProcessName(pid)) sample.name = *full;
  }
  return sample;
}

std::vector<ProcessSample> readProcessSamples() {
  std::vector<ProcessSample> samples;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return samples;
  std::vector<pid_t> pids;
  while (const dirent* entry = ::readdir(dir.get())) {
    pid_t pid = 0;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    auto [ptr, ec] = std::from_chars(entry->d_name, end, pid);
    if (ec == std::errc() && ptr == end) pids.push_back(pid);
  }
  // This order becomes the order of the process instances and thus the numbering that threads use
  // for their parent.
  std::sort(pids.begin(), pids.end());
  for (pid_t pid : pids) {
    if (auto sample = readProcessSample(pid)) samples.push_back(std::move(*sample));
  }
  return samples;
}

// Turns each sample into one instance, in the order given and without leaving any out, because
// threadObject refers to processes by that position.
RawObject processObject(const std::vector<ProcessSample>& processes, std::int64_t realtime100ns) {
  RawObject object{kProcess, realtime100ns, k100nsPerSecond, {}, true, {}, {}};
  object.counters = {{6, k100nsecTimer},      {142, k100nsecTimer},    {144, k100nsecTimer},
                     {784, kCounterRawcount}, {680, kCounterRawcount}, {180, kCounterLargeRawcount},
                     {684, kElapsedTime}};
  const double uptime = detail::readUptimeSeconds().value_or(0);
  const std::int64_t bootTime = realtime100ns - static_cast<std::int64_t>(uptime * k100nsPerSecond);
  static const auto kPageBytes = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  RawInstance total;
  total.name = u"_Total";
  // Starts with one zero for each counter, so the sums below can be added by position.
  total.values.assign(object.counters.size(), RawValue(0));
  for (const ProcessSample& p : processes) {
    RawInstance instance;
    instance.name = toUtf16(toInstanceName(p.name));
    const auto user = static_cast<std::uint64_t>(ticksTo100ns(p.user));
    const auto system = static_cast<std::uint64_t>(ticksTo100ns(p.system));
    // Processor time is user plus system time. Memory is pages times page size: 2560 pages of 4096
    // bytes give 10485760. The elapsed time is again a start moment, the boot time plus the ticks
    // at which the process started.
    instance.values = {RawValue(user + system),
                       RawValue(user),
                       RawValue(system),
                       RawValue(static_cast<std::uint64_t>(p.pid)),
                       RawValue(p.threads),
                       RawValue(p.rssPages * kPageBytes),
                       RawValue(static_cast<std::uint64_t>(bootTime + ticksTo100ns(p.startTicks)))};
    // The seventh value is left out, because a sum of start moments has no meaning.
    for (std::size_t i = 0; i < 6; ++i) total.values[i].value += instance.values[i].value;
    object.instances.push_back(std::move(instance));
  }
  // The loop has added up the process ids as well, so that sum is cleared; the total's elapsed
  // time counts from boot.
  total.values[3] = RawValue(0);
  total.values[6] = RawValue(static_cast<std::uint64_t>(bootTime));
  // The total has to come last: placed first, it would shift each process by one against the
  // positions that the threads store.
  object.instances.push_back(std::move(total));
  return object;
}

RawObject threadObject(const std::vector<ProcessSample>& processes) {
  RawObject object{kThread, 0, 0, {}, true, {}, {}};
  object.counters = {{46, kCounterRawcount}};
  for (std::size_t position = 0; position < processes.size(); ++position) {
    const pid_t pid = processes[position].pid;
    // Numbers restart at 0 in each process and advance only for threads that still exist, so the
    // names have no gaps. A thread's number can therefore change when one before it ends.
    std::uint32_t number = 0;
    for (pid_t tid : detail::readThreadIds(pid)) {
      const std::optional<char> state = detail::readThreadState(pid, tid);
      if (!state) continue;
      // R is running, Z, X and x are terminated, and any other letter, such as S, D or T, counts
      // as waiting.
      std::uint64_t code = *state == 'R' ? kThreadStateRunning
                           : (*state == 'Z' || *state == 'X' || *state == 'x')
                               ? kThreadStateTerminated
                               : kThreadStateWaiting;
      RawInstance instance;
      instance.name = toUtf16(std::to_string(number++));
      instance.parentObjectIndex = kProcess;
      // The position in the sample equals the position among the process instances, because
      // processObject is given the same vector.
      instance.parentInstance = static_cast<std::uint32_t>(position);
      instance.values = {RawValue(code)};
      object.instances.push_back(std::move(instance));
    }
  }
  return object;
}

RawObject logicalDiskObject() {
  RawObject object{kLogicalDisk, 0, 0, {}, true, {}, {}};
  object.counters = {{408, kLargeRawFraction}, {409, kLargeRawBase}, {410, kCounterRawcount}};
  // Mounts of other types, such as proc, sysfs or tmpfs, are passed over.
  static const std::set<std::string> kDiskTypes = {"ext2", "ext3",     "ext4", "xfs",   "btrfs",
                                                   "vfat", "exfat",    "f2fs", "zfs",   "overlay",
                                                   "jfs",  "reiserfs", "ntfs", "ntfs3", "fuseblk"};
  std::ifstream mounts("/proc/self/mounts");
  std::string device, mountPoint, type, rest;
  std::set<std::string> seenDevices;
  RawInstance total;
  total.name = u"_Total";
  total.values.assign(3, RawValue(0));
  // Three words are taken from each line and getline drops the rest, so the next round begins with
  // the next mount.
  while (mounts >> device >> mountPoint >> type && std::getline(mounts, rest)) {
    // A device mounted in several places counts once, under the first mount point listed;
    // otherwise the total would include its space repeatedly. The type is tested first, so ignored
    // mounts do not enter the set.
    if (!kDiskTypes.contains(type) || !seenDevices.insert(device).second) continue;
    struct statvfs fs {};
    // A file system that cannot be queried or has no blocks is left out, which also keeps a zero
    // out of the base of its percentage.
    if (::statvfs(mountPoint.c_str(), &fs) != 0 || fs.f_blocks == 0) continue;
    const std::uint64_t mib = 1024 * 1024;
    // Blocks available to ordinary users are counted, so space reserved for root is not free here.
    // For example, 2621440 blocks of 4096 bytes give 10240 MiB.
    const std::uint64_t freeMiB = fs.f_bavail * fs.f_frsize / mib;
    const std::uint64_t sizeMiB = fs.f_blocks * fs.f_frsize / mib;
    RawInstance instance;
    instance.name = toUtf16(toInstanceName(mountPoint));
    // The free space appears twice: as the numerator over the size, and by itself as the megabyte
    // counter.
    instance.values = {RawValue(freeMiB), RawValue(sizeMiB), RawValue(freeMiB)};
    // Adding numerators and bases separately weights the total by size: 10 of 100 MiB and 90 of
    // 300 MiB free give 100 of 400, or 25%.
    for (std::size_t i = 0; i < 3; ++i) total.values[i].value += instance.values[i].value;
    object.instances.push_back(std::move(instance));
  }
  // The total is listed even if no disk was found, with zeros as its values.
  object.instances.push_back(std::move(total));
  return object;
}

// Covers each interface in the kernel's table, loopback included, unlike readLinkSpeeds. Traffic
// figures are running totals, from which a reader forms rates over two blocks.
RawObject networkInterfaceObject() {
  RawObject object{kNetworkInterface, 0, 0, {}, true, {}, {}};
  object.counters = {{388, kCounterBulkCount},
                     {264, kCounterBulkCount},
                     {506, kCounterBulkCount},
                     {520, kCounterRawcount},
                     {400, kCounterBulkCount}};
  std::ifstream in("/proc/net/dev");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    std::string name = line.substr(0, colon);
    // The kernel pads names on the left to line them up; with the blanks left in, the sysfs path
    // below would not exist.
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t column[16] = {};
    for (auto& value : column) fields >> value;
    // receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes packets
    const std::uint64_t received = column[0], sent = column[8];
    const std::uint64_t packets = column[1] + column[9];
    std::uint64_t bandwidth = 0;
    if (auto speed = readFile(("/sys/class/net/" + name + "/speed").c_str())) {
      long long megabits = 0;
      std::from_chars(speed->data(), speed->data() + speed->size(), megabits);
      // The speed is in Mbit/s. Text without a number, or a -1 for a link that is down, leaves the
      // bandwidth at 0.
      if (megabits > 0) bandwidth = static_cast<std::uint64_t>(megabits) * 1'000'000;
    }
    RawInstance instance;
    instance.name = toUtf16(toInstanceName(name));
    instance.values = {RawValue(received + sent), RawValue(received), RawValue(sent),
                       RawValue(std::min<std::uint64_t>(bandwidth, UINT32_MAX)), RawValue(packets)};
    object.instances.push_back(std::move(instance));
  }
  return object;
}

}  // namespace

// The table is built at the first call and shared by later ones. Indexes and types repeat those in
// the builders and must be changed together with them. The fraction bases, 1407 and 409, occur
// only in the blocks, since they serve as divisors and have no name to show.
const std::vector<RawObjectInfo>& rawCatalog() {
  static const std::vector<RawObjectInfo> kCatalog = {
      {kSystem,
       "System",
       false,
       {{674, "System Up Time", kElapsedTime},
        {146, "Context Switches/sec", kCounterBulkCount},
        {248, "Processes", kCounterRawcount},
        {250, "Threads", kCounterRawcount},
        {44, "Processor Queue Length", kCounterRawcount}}},
      {kMemory,
       "Memory",
       false,
       {{24, "Available Bytes", kCounterLargeRawcount},
        {1380, "Available MBytes", kCounterRawcount},
        {26, "Committed Bytes", kCounterLargeRawcount},
        {28, "Page Faults/sec", kCounterBulkCount},
        {40, "Pages/sec", kCounterBulkCount},
        {1406, "% Committed Bytes In Use", kLargeRawFraction}}},
      {kProcessor,
       "Processor",
       true,
       {{6, "% Processor Time", k100nsecTimerInv},
        {142, "% User Time", k100nsecTimer},
        {144, "% Privileged Time", k100nsecTimer}}},
      {kProcess,
       "Process",
       true,
       {{6, "% Processor Time", k100nsecTimer},
        {142, "% User Time", k100nsecTimer},
        {144, "% Privileged Time", k100nsecTimer},
        {784, "ID Process", kCounterRawcount},
        {680, "Thread Count", kCounterRawcount},
        {180, "Working Set", kCounterLargeRawcount},
        {684, "Elapsed Time", kElapsedTime}}},
      {kThread, "Thread", true, {{46, "Thread State", kCounterRawcount}}},
      {kLogicalDisk,
       "LogicalDisk",
       true,
       {{408, "% Free Space", kLargeRawFraction}, {410, "Free Megabytes", kCounterRawcount}}},
      {kNetworkInterface,
       "Network Interface",
       true,
       {{388, "Bytes Total/sec", kCounterBulkCount},
        {264, "Bytes Received/sec", kCounterBulkCount},
        {506, "Bytes Sent/sec", kCounterBulkCount},
        {520, "Current Bandwidth", kCounterRawcount},
        {400, "Packets/sec", kCounterBulkCount}}},
  };
  return kCatalog;
}

// Appends everything to one vector. Growing it can move its memory, so positions are kept as
// offsets and never as pointers. Headers hold lengths that are known only after their content, so
// their space is reserved first and filled in last.
Result<std::vector<std::uint8_t>> buildRawDataBlock(const RawTimes& times,
                                                    const std::vector<RawObject>& objects) {
  std::vector<std::uint8_t> out(sizeof(DataBlockHeader), 0);
  for (const RawObject& object : objects) {
    const std::size_t objectStart = out.size();
    const std::uint32_t definitionLength = static_cast<std::uint32_t>(
        sizeof(ObjectType) + object.counters.size() * sizeof(CounterDefinition));
    out.resize(objectStart + definitionLength, 0);

    // Worked out once per object: its instances all use the same layout, which the counter
    // definitions describe.
    std::vector<std::uint32_t> offsets;
    std::uint32_t dataBytes = 0;
    for (std::size_t i = 0; i < object.counters.size(); ++i) {
      const RawCounter& counter = object.counters[i];
      const std::uint32_t size = valueBytes(counter.type);
      // Large values sit on 8-byte boundaries inside the block.
      std::uint32_t offset = static_cast<std::uint32_t>(sizeof(CounterBlock)) + dataBytes;
      // A large value that would start at offset 12 moves to 16, and the 4 bytes between remain
      // zero.
      if ((counter.type & kSizeMask) == kSizeLarge)
        offset = static_cast<std::uint32_t>(align8(offset));
      offsets.push_back(offset);
      // Measured from the end of the block header to the end of this value, so gaps made by the
      // alignment are included.
      dataBytes = offset + size - static_cast<std::uint32_t>(sizeof(CounterBlock));
      CounterDefinition definition{};
      definition.byteLength = sizeof(CounterDefinition);
      definition.counterNameTitleIndex = counter.index;
      // The help text of a counter or object has the index that follows its name's index.
      definition.counterHelpTitleIndex = counter.index + 1;
      definition.counterType = counter.type;
      definition.counterSize = (counter.type & kSizeMask) == kSizeLarge ? 8 : 4;
      definition.counterOffset = offset;
      put(out, objectStart + sizeof(ObjectType) + i * sizeof(CounterDefinition), definition);
    }

    if (object.hasInstances) {
      for (const RawInstance& instance : object.instances) {
        const std::size_t instanceStart = out.size();
        // The length includes the closing zero: "_Total" has 6 characters and takes 14 bytes.
        const std::size_t nameBytes = (instance.name.size() + 1) * sizeof(char16_t);
        const std::size_t instanceLength = align8(sizeof(InstanceDefinition) + nameBytes);
        out.resize(instanceStart + instanceLength, 0);
        InstanceDefinition definition{};
        definition.byteLength = static_cast<std::uint32_t>(instanceLength);
        definition.parentObjectTitleIndex = instance.parentObjectIndex;
        definition.parentObjectInstance = instance.parentInstance;
        // The value -1 means that the instance has no number of its own and is known by its name.
        definition.uniqueId = -1;
        definition.nameOffset = sizeof(InstanceDefinition);
        definition.nameLength = static_cast<std::uint32_t>(nameBytes);
        put(out, instanceStart, definition);
        // Copies the characters only; the closing zero is already there from the resize.
        std::memcpy(out.data() + instanceStart + sizeof(InstanceDefinition), instance.name.data(),
                    instance.name.size() * sizeof(char16_t));
        // Each instance is followed directly by its own counter block, so a reader steps over both
        // by their byte lengths.
        Status status = appendCounterBlock(out, object.counters, offsets, dataBytes,
                                           instance.values, object.index);
        if (!status.isOk()) return status;
      }
    } else {
      // Without instances there is a single counter block right behind the definitions, filled
      // from the object's own values.
      Status status =
          appendCounterBlock(out, object.counters, offsets, dataBytes, object.values, object.index);
      if (!status.isOk()) return status;
    }

    ObjectType header{};
    header.totalByteLength = static_cast<std::uint32_t>(out.size() - objectStart);
    header.definitionLength = definitionLength;
    header.headerLength = sizeof(ObjectType);
    header.objectNameTitleIndex = object.index;
    header.objectHelpTitleIndex = object.index + 1;
    header.numCounters = static_cast<std::uint32_t>(object.counters.size());
    // An object that has instances but found none reports 0, which a reader can tell from one that
    // never has them.
    header.numInstances =
        object.hasInstances ? static_cast<std::int32_t>(object.instances.size()) : kNoInstances;
    header.perfTime = object.perfTime;
    header.perfFreq = object.perfFreq;
    put(out, objectStart, header);
  }

  DataBlockHeader header{};
  std::memcpy(header.signature, u"PERF", sizeof header.signature);
  header.littleEndian = 1;
  header.version = 1;
  header.revision = 1;
  header.totalByteLength = static_cast<std::uint32_t>(out.size());
  header.headerLength = sizeof(DataBlockHeader);
  header.numObjectTypes = static_cast<std::uint32_t>(objects.size());
  // The first object in the block is the default; an empty block has -1.
  header.defaultObject = objects.empty() ? -1 : static_cast<std::int32_t>(objects.front().index);
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // Year, month, weekday, day, hour, minute, second and milliseconds, in UTC. The tm fields count
  // years from 1900 and months from 0, so 124 and 0 become 2024 and 1. time() gives whole seconds,
  // so the milliseconds are 0.
  const std::uint16_t systemTime[8] = {
      static_cast<std::uint16_t>(utc.tm_year + 1900), static_cast<std::uint16_t>(utc.tm_mon + 1),
      static_cast<std::uint16_t>(utc.tm_wday),        static_cast<std::uint16_t>(utc.tm_mday),
      static_cast<std::uint16_t>(utc.tm_hour),        static_cast<std::uint16_t>(utc.tm_min),
      static_cast<std::uint16_t>(utc.tm_sec),         0};
  std::memcpy(header.systemTime, systemTime, sizeof systemTime);
  header.perfTime = times.perfTime;
  header.perfFreq = times.perfFreq;
  header.perfTime100nSec = times.perfTime100nSec;
  put(out, 0, header);
  return out;
}

// Takes object numbers separated by blanks, such as "2 238", and returns the finished block with
// the objects in that order. A number given twice yields its object twice.
Result<std::vector<std::uint8_t>> readRawDataBlock(std::string_view indexList) {
  std::vector<std::uint32_t> wanted;
  std::istringstream in{std::string(indexList)};
  std::string word;
  while (in >> word) {
    std::uint32_t index = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), index);
    // Words that are not entirely a number are ignored rather than refused.
    if (ec == std::errc() && ptr == word.data() + word.size()) wanted.push_back(index);
  }
  // A thread's parent is its process: a block of threads carries the processes too.
  if (std::find(wanted.begin(), wanted.end(), kThread) != wanted.end() &&
      std::find(wanted.begin(), wanted.end(), kProcess) == wanted.end()) {
    wanted.push_back(kProcess);
  }

  RawTimes times;
  // This clock runs on through suspend and is not moved when the time of day is set, so
  // differences between two blocks are true intervals. Objects with elapsed times carry the
  // real-time clock in their own perfTime instead.
  times.perfTime100nSec = clockIn100ns(CLOCK_BOOTTIME);
  times.perfTime = times.perfTime100nSec;
  times.perfFreq = k100nsPerSecond;
  const std::int64_t realtime = clockIn100ns(CLOCK_REALTIME);
  std::optional<std::vector<ProcessSample>> processes;
  // Reads the processes at the first request and reuses them. This saves work when neither object
  // is wanted, and it is needed for correctness when both are: with two readings, a process ending
  // in between would make threads point to the wrong parent.
  auto processTable = [&]() -> const std::vector<ProcessSample>& {
    if (!processes) processes = readProcessSamples();
    return *processes;
  };

  std::vector<RawObject> objects;
  for (std::uint32_t index : wanted) {
    switch (index) {
      case kSystem:
        objects.push_back(systemObject(realtime, readKeyedNumbers("/proc/stat")));
        break;
      case kMemory:
        objects.push_back(memoryObject());
        break;
      case kProcessor:
        objects.push_back(processorObject());
        break;
      case kProcess:
        objects.push_back(processObject(processTable(), realtime));
        break;
      case kThread:
        objects.push_back(threadObject(processTable()));
        break;
      case kLogicalDisk:
        objects.push_back(logicalDiskObject());
        break;
      case kNetworkInterface:
        objects.push_back(networkInterfaceObject());
        break;
      // Unknown numbers are skipped, so one of them does not spoil a list that also names known
      // objects.
      default:
        break;
    }
  }
  // Reached when the list is empty or holds no known number; a block without objects is not
  // returned.
  if (objects.empty()) {
    return Status::error(kStatusNoObject, "no performance object has the index list \"" +
                                              std::string(indexList) + "\"");
  }
  return buildRawDataBlock(times, objects);
}

}  // namespace platform::performance::raw
