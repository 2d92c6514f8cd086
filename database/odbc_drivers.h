#pragma once

#include <string>
#include <vector>

namespace brellix::sql {

// The names of the ODBC drivers registered with the driver manager (odbcinst.ini, or the
// file that ODBCSYSINI points at), as SQLDrivers lists them.
std::vector<std::string> installedOdbcDrivers();

}  // namespace brellix::sql
