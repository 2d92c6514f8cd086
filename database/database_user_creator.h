#pragma once

#include <string>
#include <vector>

#include "database/database.h"

namespace brellix::sql {

// Creates one login on the database server (when the caller says it does not exist yet) and
// gives it access to the product database, in the dialect of the connection's kind. Runs its
// statements one by one over the caller's open connection; a failing statement is recorded
// and the next one still runs. The login and database names must be plain identifiers; the
// password is written as an escaped literal and never appears in the error text.
//
// Used on one thread; the Database is not owned and must outlive the creator.
class DatabaseUserCreator {
 public:
  DatabaseUserCreator(Database& database, std::string databaseName, std::string user,
                      std::string password, bool grantResource, std::string defaultTablespace = {},
                      std::string temporaryTablespace = {});
  ~DatabaseUserCreator();
  DatabaseUserCreator(const DatabaseUserCreator&) = delete;
  DatabaseUserCreator& operator=(const DatabaseUserCreator&) = delete;

  void setDefaultTablespace(const std::string& name);
  void setTemporaryTablespace(const std::string& name);

  // The statements in the order they run. Empty when a name is refused (see
  // validationError()). They carry the password: log buildStatementsForLog() instead.
  std::vector<std::string> buildStatements(bool loginExists) const;
  // The same statements with the password replaced by "********".
  std::vector<std::string> buildStatementsForLog(bool loginExists) const;
  // Empty when the names can be written into the statements; otherwise why not.
  std::string validationError() const;
  // True when every statement succeeded (also for an empty list).
  bool execute(bool loginExists);
  // One line per failed statement of the last execute, each ending in "\n".
  const std::string& getErrorText() const { return errorText_; }

 private:
  std::vector<std::string> statements(bool loginExists, const std::string& password) const;

  Database& database_;
  std::string databaseName_;
  std::string user_;
  std::string password_;
  bool grantResource_;
  std::string errorText_;
  std::string defaultTablespace_;
  std::string temporaryTablespace_;
};

}  // namespace brellix::sql
