/*
 * Turns Win32 error codes into texts and exceptions. The public constructors of
 * ExceptionWin32Wrapper run dispatch() first, which throws a more specific class for two codes,
 * and build the message only if it returns. The specific classes enter through the NoDispatch
 * constructor, which skips that step.
 */
#include "foundation/exceptions.h"

#include <sstream>
#include <utility>

#include "foundation/string_helpers.h"
#include "platform/status.h"

namespace brellix {

std::string errorCodeToString(std::uint32_t code) {
  std::string text = platform::win32ErrorText(code);
  // The cast makes codes from 0x80000000 up negative: 0x80004005 without a text gives
  // "-2147467259".
  if (text.empty()) return std::to_string(static_cast<std::int32_t>(code));
  if (text.back() == ' ') text.pop_back();
  return text;
}

std::wstring errorCodeToWideString(std::uint32_t code) { return toWide(errorCodeToString(code)); }

namespace windows_specific {

ExceptionWin32Wrapper::ExceptionWin32Wrapper(std::int32_t code)
    : ExceptionWin32Wrapper(std::string(), code) {}

ExceptionWin32Wrapper::ExceptionWin32Wrapper(std::string context, std::int32_t code)
    : code_(code), context_(std::move(context)) {
  // A throw from here abandons the half-built wrapper, so the specific exception reaches the
  // caller instead, without the context given.
  dispatch();
  buildMessage();
}

// Dispatching here as well would make a specific class construct itself again without end.
ExceptionWin32Wrapper::ExceptionWin32Wrapper(NoDispatch, std::string context, std::int32_t code)
    : code_(code), context_(std::move(context)) {
  buildMessage();
}

void ExceptionWin32Wrapper::dispatch() const {
  if (code_ == static_cast<std::int32_t>(platform::win32::kServiceDoesNotExist)) {
    throw ExceptionWin32ServiceDoesNotExist();
  }
  if (code_ == static_cast<std::int32_t>(platform::win32::kServiceExists)) {
    throw ExceptionWin32ServiceExists();
  }
}

void ExceptionWin32Wrapper::buildMessage() {
  std::ostringstream stream;
  if (!context_.empty()) stream << context_ << ' ';
  // The system texts end in a blank before the number, as the Windows message table's do.
  std::string text = platform::win32ErrorText(static_cast<std::uint32_t>(code_));
  if (!text.empty()) stream << text << ' ';
  // The unsigned cast shows the code's bit pattern: 5 gives "(0x5)", -1 gives "(0xffffffff)".
  stream << "(0x" << std::hex << static_cast<std::uint32_t>(code_) << ')';
  message_ = stream.str();
}

ExceptionWin32ServiceExists::ExceptionWin32ServiceExists()
    : ExceptionWin32Wrapper(NoDispatch{}, std::string(),
                            static_cast<std::int32_t>(platform::win32::kServiceExists)) {}

ExceptionWin32ServiceDoesNotExist::ExceptionWin32ServiceDoesNotExist()
    : ExceptionWin32Wrapper(NoDispatch{}, std::string(),
                            static_cast<std::int32_t>(platform::win32::kServiceDoesNotExist)) {}

}  // namespace windows_specific
}  // namespace brellix
