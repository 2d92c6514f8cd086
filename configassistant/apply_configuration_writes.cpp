// The configuration values the apply step writes for the agent, the network services and the
// heartbeat monitor.
#include <QRegularExpression>
#include <string>

#include "configassistant/apply_settings_page.h"
#include "configassistant/package_registry.h"
#include "configassistant/qt_string_helpers.h"
#include "configassistant/setup_session.h"
#include "configassistant/target_writer.h"
#include "foundation/registry.h"
#include "foundation/registry_store.h"
#include "foundation/shared_constants.h"
#include "foundation/string_helpers.h"

namespace brellix::wizard {
namespace {

// Fills the local machine's registry tree of the product from the choices held in the session. The
// position returned for the database target ties the parts together, as the heartbeat, syslog and
// SNMP settings store it to refer to that one target. The purge work has two halves joined by a
// name: createPurgeScript stores a script called auto_db_purge.cmd, and createPurgeHealthPackage
// schedules it as "@auto_db_purge.cmd", so the two texts must change together. The health package
// is then attached to this computer's entry in the default group.
constexpr char kProductKey[] = "Software\\brellix\\Corvane";
constexpr char kScriptsKey[] = "Software\\brellix\\Corvane\\EmbeddedScripts";
constexpr char kHealthPackagesKey[] = "Software\\brellix\\Corvane\\Packages\\HealthPackages";
constexpr char kPurgePackageKey[] =
    "Software\\brellix\\Corvane\\Packages\\HealthPackages\\Database Purge";
constexpr char kDefaultGroupKey[] = "Software\\brellix\\Corvane\\Filtergroups\\Default Group";
// Stands in the script where the real password cannot be used. It must itself hold none of the
// characters isSafeScriptArgument refuses, since it is written between the same double quotes.
constexpr char kPasswordPlaceholder[] = "fill-in-root-code-at-this";
constexpr std::uint32_t kHealthPackageScanLimit = 64;

// Writes the values into one key, opened once; a key that cannot be opened gets none.
void dwords(CRegistry& registry, const char* key,
            std::initializer_list<std::pair<const char*, std::uint32_t>> values) {
  // The handle carries the right to set values only, so it cannot be used to read something back.
  auto opened = brellix::openRegistryKey(brellix::RegistryRoot::LocalMachine, key,
                                         brellix::registry_access::kSetValue);
  if (!opened) return;
  for (const auto& [name, value] : values) (void)registry.SetDwordValue(*opened, name, value);
}

// A value the purge script may carry inside double quotes: the command interpreter would act
// on a quote, a variable or caret, a redirection or pipe, or a line break.
bool isSafeScriptArgument(const QString& text) {
  // Static, so the pattern is built on the first call and reused. A text such as "a%b" is refused,
  // while "a b" and an empty text pass, because a blank does no harm between the quotes.
  static const QRegularExpression unsafe(QStringLiteral("[\"%^&|<>\\r\\n]"));
  return !text.contains(unsafe);
}

}  // namespace

// Fills one settings object from the session, writes it, and then derives the heartbeat action
// from it. Server, recipients, login and port are therefore the same in both actions; only name,
// sender and subject differ.
void ApplySettingsPage::createDefaultActions(bool emailEnabled, bool databaseEnabled) {
  SmtpActionSettings email;
  email.setName(QStringLiteral("Default Email"));
  email.server = session_->getSmtpServer();
  email.recipients = session_->getRecipients();
  email.sender = session_->getSenderName();
  email.senderEmail = session_->getSenderEmail();
  email.ssl = session_->getSmtpSsl();
  bool isNumber = false;
  const int port = session_->getSmtpPort().toInt(&isNumber, 10);
  // A port text that is empty or not a decimal number gives 0: "25" becomes 25, "smtp" becomes 0.
  email.port = isNumber ? port : 0;
  email.user = session_->getSmtpUser();
  email.password = session_->getSmtpPassword();
  // Has to be set before the copy below, or the heartbeat action would not log its activity as the
  // default one does.
  if (databaseEnabled) email.logActivity = 2;
  email.createSmtpTarget(*session_, emailEnabled, 8189, true);

  // Copied once every shared field is filled. The copy takes the password with it, which is why
  // two passwords are cleared at the end.
  SmtpActionSettings heartbeat = email;
  heartbeat.setName(QStringLiteral("Heartbeat Alert"));
  heartbeat.sender = QStringLiteral("Corvane Heartbeat Monitor");
  heartbeat.subject = QStringLiteral("[$STR1]: $STR3 -> $STR4 ($STR5)");
  heartbeat.createSmtpTarget(*session_, emailEnabled, 2039, false);
  qt::secureClear(email.password);
  qt::secureClear(heartbeat.password);
}

// The target is created before anything else because its position is known only from the return
// value, and the settings below as well as the caller need it.
std::int32_t ApplySettingsPage::createPrimaryDatabaseTarget() {
  TargetWriter target(QString::fromLatin1(constants::kPrimaryDatabaseActionName));
  target.setConnectionString(session_->getAgentConnectionString());
  target.setTablePrefix(session_->getDbSchema());
  const std::int32_t position = target.createDatabaseTarget(*session_);
  // The position is signed while the registry values are unsigned 32-bit numbers, so it is
  // converted once here and used in all the values that point to the target.
  const auto pos = static_cast<std::uint32_t>(position);

  CRegistry registry;
  dwords(registry, kProductKey, {{"HeartbeatDB", 1}, {"HeartbeatTarget", pos}});
  // The list has a single entry, target_0, so target_count is 1; the two must stay in step when
  // another target is added.
  dwords(registry, constants::kSyslogKey, {{"target_0", pos}, {"target_count", 1}});
  (void)registry.CreateKey(constants::kSnmpDatabaseKey);
  (void)registry.SetDwordValue(constants::kSnmpDatabaseKey, "filter_type", 0);
  (void)registry.CreateKey(constants::kSnmpDatabaseActionsKey);
  (void)registry.SetDwordValue(constants::kSnmpDatabaseActionsKey, "0", pos);
  // The consolidation package is optional: it is changed only when its key is there, and is not
  // created here.
  if (registry.KeyExists(constants::kDatabaseConsolidationPackageKey)) {
    (void)registry.SetDwordValue(constants::kDatabaseConsolidationPackageKey, "global", 1);
  }
  // The web reports' file is written as part of this step, so a caller of this method gets both;
  // without installed web reports the call does nothing.
  configureWebReports();
  return position;
}

// Both keys are created before any value is written, because dwords skips a key it cannot open.
// Nothing is read beforehand, so another run puts these values back over the ones the key holds.
void ApplySettingsPage::writeSyslogDefaults() {
  CRegistry registry;
  (void)registry.CreateKey(constants::kSyslogKey);
  (void)registry.CreateKey(constants::kSyslogNetworksKey);
  // 514 is the customary syslog port, used here for both the TCP and the UDP listener.
  dwords(registry, constants::kSyslogKey,
         {{"allow_all_ip_networks", 1},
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

// Works from the parent key downwards, creating each key before its values. As with syslog, values
// already present are overwritten.
void ApplySettingsPage::writeSnmpDefaults() {
  CRegistry registry;
  const std::string snmp = constants::kSnmpKey;
  (void)registry.CreateKey(snmp.c_str());
  // 162 is the standard port for SNMP traps.
  dwords(registry, snmp.c_str(),
         {{"allow_all_ip_networks", 1},
          {"incoming_limit", 1000},
          {"incoming_time_period", 24},
          {"incoming_time_scale", 1},
          {"snmp_enable", 1},
          {"snmp_port", 162}});
  const std::string communities = snmp + "\\Communities";
  (void)registry.CreateKey(communities.c_str());
  (void)registry.SetStringValue(communities.c_str(), "0", "duzuru");
  const std::string eventLog = snmp + "\\EventLog";
  (void)registry.CreateKey(eventLog.c_str());
  dwords(registry, eventLog.c_str(),
         {{"eventlog_enable", 1}, {"eventlog_severity", 1}, {"filter_type", 0}});
}

// Builds the command script in memory and appends it to the list of embedded scripts. Entry n
// consists of the values "n_name", "n_interpreter" and "n_content". With a Count of 3, the new
// values start with "3_" and Count becomes 4. Count is raised last, so an entry is counted only
// after its values have been written.
void ApplySettingsPage::createPurgeScript() {
  CRegistry registry;
  std::uint32_t n = 0;
  // A result of 0 means the value could not be read; the list is then taken as empty and the
  // script becomes entry 0.
  if (registry.GetDwordValue(kScriptsKey, "Count", n) == 0) n = 0;
  const QString days = QString::number(session_->getPurgeDaysToKeep());

  QString credentials;
  // In this case the session's purge login is not used at all: the script gets "sa" with the
  // placeholder, to be completed by hand.
  if (session_->getDbType() == 2 && session_->getUseWindowsAuth()) {
    credentials = QStringLiteral("\"sa\" \"") + kPasswordPlaceholder + QLatin1Char('"');
  } else {
    const QString user = session_->getPurgeUser();
    QString password = session_->getPurgePassword();
    // User and password are judged separately, so a usable one is kept even when the other has to
    // be replaced.
    const bool userSafe = isSafeScriptArgument(user);
    const bool passwordSafe = isSafeScriptArgument(password);
    if (!userSafe || !passwordSafe) {
      // Written as it stands, such a text would run as a command of its own.
      session_->logError(QStringLiteral(
          "The database purge script auto_db_purge.cmd holds a placeholder in place of the "
          "administrator's login, because it contains a character the command interpreter acts "
          "on; fill in the login by hand"));
    }
    // With user "purge" and password "a%b" the result is "purge" "fill-in-root-code-at-this", each
    // in its own quotes.
    credentials =
        QLatin1Char('"') + (userSafe ? user : QStringLiteral("sa")) + QStringLiteral("\" \"") +
        (passwordSafe ? password : QString::fromLatin1(kPasswordPlaceholder)) + QLatin1Char('"');
    // The password passes through several buffers here: this copy, the credentials, the script and
    // its UTF-8 form. Each is wiped as soon as the next one has been filled or written, and a new
    // intermediate copy needs the same treatment.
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
  // The program path is quoted because its folder name contains a blank. For 30 days the line ends
  // in "Primary Database" AllTables 30d, followed by the two quoted login texts and /count.
  script +=
      QLatin1Char('"') + session_->getInstallDir() +
      QStringLiteral("\\Database Wizards\\cv_db_purge.exe\" \"Primary Database\" AllTables ") +
      days + QStringLiteral("d ") + credentials + QStringLiteral(" /count\r\n");
  qt::secureClear(credentials);

  const std::string prefix = std::to_string(n);
  (void)registry.SetStringValue(kScriptsKey, (prefix + "_name").c_str(), "auto_db_purge.cmd");
  (void)registry.SetStringValue(kScriptsKey, (prefix + "_interpreter").c_str(), "");
  // One text of the multi-string: its bytes, its NUL and the list's closing NUL.
  std::string content = qt::toUtf8StdString(script);
  qt::secureClear(script);
  content.push_back('\0');
  content.push_back('\0');
  (void)registry.SetMultiStringValue(kScriptsKey, (prefix + "_content").c_str(), content.data(),
                                     static_cast<std::uint32_t>(content.size()));
  brellix::secureClear(content);
  (void)registry.SetDwordValue(kScriptsKey, "Count", n + 1);
}

// Registers the package in three parts: its own values, the schedule that runs the script, and,
// when a data folder is known, a size check of that folder. Only after that does it give the
// package to this computer in the default group.
void ApplySettingsPage::createPurgeHealthPackage() {
  CRegistry registry;
  std::uint32_t highest = 0;
  for (const auto& name : registry.EnumSubKeys(kHealthPackagesKey, kHealthPackageScanLimit, 0)) {
    const std::string key = std::string(kHealthPackagesKey) + "\\" + name;
    // The new number serves as both id and order, so it must exceed either value of the packages
    // scanned. Ids 3 and 5 with a highest order of 9 give 10.
    for (const char* value : {"id", "order"}) {
      std::uint32_t number = 0;
      if (registry.GetDwordValue(key.c_str(), value, number) != 0 && number > highest) {
        highest = number;
      }
    }
  }
  const std::uint32_t nextId = highest + 1;

  (void)registry.CreateKey(kPurgePackageKey);
  // The result of creating the key is not looked at; this test decides whether there is a key to
  // fill. The two subkeys below are handled the same way.
  if (registry.KeyExists(kPurgePackageKey)) {
    dwords(registry, kPurgePackageKey,
           {{"id", nextId},
            {"order", nextId},
            {"enable", 1},
            {"hide", 0},
            {"global", 0},
            {"override_targets", 1},
            {"override_targets_setall", 0},
            {"override_targets_count", 1},
            {"target_0", 2},
            {"autoassign", 0}});
    (void)registry.SetStringValue(
        kPurgePackageKey, "description",
        "Runs the database purge and monitors the database size (built-in database only)");
    const std::string thirdParty = std::string(kPurgePackageKey) + "\\3RDPARTY";
    (void)registry.CreateKey(thirdParty.c_str());
    if (registry.KeyExists(thirdParty.c_str())) {
      dwords(registry, thirdParty.c_str(),
             {{"3rdparty_log_ok", 1},
              {"3rdparty_log_error", 1},
              {"3rdparty_schedules_count", 1},
              {"3rdparty_sched_0_timeout", 180},
              {"3rdparty_sched_0_isolation", 1},
              {"3rdparty_sched_0_terminate_children", 0},
              {"3rdparty_sched_0_days_calendar", 0},
              {"3rdparty_sched_0_days_week", 127}});
      (void)registry.SetStringValue(thirdParty.c_str(), "3rdparty_sched_0_executable",
                                    "@auto_db_purge.cmd");
      // The hour is padded to two digits, so 3 becomes "03:00" and 14 stays "14:00".
      const QString time =
          QStringLiteral("%1:00").arg(session_->getPurgeHour(), 2, 10, QLatin1Char('0'));
      (void)registry.SetStringValue(thirdParty.c_str(), "3rdparty_sched_0_time",
                                    time.toLatin1().constData());
    }
    // The folder check needs a path, so without a data folder the whole DISKSPACE part is left
    // out.
    if (!session_->getStagingDataDir().isEmpty()) {
      const std::string disk = std::string(kPurgePackageKey) + "\\DISKSPACE";
      (void)registry.CreateKey(disk.c_str());
      if (registry.KeyExists(disk.c_str())) {
        // The folder count of 1 belongs to the two diskspace_folder_0 values written below.
        dwords(registry, disk.c_str(),
               {{"diskspace_monitorall", 0},
                {"diskspace_drives", 0},
                {"diskspace_logodbc", 1},
                {"diskspace_target", 0xFFFFFFFFu},
                {"diskspace_odbcinterval", 1},
                {"diskspace_odbcscale", 1},
                {"diskspace_folders_target", 2},
                {"diskspace_folders_count", 1}});
        // Only the fourth field varies, taking the size limit from the session: a limit of 8000
        // gives "1|2|1|8000|0|2|1|1|0".
        const std::string options =
            "1|2|1|" + std::to_string(session_->getPurgeMaxDbSize()) + "|0|2|1|1|0";
        (void)registry.SetStringValue(disk.c_str(), "diskspace_folder_0_options", options.c_str());
        (void)registry.SetStringValue(disk.c_str(), "diskspace_folder_0_path",
                                      qt::toUtf8StdString(session_->getStagingDataDir()).c_str());
      }
    }
  }

  // The group's members are "0", "1", ... with their health packages in "N_pkg_health"; this
  // computer joins as a new member (or gets the package when it is one), others stay as they are.
  if (!registry.KeyExists(kDefaultGroupKey)) return;
  const std::string host = qt::toUtf8StdString(qt::getLocalHostName(false).toUpper());
  std::uint32_t total = 0;
  if (registry.GetDwordValue(kDefaultGroupKey, "total", total) == 0) total = 0;
  // Starts at the first free index and stays there when no name matches, so member == total marks
  // a new member further down. With a total of 2 the taken indexes are 0 and 1, and a new computer
  // becomes 2.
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
  // The list is binary with one byte for each package id. The size goes in as the buffer's
  // capacity and is used afterwards as the number of bytes read.
  std::uint8_t packages[256] = {};
  std::uint32_t size = sizeof packages;
  // A new member starts with an empty list even if a value of that name is left in the key, so it
  // cannot take over another computer's packages.
  if (member == total ||
      registry.GetBinaryValue(kDefaultGroupKey, packagesName.c_str(), packages, size) == 0) {
    size = 0;
  }
  const auto id = static_cast<std::uint8_t>(nextId & 0xFF);
  bool listed = false;
  for (std::uint32_t i = 0; i < size; ++i) listed = listed || packages[i] == id;
  // An id already listed is not added twice, and a full buffer takes no further id; in both cases
  // the list is written back as it was.
  if (!listed && size < sizeof packages) packages[size++] = id;
  (void)registry.SetBinaryValue(kDefaultGroupKey, packagesName.c_str(), packages, size);
  // The total is raised only after the package list and the name are written, so the index is
  // counted once its values have been dealt with.
  if (member == total) {
    (void)registry.SetStringValue(kDefaultGroupKey, std::to_string(member).c_str(), host.c_str());
    (void)registry.SetDwordValue(kDefaultGroupKey, "total", total + 1);
  }
}

}  // namespace brellix::wizard
