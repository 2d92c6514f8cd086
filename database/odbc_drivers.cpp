#include "database/odbc_drivers.h"

#include <sql.h>
#include <sqlext.h>

#include "database/odbc_handle.h"
#include "database/text_codec.h"

namespace brellix::sql {

std::vector<std::string> installedOdbcDrivers() {
  std::vector<std::string> drivers;
  SQLHANDLE rawEnvironment = SQL_NULL_HANDLE;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &rawEnvironment))) {
    return drivers;
  }
  odbc::Handle environment(odbc::HandleType::Environment, rawEnvironment);
  if (!SQL_SUCCEEDED(SQLSetEnvAttr(environment.get(), SQL_ATTR_ODBC_VERSION,
                                   reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    return drivers;
  }
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  for (;;) {
    SQLCHAR name[512];
    SQLSMALLINT nameLength = 0;
    SQLCHAR attributes[2048];
    SQLSMALLINT attributesLength = 0;
    const SQLRETURN rc = SQLDriversA(environment.get(), direction, name, sizeof name, &nameLength,
                                     attributes, sizeof attributes, &attributesLength);
    if (!SQL_SUCCEEDED(rc)) break;
    drivers.emplace_back(reinterpret_cast<const char*>(name));
    direction = SQL_FETCH_NEXT;
  }
  return drivers;
}

}  // namespace brellix::sql
