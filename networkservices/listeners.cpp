/*
 * Joins the managers that receive syslog messages and SNMP traps to the logic that writes them as
 * events, with an event-log worker calling the logic. Both components plug into the shared
 * listener loop: configure passes the settings to the logic, worker and manager, runEvents lets
 * the manager handle its network events, and shutdown ends the manager before the worker. The
 * opening and stopping of listeners is reported separately, through each component's own event
 * logging. The ARP routine only forwards its context to runArpComponent.
 */
#include "networkservices/listeners.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "networkservices/arp_component.h"
#include "networkservices/listener_component.h"
#include "networkservices/snmp_logic.h"
#include "networkservices/snmp_manager_network_services.h"
#include "networkservices/syslog_listener_events.h"
#include "networkservices/syslog_logic.h"
#include "networkservices/syslog_manager_network_services.h"
#include "servicecore/configuration_network_services.h"
#include "servicecore/logging.h"
#include "servicecore/network_services_constants.h"
#include "servicecore/network_services_event_source.h"

namespace brellix::corvane {
namespace {

// The worker's lines carry the full name of its instance, as the text log always showed it.
constexpr const char* kEventLogWorkerComponent =
    "brellix::corvane::ThreadEventLog<class brellix::corvane::syslog::SyslogManagerNetworkServices,"
    "struct brellix::syslog::SyslogMessage,"
    "class brellix::corvane::configuration::syslog::ConfigurationCorvaneSyslog,"
    "class brellix::corvane::syslog::CorvaneSyslogLogic,"
    "struct brellix::corvane::configuration::syslog::EventLogSettings>::doWork";

constexpr char kSnmpEventLogWorkerComponent[] =
    "brellix::corvane::ThreadEventLog<class brellix::corvane::snmp::SnmpManagerNetworkServices,"
    "struct brellix::snmp::SnmpTrap,"
    "class brellix::corvane::configuration::snmp::ConfigurationCorvaneSnmp,"
    "class brellix::corvane::snmp::CorvaneSnmpLogic,"
    "struct brellix::corvane::configuration::snmp::EventLogSettings>::doWork";

class SyslogComponent : public ListenerComponent {
 public:
  // The longest wait for network events in one pass: a stop request is seen within it.
  static constexpr std::chrono::milliseconds kMaxEventWait{100};

  explicit SyslogComponent(const daemon::ListenerContext& context)
      : ListenerComponent(context, "brellix::corvane::syslog::mainServiceRoutineSyslog",
                          constants::kSyslogListenerMutex),
        manager_(context.queueManager),
        events_(eventSourceName()),
        worker_(context, kEventLogWorkerComponent) {
    events_.setFailureLog(context.textLog, component());
    logic_.setFileLogger(context.textLog);
    // Read once at construction; configure does not set it again.
    logic_.setUseUtcTime(context.configuration->isUseUtcTime());
  }

  ~SyslogComponent() override {
    // At the end, a stop event for each protocol the configuration enables.
    const configuration::syslog::ListenerSettings listeners =
        settings().syslogSettings().getListenerSettings();
    // The settings are read afresh, so a protocol switched off by the change that ended the
    // listener gets no event here.
    if (listeners.isUdpEnabled) reportStopped("UDP", listeners.udpPort);
    if (listeners.isTcpEnabled) reportStopped("TCP", listeners.tcpPort);
    worker_.stop();
  }

 protected:
  bool hasWork() const override { return configuration::hasSyslogDaemonWork(settings()); }

  void configure() override {
    const configuration::syslog::EventLogSettings eventLog =
        settings().syslogSettings().getEventLogSettings();
    // The logic needs its settings before apply, because a new worker starts inside apply and may
    // call processEventLog at once.
    logic_.setEventLogSettings(eventLog);
    worker_.apply(
        eventLog.enabled, eventLog.receiverId,
        [this](const brellix::syslog::SyslogMessage& message) {
          return logic_.processEventLog(message);
        },
        Worker::batchesOf(logic_.eventLog()));
    // Set before applyListeners, whose reports carry the category.
    category_ = eventLog.category;
    applyListeners();
  }

  void shutdown() override {
    // The manager ends first, so that it queues nothing more while the worker writes out what is
    // left.
    manager_.shutdown();
    // Tells an end for lack of work from a requested stop with work still configured. Only the
    // first gets this combined event, which carries the UDP port for both protocols.
    if (!hasWork()) {
      reportStopped("UDP/TCP", settings().syslogSettings().getListenerSettings().udpPort);
    }
    worker_.shutdown([this](const std::string& text) { log(1, text); });
  }

  void runEvents(std::chrono::milliseconds maxWait) override {
    // With an unscaled pass interval of 1000 ms the wait is cut to 100 ms, so a quiet listener
    // also looks at its configuration about ten times a second.
    manager_.doEvents(std::min(maxWait, std::chrono::milliseconds(kMaxEventWait)));
  }

 private:
  using Worker = EventLogWorkerSlot<brellix::syslog::SyslogMessage>::Worker;

  void applyListeners() {
    const configuration::syslog::ConfigurationCorvaneSyslog& configuration =
        settings().syslogSettings();
    syslog::configureSyslogDaemon(manager_, configuration, context().textLog);
    const configuration::syslog::ListenerSettings listeners = configuration.getListenerSettings();
    // Called for a disabled protocol as well, so the manager learns that it is off. Each protocol
    // has its own result and report, and a failure of UDP does not keep TCP from being tried.
    const int udp = manager_.setUdpListener(listeners.udpPort, listeners.isUdpEnabled);
    (void)syslog::reportListenerResult(events_, category_, "UDP", listeners.udpPort,
                                       listeners.isUdpEnabled, udp);
    const int tcp = manager_.setTcpListener(listeners.tcpPort, listeners.isTcpEnabled);
    (void)syslog::reportListenerResult(events_, category_, "TCP", listeners.tcpPort,
                                       listeners.isTcpEnabled, tcp);
  }

  void reportStopped(const char* protocol, std::uint16_t port) {
    (void)syslog::reportListenerStopped(events_, category_, protocol, port);
  }

  // Declared first: the worker and the logic go before it, and its handlers call neither.
  syslog::SyslogManagerNetworkServices manager_;
  // The listeners' own events; a failed write is in the text log (setFailureLog).
  logging::Logging events_;
  // Stands until the first configure: a listener that finds no work on its first pass reports its
  // stop under this value.
  std::uint16_t category_ = 1;
  syslog::CorvaneSyslogLogic logic_;
  // Must stay below logic_: members go in reverse order, and the worker's callback uses logic_
  // through the captured this.
  EventLogWorkerSlot<brellix::syslog::SyslogMessage> worker_;
};

class SnmpComponent : public ListenerComponent {
 public:
  // The longest wait for network events in one pass: a stop request is seen within it.
  static constexpr std::chrono::milliseconds kMaxEventWait{100};
  static constexpr char kDaemonName[] = "SNMP";

  explicit SnmpComponent(const daemon::ListenerContext& context)
      : ListenerComponent(context, "brellix::corvane::snmp::mainServiceRoutineSnmp",
                          constants::kSnmpListenerMutex),
        manager_(context.queueManager),
        events_(eventSourceName()),
        worker_(context, kSnmpEventLogWorkerComponent) {
    events_.setFailureLog(context.textLog, component());
    manager_.setTranslateOptions(true, true, true);
    logic_.setFileLogger(context.textLog);
    logic_.setUseUtcTime(context.configuration->isUseUtcTime());
  }

  ~SnmpComponent() override {
    const configuration::snmp::ConfigurationCorvaneSnmp& configuration = settings().snmpSettings();
    // One port, so one event, and none when the current settings have the listener switched off.
    if (configuration.isEnabled()) reportStopped(configuration.getPort());
    worker_.stop();
  }

 protected:
  bool hasWork() const override { return configuration::hasSnmpDaemonWork(settings()); }

  void configure() override {
    const configuration::snmp::ConfigurationCorvaneSnmp& configuration = settings().snmpSettings();
    const configuration::snmp::EventLogSettings eventLog = configuration.getEventLogSettings();
    logic_.setEventLogSettings(eventLog);
    // Set this early because configureSnmpDaemon takes the category too, not only the reports.
    category_ = eventLog.category;
    snmp::configureSnmpDaemon(manager_, configuration, context().textLog, category_);
    worker_.apply(
        eventLog.enabled, eventLog.receiverId,
        [this](const brellix::snmp::SnmpTrap& trap) { return logic_.processEventLog(trap); },
        EventLogWorkerSlot<brellix::snmp::SnmpTrap>::Worker::batchesOf(logic_.eventLog()));
    const bool isEnabled = configuration.isEnabled();
    const std::uint16_t port = configuration.getPort();
    // On the first pass the port opens last, when the manager has its settings and an enabled
    // worker is already running.
    const int result = manager_.setActive(port, isEnabled);
    (void)syslog::reportListenerResult(events_, category_, "UDP", port, isEnabled, result,
                                       kDaemonName);
  }

  void shutdown() override {
    manager_.shutdown();
    // As with syslog, this event marks an end for lack of work.
    if (!hasWork()) reportStopped(settings().snmpSettings().getPort());
    worker_.shutdown([this](const std::string& text) { log(1, text); });
  }

  void runEvents(std::chrono::milliseconds maxWait) override {
    manager_.doEvents(std::min(maxWait, std::chrono::milliseconds(kMaxEventWait)));
  }

 private:
  void reportStopped(std::uint16_t port) {
    (void)syslog::reportListenerStopped(events_, category_, "UDP", port, kDaemonName);
  }

  // Declared first: the worker and the logic go before it, and its handlers call neither.
  snmp::SnmpManagerNetworkServices manager_;
  // As the syslog component's.
  logging::Logging events_;
  std::uint16_t category_ = 2;
  snmp::CorvaneSnmpLogic logic_;
  EventLogWorkerSlot<brellix::snmp::SnmpTrap> worker_;
};

}  // namespace

void syslog::mainServiceRoutineSyslog(const daemon::ListenerContext& context) {
  // The component is a temporary that lives to the end of this statement, so its destructor
  // reports the stop after run has returned, still on the listener's thread.
  SyslogComponent(context).run();
}

void snmp::mainServiceRoutineSnmp(const daemon::ListenerContext& context) {
  SnmpComponent(context).run();
}

void arp::mainServiceRoutineArp(const daemon::ListenerContext& context) {
  arp::runArpComponent(context);
}

daemon::ListenerRoutines listenerRoutines() {
  // The order is positional and must match the members of ListenerRoutines; the three share one
  // signature, so a swap would still compile.
  return {&syslog::mainServiceRoutineSyslog, &snmp::mainServiceRoutineSnmp,
          &arp::mainServiceRoutineArp};
}

}  // namespace brellix::corvane
