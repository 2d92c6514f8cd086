#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "database/database_type.h"

namespace brellix::sql {

// Column types of the schema file and of the column listing (9 only from the listing).
enum class ColumnType : std::int16_t {
  Undefined = 0,
  Varchar = 1,
  NVarchar = 2,
  Char = 3,
  NChar = 4,
  Text = 5,
  Int = 6,
  BigInt = 7,
  Float = 8,
  DoublePrecision = 9,
  DateTime = 10,
  Binary = 11,
};

// The type attribute of the schema file ("varchar", "int", ...); anything else is Undefined.
ColumnType columnTypeFromName(std::string_view name);

// One column as the schema loader describes it to the SQL builders, or as the database's
// column listing reports it. A plain value; each method writes one piece of DDL for a kind.
struct ColumnDefinition {
  // The schema reader's starting point: no name, no type, nullable.
  ColumnDefinition() = default;
  // A name-only column (view columns): type Text, nullable.
  explicit ColumnDefinition(std::string columnName);
  ColumnDefinition(std::string columnName, ColumnType columnType, std::int32_t columnLength,
                   bool isPrimaryKey, bool isAutoIncrement, bool isNullable, bool isAdded);

  // The kind's type name; empty for Undefined.
  std::string typeName(DatabaseType kind) const;
  // The length limited to what the kind accepts for the type (-1 stays "max").
  std::int32_t cappedLength(DatabaseType kind, int serverMajorVersion) const;
  static std::string lengthText(std::int32_t length);
  // False where the kind's type carries no length (PostgreSQL texts and binaries).
  bool lengthComparable(DatabaseType kind) const;
  // The column clause of CREATE TABLE. May change `type` in place: SQL Server writes Text as
  // Varchar, PostgreSQL writes Varchar as Text.
  std::string definition(DatabaseType kind, int serverMajorVersion);
  // The clause that changes an existing column's type or length.
  std::string alterClause(DatabaseType kind, std::int32_t capped) const;
  // "ADD " + definition for an added column, otherwise alterClause.
  std::string alterTableClause(DatabaseType kind, int serverMajorVersion);
  // The column inside CREATE INDEX.
  std::string indexColumnText(DatabaseType kind) const;

  std::string name;
  bool descending = false;
  ColumnType type = ColumnType::Undefined;
  std::int32_t length = 0;  // -1 = maximum, 0 = none
  bool primaryKey = false;
  bool autoIncrement = false;
  bool nullable = true;
  bool addColumn = false;
  bool hasForeignKey = false;
  std::string foreignTable;
  std::string foreignColumn;
  std::string foreignKeyName;
};

struct ForeignKeyDefinition {
  std::string name;
  std::string column;
  std::string referencedTable;
  std::string referencedColumn;
};

enum class Permission : std::int16_t { Insert = 0, Select = 1, Update = 2, Delete = 3 };

// A grant's object: 0 a table or view, 1 the sequence of a serial column.
inline constexpr int kGrantOnTable = 0;
inline constexpr int kGrantOnSequence = 1;

// One ALTER TABLE ... ADD FOREIGN KEY statement.
std::string foreignKeyStatement(const ForeignKeyDefinition& key, DatabaseType kind,
                                const std::string& table, const std::string& tablePrefix);

// The GRANT keyword of a permission ("UPDATE,USAGE" for a PostgreSQL sequence).
std::string permissionName(Permission permission, DatabaseType kind, int objectKind);

}  // namespace brellix::sql
