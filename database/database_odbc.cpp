/*
 * Drives a connection through the ODBC API. setConnection() stores a DSN or a connection string,
 * connectImpl() allocates the handles, connects and learns the server's kind, and
 * readServerVersion() then queries its version. The kind selects the dialect of the version query
 * and of the database, table and user listings; a kind without a case there gives an empty list.
 * The listings bind one local string to a query object, and collect() copies that string after
 * each fetch.
 */
#include "database/database_odbc.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

#include "database/connection_string.h"
#include "database/odbc_drivers.h"
#include "database/query_manager_odbc.h"
#include "database/text_codec.h"
#include "foundation/string_helpers.h"
#include "platform/wipe.h"

namespace brellix::sql {
namespace {

std::string toLower(std::string_view text) { return toLowerCopy(std::string(text)); }

// Only text is folded, so prefix must be given in lower case.
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && toLower(text.substr(0, prefix.size())) == prefix;
}

std::u16string wide(const std::string& text) { return toUtf16(text); }

// The cast relies on SQLWCHAR being a 16-bit unit, as in unixODBC's default build. The parameter
// is not const because the ODBC prototypes take mutable pointers.
SQLWCHAR* sqlText(std::u16string& text) { return reinterpret_cast<SQLWCHAR*>(text.data()); }

constexpr std::uint16_t kResultColumn = Bind | Result;
// Used for values that come from a caller, the table prefix or the server; kLiteralCondition is
// for constants written in this file.
constexpr std::uint16_t kBoundCondition = And | Bind;
constexpr std::uint16_t kLiteralCondition = And | Literal;

}  // namespace

DatabaseOdbc::DatabaseOdbc() = default;

DatabaseOdbc::~DatabaseOdbc() {
  // A statement still running on another thread finishes first.
  lock(kStatementLock, -1);
  // ODBC refuses to free a connection handle that is still connected, or an environment that still
  // has a connection handle. Hence the order: disconnect, connection, environment.
  if (isConnected() && connection_) SQLDisconnect(connection_.get());
  connection_.reset();
  environment_.reset();
  // The locks live in the base class, whose destructor runs next and must not find one of them
  // held.
  unlock(kStatementLock);
}

// Before the first connect attempt this gives the text as it was set; afterwards it gives the text
// with the driver that the attempt used.
std::string DatabaseOdbc::getConnectionString() const {
  if (!dsn_.empty()) return {};
  return effectiveConnectionString_.empty() ? connectionString_ : effectiveConnectionString_;
}

std::string DatabaseOdbc::getServerConnectionString() const {
  if (!dsn_.empty()) return {};
  return serverConnectionString_;
}

bool DatabaseOdbc::setConnection(const std::string& text) {
  // Searched for anywhere in the text, so the driver entry need not come first, and a text that
  // also starts with "dsn=" still counts as a connection string.
  if (toLower(text).find("driver={") != std::string::npos) {
    dsn_.clear();
    connectionString_ = text;
    serverConnectionString_ = makeServerConnectionString(text);
  } else if (startsWithIgnoreCase(text, "dsn=")) {
    dsn_ = text.substr(4);
    connectionString_.clear();
  } else {
    dsn_ = text;
    connectionString_.clear();
  }
  // It was derived from the former text, and getConnectionString() would prefer it over the new
  // one.
  effectiveConnectionString_.clear();
  return !text.empty();
}

// Works in two passes, because the database entry may stand before the driver entry that decides
// its replacement. For example "database=shop;driver={MySQL};server=db1" becomes
// "database=mysql;driver={MySQL};server=db1".
std::string DatabaseOdbc::makeServerConnectionString(const std::string& connectionString) {
  const auto pieces = splitConnectionPieces(connectionString);
  DatabaseType kind = DatabaseType::NotDetected;
  for (const auto& piece : pieces) {
    if (startsWithIgnoreCase(piece, "driver={sql server")) kind = DatabaseType::SqlServer;
    if (startsWithIgnoreCase(piece, "driver={mysql")) kind = DatabaseType::MySql;
    if (startsWithIgnoreCase(piece, "driver={mariadb")) kind = DatabaseType::MySql;
    if (startsWithIgnoreCase(piece, "driver={oracle")) kind = DatabaseType::Oracle;
    if (startsWithIgnoreCase(piece, "driver={postgresql")) kind = DatabaseType::PostgreSql;
  }
  std::string text;
  for (const auto& piece : pieces) {
    if (piece.rfind("database=", 0) == 0) {
      switch (kind) {
        case DatabaseType::SqlServer:
          text += "database=master;";
          break;
        case DatabaseType::MySql:
          text += "database=mysql;";
          break;
        case DatabaseType::PostgreSql:
          text += "database=postgres;";
          break;
        default:
          break;
      }
    } else {
      text += piece + ";";
    }
  }
  // Each kept piece brought its own semicolon, so the last one goes. The text is empty when there
  // were no pieces or only a dropped database entry, and pop_back() on an empty string is
  // undefined.
  if (!text.empty()) text.pop_back();
  return text;
}

DatabaseType DatabaseOdbc::typeFromDbmsName(const std::string& dbmsName) {
  if (dbmsName == "Oracle") return DatabaseType::Oracle;
  if (dbmsName == "Microsoft SQL Server") return DatabaseType::SqlServer;
  if (dbmsName == "ACCESS") return DatabaseType::Access;
  if (dbmsName == "MySQL" || dbmsName == "MariaDB") return DatabaseType::MySql;
  if (dbmsName == "PostgreSQL") return DatabaseType::PostgreSql;
  return DatabaseType::NotDetected;
}

std::vector<int> DatabaseOdbc::getServerVersion() const {
  std::scoped_lock guard(versionMutex_);
  return serverVersion_;
}

int DatabaseOdbc::getMajorVersion() const {
  std::scoped_lock guard(versionMutex_);
  return serverVersion_.empty() ? 0 : serverVersion_[0];
}

// A version with a single part, such as "7", has minor number 0, and so has a version that was not
// read.
int DatabaseOdbc::getMinorVersion() const {
  std::scoped_lock guard(versionMutex_);
  return serverVersion_.size() < 2 ? 0 : serverVersion_[1];
}

bool DatabaseOdbc::checkReturn(std::int32_t returnCode, odbc::HandleType type, void* handle) {
  if (odbc::isSuccess(returnCode)) return true;
  recordReturnCode(returnCode);
  if (handle != nullptr) {
    // The diagnostics are read at once, since the next ODBC call on the same handle discards them.
    // Without a handle just the return code is kept, and the earlier error texts stand.
    auto error = odbc::readDiagnostics(type, handle, returnCode);
    // Built before the move below takes the error's contents.
    const auto text = error.toString(returnCode);
    {
      std::scoped_lock guard(versionMutex_);
      lastError_ = std::move(error);
    }
    // Called after versionMutex_ is released, so that it and the base class's infoMutex_ are not
    // nested.
    recordStatementError(text);
  }
  return false;
}

odbc::OdbcError DatabaseOdbc::lastOdbcError() const {
  std::scoped_lock guard(versionMutex_);
  return lastError_;
}

bool DatabaseOdbc::isConnectionDead() {
  if (!connection_) return true;
  SQLUINTEGER dead = SQL_CD_FALSE;
  const SQLRETURN rc =
      SQLGetConnectAttr(connection_.get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
  // A driver that cannot answer leaves the link counted as alive; only a clear yes, or a missing
  // handle, makes it dead.
  return SQL_SUCCEEDED(rc) && dead == SQL_CD_TRUE;
}

// Creates whichever handle is missing and keeps those that exist. rc carries the first failure
// past the remaining steps to the common cleanup.
bool DatabaseOdbc::allocateHandles() {
  SQLRETURN rc = SQL_SUCCESS;
  if (!environment_) {
    SQLHANDLE handle = SQL_NULL_HANDLE;
    rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle);
    if (SQL_SUCCEEDED(rc)) {
      environment_ = odbc::Handle(odbc::HandleType::Environment, handle);
      // The ODBC version must be declared before a connection handle is allocated from the
      // environment; the driver manager otherwise reports a sequence error.
      rc = SQLSetEnvAttr(handle, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                         0);
    }
  }
  if (SQL_SUCCEEDED(rc) && !connection_) {
    SQLHANDLE handle = SQL_NULL_HANDLE;
    rc = SQLAllocHandle(SQL_HANDLE_DBC, environment_.get(), &handle);
    if (SQL_SUCCEEDED(rc)) {
      connection_ = odbc::Handle(odbc::HandleType::Connection, handle);
      // Set here because a login timeout counts only when it is on the handle before it connects.
      rc = static_cast<SQLRETURN>(odbc::setConnectTimeouts(handle));
    }
  }
  if (SQL_SUCCEEDED(rc)) return true;
  // Half a setup is not kept: connectImpl() looks at connection_ alone, and a connection handle
  // left behind would make it skip this method next time.
  connection_.reset();
  environment_.reset();
  // The unsigned cast shows SQL_ERROR, which is -1, as 4294967295, while the recorded return code
  // stays -1.
  recordConnectionError("Unable to setup environment or database connection handle (" +
                            std::to_string(static_cast<std::uint32_t>(rc)) + ")",
                        rc);
  return false;
}

void DatabaseOdbc::freeHandles() {
  // The connection goes first, because an environment cannot be freed while it has one.
  connection_.reset();
  const int rc = environment_.reset();
  if (!SQL_SUCCEEDED(rc)) recordReturnCode(rc);
}

// Works on a parsed copy, so connectionString_ keeps the text as set and each connect picks the
// driver afresh.
std::string DatabaseOdbc::prepareConnectionString() const {
  ConnectionStringParser parser(connectionString_);
  parser.upgradeDriver();
  return parser.toString();
}

bool DatabaseOdbc::connectImpl() {
  // Handles survive most failed attempts and are reused; after a disconnect or a release they are
  // allocated again.
  if (!connection_ && !allocateHandles()) return false;
  SQLRETURN rc = SQL_SUCCESS;
  const auto started = std::chrono::steady_clock::now();
  std::string input;  // a connection string for SQLDriverConnect
  if (!dsn_.empty()) {
    const auto login = credentials();
    // A non-empty result sends the DSN through SQLDriverConnectW below, like a connection string.
    // An empty one means SQLConnectW, which takes the name and login separately.
    input = dataSourceConnectionString(dsn_, login.user(), login.password());
    if (input.empty()) {
      auto dsn = wide(dsn_);
      auto user = wide(login.user());
      auto password = wide(login.password());
      rc = SQLConnectW(connection_.get(), sqlText(dsn), SQL_NTS, sqlText(user), SQL_NTS,
                       sqlText(password), SQL_NTS);
      // The size is in bytes, so 8 UTF-16 units wipe 16. sizeof does not evaluate password[0],
      // which keeps an empty password valid here.
      platform::wipeBytes(password.data(), password.size() * sizeof password[0]);
    }
  } else {
    effectiveConnectionString_ = prepareConnectionString();
    input = effectiveConnectionString_;
    // Changes the local copy only, so getConnectionString() does not show an added timeout.
    addConnectTimeout(input);
  }
  if (!input.empty()) {
    auto text = wide(input);
    // The UTF-16 copy is all the call needs, so the narrow one is erased before connecting.
    secureClear(input);
    SQLWCHAR out[512];
    SQLSMALLINT outLength = 0;
    // SQL_DRIVER_NOPROMPT makes missing details an error instead of a dialog. The length 512
    // counts characters, not bytes. A completed string that does not fit gives
    // SQL_SUCCESS_WITH_INFO, which still counts as connected.
    rc = SQLDriverConnectW(connection_.get(), nullptr, sqlText(text), SQL_NTS, out, 512, &outLength,
                           SQL_DRIVER_NOPROMPT);
    // Both hold the password, and the completed string repeats it.
    platform::wipeBytes(text.data(), text.size() * sizeof text[0]);
    platform::wipeBytes(out, sizeof out);
  }
  if (SQL_SUCCEEDED(rc)) {
    if (detectType()) return true;
    // Without knowing the server the builders cannot write its dialect: not a usable link.
    SQLDisconnect(connection_.get());
    // detectType() has already recorded the error. The handles stay allocated for the next
    // attempt.
    return false;
  }
  // Read before freeHandles() below, since the diagnostic records go with the handle.
  auto error = odbc::readDiagnostics(odbc::HandleType::Connection, connection_.get(), rc);
  const auto text =
      odbc::connectFailureText(error.toString(rc), std::chrono::steady_clock::now() - started);
  // After these two native errors both handles are freed and the next attempt starts with new
  // ones; other failures keep them.
  const bool release = error.nativeError == 101 || error.nativeError == 202;
  {
    std::scoped_lock guard(versionMutex_);
    lastError_ = error;
  }
  if (release) freeHandles();
  recordConnectionError(text, rc);
  return false;
}

bool DatabaseOdbc::detectType() {
  SQLWCHAR name[128] = {};
  SQLSMALLINT length = 0;
  // This length is in bytes, unlike the one for SQLDriverConnectW: 128 units of 2 bytes make 256.
  const SQLRETURN rc = SQLGetInfoW(connection_.get(), SQL_DBMS_NAME, name, sizeof name, &length);
  if (!SQL_SUCCEEDED(rc)) {
    setType(DatabaseType::NotDetected, {});
    auto error = odbc::readDiagnostics(odbc::HandleType::Connection, connection_.get(), rc);
    recordConnectionError("Unable to detect the database server: " + error.toString(rc), rc);
    return false;
  }
  const std::string dbmsName = toUtf8(reinterpret_cast<const char16_t*>(name));
  // The result tells only whether the name could be read. A name that typeFromDbmsName() does not
  // list gives NotDetected and still true; the version then stays empty and the listings that
  // depend on the kind return nothing.
  setType(typeFromDbmsName(dbmsName), dbmsName);
  return true;
}

bool DatabaseOdbc::disconnectImpl(bool force) {
  // With force the handles are freed even when no connection was recorded; SQLDisconnect is still
  // called only for a connected object.
  if (!force && !isConnected()) return true;
  if (connection_ && isConnected()) {
    // A failure is recorded but does not stop the cleanup, and the method still returns true. A
    // link that the server has dropped therefore cannot keep the object from giving up its
    // handles.
    const SQLRETURN rc = SQLDisconnect(connection_.get());
    if (!SQL_SUCCEEDED(rc)) {
      auto error = odbc::readDiagnostics(odbc::HandleType::Connection, connection_.get(), rc);
      recordConnectionError(error.toString(rc), rc);
    }
  }
  freeHandles();
  return true;
}

void DatabaseOdbc::readServerVersion() {
  {
    // Cleared first, so that a failed query after a reconnect does not leave the former server's
    // numbers in place.
    std::scoped_lock guard(versionMutex_);
    serverVersion_.clear();
  }
  const char* statement = nullptr;
  const char* column = "version";
  switch (getType()) {
    case DatabaseType::SqlServer:
      statement = "select serverproperty('Productversion') as version";
      break;
    case DatabaseType::MySql:
      statement = "select VERSION()";
      column = "VERSION()";
      break;
    case DatabaseType::PostgreSql:
      // Since release 10 the server's version has two numbers; any count of them is read.
      statement = "select substring(version() from '\\d+(?:\\.\\d+)+') as version";
      break;
    case DatabaseType::Oracle:
      statement = "select version from v$instance";
      column = "VERSION";
      break;
    default:
      return;  // no version query for this kind
  }
  auto query = createQueryManager();
  std::string text;
  query->setQuery(statement, QueryType::Statement);
  query->addTextResult(column, &text, kResultColumn);
  // A failure here leaves the version empty and does not undo the connection; both version getters
  // then return 0.
  if (!query->run(false, -1) || !query->fetch()) return;
  std::vector<int> numbers;
  std::size_t start = 0;
  // Splits at the dots and keeps a place for each part. A part that is not wholly a number, or
  // overflows an int, becomes 0, so "4.1.7-log" gives 4, 1, 0. An empty text gives a single 0.
  for (;;) {
    const auto dot = text.find('.', start);
    const auto piece =
        text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    int value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    numbers.push_back(ec == std::errc() && end == piece.data() + piece.size() ? value : 0);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Locked only for the handover, so a reader sees either no numbers or the complete list.
  std::scoped_lock guard(versionMutex_);
  serverVersion_ = std::move(numbers);
}

std::unique_ptr<QueryManager> DatabaseOdbc::createQueryManager() {
  auto query = std::unique_ptr<QueryManagerOdbc>(new QueryManagerOdbc(*this));
  // The list keeps a raw pointer, through which disconnect() closes the query while the caller
  // owns it.
  attachQueryManager(query.get());
  return query;
}

// value must refer to the very string bound as the query's result: each fetch overwrites it, and a
// copy would repeat one value for all rows. An empty list stands for a failed run as well as for
// no rows.
std::vector<std::string> DatabaseOdbc::collect(QueryManager& query, const std::string& value,
                                               bool skipPrefix) {
  std::vector<std::string> rows;
  if (!query.run(skipPrefix, -1)) return rows;
  while (query.fetch()) {
    // Null rows are left out, since the bound string holds no value of theirs. Index 0 is the
    // single result column.
    if (!query.isNull(0)) rows.push_back(value);
  }
  return rows;
}

std::vector<std::string> DatabaseOdbc::listDatabases() {
  auto query = createQueryManager();
  std::string name;
  switch (getType()) {
    case DatabaseType::SqlServer:
      query->setQuery("sp_databases", QueryType::Statement);
      query->addTextResult("DATABASE_NAME", &name, kResultColumn);
      break;
    case DatabaseType::MySql:
      query->setQuery("show databases", QueryType::Statement);
      query->addTextResult("Database", &name, kResultColumn);
      break;
    case DatabaseType::PostgreSql:
      query->setQuery("pg_database", QueryType::Select);
      query->addTextResult("datname", &name, kResultColumn);
      // Leaves out the template databases, such as template1.
      query->addBool("datistemplate", false, kLiteralCondition);
      break;
    default:
      return {};
  }
  // The catalogue is never under the product's table prefix.
  return collect(*query, name, true);
}

std::vector<std::string> DatabaseOdbc::listTables(const std::string& schemaName) {
  auto query = createQueryManager();
  std::string name;
  std::string prefix = getTablePrefix();
  switch (getType()) {
    case DatabaseType::SqlServer: {
      std::string owner = "dbo";
      if (!prefix.empty()) {
        // The owner is the prefix without its dot: "app." and "app" both give "app", and no prefix
        // gives "dbo".
        owner = prefix.back() == '.' ? prefix.substr(0, prefix.size() - 1) : prefix;
      }
      query->setQuery("sysobjects", QueryType::Select);
      query->addTextResult("name", &name, kResultColumn);
      // In sysobjects the type "U" marks user tables, which keeps views, procedures and system
      // tables out.
      query->addText("xtype", "U", kLiteralCondition);
      query->addText("USER_NAME(uid)", owner, kBoundCondition);
      break;
    }
    case DatabaseType::MySql: {
      std::string database;
      query->setQuery("SELECT DATABASE()", QueryType::Statement);
      query->addTextResult("DATABASE()", &database, kResultColumn);
      // INFORMATION_SCHEMA.TABLES covers all databases the login may see, so the current one is
      // asked for first and becomes the filter of the second query.
      if (!query->run(false, -1) || !query->fetch()) return {};
      // Ends the first result before the same object is given the second query.
      query->close();
      query->setQuery("INFORMATION_SCHEMA.TABLES", QueryType::Select);
      query->addTextResult("table_name", &name, kResultColumn);
      query->addText("table_schema", database, kBoundCondition);
      break;
    }
    case DatabaseType::PostgreSql:
      query->setQuery("pg_tables", QueryType::Select);
      query->addTextResult("tablename", &name, kResultColumn);
      // These two conditions drop the server's own catalogue and information schema tables.
      query->addText("tablename", "pg_%", NotLike | Literal);
      query->addText("tablename", "sql_%", NotLike | Literal);
      if (!schemaName.empty()) query->addText("schemaname", schemaName, kBoundCondition);
      break;
    case DatabaseType::Oracle:
      query->setQuery("dba_tables", QueryType::Select);
      query->addTextResult("table_name", &name, kResultColumn);
      // Here the prefix is expected to end in its dot, so "APP." gives the owner "APP". The test
      // keeps pop_back() off an empty string.
      if (!prefix.empty()) prefix.pop_back();
      query->addText("owner", prefix, kBoundCondition);
      break;
    default:
      return {};
  }
  return collect(*query, name, true);
}

std::vector<std::string> DatabaseOdbc::listUsers() {
  auto query = createQueryManager();
  std::string name;
  switch (getType()) {
    case DatabaseType::SqlServer:
      // sys.server_principals exists from major version 9 on. An unread version counts as 0 and
      // takes the older view.
      query->setQuery(getMajorVersion() > 8 ? "sys.server_principals" : "dbo.syslogins",
                      QueryType::Select);
      query->addTextResult("name", &name, kResultColumn);
      break;
    case DatabaseType::MySql:
      // This table has a row for each pair of user and host, so one name can appear several times
      // in the list.
      query->setQuery("mysql.user", QueryType::Select);
      query->addTextResult("User", &name, kResultColumn);
      break;
    case DatabaseType::PostgreSql:
      query->setQuery("pg_user", QueryType::Select);
      query->addTextResult("usename", &name, kResultColumn);
      break;
    case DatabaseType::Oracle:
      query->setQuery("ALL_USERS", QueryType::Select);
      query->addTextResult("USERNAME", &name, kResultColumn);
      break;
    default:
      return {};
  }
  return collect(*query, name, true);
}

// Runs a select on the table and reads the columns from the result's description, without a fetch,
// so an empty table works too. The table prefix is not skipped here, unlike in the catalogue
// listings, so the name is passed without it.
std::vector<ColumnDefinition> DatabaseOdbc::listColumns(const std::string& table) {
  std::vector<ColumnDefinition> columns;
  auto query = createQueryManager();
  query->setQuery(table, QueryType::Select);
  query->setRowLimit(1);
  if (!query->run(false, -1)) return columns;
  const int count = query->getColumnCount();
  // ODBC numbers result columns from 1; column 0 is the bookmark.
  for (int column = 1; column <= count; ++column) {
    columns.push_back(query->describeColumn(column));
  }
  return columns;
}

std::vector<std::string> DatabaseOdbc::listColumnNames(const std::string& table) {
  std::vector<std::string> names;
  for (const auto& column : listColumns(table)) names.push_back(column.name);
  return names;
}

}  // namespace brellix::sql
