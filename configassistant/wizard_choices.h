#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "configassistant/secret_text.h"
#include "servicecore/configuration_actions.h"

namespace brellix::wizard {

// The domain of the placeholder sender address; ".invalid" never resolves, so a mail sent with
// the default never reaches a real domain.
inline constexpr char kPlaceholderMailDomain[] = "example.invalid";

// What the e-mail pages collect.
struct MailChoices {
  bool enabled = false;
  bool ssl = false;
  // The e-mail pages are offered (no e-mail action is configured yet).
  bool showPages = true;
  QString server;
  QString port = QStringLiteral("25");
  QString senderName = QStringLiteral("$HOSTNAME");
  QString senderEmail = QStringLiteral("$HOSTNAME@") + kPlaceholderMailDomain;
  QString recipients;
  QString user;
  SecretText password;
  // 1 "Default (Opt-Out)", 0 "Minimal (Opt-In)".
  std::int32_t volumeOptOut = 1;
};

// What the database pages collect and the connection strings built from it.
struct DatabaseChoices {
  bool enabled = false;
  // The database kind code: 0 none, 2 SQL Server, 3 MySQL, 4 Oracle, 5 Access, 6 PostgreSQL.
  std::int32_t type = 0;
  QString server;
  QString name;
  // The login of the next connection string built.
  QString user;
  SecretText password;
  QString port;
  QString schema;
  QString instance;
  QString oracleDefaultTablespace;
  QString oracleTempTablespace;
  bool ssl = false;
  bool useWindowsAuth = false;
  SecretText agentPassword;  // of "corvane_svc"
  SecretText webPassword;    // of "corvane_web"
  QString adminUser;
  SecretText adminPassword;
  SecretText adminConnectionString;
  SecretText agentConnectionString;
  SecretText webConnectionString;
  // What the connection test found on the server.
  bool productLoginsExist = false;
  bool databaseExists = false;
  bool builtInPresetApplied = false;
};

// The account the heartbeat monitor runs under; an empty user keeps the system account.
struct HeartbeatChoices {
  bool enabled = false;
  QString user;
  QString domain;
  SecretText password;
};

struct PurgeChoices {
  bool enabled = false;
  std::int32_t daysToKeep = 0;
  std::int32_t maxDbSize = 0;
  // The purge page's hour item minus one (0 to 11) and the afternoon flag.
  std::int32_t hour = 0;
  bool pm = false;
  // 0 to 23.
  std::int32_t hourOfDay() const { return pm ? hour + 12 : hour; }
};

// What the agent's setup staged for a built-in PostgreSQL server.
struct StagedPostgres {
  QString dataDir;
  SecretText password;
  std::int32_t port = 0;
};

// What the wizard found on the machine when it started.
struct AgentFacts {
  bool heartbeatServiceInstalled = false;
  bool networkServicesInstalled = false;
  // The agent's configuration holds no action of any kind (or there is no product key yet).
  bool freshAgent = true;
  // A database action is configured, or the wizard runs for one ("/initdb").
  bool databaseActionExists = false;
  QString installDir;
  QString webReportsLocation;
  // The database action named after "/initdb"; empty otherwise.
  QString initDbTarget;
  // The configuration was read and holds no action of that name.
  bool isInitDbTargetUnknown = false;
  std::vector<corvane::configuration::ActionEntry> databaseActions;
  // Why the agent's configuration could not be read; empty when it was read or is not there yet.
  // The apply step writes nothing over a configuration it could not read.
  QString configurationError;
};

// Everything the wizard's pages collect and the apply step carries out, as one value: the window
// owns it (through its SetupSession), the pages read and write it, the apply step reads it.
// Passwords and connection strings are SecretText, overwritten when replaced or destroyed.
struct WizardChoices {
  MailChoices mail;
  DatabaseChoices database;
  HeartbeatChoices heartbeat;
  PurgeChoices purge;
  bool networkServicesEnabled = false;
  StagedPostgres staging;
  AgentFacts agent;
  bool aborted = false;
  bool launchConsole = false;

  bool hasWebReports() const { return !agent.webReportsLocation.isEmpty(); }
  bool isInitDb() const { return !agent.initDbTarget.isEmpty(); }
  // Enabled actions only, or all.
  std::vector<corvane::configuration::ActionEntry> databaseActions(bool enabledOnly) const;
  // "postgres" unless an administrator was given; the staged password before the given one.
  QString purgeUser() const;
  SecretText purgePassword() const;
};

}  // namespace brellix::wizard
