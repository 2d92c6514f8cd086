#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

// Private database servers for tests that need a real peer: one PostgreSQL and one MariaDB per
// test process, started on first use on free loopback ports with their data in temporary folders,
// and stopped when the test program ends. A temporary odbcinst.ini/odbc.ini (ODBCSYSINI,
// ODBCINI) registers the drivers, MariaDB's also as "MySQL ODBC 5.1 Driver", and the DSNs.
namespace dbtest {

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};

// Runs a program from an argument vector (no shell), feeding `input` on its standard input;
// gives up after `timeoutSeconds` (the program is killed and reaped).
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = {},
                         int timeoutSeconds = 60);

// A server process started with NOTIFY_SOCKET, which reports READY=1 when it accepts
// connections.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the program and waits up to timeoutSeconds for READY=1; the error text on failure.
  std::string start(const std::vector<std::string>& argv, const std::string& notifyPath,
                    const std::string& logPath, int timeoutSeconds);
  // Sends the signal and waits for the process to end (SIGKILL after the deadline).
  void stop(int signal, int timeoutSeconds);
  bool isRunning() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class PostgresServer {
 public:
  // The shared server, started on first call; null when it cannot run here (skipReason()).
  static PostgresServer* get();
  static const std::string& skipReason();

  int port() const { return port_; }
  const std::string& adminPassword() const { return adminPassword_; }
  // psql as the superuser over the server's unix socket; fails the calling test on error.
  std::string psql(const std::string& database, const std::string& sql) const;
  CommandResult tryPsql(const std::string& database, const std::string& sql) const;
  // A new, empty database with a name unique in this process.
  std::string createDatabase(const std::string& prefix) const;
  // A connection string with the "PostgreSQL Unicode" driver.
  std::string connectionString(const std::string& database, const std::string& user,
                               const std::string& password) const;
  std::string adminConnectionString(const std::string& database) const;
  // Creates the citext extension, schema "corvane", the two product logins and their grants.
  void prepareProductDatabase(const std::string& database) const;
  // Drops the two product logins and everything they own or were granted, in every database,
  // so that a test can start from a server without them (the logins are shared by the cluster).
  void dropProductLogins() const;
  // One sorted line per column, index, constraint and grant of the schema "corvane".
  std::string catalogue(const std::string& database) const;
  void stop();
  void start();

 private:
  PostgresServer() = default;
  std::string setUp();

  std::unique_ptr<testsupport::TempDir> dir_;
  ServerProcess process_;
  int port_ = 0;
  std::string adminPassword_ = "pg;ad}min=pw";
};

class MariaDbServer {
 public:
  static MariaDbServer* get();
  static const std::string& skipReason();

  int port() const { return port_; }
  const std::string& adminPassword() const { return adminPassword_; }
  std::string sql(const std::string& statements) const;
  std::string createDatabase(const std::string& prefix) const;
  // A connection string with the "MySQL ODBC 5.1 Driver" name (MariaDB's driver).
  std::string connectionString(const std::string& database, const std::string& user,
                               const std::string& password) const;
  std::string adminConnectionString(const std::string& database) const;
  // Drops the two product logins when they exist.
  void dropProductLogins() const;
  void stop();

 private:
  MariaDbServer() = default;
  std::string setUp();

  std::unique_ptr<testsupport::TempDir> dir_;
  ServerProcess process_;
  int port_ = 0;
  std::string adminPassword_ = "my'ad;min";
};

// The folder of the temporary ODBC configuration, and the DSN that points at the PostgreSQL
// server's database "dsn_target" (created when the server starts).
const std::string& odbcConfigDir();
inline constexpr const char* kPostgresDsn = "corvane_pg";
inline constexpr const char* kPostgresDsnDatabase = "dsn_target";

// The folder holding the sample schema file and other test data.
std::string testDataDir();

}  // namespace dbtest
