#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/column_definition.h"
#include "database/database_type.h"
#include "database/query_parameter.h"

namespace brellix::sql {

// Writes the SQL text of one query in the dialect of one database kind. A query object
// (QueryManager) owns one builder, copies its settings into it before each build and runs
// the text. The builder points at the query object's lists and copies none of them; it runs
// on the thread of its query object and holds no lock.
//
// build() never throws. It returns an empty text for a query type the builder class does not
// write, and for a name that would be written bare into the text but is not a plain
// identifier (validate() says which); values are either bound ("?") or written as escaped
// literals.
class SqlQueryBuilder {
 public:
  SqlQueryBuilder() = default;
  SqlQueryBuilder(const SqlQueryBuilder&) = delete;
  SqlQueryBuilder& operator=(const SqlQueryBuilder&) = delete;
  virtual ~SqlQueryBuilder();

  virtual std::string build() = 0;

  // Empty when every name that the current query type writes bare is acceptable; otherwise a
  // message naming the offending name.
  std::string validate() const;

  void setDataParameters(const std::vector<QueryParameter>* parameters) {
    dataParameters_ = parameters;
  }
  void setConditions(const std::vector<QueryParameter>* conditions) { conditions_ = conditions; }
  void setColumns(std::vector<ColumnDefinition>* columns) { columns_ = columns; }
  void setForeignKeys(const std::vector<ForeignKeyDefinition>* keys) { foreignKeys_ = keys; }
  void setPermissions(const std::vector<Permission>* permissions) { permissions_ = permissions; }
  void setDatabaseType(DatabaseType kind, int serverMajorVersion) {
    databaseType_ = kind;
    serverMajorVersion_ = serverMajorVersion;
  }
  void setQueryType(QueryType type) { queryType_ = type; }
  void setTarget(std::string target) { target_ = std::move(target); }
  void setTablePrefix(std::string prefix) { tablePrefix_ = std::move(prefix); }
  void setRowLimit(std::uint32_t rows) { rowLimit_ = rows; }
  void setRecoveryModel(std::int16_t model) { recoveryModel_ = model; }
  void setIndexName(std::string name) { indexName_ = std::move(name); }
  void setIndexType(std::int16_t type) { indexType_ = type; }
  void setFillFactor(std::int16_t fillFactor) { fillFactor_ = fillFactor; }
  void setUnique(bool unique) { unique_ = unique; }
  void setGrantee(std::string grantee) { grantee_ = std::move(grantee); }
  void setLoginPassword(std::string password);
  void setGrantColumns(std::string columns) { grantColumns_ = std::move(columns); }
  void setGrantObjectKind(int kind) { grantObjectKind_ = kind; }
  void setDefaultTablespace(std::string name) { defaultTablespace_ = std::move(name); }
  void setTemporaryTablespace(std::string name) { temporaryTablespace_ = std::move(name); }
  void setViewName(std::string name) { viewName_ = std::move(name); }
  void setOrderBy(std::string orderBy) { orderBy_ = std::move(orderBy); }
  void setOrderDescending(bool descending) { orderDescending_ = descending; }
  void setSqlText(std::string text) { sqlText_ = std::move(text); }

  const std::string& sqlText() const { return sqlText_; }
  const std::string& indexName() const { return indexName_; }
  QueryType queryType() const { return queryType_; }

 protected:
  // tablePrefix + target, except for Statement.
  std::string qualifiedTarget() const;
  std::string formatLiteral(const QueryParameter& parameter) const;
  std::string valueText(const QueryParameter& parameter) const;  // literal or "?"
  std::string whereClause() const;

  std::string buildSelect() const;
  std::string buildStatement() const { return target_; }

  std::string sqlText_;
  const std::vector<QueryParameter>* dataParameters_ = nullptr;
  const std::vector<QueryParameter>* conditions_ = nullptr;
  std::vector<ColumnDefinition>* columns_ = nullptr;
  const std::vector<ForeignKeyDefinition>* foreignKeys_ = nullptr;
  const std::vector<Permission>* permissions_ = nullptr;
  DatabaseType databaseType_ = DatabaseType::NotDetected;
  int serverMajorVersion_ = 0;
  QueryType queryType_ = QueryType::RawSql;
  std::string target_;
  std::string tablePrefix_;
  std::uint32_t rowLimit_ = 0;
  std::int16_t recoveryModel_ = 0;
  std::string indexName_;
  std::int16_t indexType_ = 0;  // 1 CLUSTERED, 2 UNIQUE
  std::int16_t fillFactor_ = 0;
  bool unique_ = false;
  std::string grantee_;
  std::string loginPassword_;
  std::string grantColumns_;
  int grantObjectKind_ = 0;
  std::string defaultTablespace_;
  std::string temporaryTablespace_;
  std::string viewName_;
  std::string orderBy_;
  bool orderDescending_ = false;
};

// Select and Statement.
class SqlQueryBuilderRO : public SqlQueryBuilder {
 public:
  std::string build() override;
};

// Insert, Update, Select and Delete.
class SqlQueryBuilderRW : public SqlQueryBuilderRO {
 public:
  std::string build() override;

 private:
  std::string buildInsert() const;
  std::string buildUpdate() const;
  std::string buildDelete() const;
};

// The schema statements: CreateTable to SetRecoveryModel.
class SqlQueryBuilderAdmin : public SqlQueryBuilder {
 public:
  std::string build() override;

 private:
  std::string buildCreateTable();
  std::string buildAlterTable();
  std::string buildGrant() const;
  std::string buildForeignKeys() const;
  std::string buildCreateIndex();
  std::string buildDropIndex() const;
  std::string buildCreateDatabase() const;
  std::string buildCreateLogin() const;
  std::string buildCreateSequence() const;
  std::string buildCreateView() const;
  std::string buildSetRecoveryModel() const;
};

// The builder class for a query type: RW for Insert, Update, Delete; RO for Select and
// Statement; Admin for everything else.
std::unique_ptr<SqlQueryBuilder> createSqlQueryBuilder(QueryType type);

}  // namespace brellix::sql
