#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/column_definition.h"
#include "database/database_type.h"
#include "database/db_credentials.h"
#include "database/recursive_timed_mutex.h"

namespace brellix::sql {

class QueryManager;

// One connection to the product database. Holds the kind of server it reached, the error
// texts, the credentials for DSN connections, the table prefix the builders put before table
// names, and the locks that let several threads issue statements through one object: indexed
// lock 3 serialises statement runs and fetches, lock 5 guards the list of query objects, the
// state lock guards connecting and disconnecting. Nested, the locks are always taken in the
// order lock 3, state lock, lock 5, so a disconnect and a run cannot deadlock.
//
// Failures are reported as false results with the driver's diagnostics kept as text; nothing
// throws and nothing is logged. Every public method may be called from any thread.
//
// Query objects come only from createQueryManager(); the caller owns them and must destroy
// them before the Database.
class Database {
 public:
  static constexpr int kLockCount = 6;
  static constexpr int kStatementLock = 3;
  static constexpr int kQueryListLock = 5;

  Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  virtual ~Database();

  virtual std::string getConnectionString() const = 0;
  virtual std::string getServerConnectionString() const = 0;
  virtual std::unique_ptr<QueryManager> createQueryManager() = 0;
  virtual std::vector<std::string> listDatabases() = 0;
  // schemaName filters the tables on PostgreSQL only; empty lists every schema.
  virtual std::vector<std::string> listTables(const std::string& schemaName) = 0;
  virtual std::vector<std::string> listColumnNames(const std::string& table) = 0;
  virtual std::vector<std::string> listUsers() = 0;
  virtual int getMajorVersion() const = 0;
  virtual int getMinorVersion() const = 0;
  virtual std::vector<ColumnDefinition> listColumns(const std::string& table) = 0;
  // A connection string (holds "driver={"), "DSN=name" or a bare DSN. False for an empty text.
  virtual bool setConnection(const std::string& text) = 0;

  // User name and password for DSN connections; a connection string carries its own.
  void setCredentials(const std::string& user, const std::string& password);
  void setTablePrefix(const std::string& prefix);
  std::string getTablePrefix() const;
  DatabaseType getType() const { return type_.load(); }
  std::string getDbmsName() const;
  // The last connection-level error, else the last statement error; empty after a success.
  std::string getLastError() const;
  // Called after a statement succeeded: the errors before it no longer stand.
  void clearLastError() { clearErrors(); }
  bool isConnected() const { return connectTime_.load() > 0; }
  void touch();
  std::int64_t lastUseTime() const { return lastUse_.load(); }

  // Enters indexed lock `index` (0..5). timeoutSeconds -1 waits without limit; otherwise
  // the lock is tried until the deadline, and 0 or less fails at once. False for a bad index.
  bool lock(int index, int timeoutSeconds);
  void unlock(int index);
  // True when connected and a statement allocated at that time is still valid.
  bool isStatementCurrent(std::int64_t allocationTime) const;

  // Connects when not connected; true when connected afterwards.
  bool connect();
  // Closes every query object, then ends the connection. statementLockHeld tells that the
  // calling thread holds lock 3 already (a statement run that lost its connection).
  bool disconnect(bool statementLockHeld);

  void attachQueryManager(QueryManager* query);
  void detachQueryManager(QueryManager* query);

 protected:
  virtual bool connectImpl() = 0;
  virtual bool disconnectImpl(bool force) = 0;
  virtual void readServerVersion() = 0;

  DbCredentials credentials() const;
  void setType(DatabaseType type, std::string dbmsName);
  void recordConnectionError(std::string text, std::int32_t returnCode);
  void recordStatementError(std::string text);
  void recordReturnCode(std::int32_t returnCode) { lastReturnCode_ = returnCode; }
  void clearErrors();

 private:
  std::atomic<DatabaseType> type_{DatabaseType::NotDetected};
  std::atomic<std::int64_t> connectTime_{0};
  std::atomic<std::int64_t> lastUse_{0};
  std::atomic<std::int32_t> lastReturnCode_{0};

  std::array<RecursiveTimedMutex, kLockCount> locks_;
  mutable std::recursive_mutex stateMutex_;

  // Guarded by infoMutex_.
  mutable std::mutex infoMutex_;
  std::string dbmsName_;
  std::string lastConnectionError_;
  std::string lastStatementError_;
  DbCredentials credentials_;
  std::string tablePrefix_;

  // Guarded by locks_[kQueryListLock].
  std::vector<QueryManager*> queries_;
};

}  // namespace brellix::sql
