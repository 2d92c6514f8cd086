/*
 * Starts, stops, configures, creates, deletes and queries services, each operation working on the
 * service and machine named beforehand. Starting goes through a service manager connection opened
 * for that one call; changes on the local machine are first offered to the offline service
 * database, and queries use a reader that needs no running manager. CServiceControl keeps the
 * outcome of the latest operation in its error fields, so they must be read before the next one
 * clears them. Nothing here locks those fields, whereas ThreadServiceStop guards its names and
 * results with a mutex because its work runs beside its callers.
 */
#include "foundation/service_control.h"

#include <strings.h>

#include <algorithm>
#include <chrono>

#include "foundation/exceptions.h"
#include "foundation/paths.h"
#include "foundation/string_helpers.h"
#include "foundation/string_utilities.h"
#include "platform/registry/encoding.h"
#include "platform/registry/registry.h"
#include "platform/services/offline_services.h"
#include "platform/services/service_manager_client.h"
#include "platform/services/service_reader.h"
#include "platform/visible_text.h"

namespace {

namespace svc = platform::services;

platform::Result<svc::ServiceManagerClient> openManager(const std::string& machineName) {
  svc::ClientOptions options;
  options.root = brellix::paths::corvaneRoot();
  options.machine = machineName;
  return svc::ServiceManagerClient::connect(options);
}

// A name cut to its field; a reason is shortened with platform::shortenText instead.
std::string cut(std::string_view text, std::size_t length) {
  return std::string(platform::utf8Prefix(text, length));
}

std::int32_t asCode(std::uint32_t code) { return static_cast<std::int32_t>(code); }

}  // namespace

ThreadServiceStop::~ThreadServiceStop() {
  // The wait belongs in this destructor: doWork uses the mutex and the strings of this class,
  // which are destroyed right after this body.
  if (!stop()) waitForEnd();
}

// Takes effect with the next doWork, as a run in progress works on its own copies of the names.
void ThreadServiceStop::setService(std::string machineName, std::string serviceName) {
  std::scoped_lock lock(mutex_);
  machineName_ = std::move(machineName);
  serviceName_ = std::move(serviceName);
}

std::int32_t ThreadServiceStop::getResultCode() const {
  std::scoped_lock lock(mutex_);
  return resultCode_;
}

std::string ThreadServiceStop::getResultText() const {
  std::scoped_lock lock(mutex_);
  return resultText_;
}

// Copies the names and resets the result under the lock, then connects and stops the service
// without it, so that the getters don't block during a slow stop. Until a failure is recorded the
// result code is 0, so 0 alone doesn't tell a finished stop from one still under way.
void ThreadServiceStop::doWork() {
  std::string machine;
  std::string service;
  {
    std::scoped_lock lock(mutex_);
    resultCode_ = 0;
    resultText_.clear();
    machine = machineName_;
    service = serviceName_;
  }
  platform::Status outcome;
  auto manager = openManager(machine);
  if (!manager) {
    outcome = manager.status();
  } else if (auto stopped = manager->stop(service); !stopped) {
    outcome = stopped.status();
  }
  if (!outcome) {
    // Code and text change under one lock, but each getter locks separately; a caller that wants a
    // matching pair reads them after the work has ended.
    std::scoped_lock lock(mutex_);
    resultCode_ = asCode(outcome.code());
    resultText_ = brellix::errorCodeToString(outcome.code());
  }
}

CServiceControl::CServiceControl() = default;

CServiceControl::CServiceControl(std::string_view serviceName) { SetServiceName(serviceName); }

CServiceControl::CServiceControl(std::string_view serviceName, std::string_view machineName) {
  SetServiceName(serviceName);
  SetMachine(machineName);
}

CServiceControl::~CServiceControl() { ClearLastError(); }

void CServiceControl::Log(const std::string& text) { (void)text; }

void CServiceControl::SetServiceName(std::string_view serviceName) {
  serviceName_ = cut(serviceName, kMaxServiceName);
}

// Returns 0 for the local machine and 1 for another one. A name without a leading backslash gets
// two in front, so "localhost" becomes "\\localhost" and counts as local. Local is stored as an
// empty machine name, and isLocal_ decides whether ChangeServices may use the offline database.
int CServiceControl::SetMachine(std::string_view machineName) {
  // The host name is cut to the same length as the given name, so a long local name still compares
  // equal.
  const std::string localName = cut("\\\\" + brellix::getHostName(false), kMaxMachineName);
  std::string name = (!machineName.empty() && machineName.front() == '\\')
                         ? std::string(machineName)
                         : "\\\\" + std::string(machineName);
  name = cut(name, kMaxMachineName);
  if (::strcasecmp(name.c_str(), "\\\\localhost") == 0 ||
      ::strcasecmp(name.c_str(), localName.c_str()) == 0) {
    machineName_.clear();
    isLocal_ = true;
    return 0;
  }
  machineName_ = name;
  isLocal_ = false;
  return 1;
}

void CServiceControl::ClearLastError() {
  lastErrorCode_ = 0;
  lastErrorText_.clear();
  lastErrorReason_.clear();
}

void CServiceControl::SetLastError(std::int32_t code) {
  lastErrorCode_ = code;
  FormatLastError();
  // The reason starts as a copy of the text, so it is never left over from an earlier failure; the
  // overload for a status replaces it when the status brings its own message.
  lastErrorReason_ = lastErrorText_;
}

void CServiceControl::SetLastError(const platform::Status& status) {
  // Must come before the message is stored, as it overwrites the reason.
  SetLastError(asCode(status.code()));
  if (!status.message().empty()) lastErrorReason_ = status.message();
}

void CServiceControl::FormatLastError() {
  // Codes above 0x7FFFFFFF turn negative in asCode and so get no text: 0x80070005 arrives as
  // -2147024891. The reason can then still come from the status message.
  if (lastErrorCode_ <= 0) {
    lastErrorText_.clear();
    return;
  }
  std::string text = brellix::errorCodeToString(static_cast<std::uint32_t>(lastErrorCode_));
  if (text.size() > 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
    text.resize(text.size() - 2);
  lastErrorText_ = platform::shortenText(text, kMaxErrorText);
}

// Runs one operation on a fresh connection. A failed connection and a failed operation are
// recorded alike, so a caller sees false and the error fields in both cases.
bool CServiceControl::WithManager(
    const std::function<platform::Status(svc::ServiceManagerClient&)>& operation) {
  ClearLastError();
  auto manager = openManager(machineName_);
  if (!manager) {
    SetLastError(manager.status());
    return false;
  }
  if (platform::Status done = operation(*manager); !done) {
    SetLastError(done);
    return false;
  }
  return true;
}

bool CServiceControl::ChangeServices(
    const std::function<std::optional<platform::Status>(svc::OfflineServices&)>& offline,
    const std::function<platform::Status(svc::ServiceManagerClient&)>& operation) {
  if (isLocal_) {
    ClearLastError();
    svc::OfflineServices database(brellix::paths::corvaneRoot());
    // An empty optional means the offline database did not take the change, and the manager gets
    // it below. Any status is final, a failure included: the manager is not asked as well.
    if (std::optional<platform::Status> done = offline(database)) {
      if (!*done) SetLastError(*done);
      return done->isOk();
    }
  }
  return WithManager(operation);
}

bool CServiceControl::Start() {
  return WithManager([this](svc::ServiceManagerClient& manager) {
    auto started = manager.start(serviceName_);
    return started ? platform::Status::ok() : started.status();
  });
}

// Returns true only when the manager reports the service started. False with error code 0 means
// that the time ran out; false with another code means that the start or the connection failed.
bool CServiceControl::StartAndWait(std::int32_t seconds) {
  Log("Starting service ...");
  // The manager answers as soon as the service runs or has stopped: a start that ends at once
  // is said at once, with how it ended, not after the whole time.
  const auto timeout = std::chrono::seconds(std::max<std::int32_t>(seconds, 0));
  bool isStillStarting = false;
  const bool running = WithManager([&](svc::ServiceManagerClient& manager) {
    auto started = manager.startAndWait(serviceName_, timeout);
    if (started) return platform::Status::ok();
    // Set only inside the operation, so a connection that fails with the same timeout code is
    // still reported as a connection failure.
    isStillStarting = started.status().code() == platform::win32::kWaitTimeout;
    return started.status();
  });
  if (running) {
    Log("Service running");
    return true;
  }
  if (!isStillStarting) {
    // Its end's code with the manager's words, as a query shows them.
    if (lastErrorCode_ > 0) lastErrorReason_ += " (code " + std::to_string(lastErrorCode_) + ")";
    return false;
  }
  // Replaces the timeout code that WithManager has just recorded, so this step has to follow it.
  lastErrorCode_ = 0;
  lastErrorText_ = platform::shortenText("Service not running after specified timeout period of " +
                                             std::to_string(seconds) + " second(s) has elapsed",
                                         kMaxErrorText);
  lastErrorReason_ = lastErrorText_;
  Log(lastErrorText_);
  return false;
}

bool CServiceControl::SetStartType(std::uint32_t startType) {
  svc::ConfigChange change;
  // The change carries just the start type, and the same object serves both routes, so they can't
  // differ in what they request.
  change.startType = startType;
  return ChangeServices(
      [&](svc::OfflineServices& database) { return database.changeConfig(serviceName_, change); },
      [&](svc::ServiceManagerClient& manager) {
        return manager.changeConfig(serviceName_, change);
      });
}

bool CServiceControl::SetAccount(const std::string& account, const std::string& password) {
  (void)password;  // see the header: the manager needs no password to start the process
  svc::ConfigChange change;
  change.objectName = account;
  return ChangeServices(
      [&](svc::OfflineServices& database) { return database.changeConfig(serviceName_, change); },
      [&](svc::ServiceManagerClient& manager) {
        return manager.changeConfig(serviceName_, change);
      });
}

bool CServiceControl::Delete() {
  Log("Deleting service ...");
  return ChangeServices(
      [&](svc::OfflineServices& database) { return database.remove(serviceName_); },
      [&](svc::ServiceManagerClient& manager) { return manager.remove(serviceName_); });
}

// Returns the service state, the does-not-exist code for an unknown service, or -1 when the status
// can't be read. An unknown service leaves both the account buffer and errorCode untouched, and
// success doesn't write errorCode either, so the caller initialises them.
int CServiceControl::QueryState(char* accountBuffer, std::size_t accountBufferLength,
                                std::int32_t* errorCode) {
  ClearLastError();
  auto report = [&](const platform::Status& failure) {
    SetLastError(failure);
    if (errorCode != nullptr) *errorCode = asCode(failure.code());
  };
  // A query never starts a manager: none running means the service is stopped.
  svc::ClientOptions options;
  options.root = brellix::paths::corvaneRoot();
  options.machine = machineName_;
  svc::ServiceReader reader(std::move(options));
  auto status = reader.queryStatus(serviceName_);
  if (!status && status.status().code() == platform::win32::kServiceDoesNotExist) {
    SetLastError(status.status());
    return static_cast<int>(platform::win32::kServiceDoesNotExist);
  }
  // The length check also keeps accountBufferLength - 1 from wrapping around at zero.
  if (accountBuffer != nullptr && accountBufferLength > 0) {
    auto config = reader.queryConfig(serviceName_);
    const std::string account = config ? config->objectName : std::string("unknown");
    brellix::copyBounded(account, accountBuffer, accountBufferLength - 1);
    // A failed account query is reported but doesn't stop the call: the buffer gets "unknown" and
    // the state is still returned. If the status failed too, its report comes later and replaces
    // this one.
    if (!config) report(config.status());
  }
  if (!status) {
    report(status.status());
    return -1;
  }
  return static_cast<int>(status->state);
}

bool CServiceControl::Create(const std::string& displayName, const std::string& description,
                             const std::string& programPath, bool autoStart,
                             const std::vector<std::string>& eventSources) {
  svc::ServiceConfig config;
  config.name = serviceName_;
  config.displayName = displayName;
  config.imagePath = programPath;
  config.startType = autoStart ? svc::kStartAutomatic : svc::kStartOnDemand;
  config.objectName = std::string(svc::kLocalSystemAccount);
  config.eventSources = eventSources;
  // Only the product's own services are created here (its installs and the wizard): they read
  // their configuration below the protected key, under whatever account they are given later.
  config.readsProtectedKeys = true;
  Log("Creating service ...");
  const bool isCreated =
      ChangeServices([&](svc::OfflineServices& database) { return database.create(config); },
                     [&](svc::ServiceManagerClient& manager) { return manager.create(config); });
  // The error fields already hold the cause from ChangeServices. After a success they are empty,
  // so whatever they hold at the end concerns the description alone.
  if (!isCreated) return false;

  const std::string keyPath = "SYSTEM\\CurrentControlSet\\Services\\" + serviceName_;
  Log("Setting service details ...");
  // The service exists now; a description that cannot be written is reported in the error
  // fields of a successful result.
  platform::registry::Registry registry(brellix::paths::registryStoreFolder());
  // Has to follow the creation: openKey, unlike createKey, doesn't make a missing service key.
  auto key = registry.openKey(platform::registry::Root::LocalMachine, keyPath,
                              platform::registry::Access::Write);
  if (!key) {
    SetLastError(key.status());
  } else if (platform::Status written =
                 key->setValue("Description", platform::registry::kTypeSz,
                               platform::registry::encodeString(description));
             !written) {
    SetLastError(written);
  }
  Log("Service installed successfully");
  return true;
}
