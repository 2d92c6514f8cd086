#include "servicecore/daemon_implementation.h"

#include <unistd.h>

#include <QString>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "foundation/paths.h"
#include "foundation/registry_key.h"
#include "foundation/registry_store.h"
#include "platform/eventlog/event_source.h"
#include "platform/registry/registry.h"
#include "platform/services/event_access.h"
#include "platform/services/service_reader.h"
#include "servicecore/configuration_network_services.h"
#include "servicecore/file_based_xml_buffer.h"
#include "servicecore/logging.h"
#include "servicecore/logging_file.h"
#include "servicecore/network_services_constants.h"
#include "servicecore/network_services_event_source.h"
#include "servicecore/network_services_timing.h"
#include "servicecore/queue_manager.h"
#include "servicecore/text_utilities.h"

namespace brellix::daemon {
namespace {

constexpr char kServiceName[] = "CorvaneNetworkServices";
constexpr char kExecutableName[] = "corvane_network_svc.exe";
constexpr char kProgramName[] = "corvane_network_svc";
constexpr char kRoutine[] = "brellix::daemon::DaemonImplementation::startupRoutine";
constexpr std::uint32_t kEventServiceStopped = 115;
constexpr std::int32_t kTextLogSizeLimitMegabytes = 50;
constexpr std::chrono::milliseconds kThreadCountPoll{500};

// The path of this program, for the event source's message files.
std::wstring executablePath() {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::wstring() : QString::fromStdString(path.string()).toStdWString();
}

}  // namespace

void ListenerControl::requestStop() {
  {
    std::scoped_lock lock(mutex_);
    stopRequested = true;
  }
  changed_.notify_all();
}

bool ListenerControl::waitForStop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return stopRequested.load(); });
}

void ListenerControl::markReady() {
  {
    std::scoped_lock lock(mutex_);
    ready = true;
  }
  changed_.notify_all();
}

bool ListenerControl::waitUntilReady(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline,
                             [this] { return ready.load() || !running.load() || stopRequested; });
}

DaemonImplementation::DaemonImplementation(logging::LoggingFile& textLog, ListenerRoutines routines)
    : DaemonWrapperPlatform(kServiceName, kExecutableName, kProgramName),
      textLog_(textLog),
      routines_(std::move(routines)) {
  for (auto& control : controls_) control = std::make_shared<ListenerControl>();
}

DaemonImplementation::~DaemonImplementation() { (void)cleanupAll(); }  // it logs what it lost

void DaemonImplementation::log(const char* component, std::int32_t level,
                               const std::string& text) const {
  textLog_.log(component, level, text);
}

std::shared_ptr<corvane::configuration::ConfigurationCorvaneNetworkServices>
DaemonImplementation::configuration() const {
  std::scoped_lock lock(objectsMutex_);
  return configuration_;
}

std::shared_ptr<corvane::QueueManager> DaemonImplementation::queueManager() const {
  std::scoped_lock lock(objectsMutex_);
  return queueManager_;
}

void DaemonImplementation::setOutputs(bool isFileOutput, bool isConsoleOutput) {
  isFileOutput_ = isFileOutput;
  isConsoleOutput_ = isConsoleOutput;
}

int DaemonImplementation::runMain(int argc, char** argv) {
  const bool isService = isServiceMode(argc, argv);
  setRunAsService(isService);
  setOutputs(true, !isService);
  if (!isService && !installConsoleControlHandler()) {
    std::fprintf(stderr, "%s\n", errorText().c_str());
    return 1;
  }
  log("main", 1, "Start service now");
  const bool isStarted = start();
  log("main", 1, "Service should be started now");
  if (isStarted) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return isReadyToExit_.load(); });
  }
  log("main", 5, "Stopping, destroying all global objects now");
  const int recordsStatus = cleanupAll();
  if (const std::string refusal = startRefusal(); !refusal.empty()) {
    std::fprintf(stderr, "%s: %s\n", kServiceName, refusal.c_str());
    return kExitNotStarted;
  }
  if (!isStarted) {
    std::fprintf(stderr, "%s: %s\n", kServiceName, errorText().c_str());
    return kExitNotStarted;
  }
  return recordsStatus;
}

bool DaemonImplementation::initAll() {
  registerEventSource();
  initLogFile(QString());
  log("initAll", 1, "start");
  startQueueManager();
  initReadConfiguration();
  textLog_.setMaximumLevel(configuration_->getDebugLevel());
  log("initAll", 1, "end");
  return true;
}

void DaemonImplementation::applyChangedDebugLevel() {
  const std::int32_t level = configuration_->getDebugLevel();
  const std::int32_t previous = textLog_.maximumLevel();
  if (level == previous) return;
  // Said at level 1, before a lower level takes effect and after a higher one does, so that the
  // line is in the log either way.
  const std::string line = "The text log's level (debuglevel_ns) is now " + std::to_string(level) +
                           ", was " + std::to_string(previous);
  if (level < previous) log("applyChangedDebugLevel", 1, line);
  textLog_.setMaximumLevel(level);
  if (level > previous) log("applyChangedDebugLevel", 1, line);
}

void DaemonImplementation::registerEventSource() {
  logging::Logging writer(corvane::eventSourceName());
  if (!writer.isSourceRegistered()) {
    const std::wstring path = executablePath();
    // A failed registration leaves the records readable by number only; the service starts.
    (void)writer.registerSource(path, path);
  }
}

bool DaemonImplementation::initLogFile(const QString& header) {
  textLog_.setConsoleOutput(isConsoleOutput_);
  textLog_.setFileOutput(isFileOutput_);
  textLog_.enableDefaultOutput();
  textLog_.setMaximumLevel(5);
  if (isFileOutput_) {
    textLog_.setSizeLimit(kTextLogSizeLimitMegabytes);
    textLog_.setLogFile(constants::kTextLogBasePath);
  }
  textLog_.setHeader(header);
  textLog_.writer().start();
  textLog_.logSessionStart();
  return true;
}

void DaemonImplementation::startQueueManager() {
  log("main", 3, "Start queue manager");
  auto queueManager = std::make_shared<corvane::QueueManager>();
  queueManager->setFileLogger(&textLog_);
  corvane::FileBasedXmlBufferNetworkServices& buffer = queueManager->buffer();
  buffer.setBackupFolder(QString::fromStdString(paths::productTempFolder().string()));
  buffer.setBaseName(QString::fromLatin1(constants::kBufferFileBaseName));
  buffer.setLogFolder(QString::fromStdString(paths::eventLogStoreFolder().string()));
  if (buffer.verifyBackupDirectory()) {
    // Items left in buffer files by an earlier run wait there until their outputs start.
    buffer.wakeMonitor();
  }
  std::scoped_lock lock(objectsMutex_);
  queueManager_ = std::move(queueManager);
}

bool DaemonImplementation::initReadConfiguration() {
  std::shared_ptr<DataNode> root;
  try {
    root = RegistryKey().getNode(QString::fromLatin1(constants::kConfigurationKey));
  } catch (const std::exception& e) {
    log("initReadConfiguration", 1, std::string("Unable to open main registry key: ") + e.what());
  }
  std::shared_ptr<corvane::configuration::ConfigurationCorvaneNetworkServices> configuration;
  try {
    configuration = std::make_shared<corvane::configuration::ConfigurationCorvaneNetworkServices>(
        &textLog_, root);
  } catch (const std::exception& e) {
    log("initReadConfiguration", 1, std::string("Unable to read the configuration: ") + e.what());
    configuration = std::make_shared<corvane::configuration::ConfigurationCorvaneNetworkServices>(
        &textLog_, nullptr);
  }
  configuration->readSettings();
  std::scoped_lock lock(objectsMutex_);
  configuration_ = std::move(configuration);
  return true;
}

bool DaemonImplementation::hasWork(Listener listener) const {
  switch (listener) {
    case kSyslog:
      return corvane::configuration::hasSyslogDaemonWork(*configuration_);
    case kSnmp:
      return corvane::configuration::hasSnmpDaemonWork(*configuration_);
    case kArp:
      return corvane::configuration::hasArpDaemonWork(*configuration_);
  }
  return false;
}

std::string DaemonImplementation::configurationKeyRemedy(std::uint32_t code) const {
  if (code != platform::win32::kAccessDenied) {
    return "import a configuration with cvreg import, then start the service again";
  }
  // The key is there, but kept from this account: a service needs root's mark to read it.
  if (isRunAsService() && ::geteuid() != 0) {
    return platform::services::protectedKeysRemedyFor(paths::corvaneRoot(), serviceName());
  }
  return "run it as root, or as a member of the group that reads the protected keys";
}

std::string DaemonImplementation::idleReason() const {
  if (hasWork(kSyslog) || hasWork(kSnmp) || hasWork(kArp)) return {};
  const std::string key = std::string("HKLM\\") + constants::kConfigurationKey;
  auto opened = openRegistryKey(RegistryRoot::LocalMachine, constants::kConfigurationKey,
                                registry_access::kRead);
  if (!opened) {
    return "its configuration key " + key + " cannot be read (" + opened.status().toString() +
           "); " + configurationKeyRemedy(opened.status().code());
  }
  return "no receiver has work in its configuration under " + key +
         " (the syslog daemon, the trap receiver and the ARP monitor are each off, or lack an "
         "authorised network, an output or a value the text log names)";
}

void DaemonImplementation::startListener(Listener listener) {
  const ListenerRoutine& routine = listener == kSyslog ? routines_.syslog
                                   : listener == kSnmp ? routines_.snmp
                                                       : routines_.arp;
  std::shared_ptr<ListenerControl> control = controls_[listener];
  if (threads_[listener].joinable()) threads_[listener].join();
  control->stopRequested = false;
  control->exited = false;
  control->ready = false;
  control->running = true;
  // Counted before the thread exists, so that a shutdown that starts now waits for it.
  incrementThreadCount();
  // A stop requested while the flags were set must not be lost.
  if (isStopRequested()) control->requestStop();
  ListenerContext context{control, configuration_, queueManager_, &textLog_};
  try {
    threads_[listener] = std::thread([this, routine, context] {
      try {
        if (routine) routine(context);
      } catch (const std::exception& e) {
        log("mainServiceRoutine", 1, std::string("A listener ended by an exception: ") + e.what());
      }
      context.control->exited = true;
      context.control->running = false;
      context.control->markReady();  // an ended listener is not waited for
      decrementThreadCount();
      {
        // The waiters test the count under this lock: taking it orders the notification.
        std::scoped_lock lock(mutex_);
      }
      changed_.notify_all();
    });
  } catch (const std::system_error& e) {
    log("mainServiceRoutine", 1, std::string("Unable to start a listener: ") + e.what());
    control->running = false;
    control->markReady();
    decrementThreadCount();
  }
}

void DaemonImplementation::waitForListenersReady() {
  const auto deadline = std::chrono::steady_clock::now() + kListenersReadyWait;
  static constexpr const char* kNames[] = {"syslog", "SNMP trap", "ARP"};
  for (Listener listener : {kSyslog, kSnmp, kArp}) {
    if (!controls_[listener]->waitUntilReady(deadline)) {
      log(kRoutine, 1,
          std::string("The ") + kNames[listener] + " listener has not opened its sockets within " +
              std::to_string(kListenersReadyWait.count()) +
              " s; the service reports itself running all the same");
    }
  }
}

void DaemonImplementation::toggle(Listener listener, bool isLogged) {
  static constexpr const char* kComponents[] = {"toggleSyslogDaemon", "toggleSnmpDaemon",
                                                "toggleArpDaemon"};
  const char* component = kComponents[listener];
  const bool isWork = hasWork(listener);
  const bool isRunning = controls_[listener]->running;
  if (!isWork && isRunning) {
    if (isLogged)
      log(component, 3, "Daemon has no work to do but is still active, request shut down");
    controls_[listener]->requestStop();
  } else if (isWork && !isRunning) {
    if (isStopRequested()) return;
    log(component, 3, "Daemon has work to do but is inactive, starting now");
    startListener(listener);
  } else if (isLogged) {
    log(component, 3,
        isWork ? "Daemon already active, nothing to do"
               : "Daemon not active and nobody wants it active");
  }
}

void DaemonImplementation::toggleSyslogDaemon() { toggle(kSyslog, true); }
void DaemonImplementation::toggleSnmpDaemon() { toggle(kSnmp, true); }
void DaemonImplementation::toggleArpDaemon() { toggle(kArp, true); }

std::string DaemonImplementation::recordsRefusal(std::string& waiting) const {
  const std::string source = constants::kEventSourceName;
  platform::registry::Registry registry(paths::registryStoreFolder());
  const std::string logName = platform::eventlog::findSourceLog(registry, source);
  const platform::Status eventLog = platform::services::checkEventAccess(
      paths::eventLogStoreFolder(), logName, source, isRunAsService() ? serviceName() : "");
  if (eventLog) return {};
  auto queueManager = this->queueManager();
  const platform::Status buffer =
      queueManager ? queueManager->buffer().openBackupDirectory()
                   : platform::Status::error(platform::win32::kInvalidHandle, "no queue manager");
  if (buffer) {
    const std::string line = eventLog.message() +
                             "; received records wait in the buffer files of " +
                             paths::productTempFolder().string() + " until it can be written";
    log(kRoutine, 1, line);
    std::fprintf(stderr, "%s: %s\n", kServiceName, line.c_str());
    waiting = "what it receives waits in the buffer files of " +
              paths::productTempFolder().string() +
              ", as the event log refuses it: " + eventLog.message();
    return {};
  }
  return "cannot keep what it would receive, so it does not start: " + eventLog.message() +
         "; and no buffer file can be kept: " + buffer.toString();
}

std::string DaemonImplementation::textLogProblem() const {
  const std::string refusal = textLog_.fileRefusal();
  if (refusal.empty()) return {};
  return "it keeps no text log: " + refusal +
         paths::missingFolderStep(
             {{std::filesystem::path(textLog_.currentFile()).parent_path(), 0755}});
}

std::string DaemonImplementation::bufferFolderProblem() const {
  auto queueManager = this->queueManager();
  if (!queueManager) return {};
  const platform::Status opened = queueManager->buffer().openBackupDirectory();
  if (opened) return {};
  return "its records have nowhere to wait while the event log refuses them: " + opened.toString() +
         paths::missingFolderStep({{paths::productTempFolder(), 0755}});
}

void DaemonImplementation::startupRoutine() {
  initAll();
  // A service that could keep nothing it receives must not take it: it ends before its
  // listeners open, with the reason where the manager shows it.
  // Why received records wait in buffer files for this whole run (the manager reads a service's
  // sources at its start): said in the status beside why it receives nothing.
  std::string waiting;
  if (const std::string refusal = recordsRefusal(waiting); !refusal.empty()) {
    log(kRoutine, 1, refusal);
    refuseStart(refusal);
    setMainRoutineStopped();
    {
      std::scoped_lock lock(mutex_);
      isReadyToExit_ = true;
    }
    changed_.notify_all();
    return;
  }
  for (auto& control : controls_) {
    control->stopRequested = false;
    control->exited = false;
  }
  log("mainServiceRoutine", 4, "start");
  bool isFirstPass = true;
  std::string saidIdle;  // why the service receives nothing, as last said; empty while it does
  // Said with its status for the whole run: the folders are looked at once, at the start. Where
  // its records wait in buffer files already, the folder is there.
  const std::string noBufferFolder = waiting.empty() ? bufferFolderProblem() : std::string();
  const std::string noTextLog = textLogProblem();
  const ReceiverId subscriber = configuration_->createSubscriber();
  while (!isStopRequested()) {
    const bool isAcknowledged = configuration_->changeRecord().isCompletedBy(subscriber);
    if (isFirstPass || (!isAcknowledged && configuration_->isConfigurationReady())) {
      const auto readAt = configuration_->readThrough();
      log(kRoutine, 3, "Configuration changed, toggle daemons");
      // Also on the first pass: a change the poll read before this loop began is applied here.
      applyChangedDebugLevel();
      toggleSyslogDaemon();
      toggleSnmpDaemon();
      toggleArpDaemon();
      (void)configuration_->acknowledgeConfiguration(subscriber, readAt);
      // The loop goes on without work: a later configuration may give a listener work again.
      // Meanwhile the operator learns, where the service manager shows its state, that it
      // runs without receiving anything, and why.
      const std::string idle = idleReason();
      std::string statusText = !idle.empty()      ? "Running, but it receives nothing: " + idle
                               : !waiting.empty() ? "Running, but " + waiting
                                                  : std::string();
      for (const std::string& problem : {noBufferFolder, noTextLog}) {
        if (problem.empty()) continue;
        statusText += statusText.empty() ? "Running, but " + problem : "; and " + problem;
      }
      if (idle != saidIdle) {
        const std::string line = idle.empty() ? "Running: a receiver has work again" : statusText;
        log(kRoutine, 1, line);
        std::fprintf(stderr, "%s: %s\n", kServiceName, line.c_str());
        if (!isFirstPass) updateRunningStatus(statusText);
        saidIdle = idle;
      }
      if (isFirstPass) {
        // Running, for the service manager, means receiving: not before the listeners are.
        waitForListenersReady();
        reportRunning(statusText);
      }
      isFirstPass = false;
      if (!idle.empty()) log(kRoutine, 4, "All components need to terminate");
    } else {
      // A listener that ended on its own while its configuration still gives it work.
      for (Listener listener : {kSyslog, kSnmp, kArp}) toggle(listener, false);
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, corvane::timing::scaled(kPassInterval),
                      [this] { return isStopRequested(); });
  }
  configuration_->removeSubscriber(subscriber);
  log("mainServiceRoutine", 2, "Main service routing stopping, application ready to shut down");
  setMainRoutineStopped();
}

void DaemonImplementation::mainShutdownRoutine() {
  log("mainShutdownRoutine", 2, "Stop request received, service needs to shut down");
  {
    // Wakes the supervisor loop, which waits on this lock's condition.
    std::scoped_lock lock(mutex_);
  }
  changed_.notify_all();
  for (auto& control : controls_) control->requestStop();
  if (auto configuration = this->configuration()) configuration->setStopRequested();
  if (auto queueManager = this->queueManager()) queueManager->buffer().setShuttingDown();
  const auto deadline = std::chrono::steady_clock::now() + listenerStopBudget_;
  for (;;) {
    const std::uint32_t count = threadCount();
    if (count == 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      log("mainShutdownRoutine", 1,
          "Listener threads did not end in time, stopping without them: " + std::to_string(count));
      break;
    }
    textLog_.logNumber("mainShutdownRoutine", 3, "Thread count not 0, waiting",
                       static_cast<std::int32_t>(count));
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kThreadCountPoll, [this] { return threadCount() == 0; });
  }
  // Not before: the listeners' event-log workers write what is queued at their stop, and a pass
  // that flushed meanwhile would hand those items to the buffer files instead.
  if (auto queueManager = this->queueManager()) queueManager->setFlushAll();
  logging::Logging writer(corvane::eventSourceName());
  // A log that refuses it now gets it from the process's kept records, or at the next start.
  writer.setFailureLog(&textLog_, "mainShutdownRoutine");
  (void)writer.report(kEventServiceStopped, logging::ReportType::Warning, 0);  // a drop is said
  log("mainShutdownRoutine", 2, "All components have terminated");
  {
    std::scoped_lock lock(mutex_);
    isReadyToExit_ = true;
  }
  changed_.notify_all();
}

bool DaemonImplementation::joinEndedListeners() {
  bool isEveryListenerEnded = true;
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    if (!threads_[i].joinable()) continue;
    if (controls_[i]->running) {
      isEveryListenerEnded = false;
      continue;
    }
    threads_[i].join();
  }
  return isEveryListenerEnded;
}

int DaemonImplementation::cleanupAll() {
  if (isCleanedUp_.exchange(true)) return 0;
  log("cleanupAll", 1, "start");
  const bool isEveryListenerEnded = joinEndedListeners();
  std::shared_ptr<corvane::QueueManager> queueManager;
  std::shared_ptr<corvane::configuration::ConfigurationCorvaneNetworkServices> configuration;
  {
    std::scoped_lock lock(objectsMutex_);
    queueManager.swap(queueManager_);
    configuration.swap(configuration_);
  }
  // Also with a listener still running: its worker takes nothing more from the queue once the
  // shutdown has begun, and what it holds then is waited for or counted.
  corvane::QueueManager::ShutdownOutcome outcome;
  if (queueManager) outcome = queueManager->shutdown();
  if (configuration) configuration->setStopRequested();
  if (!isEveryListenerEnded) {
    // With nothing left to take, a listener that was only slow ends now.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, corvane::timing::scaled(kLeftListenerWait),
                      [this] { return threadCount() == 0; });
  }
  if (!joinEndedListeners()) {
    // A listener that never ends co-owns what it uses; it is left to the end of the process.
    log("cleanupAll", 1, "A listener thread is still running; it is left behind");
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.detach();
    }
  }
  if (outcome.buffered > 0) {
    log("cleanupAll", 1,
        std::to_string(outcome.buffered) +
            " records still queued at the stop went to the backup files instead of the event log");
  }
  if (outcome.filesLeft > 0) {
    log("cleanupAll", 1,
        std::to_string(outcome.recordsLeft) +
            " received records could not be written to the event log; they wait in " +
            std::to_string(outcome.filesLeft) + " backup files (" +
            std::to_string(outcome.bytesLeft) + " bytes) of " +
            paths::productTempFolder().string() + " for the next start");
  }
  if (outcome.lost > 0) {
    log("cleanupAll", 1,
        std::to_string(outcome.lost) +
            " received records could be written neither to the event log nor to a backup file "
            "and are lost");
  }
  if (outcome.unreadable > 0) {
    log("cleanupAll", 1,
        std::to_string(outcome.unreadable) +
            " received records could not be read in damaged backup files and are lost; the files "
            "are kept aside as they were (named above)");
  }
  if (outcome.inHand > 0) {
    log("cleanupAll", 1,
        std::to_string(outcome.inHand) +
            " received records were still being written by a listener that did not end in time: "
            "they are in no backup file, and may or may not be in the event log");
  }
  // What a listener that ended within the wait above handed on after the final pass.
  const std::size_t late = queueManager ? queueManager->lateItems() : 0;
  if (late > 0) {
    log("cleanupAll", 1,
        std::to_string(late) +
            " received records were handed on by a listener that ended after the final pass: "
            "they are in no backup file nor in the event log, and are lost");
  }
  // Last, after every writer: what the log still refuses waits in files for the next start, and
  // what the writers' lines no longer reach is said here.
  const std::size_t lostEvents = logging::Logging::finishKept(&textLog_, "cleanupAll");
  if (lostEvents > 0) {
    log("cleanupAll", 1,
        std::to_string(lostEvents) +
            " event records of the service's own could be written neither to the event log nor "
            "to a file and are lost");
  }
  const std::size_t lostReceived = outcome.lost + outcome.inHand + late + outcome.unreadable;
  const std::size_t lost = lostReceived + lostEvents;
  const std::size_t waiting = outcome.recordsLeft;
  int status = 0;
  if (lost > 0) {
    status = kExitRecordsLost;
  } else if (outcome.buffered > 0 || outcome.filesLeft > 0) {
    status = kExitRecordsNotStored;
  }
  if (status != 0) {
    // The stop's line, also where the service manager keeps a service's output.
    const std::string line = "Stopped with " + std::to_string(waiting) +
                             " received records waiting in backup files and " +
                             std::to_string(lost) + " records lost (" +
                             std::to_string(lostReceived) + " received, " +
                             std::to_string(lostEvents) + " of the service's own); exit status " +
                             std::to_string(status);
    log("cleanupAll", 1, line);
    std::fprintf(stderr, "%s: %s\n", kServiceName, line.c_str());
    // Where a full disk keeps it from both: `cvsvc query` shows it.
    reportEndStatus(line);
  }
  // Losses an earlier run made final are on disk until a stop's line counted them: this one has,
  // so the next start does not count them again. A kill before this counts them once more.
  textLog_.flush();
  if (queueManager) queueManager->buffer().forgetCountedLosses();
  logging::Logging::forgetCountedKept();
  log("cleanupAll", 1, "end");
  return status;
}

}  // namespace brellix::daemon
