#include "database/odbc_drivers.h"

#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <functional>

#include "database/connection_string.h"
#include "database/odbc_handle.h"
#include "foundation/string_helpers.h"

namespace brellix::sql {
namespace {

// An ODBC 3 environment; empty when the driver manager cannot make one.
odbc::Handle openEnvironment() {
  SQLHANDLE rawEnvironment = SQL_NULL_HANDLE;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &rawEnvironment))) return {};
  odbc::Handle environment(odbc::HandleType::Environment, rawEnvironment);
  if (!SQL_SUCCEEDED(SQLSetEnvAttr(environment.get(), SQL_ATTR_ODBC_VERSION,
                                   reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    return {};
  }
  return environment;
}

// Calls `visit` with the name and the attributes ("key=value" texts) of each registered driver.
void forEachDriver(
    const std::function<void(const std::string&, const std::vector<std::string>&)>& visit) {
  const odbc::Handle environment = openEnvironment();
  if (!environment) return;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (;;) {
    SQLCHAR name[512];
    SQLSMALLINT nameLength = 0;
    SQLCHAR attributes[2048] = {};
    SQLSMALLINT attributesLength = 0;
    const SQLRETURN rc = SQLDriversA(environment.get(), direction, name, sizeof name, &nameLength,
                                     attributes, sizeof attributes - 1, &attributesLength);
    if (!SQL_SUCCEEDED(rc)) break;
    // The attributes are texts one after the other, each ended by a zero byte.
    std::vector<std::string> pairs;
    for (const char* each = reinterpret_cast<const char*>(attributes); *each != '\0';
         each += std::strlen(each) + 1) {
      pairs.emplace_back(each);
    }
    visit(reinterpret_cast<const char*>(name), pairs);
    direction = SQL_FETCH_NEXT;
  }
}

// The library file of a registered driver; empty when no driver has that name.
std::string driverLibrary(const std::string& name) {
  std::string library;
  const std::string wanted = toLowerCopy(name);
  forEachDriver([&](const std::string& driver, const std::vector<std::string>& attributes) {
    if (toLowerCopy(driver) != wanted) return;
    for (const std::string& attribute : attributes) {
      if (toLowerCopy(attribute.substr(0, 7)) == "driver=") library = attribute.substr(7);
    }
  });
  return library;
}

// The driver name of a data source; empty when there is no such data source.
std::string dataSourceDriver(const std::string& dataSourceName) {
  const odbc::Handle environment = openEnvironment();
  if (!environment) return {};
  const std::string wanted = toLowerCopy(dataSourceName);
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (;;) {
    SQLCHAR name[SQL_MAX_DSN_LENGTH + 1];
    SQLSMALLINT nameLength = 0;
    SQLCHAR driver[512];
    SQLSMALLINT driverLength = 0;
    const SQLRETURN rc = SQLDataSourcesA(environment.get(), direction, name, sizeof name,
                                         &nameLength, driver, sizeof driver, &driverLength);
    if (!SQL_SUCCEEDED(rc)) return {};
    if (toLowerCopy(reinterpret_cast<const char*>(name)) == wanted) {
      return reinterpret_cast<const char*>(driver);
    }
    direction = SQL_FETCH_NEXT;
  }
}

}  // namespace

std::vector<std::string> installedOdbcDrivers() {
  std::vector<std::string> drivers;
  forEachDriver([&drivers](const std::string& name, const std::vector<std::string>&) {
    drivers.push_back(name);
  });
  return drivers;
}

void addConnectTimeout(std::string& connectionString) {
  auto entries = ConnectionStringParser::parseEntries(connectionString);
  const bool hasOwnTimeout = entries.count("conn_timeout") != 0;
  std::string driver = entries.count("driver") != 0 ? entries["driver"] : std::string();
  if (driver.empty() && entries.count("dsn") != 0) driver = dataSourceDriver(entries["dsn"]);
  for (auto& [key, value] : entries) secureClear(value);
  if (driver.empty() || hasOwnTimeout) return;
  // The driver is a registered name or the library's own path.
  const std::string library =
      driver.find('/') != std::string::npos ? driver : driverLibrary(driver);
  // MariaDB's driver (libmaodbc) takes no login time-out from the driver manager and would
  // wait for a silent server's greeting for ever.
  if (library.find("maodbc") == std::string::npos) return;
  const std::string entry = "CONN_TIMEOUT=" + std::to_string(odbc::kConnectTimeout.count()) + ";";
  const bool needsSeparator = !connectionString.empty() && connectionString.back() != ';';
  std::string text;
  text.reserve(connectionString.size() + 1 + entry.size());
  text = connectionString;
  if (needsSeparator) text += ';';
  text += entry;
  secureClear(connectionString);
  connectionString = std::move(text);
}

std::string dataSourceConnectionString(const std::string& dataSourceName, const std::string& user,
                                       const std::string& password) {
  const std::string source = "DSN=" + quoteConnectionValue(dataSourceName) + ";";
  std::string text = source;
  addConnectTimeout(text);
  if (text == source) return {};
  // Empty ones are left out, so the data source's own entries apply, as with SQLConnect.
  const std::string account =
      user.empty() ? std::string() : "UID=" + quoteConnectionValue(user) + ";";
  std::string secret = password.empty() ? std::string() : quoteConnectionValue(password);
  // Room for all of it, so no copy of the password is left behind by a reallocation.
  text.reserve(text.size() + account.size() + secret.size() + 5);
  text += account;
  if (!secret.empty()) {
    text += "PWD=";
    text += secret;
    text += ';';
  }
  secureClear(secret);
  return text;
}

}  // namespace brellix::sql
