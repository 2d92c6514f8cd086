/*
 * Pins the exact SQL text that the builders produce for five database kinds, and executes the
 * PostgreSQL and MariaDB part of the same table on real servers. A case is a row of data:
 * makeBuilder turns it into a configured builder and build returns the text, which one test
 * compares with the expected string while two others send it through an ODBC query. Cases of one
 * server share a database, so a row may rely on tables or indexes made by earlier rows, and their
 * order matters. The remaining tests cover refused names, the joining of conditions and the
 * builder class chosen for a query type.
 */
#include "database/sql_query_builder.h"

#include <gtest/gtest.h>

#include <functional>

#include "database/database_odbc.h"
#include "database/query_manager.h"
#include "testsupport/database_servers.h"

namespace brellix::sql {
namespace {

using K = DatabaseType;
using Q = QueryType;

// The lists a query object hands to its builder.
struct Lists {
  // The builder is given the addresses of these vectors, so a Lists object must outlive the
  // builder made from it.
  std::vector<QueryParameter> data;
  std::vector<QueryParameter> conditions;
  std::vector<ColumnDefinition> columns;
  std::vector<ForeignKeyDefinition> keys;
  std::vector<Permission> permissions;
};

// Says where a case is executed in addition to the text comparison, which covers every row. Text
// means no server runs it.
enum class RunOn { Text, Postgres, MariaDb, Both };

// One row of the golden table. The fields are filled by position, so a new field belongs at the
// end, with a default, or all rows have to change.
struct Case {
  std::string name;
  K kind;
  Q type;
  std::string target;
  std::string prefix;
  // May be empty, written as {} in a row; makeBuilder checks for that before calling it.
  std::function<void(Lists&, SqlQueryBuilder&)> setUp;
  std::string expected;
  RunOn runOn = RunOn::Text;
};

// Makes a parameter whose value is written into the SQL text instead of a "?" placeholder. Callers
// that pass their own flags must include Literal themselves, because the default is then replaced
// and not extended.
QueryParameter literal(const std::string& name, const std::string& value,
                       std::uint16_t flags = Literal) {
  QueryParameter p(name, flags);
  // A text value is quoted and escaped in the output; adding the Unquoted flag writes it bare, as
  // in ID>=5.
  p.valueType = ValueType::Text;
  p.text = value;
  return p;
}

// The flags choose the comparison, the joiner the word in front of this condition. A joiner of Or
// on the second condition gives "Name LIKE 'O%' OR ID>=5". The first condition's joiner is not
// written.
QueryParameter condition(const std::string& name, const std::string& value, std::uint16_t flags,
                         std::uint16_t joiner = And) {
  auto p = literal(name, value, flags);
  p.joiner = joiner;
  return p;
}

// The defaults describe a plain nullable column. The last flag matters for ALTER TABLE: true adds
// a new column, false changes the type of one that exists.
ColumnDefinition col(const std::string& name, ColumnType type, int length = 0, bool pk = false,
                     bool ai = false, bool nullable = true, bool add = false) {
  return ColumnDefinition(name, type, length, pk, ai, nullable, add);
}

// Used for both servers, so the same list has to fit both dialects. The length 300 appears only in
// the MariaDB text, as varchar(300), since PostgreSQL gets citext without a length.
void parentColumns(Lists& l, SqlQueryBuilder&) {
  l.columns = {col("ID", ColumnType::Int, 0, true, true, false),
               col("Name", ColumnType::Varchar, 300, false, false, false),
               col("Note", ColumnType::Text)};
}

// ParentID has the same integer type as the parent's ID, because InnoDB refuses a foreign key
// between integers of different size. Later cases alter Counter and Code and index Created, so
// these columns have to keep their names.
void childColumns(Lists& l, SqlQueryBuilder&) {
  l.columns = {col("ID", ColumnType::BigInt, 0, true, true, false),
               col("ParentID", ColumnType::Int),
               col("Counter", ColumnType::Int),
               col("Amount", ColumnType::Float),
               col("Created", ColumnType::DateTime),
               col("Code", ColumnType::Char, 4),
               col("Data", ColumnType::Binary, 100)};
}

// Builds in a fixed order: kind and names first, then the list addresses, then the case's own
// setup. The returned builder still points into lists, so the caller must keep lists alive until
// it is done with the builder.
std::unique_ptr<SqlQueryBuilder> makeBuilder(const Case& c, Lists& lists) {
  auto builder = createSqlQueryBuilder(c.type);
  builder->setDatabaseType(c.kind, c.kind == K::SqlServer ? 10 : 0);
  builder->setQueryType(c.type);
  builder->setTarget(c.target);
  builder->setTablePrefix(c.prefix);
  // The lists are still empty here. Passing addresses lets setUp fill them afterwards and have the
  // builder see the result.
  builder->setDataParameters(&lists.data);
  builder->setConditions(&lists.conditions);
  builder->setColumns(&lists.columns);
  builder->setForeignKeys(&lists.keys);
  builder->setPermissions(&lists.permissions);
  // Runs last so that a case can change what was set above. The check is needed because calling an
  // empty std::function throws std::bad_function_call.
  if (c.setUp) c.setUp(lists, *builder);
  return builder;
}

// The builder lives only until the end of this expression, and the text is returned by value. A
// test that also needs validate() has to call makeBuilder and keep the builder.
std::string build(const Case& c, Lists& lists) { return makeBuilder(c, lists)->build(); }

// In the order they can run on a server; the servers' cases run in that order too.
std::vector<Case> goldenCases() {
  // The trailing dot belongs to the prefix, as the builder puts prefix and name together without a
  // separator: "corvane." and "gt_parent" give corvane.gt_parent.
  const std::string pg = "corvane.";
  std::vector<Case> cases = {
      // --- PostgreSQL, run on the private server ---
      {"pg create parent", K::PostgreSql, Q::CreateTable, "gt_parent", pg, parentColumns,
       "CREATE TABLE corvane.gt_parent (ID serial not null primary key,Name citext not null,"
       "Note citext) WITH (OIDS = FALSE)",
       RunOn::Postgres},
      {"pg create child", K::PostgreSql, Q::CreateTable, "gt_child", pg, childColumns,
       "CREATE TABLE corvane.gt_child (ID bigserial not null primary key,ParentID integer,"
       "Counter integer,Amount float,Created timestamp without time zone,Code character(4),"
       "Data bytea) WITH (OIDS = FALSE)",
       RunOn::Postgres},
      {"pg add column", K::PostgreSql, Q::AlterTable, "gt_child", pg,
       [](Lists& l, auto&) { l.columns = {col("Extra", ColumnType::Varchar, 20, false, false, true, true)}; },
       "ALTER TABLE corvane.gt_child ADD Extra citext;", RunOn::Postgres},
      {"pg widen column", K::PostgreSql, Q::AlterTable, "gt_child", pg,
       [](Lists& l, auto&) { l.columns = {col("Counter", ColumnType::BigInt, 0, false, true)}; },
       "ALTER TABLE corvane.gt_child ALTER COLUMN Counter TYPE bigint", RunOn::Postgres},
      {"pg unique index", K::PostgreSql, Q::CreateIndex, "gt_parent", pg,
       [](Lists& l, SqlQueryBuilder& b) {
         // The length 50 leaves no trace in PostgreSQL's index text. The MySQL kind does write a
         // length for a long column, as its own index case shows.
         l.columns = {col("Name", ColumnType::Varchar, 50)};
         b.setIndexName("UX_gt_parent_Name");
         b.setUnique(true);
       },
       "CREATE UNIQUE INDEX UX_gt_parent_Name ON corvane.gt_parent (Name)", RunOn::Postgres},
      {"pg descending index", K::PostgreSql, Q::CreateIndex, "gt_child", pg,
       [](Lists& l, SqlQueryBuilder& b) {
         l.columns = {col("Created", ColumnType::DateTime)};
         l.columns[0].descending = true;
         // The next case drops the index by this name, so the two have to stay the same and in
         // this order.
         b.setIndexName("IX_gt_child_Created");
       },
       "CREATE INDEX IX_gt_child_Created ON corvane.gt_child (Created DESC)", RunOn::Postgres},
      {"pg drop index", K::PostgreSql, Q::DropIndex, "gt_child", pg,
       [](Lists&, SqlQueryBuilder& b) { b.setIndexName("IX_gt_child_Created"); },
       "DROP INDEX corvane.IX_gt_child_Created", RunOn::Postgres},
      {"pg table grant", K::PostgreSql, Q::Grant, "gt_parent", pg,
       [](Lists& l, SqlQueryBuilder& b) {
         // Permissions are written in list order, so INSERT comes before SELECT.
         l.permissions = {Permission::Insert, Permission::Select};
         b.setGrantee("corvane_svc");
       },
       "GRANT INSERT,SELECT on corvane.gt_parent to corvane_svc", RunOn::Postgres},
      {"pg column grant", K::PostgreSql, Q::Grant, "gt_parent", pg,
       [](Lists& l, SqlQueryBuilder& b) {
         // The column list follows the permission here, "UPDATE (Name) on ...", whereas SQL Server
         // gets it after the table name.
         l.permissions = {Permission::Update};
         b.setGrantee("corvane_web");
         b.setGrantColumns("Name");
       },
       "GRANT UPDATE (Name) on corvane.gt_parent to corvane_web", RunOn::Postgres},
      {"pg sequence grant", K::PostgreSql, Q::Grant, "gt_parent_ID_seq", pg,
       [](Lists& l, SqlQueryBuilder& b) {
         // The sequence exists because PostgreSQL makes one for the serial column ID of gt_parent.
         // Unquoted names fold to lower case, so gt_parent_ID_seq finds it. On a sequence, Update
         // is written as UPDATE,USAGE and the column name set below is left out.
         l.permissions = {Permission::Update};
         b.setGrantee("corvane_svc");
         b.setGrantColumns("ID");
         b.setGrantObjectKind(kGrantOnSequence);
       },
       "GRANT UPDATE,USAGE on sequence corvane.gt_parent_ID_seq to corvane_svc", RunOn::Postgres},
      {"pg foreign key", K::PostgreSql, Q::AddForeignKeys, "gt_child", pg,
       [](Lists& l, auto&) { l.keys = {{"FK_gt_child_parent", "ParentID", "gt_parent", "ID"}}; },
       "ALTER TABLE corvane.gt_child ADD CONSTRAINT FK_gt_child_parent FOREIGN KEY (ParentID) "
       "REFERENCES corvane.gt_parent (ID)",
       RunOn::Postgres},
      {"pg view", K::PostgreSql, Q::CreateView, "gt_parent", pg,
       [](Lists& l, SqlQueryBuilder& b) {
         // A view needs only column names, so the type arguments are omitted. The target is the
         // table selected from; the view's own name is set separately and gets the same prefix.
         l.columns = {ColumnDefinition("ID"), ColumnDefinition("Name")};
         b.setViewName("gt_view");
       },
       "CREATE VIEW corvane.gt_view AS SELECT ID,Name FROM corvane.gt_parent", RunOn::Postgres},
      {"pg insert literal", K::PostgreSql, Q::Insert, "gt_parent", pg,
       [](Lists& l, auto&) { l.data = {literal("Name", "O'Brien; x"), literal("Note", "n")}; },
       "INSERT INTO corvane.gt_parent (Name,Note) VALUES('O''Brien; x','n')", RunOn::Postgres},
      {"pg update", K::PostgreSql, Q::Update, "gt_parent", pg,
       [](Lists& l, auto&) {
         // Data parameters become the SET list and conditions the WHERE clause. The condition
         // names the value inserted by the case before, so its quote has to be doubled in the same
         // way to match that row.
         l.data = {literal("Note", "changed")};
         l.conditions = {condition("Name", "O'Brien; x", And | Literal)};
       },
       "UPDATE corvane.gt_parent SET Note='changed' WHERE Name='O''Brien; x'", RunOn::Postgres},
      {"pg select", K::PostgreSql, Q::Select, "gt_parent", pg,
       [](Lists& l, SqlQueryBuilder& b) {
         // Parameters flagged Result name the selected columns; with an empty data list the
         // builder selects *.
         l.data = {QueryParameter("ID", Bind | Result), QueryParameter("Name", Bind | Result)};
         // Like and GreaterOrEqual pick the operator; a condition without such a flag compares
         // with "=".
         l.conditions = {condition("Name", "O%", Like | Literal),
                         condition("ID", "5", GreaterOrEqual | Literal | Unquoted, Or)};
         // The limit ends up after ORDER BY in PostgreSQL, as LIMIT 5, so the rows are sorted
         // before they are cut. SQL Server and Access get TOP behind SELECT instead.
         b.setRowLimit(5);
         b.setOrderBy("ID");
         b.setOrderDescending(true);
       },
       "SELECT ID,Name FROM corvane.gt_parent WHERE Name LIKE 'O%' OR ID>=5 ORDER BY ID DESC "
       "LIMIT 5",
       RunOn::Postgres},
      {"pg delete", K::PostgreSql, Q::Delete, "gt_parent", pg,
       [](Lists& l, auto&) { l.conditions = {condition("ID", "1000", Greater | Literal | Unquoted)}; },
       "DELETE FROM corvane.gt_parent WHERE ID>1000", RunOn::Postgres},
      {"pg create database", K::PostgreSql, Q::CreateDatabase, "gt_created_db", pg, {},
       "CREATE DATABASE \"gt_created_db\"", RunOn::Postgres},
      {"pg create login", K::PostgreSql, Q::CreateLogin, "", pg,
       [](Lists&, SqlQueryBuilder& b) {
         b.setGrantee("gt_login");
         // The quote is doubled inside the SQL literal, giving 'a;b}c=d''e', while the other
         // characters stay. The server test logs in with this same password, so change both
         // together.
         b.setLoginPassword("a;b}c=d'e");
       },
       "DROP ROLE IF EXISTS gt_login;CREATE ROLE gt_login WITH NOSUPERUSER INHERIT NOCREATEROLE "
       "NOCREATEDB LOGIN PASSWORD 'a;b}c=d''e' VALID UNTIL 'infinity'",
       RunOn::Postgres},
      {"pg statement keeps its text", K::PostgreSql, Q::Statement, "select 1 as one", pg, {},
       "select 1 as one", RunOn::Postgres},
      {"pg grant without permissions", K::PostgreSql, Q::Grant, "gt_parent", pg,
       [](Lists&, SqlQueryBuilder& b) { b.setGrantee("corvane_svc"); },
       "GRANT on corvane.gt_parent to corvane_svc"},
      {"pg sequence is Oracle only", K::PostgreSql, Q::CreateSequence, "T", pg, {}, ""},

      // --- MariaDB (MySQL kind), run on the private server ---
      {"my create parent", K::MySql, Q::CreateTable, "gt_parent", "", parentColumns,
       "CREATE TABLE `gt_parent` (`ID` int not null auto_increment primary key,`Name` "
       "varchar(300) not null,`Note` text) ENGINE=INNODB",
       RunOn::MariaDb},
      {"my create child", K::MySql, Q::CreateTable, "gt_child", "", childColumns,
       "CREATE TABLE `gt_child` (`ID` bigint not null auto_increment primary key,`ParentID` "
       "int,`Counter` int,`Amount` float,`Created` datetime,`Code` char(4),`Data` BLOB(100)) "
       "ENGINE=INNODB",
       RunOn::MariaDb},
      {"my add column", K::MySql, Q::AlterTable, "gt_child", "",
       [](Lists& l, auto&) { l.columns = {col("Extra", ColumnType::Varchar, 20, false, false, true, true)}; },
       "ALTER TABLE gt_child ADD `Extra` varchar(20);", RunOn::MariaDb},
      {"my widen columns", K::MySql, Q::AlterTable, "gt_child", "",
       [](Lists& l, auto&) {
         // Neither column is flagged as new, so each gets its own ALTER TABLE statement, joined by
         // ";". CHANGE takes the old and the new name, which is why each name appears twice.
         l.columns = {col("Counter", ColumnType::BigInt), col("Code", ColumnType::Char, 8)};
       },
       "ALTER TABLE gt_child CHANGE Counter Counter bigint;ALTER TABLE gt_child CHANGE Code Code "
       "char(8)",
       RunOn::MariaDb},
      {"my long varchar index", K::MySql, Q::CreateIndex, "gt_parent", "",
       [](Lists& l, SqlQueryBuilder& b) {
         // A length of 300 is cut to a key prefix of 255, written Name(255). Uniqueness then
         // applies to the first 255 characters. The length has to be given here because the
         // builder sees only this list, not the table.
         l.columns = {col("Name", ColumnType::Varchar, 300)};
         b.setIndexName("UX_gt_parent_Name");
         b.setUnique(true);
       },
       "CREATE UNIQUE INDEX UX_gt_parent_Name ON gt_parent (Name(255))", RunOn::MariaDb},
      {"my descending index", K::MySql, Q::CreateIndex, "gt_child", "",
       [](Lists& l, SqlQueryBuilder& b) {
         l.columns = {col("Created", ColumnType::DateTime)};
         l.columns[0].descending = true;
         // As in the PostgreSQL cases, the next row drops this index by name. MySQL needs the
         // table for that, so the drop is an ALTER TABLE.
         b.setIndexName("IX_gt_child_Created");
       },
       "CREATE INDEX IX_gt_child_Created ON gt_child (Created DESC)", RunOn::MariaDb},
      {"my drop index", K::MySql, Q::DropIndex, "gt_child", "",
       [](Lists&, SqlQueryBuilder& b) { b.setIndexName("IX_gt_child_Created"); },
       "ALTER TABLE gt_child DROP INDEX IX_gt_child_Created", RunOn::MariaDb},
      {"my grant", K::MySql, Q::Grant, "gt_parent", "",
       [](Lists& l, SqlQueryBuilder& b) {
         l.permissions = {Permission::Insert, Permission::Select, Permission::Delete};
         b.setGrantee("corvane_svc");
       },
       "GRANT INSERT,SELECT,DELETE on gt_parent to corvane_svc", RunOn::MariaDb},
      {"my column grant", K::MySql, Q::Grant, "gt_parent", "",
       [](Lists& l, SqlQueryBuilder& b) {
         // Relies on the user corvane_web, which the MariaDB test creates before it runs the
         // cases.
         l.permissions = {Permission::Update};
         b.setGrantee("corvane_web");
         b.setGrantColumns("Name");
       },
       "GRANT UPDATE (Name) on gt_parent to corvane_web", RunOn::MariaDb},
      {"my foreign key", K::MySql, Q::AddForeignKeys, "gt_child", "",
       [](Lists& l, auto&) { l.keys = {{"FK_gt_child_parent", "ParentID", "gt_parent", "ID"}}; },
       "ALTER TABLE gt_child ADD CONSTRAINT FK_gt_child_parent FOREIGN KEY (ParentID) REFERENCES "
       "gt_parent (ID)",
       RunOn::MariaDb},
      {"my view", K::MySql, Q::CreateView, "gt_parent", "",
       [](Lists& l, SqlQueryBuilder& b) {
         l.columns = {ColumnDefinition("ID"), ColumnDefinition("Name")};
         b.setViewName("gt_view");
       },
       "CREATE VIEW gt_view AS SELECT ID,Name FROM gt_parent", RunOn::MariaDb},
      {"my insert escapes backslash and quote", K::MySql, Q::Insert, "gt_parent", "",
       [](Lists& l, auto&) { l.data = {literal("Name", "a\\'; b"), literal("Note", "n")}; },
       "INSERT INTO gt_parent (Name,Note) VALUES('a\\\\''; b','n')", RunOn::MariaDb},
      {"my select", K::MySql, Q::Select, "gt_parent", "",
       [](Lists& l, SqlQueryBuilder& b) {
         // No data parameters are given, so the select list is *.
         l.conditions = {condition("Name", "a%", Like | Literal)};
         b.setRowLimit(1);
       },
       "SELECT * FROM gt_parent WHERE Name LIKE 'a%' LIMIT 1", RunOn::MariaDb},
      {"my delete", K::MySql, Q::Delete, "gt_parent", "",
       [](Lists& l, auto&) {
         // Automatic IDs start at 1, so ID<0 matches nothing and the inserted row survives for the
         // check at the end of the MariaDB test.
         l.conditions = {condition("ID", "0", Less | Literal | Unquoted),
                         condition("Name", "zz", NotLike | Literal, And)};
       },
       "DELETE FROM gt_parent WHERE ID<0 AND Name NOT LIKE 'zz'", RunOn::MariaDb},
      {"my create database", K::MySql, Q::CreateDatabase, "gt_created_db", "", {},
       "CREATE DATABASE `gt_created_db`", RunOn::MariaDb},
      {"my create login", K::MySql, Q::CreateLogin, "", "",
       [](Lists&, SqlQueryBuilder& b) {
         // In MariaDB, GRANT USAGE with IDENTIFIED BY creates the account if it does not exist, so
         // one statement makes the login without giving it rights on data.
         b.setGrantee("gt_login");
         b.setLoginPassword("a;b}c=d'e");
       },
       "GRANT USAGE ON *.* TO gt_login@'%' IDENTIFIED BY 'a;b}c=d''e';flush PRIVILEGES;",
       RunOn::MariaDb},

      // --- SQL Server, Oracle and Access: text only ---
      {"ss select top replaces only the keyword", K::SqlServer, Q::Select, "T", "",
       [](Lists& l, SqlQueryBuilder& b) {
         // The column name itself begins with "select". TOP 3 must go behind the keyword alone; a
         // replacement of every "select" would break the column name.
         l.data = {QueryParameter("selected", Bind | Result)};
         l.conditions = {condition("a", "1", And | Literal)};
         b.setRowLimit(3);
       },
       "SELECT TOP 3 selected FROM T WHERE a='1'"},
      {"ss create table with clustered key", K::SqlServer, Q::CreateTable, "T", "dbo.",
       [](Lists& l, auto&) {
         // A and B are both flagged as key columns, but the constraint lists only B, the identity
         // column. Its name, PK_T, leaves out the dbo. prefix. Length -1 turns Text into
         // varchar(max).
         l.columns = {col("A", ColumnType::Int, 0, true), col("B", ColumnType::Int, 0, true, true),
                      col("C", ColumnType::Text, -1)};
       },
       "CREATE TABLE dbo.T (A int,B int identity(1,1),C varchar(max));ALTER TABLE [dbo.T] WITH "
       "NOCHECK ADD CONSTRAINT [PK_T] PRIMARY KEY CLUSTERED ([B]) ON [PRIMARY]"},
      {"ss add two columns", K::SqlServer, Q::AlterTable, "t", "",
       [](Lists& l, auto&) {
         // New columns share one ADD, separated by commas. A binary length of 10000 is above the
         // 8000 bytes SQL Server allows as a declared length, so it becomes varbinary(max).
         l.columns = {col("a", ColumnType::Int, 0, false, false, true, true),
                      col("b", ColumnType::Binary, 10000, false, false, true, true)};
       },
       "ALTER TABLE t ADD a int, b varbinary(max);"},
      {"ss clustered index with fill factor", K::SqlServer, Q::CreateIndex, "T", "",
       [](Lists& l, SqlQueryBuilder& b) {
         l.columns = {col("A", ColumnType::Int)};
         b.setIndexName("IX");
         // Type 1 adds the word CLUSTERED; the schema parser returns the same number for the type
         // "CLUSTERED".
         b.setIndexType(1);
         b.setFillFactor(80);
       },
       "CREATE CLUSTERED INDEX [IX] ON T ([A]) WITH FILLFACTOR = 80"},
      {"ss drop index", K::SqlServer, Q::DropIndex, "T", "",
       [](Lists&, SqlQueryBuilder& b) { b.setIndexName("IX"); }, "DROP INDEX T.IX"},
      {"ss column grant", K::SqlServer, Q::Grant, "T", "",
       [](Lists& l, SqlQueryBuilder& b) {
         l.permissions = {Permission::Select};
         b.setGrantee("u");
         // SQL Server's text puts the column list after the table: "on T (c)".
         b.setGrantColumns("c");
       },
       "GRANT SELECT on T (c) to u"},
      {"ss recovery model", K::SqlServer, Q::SetRecoveryModel, "Sales", "",
       [](Lists&, SqlQueryBuilder& b) { b.setRecoveryModel(0); },
       "ALTER DATABASE [Sales] SET RECOVERY SIMPLE"},
      {"ss unknown recovery model", K::SqlServer, Q::SetRecoveryModel, "Sales", "",
       [](Lists&, SqlQueryBuilder& b) { b.setRecoveryModel(3); },
       "ALTER DATABASE [Sales] SET RECOVERY "},
      {"ora create table with unique id", K::Oracle, Q::CreateTable, "T", "",
       [](Lists& l, auto&) {
         // The automatic ID becomes a plain NUMBER(19) with a UNIQUE constraint; its values come
         // from the sequence and trigger that the CreateSequence type writes. A length of 30000 is
         // capped at varchar2(4000). Column names are quoted in upper case, which is how Oracle
         // stores unquoted ones.
         l.columns = {col("ID", ColumnType::BigInt, 0, true, true, false),
                      col("Name", ColumnType::Varchar, 30000)};
       },
       "CREATE TABLE T (\"ID\" NUMBER(19) not null,\"NAME\" varchar2(4000),CONSTRAINT CV_U_T "
       "UNIQUE(ID))"},
      {"ora select row limit", K::Oracle, Q::Select, "T", "",
       [](Lists&, SqlQueryBuilder& b) { b.setRowLimit(1); },
       "SELECT * FROM ( SELECT AAA.*, ROWNUM r FROM (SELECT * FROM T) AAA WHERE ROWNUM <= 1) B "
       "WHERE r >= 0"},
      {"ora index name cut to 30", K::Oracle, Q::CreateIndex, "T", "S.",
       [](Lists& l, SqlQueryBuilder& b) {
         l.columns = {col("a", ColumnType::Int)};
         // Of the 40 characters 30 remain. The prefix "S." does not count towards that limit.
         b.setIndexName(std::string(40, 'X'));
       },
       "CREATE INDEX S." + std::string(30, 'X') + " ON S.T (\"A\")"},
      {"ora add and modify", K::Oracle, Q::AlterTable, "t", "",
       [](Lists& l, auto&) {
         // The two new columns go into one ADD and the existing one into a separate MODIFY. The
         // added names are quoted in upper case; c stays bare, and Oracle folds it to upper case
         // itself.
         l.columns = {col("a", ColumnType::Int, 0, false, false, true, true),
                      col("b", ColumnType::Int, 0, false, false, true, true),
                      col("c", ColumnType::Varchar, 50)};
       },
       "ALTER TABLE t ADD (\"A\" int, \"B\" int);ALTER TABLE t MODIFY (c varchar2(50))"},
      {"ora sequence", K::Oracle, Q::CreateSequence, "T", "S.", {},
       "CREATE SEQUENCE S.CV_S_T MINVALUE 1 MAXVALUE 999999999999 START WITH 1 INCREMENT BY 1 "
       "NOCACHE;CREATE OR REPLACE TRIGGER S.CV_T_T BEFORE INSERT ON S.T FOR EACH ROW BEGIN IF "
       ":new.ID IS NULL THEN SELECT CV_S_T.nextval INTO :new.ID FROM DUAL;END IF;END;"},
      {"ora login", K::Oracle, Q::CreateLogin, "", "",
       [](Lists&, SqlQueryBuilder& b) {
         b.setGrantee("u");
         // Oracle passwords stand in double quotes, so the single quote needs no doubling here.
         b.setLoginPassword("p'w");
         b.setDefaultTablespace("USERS");
         b.setTemporaryTablespace("TEMP");
       },
       "CREATE USER u IDENTIFIED BY \"p'w\" DEFAULT TABLESPACE \"USERS\" TEMPORARY TABLESPACE "
       "\"TEMP\" ACCOUNT UNLOCK;GRANT CONNECT TO u"},
      {"access select top", K::Access, Q::Select, "T", "",
       [](Lists&, SqlQueryBuilder& b) { b.setRowLimit(2); }, "SELECT TOP 2 * FROM T"},
      {"access create table", K::Access, Q::CreateTable, "T", "",
       [](Lists& l, auto&) {
         // Access keeps the binary length and gets varchar for NVarchar, without a national type.
         l.columns = {col("a", ColumnType::Binary, 10), col("b", ColumnType::NVarchar, 5)};
       },
       "CREATE TABLE T (a binary(10),b varchar(5))"},
  };
  return cases;
}

// Needs no server, so it covers the dialects that are never executed. EXPECT lets the loop go on
// after a mismatch, and the trace names the row that differs.
TEST(SqlQueryBuilder, GoldenTextPerQueryTypeAndKind) {
  for (const auto& c : goldenCases()) {
    SCOPED_TRACE(c.name);
    // New for each row, because a setup function fills only the lists it needs and leftovers from
    // the row before would enter the SQL.
    Lists lists;
    EXPECT_EQ(build(c, lists), c.expected);
  }
}

// Runs every golden statement built for the server's kind on that server, in table order.
void runGoldenCases(DatabaseOdbc& db, RunOn server) {
  auto query = db.createQueryManager();
  for (const auto& c : goldenCases()) {
    // Rows for the other server or for text only are skipped without disturbing the order of the
    // rest.
    if (c.runOn != server) continue;
    SCOPED_TRACE(c.name);
    Lists lists;
    query->setSqlText(build(c, lists));
    // A failure is recorded and the loop continues, so one failed CREATE TABLE can bring failures
    // in the later rows that use the table. Look at the first one.
    EXPECT_TRUE(query->run(false, -1)) << query->getSqlText() << "\n" << query->getLastError();
    // The one query object is used for all rows, so each statement is finished before the next
    // text is set.
    query->close();
  }
}

TEST(SqlQueryBuilder, GoldenStatementsRunOnPostgres) {
  auto* pg = dbtest::PostgresServer::get();
  if (pg == nullptr) GTEST_SKIP() << dbtest::PostgresServer::skipReason();
  const auto database = pg->createDatabase("golden");
  // No case creates the schema corvane or the roles corvane_svc and corvane_web, so they have to
  // exist before the run.
  pg->prepareProductDatabase(database);
  // A database belongs to the whole server, not to the golden database, and one left by an earlier
  // run would make CREATE DATABASE fail. The login needs no such step, since its case starts with
  // DROP ROLE IF EXISTS.
  pg->tryPsql("postgres", "DROP DATABASE IF EXISTS gt_created_db");
  DatabaseOdbc db;
  db.setConnection(pg->adminConnectionString(database));
  ASSERT_TRUE(db.connect()) << db.getLastError();
  runGoldenCases(db, RunOn::Postgres);
  // One row was inserted, and the delete case removes only IDs above 1000, so the view counts
  // exactly one.
  EXPECT_EQ(pg->psql(database, "SELECT count(*) FROM corvane.gt_view"), "1\n");
  // The hostile password became the login's password: it logs in with it.
  DatabaseOdbc login;
  // ";", "}" and "=" also have a meaning in ODBC connection strings, so the login works only if
  // the password survives both the SQL text and this string.
  login.setConnection(pg->connectionString(database, "gt_login", "a;b}c=d'e"));
  EXPECT_TRUE(login.connect()) << login.getLastError();
}

TEST(SqlQueryBuilder, GoldenStatementsRunOnMariaDb) {
  auto* maria = dbtest::MariaDbServer::get();
  if (maria == nullptr) GTEST_SKIP() << dbtest::MariaDbServer::skipReason();
  const auto database = maria->createDatabase("golden");
  // The grant cases need the two users, and MariaDB gives a user named without a host the host
  // '%', which matches the grants' bare names. The created database and login are server-wide, so
  // leftovers are dropped.
  maria->sql(
      "CREATE USER IF NOT EXISTS corvane_svc; CREATE USER IF NOT EXISTS corvane_web; "
      "DROP DATABASE IF EXISTS gt_created_db; DROP USER IF EXISTS gt_login;");
  DatabaseOdbc db;
  db.setConnection(maria->adminConnectionString(database));
  ASSERT_TRUE(db.connect()) << db.getLastError();
  runGoldenCases(db, RunOn::MariaDb);
  // The inserted value is a\'; b. The literal doubles both the backslash and the quote, and the
  // server stores the original. The client's output then shows the backslash doubled again, hence
  // two of them here.
  EXPECT_EQ(maria->sql("SELECT Name FROM " + database + ".gt_parent;"), "a\\\\'; b\n");
  DatabaseOdbc login;
  login.setConnection(maria->connectionString("", "gt_login", "a;b}c=d'e"));
  EXPECT_TRUE(login.connect()) << login.getLastError();
}

// A refused name must give an empty statement from build() and an explanation from validate().
TEST(SqlQueryBuilder, RefusesNamesThatAreNotIdentifiers) {
  struct Refusal {
    std::string name;
    Q type;
    std::string target;
    std::string prefix;
    std::function<void(Lists&, SqlQueryBuilder&)> setUp;
    // Only the beginning of the message is compared, so an entry may leave out the explanation
    // that follows the name.
    std::string error;
  };
  const std::vector<Refusal> cases = {
      {"quote in table", Q::CreateTable, "t'x", "", parentColumns,
       "Invalid table name \"t'x\": only letters, digits and \"_\" are allowed"},
      {"semicolon in prefix", Q::Select, "t", "a;drop.", {}, "Invalid table prefix \"a;drop.\""},
      {"two dots in prefix", Q::Select, "t", "a.b.", {}, "Invalid table prefix \"a.b.\""},
      {"space in column", Q::CreateTable, "t", "",
       [](Lists& l, auto&) { l.columns = {col("a b", ColumnType::Int)}; },
       "Invalid column name \"a b\""},
      {"unknown type", Q::CreateTable, "t", "",
       [](Lists& l, auto&) { l.columns = {col("a", ColumnType::Undefined)}; },
       "Column \"a\" of table \"t\" has no known type"},
      {"quote in grantee", Q::Grant, "t", "",
       [](Lists& l, SqlQueryBuilder& b) {
         // A permission is supplied so that the grantee is the part of the statement left to
         // refuse.
         l.permissions = {Permission::Select};
         b.setGrantee("x' or 1=1");
       },
       "Invalid user name \"x' or 1=1\""},
      {"quote in login", Q::CreateLogin, "", "",
       [](Lists&, SqlQueryBuilder& b) { b.setGrantee("a'b"); }, "Invalid login name \"a'b\""},
      {"index name", Q::DropIndex, "t", "",
       [](Lists&, SqlQueryBuilder& b) { b.setIndexName("i;x"); }, "Invalid index name \"i;x\""},
      {"condition name", Q::Delete, "t", "",
       [](Lists& l, auto&) { l.conditions = {condition("a=1 or b", "1", And | Literal)}; },
       "Invalid column name \"a=1 or b\""},
      {"database name", Q::CreateDatabase, "x\"y", "", {}, "Invalid database name \"x\"y\""},
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(r.name);
    Case c{r.name, K::PostgreSql, r.type, r.target, r.prefix, r.setUp, ""};
    Lists lists;
    // Declared after lists, so it is destroyed first. It is kept in a variable because build() and
    // validate() are both asked about the same input.
    auto builder = makeBuilder(c, lists);
    EXPECT_EQ(builder->build(), "");
    // With a start position of 0, rfind can match only at the beginning, so a result of 0 means
    // the message starts with the expected text.
    EXPECT_EQ(builder->validate().rfind(r.error, 0), 0u) << builder->validate();
  }
}

TEST(SqlQueryBuilder, WhereJoinsConditionsWithTheirOwnJoiners) {
  Case c{"joiners",
         K::PostgreSql,
         Q::Select,
         "t",
         "",
         [](Lists& l, auto&) {
           // Bound parameters appear as "?", so they need no value or value type.
           l.conditions = {QueryParameter("a", And | Bind), QueryParameter("b", And | Bind),
                           QueryParameter("c", Or | Bind)};
           // The joiner field decides the word between conditions. Since it stands before its own
           // condition, the first value is not written, and Or on c gives "b=? OR c=?". No
           // parentheses are added, so SQL reads this as (a AND b) OR c.
           l.conditions[0].joiner = And;
           l.conditions[1].joiner = And;
           l.conditions[2].joiner = Or;
         },
         ""};
  Lists lists;
  EXPECT_EQ(build(c, lists), "SELECT * FROM t WHERE a=? AND b=? OR c=?");
}

// The factory picks the class by query type. The temporary builder lives to the end of the full
// expression, long enough for the cast and comparison.
TEST(SqlQueryBuilder, BuilderClassWritesOnlyItsQueryTypes) {
  EXPECT_NE(dynamic_cast<SqlQueryBuilderRW*>(createSqlQueryBuilder(Q::Insert).get()), nullptr);
  EXPECT_NE(dynamic_cast<SqlQueryBuilderRO*>(createSqlQueryBuilder(Q::Statement).get()), nullptr);
  EXPECT_NE(dynamic_cast<SqlQueryBuilderAdmin*>(createSqlQueryBuilder(Q::RawSql).get()), nullptr);
  Case c{"statement in RW", K::MySql, Q::Statement, "select 1", "", {}, ""};
  // Made directly, since the factory would choose another class for Statement. A type outside the
  // class's range gives an empty string, even though the target holds a full statement.
  auto rw = std::make_unique<SqlQueryBuilderRW>();
  rw->setQueryType(Q::Statement);
  rw->setTarget("select 1");
  EXPECT_EQ(rw->build(), "");
}

}  // namespace
}  // namespace brellix::sql
