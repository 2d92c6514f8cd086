#include "tools/selfsupportutility/odbc_session.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <chrono>

#include "database/odbc_drivers.h"
#include "database/odbc_handle.h"
#include "foundation/string_helpers.h"
#include "platform/visible_text.h"
#include "platform/wipe.h"

namespace {

constexpr std::size_t kMaxDiagnosticText = 511;
constexpr std::size_t kMaxErrorText = 255;

bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The first diagnostic record of a handle as "[state] message (native code)"; empty when there
// is none.
std::string getOdbcDiagnostics(SQLHANDLE handle, SQLSMALLINT type, SQLRETURN rc) {
  if (rc == SQL_INVALID_HANDLE) return "Received invalid handle from calling function";
  SQLCHAR state[6] = {};
  SQLINTEGER nativeError = 0;
  SQLCHAR message[1000] = {};
  SQLSMALLINT length = 0;
  if (SQLGetDiagRec(type, handle, 1, state, &nativeError, message, sizeof message, &length) !=
      SQL_SUCCESS) {
    return {};
  }
  std::string text = "[" + std::string(reinterpret_cast<const char*>(state)).substr(0, 5) + "] " +
                     reinterpret_cast<const char*>(message) + " (" + std::to_string(nativeError) +
                     ")";
  return platform::shortenText(text, kMaxDiagnosticText);
}

// The error text of a failed call: its diagnostics, cut to the error text's size; a call that
// left no diagnostic record is named, so the status never ends in an empty reason.
std::string failureText(SQLHANDLE handle, SQLSMALLINT type, SQLRETURN rc, const char* call) {
  std::string text = getOdbcDiagnostics(handle, type, rc);
  if (text.empty()) {
    text = std::string(call) + " failed without a diagnostic record (return code " +
           std::to_string(rc) + ")";
  }
  return platform::shortenText(text, kMaxErrorText);
}

// An ODBC handle, released on destruction unless freed before.
class OdbcHandle {
 public:
  OdbcHandle() = default;
  ~OdbcHandle() { (void)free(); }  // nothing more can be done about a failed release here
  OdbcHandle(const OdbcHandle&) = delete;
  OdbcHandle& operator=(const OdbcHandle&) = delete;

  SQLRETURN allocate(SQLSMALLINT type, SQLHANDLE parent) {
    type_ = type;
    return SQLAllocHandle(type, parent, &handle_);
  }
  // Releases the handle; it stays held when that fails, for its diagnostics.
  SQLRETURN free() {
    if (handle_ == SQL_NULL_HANDLE) return SQL_SUCCESS;
    const SQLRETURN rc = SQLFreeHandle(type_, handle_);
    if (succeeded(rc)) handle_ = SQL_NULL_HANDLE;
    return rc;
  }
  // Gives the handle up without releasing it (after a release failed, there is no second try).
  void forget() { handle_ = SQL_NULL_HANDLE; }
  SQLHANDLE get() const { return handle_; }
  SQLSMALLINT type() const { return type_; }
  explicit operator bool() const { return handle_ != SQL_NULL_HANDLE; }

 private:
  SQLSMALLINT type_ = SQL_HANDLE_ENV;
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

// Allocates an ODBC 3 environment; the error text on failure.
bool openEnvironment(OdbcHandle& environment, std::string& errorText) {
  if (!succeeded(environment.allocate(SQL_HANDLE_ENV, SQL_NULL_HANDLE))) {
    environment.forget();
    errorText = "Unable to allocate ENV handle";
    return false;
  }
  const SQLRETURN rc = SQLSetEnvAttr(environment.get(), SQL_ATTR_ODBC_VERSION,
                                     reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!succeeded(rc)) {
    errorText = failureText(environment.get(), SQL_HANDLE_ENV, rc, "SQLSetEnvAttr");
    return false;
  }
  return true;
}

// A connection-string value without its braces ("}}" inside braces is one "}").
std::string unbraced(const std::string& value) {
  if (value.size() < 2 || value.front() != '{' || value.back() != '}') return value;
  std::string text;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    text += value[i];
    if (value[i] == '}' && value[i + 1] == '}') ++i;
  }
  return text;
}

// The values of the password keys of a connection string.
std::vector<std::string> connectionStringPasswords(const std::string& connectionString) {
  std::vector<std::string> passwords;
  std::size_t i = 0;
  while (i < connectionString.size()) {
    const std::size_t equals = connectionString.find('=', i);
    if (equals == std::string::npos) break;
    std::size_t end = connectionString.find_first_not_of(' ', equals + 1);
    if (end == std::string::npos) end = connectionString.size();
    const std::size_t valueStart = end;
    if (end < connectionString.size() && connectionString[end] == '{') {
      // A braced value runs to its closing brace; "}}" is a brace inside it.
      for (++end; end < connectionString.size(); ++end) {
        if (connectionString[end] != '}') continue;
        if (end + 1 < connectionString.size() && connectionString[end + 1] == '}') {
          ++end;
          continue;
        }
        ++end;
        break;
      }
    }
    end = std::min(connectionString.find(';', end), connectionString.size());
    std::string key = connectionString.substr(i, equals - i);
    key.erase(0, key.find_first_not_of(' '));
    key.erase(key.find_last_not_of(' ') + 1);
    key = brellix::toLowerCopy(key);
    if (key == "pwd" || key == "password") {
      std::string value = connectionString.substr(valueStart, end - valueStart);
      value.erase(value.find_last_not_of(' ') + 1);
      passwords.push_back(unbraced(value));
    }
    i = end + 1;
  }
  return passwords;
}

}  // namespace

struct OdbcSession::Impl {
  // Declared in this order so that the connection goes before its environment.
  OdbcHandle environment;
  OdbcHandle connection;
  bool isConnected = false;
};

OdbcSession::OdbcSession() : impl_(std::make_unique<Impl>()) {}

OdbcSession::~OdbcSession() { disconnect(); }

bool OdbcSession::isConnected() const { return impl_->isConnected; }

bool OdbcSession::connect(const std::string& connectionString, const std::string& dataSourceName,
                          const std::string& user, const std::string& password,
                          std::string& errorText) {
  disconnect();
  if (connectionString.empty() && dataSourceName.empty()) {
    errorText = "no connection string or data source name is configured";
    return false;
  }
  Impl& s = *impl_;
  if (!openEnvironment(s.environment, errorText)) return false;
  SQLRETURN rc = s.connection.allocate(SQL_HANDLE_DBC, s.environment.get());
  if (!succeeded(rc)) {
    s.connection.forget();
    errorText = failureText(s.environment.get(), SQL_HANDLE_ENV, rc, "SQLAllocHandle");
    rc = s.environment.free();
    if (!succeeded(rc)) {
      errorText = failureText(s.environment.get(), SQL_HANDLE_ENV, rc, "SQLFreeHandle");
      s.environment.forget();
    }
    return false;
  }
  rc = static_cast<SQLRETURN>(brellix::sql::odbc::setConnectTimeouts(s.connection.get()));
  if (!succeeded(rc)) {
    errorText = failureText(s.connection.get(), SQL_HANDLE_DBC, rc, "SQLSetConnectAttr");
    disconnect();
    return false;
  }
  const auto started = std::chrono::steady_clock::now();
  std::string input;  // a connection string for SQLDriverConnect
  if (!connectionString.empty()) {
    input = connectionString;
    brellix::sql::addConnectTimeout(input);
  } else {
    input = brellix::sql::dataSourceConnectionString(dataSourceName, user, password);
  }
  const bool isDriverConnect = !input.empty();
  if (isDriverConnect) {
    SQLCHAR completed[1024] = {};
    SQLSMALLINT completedLength = 0;
    rc = SQLDriverConnect(s.connection.get(), nullptr, reinterpret_cast<SQLCHAR*>(input.data()),
                          SQL_NTS, completed, sizeof completed, &completedLength,
                          SQL_DRIVER_NOPROMPT);
    // The completed string repeats the password.
    platform::wipeBytes(completed, sizeof completed);
    platform::wipeChars(input.data(), input.size(), '\0');
  } else {
    std::string dsn = dataSourceName;
    std::string account = user;
    std::string secret = password;
    rc = SQLConnect(s.connection.get(), reinterpret_cast<SQLCHAR*>(dsn.data()), SQL_NTS,
                    reinterpret_cast<SQLCHAR*>(account.data()), SQL_NTS,
                    reinterpret_cast<SQLCHAR*>(secret.data()), SQL_NTS);
    platform::wipeChars(secret.data(), secret.size(), '\0');
  }
  if (succeeded(rc)) {
    s.isConnected = true;
    return true;
  }
  errorText = brellix::sql::odbc::connectFailureText(
      failureText(s.connection.get(), SQL_HANDLE_DBC, rc,
                  isDriverConnect ? "SQLDriverConnect" : "SQLConnect"),
      std::chrono::steady_clock::now() - started);
  errorText = platform::shortenText(errorText, kMaxErrorText);
  for (OdbcHandle* handle : {&s.connection, &s.environment}) {
    rc = handle->free();
    if (!succeeded(rc)) {
      errorText = failureText(handle->get(), handle->type(), rc, "SQLFreeHandle");
      // Both handles are given up: releasing the environment under a live connection fails.
      s.connection.forget();
      s.environment.forget();
      break;
    }
  }
  return false;
}

void OdbcSession::disconnect() {
  Impl& s = *impl_;
  if (s.isConnected) {
    s.isConnected = false;
    if (!succeeded(SQLDisconnect(s.connection.get()))) {
      // A connection that will not close keeps its handles; releasing them would fail too.
      s.connection.forget();
      s.environment.forget();
      return;
    }
  }
  if (!succeeded(s.connection.free())) {
    s.connection.forget();
    s.environment.forget();
    return;
  }
  if (!succeeded(s.environment.free())) s.environment.forget();
}

std::vector<std::string> OdbcSession::installedDrivers() {
  std::vector<std::string> drivers;
  OdbcHandle environment;
  std::string errorText;
  if (!openEnvironment(environment, errorText)) return drivers;
  SQLCHAR description[512];
  SQLCHAR attributes[2048];
  SQLSMALLINT descriptionLength = 0;
  SQLSMALLINT attributesLength = 0;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;
  while (
      succeeded(SQLDrivers(environment.get(), direction, description, sizeof description,
                           &descriptionLength, attributes, sizeof attributes, &attributesLength))) {
    drivers.emplace_back(reinterpret_cast<const char*>(description));
    direction = SQL_FETCH_NEXT;
  }
  return drivers;
}

std::string hidePasswords(std::string text, const std::string& connectionString,
                          const std::string& password) {
  std::vector<std::string> secrets = connectionStringPasswords(connectionString);
  secrets.push_back(password);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 8)) {
      text.replace(at, secret.size(), "********");
    }
  }
  return text;
}
