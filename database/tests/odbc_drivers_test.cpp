#include "database/odbc_drivers.h"

#include <gtest/gtest.h>

#include <string>

namespace brellix::sql {
namespace {

// The drivers are those of the tests' ODBC configuration, where MariaDB's library is registered
// under its own name and under a MySQL one.
TEST(OdbcDrivers, OnlyMariaDbsDriverGetsItsConnectTimeoutKeyword) {
  struct Case {
    std::string given;
    std::string expected;
  };
  const Case cases[] = {
      {"driver={MariaDB Unicode};server=h;", "driver={MariaDB Unicode};server=h;CONN_TIMEOUT=15;"},
      {"DRIVER={MySQL ODBC 5.1 Driver};server=h",
       "DRIVER={MySQL ODBC 5.1 Driver};server=h;CONN_TIMEOUT=15;"},
      {"driver=/usr/lib/libmaodbc.so;server=h;",
       "driver=/usr/lib/libmaodbc.so;server=h;CONN_TIMEOUT=15;"},
      {"driver={MariaDB Unicode};Conn_Timeout=3;", "driver={MariaDB Unicode};Conn_Timeout=3;"},
      {"driver={PostgreSQL Unicode};server=h;", "driver={PostgreSQL Unicode};server=h;"},
      {"driver={No Such Driver};server=h;", "driver={No Such Driver};server=h;"},
      {"DSN=corvane_pg", "DSN=corvane_pg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    std::string text = c.given;
    addConnectTimeout(text);
    EXPECT_EQ(text, c.expected);
  }
}

}  // namespace
}  // namespace brellix::sql
