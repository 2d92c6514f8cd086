#pragma once

// The service manager's state, shared by the files that make up ServiceSupervisor: its requests
// and processes (service_supervisor.cpp), its clients (supervisor_clients.cpp) and its end
// (supervisor_end.cpp). Private to them; everything runs on the manager's serving thread.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts/account.h"
#include "platform/file_descriptor.h"
#include "platform/services/manager_folders.h"
#include "platform/services/manager_log.h"
#include "platform/services/manager_paths.h"
#include "platform/services/relay_writer.h"
#include "platform/services/service_database.h"
#include "platform/services/service_output.h"
#include "platform/services/service_processes.h"
#include "platform/services/service_supervisor.h"
#include "platform/services/service_types.h"
#include "platform/services/status_records.h"
#include "platform/services/wire.h"

namespace platform::services {

struct ServiceSupervisor::Impl {
  using Clock = std::chrono::steady_clock;
  using milliseconds = std::chrono::milliseconds;

  // What the manager knows of one service beyond its configuration.
  struct Runtime {
    ServiceStatus status;
    std::string name;  // as stored
    bool isStopRequested = false;
    bool isKilledForTimeout = false;
    // Its process was active when a shutdown began: its end is part of the shutdown's outcome.
    bool isEndedByShutdown = false;
    // The service's own exit code sent as "EXIT_STATUS=n" before it ended; 0 for none.
    std::uint32_t reportedExitStatus = 0;
    // Its last "STATUS=" came while it stopped (after STOPPING=1 or the stop request): it says
    // how it ended, not what it was doing.
    bool isStatusOfItsEnd = false;
    // Start the service again once its process has ended.
    bool isRestartRequested = false;
    // The account its process runs as, and the serial of the first connection it can have made:
    // one accepted before the process existed was made by another that held its pid earlier.
    uid_t accountUid = static_cast<uid_t>(-1);
    std::uint64_t firstConnectionSerial = 0;
    Clock::time_point deadline{};  // start or stop deadline while pending
    // What it may relay, read at its first record and renewed when its configuration changes.
    std::optional<WriterRights> rights;
    // Its processes (see ProcessTracker), from its start until none of them is left, and the
    // keeper of what they write (see ServiceOutput) until it has ended too.
    std::optional<ServiceGroup> group;
    pid_t outputKeeper = 0;
    Clock::time_point outputDeadline{};  // the keeper's, once the service has no process left
    Clock::time_point outputGiveUp{};    // when a keeper that is only slow is waited for no more
    bool isSlowKeeperSaid = false;       // the log said once that the keeper is waited for
    FileDescriptor outputPipe;           // a read end of the pipe the keeper reads
    pid_t session = 0;                   // the session its main process began
    // Its main process has ended (and its end is in `status`); the service stays Stop Pending
    // until the processes it left have ended too.
    bool isMainEnded = false;
    // The signal its other processes get now: SIGTERM when its main process ended by itself or
    // as asked, SIGKILL once the deadline has passed or when it was killed for its time.
    int endSignal = SIGTERM;
    // The processes it left that are being ended, with the signal each was sent; descriptors
    // (pidfds) of some of them, which wake the manager when they end; when to look again.
    std::map<ProcessId, int> ending;
    std::vector<FileDescriptor> endWatches;
    Clock::time_point nextEndCheck{};
    bool isSaidNotEnded = false;  // the processes that did not end on SIGKILL were logged
  };

  struct PendingWait {
    std::string key;
    State target = State::Stopped;
    Clock::time_point deadline{};
  };

  struct Connection {
    FileDescriptor fd;
    uid_t peerUid = static_cast<uid_t>(-1);
    pid_t peerPid = 0;
    std::uint64_t serial = 0;  // in the order of acceptance
    // Whose limits (connections, unhandled input) the connection counts against: the service
    // whose main process made it ("service <key>"), else its account ("uid <n>"), so that no
    // other client of a service's account takes the service's share.
    std::string share;
    std::string input;
    std::size_t chargedInput = 0;  // input's capacity, as charged to the peer's account
    std::string output;
    Clock::time_point outputSince{};  // when `output` last went from empty to not
    std::optional<PendingWait> wait;
    bool isWaitingForShutdown = false;
    bool isRelayPending = false;  // a record or table awaits its answer from the relay
    bool isClosing = false;       // close once `output` is written
    // Whether the client has sent a request, and one for anything but reads (status,
    // configuration, list, a wait): only a client of root or of the manager's own account that
    // asked for a change keeps the manager from ending while it is connected.
    bool hasRequested = false;
    bool hasAskedForChange = false;
    // Since when the client has owed its next request: its connection or its last answer.
    Clock::time_point quietSince{};
  };

  SupervisorOptions options;
  ManagerPaths paths;
  std::unique_ptr<ServiceDatabase> database;
  std::shared_ptr<ManagerLog> log;
  std::optional<ManagerFolders> folders;
  std::optional<StatusRecords> statusRecords;
  std::unique_ptr<RelayWriter> relay;
  std::unique_ptr<ProcessTracker> tracker;
  FileDescriptor lockFile;
  FileDescriptor listener;
  FileDescriptor notifySocket;
  std::string notifyAddress;
  FileDescriptor signals;
  ino_t socketInode = 0;
  sigset_t previousMask{};
  bool hasPreviousMask = false;

  std::map<std::string, Runtime> runtimes;  // by lower-case name
  std::map<pid_t, std::string> keysByPid;
  std::map<pid_t, std::string> keysByKeeper;  // the services' output keepers
  std::filesystem::path program;              // this program, which keepers run
  std::list<Connection> connections;
  // The input capacity the connections of each share hold (root's and our own not counted).
  std::map<std::string, std::size_t> inputByShare;
  std::uint64_t nextConnectionSerial = 1;
  std::uint64_t nextServiceStart = 1;  // names each start's cgroup
  bool isShuttingDown = false;
  Clock::time_point lastActivity = Clock::now();
  bool hasHadClient = false;
  Clock::time_point nextRootCheck{};

  Impl(SupervisorOptions opts, std::unique_ptr<ServiceDatabase> db);
  ~Impl();

  Status openAll();
  Status serve();
  // Blocks the manager's signals and takes them through a signalfd.
  Status takeSignals();
  // When the loop must next wake up for a deadline of its own.
  Clock::time_point nextDeadline(Clock::time_point now, bool isIdle) const;
  // Whether nothing keeps the manager: no service, no client with something pending, no record
  // in the relay's hand.
  bool isIdle() const;
  // When an idle manager ends.
  Clock::time_point idleEnd() const;
  void logLine(const std::string& text) { log->write(text); }
  // A line a client can cause at will: counted per account and reason (see ManagerLog).
  void logRepeated(uid_t uid, FixedText reason, const std::string& line) {
    log->noteRepeated("uid " + std::to_string(uid), reason, line);
  }

  // Requests.
  wire::Message handle(Connection& connection, const wire::Message& request);
  wire::Message create(const wire::Message& request);
  wire::Message changeConfig(const wire::Message& request);
  wire::Message queryConfig(const wire::Message& request);
  wire::Message start(const wire::Message& request);
  // A start of service `key` that failed before its program ran: logged, and kept as the
  // service's last outcome (its code and `refused`'s text) until its next start.
  wire::Message refuseStart(const std::string& key, const std::string& name, const Status& refused);
  wire::Message stop(const wire::Message& request);
  wire::Message restart(const wire::Message& request);
  wire::Message status(const wire::Message& request);
  wire::Message remove(const wire::Message& request);
  wire::Message list();
  std::optional<wire::Message> wait(Connection& connection, const wire::Message& request);
  // A stop that asks to be answered at the service's end ("wait"): one request, so that no end
  // that deletes the service falls between the stop and a wait for it.
  std::optional<wire::Message> stopAndWait(Connection& connection, const wire::Message& request);
  // Event records of the services the manager runs (see EventRelay), handed to the relay's
  // worker and answered once the log has taken or refused them (onRelayAnswers); null then.
  std::optional<wire::Message> relayEvent(Connection& connection, const wire::Message& request);
  void onRelayAnswers();
  // The connection that waits for the relay's answer `ticket`, no longer waiting; null when it
  // has gone or is closing.
  Connection* relaySender(std::uint64_t ticket);
  // Who holds the records `connection` sends, for the relay's shares: a service by its name,
  // anyone else by account.
  std::string relayOwner(const Connection& connection) const;

  // Processes.
  // Starts the service's main process in `group`, writing into the pipe `output`.
  Result<pid_t> spawn(const ServiceConfig& config, const accounts::Account& account,
                      const std::vector<std::string>& argv, const ServiceGroup& group,
                      const FileDescriptor& output);
  void requestStop(Runtime& runtime);
  // The services whose processes the manager follows, for the tracker.
  std::vector<FollowedService> followed() const;
  // Every live process of the service, its main process included while it lives.
  std::vector<ProcessId> processesOf(const Runtime& runtime) const;
  // Kills them all (SIGKILL) and returns them: in their cgroup at once, else each stopped as it
  // is found and all killed once none runs.
  std::vector<ProcessId> killAllOf(const Runtime& runtime) const;
  // The manager's children that keep services' output, which are no service's.
  std::set<pid_t> keepers() const;
  // Kills every process of the service, its main process included: it did not start or stop in
  // time.
  void killForTimeout(Runtime& runtime);
  // The service `key` while it ends (its main process has ended, and it is Stop Pending), else
  // null.
  Runtime* endingRuntime(const std::string& key);
  // After its main process ended: signals what the service left, and once nothing is left ends
  // it (endService).
  void endLeftProcesses(const std::string& key);
  // No process of the service is left: it ends (endService) once the keeper of its output has
  // read the pipe to its end.
  void endOnceOutputKept(const std::string& key, Runtime& runtime);
  // Its left processes outlasted their time: SIGKILL after SIGTERM, and what SIGKILL did not end
  // is said (and, at the manager's end, given up on).
  void endOverdue(const std::string& key);
  // The service has no process left (or, `isGivenUp`, the manager ends without those that did not
  // end): it is Stopped, with what follows (its record, its waiters, a deletion or restart it
  // awaited).
  void endService(const std::string& key, bool isGivenUp);
  void onNotify();
  void onSignals();
  void onExit(pid_t pid, int waitStatus);
  void onTimers();
  void stateChanged(const std::string& key);
  // The answer to a waiter for Running whose service `name` stopped first, with how it ended.
  Status notRunning(const std::string& name, const ServiceStatus& status) const;
  // Writes how the service `key` ended (or why its start was refused) to its status record. One
  // that cannot be written is logged, and the record of an earlier end is emptied instead (read
  // as not known), so that it is never read as this end.
  void recordEnd(const std::string& key);
  // The services whose end during the shutdown was not clean, or ok.
  Status shutdownEnds() const;
  // True for a restart that a service's own main process asks for itself.
  bool isOwnRestart(std::string_view op, const Connection& connection,
                    const std::string& name) const;
  // The key of the service whose main process made `connection`, or null. The pid alone does
  // not say it: the process that connected may have ended and its pid gone to the service.
  const std::string* serviceOf(const Connection& connection) const;
  // The same for a peer that connected as `serial` from process `pid` of `uid`.
  const std::string* serviceOfPeer(pid_t pid, uid_t uid, std::uint64_t serial) const;
  ServiceStatus statusOf(const std::string& key) const;
  // The name of service `key` as it was created.
  std::string nameOf(const std::string& key) const;
  bool hasActiveServices() const;
  void beginShutdown(const std::string& why);

  // Connections (supervisor_clients.cpp).
  void accept();
  // True for the peers whose connections are never limited: root and the manager's own user.
  static bool isPrivileged(uid_t uid);
  // Whether a client must send each request in time: neither privileged nor a service of ours.
  bool hasRequestDeadline(const Connection& connection) const {
    return !isPrivileged(connection.peerUid) && serviceOf(connection) == nullptr;
  }
  // While an answer or a wait is pending, no request is handled, so at most one frame's worth
  // is taken in; the rest stays with the sender.
  static bool isHeld(const Connection& c) {
    return c.wait || c.isWaitingForShutdown || c.isRelayPending;
  }
  // Whether `c` keeps no manager from ending by idleness: any client of another user, whatever
  // it sends or leaves unread, and a privileged client that only reads, once its request is
  // answered (or it has sent none within the request time-out).
  bool isQuiet(const Connection& c) const;
  // When a privileged client that has sent nothing yet stops keeping the manager; min() for
  // any other.
  Clock::time_point firstRequestDeadline(const Connection& c) const;
  // When `c` is closed for what it does not do: the request it owes, the answer it does not
  // take; max() for none.
  Clock::time_point connectionDeadline(const Connection& c) const;
  // Counts what `c` does as activity that delays the idle end: only for a service's connection
  // and a privileged client that has asked for a change.
  void noteActivity(const Connection& c);
  // Closes the connections past their connectionDeadline.
  void closeLateConnections(Clock::time_point now);
  void removeClosedConnections();
  // Makes room for a privileged client or a service by closing a connection of the user share
  // that holds the most; false when there is none.
  bool evictForPrivileged();
  // What the input of `c` is to hold: the frame at its front once the frame's length prefix is
  // whole (one announced beyond the limit is refused when it is decoded), else a prefix read.
  static std::size_t inputWanted(const Connection& c);
  // Bytes the next read may take from `c`: up to inputWanted, while its share's input stays
  // within its bound; 0 when nothing is to be read now.
  std::size_t roomFor(const Connection& c) const;
  // Gives the input of `c` exactly the capacity inputWanted says and charges it to its share.
  void fitInput(Connection& c);
  void uncharge(Connection& c);
  void readFrom(Connection& connection);
  // Handles the whole requests `connection` has sent, one at a time (see the loop).
  void handleInput(Connection& connection);
  // Queues `message` for the client and writes what the client takes now, never waiting.
  void send(Connection& connection, const wire::Message& message);
  // Writes what the client can take; writeTo then handles requests held back meanwhile.
  void writeOutput(Connection& connection);
  void writeTo(Connection& connection);
  static void close(Connection& connection) {
    connection.isClosing = true;
    connection.output.clear();
  }

  // The end (supervisor_end.cpp): answers the relay's senders and the callers of a shutdown,
  // waiting on clients no longer than kEndWriteBudget in all, and returns how it ended.
  Status finishServing();
  // Hands the relay's last answers to their senders until `deadline`; returns how many records
  // that the log did not take no sender kept.
  std::uint64_t endRelay(Clock::time_point deadline);
  // Writes what the connections have to send until each is written or `deadline` has passed;
  // returns the connections whose output could not all be written, their output cleared.
  std::vector<Connection*> flushUntil(Clock::time_point deadline);
};

}  // namespace platform::services
