/*
 * Exercises the query manager: how it builds statements from parameters, binds values, returns
 * results and refuses unsuitable input. A query is set up with setQuery(), given parameters, run,
 * and for a SELECT fetched row by row into variables supplied by the caller. The flags of a
 * parameter decide its place in the statement and whether its value is bound or written as a
 * literal. Tests that need a server create their own tables and are skipped when none is
 * available; the others check that bad input is refused without a connection.
 */
#include "database/query_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "database/database_odbc.h"
#include "database/query_manager_odbc.h"
#include "testsupport/database_servers.h"

namespace brellix::sql {
namespace {

// Serves both as the source of inserted values and as the target of fetched ones.
struct Row {
  std::int32_t signedValue = 0;
  std::uint32_t unsignedValue = 0;
  SqlDateTime stamp;
  std::string text;
};

QueryParameter bound(const std::string& name) { return QueryParameter(name, Bind); }

// Inserts rows with bound values and reads them back through result columns.
void roundTrip(DatabaseOdbc& db, const std::string& table) {
  // The values sit at the edges: the smallest 32-bit integer, written as a subtraction because
  // 2147483648 does not fit an int, the largest unsigned one, a leap day, and a text over 10000
  // bytes long that ends in a multi-byte character.
  const std::vector<Row> rows = {
      {-2147483647 - 1, 4294967295u, {2024, 2, 29, 23, 59, 58}, "Grüße, 東京 ✓ 'quoted'; x"},
      {7, 0, {1999, 12, 31, 0, 0, 1}, std::string(10000, 'y') + "ä"},
      {0, 0, {}, ""},  // the third row is all NULL
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto insert = db.createQueryManager();
    insert->setQuery(table, QueryType::Insert);
    auto id = bound("id");
    id.valueType = ValueType::Int32;
    // The ids rise with the index, so ordering the SELECT by id returns the rows in the order of
    // this list.
    id.intValue = static_cast<std::int32_t>(i + 1);
    auto s = bound("s");
    s.valueType = ValueType::Int32;
    s.intValue = rows[i].signedValue;
    auto u = bound("u");
    u.valueType = ValueType::UInt32;
    u.uintValue = rows[i].unsignedValue;
    auto d = bound("d");
    d.valueType = ValueType::DateTime;
    d.dateTime = rows[i].stamp;
    auto t = bound("t");
    t.valueType = ValueType::Text;
    t.text = rows[i].text;
    const bool null = i == 2;
    // The loop uses pointers because copies would leave the parameters unchanged. The id is left
    // out, as a primary key cannot be NULL.
    for (auto* p : {&s, &u, &d, &t}) p->isNull = null;
    for (const auto& p : {id, s, u, d, t}) insert->addParameter(p);
    ASSERT_TRUE(insert->run(false, -1)) << insert->getSqlText() << ": " << insert->getLastError();
    // Columns appear in the order in which the parameters were added, each with a placeholder; the
    // prefix goes directly before the table name.
    EXPECT_EQ(insert->getSqlText(),
              "INSERT INTO " + db.getTablePrefix() + table + " (id,s,u,d,t) VALUES(?,?,?,?,?)");
  }
  // The parameters below store addresses inside this object, and each fetch() overwrites it. It is
  // declared before the query so that it outlives it.
  Row got;
  auto select = db.createQueryManager();
  select->setQuery(table, QueryType::Select);
  select->setOrderBy("id", false);
  QueryParameter s("s", Bind | Result);
  s.valueType = ValueType::Int32Ref;
  s.intRef = &got.signedValue;
  QueryParameter u("u", Bind | Result);
  u.valueType = ValueType::UInt32Ref;
  u.uintRef = &got.unsignedValue;
  QueryParameter d("d", Bind | Result);
  d.valueType = ValueType::DateTimeRef;
  d.dateTimeRef = &got.stamp;
  for (const auto& p : {s, u, d}) select->addParameter(p);
  select->addTextResult("t", &got.text, Bind | Result);
  ASSERT_TRUE(select->run(false, -1)) << select->getLastError();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    ASSERT_TRUE(select->fetch()) << select->getLastError();
    const bool null = i == 2;
    for (std::size_t column = 0; column < 4; ++column) EXPECT_EQ(select->isNull(column), null);
    // The preceding row left 7 and a long text in the same variables, so the checks fail if a NULL
    // doesn't reset them.
    if (null) {
      EXPECT_EQ(got.text, "") << "a NULL never keeps the previous row's value";
      EXPECT_EQ(got.signedValue, 0);
      continue;
    }
    EXPECT_EQ(got.signedValue, rows[i].signedValue);
    EXPECT_EQ(got.unsignedValue, rows[i].unsignedValue);
    EXPECT_EQ(got.stamp, rows[i].stamp);
    EXPECT_EQ(got.text, rows[i].text);
  }
  // All three rows are consumed, so the next fetch reports the end.
  EXPECT_FALSE(select->fetch());
}

TEST(QueryManager, BoundValuesRoundTripOnPostgres) {
  auto* pg = dbtest::PostgresServer::get();
  if (pg == nullptr) GTEST_SKIP() << dbtest::PostgresServer::skipReason();
  const auto database = pg->createDatabase("roundtrip");
  pg->prepareProductDatabase(database);
  // PostgreSQL has no unsigned integer, and 4294967295 exceeds the range of integer, so u is a
  // bigint here.
  pg->psql(database,
           "CREATE TABLE corvane.rt (id integer primary key, s integer, u bigint, d "
           "timestamp, t citext)");
  DatabaseOdbc db;
  db.setConnection(pg->adminConnectionString(database));
  db.setTablePrefix("corvane.");
  ASSERT_TRUE(db.connect()) << db.getLastError();
  roundTrip(db, "rt");
}

TEST(QueryManager, BoundValuesRoundTripOnMariaDb) {
  auto* maria = dbtest::MariaDbServer::get();
  if (maria == nullptr) GTEST_SKIP() << dbtest::MariaDbServer::skipReason();
  const auto database = maria->createDatabase("roundtrip");
  maria->sql("CREATE TABLE " + database +
             ".rt (id int primary key, s int, u int unsigned, d datetime, t mediumtext) "
             "CHARACTER SET utf8mb4;");
  DatabaseOdbc db;
  db.setConnection(maria->adminConnectionString(database));
  ASSERT_TRUE(db.connect()) << db.getLastError();
  roundTrip(db, "rt");
}

// connect() is never called: run() opens the connection itself when it needs one. The refused
// DELETE leaves it closed, while its text can still be read.
TEST(QueryManager, UpdateAndDeleteNeedACondition) {
  auto* pg = dbtest::PostgresServer::get();
  if (pg == nullptr) GTEST_SKIP() << dbtest::PostgresServer::skipReason();
  const auto database = pg->createDatabase("mass");
  pg->psql(database,
           "CREATE TABLE m (a integer, b varchar(10)); INSERT INTO m VALUES "
           "(1,'x'),(2,'x'),(3,'y')");
  DatabaseOdbc db;
  db.setConnection(pg->adminConnectionString(database));
  auto query = db.createQueryManager();
  query->setQuery("m", QueryType::Delete);
  EXPECT_FALSE(query->run(false, -1));
  EXPECT_EQ(query->getLastError(),
            "An UPDATE or DELETE statement is being executed without a condition, and "
            "condition-less mass modifications are currently disabled");
  EXPECT_EQ(query->getSqlText(), "DELETE FROM m");
  EXPECT_FALSE(db.isConnected()) << "nothing was sent";
  query->close();
  query->setQuery("m", QueryType::Update);
  query->addText("b", "z", Bind);
  // The flag And moves a parameter into the WHERE clause; without it, the value belongs to SET.
  // The same column can therefore appear in both, and the rows 1 and 2 change from x to z.
  query->addText("b", "x", And | Bind);
  ASSERT_TRUE(query->run(false, -1)) << query->getLastError();
  EXPECT_EQ(query->getSqlText(), "UPDATE m SET b=? WHERE b=?");
  EXPECT_EQ(query->getRowCount(), 2);
  query->close();
  query->setQuery("m", QueryType::Delete);
  // Literal puts the quoted value into the text itself. Both z rows are deleted, which leaves the
  // single y row counted below.
  query->addText("b", "z", And | Literal);
  ASSERT_TRUE(query->run(false, -1)) << query->getLastError();
  EXPECT_EQ(query->getSqlText(), "DELETE FROM m WHERE b='z'");
  EXPECT_EQ(pg->psql(database, "SELECT count(*) FROM m"), "1\n");
}

TEST(QueryManager, AddTextRefusesBoundResultOnSelect) {
  DatabaseOdbc db;
  auto query = db.createQueryManager();
  query->setQuery("t", QueryType::Select);
  // Here the text is passed by value; a bound result goes through addTextResult(), which takes the
  // address to write to.
  EXPECT_FALSE(query->addText("a", "v", Bind | Result));
  EXPECT_TRUE(query->addText("a", "v", And | Literal));
  // Flags of 0 are not kept as they are but become Bind.
  QueryParameter plain("x", 0);
  EXPECT_EQ(plain.flags, Bind);
  QueryParameter bare("x", Unquoted);
  EXPECT_TRUE(bare.unquoted);
}

TEST(QueryManager, BoolCannotBeBoundAndSaysSo) {
  auto* pg = dbtest::PostgresServer::get();
  if (pg == nullptr) GTEST_SKIP() << dbtest::PostgresServer::skipReason();
  DatabaseOdbc db;
  db.setConnection(pg->adminConnectionString("postgres"));
  auto query = db.createQueryManager();
  query->setQuery("nowhere", QueryType::Insert);
  query->addBool("flag", true, Bind);
  // The error must name the binding: the table is not created here, so a statement that was sent
  // would fail for another reason.
  EXPECT_FALSE(query->run(false, -1));
  EXPECT_NE(query->getLastError().find("cannot be bound"), std::string::npos)
      << query->getLastError();
}

TEST(QueryManager, IdentifierWithAQuoteIsRejectedBeforeAnythingIsSent) {
  DatabaseOdbc db;
  auto query = db.createQueryManager();
  // The name would end up in the statement as text, since identifiers cannot be bound as values.
  query->setQuery("users'; DROP TABLE x; --", QueryType::Select);
  EXPECT_FALSE(query->run(false, -1));
  EXPECT_EQ(query->getLastError().rfind("Invalid table name \"users'; DROP TABLE x; --\"", 0), 0u)
      << query->getLastError();
  EXPECT_FALSE(db.isConnected());
}

TEST(QueryManager, SplitsStatementsOutsideQuotes) {
  // Semicolons inside single quotes, backticks or double quotes do not split. Empty pieces, as
  // between the last two semicolons, are dropped, but blanks around a statement are kept.
  EXPECT_EQ(splitStatements("a;b 'x;y' ;c `d;e`;\"f;g\";;"),
            (std::vector<std::string>{"a", "b 'x;y' ", "c `d;e`", "\"f;g\""}));
  // Neither a doubled quote nor one after a backslash ends the string, so the whole input stays
  // one statement.
  EXPECT_EQ(splitStatements("x 'it''s; \\'q;' y"), std::vector<std::string>{"x 'it''s; \\'q;' y"});
}

TEST(QueryManager, TwoThreadsShareOneDatabaseObject) {
  auto* pg = dbtest::PostgresServer::get();
  if (pg == nullptr) GTEST_SKIP() << dbtest::PostgresServer::skipReason();
  const auto database = pg->createDatabase("threads");
  pg->psql(database, "CREATE TABLE hits (worker integer, n integer)");
  DatabaseOdbc db;
  db.setConnection(pg->adminConnectionString(database));
  ASSERT_TRUE(db.connect()) << db.getLastError();
  // Counts the statements of one thread. Half of them are inserts, so two threads add 500 rows
  // each, and the final row count equals this number again.
  constexpr int kStatements = 1000;
  // Each thread has its own query objects and its own failure counter; only the database object is
  // shared, so it alone has to cope with simultaneous use.
  auto work = [&db](int worker, int& failures) {
    for (int i = 0; i < kStatements; ++i) {
      auto query = db.createQueryManager();
      if (i % 2 == 0) {
        query->setQuery("hits", QueryType::Insert);
        QueryParameter w("worker", Bind);
        w.intValue = worker;
        QueryParameter n("n", Bind);
        n.intValue = i;
        query->addParameter(w);
        query->addParameter(n);
        if (!query->run(false, -1)) ++failures;
      } else {
        std::string count;
        query->setQuery("select count(*) as c from hits", QueryType::Statement);
        query->addTextResult("c", &count, Bind | Result);
        if (!query->run(false, -1) || !query->fetch() || count.empty()) ++failures;
      }
    }
  };
  int failuresA = 0;
  int failuresB = 0;
  // std::thread copies its arguments, so std::ref is needed for the counters to reach the test.
  // They are read only after both joins.
  std::thread a(work, 1, std::ref(failuresA));
  std::thread b(work, 2, std::ref(failuresB));
  a.join();
  b.join();
  EXPECT_EQ(failuresA, 0) << db.getLastError();
  EXPECT_EQ(failuresB, 0) << db.getLastError();
  EXPECT_EQ(pg->psql(database, "SELECT count(*) FROM hits"), std::to_string(kStatements) + "\n");
}

TEST(QueryManager, ToDateTimeBreaksDownUtc) {
  // The value is exactly 11016 days of 86400 seconds, hence midnight. 2000 is a leap year because
  // it is divisible by 400, so day 29 must not turn into 1 March.
  const auto value = QueryManager::toDateTime(951782400, true);  // 2000-02-29 00:00:00 UTC
  EXPECT_EQ(value, (SqlDateTime{2000, 2, 29, 0, 0, 0}));
}

}  // namespace
}  // namespace brellix::sql
