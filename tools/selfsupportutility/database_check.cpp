// The database-action check: data source names, drivers the actions need, Access with several
// computers, and a real connection to every database action.

#include <algorithm>
#include <memory>

#include "foundation/registry_store.h"
#include "tools/selfsupportutility/corvane_write.h"
#include "tools/selfsupportutility/odbc_session.h"
#include "tools/selfsupportutility/self_support_dialog.h"

namespace {

// Looked for as a plain, case-sensitive part of the connection string, but compared whole with the
// names of the installed drivers.
constexpr const char* kMySqlDriver = "MySQL ODBC 3.51 Driver";
// Without braces or a file pattern, so that "{Microsoft Access Driver (*.mdb)}" contains it.
constexpr const char* kAccessDriver = "Microsoft Access Driver";
constexpr const char* kFiltergroupsKey = "Software\\brellix\\Corvane\\Filtergroups";

// The number of computers in all groups, from each group's "total".
std::uint32_t computersInGroups(CRegistry& registry) {
  std::uint32_t sum = 0;
  for (const std::string& group : registry.EnumSubKeys(
           kFiltergroupsKey, 384,
           brellix::registry_access::kQueryValue | brellix::registry_access::kEnumerateSubKeys)) {
    if (group.size() > 128) continue;
    const std::string key = std::string(kFiltergroupsKey) + "\\" + group;
    std::uint32_t total = 0;
    // A group whose total cannot be read adds nothing: totals of 3 and 5 beside an unreadable one
    // make 8.
    if (key.size() < 260 && registry.GetDwordValue(key.c_str(), "total", total) != 0) sum += total;
  }
  return sum;
}

}  // namespace

// The connection string is handed to hidePasswords as well, since it can carry a password of its
// own besides the separate one. Callers show `errorText` as it comes back.
bool CSelfSupportUtilityDlg::connectDatabaseAction(
    OdbcSession& session, const std::string& connectionString, const std::string& dataSourceName,
    const std::string& user, const std::string& password, std::string& errorText) {
  if (session.connect(connectionString, dataSourceName, user, password, errorText)) return true;
  // Drivers may quote what they were given; a password must not reach the dialog.
  errorText = hidePasswords(errorText, connectionString, password);
  return false;
}

bool CSelfSupportUtilityDlg::disconnectDatabase(OdbcSession& session) {
  session.disconnect();
  return true;
}

// `result` doubles as the stop switch: every stage runs only while it is 0, so the first finding
// decides both code and text. The cheap looks at the configuration come before the connections,
// which means a data source name returns 137 without any database having been contacted.
int CSelfSupportUtilityDlg::checkDatabaseConfiguration(std::string& status) {
  // Constructing this object may create the product's registry keys. It also serves as the
  // registry handed to computersInGroups.
  auto configuration = std::make_unique<CCorvaneWrite>();
  // With no targets at all the count below is 0, which is the answer.
  (void)configuration->ReadTargets(false);
  int result = 0;
  if (configuration->CountTargetsOfType(kTargetDatabase) < 1) {
    status =
        "No database actions are configured. You will need to setup at least one database action "
        "in order to consolidate events, system health data and tracking information.";
    result = 144;
  }
  bool hasMySql = false;
  bool hasAccess = false;
  // A finding ends this loop early and leaves the two driver flags incomplete, which does no harm
  // because the stages that use them are then skipped.
  for (int i = 0; result == 0 && i < configuration->targetCount(); ++i) {
    const NotificationTarget& target = *configuration->target(i);
    if (target.type != kTargetDatabase) continue;
    if (!target.odbcDsn.empty()) {
      status =
          "One or more database actions is configured to use an ODBC DSN instead of a connection "
          "string. It is highly recommended that you use connection strings instead of System DSN "
          "names, to avoid having to re-create the DSN on remote systems.";
      result = 137;
    }
    hasMySql = hasMySql || target.odbcConnectionString.find(kMySqlDriver) != std::string::npos;
    hasAccess = hasAccess || target.odbcConnectionString.find(kAccessDriver) != std::string::npos;
  }
  if (result == 0 && hasMySql) {
    const auto drivers = OdbcSession::installedDrivers();
    if (std::find(drivers.begin(), drivers.end(), kMySqlDriver) == drivers.end()) {
      status =
          "A database action using the MySQL ODBC driver is configured, but no MySQL ODBC driver "
          "is installed on this system. An MySQL ODBC driver needs to be installed in order for "
          "Corvane to be able to communicate with the configured MySQL database.";
      result = 138;
    }
  }
  // The groups are counted only when an Access action exists. One computer passes; two give 139.
  if (result == 0 && hasAccess && computersInGroups(*configuration) > 1) {
    status =
        "A database action using Microsoft Access is configured, and more than one computer has "
        "been found in your configuration. This is not a recommended setup, we suggest using a "
        "database server (e.g. SQL Server 2005 Express or MySQL) instead of using Microsoft "
        "Access.";
    result = 139;
  }
  for (int i = 0; result == 0 && i < configuration->targetCount(); ++i) {
    const NotificationTarget& target = *configuration->target(i);
    if (target.type != kTargetDatabase) continue;
    // Each action gets a new session and an empty error text, so nothing carries over from the one
    // before. The first failed connection ends the loop and the remaining actions are not tried.
    OdbcSession session;
    std::string errorText;
    if (!connectDatabaseAction(session, target.odbcConnectionString, target.odbcDsn,
                               target.odbcUserName, target.odbcPassword, errorText)) {
      status = "Unable to connect to database action \"" + target.keyName +
               "\" due to the following error: " + errorText;
      result = 147;
    } else {
      (void)disconnectDatabase(session);  // always true
    }
  }
  if (result == 0) status = "OK";
  return result;
}
