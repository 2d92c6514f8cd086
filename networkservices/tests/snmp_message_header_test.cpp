/*
 * Checks the SNMPv3 header parser against captured messages on disk, and the conversion of engine
 * IDs between text and bytes. Each corpus file is loaded whole into a string, viewed as raw bytes
 * and given to the version check and then to the parser. The engine ID tests need no files.
 */
#include "networkservices/snmp_message_header.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brellix::snmp {
namespace {

// A file that cannot be opened yields an empty string, so callers must check for that before
// parsing.
std::string corpusFile(const std::string& name) {
  std::ifstream in(
      std::string(CORVANE_SOURCE_DIR) + "/networkservices/fuzz/corpus/snmp_trap/" + name,
      std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The pointer is borrowed from the string: it must outlive every use, and a temporary would leave
// it dangling.
const std::uint8_t* bytes(const std::string& text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

TEST(SnmpMessageHeader, ReadsTheUsmHeaderOfRealMessagesOnly) {
  struct Case {
    std::string file;
    bool isV3;
    bool hasHeader;
    std::string user;
    bool isEncrypted;
  };
  for (const Case& c : std::vector<Case>{
           {"v1_enterprise", false, false, "", false},
           {"v2c_all_types", false, false, "", false},
           {"v3_noauth", true, true, "authonly", false},
           {"v3_sha_aes", true, true, "shaaes", true},
           {"v3_md5_des", true, true, "md5des", true},
           {"v3_authnopriv", true, true, "authonly", false},
           {"v3_truncated_auth_parameters", true, false, "", false},
       }) {
    SCOPED_TRACE(c.file);
    const std::string data = corpusFile(c.file);
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(isSnmpV3Message(bytes(data), data.size()), c.isV3);
    const auto header = parseSnmpV3MessageHeader(bytes(data), data.size());
    ASSERT_EQ(header.has_value(), c.hasHeader);
    // A v3 message with a damaged header, such as the truncated case, passes the version check yet
    // has no fields to compare.
    if (!header) continue;
    EXPECT_EQ(header->userName, c.user);
    EXPECT_EQ(engineIdText(header->engineId), "0x8000A1B2C3D4E5F601");
    EXPECT_EQ(header->isEncrypted, c.isEncrypted);
    // Every shorter prefix is refused, never read past.
    for (std::size_t length = 0; length < data.size(); ++length) {
      const std::string prefix = data.substr(0, length);
      EXPECT_FALSE(parseSnmpV3MessageHeader(bytes(prefix), prefix.size())) << length;
    }
  }
}

TEST(SnmpMessageHeader, EngineIdTexts) {
  const std::vector<std::pair<std::string, std::string>> valid = {
      {"0x8000a1b2c3", "0x8000A1B2C3"},
      {"0X8000A1B2C3", "0x8000A1B2C3"},
      {"8000A1b2C3D4", "0x8000A1B2C3D4"},
  };
  for (const auto& [text, canonical] : valid) {
    SCOPED_TRACE(text);
    const auto engine = engineIdFromText(text);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engineIdText(*engine), canonical);
  }
  // Among the refused: a lone wildcard, no digits, an odd digit count (0x80001 has five), non-hex
  // digits, two bytes where five is the minimum, and 66 digits, which make 33 bytes against a
  // maximum of 32.
  for (const std::string& text : std::vector<std::string>{"*", "x", "0x", "0x80001", "0x8000zz0102",
                                                          "0x0102", "0x" + std::string(66, 'a')}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(engineIdFromText(text));
  }
}

}  // namespace
}  // namespace brellix::snmp
