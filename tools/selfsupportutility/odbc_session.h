#pragma once

#include <memory>
#include <string>
#include <vector>

// One ODBC environment with one connection, opened to find out whether a database action can be
// reached and closed again. unixODBC is called directly; the handles are released by the
// destructor in any case, so a failed step leaks nothing.
//
// One thread at a time.
class OdbcSession {
 public:
  OdbcSession();
  ~OdbcSession();
  OdbcSession(const OdbcSession&) = delete;
  OdbcSession& operator=(const OdbcSession&) = delete;

  // Allocates the handles and connects: with the connection string when there is one, else with
  // the data source name, user and password. The connect gives up after the time-out of every
  // connection of ours (sql::odbc::kConnectTimeout, 15 seconds), and its text then says so. False
  // with `errorText` (the driver's first diagnostic record, "[state] message (native code)") when a
  // step fails, and also when neither a connection string nor a data source name is given, since
  // nothing could be tested then.
  bool connect(const std::string& connectionString, const std::string& dataSourceName,
               const std::string& user, const std::string& password, std::string& errorText);
  // Disconnects and releases the handles, stopping at the first step that fails.
  void disconnect();
  bool isConnected() const;

  // The descriptions of the installed ODBC drivers; empty when the driver manager cannot list
  // them.
  static std::vector<std::string> installedDrivers();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `text` with every occurrence of a password replaced by "********": the values of the "pwd" and
// "password" keys of the connection string (in any letter case, braces removed) and `password`.
std::string hidePasswords(std::string text, const std::string& connectionString,
                          const std::string& password);
