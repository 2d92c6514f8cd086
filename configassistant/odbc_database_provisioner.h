#pragma once

#include <QEventLoop>
#include <QString>
#include <memory>

#include "configassistant/configuration_applier.h"
#include "database/db_credentials.h"

namespace brellix::sql {
namespace parser {
class DBXMLoader;
}
}  // namespace brellix::sql

namespace brellix::wizard {

class SetupSession;

// The apply step's database work over ODBC: the database (or the Oracle schema user) with the
// product's two logins, the schema run with its version row, and the update of the configured
// databases (asking once per server for administrative credentials). Statements go to the
// session's logs with their passwords masked; each failure is returned as an error line. The
// schema loader runs on its own thread while the caller waits in a local event loop that the
// loader's progress signals reach (connect them through loader()). GUI thread only.
class OdbcDatabaseProvisioner : public DatabaseProvisioner {
 public:
  explicit OdbcDatabaseProvisioner(SetupSession& session);
  ~OdbcDatabaseProvisioner() override;
  OdbcDatabaseProvisioner(const OdbcDatabaseProvisioner&) = delete;
  OdbcDatabaseProvisioner& operator=(const OdbcDatabaseProvisioner&) = delete;

  StepStatus createDatabaseAndLogins(const WizardChoices& choices) override;
  StepStatus loadSchema(const WizardChoices& choices, bool& schemaFileFound) override;
  StepStatus setSchemaVersion(const WizardChoices& choices) override;
  StepStatus updateDatabases(const WizardChoices& choices) override;

  // The steps with their connection given: an empty one stands for the administrator's.
  StepStatus createDatabaseAndLogins(const WizardChoices& choices, const SecretText& connection);
  StepStatus loadDatabaseSchema(const QString& schemaFile, const SecretText& connection,
                                const sql::DbCredentials& credentials, bool& schemaFileFound);
  // `credentials`, when complete, log in beside the connection (a data source's name).
  StepStatus setSchemaVersion(const SecretText& connection,
                              const sql::DbCredentials& credentials = {});

  sql::parser::DBXMLoader& loader() { return *loader_; }
  // The prefix the schema run and the version row use.
  const QString& tablePrefix() const { return tablePrefix_; }
  // The schema file of the installation folder.
  static QString schemaFilePath(const WizardChoices& choices);

 private:
  SetupSession& session_;
  std::unique_ptr<sql::parser::DBXMLoader> loader_;
  QEventLoop eventLoop_;
  QString tablePrefix_;
};

}  // namespace brellix::wizard
