#pragma once

#include <string>
#include <vector>

namespace brellix::sql {

// The names of the ODBC drivers registered with the driver manager (odbcinst.ini, or the
// file that ODBCSYSINI points at), as SQLDrivers lists them.
std::vector<std::string> installedOdbcDrivers();

// Adds to a connection string for SQLDriverConnect the connect time-out keyword of a driver that
// ignores the login time-out (MariaDB's: "CONN_TIMEOUT"), unless the string sets one itself. The
// driver is the string's own or that of its data source ("DSN=NAME"). Other strings stay as they
// are. The text it replaces is wiped, as it holds the password.
void addConnectTimeout(std::string& connectionString);

// For a data source whose driver needs the connect time-out keyword: the connection string that
// connects to it as SQLConnect would with `user` and `password`, keyword added. Empty for any
// other data source, which SQLConnect serves.
std::string dataSourceConnectionString(const std::string& dataSourceName, const std::string& user,
                                       const std::string& password);

}  // namespace brellix::sql
