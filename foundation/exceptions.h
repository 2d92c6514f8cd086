#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

// The exception family of the newer classes, and the texts of Win32 error codes.
//
// Misuse is reported with the brellix::exceptions classes; a failed platform call with
// ExceptionWin32Wrapper, which carries the Win32 code, a context naming the call and the finished
// message. Constructing a wrapper for code 1060 or 1073 throws the matching specific class in its
// place, so `throw ExceptionWin32Wrapper(context, code)` reaches a catcher of
// ExceptionWin32ServiceDoesNotExist or ExceptionWin32ServiceExists for those codes.
namespace brellix {

// The text of a Win32 error code without a trailing blank; the code in signed decimal when there
// is no text.
std::string errorCodeToString(std::uint32_t code);
std::wstring errorCodeToWideString(std::uint32_t code);

namespace exceptions {

class ExceptionIllegalState : public std::logic_error {
 public:
  explicit ExceptionIllegalState(const std::string& text) : std::logic_error(text) {}
};

// Its message is empty unless one is given.
class ExceptionInvalidArgument : public std::logic_error {
 public:
  ExceptionInvalidArgument() : std::logic_error("") {}
  explicit ExceptionInvalidArgument(const std::string& text) : std::logic_error(text) {}
};

class ExceptionUnsupportedOperation : public std::exception {
 public:
  const char* what() const noexcept override { return "Unsupported operation"; }
};

}  // namespace exceptions

namespace windows_specific {

// Common base of the exceptions for failed platform calls; its own message is empty.
class ExceptionWindows : public std::runtime_error {
 public:
  ExceptionWindows() : std::runtime_error("") {}
};

class ExceptionWin32Wrapper : public ExceptionWindows {
 public:
  // Code 0, no context, no message.
  ExceptionWin32Wrapper() = default;
  // Throw the specific class instead for codes 1060 and 1073.
  explicit ExceptionWin32Wrapper(std::int32_t code);
  ExceptionWin32Wrapper(std::string context, std::int32_t code);

  // "<context> <text of the code> (0x<code in hex>)"; without the context part when it is empty.
  const char* what() const noexcept override { return message_.c_str(); }
  virtual std::int32_t getErrorCode() const { return code_; }
  const std::string& getContext() const { return context_; }

 protected:
  struct NoDispatch {};
  // Builds the message for `code` without looking for a more specific class.
  ExceptionWin32Wrapper(NoDispatch, std::string context, std::int32_t code);

 private:
  void dispatch() const;
  void buildMessage();

  std::int32_t code_ = 0;
  std::string context_;
  std::string message_;
};

// Win32 error 1073: the service already exists.
class ExceptionWin32ServiceExists : public ExceptionWin32Wrapper {
 public:
  ExceptionWin32ServiceExists();
};

// Win32 error 1060: the service does not exist.
class ExceptionWin32ServiceDoesNotExist : public ExceptionWin32Wrapper {
 public:
  ExceptionWin32ServiceDoesNotExist();
};

}  // namespace windows_specific
}  // namespace brellix
