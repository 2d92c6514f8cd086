/*
 * Checks that a Status built from an errno carries a Win32 code and the caller's context, that a
 * Result holds either a value or such a status, and that only known codes have a text.
 */
#include "platform/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace platform {
namespace {

TEST(Status, ErrnoMapsToWin32NumberAndKeepsContext) {
  struct Case {
    int err;
    // Several errno values may share a code, as ENOSPC and EFBIG do; one without a mapping, like
    // 12345, becomes kInternalError.
    std::uint32_t code;
  } cases[] = {{ENOENT, win32::kFileNotFound}, {EACCES, win32::kAccessDenied},
               {EROFS, win32::kAccessDenied},  {EEXIST, win32::kAlreadyExists},
               {ENOSPC, win32::kDiskFull},     {EFBIG, win32::kDiskFull},
               {12345, win32::kInternalError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Status s = Status::fromErrno(c.err, "open /x/y");
    EXPECT_FALSE(s.isOk());
    EXPECT_EQ(s.code(), c.code);
    // A match at position 0 means the message begins with the context, before the system's own
    // text.
    EXPECT_EQ(s.message().rfind("open /x/y: ", 0), 0u) << s.message();
  }
  // One number in a tool's line: the code.
  EXPECT_EQ(Status::fromErrno(ENOENT, "open /x/y").toString(),
            "open /x/y: No such file or directory (code 2)");
}

TEST(Status, ResultCarriesValueOrStatus) {
  // Value and Status both convert implicitly, so a function can return either.
  Result<int> good = 7;
  ASSERT_TRUE(good.isOk());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Status::error(win32::kMoreData, "buffer of 4 bytes for 9");
  ASSERT_FALSE(bad.isOk());
  EXPECT_EQ(bad.status().code(), win32::kMoreData);
  EXPECT_EQ(bad.status().toString(), "buffer of 4 bytes for 9 (code 234)");
}

TEST(Status, KnownNumbersHaveTextsUnknownHaveNone) {
  EXPECT_FALSE(win32ErrorText(win32::kFileNotFound).empty());
  EXPECT_FALSE(win32ErrorText(win32::kServiceExists).empty());
  EXPECT_TRUE(win32ErrorText(4242424).empty());
}

}  // namespace
}  // namespace platform
