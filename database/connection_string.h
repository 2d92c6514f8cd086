#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/database_type.h"

namespace brellix::sql {

// ODBC driver names the product writes and looks for.
inline constexpr std::string_view kDriverSqlNativeClient11 = "SQL Server Native Client 11.0";
inline constexpr std::string_view kDriverSqlNativeClient10 = "SQL Server Native Client 10.0";
inline constexpr std::string_view kDriverSqlNativeClient = "SQL Native Client";
inline constexpr std::string_view kDriverSqlServer = "SQL Server";
inline constexpr std::string_view kDriverMySql51 = "MySQL ODBC 5.1 Driver";
inline constexpr std::string_view kDriverMySql351 = "MySQL ODBC 3.51 Driver";
inline constexpr std::string_view kDriverPostgreSqlUnicode = "PostgreSQL Unicode";
inline constexpr std::string_view kDriverPostgreSqlAnsi = "PostgreSQL ANSI";
inline constexpr std::string_view kDriverOracle = "Microsoft ODBC for Oracle";

// "sa", "root", "SYSTEM", "postgres"; empty for other kinds.
std::string getDefaultAdminUser(DatabaseType kind);
// "driver={name}" with any "}" of the name doubled, empty for an empty name.
std::string driverClause(std::string_view name);
// Where the driver's registration lives in the Windows registry; kept for callers that name it.
std::string odbcinstKeyPath(std::string_view name);
// True when the text contains "Native Client" in any letter case.
bool isNativeClient(std::string_view text);
// A value as a connection string entry: brace-quoted ("}" doubled) when it holds ";", "{",
// "}", "=" or starts or ends with a blank; unchanged otherwise.
std::string quoteConnectionValue(std::string_view value);

// The entries of a connection string as written (braces kept), split at each ";" that is not
// inside a brace-quoted value; empty pieces are kept.
std::vector<std::string> splitConnectionPieces(std::string_view text);

// Writes a connection string of the form key=value;... for one database kind from the wizard's
// settings. Values that would break the entry structure are brace-quoted.
class ConnectionStringBuilder {
 public:
  explicit ConnectionStringBuilder(DatabaseType kind = DatabaseType::NotDetected) : type_(kind) {}
  ConnectionStringBuilder(const ConnectionStringBuilder&) = default;
  ConnectionStringBuilder& operator=(const ConnectionStringBuilder&) = default;
  ~ConnectionStringBuilder();

  void setType(DatabaseType kind) { type_ = kind; }
  void setServer(const std::string& server) { server_ = server; }
  void setPort(int port) { port_ = port; }
  void setDatabase(const std::string& database) { database_ = database; }
  void setUser(const std::string& user) { user_ = user; }
  void setPassword(const std::string& password);
  void setInstance(const std::string& instance) { instance_ = instance; }
  void setSsl(bool ssl) { ssl_ = ssl; }

  std::string build() const;

  std::string getDriverName() const;
  std::string getServerKey() const { return "server"; }
  std::string getPortKey() const;
  std::string getDatabaseKey() const;
  std::string getUserKey() const;
  std::string getPasswordKey() const;
  // The server entry's value; for SQL Server with instance and port and the extra
  // ";Network=DBMSSOCN" entry, for other kinds followed by the port entry.
  std::string getServerValue() const;

 private:
  DatabaseType type_;
  std::string database_;
  std::string user_;
  std::string password_;
  std::string instance_;
  std::string server_;
  int port_ = 0;
  bool ssl_ = false;
};

// Takes a connection string apart into its entries (keys in lower case, brace-quoted values
// unquoted), answers the wizard's questions about it, rebuilds it after changes, and replaces
// its driver by the newest installed one of the same family before a connect.
class ConnectionStringParser {
 public:
  explicit ConnectionStringParser(const std::string& connectionString);
  ~ConnectionStringParser();
  ConnectionStringParser(const ConnectionStringParser&) = delete;
  ConnectionStringParser& operator=(const ConnectionStringParser&) = delete;

  DatabaseType detectDatabaseType() const;
  std::string getServer() const;
  std::string getInstance() const;
  std::string getPort() const;
  std::string getDatabase() const;
  std::string getUser() const;
  std::string getPassword() const;
  bool usesWindowsAuthentication() const;
  void setUser(const std::string& user);
  void setPassword(const std::string& password);
  // The rebuilt text after a change, else the (upgraded) text.
  std::string toString();
  // The entries in key order, each "key=value;", values quoted where needed.
  void rebuild();
  // The newest installed driver of the string's family (SQL Server, MySQL); empty otherwise.
  std::string findInstalledDriver() const;
  std::string findInstalledDriver(const std::vector<std::string>& installedDrivers) const;
  // Replaces the driver entry by findInstalledDriver's; nothing else in the text changes.
  void upgradeDriver();
  void upgradeDriver(const std::vector<std::string>& installedDrivers);

  const std::string& getMarsOption() const { return marsOption_; }
  const std::map<std::string, std::string>& entries() const { return entries_; }

  // The entries of a connection string, keys in lower case, values unquoted; a later entry
  // replaces an earlier one with the same key.
  static std::map<std::string, std::string> parseEntries(std::string_view text);

 private:
  std::string entry(const std::string& key) const;
  void replaceDriver(const std::string& name);

  std::string text_;
  std::string sourceText_;
  std::string marsOption_ = "none";
  DatabaseType type_;
  std::unique_ptr<ConnectionStringBuilder> builder_;
  std::map<std::string, std::string> entries_;
  bool modified_ = false;
};

}  // namespace brellix::sql
