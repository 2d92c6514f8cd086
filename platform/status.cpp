/*
 * Turns the errno of a failed system call into a Win32 error number and a readable message, and
 * keeps a table of texts for those numbers. The two paths are separate: Status::fromErrno takes
 * its code from win32FromErrno but its words from strerror, while win32ErrorText serves callers
 * that hold nothing but a number. toString then joins message and code into one line. The
 * functions share no changing state, since the table is constant once built.
 */
#include "platform/status.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

namespace platform {

// Looks the number up exactly. Success has a text too, so an empty result means an unlisted number
// and not "no error"; a caller that prints the text has to handle the empty case.
std::string win32ErrorText(std::uint32_t code) {
  // Built once, on the first call, and read-only from then on; the language makes that first build
  // work when several threads arrive together. The values point at string literals, which live as
  // long as the program. A number listed twice would still compile, but the map would keep one of
  // its texts.
  static const std::unordered_map<std::uint32_t, const char*> kTexts = {
      {win32::kSuccess, "The operation completed successfully."},
      {win32::kInvalidFunction, "The function is not valid here."},
      {win32::kFileNotFound, "The file or object was not found."},
      {win32::kPathNotFound, "The path was not found."},
      {win32::kTooManyOpenFiles, "Too many files are open."},
      {win32::kAccessDenied, "Access is denied."},
      {win32::kInvalidHandle, "The handle is not valid."},
      {win32::kNotEnoughMemory, "Not enough memory is available for this operation."},
      {win32::kInvalidData, "The data is not valid."},
      {win32::kOutOfMemory, "Not enough storage is available for this operation."},
      {win32::kWriteFault, "The device could not be written to."},
      {win32::kReadFault, "The device could not be read from."},
      {win32::kSharingViolation, "The file is in use by another process."},
      {win32::kLockViolation, "Another process holds a lock on part of the file."},
      {win32::kHandleEof, "The end of the file was reached."},
      {win32::kNotSupported, "The request is not supported."},
      {win32::kFileExists, "The file already exists."},
      {win32::kInvalidParameter, "A parameter is not valid."},
      {win32::kBrokenPipe, "The pipe has been closed."},
      {win32::kPipeNotConnected, "No process is on the other end of the pipe."},
      {win32::kDiskFull, "There is not enough space on the disk."},
      {win32::kInsufficientBuffer, "The data area passed is too small."},
      {win32::kInvalidName, "The file, folder or volume name is not valid."},
      {win32::kModNotFound, "The module could not be found."},
      {win32::kProcNotFound, "The procedure could not be found."},
      {win32::kDirNotEmpty, "The folder is not empty."},
      {win32::kBadPathname, "The path name is not valid."},
      {win32::kBusy, "The resource is in use."},
      {win32::kAlreadyExists, "The object already exists."},
      {win32::kBadExeFormat, "The file is not a program this system can run."},
      {win32::kFilenameExcedRange, "The file name or extension is too long."},
      {win32::kMoreData, "More data is available."},
      {win32::kWaitTimeout, "The wait operation timed out."},
      {win32::kNoMoreItems, "No more data is available."},
      {win32::kMrMidNotFound, "No message text exists for this message number."},
      {win32::kInvalidAddress, "The address is not valid."},
      {win32::kInvalidFlags, "The flags are not valid."},
      {win32::kRegistryCorrupt, "The registry store is corrupt."},
      {win32::kRegistryIoFailed, "The registry store could not be read or written."},
      {win32::kKeyDeleted, "The registry key has been marked for deletion."},
      {win32::kInvalidServiceControl, "The control request is not valid for this service."},
      {win32::kServiceRequestTimeout, "The service did not answer the request in time."},
      {win32::kServiceNoThread, "No thread could be created for the service."},
      {win32::kServiceDatabaseLocked, "The service database is locked."},
      {win32::kServiceAlreadyRunning, "The service is already running."},
      {win32::kInvalidServiceAccount, "The account name is not valid or does not exist."},
      {win32::kServiceDisabled, "The service is disabled and cannot be started."},
      {win32::kServiceDoesNotExist, "The named service does not exist."},
      {win32::kServiceCannotAcceptCtrl, "The service cannot accept control requests now."},
      {win32::kServiceNotActive, "The service has not been started."},
      {win32::kFailedServiceControllerConnect,
       "The process was not started by a service manager and cannot run as a service."},
      {win32::kServiceSpecificError, "The service reported an error of its own."},
      {win32::kProcessAborted, "The process ended unexpectedly."},
      {win32::kServiceLogonFailed, "The service could not log on as its account."},
      {win32::kServiceMarkedForDelete, "The service has been marked for deletion."},
      {win32::kServiceExists, "The service already exists."},
      {win32::kNotFound, "The element was not found."},
      {win32::kExtendedError, "An extended network error occurred."},
      {win32::kCancelled, "The operation was cancelled."},
      {win32::kConnectionRefused, "The remote computer refused the connection."},
      {win32::kNetworkUnreachable, "The network cannot be reached."},
      {win32::kHostUnreachable, "The remote computer cannot be reached."},
      {win32::kLogonFailure, "The user name or password is incorrect."},
      {win32::kAccountDisabled, "This account is currently disabled."},
      {win32::kLogonTypeNotGranted, "The user has not been granted the requested logon type."},
      {win32::kAccountExpired, "The account has expired."},
      {win32::kNoneMapped, "No mapping between account names and security ids was done."},
      {win32::kInternalError, "An internal error occurred."},
      {win32::kTimeout, "The operation timed out."},
      {win32::kEventlogFileCorrupt, "The event log file is corrupt."},
      {win32::kInstallFailure, "The installation failed."},
      {win32::kBadConfiguration, "The configuration data is not valid."},
      {win32::kRpcServerUnavailable, "The remote computer is not available."},
      {win32::kInvalidUserBuffer, "The supplied buffer is not valid."},
      {win32::kResourceDataNotFound, "The resource data was not found."},
      {win32::kDecryptionFailed, "The data could not be decrypted."},
  };
  auto it = kTexts.find(code);
  // The caller gets its own copy of the text, not a pointer into the table.
  return it == kTexts.end() ? std::string() : std::string(it->second);
}

// Maps many errno values to fewer Win32 numbers, so the result cannot be turned back into an
// errno. The two number sets overlap without agreeing, which is why an errno must not be used as a
// code directly: on Linux EACCES is 13, which as a Win32 number is kInvalidData, whereas this
// returns kAccessDenied, 5.
std::uint32_t win32FromErrno(int err) {
  switch (err) {
    // Makes Status::fromErrno(0, ...) a successful Status, so a caller must save errno before
    // another call can change it.
    case 0:
      return win32::kSuccess;
    case ENOENT:
      return win32::kFileNotFound;
    // Returned when a part of the path is not a folder. A missing parent folder gives ENOENT, and
    // so kFileNotFound.
    case ENOTDIR:
      return win32::kPathNotFound;
    case EACCES:
    case EPERM:
    // A read-only file system gets the same code as missing permission; the strerror text in the
    // message still tells them apart.
    case EROFS:
      return win32::kAccessDenied;
    case EBADF:
      return win32::kInvalidHandle;
    case ENOMEM:
      return win32::kNotEnoughMemory;
    // Gives 183, not kFileExists (80), so code that tests for an existing file after an errno
    // failure must compare with 183.
    case EEXIST:
      return win32::kAlreadyExists;
    case EINVAL:
      return win32::kInvalidParameter;
    case EMFILE:
    case ENFILE:
      return win32::kTooManyOpenFiles;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:  // past the file-size limit: the program reports it as it reports a full disk
      return win32::kDiskFull;
    case EPIPE:
      return win32::kBrokenPipe;
    case ENAMETOOLONG:
      return win32::kFilenameExcedRange;
    case ENOTEMPTY:
      return win32::kDirNotEmpty;
    case EBUSY:
    case ETXTBSY:
      return win32::kBusy;
    // On Linux EWOULDBLOCK has this same value, so a lock refused without waiting lands here, and
    // a case label of its own would not compile.
    case EAGAIN:
      return win32::kSharingViolation;
    // Gives 1460; kWaitTimeout (258) is a different number that this function does not return.
    case ETIMEDOUT:
      return win32::kTimeout;
    case ECONNREFUSED:
      return win32::kConnectionRefused;
    case EHOSTUNREACH:
      return win32::kHostUnreachable;
    case ENETUNREACH:
      return win32::kNetworkUnreachable;
    case ECANCELED:
      return win32::kCancelled;
    case ENOTSUP:
      return win32::kNotSupported;
    case EIO:
      return win32::kReadFault;
    case ENOEXEC:
      return win32::kBadExeFormat;
    // An unlisted errno, EINTR for example, still becomes a failure and not success. In fromErrno
    // the message keeps the strerror text, so the cause is not lost.
    default:
      return win32::kInternalError;
  }
}

// Builds "context: reason" and pairs it with the mapped number. For ENOENT and "open /x/y" the
// message is "open /x/y: No such file or directory" with code 2.
Status Status::fromErrno(int err, std::string_view context) {
  // Copies the context, so the caller's text need last no longer than this call.
  std::string message(context);
  message += ": ";
  // Appended at once, because a later strerror call may reuse the buffer it returns.
  message += std::strerror(err);
  // Uses the parameter and not errno, which the string work above may have changed.
  return Status(win32FromErrno(err), std::move(message));
}

std::string Status::toString() const {
  // A message held by a successful Status is not shown.
  if (isOk()) return "OK";
  return message_ + " (code " + std::to_string(code_) + ")";
}

}  // namespace platform
