#include "agentheartbeat/agent_check.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <list>
#include <thread>

#include "agentconfig/user_windows_account.h"
#include "agentheartbeat/heartbeat_events.h"
#include "agentheartbeat/heartbeat_log.h"
#include "agentheartbeat/monitored_host.h"
#include "foundation/paths.h"
#include "platform/private_folder.h"
#include "platform/services/remote_service_probe.h"
#include "platform/services/service_types.h"
#include "platform/status.h"

namespace brellix::corvane::heartbeat {

namespace {

using platform::services::RemoteProbeOptions;
using platform::services::RemoteServiceProbe;
using platform::services::State;
namespace win32 = platform::win32;

constexpr std::uint32_t kEventCredentialsMissing = 11090;
constexpr std::int64_t kSuspensionLimitSeconds = 10;

constexpr std::uint32_t number(State state) { return static_cast<std::uint32_t>(state); }

std::string ownAccountName() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : std::string();
}

}  // namespace

struct AgentChecker::Shared {
  AgentCheckOptions options;
  std::atomic<bool> credentialsReported{false};
  mutable std::mutex mutex;
  // Guarded by mutex (ipcConnections): target and user -> the kept session while no check uses
  // it. A check takes its session out and puts it back afterwards, so no lock is held across
  // SSH I/O; a check that finds none logs in anew.
  std::map<std::string, std::unique_ptr<RemoteServiceProbe>> sessions;

  std::unique_ptr<RemoteServiceProbe> takeSession(const std::string& key) {
    std::scoped_lock lock(mutex);
    auto found = sessions.find(key);
    if (found == sessions.end()) return nullptr;
    std::unique_ptr<RemoteServiceProbe> probe = std::move(found->second);
    sessions.erase(found);
    return probe;
  }
  // Keeps `probe` unless another check kept one meanwhile; a spare one closes outside the lock.
  void keepSession(const std::string& key, std::unique_ptr<RemoteServiceProbe> probe) {
    std::scoped_lock lock(mutex);
    auto& slot = sessions[key];
    if (!slot) slot = std::move(probe);
  }
  void forgetSession(const std::string& key) {
    std::unique_ptr<RemoteServiceProbe> dropped = takeSession(key);
  }
};

namespace {

// One agent check, shared by the host check and its agent thread.
struct AgentJob {
  // Inputs, fixed before the thread starts.
  std::string target;
  bool isPingOk = false;
  bool isSuspensionCheckOn = false;
  bool isFreshSession = false;
  std::unique_ptr<UserWindowsAccount> account;
  // Connect, login, commands and retries all end by then.
  std::chrono::steady_clock::time_point deadline;

  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex.
  bool done = false;
  bool stateRetrieved = false;
  std::int32_t status = Unknown;
  std::string text;
  bool disableSuspensionCheck = false;

  void finish(std::int32_t newStatus, std::string newText) {
    std::scoped_lock lock(mutex);
    status = newStatus;
    text = std::move(newText);
    done = true;
    changed.notify_all();
  }
};

void mapState(std::uint32_t state, const std::string& errorText, std::int32_t& status,
              std::string& text) {
  switch (state) {
    case number(State::Running):
      status = Ok;
      text = "Agent Running";
      break;
    case number(State::Stopped):
      status = Error;
      text = "Agent Stopped";
      break;
    case number(State::Paused):
      status = Error;
      text = "Agent Paused";
      break;
    case number(State::StartPending):
    case number(State::StopPending):
    case number(State::ContinuePending):
    case number(State::PausePending):
      status = Warning;
      text = "Agent Pending";
      break;
    default:
      status = Error;
      text = state == win32::kServiceDoesNotExist
                 ? std::string("The specified service does not exist as an installed service.")
                 : errorText;
  }
}

// Waits `delay` unless a stop comes first; true when it came.
bool waitOrStop(const std::stop_token& stop, std::chrono::milliseconds delay) {
  std::mutex mutex;
  std::unique_lock lock(mutex);
  return std::condition_variable_any().wait_for(lock, stop, delay, [] { return false; }) ||
         stop.stop_requested();
}

void runAgentJob(const std::stop_token& stop, const std::shared_ptr<AgentChecker::Shared>& shared,
                 const std::shared_ptr<AgentJob>& job) {
  const AgentCheckOptions& options = shared->options;
  const std::string& target = job->target;
  LogDebug(1, target, "CHS: Monitor Agent Now (3)");

  RemoteProbeOptions probeOptions;
  probeOptions.host = target;
  probeOptions.port = options.sshPort;
  const std::filesystem::path secure = options.secureFolder.empty()
                                           ? brellix::paths::productSecureFolder()
                                           : std::filesystem::path(options.secureFolder);
  // The known host keys and our own key: never from a folder another user controls, and only
  // files of our own account that nobody else may change (the key not even read).
  auto folder = platform::PrivateFolder::open(secure, 0700);
  if (!folder) {
    LogDebug(0, target, "CHS: the secure folder is not used: " + folder.status().toString());
    job->finish(Unknown, folder.status().toString());
    return;
  }
  auto checkOwnFile = [&](const char* name, bool isSecret) -> platform::Status {
    auto file = folder->openFile(name, O_RDONLY);
    if (!file) return file.status();
    struct stat info {};
    if (isSecret && (::fstat(file->get(), &info) != 0 || (info.st_mode & 077) != 0)) {
      return platform::Status::error(win32::kAccessDenied, (secure / name).string() +
                                                               " is readable by others than its "
                                                               "owner; it is not used");
    }
    return platform::Status::ok();
  };
  probeOptions.knownHostsFile = secure / "known_hosts";
  probeOptions.identityFile = secure / "hb_id_ed25519";
  for (const auto& [name, isSecret] : {std::pair{"known_hosts", false}, {"hb_id_ed25519", true}}) {
    platform::Status checked = checkOwnFile(name, isSecret);
    if (!checked && (checked.code() != win32::kFileNotFound || (isSecret && !job->account))) {
      LogDebug(0, target, "CHS: " + checked.toString());
      job->finish(Unknown, checked.toString());
      return;
    }
  }
  probeOptions.connectTimeout = options.connectTimeout;
  probeOptions.commandTimeout = options.commandTimeout;
  probeOptions.stop = stop;
  probeOptions.deadline = job->deadline;

  DecryptedString password;
  if (job->account) {
    password = job->account->decryptPassword();
    if (!password.ok || password.text.empty()) {
      LogDebug(1, target, "CHS: No auth info available");
      if (!shared->credentialsReported.exchange(true) && options.events) {
        (void)options.events->write(kEventCredentialsMissing, kTypeWarning,
                                    {target, job->account->userName});
      }
      job->finish(Unknown, "Unable to find or decrypt stored authentication credentials");
      return;
    }
    probeOptions.user = job->account->userName;
    LogDebug(3, "AuthenticateWindows: Windows credentials successfully retrieved", target);
    LogDebug(3, "AuthenticateWindows: Username is", probeOptions.user);
  } else {
    // Without a stored account only our own key (checked above) is offered, never a user's own.
    probeOptions.user = ownAccountName();
  }

  // The session: kept per target and account, or made for this check only.
  const std::string sessionKey = target + '\n' + probeOptions.user;
  std::unique_ptr<RemoteServiceProbe> probe;
  if (!job->isFreshSession) probe = shared->takeSession(sessionKey);
  if (probe) probe->setLimits(stop, job->deadline);
  // The state, or the error number and its text.
  auto query = [&](std::uint32_t& code, std::string& errorText) -> std::uint32_t {
    for (bool isKept = probe != nullptr;; isKept = false) {
      if (!probe) {
        auto made = RemoteServiceProbe::connect(probeOptions, password.text);
        if (!made) {
          code = made.status().code();
          errorText = made.status().message();
          return 0;
        }
        probe = std::move(*made);
      }
      auto state = probe->queryServiceState(options.serviceName);
      if (state) {
        code = 0;
        return *state;
      }
      // A broken session is not used again.
      probe.reset();
      code = state.status().code();
      errorText = state.status().message();
      // A kept session that the machine closed since (its SSH server restarted) says nothing
      // about the machine: a new login answers as it would with a session per check.
      if (!isKept || code != win32::kRpcServerUnavailable) return 0;
    }
  };

  LogDebug(3, target, "CHS: Get service status");
  std::uint32_t code = 0;
  std::string errorText;
  std::uint32_t state = query(code, errorText);
  LogDebug(3, target, "CHS: Get service status done");
  if (job->isPingOk && state != number(State::Running) && code == win32::kRpcServerUnavailable) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          job->deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      LogDebug(1, formatText("CHS: [%s] RPC Error detected, retrying status request (%d)",
                             target.c_str(), attempt));
      if (waitOrStop(stop, std::min(options.retryDelay, left))) {
        job->finish(Unknown, "The check was stopped");
        return;
      }
      state = query(code, errorText);
      if (code == 0) {
        LogDebug(
            1, formatText("CHS: [%s] Host successfully recovered from RPC error", target.c_str()));
      }
      if (code != win32::kRpcServerUnavailable) break;
    }
    if (code == win32::kRpcServerUnavailable) {
      LogDebug(1, formatText("CHS: [%s] Unable to recover from RPC error %d", target.c_str(),
                             static_cast<int>(code)));
    }
  }
  // An address the probe refuses (one naming an account) is an error of the configuration.
  if (code == win32::kInvalidParameter) LogDebug(0, target, "CHS: " + errorText);
  // A refused login or host key, at the first query or at a retry alike.
  if (code == win32::kAccessDenied) {
    if (!job->isFreshSession) {
      LogDebug(1, formatText("CHS: [%s] Authentication Error (%d) detected, clearing cached "
                             "connection",
                             target.c_str(), static_cast<int>(win32::kAccessDenied)));
      shared->forgetSession(sessionKey);
    }
    LogDebug(1, target, errorText);
    password.wipe();
    job->finish(Unknown, errorText);
    return;
  }
  password.wipe();
  std::int32_t status = Error;
  std::string text;
  mapState(code == 0 ? state : 0, errorText, status, text);
  {
    std::scoped_lock lock(job->mutex);
    job->status = status;
    job->text = text;
    job->stateRetrieved = true;
  }
  LogDebug(3, target, text);

  if (state == number(State::Running) && code == 0 && job->isSuspensionCheckOn) {
    LogDebug(3, target, "SD: Check suspension");
    const auto started = std::chrono::steady_clock::now();
    auto suspended = probe->isProcessSuspended(options.processName);
    if (!suspended) {
      LogDebug(3, target, "Unable to check for agent suspension");
      // A session whose command was cut short is not used again.
      probe.reset();
    }
    if (std::chrono::steady_clock::now() - started >
        std::chrono::seconds(kSuspensionLimitSeconds)) {
      LogDebug(3, formatText("CHS: [%s] Suspension check is disabled for this host since "
                             "duration exceeded maximum",
                             target.c_str()));
      std::scoped_lock lock(job->mutex);
      job->disableSuspensionCheck = true;
    }
    LogDebug(3, target, "CHS: Check suspension done");
    if (!suspended) {
      // A machine that cannot answer is not taken for one whose agent runs.
      job->finish(Error, suspended.status().message());
    } else if (*suspended) {
      job->finish(Error, "Agent Suspended");
    } else {
      job->finish(Ok, "Agent Running");
    }
  } else {
    LogDebug(3, target, "CHS: Skip suspension check");
    job->finish(status, text);
  }
  // Kept for the next check only after the result is handed over: the check need not wait.
  if (!job->isFreshSession && probe) shared->keepSession(sessionKey, std::move(probe));
}

}  // namespace

AgentChecker::AgentChecker(AgentCheckOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
}

AgentChecker::~AgentChecker() { disconnectAll(); }

void AgentChecker::configurationLoaded() { shared_->credentialsReported = false; }

void AgentChecker::disconnectAll() {
  std::list<LeftThread> threads;
  {
    std::scoped_lock lock(threadsMutex_);
    threads.swap(leftThreads_);
  }
  // Stop all, then join all: the waits overlap, each bounded by the probe's time-outs.
  for (LeftThread& left : threads) left.thread.request_stop();
  threads.clear();
  std::map<std::string, std::unique_ptr<RemoteServiceProbe>> sessions;
  {
    std::scoped_lock lock(shared_->mutex);
    sessions.swap(shared_->sessions);
  }
  // Closed here, outside the lock: each close is a last exchange with its machine.
  sessions.clear();
}

std::size_t AgentChecker::cachedSessionCount() const {
  std::scoped_lock lock(shared_->mutex);
  return shared_->sessions.size();
}

void AgentChecker::reapEndedThreads() {
  std::list<LeftThread> ended;
  {
    std::scoped_lock lock(threadsMutex_);
    for (auto it = leftThreads_.begin(); it != leftThreads_.end();) {
      auto next = std::next(it);
      if (*it->hasEnded) ended.splice(ended.end(), leftThreads_, it);
      it = next;
    }
  }
  // Joined here, outside the lock; they have ended, so the joins do not wait.
}

ProbeOutcome AgentChecker::check(MonitoredHost& host, const UserWindowsAccount* account,
                                 bool freshSessionPerCheck, const std::atomic<bool>& stop) {
  LogDebug(1, "CHS: Monitor Agent Now (2)");
  reapEndedThreads();
  auto job = std::make_shared<AgentJob>();
  job->target = host.getAddressOrName();
  job->isPingOk = host.checkResults.pingState.status == Ok;
  job->isSuspensionCheckOn = host.settings.agentSuspensionCheck != 0;
  job->isFreshSession = freshSessionPerCheck;
  job->deadline = std::chrono::steady_clock::now() + shared_->options.checkTime;
  if (account != nullptr) job->account = std::make_unique<UserWindowsAccount>(*account);
  auto hasEnded = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([shared = shared_, job, hasEnded](std::stop_token threadStop) {
    try {
      runAgentJob(threadStop, shared, job);
    } catch (const std::exception& e) {
      LogDebug(0, job->target, std::string("CHS: the agent check failed: ") + e.what());
      job->finish(Unknown, e.what());
    }
    *hasEnded = true;
  });

  const auto deadline = std::chrono::steady_clock::now() + shared_->options.waitLimit;
  std::unique_lock lock(job->mutex);
  while (!job->done && !stop && std::chrono::steady_clock::now() < deadline) {
    job->changed.wait_for(lock, std::chrono::milliseconds(500));
  }
  ProbeOutcome outcome;
  if (job->done) {
    LogDebug(3, "CHS: Agent status verified successfully");
    host.agentTimeouts = 0;
    outcome.status = job->status;
    outcome.detail = job->text;
  } else {
    host.settings.agentSuspensionCheck = 0;
    LogDebug(1, "CHS: Checking agent status is taking too long, aborting");
    if (job->stateRetrieved) {
      LogDebug(3, "CHS: Service status retrieved ok without suspension check");
      host.agentTimeouts = 0;
      outcome.status = job->status;
      outcome.detail = job->text;
    } else {
      ++host.agentTimeouts;
      outcome.status = Unknown;
      outcome.detail = "Timeout";
      host.disableAgentAfterTimeouts();
    }
  }
  // Applied here, after the wait: the thread never writes into the host.
  if (job->disableSuspensionCheck) host.settings.agentSuspensionCheck = 0;
  const bool isDone = job->done;
  lock.unlock();
  if (isDone) {
    // It has handed its result over and only puts its session back.
    thread.join();
  } else {
    // Owned until it ends: reaped by a later check, or stopped and joined with the sessions.
    thread.request_stop();
    std::scoped_lock threadsLock(threadsMutex_);
    leftThreads_.push_back({std::move(thread), std::move(hasEnded)});
  }
  return outcome;
}

}  // namespace brellix::corvane::heartbeat
