#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/column_definition.h"
#include "database/query_parameter.h"
#include "database/sql_query_builder.h"

namespace brellix::sql {

class Database;

// One statement: its type and target (or a raw SQL text), its values, result columns and
// conditions, the settings of the schema statements, and the builder that writes its text.
// run() builds and executes it under the database's statement lock; fetch() reads one row into
// the variables that the result parameters point to. Update and Delete without a condition are
// refused.
//
// Made only by Database::createQueryManager(); must be destroyed before its Database. One
// query object is used by one thread at a time; several query objects of one database may run
// on several threads.
class QueryManager {
 public:
  QueryManager(const QueryManager&) = delete;
  QueryManager& operator=(const QueryManager&) = delete;
  virtual ~QueryManager();

  void setQuery(const std::string& target, QueryType type);
  void setSqlText(const std::string& text);
  // False (nothing added) for a Bind + Result text on a Select or Statement.
  bool addText(const std::string& name, const std::string& value, std::uint16_t flags);
  // A result column read into *value by fetch(), or a text value for Insert and Update.
  void addTextResult(const std::string& name, std::string* value, std::uint16_t flags);
  void addBool(const std::string& name, bool value, std::uint16_t flags);
  // A condition (flags And..NotLike) goes to the conditions, anything else to the values.
  void addParameter(const QueryParameter& parameter);
  void setIndex(const std::string& indexName, std::int16_t indexType, std::int16_t fillFactor,
                bool unique);
  void setGrant(const std::string& grantee, const std::string& columns, int objectKind);
  void setViewName(const std::string& name) { viewName_ = name; }
  void setRecoveryModel(std::int16_t model) { recoveryModel_ = model; }
  void setRowLimit(std::uint32_t rows) { rowLimit_ = rows; }
  void setOrderBy(const std::string& column, bool descending);
  // CreateLogin: the login, its password and (Oracle) its tablespaces.
  void setLogin(const std::string& name, const std::string& password);
  void setTablespaces(const std::string& defaultTablespace, const std::string& temporaryTablespace);
  void addPermission(Permission permission) { permissions_.push_back(permission); }
  void addColumnDefinition(const std::string& name, ColumnType type, std::int32_t length,
                           bool primaryKey, bool autoIncrement, bool nullable, bool addColumn);
  void addColumn(const std::string& name);
  void addColumnRecord(const ColumnDefinition& column) { columns_.push_back(column); }
  void addForeignKey(const std::string& name, const std::string& column,
                     const std::string& referencedTable, const std::string& referencedColumn);

  // Builds and executes. skipPrefix leaves the database's table prefix out; timeoutSeconds is
  // the wait for the statement lock (-1 = no limit).
  bool run(bool skipPrefix, int timeoutSeconds);
  // Reads the next row into the result variables; false when there is none or on failure.
  // A NULL column clears its variable (empty text, 0, zero date) and isNull() says so.
  virtual bool fetch() = 0;
  // Whether result column `position` (from 0) of the last fetched row was NULL.
  bool isNull(std::size_t position) const;
  virtual int getColumnCount() = 0;
  virtual ColumnDefinition describeColumn(int columnNumber) = 0;
  virtual std::int64_t getRowCount() = 0;

  std::string getLastError() const { return lastError_; }
  const std::string& getSqlText() const { return sqlText_; }
  QueryType getQueryType() const { return queryType_; }
  // Frees the builder, the statement and the lists of values, conditions and columns.
  void close();

  // The broken-down UTC (utc) or local time of seconds since 1970.
  static SqlDateTime toDateTime(std::int64_t secondsSince1970, bool utc);

 protected:
  explicit QueryManager(Database& database);

  // Writes sqlText_ with the builder; false when a name is refused (lastError_ says which).
  bool buildSql(bool skipPrefix);
  // The refusal of Update and Delete without a condition.
  bool refuseMassModification();
  virtual bool execute() = 0;
  virtual void freeStatement() = 0;

  Database& database_;
  QueryType queryType_ = QueryType::RawSql;
  std::string target_;
  std::string indexName_;
  std::string viewName_;
  std::string grantee_;
  std::string loginPassword_;
  std::string grantColumns_;
  int grantObjectKind_ = 0;
  std::string defaultTablespace_;
  std::string temporaryTablespace_;
  std::int16_t indexType_ = 0;
  std::int16_t recoveryModel_ = 0;
  std::int16_t fillFactor_ = 0;
  bool unique_ = false;
  std::string orderBy_;
  bool orderDescending_ = false;
  std::uint32_t rowLimit_ = 0;
  bool allowMassModification_ = false;
  std::vector<QueryParameter> dataParameters_;
  std::vector<QueryParameter> conditions_;
  std::vector<ColumnDefinition> columns_;
  std::vector<ForeignKeyDefinition> foreignKeys_;
  std::vector<Permission> permissions_;
  std::string sqlText_;
  std::unique_ptr<SqlQueryBuilder> builder_;
  std::string lastError_;
  std::int64_t statementTime_ = 0;
  std::vector<bool> nullColumns_;
};

}  // namespace brellix::sql
