#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/odbc_handle.h"

namespace brellix::sql {

class QueryManagerOdbc;

// The Database over the unixODBC driver manager (ODBC 3 behaviour). Connects through a DSN
// with the stored credentials, or through a connection string whose driver is first replaced
// by the newest installed driver of its family. After connecting it detects the server's kind
// from its DBMS name and reads the server version.
class DatabaseOdbc : public Database {
 public:
  DatabaseOdbc();
  ~DatabaseOdbc() override;

  std::string getConnectionString() const override;
  std::string getServerConnectionString() const override;
  std::unique_ptr<QueryManager> createQueryManager() override;
  std::vector<std::string> listDatabases() override;
  std::vector<std::string> listTables(const std::string& schemaName) override;
  std::vector<std::string> listColumnNames(const std::string& table) override;
  std::vector<std::string> listUsers() override;
  int getMajorVersion() const override;
  int getMinorVersion() const override;
  std::vector<ColumnDefinition> listColumns(const std::string& table) override;
  bool setConnection(const std::string& text) override;

  // The connection string with its database entry replaced by the server's system database
  // (master, mysql, postgres) or dropped for other kinds.
  static std::string makeServerConnectionString(const std::string& connectionString);
  // The kind a DBMS name stands for ("MariaDB" is the MySQL kind).
  static DatabaseType typeFromDbmsName(const std::string& dbmsName);

  const std::string& getDsn() const { return dsn_; }
  std::vector<int> getServerVersion() const;

  // For query objects, under the statement lock.
  void* connectionHandle() const { return connection_.get(); }
  // Records a failed call's diagnostics; false for a failure, true for a success code.
  bool checkReturn(std::int32_t returnCode, odbc::HandleType type, void* handle);
  // The diagnostics of the last failure recorded by checkReturn.
  odbc::OdbcError lastOdbcError() const;
  // True when the driver says that the link to the server is gone.
  bool isConnectionDead();

 protected:
  bool connectImpl() override;
  bool disconnectImpl(bool force) override;
  void readServerVersion() override;

 private:
  bool allocateHandles();
  void freeHandles();
  bool detectType();
  std::string prepareConnectionString() const;
  // Runs one single-column listing query and collects its rows.
  std::vector<std::string> collect(QueryManager& query, const std::string& value, bool skipPrefix);

  odbc::Handle environment_;
  odbc::Handle connection_;
  std::string dsn_;
  std::string connectionString_;
  std::string effectiveConnectionString_;
  std::string serverConnectionString_;

  // Guarded by versionMutex_.
  mutable std::mutex versionMutex_;
  std::vector<int> serverVersion_;
  odbc::OdbcError lastError_;
};

}  // namespace brellix::sql
