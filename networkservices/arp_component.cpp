/*
 * Runs the ARP listener for one run by joining a capture monitor, the logic that writes events and
 * a worker that passes updates to that logic. Configuring sets up the monitor and the logic first,
 * then updates the captures, and applies the worker last. The monitor's receiver list and the
 * worker share the event-log receiver id, which ties the two ends together. Shutting down goes
 * from the source onwards: the monitor ends before the worker is waited for.
 */
#include "networkservices/arp_component.h"

#include <memory>
#include <string>

#include "foundation/paths.h"
#include "networkservices/arp_logic.h"
#include "networkservices/listener_component.h"
#include "networkservices/network_capture_arp_monitor.h"
#include "servicecore/configuration_network_services.h"
#include "servicecore/logging.h"
#include "servicecore/logging_file.h"
#include "servicecore/network_services_constants.h"
#include "servicecore/network_services_event_source.h"

namespace brellix::corvane::arp {
namespace {

constexpr std::chrono::seconds kCacheSaveInterval{300};
constexpr std::uint32_t kEventListening = 116;
constexpr std::uint32_t kEventStopped = 117;
// Reported in two cases that only the event's text tells apart: the state folder cannot be kept
// private, or capturing is not available at all.
constexpr std::uint32_t kEventCaptureUnavailable = 118;
constexpr std::uint32_t kEventNoInterface = 119;
constexpr auto kInformation = logging::ReportType::Information;
constexpr auto kError = logging::ReportType::Error;
// The monitor's state files, in a private folder of the product's temporary folder.
constexpr char kStateFolder[] = "arp";

using brellix::network::capture::ArpUpdate;

class ArpComponent : public ListenerComponent {
 public:
  // Wires up loggers and the queue manager only. No capture starts here; that waits for
  // configure(), by which time the monitor already has its queue manager.
  explicit ArpComponent(const daemon::ListenerContext& context)
      : ListenerComponent(context, "brellix::corvane::arp::mainServiceRoutineArp",
                          constants::kArpListenerMutex),
        logic_(QString::fromStdString(findVendorList(paths::productFolder()).string())),
        monitor_(paths::productTempFolder() / kStateFolder / constants::kArpMacTempFile,
                 paths::productTempFolder() / kStateFolder / constants::kArpStatusTempFile,
                 kCacheSaveInterval, context.textLog),
        worker_(context, "brellix::corvane::ThreadEventLog<arp>::doWork") {
    events_.setFailureLog(context.textLog, component());
    logic_.setFileLogger(context.textLog);
    logic_.setUseUtcTime(context.configuration->isUseUtcTime());
    monitor_.setQueueManager(context.queueManager);
  }

  // The worker's callback holds `this` and uses logic_, so the worker is stopped while all members
  // still exist, even if shutdown() was not reached.
  ~ArpComponent() override { worker_.stop(); }

 protected:
  // Also read by shutdown(), where it separates a listener that was switched off from one that
  // merely stops.
  bool hasWork() const override { return configuration::hasArpDaemonWork(settings()); }

  // The order matters: the monitor has its receivers and interfaces before updateCaptures(), and
  // the logic has its whitelist and allowed networks before the worker can hand it an update.
  void configure() override {
    const configuration::arp::ConfigurationCorvaneArp& configuration = settings().arpSettings();
    const configuration::arp::EventLogSettings eventLog = configuration.getEventLogSettings();
    configureArpMonitor(monitor_, configuration, context().textLog);
    logic_.applySettings(eventLog, configuration.getActions());
    // The flag keeps repeated configuring from writing the same event again. Capturing goes on
    // regardless.
    if (!monitor_.stateFolderProblem().empty() && !isStateProblemReported_) {
      events_.addQString(QString::fromStdString(
          "the ARP state folder cannot be kept private, so what was learned is neither loaded "
          "nor saved: " +
          monitor_.stateFolderProblem()));
      (void)events_.report(eventLog.category, kEventCaptureUnavailable, kError, 0);
      isStateProblemReported_ = true;
    }
    if (monitor_.captureAvailable()) {
      monitor_.updateCaptures();
      const std::vector<std::string> interfaces = monitor_.monitoredInterfaces();
      // Checked after updateCaptures(), so the list reflects the settings just applied; an empty
      // one is reported as an error instead of the listening event.
      if (interfaces.empty()) {
        (void)events_.report(eventLog.category, kEventNoInterface, kError, 0);
      } else {
        std::string list;
        for (const std::string& mac : interfaces) {
          // The separator goes before each entry except the first, so two addresses A and B become
          // one event string "A\r\nB" with no trailing line break.
          if (!list.empty()) list += "\r\n";
          list += mac;
        }
        events_.addQString(QString::fromStdString(list));
        (void)events_.report(eventLog.category, kEventListening, kInformation, 0);
      }
    } else {
      events_.addQString(QString::fromStdString(monitor_.lastError()));
      (void)events_.report(eventLog.category, kEventCaptureUnavailable, kError, 0);
    }
    // Applied even when capturing is unavailable or no interface was found. The callback returns
    // false when a record could not be written.
    worker_.apply(eventLog.enabled, eventLog.receiverId,
                  [this](const ArpUpdate& update) { return logic_.processEventLog(update); });
  }

  // Ends the monitor before waiting for the worker, so that the source of updates is gone first.
  // The stopped event is written only when the configuration no longer asks for ARP work; an
  // ordinary stop writes none.
  void shutdown() override {
    monitor_.shutdown();
    if (!hasWork()) {
      (void)events_.report(settings().arpSettings().getEventLogSettings().category, kEventStopped,
                           kInformation, 0);
    }
    worker_.shutdown([this](const std::string& text) { log(1, text); },
                     "Waiting for arp daemon threads to exit");
  }

 private:
  // The listener's own events; a failed write is in the text log (setFailureLog).
  logging::Logging events_{eventSourceName()};
  CorvaneArpLogic logic_;
  // Declared after the logic and before the worker: the captures end before the logic goes,
  // and the worker, which calls the logic, ends first of all.
  NetworkCaptureArpMonitorNetworkServices monitor_;
  EventLogWorkerSlot<ArpUpdate> worker_;
  bool isStateProblemReported_ = false;  // once per start
};

}  // namespace

// Replaces the receivers and the interface list as a whole on each call, so entries dropped from
// the configuration do not linger in the monitor.
void configureArpMonitor(NetworkCaptureArpMonitorNetworkServices& monitor,
                         const configuration::arp::ConfigurationCorvaneArp& configuration,
                         logging::LoggingFile* fileLogger) {
  constexpr char kComponent[] = "brellix::corvane::arp::configureArpMonitor";
  // `fileLogger` may be null; the messages are then dropped and the settings still apply.
  auto log = [fileLogger, &kComponent](std::int32_t level, const std::string& text) {
    if (fileLogger != nullptr) fileLogger->log(kComponent, level, text);
  };
  const configuration::arp::ArpMonitorSettings monitorSettings = configuration.getMonitorSettings();
  const configuration::arp::EventLogSettings eventLog = configuration.getEventLogSettings();
  const configuration::DatabaseObjectList actions = configuration.getActions();
  log(3, "Database objects configured: " + std::to_string(actions.entries.size()));
  ReceiverList receivers;
  for (const configuration::ActionEntry& action : actions.entries) receivers.push_back(action.uuid);
  // With two actions and event logging on, the monitor gets three receivers, the event log's last.
  // When it is off, its id is left out of the list.
  if (eventLog.enabled) {
    log(3, "Event Logging is active, listing filters");
    receivers.push_back(eventLog.receiverId);
  }
  monitor.setReceivers(std::move(receivers));
  // Zero means no size is configured: the monitor keeps the one it has.
  if (monitorSettings.captureBufferSize > 0) {
    log(3, "Configuring arp capture buffer size: " +
               std::to_string(monitorSettings.captureBufferSize));
    // The setting is unsigned but the monitor takes an int, so larger values are capped:
    // 3000000000 becomes 2147483647 rather than a negative number.
    monitor.setCaptureBufferSize(
        static_cast<int>(std::min<std::uint32_t>(monitorSettings.captureBufferSize, 0x7FFFFFFF)));
  }
  // Clearing comes first even when all interfaces are wanted, because the empty list is what then
  // selects them.
  monitor.clearInterfaces();
  if (!monitorSettings.listenAllInterfaces) {
    for (const QString& mac : monitorSettings.interfaces) monitor.addInterface(mac.toStdString());
  }
  monitor.setFileLogger(fileLogger);
}

// The component is a temporary that lives until run() has returned; its destructor then stops the
// worker before this function returns, while `context` is still valid.
void runArpComponent(const daemon::ListenerContext& context) { ArpComponent(context).run(); }

}  // namespace brellix::corvane::arp
