/*
 * Pins down the texts, codes and classes of the exceptions and the two error code formatters.
 * Expected texts are built from platform::win32ErrorText() instead of being written out, so the
 * tests fix how the parts are joined and not the wording of the system messages.
 */
#include "foundation/exceptions.h"

#include <gtest/gtest.h>

#include "platform/status.h"

namespace brellix {
namespace {

using windows_specific::ExceptionWin32ServiceDoesNotExist;
using windows_specific::ExceptionWin32ServiceExists;
using windows_specific::ExceptionWin32Wrapper;
using windows_specific::ExceptionWindows;

TEST(ExceptionWin32Wrapper, MessageIsContextSystemTextAndHexCode) {
  const std::string accessDenied = platform::win32ErrorText(5);
  // The expected texts below are joined by hand with blanks around the system text, which is the
  // right form only when that text is not empty.
  ASSERT_FALSE(accessDenied.empty());
  struct Case {
    std::string context;
    std::int32_t code;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"RegSetValueEx", 5, "RegSetValueEx " + accessDenied + " (0x5)"},
      {"", 5, accessDenied + " (0x5)"},
      {"RegOpenKeyExW", 2, "RegOpenKeyExW " + platform::win32ErrorText(2) + " (0x2)"},
      // No text for the number: only the context and the code.
      {"SomeCall", 12345, "SomeCall (0x3039)"},
      {"", 12345, "(0x3039)"},
      // A negative code shows its 32-bit pattern.
      {"X", -1, "X (0xffffffff)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context + " " + std::to_string(c.code));
    try {
      throw ExceptionWin32Wrapper(c.context, c.code);
    } catch (const ExceptionWindows& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
      const auto* wrapper = dynamic_cast<const ExceptionWin32Wrapper*>(&e);
      ASSERT_NE(wrapper, nullptr);
      // The code keeps its sign even where the message shows the bit pattern: -1 here, 0xffffffff
      // in the text.
      EXPECT_EQ(wrapper->getErrorCode(), c.code);
      EXPECT_EQ(wrapper->getContext(), c.context);
    }
  }
}

TEST(ExceptionWin32Wrapper, ServiceCodesArriveAsTheirOwnClassWithoutContext) {
  try {
    // A throw expression throws the class it names, so the handler for the derived class can run
    // only if the constructor itself throws that class for 1060 before the outer throw takes
    // place.
    throw ExceptionWin32Wrapper("OpenServiceW", 1060);
  } catch (const ExceptionWin32ServiceDoesNotExist& e) {
    EXPECT_EQ(e.getErrorCode(), 1060);
    const std::string what = e.what();
    EXPECT_EQ(what.find("OpenServiceW"), std::string::npos) << what;
    EXPECT_EQ(what, platform::win32ErrorText(1060) + " (0x424)");
  } catch (...) {
    // Without this handler another exception type would end the test with a general message
    // instead of naming the code that went astray.
    ADD_FAILURE() << "1060 did not arrive as ExceptionWin32ServiceDoesNotExist";
  }

  try {
    throw ExceptionWin32Wrapper(1073);
  } catch (const ExceptionWin32ServiceExists& e) {
    EXPECT_EQ(e.getErrorCode(), 1073);
    EXPECT_EQ(std::string(e.what()), platform::win32ErrorText(1073) + " (0x431)");
  } catch (...) {
    ADD_FAILURE() << "1073 did not arrive as ExceptionWin32ServiceExists";
  }

  // Both are still wrappers for catchers that do not care.
  EXPECT_THROW(throw ExceptionWin32Wrapper("x", 1073), ExceptionWin32Wrapper);
}

TEST(Exceptions, MisuseClassesCarryTheirTexts) {
  EXPECT_STREQ(exceptions::ExceptionInvalidArgument().what(), "");
  EXPECT_STREQ(exceptions::ExceptionIllegalState("key exists").what(), "key exists");
  EXPECT_STREQ(exceptions::ExceptionUnsupportedOperation().what(), "Unsupported operation");
  // Without arguments the text is empty, not "(0x0)", although the code reads as 0.
  EXPECT_STREQ(ExceptionWin32Wrapper().what(), "");
  EXPECT_EQ(ExceptionWin32Wrapper().getErrorCode(), 0);
  ExceptionWin32Wrapper original("ctx", 5);
  ExceptionWin32Wrapper copy(original);
  EXPECT_STREQ(copy.what(), original.what());
}

TEST(ErrorCodeToString, SystemTextOrDecimalNumber) {
  EXPECT_EQ(errorCodeToString(2), platform::win32ErrorText(2));
  EXPECT_NE(errorCodeToString(2).back(), ' ');
  EXPECT_EQ(errorCodeToString(12345), "12345");
  // The fallback number is decimal and signed, unlike the hexadecimal one in the wrapper's
  // message, so all 32 bits set reads as -1.
  EXPECT_EQ(errorCodeToString(0xFFFFFFFFu), "-1");
  EXPECT_EQ(errorCodeToWideString(12345), L"12345");
  // Comparing lengths works because the text is expected to be ASCII, where each UTF-8 byte
  // becomes one wide character.
  EXPECT_EQ(errorCodeToWideString(5).size(), platform::win32ErrorText(5).size());
}

}  // namespace
}  // namespace brellix
