#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// Win32 error numbers that the programs test and log. The layer maps every failure to one of
// these; the texts are our own (see win32ErrorText).
namespace win32 {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kInvalidFunction = 1;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kPathNotFound = 3;
inline constexpr std::uint32_t kTooManyOpenFiles = 4;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kNotEnoughMemory = 8;
inline constexpr std::uint32_t kInvalidData = 13;
inline constexpr std::uint32_t kOutOfMemory = 14;
inline constexpr std::uint32_t kWriteFault = 29;
inline constexpr std::uint32_t kReadFault = 30;
inline constexpr std::uint32_t kSharingViolation = 32;
inline constexpr std::uint32_t kLockViolation = 33;
inline constexpr std::uint32_t kHandleEof = 38;
inline constexpr std::uint32_t kNotSupported = 50;
inline constexpr std::uint32_t kFileExists = 80;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kBrokenPipe = 109;
inline constexpr std::uint32_t kDiskFull = 112;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kInvalidName = 123;
inline constexpr std::uint32_t kModNotFound = 126;
inline constexpr std::uint32_t kProcNotFound = 127;
inline constexpr std::uint32_t kDirNotEmpty = 145;
inline constexpr std::uint32_t kBusy = 170;
inline constexpr std::uint32_t kBadExeFormat = 193;
inline constexpr std::uint32_t kAlreadyExists = 183;
inline constexpr std::uint32_t kFilenameExcedRange = 206;
inline constexpr std::uint32_t kPipeNotConnected = 233;
inline constexpr std::uint32_t kMoreData = 234;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kNoMoreItems = 259;
inline constexpr std::uint32_t kInvalidFlags = 1004;
inline constexpr std::uint32_t kBadPathname = 161;
inline constexpr std::uint32_t kRegistryCorrupt = 1015;
inline constexpr std::uint32_t kRegistryIoFailed = 1016;
inline constexpr std::uint32_t kKeyDeleted = 1018;
inline constexpr std::uint32_t kServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kServiceNoThread = 1054;
inline constexpr std::uint32_t kServiceDatabaseLocked = 1055;
inline constexpr std::uint32_t kServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kInvalidServiceAccount = 1057;
inline constexpr std::uint32_t kServiceDisabled = 1058;
inline constexpr std::uint32_t kServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kServiceNotActive = 1062;
inline constexpr std::uint32_t kFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kServiceSpecificError = 1066;
inline constexpr std::uint32_t kProcessAborted = 1067;
inline constexpr std::uint32_t kServiceLogonFailed = 1069;
inline constexpr std::uint32_t kServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kServiceExists = 1073;
inline constexpr std::uint32_t kInvalidServiceControl = 1052;
inline constexpr std::uint32_t kInstallFailure = 1603;
inline constexpr std::uint32_t kBadConfiguration = 1610;
inline constexpr std::uint32_t kRpcServerUnavailable = 1722;
inline constexpr std::uint32_t kLogonFailure = 1326;
inline constexpr std::uint32_t kAccountDisabled = 1331;
inline constexpr std::uint32_t kLogonTypeNotGranted = 1385;
inline constexpr std::uint32_t kAccountExpired = 1793;
inline constexpr std::uint32_t kNoneMapped = 1332;
inline constexpr std::uint32_t kInvalidAddress = 487;
inline constexpr std::uint32_t kTimeout = 1460;
inline constexpr std::uint32_t kNotFound = 1168;
inline constexpr std::uint32_t kCancelled = 1223;
inline constexpr std::uint32_t kConnectionRefused = 1225;
inline constexpr std::uint32_t kHostUnreachable = 1232;
inline constexpr std::uint32_t kNetworkUnreachable = 1231;
inline constexpr std::uint32_t kExtendedError = 1208;
inline constexpr std::uint32_t kResourceDataNotFound = 1812;
inline constexpr std::uint32_t kMrMidNotFound = 317;
inline constexpr std::uint32_t kEventlogFileCorrupt = 1500;
inline constexpr std::uint32_t kInvalidUserBuffer = 1784;
inline constexpr std::uint32_t kDecryptionFailed = 6001;
inline constexpr std::uint32_t kInternalError = 1359;
}  // namespace win32

// Our own text for a Win32 error number, without a trailing blank or line end; empty when the
// number has none.
std::string win32ErrorText(std::uint32_t code);

// The Win32 number that best describes an errno value.
std::uint32_t win32FromErrno(int err);

// The outcome of a platform call: success, or a Win32 error number with a message that says
// what was attempted, on what, and why. Modelled on leveldb's Status.
class [[nodiscard]] Status {
 public:
  Status() = default;

  static Status ok() { return Status(); }
  static Status error(std::uint32_t code, std::string message) {
    return Status(code, std::move(message));
  }
  // `context` names the attempt ("open /x/y"); the errno's text is appended (its Win32 number is
  // the code, which toString shows).
  static Status fromErrno(int err, std::string_view context);

  bool isOk() const { return code_ == win32::kSuccess; }
  explicit operator bool() const { return isOk(); }
  std::uint32_t code() const { return code_; }
  const std::string& message() const { return message_; }
  // "message (code N)" for logs and tool output.
  std::string toString() const;

 private:
  Status(std::uint32_t code, std::string message) : code_(code), message_(std::move(message)) {}

  std::uint32_t code_ = win32::kSuccess;
  std::string message_;
};

// A value or the Status that explains why there is none.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}          // NOLINT(google-explicit-constructor)
  Result(Status status) : status_(std::move(status)) {}  // NOLINT(google-explicit-constructor)

  bool isOk() const { return value_.has_value(); }
  explicit operator bool() const { return isOk(); }
  const Status& status() const { return status_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace platform
