#include "networkservices/listeners.h"

#include <memory>

#include "networkservices/listener_component.h"
#include "networkservices/syslog_logic.h"
#include "servicecore/configuration_network_services.h"
#include "servicecore/network_services_constants.h"
#include "servicecore/thread_event_log.h"

namespace brellix::corvane {
namespace {

class SyslogComponent : public ListenerComponent {
 public:
  explicit SyslogComponent(const daemon::ListenerContext& context)
      : ListenerComponent(context, "brellix::corvane::syslog::mainServiceRoutineSyslog",
                          constants::kSyslogListenerMutex) {
    logic_.setFileLogger(context.textLog);
    logic_.setUseUtcTime(context.configuration->isUseUtcTime());
  }

  ~SyslogComponent() override { stopWorker(); }

 protected:
  bool hasWork() const override { return configuration::hasSyslogDaemonWork(settings()); }

  void configure() override {
    const configuration::syslog::EventLogSettings eventLog =
        settings().syslogSettings().getEventLogSettings();
    logic_.setEventLogSettings(eventLog);
    if (!eventLog.enabled) {
      stopWorker();
      return;
    }
    if (worker_ && worker_->receiver() != eventLog.receiverId) stopWorker();
    if (!worker_) {
      worker_ = std::make_unique<ThreadEventLog<brellix::syslog::SyslogMessage>>(
          context().queueManager, eventLog.receiverId,
          [this](const brellix::syslog::SyslogMessage& message) {
            return logic_.processEventLog(message);
          },
          context().textLog, "brellix::corvane::ThreadEventLog<syslog>::doWork");
      worker_->start();
    }
  }

  void shutdown() override {
    log(1, "Waiting for worker threads to exit");
    stopWorker();
    log(1, "Worker threads exited");
  }

 private:
  void stopWorker() {
    // A stopped worker cannot run again; a new one is made when the output is switched on.
    worker_.reset();
  }

  syslog::CorvaneSyslogLogic logic_;
  std::unique_ptr<ThreadEventLog<brellix::syslog::SyslogMessage>> worker_;
};

// A listener that holds its place in the service (lock, subscription, work test) until its
// receiver is built.
class IdleComponent : public ListenerComponent {
 public:
  using WorkTest = bool (*)(const configuration::ConfigurationCorvaneNetworkServices&);

  IdleComponent(const daemon::ListenerContext& context, std::string component, std::string lockName,
                WorkTest test)
      : ListenerComponent(context, std::move(component), std::move(lockName)), test_(test) {}

 protected:
  bool hasWork() const override { return test_(settings()); }
  void configure() override {}
  void shutdown() override {}

 private:
  WorkTest test_;
};

}  // namespace

void syslog::mainServiceRoutineSyslog(const daemon::ListenerContext& context) {
  SyslogComponent(context).run();
}

void snmp::mainServiceRoutineSnmp(const daemon::ListenerContext& context) {
  IdleComponent(context, "brellix::corvane::snmp::mainServiceRoutineSnmp",
                constants::kSnmpListenerMutex, &configuration::hasSnmpDaemonWork)
      .run();
}

void arp::mainServiceRoutineArp(const daemon::ListenerContext& context) {
  IdleComponent(context, "brellix::corvane::arp::mainServiceRoutineArp",
                constants::kArpListenerMutex, &configuration::hasArpDaemonWork)
      .run();
}

daemon::ListenerRoutines listenerRoutines() {
  return {&syslog::mainServiceRoutineSyslog, &snmp::mainServiceRoutineSnmp,
          &arp::mainServiceRoutineArp};
}

}  // namespace brellix::corvane
