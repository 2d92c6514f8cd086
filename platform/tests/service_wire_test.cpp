/*
 * Checks the framing of service messages both ways: takeFrame() must cut what encode() wrote off
 * the front of a byte buffer and give the same fields back, a ServiceConfig among them under a key
 * prefix. Handmade bytes cover frames it must refuse, and an optional field count bounds requests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/services/wire.h"

namespace platform::services::wire {
namespace {

TEST(ServiceWire, FramesRoundTripWhetherWholeOrInPieces) {
  Message message;
  message.set("op", "create");
  // The explicit length keeps the NUL and the three bytes after it, which a bare literal would
  // lose.
  message.set("text", std::string("line\nwith\0nul", 13));
  message.set("empty", "");
  ServiceConfig config;
  config.name = "Svc";
  config.imagePath = "/bin/true --flag";
  config.startType = kStartAutomatic;
  putConfig(message, config, "0.");
  const std::string frame = message.encode() + message.encode();

  std::string buffer;
  std::vector<Message> decoded;
  for (char c : frame) {
    buffer.push_back(c);
    // Until a frame is complete, this succeeds without a message; a complete frame leaves the
    // buffer, so the second one starts at its front.
    auto taken = takeFrame(buffer);
    ASSERT_TRUE(taken) << taken.status().toString();
    if (taken->has_value()) decoded.push_back(**taken);
  }
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(decoded[1].fields(), message.fields());
  auto back = getConfig(decoded[1], "0.");
  ASSERT_TRUE(back) << back.status().toString();
  EXPECT_EQ(back->imagePath, "/bin/true --flag");
  EXPECT_EQ(back->startType, kStartAutomatic);
  // The config's keys were stored under "0.", so reading without the prefix finds none.
  EXPECT_EQ(getConfig(decoded[1]).status().code(), win32::kInvalidData);
}

TEST(ServiceWire, MalformedFramesAreRejected) {
  // Little-endian, like a frame's lengths: the body's, then each key's and value's. Two fields of
  // 4 + 1 + 4 + 0 bytes make the 18 below.
  auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The first case is a length alone, refused before its body arrives. The others have as many
  // bytes as announced, and break inside: 6 is a key of 4 + 1 bytes, then one byte where a
  // four-byte length belongs.
  const std::vector<Case> cases = {
      {"frame over the limit", u32(kMaxFrameBytes + 1)},
      {"field longer than its frame", u32(8) + u32(100) + "abcd"},
      {"truncated field length", u32(6) + u32(1) + "k" + "x"},
      {"key without a value", u32(5) + u32(1) + "k"},
      {"key given twice", u32(18) + u32(1) + "k" + u32(0) + u32(1) + "k" + u32(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string buffer = c.bytes;
    auto taken = takeFrame(buffer);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.status().code(), win32::kInvalidData);
  }
}

TEST(ServiceWire, RequestsHoldAtMostTheirLargestFormsFields) {
  Message largest;
  for (std::size_t i = 0; i < kMaxRequestFields; ++i) largest.set(std::to_string(i), "");
  std::string buffer = largest.encode();
  auto taken = takeFrame(buffer, kMaxRequestFields);
  ASSERT_TRUE(taken) << taken.status().toString();
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ((*taken)->fields().size(), kMaxRequestFields);

  largest.set("one more", "");
  buffer = largest.encode();
  taken = takeFrame(buffer, kMaxRequestFields);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.status().code(), win32::kInvalidData);
  // Other malformed frames give the same code; the text shows that the count was the reason.
  EXPECT_NE(taken.status().message().find("fields"), std::string::npos)
      << taken.status().toString();
  // An answer (a long service list) is not bounded this way.
  EXPECT_TRUE(takeFrame(buffer));
}

TEST(ServiceWire, NumbersMustBeWholeDecimals) {
  Message message;
  // The largest 32-bit value; the next is one above it.
  message.set("good", "4294967295");
  message.set("big", "4294967296");
  message.set("sign", "-1");
  message.set("tail", "12x");
  EXPECT_EQ(message.getNumber("good"), 4294967295u);
  for (const char* key : {"big", "sign", "tail", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(message.getNumber(key));
  }
}

}  // namespace
}  // namespace platform::services::wire
