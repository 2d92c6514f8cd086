/*
 * Turns a parsed schema into SQL statements and runs them against one database, logging failures
 * and carrying on where it can. A run needs setup() first; doWork() then goes through load(),
 * which parses the schema before it connects, so an unreadable schema never touches the database.
 * processSchema() handles the tables one after another and asks the parser again for each table's
 * columns, indexes, views and grants. The statements built from those answers go through
 * runLogged(), which fills the SQL log, while addError() collects the failures. Foreign keys wait
 * for a second pass, when the tables they refer to have had their turn.
 */
#include "database/dbxml_loader.h"

#include <algorithm>
#include <cctype>

#include "database/query_manager.h"
#include "foundation/string_helpers.h"

namespace brellix::sql::parser {
namespace {

std::string toLower(std::string_view text) { return toLowerCopy(std::string(text)); }

// Treats each national character type as its plain partner, so NVarchar matches Varchar and NChar
// matches Char. Char and Varchar remain different families; diffColumns() handles the change from
// one to the other as a case of its own.
bool sameFamily(ColumnType a, ColumnType b) {
  auto family = [](ColumnType type) {
    if (type == ColumnType::NVarchar) return ColumnType::Varchar;
    if (type == ColumnType::NChar) return ColumnType::Char;
    return type;
  };
  return family(a) == family(b);
}

// Limits the length comparison in diffColumns() to types where the length is part of the
// declaration. For an integer column, a difference in reported length must not lead to an ALTER.
bool hasLength(ColumnType type) {
  return type == ColumnType::Varchar || type == ColumnType::NVarchar || type == ColumnType::Char ||
         type == ColumnType::NChar || type == ColumnType::Binary;
}

}  // namespace

// Writes to permission only on a match. The callers pass an uninitialised variable, so they may
// read it only after a true result.
bool permissionCode(const std::string& name, Permission& permission) {
  if (name == "INSERT") {
    permission = Permission::Insert;
  } else if (name == "DELETE") {
    permission = Permission::Delete;
  } else if (name == "SELECT") {
    permission = Permission::Select;
  } else if (name == "UPDATE") {
    permission = Permission::Update;
  } else {
    return false;
  }
  return true;
}

// Walks the schema's columns only, so a column that exists just in the database is never reported
// and stays as it is. The result keeps the schema's order, and a column that already fits produces
// no entry.
std::vector<ColumnDefinition> diffColumns(const std::vector<ColumnDefinition>& schemaColumns,
                                          const std::vector<ColumnDefinition>& databaseColumns,
                                          DatabaseType kind) {
  std::vector<ColumnDefinition> changes;
  for (const auto& wanted : schemaColumns) {
    // Names are compared in lower case because servers may report them in another case than the
    // schema: "UserId" finds "USERID" and is not added a second time.
    const auto found = std::find_if(
        databaseColumns.begin(), databaseColumns.end(),
        [&](const ColumnDefinition& have) { return toLower(have.name) == toLower(wanted.name); });
    if (found == databaseColumns.end()) {
      auto added = wanted;
      added.addColumn = true;
      changes.push_back(std::move(added));
      continue;
    }
    const auto& have = *found;
    // Drivers describe a column with its Unicode type (NVARCHAR for a varchar): same family.
    const bool longer = sameFamily(wanted.type, have.type) && wanted.lengthComparable(kind) &&
                        hasLength(wanted.type) && have.length < wanted.length;
    // Only the widening direction counts. A BigInt column in the database stays when the schema
    // asks for Int, since narrowing could lose values.
    const bool widerInteger = wanted.type == ColumnType::BigInt && have.type == ColumnType::Int;
    const bool charToVarchar = wanted.type == ColumnType::Varchar &&
                               (have.type == ColumnType::Char || have.type == ColumnType::NChar);
    if (longer || widerInteger || charToVarchar) {
      auto altered = wanted;
      altered.addColumn = false;
      changes.push_back(std::move(altered));
    }
  }
  return changes;
}

// The sequence comes first because the trigger body draws from it. The trigger fills the column
// only when an insert leaves it NULL, so a row inserted with an explicit number keeps it. For
// table "users" and sequence prefix "CV_S_", the sequence is named "CV_S_users", after the table
// prefix.
std::vector<std::string> OracleSequenceCreator::buildOracleSequenceStatements(
    const std::string& table, const std::string& column, const std::string& sequencePrefix,
    const std::string& triggerPrefix) const {
  const std::string sequence = sequencePrefix + table;
  return {"CREATE SEQUENCE " + tablePrefix_ + sequence +
              " MINVALUE 1 MAXVALUE 999999999999 START WITH 1 INCREMENT BY 1 NOCACHE",
          "CREATE OR REPLACE TRIGGER " + tablePrefix_ + triggerPrefix + table +
              " BEFORE INSERT ON " + tablePrefix_ + table + " FOR EACH ROW BEGIN IF :new." +
              column + " IS NULL THEN SELECT " + sequence + ".nextval INTO :new." + column +
              " FROM DUAL;END IF;END;"};
}

// Runs both statements even if the first one fails and gathers the error texts, so the result is
// true only when both succeeded. The statements are kept in statements_, from where
// enableSequence() copies them to the SQL log.
bool OracleSequenceCreator::createOracleSequences(const std::string& table,
                                                  const std::string& column,
                                                  const std::string& sequencePrefix,
                                                  const std::string& triggerPrefix) {
  if (database_.getType() != DatabaseType::Oracle) return true;
  errorText_.clear();
  statements_ = buildOracleSequenceStatements(table, column, sequencePrefix, triggerPrefix);
  auto query = database_.createQueryManager();
  bool result = true;
  for (const auto& statement : statements_) {
    query->setSqlText(statement);
    if (!query->run(false, -1)) {
      errorText_ += query->getLastError() + "\n";
      result = false;
    }
  }
  query->close();
  return result;
}

DBXMLoader::DBXMLoader() = default;

DBXMLoader::~DBXMLoader() {
  // The thread uses the members below; it ends before they go.
  waitForEnd();
}

// Replaces the parser and the database object, which the worker thread uses during a run, so it
// must not be called while a run is going on.
bool DBXMLoader::setup(const std::string& schemaFile, const std::string& connectionString,
                       const std::string& tablePrefix, const DbCredentials& credentials) {
  tablePrefix_ = tablePrefix;
  credentials_ = credentials;
  parser_ = std::make_shared<XmlParser>(schemaFile);
  database_ = std::make_shared<DatabaseOdbc>();
  return database_->setConnection(connectionString);
}

// The statement, if given, goes on a line before the error. A failed key on "users" with error "x"
// gives "[ERROR][users][SetFK][x]".
void DBXMLoader::addError(const std::string& object, const std::string& step,
                          const std::string& error, const std::string& statement) {
  if (!statement.empty()) errorLog_ += statement + "\n";
  errorLog_ += "[ERROR][" + object + "][" + step + "][" + error + "]\n";
  hasError_ = true;
}

void DBXMLoader::progressText(const std::string& text) {
  emit progressSetText(QString::fromStdString(text));
}

void DBXMLoader::doWork() {
  // The owner waits for sendComplete(): it must come whatever happens in the run.
  try {
    load();
  } catch (const std::exception& error) {
    addError("", "Schema load", error.what(), "");
  }
  emit sendComplete();
}

void DBXMLoader::load() {
  if (!parser_ || !database_) {
    addError("", "Schema load", "setup was not called", "");
    return;
  }
  if (!parser_->load()) {
    errorLog_ += "[ERROR][Unable to open XML schema file (file not found, syntax error?)]";
    hasError_ = true;
    return;
  }
  progressText("Connecting to database");
  if (connectDatabase()) {
    processSchema();
    database_->disconnect(false);
    progressText("Disconnected from database");
  }
}

bool DBXMLoader::connectDatabase() {
  // Credentials are passed on only as a complete pair and before connecting. If the user or the
  // password is empty, setCredentials() is not called.
  if (credentials_.isComplete()) {
    database_->setCredentials(credentials_.user(), credentials_.password());
  }
  database_->setTablePrefix(tablePrefix_);
  if (database_->connect()) return true;
  addError("", "Connect to database", database_->getLastError(), "");
  return false;
}

// Works from the schema alone, so the total can be announced before the first statement runs. A
// table with two indexes, one view and one foreign key column counts 2 + 1 + 1 + 1 = 5.
int DBXMLoader::countProgressSteps(const std::vector<std::string>& tables) const {
  int steps = 0;
  for (const auto& table : tables) {
    steps += static_cast<int>(parser_->readIndexes(table).size());
    steps += static_cast<int>(parser_->readViews(table).size());
    steps += 1;
    for (const auto& column : parser_->readColumns(table)) {
      if (column.hasForeignKey) ++steps;
    }
  }
  return steps;
}

void DBXMLoader::processSchema() {
  // With a schema prefix ("corvane.") only that schema's tables count as existing.
  std::string schemaFilter;
  // Only a prefix ending in a dot names a schema: "corvane." becomes the filter "corvane", while a
  // prefix such as "cv_" leaves the filter empty.
  if (database_->getType() == DatabaseType::PostgreSql && !tablePrefix_.empty() &&
      tablePrefix_.back() == '.') {
    schemaFilter = toLower(tablePrefix_.substr(0, tablePrefix_.size() - 1));
  }
  std::vector<std::string> existing;
  for (const auto& name : database_->listTables(schemaFilter)) existing.push_back(toLower(name));
  const auto tables = parser_->listTables();
  emit progressBarInit(countProgressSteps(tables));
  std::vector<bool> created;
  for (const auto& table : tables) {
    const bool exists =
        std::find(existing.begin(), existing.end(), toLower(table)) != existing.end();
    // Kept by position, parallel to tables. The foreign key pass needs to know which tables were
    // new, and a fresh listing would show those as existing too.
    created.push_back(!exists);
    if (exists) {
      // Indexes marked for dropping go before the column changes, because a server may refuse to
      // alter a column that an index still uses.
      dropIndexes(table);
      progressText("Updating table " + table);
      updateTable(table);
      setTablePermissions(table);
      emit progressBarIncrease();
      // On an existing table the index or view may be there from an earlier run, so a failed
      // creation is not counted as an error. On a new table it is.
      createIndexes(table, true);
      createViews(table, true);
    } else {
      progressText("Creating table " + table);
      createTable(table);
      emit progressBarIncrease();
      createIndexes(table, false);
      createViews(table, false);
      progressText("Applying permissions on " + table);
      setTablePermissions(table);
    }
  }
  // A key may point to a table that comes later in the schema, so no key is created until the loop
  // above has gone through all tables.
  for (std::size_t i = 0; i < tables.size(); ++i) createForeignKeys(tables[i], !created[i]);
  progressText("Database processed");
}

// The text is logged before the result is handed back, so a failed statement appears in the SQL
// log as well.
bool DBXMLoader::runLogged(QueryManager& query) {
  const bool result = query.run(false, -1);
  if (!query.getSqlText().empty()) sqlLog_ += query.getSqlText() + "\n";
  return result;
}

bool DBXMLoader::createTable(const std::string& table) {
  auto query = database_->createQueryManager();
  query->setQuery(table, QueryType::CreateTable);
  std::string autoIncrementColumn;
  for (const auto& column : parser_->readColumns(table)) {
    query->addColumnDefinition(column.name, column.type, column.length, column.primaryKey,
                               column.autoIncrement, column.nullable, column.addColumn);
    if (column.autoIncrement) autoIncrementColumn = column.name;
  }
  if (!runLogged(*query)) {
    addError(table, "CreateTable", query->getLastError(), "");
    return false;
  }
  // The trigger is defined on the table, so this can run only after the table was created.
  if (!autoIncrementColumn.empty() && database_->getType() == DatabaseType::Oracle) {
    enableSequence(table, autoIncrementColumn);
  }
  return true;
}

bool DBXMLoader::enableSequence(const std::string& table, const std::string& column) {
  OracleSequenceCreator creator(*database_, tablePrefix_);
  if (!creator.createOracleSequences(table, column, "CV_S_", "CV_T_")) {
    addError(table, "Enable Sequence", creator.getErrorText(), "");
    return false;
  }
  for (const auto& statement : creator.statements()) sqlLog_ += statement + "\n";
  return true;
}

bool DBXMLoader::updateTable(const std::string& table) {
  const auto changes =
      diffColumns(parser_->readColumns(table), database_->listColumns(table), database_->getType());
  std::vector<ColumnDefinition> added;
  std::vector<ColumnDefinition> altered;
  for (const auto& column : changes) (column.addColumn ? added : altered).push_back(column);
  // Both results are stored before they are combined; calling the two functions inside the &&
  // would skip the alterations whenever an addition failed.
  const bool addedOk = alterColumns(table, added);
  const bool alteredOk = alterColumns(table, altered);
  return addedOk && alteredOk;
}

// Uses one statement per column, so a column the server rejects does not hold back the others.
bool DBXMLoader::alterColumns(const std::string& table,
                              const std::vector<ColumnDefinition>& columns) {
  bool result = true;
  for (const auto& column : columns) {
    auto query = database_->createQueryManager();
    query->setQuery(table, QueryType::AlterTable);
    query->addColumnRecord(column);
    if (!runLogged(*query)) {
      addError(table, "UpdateTable", query->getLastError(), "");
      result = false;
    }
  }
  return result;
}

void DBXMLoader::dropIndexes(const std::string& table) {
  for (const auto& index : parser_->readIndexes(table)) {
    if (!index.drop) continue;
    auto query = database_->createQueryManager();
    query->setQuery(table, QueryType::DropIndex);
    query->setIndex(index.name, 0, 0, false);
    progressText("Dropping index " + index.name);
    // An index that is already gone is what we want: the result does not matter.
    (void)runLogged(*query);
  }
}

// Indexes marked for dropping are skipped here; dropIndexes() deals with them. Each index column
// is looked up in the table's columns for its type and length, while the sort direction comes from
// the index entry.
void DBXMLoader::createIndexes(const std::string& table, bool ignoreErrors) {
  const auto columns = parser_->readColumns(table);
  for (const auto& index : parser_->readIndexes(table)) {
    if (index.drop) continue;
    auto query = database_->createQueryManager();
    query->setQuery(table, QueryType::CreateIndex);
    query->setIndex(index.name, index.type, index.fillFactor, index.unique);
    for (const auto& indexColumn : index.columns) {
      const auto found = std::find_if(columns.begin(), columns.end(), [&](const auto& column) {
        return column.name == indexColumn.name;
      });
      if (found == columns.end()) continue;
      ColumnDefinition column(found->name, found->type, found->length, false, false, true, false);
      column.descending = indexColumn.descending;
      query->addColumnRecord(column);
    }
    progressText("Creating index " + index.name);
    if (!runLogged(*query) && !ignoreErrors) {
      addError(table, "SetIndex", query->getLastError(), query->getSqlText());
    }
    emit progressBarIncrease();
  }
}

void DBXMLoader::createViews(const std::string& table, bool ignoreErrors) {
  if (database_->getType() != DatabaseType::Oracle) return;
  for (const auto& view : parser_->readViews(table)) {
    auto query = database_->createQueryManager();
    query->setQuery(table, QueryType::CreateView);
    query->setViewName(view.name);
    for (const auto& column : view.columns) query->addColumn(column);
    progressText("Creating view " + view.name);
    if (!runLogged(*query) && !ignoreErrors) {
      addError(table, "CreateView", query->getLastError(), "");
    }
    emit progressBarIncrease();
    // Runs even if the view could not be created: on an existing table that may just mean the view
    // is already there, and its grants are still to be applied.
    setViewPermissions(table, view.name);
  }
}

void DBXMLoader::setViewPermissions(const std::string& table, const std::string& view) {
  for (const auto& grant : parser_->readViewPermissions(table, view)) {
    if (grant.objectKind != kGrantOnTable) continue;
    for (const auto& [user, names] : grant.userPermissions) {
      auto query = database_->createQueryManager();
      query->setQuery(view, QueryType::Grant);
      query->setGrant(user, grant.columns, kGrantOnTable);
      std::string unknown;
      for (const auto& name : names) {
        Permission permission;
        if (permissionCode(name, permission)) {
          query->addPermission(permission);
        } else {
          unknown = name;
        }
      }
      // One unknown name discards the whole grant for this user, including the permissions already
      // added to the query. The other users of the grant are still handled.
      if (!unknown.empty()) {
        addError(view, "SetPermissions (View)",
                 "Unknown permission \"" + unknown + "\" for user " + user, "");
        continue;
      }
      if (!runLogged(*query)) addError(view, "SetPermissions (View)", query->getLastError(), "");
    }
  }
}

void DBXMLoader::setTablePermissions(const std::string& table) {
  const auto kind = database_->getType();
  for (const auto& grant : parser_->readTablePermissions(table)) {
    if (grant.objectKind == kGrantOnSequence && kind != DatabaseType::PostgreSql) continue;
    // PostgreSQL names the sequence behind a serial column after the table and column, so table
    // "users" with column "id" gives "users_id_seq".
    const std::string target =
        grant.objectKind == kGrantOnSequence ? table + "_" + grant.columns + "_seq" : table;
    for (const auto& [user, names] : grant.userPermissions) {
      auto query = database_->createQueryManager();
      query->setQuery(target, QueryType::Grant);
      query->setGrant(user, grant.columns, grant.objectKind);
      int added = 0;
      std::string unknown;
      for (const auto& name : names) {
        Permission permission;
        if (!permissionCode(name, permission)) {
          unknown = name;
          break;
        }
        // Oracle has no SELECT grant on single columns, so that permission is left out. For SELECT
        // and UPDATE on a column, only UPDATE is added.
        if (kind == DatabaseType::Oracle && !grant.columns.empty() &&
            permission == Permission::Select) {
          continue;
        }
        query->addPermission(permission);
        ++added;
      }
      if (!unknown.empty()) {
        // A misspelt permission must not turn into a grant the schema did not ask for.
        addError(table, "SetPermissions (Table)",
                 "Unknown permission \"" + unknown + "\" for user " + user, "");
        continue;
      }
      // If SELECT was the only permission and was left out above, nothing remains to grant, and a
      // GRANT without a permission would be a syntax error.
      if (added == 0) continue;
      if (!runLogged(*query)) {
        addError(table, "SetPermissions (Table)", query->getLastError(), "");
      }
    }
  }
}

// ignoreErrors is set for tables that existed before this run, where the key may already be in
// place. For a new table a failure is recorded, and the loop goes on with the next column.
void DBXMLoader::createForeignKeys(const std::string& table, bool ignoreErrors) {
  for (const auto& column : parser_->readColumns(table)) {
    if (!column.hasForeignKey) continue;
    auto query = database_->createQueryManager();
    query->setQuery(table, QueryType::AddForeignKeys);
    query->addForeignKey(column.foreignKeyName, column.name, column.foreignTable,
                         column.foreignColumn);
    progressText("Creating key " + column.foreignKeyName);
    if (!runLogged(*query) && !ignoreErrors) {
      addError(table, "SetFK", query->getLastError(), "");
    }
    emit progressBarIncrease();
  }
}

}  // namespace brellix::sql::parser
