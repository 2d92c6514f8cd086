/*
 * Turns column, foreign key and permission descriptions into the SQL fragments that each database
 * kind understands. The DDL for a column is built in two steps: cappedLength limits the stored
 * length to what the kind accepts, then definition or alterClause joins the name, the result of
 * typeName and that length. alterTableClause picks between those two by the addColumn flag.
 * definition may rewrite the column's type while it works, so later calls on the same object see
 * the new type; the const methods leave the column as it was.
 */
#include "database/column_definition.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace brellix::sql {
namespace {

std::string toUpper(std::string text) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

// The comparison is exact and case-sensitive, so "int" is found but "INT" gives Undefined.
// DoublePrecision has no name in the table and can't come from here.
ColumnType columnTypeFromName(std::string_view name) {
  static constexpr std::pair<std::string_view, ColumnType> kNames[] = {
      {"int", ColumnType::Int},           {"bigint", ColumnType::BigInt},
      {"float", ColumnType::Float},       {"varchar", ColumnType::Varchar},
      {"nvarchar", ColumnType::NVarchar}, {"text", ColumnType::Text},
      {"char", ColumnType::Char},         {"nchar", ColumnType::NChar},
      {"binary", ColumnType::Binary},     {"datetime", ColumnType::DateTime},
  };
  for (const auto& [text, type] : kNames) {
    if (text == name) return type;
  }
  return ColumnType::Undefined;
}

ColumnDefinition::ColumnDefinition(std::string columnName)
    : name(std::move(columnName)), type(ColumnType::Text) {}

ColumnDefinition::ColumnDefinition(std::string columnName, ColumnType columnType,
                                   std::int32_t columnLength, bool isPrimaryKey,
                                   bool isAutoIncrement, bool isNullable, bool isAdded)
    : name(std::move(columnName)),
      type(columnType),
      length(columnLength),
      primaryKey(isPrimaryKey),
      autoIncrement(isAutoIncrement),
      nullable(isNullable),
      addColumn(isAdded) {}

// Gives the bare type name; definition and alterClause append the length. Oracle's Text is an
// exception that brings its own length, "varchar2(1024)", which is one reason why both callers
// never append one to Text.
std::string ColumnDefinition::typeName(DatabaseType kind) const {
  using K = DatabaseType;
  switch (type) {
    case ColumnType::Varchar:
      return kind == K::Oracle ? "varchar2" : kind == K::PostgreSql ? "citext" : "varchar";
    case ColumnType::NVarchar:
      switch (kind) {
        case K::SqlServer:
          return "nvarchar";
        case K::Oracle:
          return "nvarchar2";
        case K::PostgreSql:
          return "citext";
        case K::MySql:
          return "nvarchar";
        default:
          return "varchar";
      }
    case ColumnType::Char:
      return kind == K::PostgreSql ? "character" : "char";
    case ColumnType::NChar:
      switch (kind) {
        case K::SqlServer:
        case K::Oracle:
        case K::MySql:
          return "nchar";
        case K::PostgreSql:
          return "character";
        default:
          return "char";
      }
    case ColumnType::Text:
      switch (kind) {
        case K::SqlServer:
          return "varchar";
        case K::Oracle:
          return "varchar2(1024)";
        case K::PostgreSql:
          return "citext";
        default:
          return "text";
      }
    case ColumnType::Int:
      // PostgreSQL expresses auto-increment through the type itself, so the flag matters here and
      // definition adds no further keyword for that kind.
      return kind == K::PostgreSql ? (autoIncrement ? "serial" : "integer") : "int";
    case ColumnType::BigInt:
      if (kind == K::Oracle) return "NUMBER(19)";
      return kind == K::PostgreSql && autoIncrement ? "bigserial" : "bigint";
    case ColumnType::Float:
      return "float";
    case ColumnType::DoublePrecision:
      switch (kind) {
        case K::SqlServer:
          return "float";
        case K::MySql:
        case K::Access:
          return "double";
        default:
          return "double precision";
      }
    case ColumnType::DateTime:
      switch (kind) {
        case K::Oracle:
          return "date";
        case K::PostgreSql:
          return "timestamp without time zone";
        default:
          return "datetime";
      }
    case ColumnType::Binary:
      switch (kind) {
        case K::SqlServer:
          return "varbinary";
        case K::MySql:
          return "BLOB";
        case K::Oracle:
          return "RAW";
        case K::PostgreSql:
          return "bytea";
        default:
          return "binary";
      }
    case ColumnType::Undefined:
      break;
  }
  return {};
}

std::int32_t ColumnDefinition::cappedLength(DatabaseType kind, int serverMajorVersion) const {
  // Empty means that no limit applies. A plain integer could not say so, because -1 is itself a
  // meaningful cap ("max") and 0 means no length.
  std::optional<std::int32_t> cap;
  if (type == ColumnType::Varchar) {
    cap = kind == DatabaseType::Oracle ? 4000 : kind == DatabaseType::MySql ? 21844 : 7980;
  } else if (type == ColumnType::Binary) {
    switch (kind) {
      case DatabaseType::SqlServer:
        // Up to 8000 the length stays as it is. Above that, major version 8 is held at 8000, while
        // other versions switch to "max": 9000 gives min(9000, -1) = -1.
        if (length > 8000) cap = serverMajorVersion == 8 ? 8000 : -1;
        break;
      case DatabaseType::MySql:
        cap = 65535;
        break;
      case DatabaseType::Oracle:
        cap = 2000;
        break;
      default:
        break;
    }
  }
  if (!cap) return length;
  // "max" exists only on SQL Server; elsewhere the longest length the kind accepts stands in.
  if (length == -1 && kind != DatabaseType::SqlServer) return *cap;
  // On SQL Server a length of -1 passes through here and survives, being smaller than a positive
  // cap. A varchar of 9000 becomes 7980 there, and 4000 on Oracle.
  return std::min(length, *cap);
}

// Only formats the number. A length of 0 would come out as "0", so definition and alterClause test
// for -1 or a positive value before calling it.
std::string ColumnDefinition::lengthText(std::int32_t value) {
  return value == -1 ? std::string("max") : std::to_string(value);
}

bool ColumnDefinition::lengthComparable(DatabaseType kind) const {
  if (kind != DatabaseType::PostgreSql) return true;
  return type != ColumnType::Varchar && type != ColumnType::NVarchar && type != ColumnType::Binary;
}

std::string ColumnDefinition::definition(DatabaseType kind, int serverMajorVersion) {
  std::string text;
  switch (kind) {
    case DatabaseType::MySql:
      text = "`" + name + "`";
      break;
    case DatabaseType::Oracle:
      // Oracle compares quoted names case-sensitively and folds unquoted ones to upper case.
      // Upper-casing inside the quotes keeps the column reachable from statements that don't quote
      // it.
      text = "\"" + toUpper(name) + "\"";
      break;
    default:
      text = name;
      break;
  }
  // Must come before cappedLength, which limits Varchar but not Text: a Text column of length 9000
  // is written as varchar(7980) only because the type has already changed.
  if (kind == DatabaseType::SqlServer && type == ColumnType::Text) type = ColumnType::Varchar;
  const std::int32_t capped = cappedLength(kind, serverMajorVersion);
  // citext carries no length; NVarchar is written as citext too and must lose it as well.
  if (kind == DatabaseType::PostgreSql &&
      (type == ColumnType::Varchar || type == ColumnType::NVarchar)) {
    type = ColumnType::Text;
  }
  text += " " + typeName(kind);
  // A length of 0 adds no parentheses, so an Int without a length stays "int". PostgreSQL's bytea
  // takes no length, whatever the column says.
  if ((capped == -1 || capped > 0) && type != ColumnType::Text &&
      !(kind == DatabaseType::PostgreSql && type == ColumnType::Binary)) {
    text += "(" + lengthText(capped) + ")";
  }
  if (!nullable) text += " not null";
  // For MySQL, a non-null auto-increment primary key Int named id with length 0 grows to "`id` int
  // not null auto_increment primary key" over these last steps.
  if (autoIncrement) {
    if (kind == DatabaseType::SqlServer) text += " identity(1,1)";
    if (kind == DatabaseType::MySql) text += " auto_increment";
  }
  if (primaryKey && (kind == DatabaseType::MySql || kind == DatabaseType::PostgreSql)) {
    text += " primary key";
  }
  return text;
}

// Writes the name, type and length only; nullability, auto-increment and key settings are not part
// of this clause. The caller passes a length that has already been through cappedLength.
std::string ColumnDefinition::alterClause(DatabaseType kind, std::int32_t capped) const {
  std::string text;
  switch (kind) {
    case DatabaseType::MySql:
      // MySQL's CHANGE expects the old and the new column name, so the name appears twice to keep
      // it.
      text = "CHANGE " + name + " " + name + " ";
      break;
    case DatabaseType::Oracle:
      text = name + " ";
      break;
    case DatabaseType::PostgreSql:
      text = "ALTER COLUMN " + name + " TYPE ";
      break;
    default:
      text = "ALTER COLUMN " + name + " ";
      break;
  }
  // The serial pseudo-types exist only in CREATE TABLE; a changed serial column keeps its
  // sequence and only needs the integer type underneath.
  if (kind == DatabaseType::PostgreSql && type == ColumnType::Int) {
    text += "integer";
  } else if (kind == DatabaseType::PostgreSql && type == ColumnType::BigInt) {
    text += "bigint";
  } else {
    text += typeName(kind);
  }
  // Being const, this method can't turn the type into Text as definition does, so it lists the
  // PostgreSQL types without a length itself. A Varchar of 100 becomes "TYPE citext" with nothing
  // after it.
  const bool lengthless =
      kind == DatabaseType::PostgreSql &&
      (type == ColumnType::Varchar || type == ColumnType::NVarchar || type == ColumnType::Binary);
  if (!lengthless && type != ColumnType::Text && (capped == -1 || capped > 0)) {
    text += "(" + lengthText(capped) + ")";
  }
  return text;
}

std::string ColumnDefinition::alterTableClause(DatabaseType kind, int serverMajorVersion) {
  if (addColumn) return "ADD " + definition(kind, serverMajorVersion);
  return alterClause(kind, cappedLength(kind, serverMajorVersion));
}

std::string ColumnDefinition::indexColumnText(DatabaseType kind) const {
  std::string text;
  switch (kind) {
    case DatabaseType::SqlServer:
      text = "[" + name + "]";
      break;
    case DatabaseType::Oracle:
      // Has to match the quoted upper-case spelling that definition creates, or Oracle would not
      // find the column.
      text = "\"" + toUpper(name) + "\"";
      break;
    default:
      text = name;
      // InnoDB limits index keys; a long varchar is indexed by its first 255 characters.
      if (kind == DatabaseType::MySql && type == ColumnType::Varchar && length > 255) {
        // The prefix length belongs directly after the name, ahead of any sort order: a descending
        // varchar of 300 gives "title(255) DESC", while one of exactly 255 is indexed whole.
        text += "(255)";
      }
      break;
  }
  if (descending) text += " DESC";
  return text;
}

// The prefix is joined to the table name as it stands, so it must bring its own separator. With
// "app." PostgreSQL gets "ALTER TABLE app.orders ADD CONSTRAINT fk FOREIGN KEY (customer)
// REFERENCES app.customers (id)".
std::string foreignKeyStatement(const ForeignKeyDefinition& key, DatabaseType kind,
                                const std::string& table, const std::string& tablePrefix) {
  std::string text = "ALTER TABLE " + tablePrefix + table + " ADD";
  // PostgreSQL gets the name too: unnamed, the same key added again would be a second one.
  if (!key.name.empty() && (kind == DatabaseType::SqlServer || kind == DatabaseType::MySql ||
                            kind == DatabaseType::PostgreSql)) {
    text += " CONSTRAINT " + key.name;
  }
  text += " FOREIGN KEY (" + key.column + ") REFERENCES ";
  // For the other kinds the referenced table is written exactly as the key holds it, without the
  // prefix.
  if (kind == DatabaseType::Oracle || kind == DatabaseType::PostgreSql) text += tablePrefix;
  text += key.referencedTable + " (" + key.referencedColumn + ")";
  return text;
}

std::string permissionName(Permission permission, DatabaseType kind, int objectKind) {
  switch (permission) {
    case Permission::Insert:
      return "INSERT";
    case Permission::Select:
      return "SELECT";
    case Permission::Update:
      // In PostgreSQL, USAGE on a sequence allows currval and nextval, and UPDATE allows nextval
      // and setval. A table grant has no USAGE, so the object kind decides.
      return kind == DatabaseType::PostgreSql && objectKind == kGrantOnSequence ? "UPDATE,USAGE"
                                                                                : "UPDATE";
    case Permission::Delete:
      return "DELETE";
  }
  return {};
}

}  // namespace brellix::sql
