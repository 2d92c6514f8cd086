/*
 * Tests the strict IPv4 text parser, the 16-bit byte swap and the checked close of a descriptor.
 * The parser takes exactly four decimal parts of one to three digits, each at most 255, and gives
 * no value for anything else. The close helper works through a pointer, so that it can set the
 * caller's variable to -1.
 */
#include "agentconfig/ipv4_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace brellix::network {
namespace {

TEST(Ipv4Text, StrictDottedAddresses) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> number;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", 0x0A000001},        {"10.1.2.3", 0x0A010203},
      {"0.0.0.0", 0x00000000},         {"255.255.255.255", 0xFFFFFFFF},
      {"192.168.001.010", 0xC0A8010A},  // leading zeros are decimal, never octal
      {"1.1.1.0255", std::nullopt},     // four digits in a part
      {"1234.1.1.1", std::nullopt},    {"256.1.1.1", std::nullopt},
      {"10.1.2.300", std::nullopt},  // never spills into the next octet
      {"1.2.3", std::nullopt},         {"10.1", std::nullopt},
      {"1.22.333", std::nullopt},      {"1..22.33", std::nullopt},
      {"1.2.3.4.5", std::nullopt},     {"12.34.56.", std::nullopt},
      {".12.34.56", std::nullopt},     {"1.2.3.4.", std::nullopt},
      {" 1.2.3.4", std::nullopt},      {"1.2.3.4 ", std::nullopt},
      {"1.2.3.-4", std::nullopt},      {"1.2.3.+4", std::nullopt},
      {"1.2.3.4/24", std::nullopt},    {"0x1.2.3.4", std::nullopt},
      {"a.b.c.d", std::nullopt},       {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ipv4StringToInt(c.text), c.number);
    EXPECT_EQ(isIPv4Address(c.text.c_str()), c.number.has_value());
  }
  EXPECT_FALSE(isIPv4Address(nullptr));
  EXPECT_TRUE(isIPv4Address("1.2.3.4\0x")) << "the C form ends at the zero byte";
}

TEST(ByteOrder, ByteSwap16ExchangesTheLowTwoBytes) {
  EXPECT_EQ(byteSwap16(0x1234), 0x3412);
  EXPECT_EQ(byteSwap16(0x00FF), 0xFF00);
  EXPECT_EQ(byteSwap16(0xABCD1234u), 0x3412) << "bits above 16 are ignored";
  // Swapping twice gives the value back: 0xBEEF becomes 0xEFBE and then 0xBEEF. As a static_assert
  // it also requires the function to stay constexpr.
  static_assert(byteSwap16(byteSwap16(0xBEEF)) == 0xBEEF);
}

TEST(CloseHandleChecked, ClosesAndClearsAValidDescriptor) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The number is copied because the helper overwrites fd, and the last check still needs it.
  const int number = fd;
  const platform::Status closed = closeHandleChecked(&fd);
  EXPECT_TRUE(closed.isOk()) << closed.toString();
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(::fcntl(number, F_GETFD), -1) << "the descriptor is really closed";
}

TEST(CloseHandleChecked, RejectsMissingOrInvalidDescriptorsAndKeepsTheVariable) {
  int invalid = -1;
  const platform::Status status = closeHandleChecked(&invalid);
  EXPECT_EQ(status.code(), platform::win32::kInvalidHandle);
  EXPECT_FALSE(status.message().empty());
  EXPECT_EQ(invalid, -1);
  // A null pointer gives the same code as a descriptor of -1, and must not be dereferenced.
  EXPECT_EQ(closeHandleChecked(nullptr).code(), platform::win32::kInvalidHandle);
}

TEST(CloseHandleChecked, AFailingCloseIsReportedAndTheNumberForgotten) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Closing first makes the helper's own close fail with EBADF, which must come back as
  // kInvalidHandle. No descriptor may be opened in between, or the number could be in use again.
  ASSERT_EQ(::close(fd), 0);
  int stale = fd;
  const platform::Status status = closeHandleChecked(&stale);
  EXPECT_FALSE(status.isOk());
  EXPECT_EQ(status.code(), platform::win32::kInvalidHandle) << status.toString();
  // The variable is cleared even after a failure, so the caller cannot close the same number again
  // once another open has received it.
  EXPECT_EQ(stale, -1);
}

}  // namespace
}  // namespace brellix::network
