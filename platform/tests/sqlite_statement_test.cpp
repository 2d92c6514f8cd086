#include "platform/sqlite_statement.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/free_memory.h"
#include "testsupport/temp_dir.h"

namespace platform::sqlite {
namespace {

// The page cache a connection reports, in SQLite's units (negative: KiB).
int cacheSize(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(openConnection(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
            SQLITE_OK)
      << path;
  int size = 0;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA cache_size", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    size = sqlite3_column_int(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return size;
}

// A program that caps the stores' caches gets the cap on every connection to a file it opens
// afterwards; an in-memory database, which lives in its cache, keeps SQLite's default, and so does
// every connection once the cap is lifted.
TEST(SqliteConnection, ConnectionsToFilesGetTheCappedPageCache) {
  testsupport::TempDir dir("corvane-sqlite");
  const std::string file = (dir.path() / "store.db").string();
  const int standard = cacheSize(file);
  ASSERT_NE(standard, -256);
  {
    // The cap is the process's: lifted again whatever the checks find, for the tests after.
    struct Cap {
      Cap() { limitDatabaseCaches(256); }
      ~Cap() { limitDatabaseCaches(0); }
    } cap;
    EXPECT_EQ(cacheSize(file), -256);
    EXPECT_EQ(cacheSize(":memory:"), standard);
  }
  EXPECT_EQ(cacheSize(file), standard);
}

}  // namespace
}  // namespace platform::sqlite
