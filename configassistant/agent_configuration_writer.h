#pragma once

#include "configassistant/configuration_applier.h"

namespace brellix::wizard {

class RegistryWrites;

// The apply step's writes into the agent's configuration tree (the default e-mail actions, the
// "Primary Database" action, the network services' defaults, the purge script and package, the
// package flags) and the web reports' file. Every write is checked; a step reports each value it
// could not write. GUI thread only.
class AgentConfigurationWriter : public ConfigurationWriter {
 public:
  StepStatus writeDefaultActions(const WizardChoices& choices) override;
  StepStatus writeEmailNotification(bool optOut) override;
  StepStatus writePurgeScript(const WizardChoices& choices) override;
  StepStatus writePurgeHealthPackage(const WizardChoices& choices) override;
  StepStatus writePrimaryDatabaseAction(const WizardChoices& choices,
                                        std::int32_t& position) override;
  StepStatus writeConsolidationPackage(const WizardChoices& choices,
                                       std::int32_t position) override;
  StepStatus writeNetworkServicesDefaults() override;
  bool webReportsNeedConfiguration(const WizardChoices& choices) override;
  StepStatus writeWebReportsConfiguration(const WizardChoices& choices) override;

  // The two halves of the network services' defaults.
  static void writeSyslogDefaults(RegistryWrites& writes);
  static void writeSnmpDefaults(RegistryWrites& writes);
};

}  // namespace brellix::wizard
