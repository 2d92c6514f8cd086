/*
 * Runs a repeating check cycle over a list of hosts and keeps the configuration behind it current
 * from files dropped into the product folder. start() takes the instance lock, imports a pending
 * file, reads the configuration and launches a timer thread, which sets the main event once per
 * interval, and a folder watcher, which imports drop files and reloads. run() works on its
 * caller's thread, one runCycle() per event, and needs a successful start() first, because the
 * dispatcher and the configuration are made there. cycleLock_ keeps a reload and a cycle apart,
 * while configurationMutex_ guards the pointer to the current configuration. requestStop() wakes
 * the waiting threads, and shutdown() joins them before it releases what they use.
 */
#include "agentheartbeat/heartbeat_monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "agentconfig/corvane_read.h"
#include "agentconfig/system_uptime.h"
#include "agentheartbeat/action_variables.h"
#include "agentheartbeat/agent_check.h"
#include "agentheartbeat/alert_mail.h"
#include "agentheartbeat/heartbeat_events.h"
#include "agentheartbeat/heartbeat_log.h"
#include "agentheartbeat/host_list.h"
#include "agentheartbeat/mail_queue.h"
#include "agentheartbeat/mx_cache.h"
#include "agentheartbeat/router_table.h"
#include "agentheartbeat/snmp_collection.h"
#include "agentheartbeat/status_file.h"
#include "agentheartbeat/thread_dispatcher.h"
#include "foundation/paths.h"
#include "foundation/registry.h"
#include "foundation/registry_store.h"
#include "foundation/service_control.h"
#include "foundation/shared_constants.h"
#include "foundation/string_helpers.h"
#include "foundation/unix_time.h"
#include "platform/eventlog/event_source.h"
#include "platform/file_descriptor.h"
#include "platform/free_memory.h"
#include "platform/named_lock.h"
#include "platform/registry/reg_file.h"
#include "platform/registry/registry.h"
#include "platform/services/event_access.h"
#include "platform/services/service_reader.h"
#include "platform/services/service_types.h"

namespace brellix::corvane::heartbeat {

namespace {

// Handed to the importer as its allowed key, for the pending file and the drop file alike.
constexpr char kAllowedKey[] = "HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane";
constexpr char kDropFile[] = "corvane_hb_svc.reg";
// Looked for once, in start(), and imported over what is stored; kDropFile is watched for while
// the monitor runs and replaces whole subtrees.
constexpr char kPendingFile[] = "corvane_svc.reg";
constexpr char kRejectedSuffix[] = ".rejected";
constexpr char kStatusFileName[] = "corvane_hb_v3.tmp";
// A file of up to and including this many bytes counts as empty: importRegistry() removes it and
// reports success without importing anything.
constexpr std::uintmax_t kEmptyFileSize = 1024;
// Far above any real configuration; the parser needs several times a file's size in memory.
constexpr std::uintmax_t kMaxDropFileSize = 16 * 1024 * 1024;
// A file written in place is taken once it has stayed the same this long after a close.
constexpr auto kDropFileSettleTime = std::chrono::seconds(2);
constexpr std::int32_t kBootDelaySeconds = 180;
// The alert mails this monitor posts are about this machine alone, so the kind is the key.
constexpr char kAgentStoppedMailKey[] = "local agent stopped";
// Stands in for a configured interval of zero or less, with which the timer would loop without a
// pause.
constexpr std::int32_t kDefaultInterval = 300;

// The drop file replaces the groups, so it must bring at least one, and it must leave the
// product key in place: either way monitoring would silently stop.
platform::Status checkDropFileKeys(std::span<const platform::registry::KeyLine> keys) {
  const std::vector<std::string> product =
      platform::registry::foldedPathParts(brellix::constants::kConfigurationKey);
  const std::string filterGroups = platform::registry::foldName("Filtergroups");
  // The groups the file would leave behind, followed in the order of its lines: a later delete
  // takes back an earlier entry, and a later entry brings a deleted group back.
  std::set<std::string> groups;
  for (const platform::registry::KeyLine& key : keys) {
    if (key.root != platform::registry::Root::LocalMachine) continue;
    const std::vector<std::string> parts = platform::registry::foldedPathParts(key.path);
    // Compares as many parts as both paths have, so that an ancestor of the product key matches as
    // well as a descendant. Were the product key three parts deep, a path of two would be compared
    // on two parts and a path of five on three.
    const std::size_t common = std::min(parts.size(), product.size());
    if (!std::equal(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(common),
                    product.begin())) {
      continue;
    }
    // Deleting the product key or one of its ancestors takes everything below it, so the first
    // such line fails the whole file.
    if (key.isDelete && parts.size() <= product.size()) {
      return platform::Status::error(platform::win32::kAccessDenied,
                                     "line " + std::to_string(key.line) + ": the file deletes " +
                                         std::string(brellix::constants::kConfigurationKey) +
                                         "; nothing was imported");
    }
    if (parts.size() <= product.size() || parts[product.size()] != filterGroups) continue;
    // With a product key of three parts, a path of four is Filtergroups itself, and deleting it
    // drops the groups seen so far. A path of five or more names a group at index four.
    if (parts.size() == product.size() + 1) {
      if (key.isDelete) groups.clear();
    } else if (!key.isDelete) {
      // A key deeper than the group counts for its group too, since the name is taken from the
      // same index at any depth.
      groups.insert(parts[product.size() + 1]);
    } else if (parts.size() == product.size() + 2) {
      // Reached just for the group's own key; deleting a key below it leaves the group in the set.
      groups.erase(parts[product.size() + 1]);
    }
  }
  if (groups.empty()) {
    return platform::Status::error(platform::win32::kInvalidData,
                                   "the file leaves no group under " +
                                       std::string(brellix::constants::kConfigurationKey) +
                                       "\\Filtergroups; nothing was imported");
  }
  return platform::Status::ok();
}

// Reads at most `limit` bytes; a file that holds more (it grew since it was measured) fails.
platform::Result<std::vector<std::uint8_t>> readBounded(int fd, std::uintmax_t expected,
                                                        std::uintmax_t limit) {
  std::vector<std::uint8_t> bytes;
  // The measured size is a hint for the reservation. The extra block leaves room for the last
  // read, the one that returns 0, so a file of the expected size needs no second allocation.
  bytes.reserve(static_cast<std::size_t>(std::min(expected, limit)) + 65536);
  for (;;) {
    const std::size_t at = bytes.size();
    // The buffer grows by a block before each read and is then cut back to what arrived. The
    // interrupted read below cuts it back as well; otherwise 65536 zero bytes would stay in the
    // middle of the data.
    bytes.resize(at + 65536);
    const ssize_t got = ::read(fd, bytes.data() + at, 65536);
    if (got < 0 && errno == EINTR) {
      bytes.resize(at);
      continue;
    }
    if (got < 0) return platform::Status::fromErrno(errno, "read");
    bytes.resize(at + static_cast<std::size_t>(got));
    if (got == 0) return bytes;
    // Tested after each read, so the buffer passes the limit by at most one block before the call
    // fails. A file of exactly `limit` bytes is accepted.
    if (bytes.size() > limit) {
      return platform::Status::error(platform::win32::kInvalidData,
                                     "the file grew beyond " + std::to_string(limit) + " bytes");
    }
  }
}

// `function` begins the line: "ThreadMonitorRegistry" or "ImportRegistry".
void logRefusedLink(const std::string& function, const std::filesystem::path& file) {
  std::error_code ec;
  // If the link cannot be read, the target is empty and the line is still logged.
  const std::filesystem::path target = std::filesystem::read_symlink(file, ec);
  LogDebug(0, function + ": a symbolic link is not taken as drop file",
           file.string() + " -> " + target.string());
}

}  // namespace

HeartbeatMonitor::HeartbeatMonitor(MonitorOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &brellix::secondsSince1970;
  if (!options_.steadyClock) options_.steadyClock = steadyClockSeconds;
  if (!options_.uptimeSeconds) {
    options_.uptimeSeconds = [] { return SystemUptime().getUptimeInSeconds(); };
  }
  if (!options_.localAgentState) {
    options_.localAgentState = [] { return CServiceControl("Corvane", "localhost").QueryState(); };
  }
  if (!options_.localAgentStoppedMail) {
    // runCycle() posts this callback to the mail thread, where it runs later with `this`, mxCache_
    // and the raw stop flag. These must therefore outlive mail_, which shutdown() resets while the
    // object still exists.
    options_.localAgentStoppedMail = [this](const CCorvaneRead& configuration) {
      // The registry wrapper's name: the DNS host name in upper case.
      return sendAlertMail(configuration, configuration.globals().hbAlertAction,
                           agentStoppedSubject(), agentStoppedBody(configuration.machineName()),
                           *mxCache_, std::chrono::seconds(30), std::chrono::seconds(120),
                           stopRequested_.get());
    };
  }
  if (!options_.ping) options_.ping = pingHost;
  if (!options_.tcpProbe) options_.tcpProbe = probeTcp;
  hosts_ = std::make_shared<HostList>();
  statusFile_ = std::make_shared<StatusFile>(brellix::paths::productTempFolder() / kStatusFileName,
                                             options_.clock);
  events_ = std::make_shared<HeartbeatEvents>();
  routers_ = std::make_shared<RouterTable>();
  mxCache_ = std::make_unique<MxCache>();
  // A retry pause of zero or less selects one minute.
  const auto firstPause =
      options_.mailRetryPause.count() > 0 ? options_.mailRetryPause : std::chrono::minutes(1);
  mail_ = std::make_unique<MailQueue>(firstPause, std::chrono::hours(1));
  AgentCheckOptions agentOptions;
  agentOptions.events = events_;
  agents_ = std::make_shared<AgentChecker>(std::move(agentOptions));
  SnmpCollectionOptions snmpOptions;
  snmpOptions.clock = options_.clock;
  snmpOptions.events = events_;
  snmpOptions.requestTimeout = options_.snmpRequestTimeout;
  // At zero or below the field is left alone, so SnmpCollectionOptions keeps its own default
  // deadline.
  if (options_.snmpRefreshDeadline.count() > 0) {
    snmpOptions.refreshDeadline = options_.snmpRefreshDeadline;
  }
  snmp_ = std::make_shared<SnmpCollection>(std::move(snmpOptions));
  // runCycle() pushes hosts into this queue, and the dispatcher made in start() is given the same
  // one.
  queue_ = std::make_shared<HostQueue>();
  if (auto wake = platform::WakeEvent::create()) {
    wake_.emplace(std::move(*wake));
  } else {
    LogDebug(0, "HeartbeatMonitor: the folder watcher looks for a stop every second",
             wake.status().toString());
  }
}

// The request comes first, since shutdown() joins threads that end once they have been told to
// stop. After an earlier stop both calls may be repeated: shutdown() returns at once when it has
// already run.
HeartbeatMonitor::~HeartbeatMonitor() {
  requestStop();
  shutdown();
}

void HeartbeatMonitor::status(const std::string& text) {
  // A cycle that ends after the stop request must not say the monitor runs on.
  if (*stopRequested_) return;
  if (options_.reportStatus) options_.reportStatus(text);
}

// Gives the caller a share in the configuration, so it can go on reading while a reload puts
// another in place. The result is null before the first successful read and after shutdown().
std::shared_ptr<const CCorvaneRead> HeartbeatMonitor::configuration() const {
  std::scoped_lock lock(configurationMutex_);
  return configuration_;
}

// Each failure returns before the timer and the watcher are started. The instance lock is taken
// before the import, so a second monitor on the same machine root cannot take the pending file.
// hasStarted_ is set last, and shutdown() reports "Stopped" just after such a complete start.
platform::Status HeartbeatMonitor::start() {
  using platform::Status;
  namespace paths = brellix::paths;
  // Under an account of its own it makes none of these in root's folders: root's step is named
  // (the product folder above them stays root's, as install -d makes it).
  const std::filesystem::path lockFolder = paths::namedLockFolder();
  // These paths and modes serve the two error texts below; createProductFolders() is called
  // without them.
  const std::vector<std::pair<std::filesystem::path, unsigned>> folders = {
      {paths::productTempFolder(), 0755},
      {paths::productLogFolder(), 0755},
      {paths::productSecureFolder(), 0700},
      {lockFolder, 0755}};
  if (Status made = paths::createProductFolders(); !made) {
    LogDebug(0, "MyServiceStart: product folder", made.toString());
    return Status::error(made.code(), "the product folder could not be made: " + made.message() +
                                          paths::missingFolderStep(folders));
  }
  auto instance = platform::NamedLock::create(lockFolder, "corvane_hb_main");
  if (!instance) {
    LogDebug(0, "MyServiceStart: the instance lock could not be made",
             instance.status().toString());
    return Status::error(instance.status().code(),
                         "the instance lock in " + lockFolder.string() + " could not be made: " +
                             instance.status().message() + paths::missingFolderStep(folders));
  }
  // A successful create() does not mean the lock is held, so ownership is tested separately and
  // its lack gets an error code of its own.
  if (!instance->isOwner()) {
    LogDebug(0, "MyServiceStart: another heartbeat monitor serves this machine root",
             brellix::paths::corvaneRoot().string());
    return Status::error(platform::win32::kServiceAlreadyRunning,
                         "another heartbeat monitor serves the machine root " +
                             brellix::paths::corvaneRoot().string());
  }
  // Moved into the member because the lock must last beyond start(); shutdown() gives it up.
  instanceLock_ = std::make_unique<platform::NamedLock>(std::move(*instance));

  LogDebug(1, "MyServiceStart: Check if config file already exists");
  status("Importing the pending configuration");
  const std::filesystem::path pending = brellix::paths::productFolder() / kPendingFile;
  std::error_code ec;
  // Not followed: importRegistry refuses a link, a looping one included, and says so.
  const std::filesystem::file_status found = std::filesystem::symlink_status(pending, ec);
  if (!std::filesystem::status_known(found)) {
    // The stored configuration is read as it is; the file waits for the next start.
    LogDebug(0, "MyServiceStart: the pending configuration could not be looked at",
             pending.string() + ": " + ec.message());
  } else if (std::filesystem::exists(found)) {
    // With false the stored subtrees are not deleted first and the file needs no group. A failed
    // import does not fail the start: the configuration is then read as it is stored.
    if (importRegistry(pending, false)) LogDebug(1, "MyServiceStart: Imported OK");
  } else {
    LogDebug(1, "MyServiceStart: No file present");
  }

  status("Reading the configuration");
  bool isLoaded = false;
  {
    // No other thread of the monitor runs yet, but configurationRead() and initComputers() are
    // called under cycleLock_ at each of their call sites, and this call keeps to that rule.
    std::scoped_lock lock(cycleLock_);
    isLoaded = configurationRead(false);
  }
  if (!isLoaded) {
    // The one read that fails is that of the product key: say why it could not be read.
    std::string missing;
    // Opened again just to learn the reason. If the key opens, `missing` stays empty and the error
    // ends after its general sentence.
    auto key = brellix::openRegistryKey(brellix::RegistryRoot::LocalMachine,
                                        brellix::constants::kConfigurationKey,
                                        brellix::registry_access::kRead);
    if (!key) {
      std::string remedy = "import a configuration with cvreg import";
      if (key.status().code() == platform::win32::kAccessDenied) {
        // The key is there, but kept from this account: a service needs root's mark to read it.
        remedy = !options_.serviceName.empty() && ::geteuid() != 0
                     ? platform::services::protectedKeysRemedyFor(brellix::paths::corvaneRoot(),
                                                                  options_.serviceName)
                     : "run it as root, or as a member of the group that reads the protected keys";
      }
      missing = std::string(" The key HKLM\\") + brellix::constants::kConfigurationKey +
                " cannot be read: " + key.status().toString() + "; " + remedy + ".";
    }
    return Status::error(platform::win32::kBadConfiguration,
                         "Service was not started because of an invalid configuration." + missing);
  }
  // Made once the first configuration is in place, because checkServices() takes hold of the
  // current one. runCycle() gives the dispatcher new services for each cycle.
  dispatcher_ = std::make_unique<ThreadDispatcher>(checkServices(), queue_);
  // From here on members are shared between threads. The timer waits a whole interval before its
  // first tick, so the first cycle comes from run() itself.
  timer_ = std::jthread([this](std::stop_token stop) { threadTimer(stop); });
  registryWatcher_ = std::jthread([this](std::stop_token stop) { threadMonitorRegistry(stop); });
  {
    // The folder serves the log line alone. A return of 0 keeps the default path, and one trailing
    // backslash is cut off.
    CRegistry registry;
    char folder[262] = {};
    std::string base = "c:\\program files\\corvane";
    if (registry.GetStringValue(brellix::constants::kConfigurationKey, "installdir", folder,
                                sizeof(folder)) != 0) {
      base = folder;
      if (!base.empty() && base.back() == '\\') base.pop_back();
    }
    LogDebug(0, "Base Directory", base);
  }
  LogDebug(0, "Configuration Init done");

  // Finds out at the start whether the service's account may write to the event log. A refusal
  // does not fail the start: its text stays in recordsWaiting_, and runCycle() adds it to the
  // running status after each cycle.
  if (!options_.serviceName.empty()) {
    constexpr char kSource[] = "Corvane";
    platform::registry::Registry registry(brellix::paths::registryStoreFolder());
    const platform::Status access = platform::services::checkEventAccess(
        brellix::paths::eventLogStoreFolder(), platform::eventlog::findSourceLog(registry, kSource),
        kSource, options_.serviceName);
    if (!access) {
      recordsWaiting_ =
          "its event records wait in files until the event log takes them, as it "
          "refuses them: " +
          access.message();
      LogDebug(0, recordsWaiting_);
    }
  }

  status("Building the host list");
  {
    // The watcher runs by now and may be in the middle of a reload, so the first host list is
    // built under the same lock.
    std::scoped_lock lock(cycleLock_);
    initComputers();
  }
  hasStarted_ = true;
  return Status::ok();
}

// Brings the host list in line with the published configuration, so it has to follow a successful
// configurationRead(). The caller holds cycleLock_, which keeps a cycle from walking the list
// meanwhile.
void HeartbeatMonitor::initComputers() {
  const std::shared_ptr<const CCorvaneRead> current = configuration();
  std::shared_ptr<SnmpCollection> snmp = snmp_;
  (void)hosts_->configurationInitComputers(
      *current, options_.clock(), [&](MonitoredHost& host, int group, int position) {
        snmp->collectSnmpInformation(current, host, group, position);
      });
  // The SNMP data of removed hosts goes with them.
  std::set<std::string> uuids;
  // Collected after the list was rebuilt, so the set holds the hosts that remain. Taken earlier,
  // it would keep the SNMP data of hosts that the rebuild removes.
  for (const MonitoredHost& host : hosts_->snapshot()) uuids.insert(host.uuid);
  snmp->retainHosts(uuids);
}

// Builds a complete CCorvaneRead aside and publishes it as the last step, so a failed read leaves
// configuration_ and intervalSeconds_ as they were. `reload` decides an extra log line on failure
// and is passed on to the SNMP setup.
bool HeartbeatMonitor::configurationRead(bool reload) {
  auto next = std::make_shared<CCorvaneRead>();
  next->setLogSink([](const std::string& text) { LogDebug(1, "CCorvaneRead", text); });
  next->AllocateComputerTable(0);
  LogDebug(1, "Read all settings");
  struct Step {
    std::function<int()> read;
    const char* failure;
  };
  CCorvaneRead& reader = *next;
  const Step steps[] = {
      {[&] { return reader.ReadGlobalSettings(); }, "Error reading global settings"},
      {[&] { return reader.ReadGroups(0); }, "Error reading groups"},
      {[&] { return reader.ReadTargets(); }, "Error reading targets"},
      {[&] { return reader.ReadHeartbeatOptions(); }, "Error reading heartbeat options"},
      {[&] { return reader.ReadHealthPackages(); }, "Error reading system health options"},
      {[&] { return reader.ReadSnmpSettings(); }, "Error reading SNMP settings"},
  };
  // A read that returns 0 has failed and ends the whole attempt. ReadComputers() stays outside the
  // table because its result does not decide whether the configuration is accepted.
  for (const Step& step : steps) {
    if (step.read() == 0) {
      LogDebug(0, step.failure);
      // The configuration in use, and with it every host's state, stays.
      if (reload)
        LogDebug(0, "ConfigurationRead: the reload failed; the previous configuration stays");
      return false;
    }
  }
  (void)reader.ReadComputers();
  LogDebug(1, "Done reading registry settings");
  // The name has to be settled before the action variables are resolved and the SNMP monitoring is
  // set up, as both are given it. Either of the two settings below replaces it with the fully
  // qualified name in upper case.
  localComputerName_ = brellix::getHostName(false);
  if (reader.globals().dbUseFqdn != 0 || reader.globals().hostnameDbType == 1) {
    localComputerName_ = brellix::toUpperCopy(reader.fullyQualifiedMachineName());
  }
  resolveAllActionVariables(reader, localComputerName_);
  std::int32_t interval = reader.globals().heartbeatInterval;
  if (interval <= 0) interval = kDefaultInterval;
  // The timer reads this value at the start of each wait. After a reload from 300 to 60 seconds, a
  // wait already begun still runs for its 300, and the next one takes 60.
  intervalSeconds_ = interval;
  const GlobalSettings& g = reader.globals();
  LogDebug(1, "Reading configuration ...");
  LogDebug(1, "General Options:");
  LogDebug(1, "DB=" + std::to_string(g.databaseSwitch) + ",DBTarget=" +
                  std::to_string(g.databaseTarget) + ",Interval=" + std::to_string(interval) +
                  ",EventlogOK=" + std::to_string(g.heartbeatEventlogPositive) +
                  ",EventlogError=" + std::to_string(g.heartbeatEventlogNegative) +
                  ",DebugLevel=" + std::to_string(g.debugLevelHb));
  // The SNMP and agent parts are prepared before configuration() can return the new settings to
  // other threads.
  snmp_->configurationInitMonitoring(reader, localComputerName_, reload);
  agents_->configurationLoaded();
  // Held for the replacement of the pointer alone; the long reads above work on an object no other
  // thread can reach yet. Holders of the previous configuration keep it alive until they let go.
  std::scoped_lock lock(configurationMutex_);
  configuration_ = std::move(next);
  return true;
}

// Bundles what a host check needs, for the dispatcher and for runCycle(). The lambdas made here
// capture shared pointers and copies, not `this`, so a worker that holds the bundle also holds the
// parts it uses.
std::shared_ptr<CheckServices> HeartbeatMonitor::checkServices() const {
  auto services = std::make_shared<CheckServices>();
  services->configuration = configuration();
  services->hosts = hosts_;
  services->statusFile = statusFile_;
  services->events = events_;
  services->routers = routers_;
  services->stopRequested = stopRequested_;
  services->stop = stopSource_.get_token();
  services->clock = options_.clock;
  services->steadyClock = options_.steadyClock;
  // Wraps the configured ping so that a refusal on this machine is remembered beside the host's
  // own result. A later refusal overwrites an earlier one, and runCycle() takes the text for its
  // status line.
  services->ping = [ping = options_.ping, refusal = pingRefusal_](
                       const std::string& target, const HeartbeatSettings& settings) {
    ProbeOutcome outcome = ping(target, settings);
    if (outcome.isRefusedHere) {
      std::scoped_lock lock(refusal->mutex);
      refusal->reason = outcome.detail;
    }
    return outcome;
  };
  services->tcpProbe = options_.tcpProbe;
  services->agentCheck = options_.agentCheck;
  if (!services->agentCheck) {
    std::shared_ptr<AgentChecker> agents = agents_;
    // Captured because the account pointer found below comes from this configuration, which has to
    // stay alive during a check even if a reload replaces it.
    std::shared_ptr<const CCorvaneRead> configuration = services->configuration;
    services->agentCheck = [agents, configuration](MonitoredHost& host,
                                                   const std::atomic<bool>& stop) {
      // A host without a credentials id is checked with a null account.
      const brellix::UserWindowsAccount* account =
          host.credentialsId.empty() ? nullptr
                                     : configuration->GetWindowsAccount(host.credentialsId);
      return agents->check(host, account, configuration->globals().remoteUpdateAuthPreference == 1,
                           stop);
    };
  }
  services->snmpRefresh = options_.snmpRefresh;
  if (!services->snmpRefresh) {
    std::shared_ptr<SnmpCollection> snmp = snmp_;
    services->snmpRefresh = [snmp](MonitoredHost& host, std::int64_t start,
                                   const std::function<void(const MonitoredHost&)>& store) {
      snmp->refreshSnmpInformation(host.getAddressOrName(), host, start, store);
    };
  }
  return services;
}

// True means that the file is dealt with, not that something was imported: an empty file gives
// true as well. False means a link, which stays where it is, or a refused file, which is renamed
// if possible. `deleteSubtrees` makes the file a replacement for the groups, targets and packages
// instead of an addition to them.
bool HeartbeatMonitor::importRegistry(const std::filesystem::path& file, bool deleteSubtrees) {
  std::error_code ec;
  // Kept for the operator, and renamed so that it is not tried again.
  auto reject = [&](const platform::Status& why) {
    // The suffix goes after the whole name, as in corvane_svc.reg.rejected. The rename replaces a
    // file kept under that name from an earlier refusal.
    const std::filesystem::path rejected = file.string() + kRejectedSuffix;
    std::filesystem::rename(file, rejected, ec);
    LogDebug(0,
             ec ? "ImportRegistry: the file was not imported, and stays where it is, as it could "
                  "not be renamed to " +
                      rejected.string() + " (" + ec.message() + ")"
                : "ImportRegistry: the file was not imported and is kept as " + rejected.string(),
             why.toString());
    return false;
  };
  // A file left in place is read again: say why it stays.
  auto removeRead = [&] {
    // remove() also returns false, without an error, when the file is already gone; nothing is
    // logged then.
    if (!std::filesystem::remove(file, ec) && ec) {
      LogDebug(0, "ImportRegistry: the file could not be removed and is read again",
               file.string() + ": " + ec.message());
    }
  };
  // O_NOFOLLOW makes the open fail with ELOOP on a link instead of reading its target, and
  // O_NONBLOCK keeps a FIFO from holding the thread until a writer comes. Type and size are then
  // taken from the descriptor, so they belong to the file that is read even if the name passes to
  // another one meanwhile.
  platform::FileDescriptor in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in && errno == ELOOP) {
    logRefusedLink("ImportRegistry", file);
    return false;
  }
  struct stat info {};
  if (!in || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uintmax_t>(info.st_size) <= kEmptyFileSize) {
    LogDebug(0, "ImportRegistry: Empty file found", file.string());
    removeRead();
    return true;
  }
  // A file of exactly 16777216 bytes still passes. The same limit goes to readBounded(), because a
  // writer may add to the file after fstat().
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxDropFileSize) {
    return reject(platform::Status::error(
        platform::win32::kInvalidData, file.string() + ": " + std::to_string(info.st_size) +
                                           " bytes, more than the " +
                                           std::to_string(kMaxDropFileSize) + " a file may hold"));
  }
  auto bytes = readBounded(in.get(), static_cast<std::uintmax_t>(info.st_size), kMaxDropFileSize);
  in.reset();
  if (!bytes) {
    return reject(platform::Status::error(bytes.status().code(),
                                          file.string() + ": " + bytes.status().message()));
  }
  platform::registry::Registry store(brellix::paths::registryStoreFolder());
  auto machine = store.hive(platform::registry::Root::LocalMachine);
  // Carries the failure of the hive or of the importer, so that both end in the one reject()
  // below.
  platform::Status result = machine ? platform::Status::ok() : machine.status();
  if (machine) {
    platform::registry::ImportTargets targets;
    targets.machine = *machine;
    platform::registry::ImportOptions importOptions;
    importOptions.allowedKey = kAllowedKey;
    // These three subtrees are named for deletion ahead of the import. A file without groups would
    // then leave none behind, which is why checkDropFileKeys is set in this case alone.
    if (deleteSubtrees) {
      importOptions.deleteFirst = {"Software\\brellix\\Corvane\\Filtergroups",
                                   "Software\\brellix\\Corvane\\Targets",
                                   "Software\\brellix\\Corvane\\Packages"};
      importOptions.checkKeys = checkDropFileKeys;
    }
    auto imported = platform::registry::importRegData(*bytes, targets, importOptions);
    if (!imported) {
      result = platform::Status::error(imported.status().code(),
                                       file.string() + ": " + imported.status().message());
    }
  }
  if (!result) return reject(result);
  // The file goes after the import has succeeded. A process that ends before this point leaves it
  // in place, to be imported again after the next start.
  removeRead();
  return true;
}

// Decides on the watcher thread whether the drop file may be taken, imports it and reloads. What
// is refused before the import gets a log line and stays in the folder. An empty file passes as
// handled, so it still leads to a reload of the stored configuration.
void HeartbeatMonitor::handleDropFile() {
  const std::filesystem::path folder = brellix::paths::productFolder();
  const std::filesystem::path drop = folder / kDropFile;
  struct stat info {};
  // The name may be gone again by the time its event is handled, which is no error. lstat() looks
  // at a link itself, so the link test below can see it.
  if (::lstat(drop.c_str(), &info) != 0) return;
  if (S_ISLNK(info.st_mode)) {
    logRefusedLink("ThreadMonitorRegistry", drop);
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    LogDebug(0, "ThreadMonitorRegistry: the drop file is not a regular file", drop.string());
    return;
  }
  // Judges the folder rather than the file: the process's effective user must own it, and neither
  // group nor others may write to it. Mode 0755 passes, 0775 is refused.
  struct stat folderInfo {};
  if (::stat(folder.c_str(), &folderInfo) != 0) {
    LogDebug(0, "ThreadMonitorRegistry", errnoText("stat " + folder.string()));
    return;
  }
  // Whoever may write the folder may change the whole configuration through it.
  if (folderInfo.st_uid != ::geteuid() || (folderInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    LogDebug(0, "ThreadMonitorRegistry: drop files are refused",
             folder.string() + " must belong to uid " + std::to_string(::geteuid()) +
                 " and must not be writable by its group or others");
    return;
  }
  LogDebug(3, "ThreadMonitorRegistry: Found update file");
  if (!importRegistry(drop, true)) return;
  LogDebug(3, "ThreadMonitorRegistry: New configuration imported, reloading ...");
  LogDebug(2, "Configuration changed!");
  // Set before the wait for cycleLock_, which a running cycle may hold for a long time. While it
  // is set, timerTick() asks for no new cycle.
  configurationReloading_ = true;
  {
    std::scoped_lock lock(cycleLock_);
    // If the read fails, the host list is left alone too, so it goes on matching the configuration
    // that stays in use.
    if (configurationRead(true)) {
      LogDebug(1, "ThreadMonitorRegistry: ConfigurationRead done");
      initComputers();
      LogDebug(1, "ThreadMonitorRegistry: ConfigurationInitComputers done");
    }
  }
  configurationReloading_ = false;
}

// The outer loop sets up the folder watch and the inner one waits on it. A failed poll() leaves
// the inner loop, and a new watch is made; a stop ends both. A file that arrived while no watch
// existed is found by the lstat() between the loops.
void HeartbeatMonitor::threadMonitorRegistry(std::stop_token stop) {
  LogDebug(1, "ThreadStart: ThreadMonitorRegistry");
  const std::filesystem::path folder = brellix::paths::productFolder();
  const std::filesystem::path drop = folder / kDropFile;
  while (!stop.stop_requested() && !*stopRequested_) {
    // The descriptor does not block, so the loop that drains the events ends with a failed read
    // once nothing is left, instead of waiting there.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 ||
        ::inotify_add_watch(watch, folder.c_str(),
                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE) < 0) {
      LogDebug(3, "ThreadMonitorRegistry: Unable to monitor the product folder, I will keep trying",
               errnoText("inotify " + folder.string()));
      if (watch >= 0) ::close(watch);
      // A pause of ten seconds that the stop token can cut short. The mutex and the condition
      // variable are local because nothing else notifies them.
      std::mutex mutex;
      std::unique_lock lock(mutex);
      std::condition_variable_any().wait_for(lock, stop, std::chrono::seconds(10),
                                             [] { return false; });
      continue;
    }
    // A file written in place is taken once it stayed the same for the settle time after its
    // writer closed it, so that a file written in several steps is taken whole; a file renamed
    // or moved in is complete and taken at once.
    struct Settling {
      struct stat seen {};
      std::chrono::steady_clock::time_point since;
    };
    std::optional<Settling> settling;
    // Begins a new settle period from the file's present state, or ends the current one if the
    // file is gone.
    auto settle = [&] {
      Settling next;
      next.since = std::chrono::steady_clock::now();
      if (::lstat(drop.c_str(), &next.seen) == 0) {
        settling = next;
        ++dropFileSettles_;
      } else {
        settling.reset();
      }
    };
    // A file replaced under the same name shows by its inode, a rewritten one by its size or its
    // modification time down to the nanosecond.
    auto isUnchanged = [](const struct stat& a, const struct stat& b) {
      return a.st_ino == b.st_ino && a.st_size == b.st_size &&
             a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
    };
    // A file dropped before the watch began, perhaps still being written.
    struct stat found {};
    if (::lstat(drop.c_str(), &found) == 0) {
      // Links and other special files need no settling: handleDropFile() logs at once why they
      // stay.
      if (S_ISREG(found.st_mode)) {
        settle();
      } else {
        handleDropFile();
      }
    }
    while (!stop.stop_requested() && !*stopRequested_) {
      // Without a wake event the wait is bounded, so that a stop is still seen.
      int timeout = wake_ ? -1 : 1000;
      if (settling) {
        // Limits the wait to what is left of the settle period, rounded up so that poll() does not
        // return a fraction of a millisecond early. Half a second into the period 1500 ms are
        // left: with a wake event poll() waits those, without one it waits 1000. A period already
        // over gives 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            settling->since + kDropFileSettleTime - std::chrono::steady_clock::now());
        const int leftMs = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        timeout = timeout < 0 ? leftMs : std::min(timeout, leftMs);
      }
      // poll() ignores an entry with a negative descriptor, so the second slot can stay when there
      // is no wake event.
      struct pollfd fds[2] = {{watch, POLLIN, 0}, {wake_ ? wake_->descriptor() : -1, POLLIN, 0}};
      if (::poll(fds, 2, timeout) < 0) {
        if (errno == EINTR) continue;
        LogDebug(0, "ThreadMonitorRegistry", errnoText("poll"));
        break;
      }
      if ((fds[1].revents & POLLIN) != 0) break;
      alignas(struct inotify_event) char buffer[4096];
      // Gathered over the whole batch of pending events and acted on once afterwards, so a burst
      // of writes leads to one decision.
      bool isMovedIn = false;
      bool isClosed = false;
      bool isCreated = false;
      for (;;) {
        const ssize_t got = ::read(watch, buffer, sizeof(buffer));
        if (got <= 0) break;
        // Records differ in length: each has the fixed part followed by `len` bytes of padded
        // name. Stepping by the fixed size alone would land inside a name. A record with `len` 0
        // carries no name and is passed over.
        for (char* at = buffer; at < buffer + got;) {
          const auto* event = reinterpret_cast<const struct inotify_event*>(at);
          if (event->len > 0 && std::strcmp(event->name, kDropFile) == 0) {
            isMovedIn = isMovedIn || (event->mask & IN_MOVED_TO) != 0;
            isClosed = isClosed || (event->mask & IN_CLOSE_WRITE) != 0;
            isCreated = isCreated || (event->mask & IN_CREATE) != 0;
          }
          at += sizeof(struct inotify_event) + event->len;
        }
      }
      // A move wins over a close in the same batch: the file is handled now, and a settle period
      // still running for an earlier one is dropped.
      if (isMovedIn) {
        settling.reset();
        handleDropFile();
        continue;
      }
      // Each close starts the period anew, so a writer that reopens the file every second puts the
      // import off until two quiet seconds have passed.
      if (isClosed) {
        settle();
        continue;
      }
      // A link made in place is never closed after writing: say at once why it stays.
      struct stat created {};
      if (isCreated && ::lstat(drop.c_str(), &created) == 0 && S_ISLNK(created.st_mode)) {
        handleDropFile();
      }
      if (settling && std::chrono::steady_clock::now() >= settling->since + kDropFileSettleTime) {
        // Copied first, because settle() overwrites the stored state with the present one and
        // starts a new period. An unchanged file is then taken, a changed one waits through the
        // new period, and one that has vanished leaves `settling` empty.
        const struct stat seen = settling->seen;
        settle();
        if (settling && isUnchanged(seen, settling->seen)) {
          settling.reset();
          handleDropFile();
        }
      }
    }
    ::close(watch);
  }
  LogDebug(0, "ThreadEnd: ThreadMonitorRegistry");
}

// The event is a flag, not a counter: several ticks during one long cycle lead to a single further
// cycle.
void HeartbeatMonitor::signalMainEvent() {
  std::scoped_lock lock(eventMutex_);
  isMainEventSet_ = true;
  eventChanged_.notify_all();
}

// False means that a stop ended the wait, even if the event is set at the same moment.
bool HeartbeatMonitor::waitForMainEvent() {
  std::unique_lock lock(eventMutex_);
  eventChanged_.wait(lock, [&] { return isMainEventSet_ || *stopRequested_; });
  return !*stopRequested_;
}

// Sets the flag before it wakes anything, so that each woken wait finds it set. It waits for no
// thread to end; that is left to shutdown(). The watcher needs the extra wake event because a stop
// token cannot interrupt its poll().
void HeartbeatMonitor::requestStop() {
  *stopRequested_ = true;
  stopSource_.request_stop();
  {
    // The flag was set outside this mutex. Taking the mutex before the notification means that a
    // waiter which has just tested its condition is asleep by then, so the wake-up is not lost.
    std::scoped_lock lock(eventMutex_);
    eventChanged_.notify_all();
  }
  timer_.request_stop();
  registryWatcher_.request_stop();
  if (mail_) mail_->requestStop();
  if (wake_) wake_->signal();
}

// Needs requestStop() beforehand, as the joins return once the two threads have seen the request.
// A second call does nothing.
void HeartbeatMonitor::shutdown() {
  if (isShutDown_) return;
  isShutDown_ = true;
  // Everything that uses the shared state ends before any of it goes.
  if (timer_.joinable()) timer_.join();
  if (registryWatcher_.joinable()) registryWatcher_.join();
  // Alert mails are notices of the monitored state, not records kept for anyone: what was not
  // sent is said.
  if (const std::size_t unsent = mail_ ? mail_->pending() : 0; unsent > 0) {
    LogDebugNumber(1, "HeartbeatMonitor: alert mails not sent before the stop",
                   static_cast<std::int64_t>(unsent));
  }
  mail_.reset();
  // run() stops the workers on leaving its main loop; this call covers a stop that comes before or
  // without that loop.
  if (dispatcher_) dispatcher_->stopThreads();
  dispatcher_.reset();
  // DisconnectAllIPC: the kept sessions to the monitored machines.
  agents_->disconnectAll();
  statusFile_->close();
  hosts_->clear();
  LogDebug(0, "Freed temp computer storage");
  // Swapped out under the lock and let go after it, so that freeing a large configuration does not
  // hold up configuration(). If someone else still holds it, it lives on until they release it.
  std::shared_ptr<const CCorvaneRead> purged;
  {
    std::scoped_lock lock(configurationMutex_);
    purged.swap(configuration_);
  }
  if (purged) {
    purged.reset();
    LogDebug(0, "Purged configuration");
  }
  // Given up after the status file is closed and the shared state released, so another monitor
  // cannot take over the machine root while this one is still ending.
  instanceLock_.reset();
  // The manager keeps a service's last status after it ended. A start that failed has said why.
  if (hasStarted_ && options_.reportStatus) options_.reportStatus("Stopped");
}

// Holds run() back while the machine has just booted. It returns at once if
// heartbeat_skip_boot_delay is 1, if the uptime is zero or negative, or if the delay has already
// passed.
void HeartbeatMonitor::waitForBootDelay() {
  CRegistry registry;
  std::uint32_t skip = 0;
  if (registry.GetDwordValue(brellix::constants::kConfigurationKey, "heartbeat_skip_boot_delay",
                             skip) != 0 &&
      skip == 1) {
    return;
  }
  std::int32_t uptime = options_.uptimeSeconds();
  // At an uptime of 60 seconds the event below reports the remaining 120; at exactly 180 there is
  // no wait.
  if (uptime <= 0 || uptime >= kBootDelaySeconds) return;
  (void)events_->write(kEventBootDelay, kTypeInformation,
                       {std::to_string(kBootDelaySeconds - uptime)});
  status("Waiting for the start-up delay after boot");
  // The uptime is read again each second instead of being counted down, and a reading of zero or
  // less ends the wait too.
  while (uptime > 0 && uptime < kBootDelaySeconds && !*stopRequested_) {
    std::unique_lock lock(eventMutex_);
    // The condition looks at the stop alone, so a timer tick, which notifies the same variable,
    // does not shorten the second.
    eventChanged_.wait_for(lock, std::chrono::seconds(1), [&] { return bool(*stopRequested_); });
    lock.unlock();
    uptime = options_.uptimeSeconds();
  }
}

// The status file is read before the first cycle, so that the hosts can take up what was saved
// earlier. A failure there is logged and monitoring goes on without it.
void HeartbeatMonitor::run() {
  if (!statusFile_->open() || !statusFile_->read(*hosts_)) {
    LogDebug(0, "Unable to read temporary status file, additional alerts might be generated");
  }
  waitForBootDelay();
  if (*stopRequested_) return;
  (void)events_->write(kEventMonitoringStarts, kTypeInformation, {});
  for (;;) {
    {
      // Cleared before the cycle and not after it: a tick that comes during the cycle stays set
      // and leads straight to another one, while an earlier tick is answered by the cycle about to
      // run.
      std::scoped_lock lock(eventMutex_);
      isMainEventSet_ = false;
    }
    if (*stopRequested_) break;
    runCycle();
    if (*stopRequested_) break;
    // Set after a finished cycle and zero until then; mainServiceIsFrozen() measures from this
    // moment.
    lastCycleCompletion_ = options_.steadyClock();
    LogDebug(1, "mainService: Waiting for another event");
    if (!waitForMainEvent()) break;
  }
  if (dispatcher_) dispatcher_->stopThreads();
  hasMainLoopExited_ = true;
  LogDebug(0, "mainService: Exited");
}

// One pass: look at the local agent, queue the hosts, check the routers, let the workers empty the
// queue, then save and report. cycleLock_ is held throughout, so a reload waits for the end and
// the host list keeps matching the configuration in use.
void HeartbeatMonitor::runCycle() {
  LogDebug(2, "mainService: Enter CS");
  std::scoped_lock cycle(cycleLock_);
  const std::int64_t cycleStart = options_.steadyClock();
  // Taken once for the whole cycle. The references below point into this configuration, and
  // `services` keeps it alive.
  auto services = checkServices();
  const CCorvaneRead& configuration = *services->configuration;
  const GlobalSettings& globals = configuration.globals();

  if (globals.hbAlertAgentStopped != 0) {
    LogDebug(2, "mainService: Check CV service status");
    // The two flags limit a stop that lasts ten cycles to one event and one mail. An agent that
    // runs or is starting clears them, so the next stop is reported again.
    const int state = options_.localAgentState();
    using platform::services::State;
    if (state == static_cast<int>(State::Running) ||
        state == static_cast<int>(State::StartPending)) {
      // A mail about the stop that still waits, tried or not, is no longer news.
      if (agentStoppedAlerted_) mail_->withdraw(kAgentStoppedMailKey);
      agentStoppedAlerted_ = false;
      agentStoppedEventWritten_ = false;
    } else if (!agentStoppedAlerted_) {
      if (!agentStoppedEventWritten_) {
        (void)events_->write(kEventLocalAgentStopped, kTypeError, {});
        agentStoppedEventWritten_ = true;
      }
      // One mail per stop, sent and retried on the mail thread, so no server holds the cycle.
      mail_->post(kAgentStoppedMailKey, [send = options_.localAgentStoppedMail,
                                         kept = services->configuration] { return send(*kept); });
      agentStoppedAlerted_ = true;
    }
  }

  LogDebug(2, "mainService: Monitoring Cycle Start");
  // Renewed in each cycle, so settings changed by a reload reach the dispatcher with the next one.
  dispatcher_->configAuto = globals.hbThreadsDynamic != 0;
  dispatcher_->configuredThreadCount = globals.hbThreadsCount;
  dispatcher_->heartbeatInterval = intervalSeconds_;
  dispatcher_->setServices(services);
  routers_->clearRouters();
  std::size_t queued = 0;
  hosts_->withHosts([&](std::vector<MonitoredHost>& list) {
    // Going group by group puts the hosts into the queue in group order, not list order: hosts of
    // groups 1, 0 and 1 are pushed from positions 1, 0 and 2. A group of type 0 queues none.
    for (int g = 0; g < configuration.groupCount() && !*stopRequested_; ++g) {
      const ComputerGroup& group = configuration.group(g);
      if (group.groupType == 0) continue;
      for (std::size_t p = 0; p < list.size(); ++p) {
        MonitoredHost& host = list[p];
        if (host.groupIndex != g) continue;
        // Written before the push, so the queued host carries its place in the list.
        host.listPosition = static_cast<std::int32_t>(p);
        // A host counts as a router if its name equals its group's routerName, ignoring case, or
        // if it has routed addresses. It is queued as an ordinary host as well.
        if ((!group.routerName.empty() &&
             brellix::toLowerCopy(group.routerName) == brellix::toLowerCopy(host.name)) ||
            !host.routedAddresses.empty()) {
          routers_->addRouter(host);
        }
        queue_->push(host);
        ++queued;
      }
    }
  });
  // The routers are checked on this thread with a worker state of their own, before a worker
  // starts on the queue.
  WorkerState routerWorker;
  routers_->checkRouters(
      [&](MonitoredHost& router) { return CheckHostStatus(*services, routerWorker, router, true); },
      *stopRequested_);
  LogDebugNumber(2, "mainService: We have hosts to check", static_cast<std::int64_t>(queued));
  status("Checking " + std::to_string(queued) + " hosts");

  // The workers serve this one cycle. They are stopped before the leftover queue is counted and
  // emptied, so none takes a host from it in between.
  dispatcher_->startThreads();
  (void)dispatcher_->waitUntilCompleteAndAdjustThreads();
  dispatcher_->stopThreads();
  std::size_t unchecked = 0;
  {
    // Hosts a stop (or workers that could not start) left in the queue are not checked in this
    // cycle.
    std::scoped_lock lock(queue_->mutex);
    unchecked = queue_->hosts.size();
    queue_->hosts.clear();
  }
  if (unchecked > 0) {
    LogDebugNumber(0, "mainService: hosts not checked in this cycle",
                   static_cast<std::int64_t>(unchecked));
  }
  // A refresh's walks (60-KB values, tables cut at their request limit) are freed by now, among
  // what the hosts keep; the pages they held go back before the next cycle.
  platform::releaseFreedMemory();
  LogDebugNumber(1, "mainService: Host check done, duration:",
                 dispatcher_->cycleEnd() - dispatcher_->cycleStart());
  if (statusFile_->update("all", *hosts_, configuration, true)) {
    LogDebug(1, "mainService: Wrote temp status file");
  } else {
    LogDebug(1, "mainService: Unable to write to temporary status file");
  }
  cycleCount_.fetch_add(1);
  LogDebug(2, "mainService: Monitoring Cycle End");
  LogDebugNumber(3, "mainService: Scan Duration", options_.steadyClock() - cycleStart);
  std::string refusedPing;
  {
    std::scoped_lock lock(pingRefusal_->mutex);
    // Swapping with an empty string also clears the stored reason, so the next cycle does not
    // report an old refusal.
    refusedPing.swap(pingRefusal_->reason);
  }
  std::string running = "Running: " + std::to_string(queued) + " hosts checked in the last cycle";
  // Turns into "; and " once something was added, so both notes give "Running: 12 hosts checked in
  // the last cycle; but ...; and no ping could start: ...".
  std::string_view joiner = "; but ";
  if (!recordsWaiting_.empty()) {
    running += joiner;
    running += recordsWaiting_;
    joiner = "; and ";
  }
  // Every ping check failed alike: the console and the service's status say why, not only
  // each host's event.
  if (!refusedPing.empty()) {
    running += joiner;
    running += "no ping could start: " + refusedPing;
  }
  status(running);
}

// Compares the time since the last finished cycle with a limit that depends on the interval.
// Before a first cycle has finished the answer is false, so a first cycle that hangs is not
// noticed here.
bool HeartbeatMonitor::mainServiceIsFrozen(std::int64_t now) const {
  const std::int64_t last = lastCycleCompletion_;
  if (last == 0) return false;
  // Subtracts the low 32 bits without sign, which stays right across their wrap: from 4294967290
  // to 4294967300 gives 10.
  const auto diff =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(last));
  LogDebugNumber(3, "mainServiceIsFrozen: timeDiff since last completion", diff);
  const std::int32_t interval = intervalSeconds_;
  // An interval of 600 allows 1800 seconds, and exactly 1800 is not yet frozen. Intervals of 300
  // or less share the fixed limit of 900, which is three times 300.
  if (interval > 300) {
    if (diff > 3 * interval) {
      LogDebugNumber(1,
                     "mainServiceIsFrozen: It has been more than 3 x the HB interval, restarting "
                     "HB service",
                     3 * interval);
      return true;
    }
    return false;
  }
  if (diff > 900) {
    LogDebug(1,
             "mainServiceIsFrozen: It has been more than 900 seconds since last heartbeat check "
             "was complete, restarting HB service");
    return true;
  }
  return false;
}

// Tells whether the dispatcher has passed its own expected completion time. Zero means that none
// is set and gives false; a nonzero expectedCompletionForTest_ takes its place.
bool HeartbeatMonitor::threadsAreStalled(std::int64_t now) const {
  std::int64_t expected = expectedCompletionForTest_;
  if (expected == 0 && dispatcher_) expected = dispatcher_->expectedCompletion();
  if (expected == 0 || now <= expected) return false;
  // `expected` belongs to the steady clock, so the log line moves it to options_.clock: with now
  // 1000, expected 940 and a clock of 5000 it shows 4940.
  LogDebugNumber(1, "threadsAreStalled: Expected completion time",
                 options_.clock() - (now - expected));
  return true;
}

void HeartbeatMonitor::restartService() {
  // One restart per hang: the restart ends this process, and a second request would only race
  // it.
  if (isRestartRequested_.exchange(true)) return;
  LogDebug(1, "Restarting heartbeat service due to an unrecoverable error");
  (void)events_->write(kEventSelfRestart, kTypeError, {});
  // Without a callback the hang is logged and recorded, and nothing more happens here. The flag
  // stays set, so later ticks do not repeat the event.
  if (options_.restartService) options_.restartService();
}

// Asks for the next cycle, then looks for a hang. The hang tests run during a reload too, when the
// request for a cycle is left out.
void HeartbeatMonitor::timerTick() {
  LogDebug(3, "ThreadTimer: Wake Up!");
  if (configurationReloading_) {
    LogDebug(1, "ThreadTimer", "Configuration update in progress, skipping monitoring iteration");
  } else {
    signalMainEvent();
  }
  const std::int64_t now = options_.steadyClock();
  if (mainServiceIsFrozen(now) || threadsAreStalled(now)) restartService();
}

// Waits on its own condition variable with the stop token, so the request to timer_ in
// requestStop() ends even a long interval at once.
void HeartbeatMonitor::threadTimer(std::stop_token stop) {
  LogDebug(3, "ThreadTimer: Ready");
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested() && !*stopRequested_) {
    // A copy: a reload may replace the configuration at any time.
    const std::int32_t interval = intervalSeconds_;
    LogDebugNumber(3, "Timer", interval);
    std::unique_lock lock(mutex);
    if (wake.wait_for(lock, stop, std::chrono::seconds(interval), [] { return false; })) break;
    // wait_for() returns its condition, which is false here after a time-out and after a stop
    // alike, so the token is asked which of the two it was. Without this test a stop would still
    // cause one more tick.
    if (stop.stop_requested()) break;
    lock.unlock();
    timerTick();
  }
  LogDebug(3, "ThreadTimer: End");
}

}  // namespace brellix::corvane::heartbeat
