/*
 * Frees ODBC handles, turns their diagnostic records into text, and sets and explains the connect
 * time-out. After a failed call, readDiagnostics() takes the return code and the handle, and the
 * OdbcError it returns can tell whether the link is lost and format itself. The handle must still
 * be allocated at that point, since the driver manager keeps the records on it.
 */
#include "database/odbc_handle.h"

#include <sql.h>
#include <sqlext.h>

#include "database/text_codec.h"

namespace brellix::sql::odbc {

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    // The handle held so far is freed first, or it would leak; the self-move test keeps this from
    // freeing the very handle being moved.
    reset();
    type_ = other.type_;
    handle_ = other.release();
  }
  return *this;
}

void* Handle::release() {
  void* handle = handle_;
  handle_ = nullptr;
  return handle;
}

int Handle::reset() {
  if (handle_ == nullptr) return SQL_SUCCESS;
  const SQLRETURN rc = SQLFreeHandle(static_cast<SQLSMALLINT>(type_), handle_);
  // Forgetting the handle makes a second reset(), such as the destructor's, do nothing.
  handle_ = nullptr;
  return rc;
}

std::string OdbcError::toString(std::int32_t returnCode) const {
  return "OdbcError[" + sqlState + "] " + message + " (" + std::to_string(nativeError) +
         ") (ret=" + std::to_string(returnCode) + ")";
}

bool OdbcError::isConnectionLost() const { return sqlState.rfind("08", 0) == 0; }

OdbcError readDiagnostics(HandleType type, void* handle, std::int32_t returnCode) {
  OdbcError error;
  if (returnCode == SQL_INVALID_HANDLE || handle == nullptr) {
    error.message = "Invalid Handle";
    return error;
  }
  // Records count from 1; the loop ends at the first return code that is not a success, normally
  // SQL_NO_DATA.
  for (SQLSMALLINT record = 1;; ++record) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLWCHAR message[1024] = {};
    SQLSMALLINT length = 0;
    const SQLRETURN rc = SQLGetDiagRecW(static_cast<SQLSMALLINT>(type), handle, record, state,
                                        &native, message, 1024, &length);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
    std::u16string stateText(reinterpret_cast<const char16_t*>(state), 5);
    error.sqlState = toUtf8(stateText.c_str());
    error.nativeError = native;
    std::u16string text(reinterpret_cast<const char16_t*>(message));
    if (!error.message.empty()) error.message += "\n";
    error.message += toUtf8(text);
    // A message that did not fit has been cut; the next record still follows.
  }
  return error;
}

bool isSuccess(std::int32_t returnCode) {
  return returnCode == SQL_SUCCESS || returnCode == SQL_SUCCESS_WITH_INFO ||
         returnCode == SQL_NEED_DATA || returnCode == SQL_NO_DATA;
}

std::int32_t setConnectTimeouts(void* connection) {
  // An integer attribute travels in the pointer argument itself, not behind an address.
  const auto seconds = reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(kConnectTimeout.count()));
  const SQLRETURN rc = SQLSetConnectAttr(connection, SQL_ATTR_LOGIN_TIMEOUT, seconds, 0);
  if (!SQL_SUCCEEDED(rc)) return rc;
  return SQLSetConnectAttr(connection, SQL_ATTR_CONNECTION_TIMEOUT, seconds, 0);
}

// With the limit of 15 seconds, a failure after 14.2 seconds gets the added sentence, while one
// after 13.9 seconds keeps the driver's text alone.
std::string connectFailureText(const std::string& driverText,
                               std::chrono::steady_clock::duration elapsed) {
  // libpq counts its time-out in whole seconds and may give up up to one second early.
  if (elapsed < kConnectTimeout - std::chrono::seconds(1)) return driverText;
  return "The database server did not answer within " + std::to_string(kConnectTimeout.count()) +
         " seconds: " + driverText;
}

}  // namespace brellix::sql::odbc
