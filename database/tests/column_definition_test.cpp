/*
 * Checks the SQL text that ColumnDefinition and its free helper functions write for the different
 * database kinds, without a server. Expected strings are compared literally, so spacing, quoting
 * and letter case all count. The tests go from bare type names through whole column definitions to
 * ALTER, index and foreign key text. Building a definition can also change the column object
 * itself, which is why the text and the type left behind are checked together.
 */
#include "database/column_definition.h"

#include <gtest/gtest.h>

namespace brellix::sql {
namespace {

using K = DatabaseType;
using T = ColumnType;

TEST(ColumnDefinition, EveryTypeHasANameInEveryKind) {
  // NotDetected is in the list as well, so a type must have a name even before the kind of the
  // server is known. Codes 1 to 11 are cast straight to ColumnType; a type added with code 12
  // stays untested until the bound is raised.
  for (auto kind : {K::NotDetected, K::SqlServer, K::MySql, K::Oracle, K::Access, K::PostgreSql}) {
    for (int code = 1; code <= 11; ++code) {
      SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + "/" + std::to_string(code));
      ColumnDefinition column("c", static_cast<T>(code), 10, false, false, true, false);
      EXPECT_FALSE(column.typeName(kind).empty());
    }
  }
}

TEST(ColumnDefinition, DefinitionPerKind) {
  struct Case {
    std::string name;
    ColumnDefinition column;
    K kind;
    int major;
    std::string expected;
    // The column's type once definition() has run. On PostgreSQL Varchar and NVarchar turn into
    // Text, and on SQL Server Text turns into Varchar.
    T typeAfter;
  };
  // Lengths over a kind's limit are cut: 30000 gives 21844 on MySQL, 4000 on Oracle and 7980 on
  // SQL Server. For binary columns the server version decides: 10000 becomes varbinary(max) at
  // major version 9 but 8000 at 8.
  const std::vector<Case> cases = {
      {"varchar capped mysql",
       {"v", T::Varchar, 30000, false, false, true, false},
       K::MySql,
       0,
       "`v` varchar(21844)",
       T::Varchar},
      {"varchar capped oracle",
       {"v", T::Varchar, 30000, false, false, true, false},
       K::Oracle,
       0,
       "\"V\" varchar2(4000)",
       T::Varchar},
      {"varchar capped sql server",
       {"v", T::Varchar, 30000, false, false, true, false},
       K::SqlServer,
       10,
       "v varchar(7980)",
       T::Varchar},
      {"varchar becomes citext",
       {"v", T::Varchar, 30000, false, false, true, false},
       K::PostgreSql,
       0,
       "v citext",
       T::Text},
      {"varchar max only on sql server",
       {"v", T::Varchar, -1, false, false, true, false},
       K::MySql,
       0,
       "`v` varchar(21844)",
       T::Varchar},
      {"binary max on 2005",
       {"b", T::Binary, 10000, false, false, true, false},
       K::SqlServer,
       9,
       "b varbinary(max)",
       T::Binary},
      {"binary 8000 on 2000",
       {"b", T::Binary, 10000, false, false, true, false},
       K::SqlServer,
       8,
       "b varbinary(8000)",
       T::Binary},
      {"bytea has no length",
       {"b", T::Binary, 100, false, false, true, false},
       K::PostgreSql,
       0,
       "b bytea",
       T::Binary},
      {"text on sql server",
       {"t", T::Text, -1, false, false, true, false},
       K::SqlServer,
       10,
       "t varchar(max)",
       T::Varchar},
      {"serial",
       {"id", T::Int, 0, true, true, false, false},
       K::PostgreSql,
       0,
       "id serial not null primary key",
       T::Int},
      {"identity",
       {"id", T::Int, 0, true, true, false, false},
       K::SqlServer,
       10,
       "id int not null identity(1,1)",
       T::Int},
      {"nvarchar on postgres",
       {"n", T::NVarchar, 20, false, false, true, false},
       K::PostgreSql,
       0,
       "n citext",
       T::Text},
      {"nchar on sql server",
       {"n", T::NChar, 2, false, false, true, false},
       K::SqlServer,
       10,
       "n nchar(2)",
       T::NChar},
  };
  // Each case is copied because definition() may change the column and the table is const. The
  // text has to be built before the type is compared.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.column.definition(c.kind, c.major), c.expected);
    EXPECT_EQ(c.column.type, c.typeAfter);
  }
}

TEST(ColumnDefinition, AlterAndIndexClauses) {
  ColumnDefinition big("n", T::BigInt, 0, false, true, true, false);
  EXPECT_EQ(big.alterTableClause(K::PostgreSql, 0), "ALTER COLUMN n TYPE bigint");
  ColumnDefinition text("v", T::Varchar, 300, false, false, true, false);
  EXPECT_EQ(text.alterTableClause(K::MySql, 0), "CHANGE v v varchar(300)");
  // The same object goes on to the Oracle check and still yields varchar2(300), so the citext
  // written here must not stick to the column.
  EXPECT_EQ(text.alterTableClause(K::PostgreSql, 0), "ALTER COLUMN v TYPE citext");
  EXPECT_EQ(text.alterTableClause(K::Oracle, 0), "v varchar2(300)");
  // A MySQL index takes a prefix of at most 255 from this column: length 300 gives v(255), while
  // exactly 255 needs no prefix.
  EXPECT_EQ(text.indexColumnText(K::MySql), "v(255)");
  text.length = 255;
  EXPECT_EQ(text.indexColumnText(K::MySql), "v");
  text.descending = true;
  EXPECT_EQ(text.indexColumnText(K::SqlServer), "[v] DESC");
  EXPECT_FALSE(ColumnDefinition("x", T::Varchar, 1, false, false, true, false)
                   .lengthComparable(K::PostgreSql));
  EXPECT_TRUE(
      ColumnDefinition("x", T::Char, 1, false, false, true, false).lengthComparable(K::PostgreSql));
}

TEST(ColumnDefinition, ForeignKeysAndPermissionKeywords) {
  const ForeignKeyDefinition key{"FK", "c", "R", "id"};
  // SQL Server names the constraint and leaves the referenced table without the prefix; Oracle
  // drops the name and writes the prefix before both tables.
  EXPECT_EQ(foreignKeyStatement(key, K::SqlServer, "T", "dbo."),
            "ALTER TABLE dbo.T ADD CONSTRAINT FK FOREIGN KEY (c) REFERENCES R (id)");
  EXPECT_EQ(foreignKeyStatement(key, K::Oracle, "T", "S."),
            "ALTER TABLE S.T ADD FOREIGN KEY (c) REFERENCES S.R (id)");
  EXPECT_EQ(foreignKeyStatement(key, K::Access, "T", ""),
            "ALTER TABLE T ADD FOREIGN KEY (c) REFERENCES R (id)");
  EXPECT_EQ(permissionName(Permission::Update, K::PostgreSql, kGrantOnSequence), "UPDATE,USAGE");
  EXPECT_EQ(permissionName(Permission::Update, K::MySql, kGrantOnSequence), "UPDATE");
  // A value outside the enumeration gives an empty keyword. Type names, checked below, match only
  // in lower case: "INT" is Undefined.
  EXPECT_EQ(permissionName(static_cast<Permission>(9), K::MySql, 0), "");
  EXPECT_EQ(columnTypeFromName("datetime"), T::DateTime);
  EXPECT_EQ(columnTypeFromName("INT"), T::Undefined);
}

}  // namespace
}  // namespace brellix::sql
