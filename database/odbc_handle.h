#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace brellix::sql::odbc {

// Handle types, as the driver manager numbers them.
enum class HandleType : std::int16_t { Environment = 1, Connection = 2, Statement = 3 };

// Owns one ODBC handle and frees it on destruction. Move-only.
class Handle {
 public:
  Handle() = default;
  Handle(HandleType type, void* handle) : type_(type), handle_(handle) {}
  Handle(Handle&& other) noexcept : type_(other.type_), handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  void* get() const { return handle_; }
  HandleType type() const { return type_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Gives the handle up without freeing it (the driver already released it).
  void* release();
  // Frees the handle; returns the driver manager's return code (0 when there was none).
  int reset();

 private:
  HandleType type_ = HandleType::Environment;
  void* handle_ = nullptr;
};

// The diagnostics of one handle: the messages of all its records joined by "\n", and the
// SQLSTATE and native error of the last record read.
struct OdbcError {
  std::string message;
  std::int32_t nativeError = 0;
  std::string sqlState;

  // "OdbcError[state] message (native) (ret=code)".
  std::string toString(std::int32_t returnCode) const;
  // A connection-class SQLSTATE (08xxx): the link to the server is gone or never came up.
  bool isConnectionLost() const;
};

// Reads the diagnostic records of a handle after a call returned `returnCode`.
OdbcError readDiagnostics(HandleType type, void* handle, std::int32_t returnCode);

// ODBC counts these return codes as success: SUCCESS, SUCCESS_WITH_INFO, NEED_DATA, NO_DATA.
bool isSuccess(std::int32_t returnCode);

// How long each connect of ours waits for the database server before it gives up.
inline constexpr std::chrono::seconds kConnectTimeout{15};

// Gives a connection handle that has not connected yet the login and connection time-outs of
// kConnectTimeout. The driver manager's return code; its diagnostics are on the handle.
std::int32_t setConnectTimeouts(void* connection);

// The text of a connect that failed after `elapsed`: one that used up the time-out says that
// the server did not answer, ahead of the driver's own words.
std::string connectFailureText(const std::string& driverText,
                               std::chrono::steady_clock::duration elapsed);

}  // namespace brellix::sql::odbc
