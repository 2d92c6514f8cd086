#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "database/database_odbc.h"
#include "database/db_credentials.h"
#include "database/xml_parser.h"
#include "foundation/thread_wrapper.h"

namespace brellix::sql::parser {

// The sequence and trigger that give an Oracle column its auto-increment values.
class OracleSequenceCreator {
 public:
  OracleSequenceCreator(Database& database, std::string tablePrefix)
      : database_(database), tablePrefix_(std::move(tablePrefix)) {}

  std::vector<std::string> buildOracleSequenceStatements(const std::string& table,
                                                         const std::string& column,
                                                         const std::string& sequencePrefix,
                                                         const std::string& triggerPrefix) const;
  // Success at once for a database that is not Oracle.
  bool createOracleSequences(const std::string& table, const std::string& column,
                             const std::string& sequencePrefix, const std::string& triggerPrefix);
  const std::string& getErrorText() const { return errorText_; }
  const std::vector<std::string>& statements() const { return statements_; }

 private:
  Database& database_;
  std::string tablePrefix_;
  std::string errorText_;
  std::vector<std::string> statements_;
};

// Brings a database up to the schema file on a thread of its own: creates missing tables,
// adds and widens columns of existing ones (never drops or shortens anything), drops and
// creates indexes, creates Oracle views, sequences and triggers, grants permissions and adds
// the foreign keys last. Progress goes out through the four signals (emitted on the loader's
// thread; connect them queued); every statement goes into the SQL log and every failure into
// the error log. One run at a time (start() does nothing while a run goes on); a run always
// goes to its end, whatever a stop request says. The owner reads hasError() and the logs after
// sendComplete(), which is emitted exactly once per run, also when the run failed.
class DBXMLoader : public QObject, public brellix::ThreadWrapper {
  Q_OBJECT

 public:
  DBXMLoader();
  ~DBXMLoader() override;

  // Prepares a run; keeps the error flag and the logs of earlier runs. False for an empty
  // connection text.
  bool setup(const std::string& schemaFile, const std::string& connectionString,
             const std::string& tablePrefix, const DbCredentials& credentials);

  bool hasError() const { return hasError_; }
  std::string getErrorLog() const { return errorLog_; }
  std::string getSqlLog() const { return sqlLog_; }

 signals:
  void progressBarInit(int steps);
  void progressBarIncrease();
  void progressSetText(QString text);
  void sendComplete();

 protected:
  void doWork() override;

 private:
  void load();
  bool connectDatabase();
  void processSchema();
  int countProgressSteps(const std::vector<std::string>& tables) const;
  bool createTable(const std::string& table);
  bool enableSequence(const std::string& table, const std::string& column);
  bool updateTable(const std::string& table);
  bool alterColumns(const std::string& table, const std::vector<ColumnDefinition>& columns);
  void dropIndexes(const std::string& table);
  void createIndexes(const std::string& table, bool ignoreErrors);
  void createViews(const std::string& table, bool ignoreErrors);
  void setViewPermissions(const std::string& table, const std::string& view);
  void setTablePermissions(const std::string& table);
  void createForeignKeys(const std::string& table, bool ignoreErrors);
  // Runs a prepared query, logs its text and returns whether it ran.
  bool runLogged(QueryManager& query);
  void addError(const std::string& object, const std::string& step, const std::string& error,
                const std::string& statement);
  void progressText(const std::string& text);

  bool hasError_ = false;
  std::string tablePrefix_;
  DbCredentials credentials_;
  std::string errorLog_;
  std::string sqlLog_;
  std::shared_ptr<XmlParser> parser_;
  std::shared_ptr<DatabaseOdbc> database_;
};

// The Permission of a schema permission name; false for a name that is none of "INSERT",
// "SELECT", "UPDATE", "DELETE" (exact case).
bool permissionCode(const std::string& name, Permission& permission);

// Which columns of a table must be added (addColumn set) or widened (addColumn clear), by
// comparing the schema's columns with the database's.
std::vector<ColumnDefinition> diffColumns(const std::vector<ColumnDefinition>& schemaColumns,
                                          const std::vector<ColumnDefinition>& databaseColumns,
                                          DatabaseType kind);

}  // namespace brellix::sql::parser
