/*
 * Writes and runs the SQL that creates a login and gives it access, in the dialect of the
 * connected server. execute() checks the names, builds the statements and runs them in order,
 * gathering errors. buildStatements() and buildStatementsForLog() share statements() and differ
 * only in the password text they hand it, so the log shows the same commands as the run. Names are
 * written straight into the SQL, which is why statements() depends on validationError().
 */
#include "database/database_user_creator.h"

#include "database/db_credentials.h"
#include "database/query_manager.h"
#include "database/sql_identifier.h"
#include "foundation/string_helpers.h"

namespace brellix::sql {
namespace {

// The fixed length keeps the password's length out of the log.
constexpr const char* kPasswordMask = "********";

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  // An empty search text matches at every position, and each insertion would lengthen the text, so
  // the loop would not end.
  if (what.empty()) return;
  // The search resumes behind the inserted text. With the password "*", the mask itself would
  // otherwise match again without end.
  for (auto pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

}  // namespace

DatabaseUserCreator::DatabaseUserCreator(Database& database, std::string databaseName,
                                         std::string user, std::string password, bool grantResource,
                                         std::string defaultTablespace,
                                         std::string temporaryTablespace)
    : database_(database),
      databaseName_(std::move(databaseName)),
      user_(std::move(user)),
      password_(std::move(password)),
      grantResource_(grantResource),
      defaultTablespace_(std::move(defaultTablespace)),
      temporaryTablespace_(std::move(temporaryTablespace)) {}

DatabaseUserCreator::~DatabaseUserCreator() {
  secureClear(user_);
  secureClear(password_);
  secureClear(defaultTablespace_);
  secureClear(temporaryTablespace_);
}

void DatabaseUserCreator::setDefaultTablespace(const std::string& name) {
  defaultTablespace_ = name;
}

void DatabaseUserCreator::setTemporaryTablespace(const std::string& name) {
  temporaryTablespace_ = name;
}

std::string DatabaseUserCreator::validationError() const {
  const auto kind = database_.getType();
  if (!isValidIdentifier(user_)) {
    return "Invalid login name \"" + user_ + "\": only letters, digits and \"_\" are allowed";
  }
  // PostgreSQL and Oracle are exempt because their statements do not contain the database name.
  if (kind != DatabaseType::PostgreSql && kind != DatabaseType::Oracle &&
      !isValidIdentifier(databaseName_)) {
    return "Invalid database name \"" + databaseName_ +
           "\": only letters, digits and \"_\" are allowed";
  }
  if (kind == DatabaseType::Oracle) {
    if (password_.find('"') != std::string::npos) {
      return "Invalid password for login \"" + user_ +
             "\": a double quote cannot be written in an Oracle password";
    }
    // Checked even for an existing login, although only CREATE USER contains these names.
    for (const auto* name : {&defaultTablespace_, &temporaryTablespace_}) {
      if (!isValidIdentifier(*name)) {
        return "Invalid tablespace name \"" + *name + "\": only letters, digits and \"_\"";
      }
    }
  }
  return {};
}

std::vector<std::string> DatabaseUserCreator::statements(bool loginExists,
                                                         const std::string& password) const {
  const auto kind = database_.getType();
  std::vector<std::string> list;
  if (!validationError().empty()) return list;
  switch (kind) {
    case DatabaseType::SqlServer:
      // Selects the database in which sp_grantdbaccess below adds the user.
      list.push_back("USE [" + databaseName_ + "]");
      break;
    case DatabaseType::MySql:
      list.push_back("USE `" + databaseName_ + "`");
      break;
    case DatabaseType::PostgreSql:
    case DatabaseType::Oracle:
      break;
    default:
      list.emplace_back();
      break;
  }
  switch (kind) {
    case DatabaseType::SqlServer: {
      const int major = database_.getMajorVersion();
      if (!loginExists) {
        // CREATE LOGIN exists from major version 9 on. An unread version counts as 0 and takes the
        // older procedure.
        if (major < 9) {
          list.push_back("exec sp_addlogin " + user_ + "," + password);
        } else {
          // check_policy = off keeps the server from refusing the password under the Windows
          // password policy.
          list.push_back("Create login " + user_ + " with password = " + password +
                         ", check_policy = off, default_database = \"" + databaseName_ + "\"");
        }
      }
      list.push_back("sp_grantdbaccess " + user_);
      // sp_addlogin above is given no default database, so it is set separately here, for an
      // existing login as well. From version 9 on, only a newly created login gets one.
      if (major <= 8) list.push_back("exec sp_defaultdb " + user_ + ", " + databaseName_);
      break;
    }
    case DatabaseType::MySql: {
      // USAGE stands for no privileges, and '%' lets the account connect from any host.
      std::string grant = "GRANT USAGE ON *.* TO " + user_ + "@'%'";
      if (!loginExists) grant += " identified by " + password;
      list.push_back(grant);
      list.push_back("flush privileges");
      break;
    }
    case DatabaseType::PostgreSql:
      // An existing role needs nothing: the list stays empty and execute(true) succeeds without
      // running a statement.
      if (!loginExists) {
        // Makes way for the new role. The server refuses to drop a role that still owns objects;
        // execute() then records the error and goes on.
        list.push_back("DROP ROLE IF EXISTS " + user_);
        list.push_back("CREATE ROLE " + user_ +
                       " WITH NOSUPERUSER INHERIT NOCREATEROLE NOCREATEDB LOGIN PASSWORD " +
                       password + " VALID UNTIL 'infinity'");
      }
      break;
    case DatabaseType::Oracle:
      if (!loginExists) {
        list.push_back("CREATE USER " + user_ + " IDENTIFIED BY " + password +
                       " DEFAULT TABLESPACE \"" + defaultTablespace_ +
                       "\" TEMPORARY TABLESPACE \"" + temporaryTablespace_ + "\" ACCOUNT UNLOCK");
      }
      // Runs for new and existing logins; for the user app with grantResource_ set it reads "GRANT
      // CONNECT, RESOURCE TO app".
      list.push_back("GRANT CONNECT" + std::string(grantResource_ ? ", RESOURCE" : "") + " TO " +
                     user_);
      break;
    default:
      break;
  }
  return list;
}

std::vector<std::string> DatabaseUserCreator::buildStatements(bool loginExists) const {
  const auto kind = database_.getType();
  // Oracle takes the password as a quoted identifier, the others as a string literal.
  const std::string password =
      kind == DatabaseType::Oracle ? "\"" + password_ + "\"" : quoteLiteral(password_, kind);
  return statements(loginExists, password);
}

std::vector<std::string> DatabaseUserCreator::buildStatementsForLog(bool loginExists) const {
  const auto kind = database_.getType();
  return statements(loginExists, kind == DatabaseType::Oracle
                                     ? "\"" + std::string(kPasswordMask) + "\""
                                     : "'" + std::string(kPasswordMask) + "'");
}

bool DatabaseUserCreator::execute(bool loginExists) {
  errorText_.clear();
  // Needed although statements() checks too: that one answers a bad name with an empty list, which
  // the loop below would report as a success.
  const std::string refusal = validationError();
  if (!refusal.empty()) {
    errorText_ = refusal + "\n";
    return false;
  }
  auto query = database_.createQueryManager();
  query->setQuery("", QueryType::RawSql);
  bool result = true;
  auto list = buildStatements(loginExists);
  // Taken by reference, so that secureClear() erases the list's own string and not a copy.
  for (auto& statement : list) {
    query->setSqlText(statement);
    // A failure does not end the run: later statements are still tried and nothing is rolled back.
    // One failure is enough for a false result, and errorText_ gets one entry for each.
    if (!query->run(false, -1)) {
      std::string error = query->getLastError();
      // A server may quote the statement in its message; the password stays out of it.
      replaceAll(error, password_, kPasswordMask);
      // A password with special characters stands in the statement in escaped form, which the
      // search for the plain text misses.
      if (!password_.empty())
        replaceAll(error, escapeLiteral(password_, database_.getType()), kPasswordMask);
      errorText_ += error + "\n";
      result = false;
    }
    secureClear(statement);
  }
  // Replaces the last statement, which may contain the password, in the query object.
  query->setSqlText("");
  query->close();
  return result;
}

}  // namespace brellix::sql
