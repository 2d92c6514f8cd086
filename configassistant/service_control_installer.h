#pragma once

#include <string>

#include "configassistant/configuration_applier.h"

class CServiceControl;

namespace brellix::wizard {

// Installs and starts the network services and the heartbeat monitor, and starts the agent and
// the web reports, through CServiceControl. Each start waits up to `startTimeoutSeconds`.
// A failed step names what failed and the service manager's text. GUI thread only.
class ServiceControlInstaller : public ServiceInstaller {
 public:
  explicit ServiceControlInstaller(int startTimeoutSeconds)
      : startTimeoutSeconds_(startTimeoutSeconds) {}

  StepStatus installNetworkServices() override;
  StepStatus installHeartbeatService(const HeartbeatChoices& account) override;
  bool isAgentRunning() override;
  StepStatus startAgentService() override;
  StepStatus startWebReportsService() override;

 private:
  StepStatus startService(const char* name, const char* failureText);
  // Sets the service to start automatically and starts it.
  StepStatus startAutomatically(CServiceControl& service, const std::string& program,
                                const char* what, const char* startFailure);

  int startTimeoutSeconds_;
};

}  // namespace brellix::wizard
