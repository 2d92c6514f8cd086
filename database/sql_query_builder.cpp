#include "database/sql_query_builder.h"

#include <cstdio>

#include "database/db_credentials.h"
#include "database/sql_identifier.h"
#include "database/text_codec.h"
#include "foundation/string_helpers.h"

namespace brellix::sql {
namespace {

std::string quoted(const std::string& what, const std::string& name) {
  return "Invalid " + what + " \"" + name + "\": only letters, digits and \"_\" are allowed";
}

std::string formatDateTimeLiteral(const SqlDateTime& value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "'%04d-%02d-%02d %02d:%02d:%02d'", value.year, value.month,
                value.day, value.hour, value.minute, value.second);
  return buffer;
}

bool usesPrefixedTarget(QueryType type) {
  return type != QueryType::Statement && type != QueryType::RawSql &&
         type != QueryType::CreateDatabase && type != QueryType::CreateLogin &&
         type != QueryType::SetRecoveryModel;
}

}  // namespace

SqlQueryBuilder::~SqlQueryBuilder() { secureClear(loginPassword_); }

void SqlQueryBuilder::setLoginPassword(std::string password) {
  secureClear(loginPassword_);
  loginPassword_ = std::move(password);
  secureClear(password);
}

std::string SqlQueryBuilder::validate() const {
  if (queryType_ == QueryType::RawSql || queryType_ == QueryType::Statement) return {};
  if (usesPrefixedTarget(queryType_) && !isValidTablePrefix(tablePrefix_)) {
    return "Invalid table prefix \"" + tablePrefix_ +
           "\": only letters, digits, \"_\" and one \".\" are allowed";
  }
  switch (queryType_) {
    case QueryType::CreateDatabase:
    case QueryType::SetRecoveryModel:
      if (!isValidIdentifier(target_)) return quoted("database name", target_);
      return {};
    case QueryType::CreateLogin:
      if (!isValidIdentifier(grantee_)) return quoted("login name", grantee_);
      if (databaseType_ == DatabaseType::Oracle) {
        if (loginPassword_.find('"') != std::string::npos) {
          return "Invalid password for login \"" + grantee_ +
                 "\": a double quote cannot be written in an Oracle password";
        }
        for (const auto* space : {&defaultTablespace_, &temporaryTablespace_}) {
          if (!isValidIdentifier(*space)) return quoted("tablespace name", *space);
        }
      }
      return {};
    default:
      break;
  }
  if (!isValidQualifiedName(target_)) return quoted("table name", target_);
  auto checkParameters = [](const std::vector<QueryParameter>* list) -> std::string {
    if (list == nullptr) return {};
    for (const auto& parameter : *list) {
      if (!isValidColumnExpression(parameter.name)) return quoted("column name", parameter.name);
    }
    return {};
  };
  auto checkColumns = [this](bool needType) -> std::string {
    if (columns_ == nullptr) return {};
    for (const auto& column : *columns_) {
      if (!isValidIdentifier(column.name)) return quoted("column name", column.name);
      if (needType && column.typeName(databaseType_).empty()) {
        return "Column \"" + column.name + "\" of table \"" + target_ + "\" has no known type";
      }
    }
    return {};
  };
  switch (queryType_) {
    case QueryType::Insert:
    case QueryType::Update:
    case QueryType::Select:
    case QueryType::Delete: {
      auto error = checkParameters(dataParameters_);
      if (error.empty()) error = checkParameters(conditions_);
      if (error.empty() && !orderBy_.empty() && !isValidColumnList(orderBy_)) {
        error = quoted("column name", orderBy_);
      }
      return error;
    }
    case QueryType::CreateTable:
    case QueryType::AlterTable:
      return checkColumns(true);
    case QueryType::CreateIndex:
      if (!isValidIdentifier(indexName_)) return quoted("index name", indexName_);
      return checkColumns(false);
    case QueryType::DropIndex:
      if (!isValidIdentifier(indexName_)) return quoted("index name", indexName_);
      return {};
    case QueryType::CreateView:
      if (!isValidIdentifier(viewName_)) return quoted("view name", viewName_);
      return checkColumns(false);
    case QueryType::Grant:
      if (!isValidIdentifier(grantee_)) return quoted("user name", grantee_);
      if (!grantColumns_.empty() && !isValidColumnList(grantColumns_)) {
        return quoted("column name", grantColumns_);
      }
      return {};
    case QueryType::AddForeignKeys:
      if (foreignKeys_ == nullptr) return {};
      for (const auto& key : *foreignKeys_) {
        if (!key.name.empty() && !isValidIdentifier(key.name)) {
          return quoted("foreign key name", key.name);
        }
        for (const auto* name : {&key.column, &key.referencedColumn}) {
          if (!isValidIdentifier(*name)) return quoted("column name", *name);
        }
        if (!isValidQualifiedName(key.referencedTable)) {
          return quoted("table name", key.referencedTable);
        }
      }
      return {};
    default:
      return {};
  }
}

std::string SqlQueryBuilder::qualifiedTarget() const {
  if (!tablePrefix_.empty() && queryType_ != QueryType::Statement) return tablePrefix_ + target_;
  return target_;
}

std::string SqlQueryBuilder::formatLiteral(const QueryParameter& p) const {
  if (p.isNull) return "NULL";
  auto text = [&](const std::string& value, const char* open) {
    if (p.unquoted) return value;
    return std::string(open) + escapeLiteral(value, databaseType_) + "'";
  };
  switch (p.valueType) {
    case ValueType::Int32:
      return std::to_string(p.intValue);
    case ValueType::Int32Ref:
      return p.intRef ? std::to_string(*p.intRef) : "NULL";
    case ValueType::UInt32:
      return std::to_string(p.uintValue);
    case ValueType::UInt32Ref:
      return p.uintRef ? std::to_string(*p.uintRef) : "NULL";
    case ValueType::TextRef:
    case ValueType::TextResult:
      return p.textRef ? text(*p.textRef, "'") : "NULL";
    case ValueType::Text:
      return text(p.text, "'");
    case ValueType::WideText:
    case ValueType::WideTextRef: {
      const std::u16string* wide = p.valueType == ValueType::WideText ? &p.wideText : p.wideTextRef;
      if (wide == nullptr) return "NULL";
      const std::string utf8 = toUtf8(*wide);
      return text(utf8, "N'");
    }
    case ValueType::DateTime:
      return formatDateTimeLiteral(p.dateTime);
    case ValueType::DateTimeRef:
      return p.dateTimeRef ? formatDateTimeLiteral(*p.dateTimeRef) : "NULL";
    case ValueType::Bool:
      return p.boolValue ? "true" : "false";
    case ValueType::Double: {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%.6g", p.doubleValue);
      return buffer;
    }
    case ValueType::Int64:
      return std::to_string(p.int64Value);
  }
  return {};
}

std::string SqlQueryBuilder::valueText(const QueryParameter& parameter) const {
  return (parameter.flags & Literal) != 0 ? formatLiteral(parameter) : "?";
}

std::string SqlQueryBuilder::whereClause() const {
  if (conditions_ == nullptr || conditions_->empty()) return {};
  std::string text = " WHERE ";
  for (std::size_t i = 0; i < conditions_->size(); ++i) {
    const auto& condition = (*conditions_)[i];
    if (i > 0) text += condition.joiner == And ? " AND " : " OR ";
    const auto flags = condition.flags;
    const char* op = (flags & Less)             ? "<"
                     : (flags & LessOrEqual)    ? "<="
                     : (flags & Greater)        ? ">"
                     : (flags & GreaterOrEqual) ? ">="
                     : (flags & Like)           ? " LIKE "
                     : (flags & NotLike)        ? " NOT LIKE "
                                                : "=";
    text += condition.name + op + valueText(condition);
  }
  return text;
}

std::string SqlQueryBuilder::buildSelect() const {
  std::string columns;
  if (dataParameters_ != nullptr) {
    for (const auto& parameter : *dataParameters_) {
      if (!columns.empty()) columns += ",";
      columns += parameter.name;
    }
  }
  if (columns.empty()) columns = "*";
  std::string text = "SELECT " + columns + " FROM " + qualifiedTarget() + whereClause();
  if (rowLimit_ != 0) {
    const std::string limit = std::to_string(rowLimit_);
    if (databaseType_ == DatabaseType::SqlServer || databaseType_ == DatabaseType::Access) {
      // Only the statement's own keyword: a column whose name holds "select" stays as it is.
      text = "SELECT TOP " + limit + text.substr(6);
    } else if (databaseType_ == DatabaseType::Oracle) {
      text = "SELECT * FROM ( SELECT AAA.*, ROWNUM r FROM (" + text +
             ") AAA WHERE ROWNUM <= " + limit + ") B WHERE r >= 0";
    }
  }
  if (!orderBy_.empty()) {
    text += " ORDER BY " + orderBy_;
    if (orderDescending_) text += " DESC";
  }
  if (rowLimit_ != 0 &&
      (databaseType_ == DatabaseType::MySql || databaseType_ == DatabaseType::PostgreSql)) {
    text += " LIMIT " + std::to_string(rowLimit_);
  }
  return text;
}

std::string SqlQueryBuilderRO::build() {
  if (queryType_ == QueryType::RawSql) return sqlText_;
  sqlText_.clear();
  if (!validate().empty()) return sqlText_;
  if (queryType_ == QueryType::Select) {
    sqlText_ = buildSelect();
  } else if (queryType_ == QueryType::Statement) {
    sqlText_ = buildStatement();
  }
  return sqlText_;
}

std::string SqlQueryBuilderRW::build() {
  if (queryType_ == QueryType::RawSql) return sqlText_;
  sqlText_.clear();
  if (!validate().empty()) return sqlText_;
  switch (queryType_) {
    case QueryType::Insert:
      sqlText_ = buildInsert();
      break;
    case QueryType::Update:
      sqlText_ = buildUpdate();
      break;
    case QueryType::Select:
      sqlText_ = buildSelect();
      break;
    case QueryType::Delete:
      sqlText_ = buildDelete();
      break;
    default:
      break;
  }
  return sqlText_;
}

std::string SqlQueryBuilderRW::buildInsert() const {
  std::string names;
  std::string values;
  if (dataParameters_ != nullptr) {
    for (const auto& parameter : *dataParameters_) {
      if (!names.empty()) {
        names += ",";
        values += ",";
      }
      names += parameter.name;
      values += valueText(parameter);
    }
  }
  return "INSERT INTO " + qualifiedTarget() + " (" + names + ") VALUES(" + values + ")";
}

std::string SqlQueryBuilderRW::buildUpdate() const {
  std::string assignments;
  if (dataParameters_ != nullptr) {
    for (const auto& parameter : *dataParameters_) {
      if (!assignments.empty()) assignments += ",";
      assignments += parameter.name + "=" + valueText(parameter);
    }
  }
  return "UPDATE " + qualifiedTarget() + " SET " + assignments + whereClause();
}

std::string SqlQueryBuilderRW::buildDelete() const {
  return "DELETE FROM " + qualifiedTarget() + whereClause();
}

std::string SqlQueryBuilderAdmin::build() {
  sqlText_.clear();
  if (!validate().empty()) return sqlText_;
  switch (queryType_) {
    case QueryType::CreateTable:
      sqlText_ = buildCreateTable();
      break;
    case QueryType::AlterTable:
      sqlText_ = buildAlterTable();
      break;
    case QueryType::Grant:
      sqlText_ = buildGrant();
      break;
    case QueryType::AddForeignKeys:
      sqlText_ = buildForeignKeys();
      break;
    case QueryType::CreateIndex:
      sqlText_ = buildCreateIndex();
      break;
    case QueryType::DropIndex:
      sqlText_ = buildDropIndex();
      break;
    case QueryType::CreateDatabase:
      sqlText_ = buildCreateDatabase();
      break;
    case QueryType::CreateLogin:
      sqlText_ = buildCreateLogin();
      break;
    case QueryType::CreateSequence:
      sqlText_ = buildCreateSequence();
      break;
    case QueryType::CreateView:
      sqlText_ = buildCreateView();
      break;
    case QueryType::SetRecoveryModel:
      sqlText_ = buildSetRecoveryModel();
      break;
    default:
      break;
  }
  return sqlText_;
}

std::string SqlQueryBuilderAdmin::buildCreateTable() {
  const auto kind = databaseType_;
  const std::string table = qualifiedTarget();
  std::string text = kind == DatabaseType::MySql ? "CREATE TABLE `" + table + "` ("
                                                 : "CREATE TABLE " + table + " (";
  std::string primaryKey;
  std::string constraint;
  if (columns_ != nullptr) {
    for (auto& column : *columns_) {
      if (column.primaryKey) primaryKey = column.name;
      if (kind == DatabaseType::Oracle && column.autoIncrement) {
        constraint = "CONSTRAINT CV_U_" + target_ + " UNIQUE(" + column.name + ")";
      }
      text += column.definition(kind, serverMajorVersion_) + ",";
    }
  }
  if (kind == DatabaseType::Oracle && !constraint.empty()) {
    text += constraint;
  } else if (text.back() == ',') {
    text.pop_back();
  }
  text += kind == DatabaseType::PostgreSql ? ") WITH (OIDS = FALSE)" : ")";
  if (kind == DatabaseType::SqlServer && !primaryKey.empty()) {
    text += ";ALTER TABLE [" + table + "] WITH NOCHECK ADD CONSTRAINT [PK_" + target_ +
            "] PRIMARY KEY CLUSTERED ([" + primaryKey + "]) ON [PRIMARY]";
  } else if (kind == DatabaseType::MySql) {
    text += " ENGINE=INNODB";
  }
  return text;
}

std::string SqlQueryBuilderAdmin::buildAlterTable() {
  const auto kind = databaseType_;
  const std::string table = qualifiedTarget();
  std::vector<ColumnDefinition*> added;
  std::vector<ColumnDefinition*> altered;
  if (columns_ != nullptr) {
    for (auto& column : *columns_) (column.addColumn ? added : altered).push_back(&column);
  }
  std::string text;
  if (!added.empty()) {
    text = "ALTER TABLE " + table + " ";
    for (std::size_t i = 0; i < added.size(); ++i) {
      std::string clause = added[i]->alterTableClause(kind, serverMajorVersion_);
      if (i > 0) {
        text += ",";
        if (kind == DatabaseType::SqlServer || kind == DatabaseType::Oracle) {
          clause = clause.substr(3);  // " " + definition
        }
      } else if (kind == DatabaseType::Oracle) {
        clause = "ADD (" + clause.substr(4);
      }
      text += clause;
    }
    if (kind == DatabaseType::Oracle) text += ")";
  }
  if (!altered.empty()) {
    if (kind == DatabaseType::Oracle) {
      // ADD and MODIFY cannot share one Oracle statement; they become two, separated by ";".
      if (!text.empty()) text += ";";
      text += "ALTER TABLE " + table + " MODIFY (";
      for (std::size_t i = 0; i < altered.size(); ++i) {
        if (i > 0) text += ",";
        text += altered[i]->alterTableClause(kind, serverMajorVersion_);
      }
      text += ")";
      return text;
    }
  }
  if (!added.empty() && kind != DatabaseType::Oracle) text += ";";
  for (std::size_t i = 0; i < altered.size(); ++i) {
    if (i > 0) text += ";";
    text += "ALTER TABLE " + table + " " + altered[i]->alterTableClause(kind, serverMajorVersion_);
  }
  return text;
}

std::string SqlQueryBuilderAdmin::buildGrant() const {
  const auto kind = databaseType_;
  std::string keywords;
  if (permissions_ != nullptr) {
    for (auto permission : *permissions_) {
      if (!keywords.empty()) keywords += ",";
      keywords += permissionName(permission, kind, grantObjectKind_);
    }
  }
  std::string text = "GRANT";
  if (!keywords.empty()) text += " " + keywords;
  const bool columnList = !grantColumns_.empty() && grantObjectKind_ == kGrantOnTable;
  if (columnList && (kind == DatabaseType::MySql || kind == DatabaseType::Oracle ||
                     kind == DatabaseType::PostgreSql)) {
    text += " (" + grantColumns_ + ")";
  }
  text += " on ";
  if (kind == DatabaseType::PostgreSql && grantObjectKind_ == kGrantOnSequence) {
    text += "sequence ";
  }
  text += qualifiedTarget();
  if (columnList && kind == DatabaseType::SqlServer) text += " (" + grantColumns_ + ")";
  text += " to " + grantee_;
  return text;
}

std::string SqlQueryBuilderAdmin::buildForeignKeys() const {
  std::string text;
  if (foreignKeys_ == nullptr) return text;
  for (const auto& key : *foreignKeys_) {
    if (!text.empty()) text += ";";
    text += foreignKeyStatement(key, databaseType_, target_, tablePrefix_);
  }
  return text;
}

std::string SqlQueryBuilderAdmin::buildCreateIndex() {
  const auto kind = databaseType_;
  std::string text = "CREATE ";
  if (unique_) text += "UNIQUE ";
  if (kind == DatabaseType::SqlServer && indexType_ == 1) text += "CLUSTERED ";
  text += "INDEX ";
  if (kind == DatabaseType::SqlServer) {
    text += "[" + indexName_ + "]";
  } else if (kind == DatabaseType::Oracle) {
    if (indexName_.size() > 30) indexName_.resize(30);
    text += tablePrefix_ + indexName_;
  } else {
    text += indexName_;
  }
  text += " ON " + qualifiedTarget() + " (";
  if (columns_ != nullptr) {
    for (std::size_t i = 0; i < columns_->size(); ++i) {
      if (i > 0) text += ", ";
      text += (*columns_)[i].indexColumnText(kind);
    }
  }
  text += ")";
  if (kind == DatabaseType::SqlServer && fillFactor_ > 0) {
    text += " WITH FILLFACTOR = " + std::to_string(fillFactor_);
  }
  return text;
}

std::string SqlQueryBuilderAdmin::buildDropIndex() const {
  switch (databaseType_) {
    case DatabaseType::MySql:
      return "ALTER TABLE " + qualifiedTarget() + " DROP INDEX " + indexName_;
    case DatabaseType::SqlServer:
      return "DROP INDEX " + qualifiedTarget() + "." + indexName_;
    case DatabaseType::PostgreSql:
      return "DROP INDEX " + tablePrefix_ + indexName_;
    default:
      return "DROP INDEX " + indexName_;
  }
}

std::string SqlQueryBuilderAdmin::buildCreateDatabase() const {
  if (databaseType_ == DatabaseType::MySql) return "CREATE DATABASE `" + target_ + "`";
  return "CREATE DATABASE \"" + target_ + "\"";
}

std::string SqlQueryBuilderAdmin::buildCreateLogin() const {
  const std::string& login = grantee_;
  const std::string password = escapeLiteral(loginPassword_, databaseType_);
  switch (databaseType_) {
    case DatabaseType::SqlServer: {
      auto versionTest = [](const char* width, const char* version) {
        return std::string(
                   "IF EXISTS (SELECT serverproperty('Productversion') WHERE "
                   "CAST(serverproperty('ProductVersion') AS VARCHAR(") +
               width + ")) LIKE '" + version + "%') ";
      };
      std::string text =
          versionTest("1", "8") + "EXEC sp_addlogin '" + login + "','" + password + "';";
      for (auto [width, version] : {std::pair{"1", "9"}, {"2", "10"}, {"2", "11"}}) {
        text += versionTest(width, version) + "CREATE LOGIN \"" + login + "\" WITH PASSWORD = '" +
                password + "', check_policy = off;";
      }
      return text + "sp_grantdbaccess " + login + ";";
    }
    case DatabaseType::MySql:
      return "GRANT USAGE ON *.* TO " + login + "@'%' IDENTIFIED BY '" + password +
             "';flush PRIVILEGES;";
    case DatabaseType::PostgreSql:
      return "DROP ROLE IF EXISTS " + login + ";CREATE ROLE " + login +
             " WITH NOSUPERUSER INHERIT NOCREATEROLE NOCREATEDB LOGIN PASSWORD '" + password +
             "' VALID UNTIL 'infinity'";
    case DatabaseType::Oracle:
      // validate() has refused a double quote; Oracle has no escape inside "...".
      return "CREATE USER " + login + " IDENTIFIED BY \"" + loginPassword_ +
             "\" DEFAULT TABLESPACE \"" + defaultTablespace_ + "\" TEMPORARY TABLESPACE \"" +
             temporaryTablespace_ + "\" ACCOUNT UNLOCK;GRANT CONNECT TO " + login;
    default:
      return {};
  }
}

std::string SqlQueryBuilderAdmin::buildCreateSequence() const {
  if (databaseType_ != DatabaseType::Oracle) return {};
  return "CREATE SEQUENCE " + tablePrefix_ + "CV_S_" + target_ +
         " MINVALUE 1 MAXVALUE 999999999999 START WITH 1 INCREMENT BY 1 NOCACHE;" +
         "CREATE OR REPLACE TRIGGER " + tablePrefix_ + "CV_T_" + target_ + " BEFORE INSERT ON " +
         qualifiedTarget() + " FOR EACH ROW BEGIN IF :new.ID IS NULL THEN SELECT CV_S_" + target_ +
         ".nextval INTO :new.ID FROM DUAL;END IF;END;";
}

std::string SqlQueryBuilderAdmin::buildCreateView() const {
  std::string name = viewName_;
  if (databaseType_ == DatabaseType::Oracle && name.size() > 30) name.resize(30);
  std::string columns;
  if (columns_ != nullptr) {
    for (const auto& column : *columns_) {
      if (!columns.empty()) columns += ",";
      columns += column.name;
    }
  }
  return "CREATE VIEW " + tablePrefix_ + name + " AS SELECT " + columns + " FROM " + tablePrefix_ +
         target_;
}

std::string SqlQueryBuilderAdmin::buildSetRecoveryModel() const {
  static const char* const kModels[] = {"SIMPLE", "FULL", "BULK_LOGGED"};
  std::string text = "ALTER DATABASE [" + target_ + "] SET RECOVERY ";
  if (recoveryModel_ >= 0 && recoveryModel_ <= 2) text += kModels[recoveryModel_];
  return text;
}

std::unique_ptr<SqlQueryBuilder> createSqlQueryBuilder(QueryType type) {
  switch (type) {
    case QueryType::Insert:
    case QueryType::Update:
    case QueryType::Delete:
      return std::make_unique<SqlQueryBuilderRW>();
    case QueryType::Select:
    case QueryType::Statement:
      return std::make_unique<SqlQueryBuilderRO>();
    default:
      return std::make_unique<SqlQueryBuilderAdmin>();
  }
}

}  // namespace brellix::sql
