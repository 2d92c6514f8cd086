#include "agentheartbeat/agent_check.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "agentconfig/user_windows_account.h"
#include "agentheartbeat/heartbeat_events.h"
#include "agentheartbeat/heartbeat_log.h"
#include "agentheartbeat/monitored_host.h"
#include "foundation/paths.h"
#include "platform/private_folder.h"
#include "platform/services/remote_service_probe.h"

namespace brellix::corvane::heartbeat {

namespace {

using platform::services::RemoteProbeOptions;
using platform::services::RemoteServiceProbe;

constexpr std::uint32_t kEventCredentialsMissing = 11090;
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kNoSuchService = 1060;
constexpr std::uint32_t kRpcUnavailable = 1722;
constexpr std::int64_t kSuspensionLimitSeconds = 10;

// A kept session; one check uses it at a time.
struct CachedSession {
  std::mutex mutex;
  std::unique_ptr<RemoteServiceProbe> probe;  // guarded by mutex
};

std::string ownAccountName() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : std::string();
}

}  // namespace

struct AgentChecker::Shared {
  AgentCheckOptions options;
  std::atomic<bool> credentialsReported{false};
  mutable std::mutex mutex;
  // Guarded by mutex (ipcConnections): target and user -> kept session.
  std::map<std::string, std::shared_ptr<CachedSession>> sessions;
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
    case 4:
      status = Ok;
      text = "Agent Running";
      break;
    case 1:
      status = Error;
      text = "Agent Stopped";
      break;
    case 7:
      status = Error;
      text = "Agent Paused";
      break;
    case 2:
    case 3:
    case 5:
    case 6:
      status = Warning;
      text = "Agent Pending";
      break;
    default:
      status = Error;
      text = state == kNoSuchService
                 ? std::string("The specified service does not exist as an installed service.")
                 : errorText;
  }
}

void runAgentJob(const std::shared_ptr<AgentChecker::Shared>& shared,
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
  // The known host keys and our own key: never from a folder another user controls.
  if (auto kept = platform::ensurePrivateFolder(secure, 0700); !kept) {
    LogDebug(0, target, "CHS: the secure folder is not used: " + kept.toString());
    job->finish(Unknown, kept.toString());
    return;
  }
  probeOptions.knownHostsFile = secure / "known_hosts";
  probeOptions.identityFile = secure / "hb_id_ed25519";
  probeOptions.connectTimeout = options.connectTimeout;
  probeOptions.commandTimeout = options.commandTimeout;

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
    // Without a stored account only our own key is offered, never a user's own keys.
    struct stat info {};
    if (::stat(probeOptions.identityFile.c_str(), &info) != 0 || (info.st_mode & 077) != 0) {
      job->finish(Unknown, "The key " + probeOptions.identityFile.string() +
                               " is missing or readable by others than its owner");
      return;
    }
    probeOptions.user = ownAccountName();
  }

  // The session: kept per target and account, or made for this check only.
  const std::string sessionKey = target + '\n' + probeOptions.user;
  std::shared_ptr<CachedSession> session;
  if (!job->isFreshSession) {
    std::scoped_lock lock(shared->mutex);
    auto& entry = shared->sessions[sessionKey];
    if (!entry) entry = std::make_shared<CachedSession>();
    session = entry;
  } else {
    session = std::make_shared<CachedSession>();
  }
  std::unique_lock sessionLock(session->mutex);
  auto dropSession = [&] {
    session->probe.reset();
    if (!job->isFreshSession) {
      std::scoped_lock lock(shared->mutex);
      auto found = shared->sessions.find(sessionKey);
      if (found != shared->sessions.end() && found->second == session)
        shared->sessions.erase(found);
    }
  };
  // The state, or the error number and its text.
  auto query = [&](std::uint32_t& code, std::string& errorText) -> std::uint32_t {
    if (!session->probe) {
      auto made = RemoteServiceProbe::connect(probeOptions, password.text);
      if (!made) {
        code = made.status().code();
        errorText = made.status().message();
        return 0;
      }
      session->probe = std::move(*made);
    }
    auto state = session->probe->queryServiceState(options.serviceName);
    if (!state) {
      code = state.status().code();
      errorText = state.status().message();
      // A broken session is not used again.
      session->probe.reset();
      return 0;
    }
    code = 0;
    return *state;
  };

  LogDebug(3, target, "CHS: Get service status");
  std::uint32_t code = 0;
  std::string errorText;
  std::uint32_t state = query(code, errorText);
  LogDebug(3, target, "CHS: Get service status done");
  if (code == kAccessDenied) {
    if (!job->isFreshSession) {
      LogDebug(1, formatText("CHS: [%s] Authentication Error (%d) detected, clearing cached "
                             "connection",
                             target.c_str(), 5));
    }
    dropSession();
    password.wipe();
    job->finish(Unknown, errorText);
    return;
  }
  if (job->isPingOk && state != 4 && code == kRpcUnavailable) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      LogDebug(1, formatText("CHS: [%s] RPC Error detected, retrying status request (%d)",
                             target.c_str(), attempt));
      std::this_thread::sleep_for(options.retryDelay);
      state = query(code, errorText);
      if (code != kRpcUnavailable) {
        LogDebug(
            1, formatText("CHS: [%s] Host successfully recovered from RPC error", target.c_str()));
        break;
      }
    }
    if (code == kRpcUnavailable) {
      LogDebug(1, formatText("CHS: [%s] Unable to recover from RPC error %d", target.c_str(),
                             static_cast<int>(code)));
    }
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

  if (state == 4 && code == 0 && job->isSuspensionCheckOn) {
    LogDebug(3, target, "SD: Check suspension");
    const auto started = std::chrono::steady_clock::now();
    bool isSuspended = false;
    auto suspended =
        session->probe
            ? session->probe->isProcessSuspended(options.processName)
            : platform::Result<bool>(platform::Status::error(kRpcUnavailable, "no session"));
    if (suspended) {
      isSuspended = *suspended;
    } else {
      LogDebug(3, target, "Unable to check for agent suspension");
    }
    if (std::chrono::steady_clock::now() - started >
        std::chrono::seconds(kSuspensionLimitSeconds)) {
      LogDebug(3, formatText("CHS: [%s] Suspension check is disabled for this host since "
                             "duration exceeded maximum",
                             target.c_str()));
      std::scoped_lock lock(job->mutex);
      job->disableSuspensionCheck = true;
    }
    // Nothing is logged after the result is handed over: the check may be gone by then.
    LogDebug(3, target, "CHS: Check suspension done");
    if (isSuspended) {
      job->finish(Error, "Agent Suspended");
    } else {
      job->finish(Ok, "Agent Running");
    }
  } else {
    LogDebug(3, target, "CHS: Skip suspension check");
    job->finish(status, text);
  }
  if (job->isFreshSession) dropSession();
}

}  // namespace

AgentChecker::AgentChecker(AgentCheckOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
}

AgentChecker::~AgentChecker() { disconnectAll(); }

void AgentChecker::configurationLoaded() { shared_->credentialsReported = false; }

void AgentChecker::disconnectAll() {
  std::map<std::string, std::shared_ptr<CachedSession>> sessions;
  {
    std::scoped_lock lock(shared_->mutex);
    sessions.swap(shared_->sessions);
  }
  for (auto& [target, session] : sessions) {
    // A session still in use by a thread left behind closes when that thread lets it go.
    std::unique_lock lock(session->mutex, std::try_to_lock);
    if (lock.owns_lock()) session->probe.reset();
  }
}

std::size_t AgentChecker::cachedSessionCount() const {
  std::scoped_lock lock(shared_->mutex);
  return shared_->sessions.size();
}

ProbeOutcome AgentChecker::check(MonitoredHost& host, const UserWindowsAccount* account,
                                 bool freshSessionPerCheck, const std::atomic<bool>& stop) {
  LogDebug(1, "CHS: Monitor Agent Now (2)");
  auto job = std::make_shared<AgentJob>();
  job->target = host.getAddressOrName();
  job->isPingOk = host.checkResults.pingState.status == Ok;
  job->isSuspensionCheckOn = host.settings.agentSuspensionCheck != 0;
  job->isFreshSession = freshSessionPerCheck;
  if (account != nullptr) job->account = std::make_unique<UserWindowsAccount>(*account);
  std::thread([shared = shared_, job] { runAgentJob(shared, job); }).detach();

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
  return outcome;
}

}  // namespace brellix::corvane::heartbeat
