/*
 * Turns counter paths such as \System\System Up Time into numbers read from the running system.
 * addCounter parses a path, resolves it against the catalog and stores an entry under a handle;
 * collect then samples the stored entries against one shared Snapshot, so that counters of the
 * same pass agree on processes, threads and CPUs. formattedValue and formattedArray read nothing
 * new: they convert what the last collect left behind, and refuse a counter that has not been
 * collected. A processor time needs two collections, being a difference between readings. Trouble
 * with a single instance is kept as a status inside its value and does not fail collect.
 */
#include "platform/performance/performance.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/performance/proc_reader.h"
#include "platform/performance/raw_data.h"
#include "platform/text_case.h"

namespace platform::performance {
namespace {

// Selects the branch taken in sampleOne and sampleAll, so a new kind needs a case in both. The two
// thread kinds share their branches and differ in how the state letter is mapped at the end.
enum class CounterKind {
  UpTime,
  ProcessorTime,
  Bandwidth,
  ThreadCount,
  ThreadState,
  ThreadWaitReason,
};

// The name and help point at string literals of the catalog, so copying a definition transfers no
// ownership.
struct CounterDef {
  std::uint32_t index;
  const char* name;
  CounterKind kind;
  const char* help;
};

// hasInstances decides which paths can be sampled: sampleOne wants an instance in the path exactly
// when it is true.
struct ObjectDef {
  std::uint32_t index;
  const char* name;
  bool hasInstances;
  std::vector<CounterDef> counters;
};

// Indexes follow the numbering the programs look names up by.
const std::vector<ObjectDef>& catalog() {
  // Built on the first call and constant afterwards, so pointers to its entries stay valid until
  // the program ends.
  static const std::vector<ObjectDef> kObjects = {
      {2,
       "System",
       false,
       {{674, "System Up Time", CounterKind::UpTime, "Seconds since the machine started."}}},
      {238,
       "Processor",
       true,
       {{6, "% Processor Time", CounterKind::ProcessorTime,
         "Share of time the CPU was busy between the last two collections, in percent."}}},
      {510,
       "Network Interface",
       true,
       {{520, "Current Bandwidth", CounterKind::Bandwidth,
         "Link speed in bits per second; 0 when the driver reports none."}}},
      {230,
       "Process",
       true,
       {{680, "Thread Count", CounterKind::ThreadCount, "Number of threads of the process."}}},
      {232,
       "Thread",
       true,
       {{46, "Thread State", CounterKind::ThreadState, "2 running, 4 terminated, 5 waiting."},
        {336, "Thread Wait Reason", CounterKind::ThreadWaitReason,
         "0 kernel wait, 5 suspended (stopped by a signal), 6 waiting for an event."}}},
  };
  return kObjects;
}

Status failure(std::uint32_t status, std::string message) {
  return Status::error(status, std::move(message));
}

// Fills all three members from one reading, because the format is chosen later, after collection.
// The fraction is dropped for the integers, and longValue keeps just the low 32 bits: 5000000000
// gives 705032704 there. applyFormat therefore derives the long result from largeValue.
CounterValue validValue(double raw) {
  CounterValue value;
  value.status = kStatusSuccess;
  value.doubleValue = raw;
  value.largeValue = static_cast<std::int64_t>(raw);
  value.longValue = static_cast<std::int32_t>(value.largeValue);
  return value;
}

CounterValue statusValue(std::uint32_t status) {
  CounterValue value;
  value.status = status;
  return value;
}

// Accepts a format that names exactly one of long, double and large. kFormatNoScale may accompany
// it and does not alter the result of applyFormat. Two kinds together equal none of the three and
// are refused, as is a format with no kind or with an unknown bit.
bool isValidFormat(std::uint32_t format) {
  const std::uint32_t kind = format & (kFormatLong | kFormatDouble | kFormatLarge);
  const std::uint32_t known = kFormatLong | kFormatDouble | kFormatLarge | kFormatNoScale;
  return (format & ~known) == 0 &&
         (kind == kFormatLong || kind == kFormatDouble || kind == kFormatLarge);
}

// Keeps only the member the format asked for, as a formatted value does.
CounterValue applyFormat(CounterValue value, std::uint32_t format) {
  CounterValue out;
  out.status = value.status;
  // A failed value passes on its status alone, so no number can be mistaken for a reading.
  if (value.status != kStatusSuccess) return out;
  if (format & kFormatLong) {
    // Clamped instead of cut: a link of 10000000000 bits per second reads as 2147483647 in the
    // long format, where keeping the low 32 bits would give 1410065408.
    out.longValue = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(value.largeValue, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max()));
  } else if (format & kFormatLarge) {
    out.largeValue = value.largeValue;
  } else {
    // Both callers run isValidFormat first, so a format that is neither long nor large is the
    // double one here.
    out.doubleValue = value.doubleValue;
  }
  return out;
}

// Letters other than running and ended ones count as waiting, including D (uninterruptible) and T
// (stopped); waitReasonOf tells those apart.
std::int32_t threadStateOf(char state) {
  switch (state) {
    case 'R':
      return kThreadStateRunning;
    case 'Z':
    case 'X':
    case 'x':
      return kThreadStateTerminated;
    default:
      return kThreadStateWaiting;
  }
}

// Gives a reason for any letter, even that of a running thread, since the wait reason can be asked
// for whatever the state. Case matters: T is a job-control stop, while t, a tracer stop, takes the
// default.
std::int32_t waitReasonOf(char state) {
  switch (state) {
    case 'T':  // stopped by SIGSTOP or SIGTSTP until SIGCONT
      return kWaitReasonSuspended;
    case 'S':
    case 'I':
    case 'P':
      return kWaitReasonUserRequest;
    default:  // running, uninterruptible kernel waits, tracer stops, ended threads
      return kWaitReasonExecutive;
  }
}

// The processes and threads seen by one collection, read on first use and shared by every
// counter of the query.
class Snapshot {
 public:
  // Names are converted once, here, so that findProcess and sampleAll work with the spelling a
  // counter path can hold: a process named (sd-pam) is found as [sd-pam].
  const std::vector<detail::ProcessEntry>& processes() {
    if (!processes_) {
      processes_ = detail::readProcessTable();
      for (auto& entry : *processes_) entry.name = toInstanceName(entry.name);
    }
    return *processes_;
  }

  // The index counts processes of the same name in table order, from 0: with three processes named
  // bash, index 2 picks the third. The && matters, as seen may grow on a name match alone.
  std::optional<pid_t> findProcess(std::string_view instance, std::uint32_t index) {
    std::uint32_t seen = 0;
    for (const auto& entry : processes()) {
      if (equalsIgnoringCase(entry.name, instance) && seen++ == index) return entry.pid;
    }
    return std::nullopt;
  }

  // An empty list is cached too, so the answer for a process cannot change within one collection.
  // sampleAll holds the returned reference while sampleOne may add other processes; std::map keeps
  // it valid, which a std::vector or a rehashing table of values might not.
  const std::vector<pid_t>& threads(pid_t pid) {
    auto it = threads_.find(pid);
    if (it == threads_.end()) it = threads_.emplace(pid, detail::readThreadIds(pid)).first;
    return it->second;
  }

  // A state that could not be read is remembered as nullopt. Thread State and Thread Wait Reason
  // of one thread thus come from the same reading and cannot contradict each other.
  std::optional<char> threadState(pid_t pid, pid_t tid) {
    auto key = std::make_pair(pid, tid);
    auto it = states_.find(key);
    if (it == states_.end()) it = states_.emplace(key, detail::readThreadState(pid, tid)).first;
    return it->second;
  }

  const std::vector<detail::CpuTimes>& cpuTimes() {
    if (!cpuTimes_) cpuTimes_ = detail::readCpuTimes();
    return *cpuTimes_;
  }

  const std::vector<detail::LinkSpeed>& linkSpeeds() {
    if (!linkSpeeds_) linkSpeeds_ = detail::readLinkSpeeds();
    return *linkSpeeds_;
  }

 private:
  // An unset optional means not read yet, which differs from a table that was read and is empty;
  // the empty one is not read again.
  std::optional<std::vector<detail::ProcessEntry>> processes_;
  std::map<pid_t, std::vector<pid_t>> threads_;
  std::map<std::pair<pid_t, pid_t>, std::optional<char>> states_;
  std::optional<std::vector<detail::CpuTimes>> cpuTimes_;
  std::optional<std::vector<detail::LinkSpeed>> linkSpeeds_;
};

// Writes an instance the way parseCounterPath reads it: parent bash, instance 1 and index 2 give
// "bash/1#2". Index 0 gets no suffix, so the first of several equal names appears plain.
std::string instanceLabel(std::string_view parent, std::string_view instance, std::uint32_t index) {
  std::string label;
  if (!parent.empty()) {
    label.append(parent);
    label += '/';
  }
  label.append(instance);
  if (index != 0) label += "#" + std::to_string(index);
  return label;
}

}  // namespace

// An unknown status yields an empty string, so a caller that shows the text must allow for that.
std::string statusText(std::uint32_t status) {
  static const std::unordered_map<std::uint32_t, const char*> kTexts = {
      {kStatusSuccess, "The operation completed successfully."},
      {kStatusNoMachine, "The computer cannot be reached or does not offer performance data."},
      {kStatusNoInstance, "The instance does not exist."},
      {kStatusNoData, "There is no data to collect; the query holds no counter."},
      {kStatusNoObject, "The performance object does not exist."},
      {kStatusNoCounter, "The counter does not exist in this performance object."},
      {kStatusInvalidCounterData, "The counter has no valid data yet."},
      {kStatusInvalidHandle, "The query or counter handle is not valid."},
      {kStatusInvalidArgument, "An argument is missing or not valid."},
      {kStatusBadCounterName, "The counter path could not be understood."},
      {kStatusInvalidPath, "The counter path is not valid."},
      {kStatusInvalidData, "The data of the counter is not valid."},
  };
  auto it = kTexts.find(status);
  return it == kTexts.end() ? std::string() : std::string(it->second);
}

// Replaces characters that have a meaning in a counter path, so that kworker/0:1 becomes
// kworker_0:1. Different names can become equal this way, a/b and a#b both giving a_b; the
// instance index then separates them.
std::string toInstanceName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case '(':
        c = '[';
        break;
      case ')':
        c = ']';
        break;
      case '/':
      case '#':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

// An empty name means this machine, which is what a path without a machine part yields. Leading
// backslashes are dropped, so \\pc and pc are treated alike.
bool isLocalMachine(std::string_view machine) {
  while (!machine.empty() && machine.front() == '\\') machine.remove_prefix(1);
  if (machine.empty() || machine == "." || equalsIgnoringCase(machine, "localhost") ||
      machine == "127.0.0.1") {
    return true;
  }
  // The buffer starts zeroed and gethostname is told of one byte less, so the name ends in a zero
  // even if it was truncated.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return false;
  std::string_view self(host);
  // The short name matches the machine's name with or without its domain.
  std::string_view shortSelf = self.substr(0, self.find('.'));
  // For a host called pc.lan, "pc.lan" passes the first test, "pc" the second and "pc.home" the
  // third, which compares the parts before the first dot.
  return equalsIgnoringCase(machine, self) || equalsIgnoringCase(machine, shortSelf) ||
         equalsIgnoringCase(machine.substr(0, machine.find('.')), shortSelf);
}

// Splits from the outside in: machine, counter, object, then index and parent of the instance.
// \\pc\Process(bash#1)\Thread Count gives machine pc, object Process, instance bash, index 1 and
// counter Thread Count. This checks the form alone; whether the names exist is for addCounter to
// find out.
Result<CounterPath> parseCounterPath(std::string_view path) {
  auto invalid = [&](const char* why) {
    return failure(kStatusInvalidPath,
                   "counter path \"" + std::string(path) + "\" is not valid: " + why);
  };
  CounterPath parts;
  std::string_view rest = path;
  if (rest.substr(0, 2) == "\\\\") {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('\\');
    if (slash == std::string_view::npos || slash == 0) return invalid("no machine name");
    parts.machine = std::string(rest.substr(0, slash));
    // The backslash after the machine stays in rest, so the check below holds for paths with and
    // without a machine.
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest.front() != '\\') return invalid("it does not begin with a backslash");
  rest.remove_prefix(1);
  // Searching from the end keeps a backslash inside an instance name in the object part.
  std::size_t counterSlash = rest.rfind('\\');
  if (counterSlash == std::string_view::npos) return invalid("no counter name");
  parts.counter = std::string(rest.substr(counterSlash + 1));
  std::string_view objectPart = rest.substr(0, counterSlash);
  if (parts.counter.empty() || objectPart.empty()) return invalid("empty object or counter");
  std::size_t open = objectPart.find('(');
  if (open == std::string_view::npos) {
    parts.object = std::string(objectPart);
    return parts;
  }
  // The closing parenthesis must be the last character, and something must stand before the
  // opening one: "(x)" names no object.
  if (objectPart.back() != ')' || open == 0) return invalid("unbalanced parentheses");
  parts.object = std::string(objectPart.substr(0, open));
  // Drops both parentheses. In Thread(bash/0) open is 6 and the size 14, so 14 - 6 - 2 = 6
  // characters from position 7 remain: bash/0. The check above puts the closing one after open, so
  // the length cannot go below zero.
  std::string_view instance = objectPart.substr(open + 1, objectPart.size() - open - 2);
  std::size_t hash = instance.rfind('#');
  if (hash != std::string_view::npos) {
    std::string_view digits = instance.substr(hash + 1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parts.index);
    // from_chars stops at the first character that is no digit, so the end must be reached as
    // well: "1x" reads 1 but is refused. A number too large for the index sets ec.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
      return invalid("the instance index is not a number");
    }
    instance = instance.substr(0, hash);
  }
  std::size_t slash = instance.find('/');
  if (slash != std::string_view::npos) {
    parts.parent = std::string(instance.substr(0, slash));
    instance = instance.substr(slash + 1);
  }
  // Tested after the index and parent are taken off, so (#1) and (bash/) fail here just as ()
  // does.
  if (instance.empty()) return invalid("empty instance");
  parts.instance = std::string(instance);
  return parts;
}

// Objects and counters share one range of numbers, searched in list order with the first match
// winning: 2 gives System, 674 gives System Up Time. The list is built anew for the call.
Result<std::string> lookupNameByIndex(std::string_view machine, std::uint32_t index) {
  if (!isLocalMachine(machine)) {
    return failure(kStatusNoMachine, "performance names of \\\\" + std::string(machine) +
                                         " cannot be read: only this machine is supported");
  }
  for (const auto& object : listObjects()) {
    if (object.index == index) return object.name;
    for (const auto& counter : object.counters) {
      if (counter.index == index) return counter.name;
    }
  }
  return failure(kStatusInvalidArgument,
                 "performance index " + std::to_string(index) + " has no name");
}

// Merges two catalogs by index. Where both know an object or counter, the entry of catalog()
// stays, with its help text; one from the raw data has an empty help. addCounter searches
// catalog() alone, so a name listed just from the raw data is not accepted there.
std::vector<ObjectInfo> listObjects() {
  std::vector<ObjectInfo> objects;
  for (const auto& object : catalog()) {
    ObjectInfo info{object.index, object.name, object.hasInstances, {}};
    for (const auto& counter : object.counters) {
      info.counters.push_back({counter.index, counter.name, counter.help});
    }
    objects.push_back(std::move(info));
  }
  // The raw data offers more counters of the same objects, and objects of its own.
  for (const auto& raw : raw::rawCatalog()) {
    auto object = std::find_if(objects.begin(), objects.end(),
                               [&](const ObjectInfo& o) { return o.index == raw.index; });
    if (object == objects.end()) {
      objects.push_back({raw.index, raw.name, raw.hasInstances, {}});
      // push_back may move the elements and invalidate iterators, so the new object's position is
      // taken again.
      object = objects.end() - 1;
    }
    for (const auto& counter : raw.counters) {
      const bool known =
          std::any_of(object->counters.begin(), object->counters.end(),
                      [&](const CounterInfo& c) { return c.index == counter.index; });
      if (!known) object->counters.push_back({counter.index, counter.name, {}});
    }
  }
  return objects;
}

struct Query::Impl {
  struct Counter {
    CounterPath path;
    CounterKind kind;
    bool hasInstances = false;
    // Decides which result collect fills: instances when true, value when false.
    bool isWildcard = false;
    // Set by the first collect and never cleared; until then the results hold no reading and the
    // formatting methods refuse the counter.
    bool collected = false;
    CounterValue value;
    std::vector<InstanceValue> instances;
    // Rate counters: the CPU times of the previous collection, by instance.
    std::map<std::string, detail::CpuTimes> previous;
  };

  std::map<CounterId, Counter> counters;
  // Goes up with each added counter and is not taken back on removal, so an old handle does not
  // come to mean a newer counter.
  CounterId nextId = 1;

  // The values of one instance (or, for an object without instances, the object) now.
  static CounterValue sampleOne(Counter& counter, Snapshot& snapshot, std::string_view parent,
                                std::string_view instance, std::uint32_t index);
  static std::vector<InstanceValue> sampleAll(Counter& counter, Snapshot& snapshot);
  static CounterValue processorTime(Counter& counter, const detail::CpuTimes& now);
};

// Busy share since the previous collection: busy going from 200 to 250 while total goes from 1000
// to 1200 gives 100 * 50 / 200 = 25 percent. A CPU seen for the first time has nothing to compare
// with and yields kStatusInvalidCounterData. As a call replaces the stored reading, it must happen
// once per CPU in a collection; a second call would measure no time.
CounterValue Query::Impl::processorTime(Counter& counter, const detail::CpuTimes& now) {
  auto previous = counter.previous.find(now.instance);
  CounterValue value = statusValue(kStatusInvalidCounterData);
  if (previous != counter.previous.end() && now.total > previous->second.total) {
    // If busy went down, say from 250 to 240, min makes the difference 0.
    double busy = static_cast<double>(now.busy - std::min(now.busy, previous->second.busy));
    double total = static_cast<double>(now.total - previous->second.total);
    value = validValue(std::clamp(100.0 * busy / total, 0.0, 100.0));
  } else if (previous != counter.previous.end()) {
    value = validValue(0.0);  // no tick passed between the two collections
  }
  // Stored on every path, the first reading included, so that the next collection has a start to
  // measure from.
  counter.previous[now.instance] = now;
  return value;
}

// Looks up one instance and reads it. What goes wrong comes back as the status of the value, which
// lets collect carry on with the other counters.
CounterValue Query::Impl::sampleOne(Counter& counter, Snapshot& snapshot, std::string_view parent,
                                    std::string_view instance, std::uint32_t index) {
  const bool wantsInstance = !instance.empty();
  // \Processor\% Processor Time lacks an instance and \System(x)\System Up Time has one too many;
  // both end here.
  if (wantsInstance != counter.hasInstances) return statusValue(kStatusNoInstance);
  switch (counter.kind) {
    case CounterKind::UpTime: {
      auto seconds = detail::readUptimeSeconds();
      // Whole seconds in every format: 12.97 becomes 12, also when read as a double.
      return seconds ? validValue(std::floor(*seconds)) : statusValue(kStatusInvalidCounterData);
    }
    case CounterKind::ProcessorTime:
      for (const auto& cpu : snapshot.cpuTimes()) {
        // CPUs take no index: a path asking for 0#1 falls through to kStatusNoInstance.
        if (index == 0 && equalsIgnoringCase(cpu.instance, instance)) {
          return processorTime(counter, cpu);
        }
      }
      return statusValue(kStatusNoInstance);
    case CounterKind::Bandwidth: {
      std::uint32_t seen = 0;
      for (const auto& link : snapshot.linkSpeeds()) {
        // The snapshot keeps link names as they were read, so they are converted here before
        // comparing with the path.
        if (equalsIgnoringCase(toInstanceName(link.name), instance) && seen++ == index) {
          return validValue(static_cast<double>(link.bitsPerSecond));
        }
      }
      return statusValue(kStatusNoInstance);
    }
    case CounterKind::ThreadCount: {
      auto pid = snapshot.findProcess(instance, index);
      if (!pid) return statusValue(kStatusNoInstance);
      const auto& threads = snapshot.threads(*pid);
      // A live process has at least one thread, so an empty list is taken to mean that it has
      // gone.
      if (threads.empty()) return statusValue(kStatusNoInstance);
      return validValue(static_cast<double>(threads.size()));
    }
    case CounterKind::ThreadState:
    case CounterKind::ThreadWaitReason: {
      // Thread instances are "process/thread number": the number counts the process's threads
      // in the order of their ids.
      std::uint32_t number = 0;
      auto [ptr, ec] = std::from_chars(instance.data(), instance.data() + instance.size(), number);
      if (parent.empty() || ec != std::errc() || ptr != instance.data() + instance.size()) {
        return statusValue(kStatusNoInstance);
      }
      // The index belongs to the process, not to the thread: bash/0#1 is thread 0 of the second
      // bash.
      auto pid = snapshot.findProcess(parent, index);
      if (!pid) return statusValue(kStatusNoInstance);
      const auto& threads = snapshot.threads(*pid);
      // Thread numbers start at 0, so a process with three threads has 0 to 2.
      if (number >= threads.size()) return statusValue(kStatusNoInstance);
      auto state = snapshot.threadState(*pid, threads[number]);
      if (!state) return statusValue(kStatusNoInstance);
      return validValue(counter.kind == CounterKind::ThreadState ? threadStateOf(*state)
                                                                 : waitReasonOf(*state));
    }
  }
  return statusValue(kStatusInvalidCounterData);
}

// Produces the list behind a "*" instance. Processes or links of equal name are numbered in the
// order they are met, and the order of the result follows the snapshot.
std::vector<InstanceValue> Query::Impl::sampleAll(Counter& counter, Snapshot& snapshot) {
  std::vector<InstanceValue> values;
  switch (counter.kind) {
    // This object has no instances, so a wildcard on it collects an empty list and no error.
    case CounterKind::UpTime:
      break;
    case CounterKind::ProcessorTime:
      for (const auto& cpu : snapshot.cpuTimes()) {
        values.push_back({cpu.instance, processorTime(counter, cpu)});
      }
      break;
    case CounterKind::Bandwidth: {
      std::map<std::string, std::uint32_t> seen;
      for (const auto& link : snapshot.linkSpeeds()) {
        std::string name = toInstanceName(link.name);
        // A new name starts at 0 in the map, so two links that both become a_b are labelled a_b
        // and a_b#1.
        values.push_back({instanceLabel("", name, seen[name]++),
                          validValue(static_cast<double>(link.bitsPerSecond))});
      }
      break;
    }
    case CounterKind::ThreadCount:
    case CounterKind::ThreadState:
    case CounterKind::ThreadWaitReason: {
      std::map<std::string, std::uint32_t> seen;
      for (const auto& process : snapshot.processes()) {
        // Counted before the check for threads: findProcess counts a process without threads too,
        // so skipping it first would shift the numbers of those after it.
        std::uint32_t index = seen[process.name]++;
        const auto& threads = snapshot.threads(process.pid);
        if (threads.empty()) continue;
        if (counter.kind == CounterKind::ThreadCount) {
          values.push_back({instanceLabel("", process.name, index),
                            validValue(static_cast<double>(threads.size()))});
          continue;
        }
        for (std::size_t number = 0; number < threads.size(); ++number) {
          std::string thread = std::to_string(number);
          values.push_back({instanceLabel(process.name, thread, index),
                            sampleOne(counter, snapshot, process.name, thread, index)});
        }
      }
      break;
    }
  }
  return values;
}

Query::Query() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Query::~Query() = default;

// Checks machine, object and counter in that order, with a status of its own for each. The
// instance is not looked up: a path may name a process that starts later, and until then its value
// carries kStatusNoInstance.
Result<Query::CounterId> Query::addCounter(std::string_view path) {
  auto parsed = parseCounterPath(path);
  if (!parsed) return parsed.status();
  if (!isLocalMachine(parsed->machine)) {
    return failure(kStatusNoMachine, "counter \"" + std::string(path) +
                                         "\": performance data of \\\\" + parsed->machine +
                                         " cannot be read: only this machine is supported");
  }
  const ObjectDef* object = nullptr;
  for (const auto& candidate : catalog()) {
    if (equalsIgnoringCase(candidate.name, parsed->object)) object = &candidate;
  }
  if (object == nullptr) {
    return failure(kStatusNoObject,
                   "counter \"" + std::string(path) + "\": no object \"" + parsed->object + "\"");
  }
  const CounterDef* counter = nullptr;
  for (const auto& candidate : object->counters) {
    if (equalsIgnoringCase(candidate.name, parsed->counter)) counter = &candidate;
  }
  if (counter == nullptr) {
    return failure(kStatusNoCounter, "counter \"" + std::string(path) + "\": object \"" +
                                         object->name + "\" has no counter \"" + parsed->counter +
                                         "\"");
  }
  Impl::Counter entry;
  entry.kind = counter->kind;
  entry.hasInstances = object->hasInstances;
  entry.isWildcard = parsed->instance == "*" && parsed->parent.empty() && parsed->index == 0;
  entry.path = std::move(*parsed);
  CounterId id = impl_->nextId++;
  impl_->counters.emplace(id, std::move(entry));
  return id;
}

// The stored readings go with the counter, so adding the same processor path again begins with an
// invalid first value.
Status Query::removeCounter(CounterId id) {
  if (impl_->counters.erase(id) == 0) {
    return failure(kStatusInvalidHandle, "counter handle " + std::to_string(id) + " is unknown");
  }
  return Status::ok();
}

// Success means that the counters were sampled, not that they all have a valid value. The snapshot
// lives for this one call; keeping it longer would freeze the process and CPU tables.
Status Query::collect() {
  if (impl_->counters.empty()) return failure(kStatusNoData, "the query holds no counter");
  Snapshot snapshot;
  for (auto& [id, counter] : impl_->counters) {
    if (counter.isWildcard) {
      // The list is replaced as a whole, so instances that have gone disappear from it.
      counter.instances = Impl::sampleAll(counter, snapshot);
    } else {
      counter.value = Impl::sampleOne(counter, snapshot, counter.path.parent, counter.path.instance,
                                      counter.path.index);
    }
    counter.collected = true;
  }
  return Status::ok();
}

// value must not be null: it is reset before any check, so an error return leaves no earlier
// result in it.
Status Query::formattedValue(CounterId id, std::uint32_t format, CounterValue* value) const {
  *value = CounterValue{};
  auto it = impl_->counters.find(id);
  if (it == impl_->counters.end()) {
    return failure(kStatusInvalidHandle, "counter handle " + std::to_string(id) + " is unknown");
  }
  const auto& counter = it->second;
  if (!isValidFormat(format) || counter.isWildcard) {
    return failure(kStatusInvalidArgument,
                   counter.isWildcard ? "a counter over all instances has no single value"
                                      : "format " + std::to_string(format) + " is not valid");
  }
  if (!counter.collected) {
    return failure(kStatusInvalidData, "the counter has not been collected yet");
  }
  *value = applyFormat(counter.value, format);
  // The returned status is the general kStatusInvalidData, while value->status keeps the exact
  // cause, such as kStatusNoInstance.
  if (value->status != kStatusSuccess) {
    return failure(kStatusInvalidData, statusText(value->status));
  }
  return Status::ok();
}

// Unlike formattedValue, this succeeds even if items hold no valid number, so callers must look at
// the status of each. After the first collection of \Processor(*)\% Processor Time they all carry
// kStatusInvalidCounterData.
Result<std::vector<InstanceValue>> Query::formattedArray(CounterId id, std::uint32_t format) const {
  auto it = impl_->counters.find(id);
  if (it == impl_->counters.end()) {
    return failure(kStatusInvalidHandle, "counter handle " + std::to_string(id) + " is unknown");
  }
  const auto& counter = it->second;
  if (!isValidFormat(format)) {
    return failure(kStatusInvalidArgument, "format " + std::to_string(format) + " is not valid");
  }
  if (!counter.collected) {
    return failure(kStatusInvalidData, "the counter has not been collected yet");
  }
  std::vector<InstanceValue> values;
  if (counter.isWildcard) {
    for (const auto& item : counter.instances) {
      values.push_back({item.instance, applyFormat(item.value, format)});
    }
  } else {
    // A counter without a wildcard gives a list of one, labelled as the path spelled it and not as
    // the system does.
    values.push_back({instanceLabel(counter.path.parent, counter.path.instance, counter.path.index),
                      applyFormat(counter.value, format)});
  }
  return values;
}

}  // namespace platform::performance
