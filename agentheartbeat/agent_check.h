#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agentheartbeat/host_check.h"

namespace brellix {
class UserWindowsAccount;
}

namespace brellix::corvane::heartbeat {

class HeartbeatEvents;

// How the agent check reaches the monitored machines.
struct AgentCheckOptions {
  std::shared_ptr<HeartbeatEvents> events;
  // The SSH port of every monitored machine.
  std::uint16_t sshPort = 22;
  // Where the accepted host keys ("known_hosts") and our own key ("hb_id_ed25519", mode 0600)
  // lie; the product's "secure" folder unless a test says otherwise.
  std::string secureFolder;
  // The agent's service and process on the monitored machine.
  std::string serviceName = "Corvane";
  std::string processName = "corvane_svc";
  // The host check's wait for the agent thread (119 x 500 ms), and the pause between the
  // retries of an unreachable service manager while the host answers pings.
  std::chrono::milliseconds waitLimit = std::chrono::milliseconds(119 * 500);
  std::chrono::milliseconds retryDelay = std::chrono::seconds(3);
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds commandTimeout = std::chrono::seconds(20);
  // One deadline for the agent step: connect, login, both commands and the retries. The host's
  // whole check takes longer: its ping comes first, and a host queued behind waiting checks
  // waits up to 6 s for a worker (ThreadDispatcher), so a silent SSH host holds a cycle for up
  // to about 41 s; 150 of them, which need 300 threads, about 55 s.
  std::chrono::milliseconds checkTime = std::chrono::seconds(30);
};

// The agent check of a host: asks the machine's service manager over SSH for the state of the
// agent service and, when it runs, whether the agent's process is suspended. Each check runs on
// a thread of its own that the host check waits for; the thread writes only a result they share.
// The checker owns every such thread: one the host check stopped waiting for is asked to stop
// (which ends its pause between retries and every wait on the machine at once) and is joined
// when it has ended, or at `disconnectAll`.
//
// Sessions: with "remote_update_authpreference" 0 one session per target and account is kept
// for later checks (dropped after a refused login and at the stop); with 1 every check logs in
// anew. A check takes its kept session out while it uses it, so no lock is held across SSH I/O.
//
// Threads: `check` may run on several workers at once; `configurationLoaded` and
// `cachedSessionCount` from any thread; `disconnectAll` when no check is started any more.
class AgentChecker {
 public:
  explicit AgentChecker(AgentCheckOptions options);
  ~AgentChecker();
  AgentChecker(const AgentChecker&) = delete;
  AgentChecker& operator=(const AgentChecker&) = delete;

  // One check of `host` (the worker's copy) with the host's stored account, if any. Records the
  // time-outs in the host and switches the suspension test or the whole check off as needed.
  ProbeOutcome check(MonitoredHost& host, const UserWindowsAccount* account,
                     bool freshSessionPerCheck, const std::atomic<bool>& stop);
  // Every configuration load re-arms the missing-credentials event.
  void configurationLoaded();
  // Closes every kept session.
  void disconnectAll();
  std::size_t cachedSessionCount() const;

  // What the checker and its agent threads share (defined in the .cpp).
  struct Shared;

 private:
  // A thread whose check was given up (time-out or stop), until it ends.
  struct LeftThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> hasEnded;
  };
  void reapEndedThreads();

  std::shared_ptr<Shared> shared_;
  std::mutex threadsMutex_;
  std::list<LeftThread> leftThreads_;  // guarded by threadsMutex_
};

}  // namespace brellix::corvane::heartbeat
