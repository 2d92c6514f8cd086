#include "platform/services/service_types.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/visible_text.h"

namespace platform::services {
namespace {

// The text a quoted service text stands for, read as a Windows command line reads a quoted
// argument; nothing when its quotes end before its last byte (words after them would pass for
// the manager's).
std::optional<std::string> unquoted(const std::string& quoted) {
  if (quoted.size() < 2 || quoted.front() != '"') return std::nullopt;
  std::string text;
  std::size_t backslashes = 0;
  for (std::size_t i = 1; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      text.append(backslashes / 2, '\\');
      if (backslashes % 2 == 0) return i + 1 == quoted.size() ? std::optional(text) : std::nullopt;
      text += '"';
    } else {
      text.append(backslashes, '\\');
      text += c;
    }
    backslashes = 0;
  }
  return std::nullopt;
}

// A service's words stand in quotes that nothing in them can end early, read back as they were
// sent, with the backslashes of a registry path as they are; its control bytes are left to the
// line that shows them, which escapes them once.
TEST(QuotedServiceText, NothingInTheTextEndsItsQuotesAndPathsKeepTheirBackslashes) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"Running", R"("Running")"},
      {R"(HKLM\Software\brellix\Corvane)", R"("HKLM\Software\brellix\Corvane")"},
      {R"(refused" -- mark it as root)", R"("refused\" -- mark it as root")"},
      {R"(ends in \)", R"("ends in \\")"},
      {R"(a\" b)", R"("a\\\" b")"},
      {R"(\\")", R"("\\\\\"")"},
      {"\x1b[2J\\x1B", "\"\x1b[2J\\x1B\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(escapeControlBytes(c.text));
    const std::string quoted = quotedServiceText(c.text);
    EXPECT_EQ(quoted, c.quoted);
    EXPECT_EQ(unquoted(quoted), std::optional(c.text));
    // Shown once: the escape of a control byte cannot be told from the text's own "\x1B".
    EXPECT_EQ(unquoted(unescapeControlBytes(escapeControlBytes(quoted))), std::optional(c.text));
  }
}

// Blanks padded out to the end of a screen line would put what follows at the start of the next,
// as if it were a line of its own: each run of them is shown as one space.
TEST(QuotedServiceText, EachRunOfBlanksIsOneSpace) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"ok" + std::string(70, ' ') + "Warning: x", R"("ok Warning: x")"},
      {"a\t\t \tb", R"("a b")"},
      {"  both ends  ", R"(" both ends ")"},
      {"one space stays", R"("one space stays")"},
      {"path\\  \"q\"", R"("path\ \"q\"")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(escapeControlBytes(c.text));
    EXPECT_EQ(quotedServiceText(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace platform::services
