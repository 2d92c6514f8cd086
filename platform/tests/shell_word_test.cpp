#include "platform/shell_word.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/visible_text.h"
#include "testsupport/pasted_word.h"

namespace platform {
namespace {

// Names as a shell word: ls's shell-escape form, but '\'' for a quote, the invisible and
// bidirectional characters escaped too, and "\x" never in the word. Each word, given to bash
// as root would paste it, is the name, and runs nothing.
TEST(ShellWord, AShellQuotedNameIsOneWordThatStandsForItself) {
  struct Case {
    std::string name;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain-name_1.2,3+4%5@host:6", "plain-name_1.2,3+4%5@host:6"},
      {"/var/lib/corvane/eventlog-kept/65534/x.unreadable",
       "/var/lib/corvane/eventlog-kept/65534/x.unreadable"},
      {"", "''"},
      {"x$(id>&2)y", "'x$(id>&2)y'"},
      {"a;id;b", "'a;id;b'"},
      {"`id`", "'`id`'"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"''", "\\'\\'"},
      {"new\nline", "'new'$'\\n''line'"},
      {"tab\t", "'tab'$'\\t'"},
      {"esc\x1b]0;t\x07", "'esc'$'\\033'']0;t'$'\\a'"},
      {"\x9b"
       "2J",
       "$'\\233''2J'"},
      {"rlo\xe2\x80\xae"
       "txt.exe",
       "'rlo'$'\\342\\200\\256''txt.exe'"},
      {"zero\xe2\x80\x8bwidth", "'zero'$'\\342\\200\\213''width'"},
      // A joiner, a variation selector and a blank other than U+0020 would leave it bare.
      {"zw\xe2\x80\x8dj", "'zw'$'\\342\\200\\215''j'"},
      {"vs\xef\xb8\x8f", "'vs'$'\\357\\270\\217'"},
      {"nb\xc2\xa0sp", "'nb'$'\\302\\240''sp'"},
      {"\xe3\x80\x80", "$'\\343\\200\\200'"},
      {"\xff", "$'\\377'"},
      {"back\\slash", "'back\\slash'"},
      {"back\\x41", "'back'$'\\\\''x41'"},
      {"end\\", "'end\\'"},
      {"\xc3\xa4\xe2\x82\xac", "\xc3\xa4\xe2\x82\xac"},
      {"#hash", "'#hash'"},
      {"a#b", "a#b"},
      {"~root", "'~root'"},
      {"x~", "x~"},
      {"a=b", "'a=b'"},
      {"{a,b}", "'{a,b}'"},
      {"*?[a]", "'*?[a]'"},
      {"a!b", "'a!b'"},
      {"a\"b", "'a\"b'"},
      {"-rf", "-rf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(escapeControlBytes(c.name));
    EXPECT_EQ(shellQuoted(c.name), c.quoted);
    // In a line that is escaped again (a text log's), the word stays as it is.
    EXPECT_EQ(escapeControlBytes(c.quoted), c.quoted);
    EXPECT_EQ(testsupport::pasteWord(c.quoted).single(), c.name);
  }
}

}  // namespace
}  // namespace platform
