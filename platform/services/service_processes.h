#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/status.h"

namespace platform::services {

// One process as the manager saw it: its pid and its start time (clock ticks after boot), which
// tell it from a later process that is given the same pid.
struct ProcessId {
  pid_t pid = 0;
  std::uint64_t startTime = 0;
  auto operator<=>(const ProcessId&) const = default;
};

// A service the manager follows, as ProcessTracker needs it.
struct FollowedService {
  pid_t mainPid = 0;  // 0 once its main process has ended
  pid_t session = 0;  // the session its main process began (its first pid)
  uid_t account = 0;
};

// The cgroup of one service start (see ProcessTracker), or none where the manager has no
// cgroups. Removes the cgroup, once it is empty, when destroyed. Move-only.
class ServiceGroup {
 public:
  ServiceGroup() = default;
  ~ServiceGroup();
  ServiceGroup(ServiceGroup&&) noexcept = default;
  ServiceGroup& operator=(ServiceGroup&&) noexcept = default;

  // The descriptor the service's first process writes "0" to before it runs its program, which
  // puts it into the cgroup; -1 without one.
  int joinFd() const { return procs_.get(); }

 private:
  friend class ProcessTracker;
  int parentFd_ = -1;  // the manager's cgroup folder, which the tracker holds
  std::string name_;
  FileDescriptor folder_;
  FileDescriptor procs_;
};

// How the service manager finds every process a service started, whichever session or process
// group it moved to, so that a stop, a deletion and the manager's end leave none behind.
//
// Where the machine offers the manager cgroup v2 (it may make a cgroup below its own, and the
// kernel has cgroup.kill: root on a host, a systemd unit with Delegate=yes, a container whose
// cgroup hierarchy it may write), each service start runs in a cgroup of its own,
// "cvsvcd.<manager pid>-<pid namespace>-<random>/<serial>-<name>" below the manager's; a process
// of another account cannot leave it. Elsewhere (a read-only cgroup hierarchy, a manager that may
// not write its cgroup) the manager is the subreaper of its services: each process a service
// started is in the tree of its main process or, once its parent has ended, in the tree of a child
// the manager inherited. Such an orphan is the service's when it is in the session the service's
// main process began; one that left that session is taken as the service's when it runs as the
// service's account, or as an account none of the followed services runs as: services that share
// an account then share those orphans, and the first of them to end ends them.
//
// The manager is the subreaper in either case, so that it reaps what it inherits. Used by the
// manager's thread.
class ProcessTracker {
 public:
  // Chooses cgroups or the subreaper (see how()); never fails.
  static std::unique_ptr<ProcessTracker> open();
  // Removes the manager's cgroup folder, once its services' cgroups are gone.
  ~ProcessTracker();
  ProcessTracker(const ProcessTracker&) = delete;
  ProcessTracker& operator=(const ProcessTracker&) = delete;

  bool hasCgroups() const { return static_cast<bool>(folder_); }
  // How the manager follows its services' processes, and why not in cgroups, for its log.
  const std::string& how() const { return how_; }

  // A cgroup for the service start `serial` of the service `key`; an empty group without cgroups.
  Result<ServiceGroup> newGroup(std::uint64_t serial, std::string_view key) const;
  // The live processes of `service` (its main process included while it lives), in `group`;
  // `followed` lists every service whose processes the manager follows, `service` too, and
  // `own` the manager's children that are its own (its services' output keepers).
  std::vector<ProcessId> processesOf(const ServiceGroup& group, const FollowedService& service,
                                     const std::vector<FollowedService>& followed,
                                     const std::set<pid_t>& own) const;
  // Sends SIGKILL to every process of `group` at once; false where there is no cgroup, or it
  // could not: then each must be signalled.
  bool killAll(const ServiceGroup& group) const;
  // Sends SIGKILL to every process of the service (as processesOf finds them) and returns them.
  // Without a cgroup each is stopped (SIGSTOP) as soon as it is found, until a look finds every
  // one stopped, and only then are they killed: a process that forks and ends faster than a look
  // takes cannot outrun it.
  std::vector<ProcessId> killAllOf(const ServiceGroup& group, const FollowedService& service,
                                   const std::vector<FollowedService>& followed,
                                   const std::set<pid_t>& own) const;

 private:
  ProcessTracker() = default;

  FileDescriptor folder_;  // the manager's own cgroup folder "cvsvcd.<pid>-<ns>-<random>", or none
  FileDescriptor parent_;  // the cgroup the manager runs in, which holds folder_
  std::string name_;       // of folder_ in parent_
  std::string how_;
};

// Sends `sig` to `process` unless its pid now belongs to a later process. Returns a descriptor
// that becomes readable once the process has ended, or an invalid one when it has ended already
// or the kernel offers none (pidfd).
FileDescriptor signalProcess(const ProcessId& process, int sig);

}  // namespace platform::services
