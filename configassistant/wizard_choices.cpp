/*
 * Answers the questions about the collected choices that need a fallback or a filter, without
 * changing the choices.
 */
#include "configassistant/wizard_choices.h"

#include "foundation/shared_constants.h"

namespace brellix::wizard {

std::vector<corvane::configuration::ActionEntry> WizardChoices::databaseActions(
    bool enabledOnly) const {
  // Both ways return a copy in the configured order, so a caller can alter the list without
  // touching the choices.
  if (!enabledOnly) return agent.databaseActions;
  std::vector<corvane::configuration::ActionEntry> enabled;
  for (const auto& entry : agent.databaseActions) {
    if (entry.enabled) enabled.push_back(entry);
  }
  return enabled;
}

QString WizardChoices::purgeUser() const {
  return database.adminUser.isEmpty() ? QString::fromLatin1(constants::kDatabaseLogin)
                                      : database.adminUser;
}

SecretText WizardChoices::purgePassword() const {
  return staging.password.isEmpty() ? database.adminPassword : staging.password;
}

}  // namespace brellix::wizard
