/*
 * Collects the parts of one SQL statement, has a builder turn them into text and runs that text
 * under the database's statement lock. The setters and add methods only store values; run() takes
 * the lock, calls buildSql() and the mass modification check, then hands over to the derived
 * class's execute(). Raw SQL skips the building and goes straight to execution. The lists keep
 * growing across runs until close() empties them, so an object that is reused for another
 * statement needs close() in between.
 */
#include "database/query_manager.h"

#include <time.h>

#include "database/database.h"
#include "database/db_credentials.h"
#include "foundation/string_helpers.h"

namespace brellix::sql {
namespace {

constexpr const char* kLockTimeoutMessage =
    "Unable to enter critical section in given timeout, different database thread most likely "
    "blocking";
constexpr const char* kMassModificationMessage =
    "An UPDATE or DELETE statement is being executed without a condition, and condition-less "
    "mass modifications are currently disabled";

// Which builder class writes a query type: 0 RW, 1 RO, 2 Admin.
int builderClass(QueryType type) {
  // Types with equal numbers can share one builder object; buildSql() compares these numbers to
  // decide whether to keep the one it has.
  switch (type) {
    case QueryType::Insert:
    case QueryType::Update:
    case QueryType::Delete:
      return 0;
    case QueryType::Select:
    case QueryType::Statement:
      return 1;
    default:
      return 2;
  }
}

}  // namespace

QueryManager::QueryManager(Database& database) : database_(database) {}

// The statement cannot be freed here: freeStatement() is virtual and the derived part is already
// gone, so a derived destructor has to call close() itself.
QueryManager::~QueryManager() {
  database_.detachQueryManager(this);
  secureClear(loginPassword_);
}

void QueryManager::setQuery(const std::string& target, QueryType type) {
  target_ = target;
  queryType_ = type;
}

void QueryManager::setSqlText(const std::string& text) {
  // A raw text has no target, and the RawSql type makes run() leave sqlText_ as it is given here.
  target_.clear();
  queryType_ = QueryType::RawSql;
  sqlText_ = text;
}

bool QueryManager::addText(const std::string& name, const std::string& value, std::uint16_t flags) {
  if ((queryType_ == QueryType::Select || queryType_ == QueryType::Statement) &&
      (flags & Bind) != 0 && (flags & Result) != 0) {
    return false;
  }
  QueryParameter parameter(name, flags);
  parameter.valueType = ValueType::Text;
  parameter.text = value;
  addParameter(parameter);
  return true;
}

void QueryManager::addTextResult(const std::string& name, std::string* value, std::uint16_t flags) {
  QueryParameter parameter(name, flags);
  parameter.valueType = ValueType::TextResult;
  // Only the pointer is stored, so the caller's variable must outlive the runs and fetches that
  // use this parameter.
  parameter.textRef = value;
  addParameter(parameter);
}

void QueryManager::addBool(const std::string& name, bool value, std::uint16_t flags) {
  QueryParameter parameter(name, flags);
  parameter.valueType = ValueType::Bool;
  parameter.boolValue = value;
  addParameter(parameter);
}

void QueryManager::addParameter(const QueryParameter& parameter) {
  if (parameter.isCondition()) {
    QueryParameter condition = parameter;
    // The joiner is Or only when Or is set without And; with both flags or neither it is And. The
    // parameter is copied first because the caller's own must stay unchanged.
    condition.joiner = (condition.flags & Or) != 0 && (condition.flags & And) == 0 ? Or : And;
    conditions_.push_back(std::move(condition));
  } else {
    dataParameters_.push_back(parameter);
  }
}

void QueryManager::setIndex(const std::string& indexName, std::int16_t indexType,
                            std::int16_t fillFactor, bool unique) {
  indexName_ = indexName;
  indexType_ = indexType;
  fillFactor_ = fillFactor;
  unique_ = unique;
}

void QueryManager::setGrant(const std::string& grantee, const std::string& columns,
                            int objectKind) {
  grantee_ = grantee;
  grantColumns_ = columns;
  grantObjectKind_ = objectKind;
}

void QueryManager::setOrderBy(const std::string& column, bool descending) {
  orderBy_ = column;
  orderDescending_ = descending;
}

void QueryManager::setLogin(const std::string& name, const std::string& password) {
  grantee_ = name;
  // The old password is wiped before the assignment, which could otherwise move to a new buffer
  // and leave the old characters in freed memory.
  secureClear(loginPassword_);
  loginPassword_ = password;
}

void QueryManager::setTablespaces(const std::string& defaultTablespace,
                                  const std::string& temporaryTablespace) {
  defaultTablespace_ = defaultTablespace;
  temporaryTablespace_ = temporaryTablespace;
}

void QueryManager::addColumnDefinition(const std::string& name, ColumnType type,
                                       std::int32_t length, bool primaryKey, bool autoIncrement,
                                       bool nullable, bool addColumn) {
  columns_.emplace_back(name, type, length, primaryKey, autoIncrement, nullable, addColumn);
}

void QueryManager::addColumn(const std::string& name) { columns_.emplace_back(name); }

void QueryManager::addForeignKey(const std::string& name, const std::string& column,
                                 const std::string& referencedTable,
                                 const std::string& referencedColumn) {
  foreignKeys_.push_back({name, column, referencedTable, referencedColumn});
}

bool QueryManager::isNull(std::size_t position) const {
  // Positions beyond the last fetched row's columns, or any position before the first fetch, count
  // as not NULL.
  return position < nullColumns_.size() && nullColumns_[position];
}

bool QueryManager::run(bool skipPrefix, int timeoutSeconds) {
  // When the wait runs out the lock is not held, so this path must return without unlocking; the
  // exits below each unlock once.
  if (!database_.lock(Database::kStatementLock, timeoutSeconds)) {
    lastError_ = kLockTimeoutMessage;
    return false;
  }
  // The order matters: the text is built first, and the check for a missing condition follows only
  // if building worked. Either refusal has set lastError_ and nothing reaches the server.
  if (queryType_ != QueryType::RawSql && (!buildSql(skipPrefix) || refuseMassModification())) {
    database_.unlock(Database::kStatementLock);
    return false;
  }
  // The database is touched on both sides of the execution, so a long statement also counts as
  // activity at its end.
  database_.touch();
  const bool result = execute();
  database_.touch();
  database_.unlock(Database::kStatementLock);
  return result;
}

bool QueryManager::buildSql(bool skipPrefix) {
  // A builder of another class would write nothing for this query type.
  if (builder_ && builderClass(builder_->queryType()) != builderClass(queryType_)) {
    builder_.reset();
  }
  // A builder of the right class is kept from run to run, so the settings below are written to it
  // again each time.
  if (!builder_) builder_ = createSqlQueryBuilder(queryType_);
  auto& builder = *builder_;
  builder.setTarget(target_);
  if (!skipPrefix) builder.setTablePrefix(database_.getTablePrefix());
  builder.setQueryType(queryType_);
  builder.setDatabaseType(database_.getType(), database_.getMajorVersion());
  switch (queryType_) {
    case QueryType::CreateTable:
    case QueryType::AlterTable:
      // The builder receives pointers to this object's lists, not copies, so the lists must stay
      // in place until build() has returned.
      builder.setColumns(&columns_);
      break;
    case QueryType::CreateIndex:
      builder.setColumns(&columns_);
      builder.setIndexName(indexName_);
      builder.setIndexType(indexType_);
      builder.setFillFactor(fillFactor_);
      builder.setUnique(unique_);
      break;
    case QueryType::DropIndex:
      builder.setIndexName(indexName_);
      break;
    case QueryType::Grant:
      builder.setGrantee(grantee_);
      builder.setGrantColumns(grantColumns_);
      builder.setGrantObjectKind(grantObjectKind_);
      builder.setPermissions(&permissions_);
      break;
    case QueryType::AddForeignKeys:
      builder.setForeignKeys(&foreignKeys_);
      break;
    case QueryType::CreateLogin:
      builder.setGrantee(grantee_);
      builder.setLoginPassword(loginPassword_);
      builder.setDefaultTablespace(defaultTablespace_);
      builder.setTemporaryTablespace(temporaryTablespace_);
      break;
    case QueryType::CreateView:
      builder.setColumns(&columns_);
      builder.setViewName(viewName_);
      break;
    case QueryType::SetRecoveryModel:
      builder.setRecoveryModel(recoveryModel_);
      break;
    // Every type not named above, such as Insert, Update, Delete and Select, is described by its
    // values and conditions.
    default:
      builder.setDataParameters(&dataParameters_);
      builder.setConditions(&conditions_);
      break;
  }
  if (queryType_ == QueryType::Select) {
    builder.setOrderBy(orderBy_);
    builder.setOrderDescending(orderDescending_);
    builder.setRowLimit(rowLimit_);
  }
  // Validation comes before build(); a non-empty answer is the reason for the refusal. The old
  // text is cleared so that getSqlText() does not show the previous statement as if it were this
  // one.
  const std::string refusal = builder.validate();
  if (!refusal.empty()) {
    sqlText_.clear();
    lastError_ = refusal;
    return false;
  }
  sqlText_ = builder.build();
  // An empty text means that the builder has nothing to write for this type on this kind of
  // database, which counts as a failure here.
  if (sqlText_.empty()) {
    lastError_ = "No SQL text for query type " + std::to_string(static_cast<int>(queryType_)) +
                 " on database kind " + std::to_string(static_cast<int>(database_.getType()));
    return false;
  }
  return true;
}

bool QueryManager::refuseMassModification() {
  if (allowMassModification_) return false;
  if (queryType_ != QueryType::Update && queryType_ != QueryType::Delete) return false;
  // Only the presence of a condition is tested, not what it says; a single entry in the list is
  // enough to pass.
  if (!conditions_.empty()) return false;
  lastError_ = kMassModificationMessage;
  return true;
}

void QueryManager::close() {
  // The wait has no limit because close() has no way to report a time-out. freeStatement() takes
  // the same lock again inside, so the lock has to let its holder in a second time.
  database_.lock(Database::kStatementLock, -1);
  builder_.reset();
  dataParameters_.clear();
  conditions_.clear();
  columns_.clear();
  // A reused query object must not send the keys and grants of its previous statement.
  foreignKeys_.clear();
  permissions_.clear();
  nullColumns_.clear();
  freeStatement();
  database_.unlock(Database::kStatementLock);
}

// The struct tm counts years from 1900 and months from 0: for 0 seconds in UTC it holds year 70
// and month 0, which become 1970 and 1. The _r functions write to the local struct, so threads do
// not share a result buffer.
SqlDateTime QueryManager::toDateTime(std::int64_t secondsSince1970, bool utc) {
  const time_t seconds = static_cast<time_t>(secondsSince1970);
  struct tm parts {};
  if (utc) {
    gmtime_r(&seconds, &parts);
  } else {
    localtime_r(&seconds, &parts);
  }
  SqlDateTime value;
  value.year = static_cast<std::int16_t>(parts.tm_year + 1900);
  value.month = static_cast<std::int16_t>(parts.tm_mon + 1);
  value.day = static_cast<std::int16_t>(parts.tm_mday);
  value.hour = static_cast<std::int16_t>(parts.tm_hour);
  value.minute = static_cast<std::int16_t>(parts.tm_min);
  value.second = static_cast<std::int16_t>(parts.tm_sec);
  return value;
}

}  // namespace brellix::sql
