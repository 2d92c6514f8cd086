/*
 * Turns the wizard's choices into registry values for mail actions, the database action, syslog
 * and SNMP defaults and the purge job, and hands the web reports settings to their own writer.
 * Most steps collect failures in a RegistryWrites of their own and turn them into a StepStatus at
 * the end, so one failed value need not stop the rest. Steps are tied together by what they store:
 * the database step gives back the position of its action, which the consolidation step takes as
 * an argument. The purge health package starts the script that the purge script step stores, by
 * its file name.
 */
#include "configassistant/agent_configuration_writer.h"

#include <QRegularExpression>
#include <string>

#include "configassistant/package_registry.h"
#include "configassistant/qt_string_helpers.h"
#include "configassistant/registry_writes.h"
#include "configassistant/target_writer.h"
#include "configassistant/user_prompts.h"
#include "configassistant/web_reports_config.h"
#include "foundation/shared_constants.h"
#include "foundation/string_helpers.h"

namespace brellix::wizard {
namespace {

constexpr char kScriptsKey[] = "Software\\brellix\\Corvane\\EmbeddedScripts";
constexpr char kHealthPackagesKey[] = "Software\\brellix\\Corvane\\Packages\\HealthPackages";
constexpr char kPurgePackageKey[] =
    "Software\\brellix\\Corvane\\Packages\\HealthPackages\\Database Purge";
constexpr char kDefaultGroupKey[] = "Software\\brellix\\Corvane\\Filtergroups\\Default Group";
constexpr char kPasswordPlaceholder[] = "fill-in-root-code-at-this";
constexpr char kPlaceholderRecipient[] = "recipient@example.invalid";
constexpr std::uint32_t kHealthPackageScanLimit = 64;

// A value the purge script may carry inside double quotes: the command interpreter would act
// on a quote, a variable or caret, a redirection or pipe, or a line break.
bool isSafeScriptArgument(const QString& text) {
  // Static, so the pattern is built once. Spaces are let through because the script puts the value
  // in double quotes: "my pass" is accepted, "a&b" and "50%" are not.
  static const QRegularExpression unsafe(QStringLiteral("[\"%^&|<>\\r\\n]"));
  return !text.contains(unsafe);
}

// A step may go on after a failed write and still end as failed, since each failure recorded in
// writes counts here.
StepStatus statusOf(const RegistryWrites& writes) {
  return writes.failures().isEmpty() ? StepStatus::done() : StepStatus::failed(writes.failures());
}

}  // namespace

// Creates two mail actions from one set of settings. They are created even when mail is off;
// mail.enabled is passed along to createSmtpTarget instead of being tested here.
StepStatus AgentConfigurationWriter::writeDefaultActions(const WizardChoices& choices) {
  const MailChoices& mail = choices.mail;
  RegistryWrites writes;
  SmtpActionSettings email;
  email.setName(QStringLiteral("Default Email"));
  email.server = mail.server;
  email.recipients =
      mail.recipients.isEmpty() ? QString::fromLatin1(kPlaceholderRecipient) : mail.recipients;
  email.sender = mail.senderName;
  email.senderEmail = mail.senderEmail;
  email.ssl = mail.ssl;
  bool isNumber = false;
  // The port comes as typed text: "587" gives 587, while an empty text or "25a" gives 0.
  const int port = mail.port.toInt(&isNumber, 10);
  email.port = isNumber ? port : 0;
  email.user = mail.user;
  email.password = mail.password;
  if (choices.database.enabled) email.logActivity = 2;
  // The second action only when the first could be placed: both take the next free position.
  if (email.createSmtpTarget(writes, mail.enabled, 8189, true)) {
    // Copied after the shared fields are filled in, so server, recipients, sender address and
    // login match the first action; only name, sender name and subject differ.
    SmtpActionSettings heartbeat = email;
    heartbeat.setName(QStringLiteral("Heartbeat Alert"));
    heartbeat.sender = QStringLiteral("Corvane Heartbeat Monitor");
    heartbeat.subject = QStringLiteral("[$STR1]: $STR3 -> $STR4 ($STR5)");
    if (!heartbeat.createSmtpTarget(writes, mail.enabled, 2039, false)) {
      writes.fail(QStringLiteral("The action \"Heartbeat Alert\" was not created"));
    }
  }
  return statusOf(writes);
}

StepStatus AgentConfigurationWriter::writeEmailNotification(bool optOut) {
  const QString failure =
      PackageRegistry().setGlobal(0, QStringLiteral("Email Notification"), optOut);
  // PackageRegistry answers with a text instead of using RegistryWrites; an empty one means
  // success.
  return failure.isEmpty() ? StepStatus::done() : StepStatus::failed({failure});
}

// Creates the database action and then points heartbeat, syslog and SNMP at it. The position
// argument is set only once the action exists, so after a failure there the caller's value is
// unchanged and must not be used as a result.
StepStatus AgentConfigurationWriter::writePrimaryDatabaseAction(const WizardChoices& choices,
                                                                std::int32_t& position) {
  RegistryWrites writes;
  TargetWriter target(QString::fromLatin1(constants::kPrimaryDatabaseActionName));
  target.setConnectionString(choices.database.agentConnectionString);
  target.setTablePrefix(choices.database.schema);
  // All that follows stores or depends on the new action, so nothing else is written without it.
  if (!target.createDatabaseTarget(writes)) return statusOf(writes);
  position = target.getPosition();
  const auto pos = static_cast<std::uint32_t>(position);
  writes.dwords(constants::kConfigurationKey, {{"HeartbeatDB", 1}, {"HeartbeatTarget", pos}});
  // The agent's setup creates the syslog key; without it there is no syslog to point here.
  if (writes.keyExists(constants::kSyslogKey)) {
    // The list is replaced by a single entry: for position 3, target_0 becomes 3 and target_count
    // 1.
    writes.dwords(constants::kSyslogKey, {{"target_0", pos}, {"target_count", 1}});
  }
  // Unlike the syslog key, the SNMP keys are created when absent, so the SNMP link does not depend
  // on an earlier step.
  if (writes.createKey(constants::kSnmpDatabaseKey)) {
    writes.dword(constants::kSnmpDatabaseKey, "filter_type", 0);
  }
  if (writes.createKey(constants::kSnmpDatabaseActionsKey)) {
    writes.dword(constants::kSnmpDatabaseActionsKey, "0", pos);
  }
  // The package is switched to global only where its key already exists; this step does not create
  // it.
  if (writes.keyExists(constants::kDatabaseConsolidationPackageKey)) {
    writes.dword(constants::kDatabaseConsolidationPackageKey, "global", 1);
  }
  return statusOf(writes);
}

StepStatus AgentConfigurationWriter::writeConsolidationPackage(const WizardChoices& choices,
                                                               std::int32_t position) {
  const QString failure = createDatabaseConsolidationPackage(choices.agent.installDir, position);
  return failure.isEmpty() ? StepStatus::done() : StepStatus::failed({failure});
}

StepStatus AgentConfigurationWriter::writeNetworkServicesDefaults() {
  // One RegistryWrites serves both halves: a failure in the SNMP part does not hold back syslog,
  // and the status lists the failures of both.
  RegistryWrites writes;
  writeSnmpDefaults(writes);
  writeSyslogDefaults(writes);
  return statusOf(writes);
}

// Leaves target_0 and target_count alone, so a database link set by writePrimaryDatabaseAction is
// kept. That method skips syslog when this key is absent, so creating it here afterwards does not
// add the link.
void AgentConfigurationWriter::writeSyslogDefaults(RegistryWrites& writes) {
  if (!writes.createKey(constants::kSyslogKey)) return;
  writes.createKey(constants::kSyslogNetworksKey);
  // Both listeners use 514, the standard syslog port.
  writes.dwords(constants::kSyslogKey, {{"allow_all_ip_networks", 1},
                                        {"syslog_maxmessages", 40000},
                                        {"syslog_maxtime", 1},
                                        {"syslog_maxtime_interval", 1},
                                        {"daemon_tcp", 1},
                                        {"port_tcp", 514},
                                        {"daemon_udp", 1},
                                        {"port_udp", 514},
                                        {"evt_enable", 1},
                                        {"evt_type", 0}});
}

void AgentConfigurationWriter::writeSnmpDefaults(RegistryWrites& writes) {
  const std::string snmp = constants::kSnmpKey;
  if (!writes.createKey(snmp)) return;
  // 162 is the standard port for SNMP traps.
  writes.dwords(snmp, {{"allow_all_ip_networks", 1},
                       {"incoming_limit", 1000},
                       {"incoming_time_period", 24},
                       {"incoming_time_scale", 1},
                       {"snmp_enable", 1},
                       {"snmp_port", 162}});
  const std::string communities = snmp + "\\Communities";
  if (writes.createKey(communities)) writes.text(communities, "0", "duzuru");
  // The subkeys are independent: if Communities cannot be created, EventLog is still tried.
  const std::string eventLog = snmp + "\\EventLog";
  if (writes.createKey(eventLog)) {
    writes.dwords(eventLog, {{"eventlog_enable", 1}, {"eventlog_severity", 1}, {"filter_type", 0}});
  }
}

// Appends one script to a numbered list. With Count at 3, the entry goes into 3_name,
// 3_interpreter and 3_content, and Count becomes 4.
StepStatus AgentConfigurationWriter::writePurgeScript(const WizardChoices& choices) {
  RegistryWrites writes;
  CRegistry& registry = writes.registry();
  std::uint32_t n = 0;
  // A missing Count means an empty list, so the script becomes entry 0.
  if (registry.GetDwordValue(kScriptsKey, "Count", n) == 0) n = 0;
  const QString days = QString::number(choices.purge.daysToKeep);

  QString credentials;
  // In this case the chosen login is not used: the script gets "sa" and the placeholder, and no
  // failure is recorded.
  if (choices.database.type == 2 && choices.database.useWindowsAuth) {
    credentials = QStringLiteral("\"sa\" \"") + kPasswordPlaceholder + QLatin1Char('"');
  } else {
    const QString user = choices.purgeUser();
    QString password = choices.purgePassword().toQString();
    // User and password are judged separately, so a refused password does not cost the user name.
    // For user "admin" and password "a&b" the script keeps "admin", takes the placeholder, and the
    // step reports a failure although the script is still written.
    const bool userSafe = isSafeScriptArgument(user);
    const bool passwordSafe = isSafeScriptArgument(password);
    if (!userSafe || !passwordSafe) {
      // Written as it stands, such a text would run as a command of its own.
      writes.fail(QStringLiteral(
          "The database purge script auto_db_purge.cmd holds a placeholder in place of the "
          "administrator's login, because it contains a character the command interpreter acts "
          "on; fill in the login by hand"));
    }
    credentials =
        QLatin1Char('"') + (userSafe ? user : QStringLiteral("sa")) + QStringLiteral("\" \"") +
        (passwordSafe ? password : QString::fromLatin1(kPasswordPlaceholder)) + QLatin1Char('"');
    // Each text that carries the password is cleared once its content has been passed on: password
    // here, then credentials, script and content below.
    qt::secureClear(password);
  }
  QString script;
  script += QStringLiteral("@echo off\r\n");
  script += QStringLiteral(
      "REM This script has been automatically created by the configuration assistant\r\n");
  script += QStringLiteral("REM and will purge data older than ") + days +
            QStringLiteral(" days. You can customize this\r\n");
  script += QStringLiteral(
      "REM script to keep the data longer, or to purge data in a more granular fashion.\r\n");
  script +=
      QStringLiteral("REM Search the documentation for \"cv_db_purge\" for more information\r\n");
  script += QStringLiteral("\r\n");
  // With C:\Corvane as the install directory and 30 days this gives "C:\Corvane\Database
  // Wizards\cv_db_purge.exe" "Primary Database" AllTables 30d, then the two quoted credentials and
  // /count. The path needs its quotes because the folder name contains a space.
  script +=
      QLatin1Char('"') + choices.agent.installDir +
      QStringLiteral("\\Database Wizards\\cv_db_purge.exe\" \"Primary Database\" AllTables ") +
      days + QStringLiteral("d ") + credentials + QStringLiteral(" /count\r\n");
  qt::secureClear(credentials);

  const std::string prefix = std::to_string(n);
  writes.text(kScriptsKey, (prefix + "_name").c_str(), "auto_db_purge.cmd");
  writes.text(kScriptsKey, (prefix + "_interpreter").c_str(), "");
  // One text of the multi-string: its bytes, its NUL and the list's closing NUL.
  std::string content = qt::toUtf8StdString(script);
  qt::secureClear(script);
  content.push_back('\0');
  content.push_back('\0');
  writes.multiString(kScriptsKey, (prefix + "_content").c_str(), content);
  brellix::secureClear(content);
  // Raised last, so Count does not cover the entry before its values have been written.
  writes.dword(kScriptsKey, "Count", n + 1);
  return statusOf(writes);
}

// Works in two parts: it writes the package with its schedule and optional folder monitoring, then
// adds the package id to this computer's entry in the default group.
StepStatus AgentConfigurationWriter::writePurgeHealthPackage(const WizardChoices& choices) {
  RegistryWrites writes;
  CRegistry& registry = writes.registry();
  std::uint32_t highest = 0;
  for (const auto& name : registry.EnumSubKeys(kHealthPackagesKey, kHealthPackageScanLimit, 0)) {
    const std::string key = std::string(kHealthPackagesKey) + "\\" + name;
    // Both values count towards the highest number because the new one serves as id and order
    // alike: ids 1 and 4 with an order of 7 give 8. Missing values are passed over, and with no
    // packages at all the result is 1.
    for (const char* value : {"id", "order"}) {
      std::uint32_t number = 0;
      if (registry.GetDwordValue(key.c_str(), value, number) != 0 && number > highest) {
        highest = number;
      }
    }
  }
  const std::uint32_t nextId = highest + 1;

  if (writes.createKey(kPurgePackageKey)) {
    writes.dwords(kPurgePackageKey, {{"id", nextId},
                                     {"order", nextId},
                                     {"enable", 1},
                                     {"hide", 0},
                                     {"global", 0},
                                     {"override_targets", 1},
                                     {"override_targets_setall", 0},
                                     {"override_targets_count", 1},
                                     {"target_0", 2},
                                     {"autoassign", 0}});
    writes.text(kPurgePackageKey, "description",
                "Runs the database purge and monitors the database size (built-in database only)");
    const std::string thirdParty = std::string(kPurgePackageKey) + "\\3RDPARTY";
    if (writes.createKey(thirdParty)) {
      writes.dwords(thirdParty, {{"3rdparty_log_ok", 1},
                                 {"3rdparty_log_error", 1},
                                 {"3rdparty_schedules_count", 1},
                                 {"3rdparty_sched_0_timeout", 180},
                                 {"3rdparty_sched_0_isolation", 1},
                                 {"3rdparty_sched_0_terminate_children", 0},
                                 {"3rdparty_sched_0_days_calendar", 0},
                                 {"3rdparty_sched_0_days_week", 127}});
      // Must match the name that writePurgeScript stores, apart from the leading @; renaming one
      // means renaming the other.
      writes.text(thirdParty, "3rdparty_sched_0_executable", "@auto_db_purge.cmd");
      // Padded to two digits and always on the full hour: 3 becomes "03:00".
      const QString time =
          QStringLiteral("%1:00").arg(choices.purge.hourOfDay(), 2, 10, QLatin1Char('0'));
      writes.text(thirdParty, "3rdparty_sched_0_time", time.toStdString());
    }
    // Without a data directory there is no folder to watch, so the DISKSPACE key is not created.
    if (!choices.staging.dataDir.isEmpty()) {
      const std::string disk = std::string(kPurgePackageKey) + "\\DISKSPACE";
      if (writes.createKey(disk)) {
        writes.dwords(disk, {{"diskspace_monitorall", 0},
                             {"diskspace_drives", 0},
                             {"diskspace_logodbc", 1},
                             {"diskspace_target", 0xFFFFFFFFu},
                             {"diskspace_odbcinterval", 1},
                             {"diskspace_odbcscale", 1},
                             {"diskspace_folders_target", 2},
                             {"diskspace_folders_count", 1}});
        // The size limit is the fourth field: a maxDbSize of 10 gives "1|2|1|10|0|2|1|1|0". The
        // options and the path below share index 0, in line with diskspace_folders_count of 1.
        const std::string options =
            "1|2|1|" + std::to_string(choices.purge.maxDbSize) + "|0|2|1|1|0";
        writes.text(disk, "diskspace_folder_0_options", options);
        writes.text(disk, "diskspace_folder_0_path", qt::toUtf8StdString(choices.staging.dataDir));
      }
    }
  }

  // The group's members are "0", "1", ... with their health packages in "N_pkg_health"; this
  // computer joins as a new member (or gets the package when it is one), others stay as they are.
  if (!writes.keyExists(kDefaultGroupKey)) return statusOf(writes);
  const std::string host = qt::toUtf8StdString(qt::getLocalHostName(false).toUpper());
  std::uint32_t total = 0;
  if (registry.GetDwordValue(kDefaultGroupKey, "total", total) == 0) total = 0;
  // Starting at total stands for "not found" and is also the next free index. With three members,
  // a match at 1 gives 1; no match leaves 3, and total later becomes 4.
  std::uint32_t member = total;
  for (std::uint32_t i = 0; i < total; ++i) {
    char name[256] = {};
    if (registry.GetStringValue(kDefaultGroupKey, std::to_string(i).c_str(), name, sizeof name) !=
            0 &&
        qt::qstringEquals(QString::fromUtf8(name), QString::fromStdString(host))) {
      member = i;
      break;
    }
  }
  const std::string packagesName = std::to_string(member) + "_pkg_health";
  // The list holds one package id per byte, with no separators.
  std::uint8_t packages[256] = {};
  std::uint32_t size = sizeof packages;
  // A new member starts with an empty list even if a value of that name is left over; a list that
  // cannot be read is treated as empty too.
  if (member == total ||
      registry.GetBinaryValue(kDefaultGroupKey, packagesName.c_str(), packages, size) == 0) {
    size = 0;
  }
  const auto id = static_cast<std::uint8_t>(nextId & 0xFF);
  bool listed = false;
  // An id already in the list is not added again, so the same bytes are written back.
  for (std::uint32_t i = 0; i < size; ++i) listed = listed || packages[i] == id;
  if (!listed && size < sizeof packages) packages[size++] = id;
  writes.binary(kDefaultGroupKey, packagesName.c_str(), packages, size);
  // Only a new member needs a name and a higher total. The total comes last, so it does not count
  // the member before its packages and name have been written.
  if (member == total) {
    writes.text(kDefaultGroupKey, std::to_string(member).c_str(), host);
    writes.dword(kDefaultGroupKey, "total", total + 1);
  }
  return statusOf(writes);
}

bool AgentConfigurationWriter::webReportsNeedConfiguration(const WizardChoices& choices) {
  return WebReportsConfigWriter::needsConfiguration(choices.agent.webReportsLocation);
}

StepStatus AgentConfigurationWriter::writeWebReportsConfiguration(const WizardChoices& choices) {
  // Having no web reports counts as success, and nothing is written.
  if (!choices.hasWebReports()) return StepStatus::done();
  const MailChoices& mail = choices.mail;
  const DatabaseChoices& db = choices.database;
  const int at = mail.senderEmail.indexOf(QLatin1Char('@'));
  const QString domain =
      at < 0 ? QString() : mail.senderEmail.mid(at + 1).section(QLatin1Char('@'), 0, 0);
  const QString host = qt::getLocalHostName(false);
  bool isNumber = false;
  const uint port = mail.port.toUInt(&isNumber, 10);
  WebReportsConfigWriter writer(
      WebReportsConfigWriter::configurationPath(choices.agent.webReportsLocation));
  // Plain copies made for this one call. They are cleared before the result is looked at, so both
  // the success and the failure return leave after the clearing.
  QString connection = db.webConnectionString.toQString();
  QString password = db.webPassword.toQString();
  const QString failure = writer.writeWebReportsConfig(
      connection, db.schema, mail.server, isNumber ? port : 0, mail.ssl,
      host + QLatin1Char('@') + domain, db.name, password, db.port, db.instance, db.ssl, db.type);
  qt::secureClear(connection);
  qt::secureClear(password);
  if (failure.isEmpty()) return StepStatus::done();
  // The failure is shown to the user at once as well as returned in the status.
  UserPrompts::current().message(QMessageBox::Warning, QStringLiteral("Error"), failure);
  return StepStatus::failed({failure});
}

}  // namespace brellix::wizard
