#include "platform/services/service_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "platform/file_io.h"
#include "platform/visible_text.h"

namespace platform::services {
namespace {

constexpr std::string_view kFolderPrefix = "cvsvcd.";

// One process of a scan of /proc.
struct ProcessInfo {
  ProcessId id;
  pid_t parent = 0;
  pid_t group = 0;  // its process group
  pid_t session = 0;
  uid_t uid = 0;
  // Stopped (or in a tracer's stop), or with SIGSTOP pending: it can fork no more, since the
  // kernel fails a fork while a signal is pending, until a SIGCONT or its tracer lets it go on.
  bool isStopped = false;
};

// The whole of a small file read through `dir`; nullopt when it cannot be read (the process has
// gone).
std::optional<std::string> readAt(int dir, const std::string& name) {
  FileDescriptor fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd.get(), buffer, sizeof(buffer))) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The process `pid` as /proc (`proc`, a descriptor of it) tells it; nullopt when it has ended
// (a zombie has ended).
std::optional<ProcessInfo> readProcess(int proc, pid_t pid) {
  const std::string folder = std::to_string(pid);
  auto stat = readAt(proc, folder + "/stat");
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold anything, blanks and ")" included.
  const std::size_t nameEnd = stat->rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(nameEnd + 1));
  std::vector<std::string> after;  // from the state (field 3) on
  for (std::string field; fields >> field && after.size() < 20;) after.push_back(field);
  if (after.size() < 20 || after[0] == "Z" || after[0] == "X") return std::nullopt;
  auto parent = parseNumber<pid_t>(after[1]);
  auto group = parseNumber<pid_t>(after[2]);
  auto session = parseNumber<pid_t>(after[3]);
  auto startTime = parseNumber<std::uint64_t>(after[19]);  // field 22
  auto status = readAt(proc, folder + "/status");
  if (!parent || !group || !session || !startTime || !status) return std::nullopt;
  const std::size_t uidLine = status->find("\nUid:");
  if (uidLine == std::string::npos) return std::nullopt;
  std::istringstream uids(status->substr(uidLine + 5));
  uid_t uid = 0;
  if (!(uids >> uid)) return std::nullopt;
  bool isStopped = after[0] == "T" || after[0] == "t";
  for (const char* line : {"\nShdPnd:", "\nSigPnd:"}) {
    const std::size_t at = status->find(line);
    if (at == std::string::npos) continue;
    std::istringstream mask(status->substr(at + std::strlen(line)));
    unsigned long long pending = 0;
    if (mask >> std::hex >> pending && (pending >> (SIGSTOP - 1) & 1) != 0) isStopped = true;
  }
  return ProcessInfo{ProcessId{pid, *startTime}, *parent, *group, *session, uid, isStopped};
}

FileDescriptor openProc() {
  return FileDescriptor(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The pids /proc lists now.
std::vector<pid_t> listProcesses(int proc) {
  std::vector<pid_t> pids;
  auto names = namesInFolder(proc, "list /proc");
  if (!names) return pids;
  for (const std::string& name : *names) {
    if (auto pid = parseNumber<pid_t>(name)) pids.push_back(*pid);
  }
  return pids;
}

// Every live process, read from /proc. The listing is taken at once, but its processes are read
// one by one: one that forks and ends before it is read leaves a child the listing does not have,
// whose parent is now its reaper. So each update lists again, and reads what is new, and reads
// again a process whose parent it did not find; a scan is whole once an update finds nothing new.
class ProcessScan {
 public:
  ProcessScan() = default;
  // `onRead` is told of each process as soon as it has been read.
  explicit ProcessScan(std::function<void(const ProcessInfo&)> onRead)
      : onRead_(std::move(onRead)) {}

  // Whether it found a process it had not read, or one whose parent changed.
  bool update(int proc) {
    bool isChanged = false;
    const std::vector<pid_t> pids = listProcesses(proc);
    const std::set<pid_t> now(pids.begin(), pids.end());
    // Gone: a later process given its pid is read anew.
    std::erase_if(listed_, [&](pid_t pid) { return now.count(pid) == 0; });
    std::erase_if(found_, [&](const auto& entry) { return now.count(entry.first) == 0; });
    for (pid_t pid : pids) {
      if (!listed_.insert(pid).second) continue;
      isChanged = true;
      if (auto info = readProcess(proc, pid)) {
        if (onRead_) onRead_(*info);
        found_.insert_or_assign(pid, *info);
      }
    }
    for (auto it = found_.begin(); it != found_.end();) {
      const pid_t parent = it->second.parent;
      if (parent <= 1 || found_.count(parent) != 0) {
        ++it;
        continue;
      }
      auto again = readProcess(proc, it->first);
      if (!again || again->id != it->second.id) {
        // Its children, if any, have a reaper now.
        isChanged = true;
        it = found_.erase(it);
        continue;
      }
      if (again->parent != parent) {
        isChanged = true;
        it->second = *again;
        if (onRead_) onRead_(*again);
      }
      ++it;
    }
    return isChanged;
  }

  // A whole scan, after a bound of updates on a machine that starts processes all the time.
  void complete(int proc) {
    constexpr int kMaxRounds = 50;
    for (int round = 0; round < kMaxRounds && update(proc); ++round) {
    }
  }

  const std::map<pid_t, ProcessInfo>& processes() const { return found_; }

 private:
  std::function<void(const ProcessInfo&)> onRead_;
  std::map<pid_t, ProcessInfo> found_;
  std::set<pid_t> listed_;
};

// Which processes of a scan are the service's as the subreaper sees them (see ProcessTracker):
// the tree of its main process and the trees of the manager's orphans that are the service's.
class ServiceTree {
 public:
  ServiceTree(const FollowedService& service, const std::vector<FollowedService>& followed,
              const std::set<pid_t>& own)
      : service_(service), own_(own) {
    for (const FollowedService& other : followed) {
      if (other.mainPid > 0) mains_.insert(other.mainPid);
      sessions_.insert(other.session);
      accounts_.insert(other.account);
    }
  }

  std::vector<ProcessInfo> of(const std::map<pid_t, ProcessInfo>& processes) const {
    std::multimap<pid_t, const ProcessInfo*> children;
    for (const auto& [pid, process] : processes) children.emplace(process.parent, &process);
    std::vector<const ProcessInfo*> pending;
    if (auto main = processes.find(service_.mainPid);
        service_.mainPid > 0 && main != processes.end()) {
      pending.push_back(&main->second);
    }
    auto [first, last] = children.equal_range(::getpid());
    for (auto it = first; it != last; ++it) {
      if (isOurOrphan(*it->second)) pending.push_back(it->second);
    }
    std::vector<ProcessInfo> found;
    std::set<pid_t> seen;  // parents read at different times may make a loop
    while (!pending.empty()) {
      const ProcessInfo* process = pending.back();
      pending.pop_back();
      if (!seen.insert(process->id.pid).second) continue;
      found.push_back(*process);
      auto [from, to] = children.equal_range(process->id.pid);
      for (auto it = from; it != to; ++it) pending.push_back(it->second);
    }
    return found;
  }

  bool isOurOrphan(const ProcessInfo& orphan) const {
    if (mains_.count(orphan.id.pid) != 0 || own_.count(orphan.id.pid) != 0) return false;
    // The session its main process began is a service's own (the kernel gives no process that
    // number while the session has members); only an orphan that left it is judged by account.
    return sessions_.count(orphan.session) != 0
               ? orphan.session == service_.session
               : orphan.uid == service_.account || accounts_.count(orphan.uid) == 0;
  }

 private:
  const FollowedService& service_;
  const std::set<pid_t>& own_;
  std::set<pid_t> mains_;
  std::set<pid_t> sessions_;
  std::set<uid_t> accounts_;
};

// Where the cgroup v2 hierarchy is mounted, as /proc/self/mountinfo tells it: its mount point
// and the cgroup at its root; nullopt when none is mounted.
std::optional<std::pair<std::string, std::string>> cgroupMount() {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    const std::size_t separator = line.find(" - ");
    if (separator == std::string::npos || line.compare(separator + 3, 8, "cgroup2 ") != 0) {
      continue;
    }
    std::istringstream fields(line.substr(0, separator));
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    // The kernel writes blanks and the like in octal ("\040").
    std::string unescaped;
    for (std::size_t i = 0; i < point.size(); ++i) {
      const auto isOctal = [&](std::size_t at) { return point[at] >= '0' && point[at] <= '7'; };
      if (point[i] == '\\' && i + 3 < point.size() && isOctal(i + 1) && isOctal(i + 2) &&
          isOctal(i + 3)) {
        unescaped += static_cast<char>((point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 +
                                       (point[i + 3] - '0'));
        i += 3;
      } else {
        unescaped += point[i];
      }
    }
    return std::make_pair(unescaped, root);
  }
  return std::nullopt;
}

// The cgroup v2 path of this process ("0::/path" of /proc/self/cgroup).
std::optional<std::string> ownCgroup() {
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
}

// The inode of this process's pid namespace, which tells it apart from the others while it
// exists; 0 when it cannot be read.
ino_t pidNamespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/pid", &st) == 0 ? st.st_ino : 0;
}

// Removes the empty folders of managers that have ended (killed before they removed theirs). A
// manager is known to have ended only when it was of this pid namespace (`ns`) and its pid is
// free: in another namespace the same pid names another process, and a free pid here says
// nothing of a manager there.
void removeLeftFolders(int parent, std::string_view own, ino_t ns) {
  if (ns == 0) return;
  auto names = namesInFolder(parent, "list the cgroup");
  if (!names) return;
  std::vector<std::string> left;
  for (const std::string_view name : *names) {
    if (!name.starts_with(kFolderPrefix) || name == own) continue;
    // "<pid>-<pid namespace>-<random>"; earlier versions named no namespace: left alone.
    const std::string_view rest = name.substr(kFolderPrefix.size());
    const std::size_t first = rest.find('-');
    const std::size_t second = first == std::string_view::npos ? first : rest.find('-', first + 1);
    if (second == std::string_view::npos) continue;
    auto pid = parseNumber<pid_t>(rest.substr(0, first));
    auto theirs = parseNumber<ino_t>(rest.substr(first + 1, second - first - 1));
    if (pid && theirs == ns && ::kill(*pid, 0) != 0 && errno == ESRCH) left.emplace_back(name);
  }
  for (const std::string& name : left) {
    FileDescriptor folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) continue;
    auto groups = namesInFolder(folder.get(), "list the cgroup " + name);
    if (!groups) continue;
    for (const std::string& group : *groups) {
      // Fails for a cgroup that still holds processes (they are left as they are), and for the
      // folder's own files.
      (void)::unlinkat(folder.get(), group.c_str(), AT_REMOVEDIR);
    }
    (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  }
}

bool writeText(int dir, const char* name, std::string_view text) {
  FileDescriptor fd(::openat(dir, name, O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace

ServiceGroup::~ServiceGroup() {
  if (!folder_) return;
  folder_.reset();
  procs_.reset();
  // Fails while processes that could not be ended are in it: it stays, and says so by them.
  (void)::unlinkat(parentFd_, name_.c_str(), AT_REMOVEDIR);
}

std::unique_ptr<ProcessTracker> ProcessTracker::open() {
  std::unique_ptr<ProcessTracker> tracker(new ProcessTracker());
  // Orphans of its services come to the manager, which can then end them and reaps them.
  const std::string subreaper =
      ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0
          ? "the manager inherits what they leave"
          : std::string("the manager cannot inherit what they leave (PR_SET_CHILD_SUBREAPER: ") +
                std::strerror(errno) + ")";
  std::string why;
  auto mount = cgroupMount();
  auto own = ownCgroup();
  if (!mount) {
    why = "no cgroup v2 hierarchy is mounted";
  } else if (!own) {
    why = "this process is in no cgroup v2";
  } else {
    const auto& [point, root] = *mount;
    std::string path = *own;
    if (root != "/" && path.rfind(root, 0) == 0) path = path.substr(root.size());
    const std::string folder = path == "/" ? point : point + path;
    // The pid and its namespace tell a leftover of a manager that has ended; the random part
    // keeps apart managers of namespaces that cannot be read.
    const ino_t ns = pidNamespace();
    std::random_device random;
    char suffix[16];
    std::snprintf(suffix, sizeof(suffix), "-%08x", random());
    const std::string name =
        std::string(kFolderPrefix) + std::to_string(::getpid()) + "-" + std::to_string(ns) + suffix;
    tracker->parent_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (path.rfind("/..", 0) == 0) {
      why = "its own cgroup " + path + " lies outside the mounted hierarchy";
    } else if (!tracker->parent_) {
      why = "open " + folder + ": " + std::strerror(errno);
    } else if (::mkdirat(tracker->parent_.get(), name.c_str(), 0755) != 0) {
      why = "make " + folder + "/" + name + ": " + std::strerror(errno);
    } else {
      tracker->folder_.reset(
          ::openat(tracker->parent_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!tracker->folder_) {
        why = "open " + folder + "/" + name + ": " + std::strerror(errno);
      } else if (::faccessat(tracker->folder_.get(), "cgroup.kill", W_OK, 0) != 0) {
        why = "the kernel offers no cgroup.kill";
        tracker->folder_.reset();
      }
      if (!tracker->folder_) (void)::unlinkat(tracker->parent_.get(), name.c_str(), AT_REMOVEDIR);
    }
    if (tracker->folder_) {
      tracker->name_ = name;
      removeLeftFolders(tracker->parent_.get(), name, ns);
      tracker->how_ = "services' processes are followed in cgroups below " + folder + "/" + name +
                      "; " + subreaper;
      return tracker;
    }
    tracker->parent_.reset();
  }
  tracker->how_ = "services' processes are followed as the trees of their main processes and " +
                  std::string("of the orphans they leave, not in cgroups (") + why + "); " +
                  subreaper;
  return tracker;
}

ProcessTracker::~ProcessTracker() {
  if (folder_) {
    folder_.reset();
    (void)::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
  }
}

Result<ServiceGroup> ProcessTracker::newGroup(std::uint64_t serial, std::string_view key) const {
  ServiceGroup group;
  if (!folder_) return group;
  // Within a name's length; the serial alone keeps it apart from the other starts.
  const std::string name = std::to_string(serial) + "-" + std::string(utf8Prefix(key, 200));
  if (::mkdirat(folder_.get(), name.c_str(), 0755) != 0) {
    return Status::fromErrno(errno, "make the cgroup " + name + " of the service");
  }
  group.parentFd_ = folder_.get();
  group.name_ = name;
  group.folder_.reset(::openat(folder_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!group.folder_) return Status::fromErrno(errno, "open the cgroup " + name);
  group.procs_.reset(::openat(group.folder_.get(), "cgroup.procs", O_WRONLY | O_CLOEXEC));
  if (!group.procs_) return Status::fromErrno(errno, "open cgroup.procs of the cgroup " + name);
  return group;
}

std::vector<ProcessId> ProcessTracker::processesOf(const ServiceGroup& group,
                                                   const FollowedService& service,
                                                   const std::vector<FollowedService>& followed,
                                                   const std::set<pid_t>& own) const {
  std::vector<ProcessId> found;
  FileDescriptor proc = openProc();
  if (!proc) return found;
  if (group.folder_) {
    // A member that ended before it was read may have left a child the listing did not have: the
    // cgroup is listed again until each member it lists is read (or after a bound).
    constexpr int kMaxRounds = 50;
    for (int round = 0; round < kMaxRounds; ++round) {
      found.clear();
      bool isWhole = true;
      auto members = readAt(group.folder_.get(), "cgroup.procs");
      std::istringstream pids(members.value_or(""));
      for (pid_t pid = 0; pids >> pid;) {
        if (auto info = readProcess(proc.get(), pid)) {
          found.push_back(info->id);
        } else {
          isWhole = false;
        }
      }
      if (isWhole) break;
    }
    return found;
  }
  ProcessScan scan;
  scan.complete(proc.get());
  for (const ProcessInfo& process : ServiceTree(service, followed, own).of(scan.processes())) {
    found.push_back(process.id);
  }
  return found;
}

std::vector<ProcessId> ProcessTracker::killAllOf(const ServiceGroup& group,
                                                 const FollowedService& service,
                                                 const std::vector<FollowedService>& followed,
                                                 const std::set<pid_t>& own) const {
  if (group.folder_) {
    std::vector<ProcessId> found = processesOf(group, service, followed, own);
    if (!killAll(group)) {
      for (const ProcessId& process : found) (void)signalProcess(process, SIGKILL);
    }
    return found;
  }
  FileDescriptor proc = openProc();
  if (!proc) return {};
  // Signalled one by one, a chain of processes that fork and end faster than a look through /proc
  // outruns the signals. So each process found is stopped at once, and stays, with its pid, until
  // all are killed: the set can only grow while none it holds can fork.
  struct Stopped {
    ProcessId id;
    FileDescriptor pidfd;  // none where the kernel offers none, or it had ended
  };
  std::map<pid_t, Stopped> stopped;
  // The process groups in the session the service's main process began, each with a stopped
  // member. Every process of that session is the service's, and a signal to a group reaches all
  // of it at once, also a child forked meanwhile: such a chain is stopped whole. The member keeps
  // the group's number from being given to another while it lives.
  std::map<pid_t, pid_t> groups;
  const auto isAlive = [&](pid_t pid) {
    auto member = stopped.find(pid);
    return member != stopped.end() && member->second.pidfd &&
           ::syscall(SYS_pidfd_send_signal, member->second.pidfd.get(), 0, nullptr, 0) == 0;
  };
  // Stops the process unless it was stopped already; true when it was not.
  const auto stop = [&](const ProcessInfo& process) {
    auto before = stopped.find(process.id.pid);
    if (before != stopped.end() && before->second.id == process.id) return false;
    stopped.insert_or_assign(process.id.pid,
                             Stopped{process.id, signalProcess(process.id, SIGSTOP)});
    if (service.session > 1 && process.session == service.session && process.group > 1 &&
        groups.count(process.group) == 0 && isAlive(process.id.pid)) {
      groups.emplace(process.group, process.id.pid);
      (void)::kill(-process.group, SIGSTOP);
    }
    return true;
  };
  const auto stopNew = [&](const std::vector<ProcessInfo>& processes) {
    bool isNew = false;
    for (const ProcessInfo& process : processes) isNew = stop(process) || isNew;
    return isNew;
  };
  const ServiceTree tree(service, followed, own);
  // A process read is stopped at once where it is plainly the service's (the child of a process
  // stopped that still lives, or its orphan), without waiting for the whole scan: a chain's
  // newest process may live shorter than that.
  const pid_t manager = ::getpid();
  const auto stopWhenOurs = [&](const ProcessInfo& process) {
    if (isAlive(process.parent) || (process.parent == manager && tree.isOurOrphan(process))) {
      (void)stop(process);
    }
  };

  // Bounds for a manager that serves others meanwhile; what it leaves, the next look finds.
  constexpr int kMaxLooks = 20;
  constexpr int kMaxUpdates = 200;
  constexpr auto kMaxTime = std::chrono::milliseconds(200);
  const auto started = std::chrono::steady_clock::now();
  const auto isTimeLeft = [&] { return std::chrono::steady_clock::now() - started < kMaxTime; };
  for (int look = 0; look < kMaxLooks && isTimeLeft(); ++look) {
    // Quick updates read only what is new, and stop it while a chain's newest process still
    // lives; on a busy machine other processes are always new, so they end once no process of
    // the service is.
    ProcessScan scan(stopWhenOurs);
    scan.complete(proc.get());
    bool isNew = stopNew(tree.of(scan.processes()));
    for (int update = 0; isNew && update < kMaxUpdates && isTimeLeft(); ++update) {
      (void)scan.update(proc.get());
      isNew = stopNew(tree.of(scan.processes()));
    }
    // A whole look that finds every process stopped, and none new, ends the freeze. One that
    // runs on (a SIGCONT of another, its tracer) is stopped again.
    ProcessScan check;
    check.complete(proc.get());
    const std::vector<ProcessInfo> processes = tree.of(check.processes());
    bool isSettled = !stopNew(processes);
    for (const ProcessInfo& process : processes) {
      if (process.isStopped) continue;
      isSettled = false;
      (void)signalProcess(process.id, SIGSTOP);
    }
    if (isSettled) break;
  }
  // The groups first, while their stopped members keep their numbers.
  for (const auto& [group, member] : groups) {
    if (isAlive(member)) (void)::kill(-group, SIGKILL);
  }
  std::vector<ProcessId> found;
  for (const auto& [pid, process] : stopped) {
    found.push_back(process.id);
    if (process.pidfd) {
      (void)::syscall(SYS_pidfd_send_signal, process.pidfd.get(), SIGKILL, nullptr, 0);
    } else {
      (void)signalProcess(process.id, SIGKILL);
    }
  }
  return found;
}

bool ProcessTracker::killAll(const ServiceGroup& group) const {
  return group.folder_ && writeText(group.folder_.get(), "cgroup.kill", "1");
}

FileDescriptor signalProcess(const ProcessId& process, int sig) {
  FileDescriptor proc = openProc();
  FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0)));
  if (!pidfd && errno != ENOSYS) return pidfd;  // it has ended
  // Checked after the pidfd was taken: a pid given to another process since the scan is left.
  auto now = proc ? readProcess(proc.get(), process.pid) : std::nullopt;
  if (!now || now->id != process) return FileDescriptor();
  if (pidfd) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0);
  } else {
    (void)::kill(process.pid, sig);
  }
  return pidfd;
}

}  // namespace platform::services
