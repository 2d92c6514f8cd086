/*
 * Tests importing and exporting registry text files against real hives in a temporary directory.
 * Text is turned into bytes by bytesOf() or utf16File(), imported into a Store's two hives, and
 * checked through keys opened afresh or through the bytes of an export. The failure tests look at
 * two things together: the message must begin with the line at fault, and the hives must be as
 * they were before the import. Line numbers in the tables are counted by hand from the text, so
 * editing a shared prefix means recounting them.
 */
#include "platform/registry/reg_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/registry/encoding.h"
#include "testsupport/temp_dir.h"

namespace platform::registry {
namespace {

// Built from the source directory, so the fixtures are found whatever directory the tests run in.
const std::filesystem::path kData =
    std::filesystem::path(CORVANE_SOURCE_DIR) / "platform/tests/data";

// Opened as binary so that line ends and byte order marks arrive unchanged. A file that cannot be
// opened gives an empty vector.
std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes one byte per char without converting, so a test can hold text that is not valid UTF-8.
std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> utf16File(std::string_view text) {
  // FF FE is the byte order mark of little-endian UTF-16.
  std::vector<std::uint8_t> bytes = {0xFF, 0xFE};
  std::vector<std::uint8_t> body = utf16ToBytes(utf8ToUtf16(text));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// One registry directory with both hives open.
class Store {
 public:
  explicit Store(const std::filesystem::path& dir) {
    targets.machine = *Hive::openMachine(dir);
    targets.currentUser = *Hive::openCurrentUser(dir);
  }
  // Opens the path for reading, by way of the hive that belongs to the root. A failure is recorded
  // and an unopened Key returned, whose calls then fail with a status.
  Key open(Root root, std::string_view path) {
    auto& hive = root == Root::LocalMachine ? targets.machine : targets.currentUser;
    auto key = hive->rootKey(Access::Read)->openSubkey(path, Access::Read);
    EXPECT_TRUE(key) << key.status().toString();
    return key ? *key : Key();
  }
  Result<std::vector<std::uint8_t>> exportProduct(RegFormat format = RegFormat::Version5) {
    return exportRegData(open(Root::LocalMachine, "Software\\brellix\\Corvane"), format);
  }
  ImportTargets targets;
};

// The order of the members matters: store_ is built from root_'s path, and is destroyed before it.
class RegFile : public ::testing::Test {
 protected:
  testsupport::TempRoot root_;
  Store store_{root_.path() / "registry"};
};

TEST_F(RegFile, FixtureWithEverySyntaxImportsAndExportsEquivalentContent) {
  auto summary = importRegFile(kData / "every_syntax.reg", store_.targets);
  ASSERT_TRUE(summary) << summary.status().toString();
  EXPECT_EQ(summary->keysDeleted, 1u);  // the missing key's deletion is no error and no count
  EXPECT_EQ(summary->valuesDeleted, 1u);

  // Opened in another case than the one used elsewhere, since key names match regardless of case.
  Key product = store_.open(Root::LocalMachine, "software\\BRELLIX\\corvane");
  struct Case {
    const char* name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  // The quad's eight bytes all differ, so a wrong byte order would show. 0x12345 stands for a type
  // without a name, and StringAsHex is a string whose line break has to survive.
  const std::vector<Case> cases = {
      {"", kTypeSz, encodeString("default text")},
      {"Plain", kTypeSz, encodeString("C:\\Program Files\\Corvane \"quoted\"")},
      {"Unicode", kTypeSz, encodeString("Grüße ✓ 𝄞")},
      {"Number", kTypeDword, encodeDword(0xabcd)},
      {"Short", kTypeDword, encodeDword(1)},
      {"Binary", kTypeBinary, {0, 1, 2, 0xff}},
      {"Empty", kTypeBinary, {}},
      {"Expand", kTypeExpandSz, encodeString("%SystemRoot%\\x")},
      {"Multi", kTypeMultiSz, encodeMultiString({"a", "b"})},
      {"Quad", kTypeQword, encodeQword(0x0102030405060708ULL)},
      {"Custom", 0x12345, {1, 2, 3}},
      {"None", kTypeNone, {}},
      {"StringAsHex", kTypeSz, {'A', 0, '\r', 0, '\n', 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = product.getValue(c.name);
    ASSERT_TRUE(value) << value.status().toString();
    EXPECT_EQ(value->type, c.type);
    EXPECT_EQ(value->data, c.data);
  }
  EXPECT_EQ(product.getValue("Gone").status().code(), win32::kFileNotFound);
  EXPECT_EQ(product.openSubkey("Old", Access::Read).status().code(), win32::kFileNotFound);
  // The same path under the current user's root lives in the other hive, so one file has to reach
  // both.
  EXPECT_EQ(
      decodeString(
          store_.open(Root::CurrentUser, "Software\\brellix\\Corvane").getValue("user")->data),
      "mine");

  auto exported = store_.exportProduct();
  ASSERT_TRUE(exported) << exported.status().toString();
  // Comparing bytes also pins what a reader of values would not notice: order, line breaks and
  // number formatting.
  EXPECT_EQ(*exported, readFile(kData / "every_syntax.expected.reg"));

  // The export imports into an empty store and exports again to the same bytes.
  testsupport::TempDir other;
  Store second(other.path());
  auto again = importRegData(*exported, second.targets);
  ASSERT_TRUE(again) << again.status().toString();
  auto reexported = second.exportProduct();
  ASSERT_TRUE(reexported);
  EXPECT_EQ(*reexported, *exported);
}

// In this format hex(2) and hex(7) hold 8-bit text rather than UTF-16. The list 61,00,62,00,00 is
// "a", "b" and the closing NUL, and c3,a4 is "ä" in UTF-8. The store still keeps UTF-16, so both
// directions convert.
TEST_F(RegFile, Regedit4HoldsStringDataAsEightBitText) {
  // The "e" is spelled \x65 because a plain e after \xdf would be taken as one more hex digit of
  // that escape.
  const std::string file =
      "REGEDIT4\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Old]\r\n"
      "\"Path\"=hex(2):25,57,49,4e,25,5c,c3,a4,00\r\n"
      "\"List\"=hex(7):61,00,62,00,00\r\n"
      "\"Text\"=\"Gr\xfc\xdf\x65\"\r\n";  // Windows-1252, not UTF-8
  auto summary = importRegData(bytesOf(file), store_.targets);
  ASSERT_TRUE(summary) << summary.status().toString();
  Key key = store_.open(Root::LocalMachine, "Software\\Old");
  EXPECT_EQ(key.getValue("Path")->data, encodeString("%WIN%\\ä"));
  EXPECT_EQ(decodeMultiString(key.getValue("List")->data), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(decodeString(key.getValue("Text")->data), "Grüße");

  auto exported = exportRegData(key, RegFormat::Regedit4);
  ASSERT_TRUE(exported) << exported.status().toString();
  // The quoted text came in as Windows-1252 but goes out as UTF-8, so this is not simply the input
  // again.
  const std::string expected =
      "REGEDIT4\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Old]\r\n"
      "\"Path\"=hex(2):25,57,49,4e,25,5c,c3,a4,00\r\n"
      "\"List\"=hex(7):61,00,62,00,00\r\n"
      "\"Text\"=\"Grüße\"\r\n\r\n";
  EXPECT_EQ(std::string(exported->begin(), exported->end()), expected);

  // Data that REGEDIT4 cannot hold is refused rather than written wrongly.
  Key writable = *key.openSubkey("", Access::Write);
  // The store takes any bytes, but three bytes are not a whole number of UTF-16 units, so no text
  // can be made from them.
  ASSERT_TRUE(writable.setValue("Odd", kTypeSz, std::vector<std::uint8_t>{'a', 0, 'b'}));
  EXPECT_EQ(exportRegData(key, RegFormat::Regedit4).status().code(), win32::kInvalidData);
}

TEST_F(RegFile, SyntaxErrorsNameTheirLineAndChangeNothing) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t line;
  };
  const std::string head =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n";
  const std::vector<Case> cases = {
      {"no header", "[HKEY_LOCAL_MACHINE\\A]\r\n", 1},
      {"empty file", "", 1},
      {"unknown root", head + "[HKEY_USERS\\x]\r\n", 4},
      {"unclosed key", head + "[HKEY_LOCAL_MACHINE\\B\r\n", 4},
      {"root deletion", head + "[-HKEY_LOCAL_MACHINE]\r\n", 4},
      {"unclosed quote", head + "\"a\"=\"text\r\n", 4},
      {"bad escape", head + "\"a\"=\"C:\\x\"\r\n", 4},
      {"text after string", head + "\"a\"=\"x\" y\r\n", 4},
      {"missing equals", head + "\"a\" \"x\"\r\n", 4},
      {"long dword", head + "\"a\"=dword:123456789\r\n", 4},
      {"bad dword", head + "\"a\"=dword:xyz\r\n", 4},
      {"bad hex byte", head + "\"a\"=hex:01,0g\r\n", 4},
      {"three-digit hex byte", head + "\"a\"=hex:100\r\n", 4},
      {"bad hex type", head + "\"a\"=hex(zz):01\r\n", 4},
      {"unknown data", head + "\"a\"=text\r\n", 4},
      {"stray text", head + "garbage\r\n", 4},
      {"value before key", "REGEDIT4\r\n\"a\"=dword:1\r\n", 2},
      {"value after deletion", head + "[-HKEY_LOCAL_MACHINE\\B]\r\n\"a\"=dword:1\r\n", 5},
      {"continued past end", head + "\"a\"=hex:01,\\", 4},
      {"error after continuation", head + "\"a\"=hex:01,\\\r\n  02\r\n\"b\"=dword:z\r\n", 6},
      // A name with a line break could never be exported again.
      {"carriage return in a key name", head + "[HKEY_LOCAL_MACHINE\\B\rC]\r\n", 4},
      {"carriage return in a value name", head + "\"a\rb\"=dword:1\r\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each text runs in both encodings, as the line number must not depend on how the file was
    // decoded.
    for (bool utf16 : {false, true}) {
      auto bytes = utf16 ? utf16File(c.text) : bytesOf(c.text);
      auto result = importRegData(bytes, store_.targets);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.status().code(), win32::kInvalidData) << result.status().toString();
      // rfind with start 0 can match at the beginning alone, so this asks whether the message
      // starts with the line number.
      EXPECT_EQ(result.status().message().rfind("line " + std::to_string(c.line) + ": ", 0), 0u)
          << result.status().message();
    }
  }
  // Many of the cases hold a valid key before the error, and not even that one may have been
  // created.
  auto top = store_.targets.machine->rootKey(Access::Read)->info();
  EXPECT_EQ(top->subkeyCount, 0u) << "a failed import created keys";

  // FE FF marks big-endian UTF-16, which is refused as invalid data.
  std::vector<std::uint8_t> bigEndian = {0xFE, 0xFF, 0, 'R'};
  EXPECT_EQ(importRegData(bigEndian, store_.targets).status().code(), win32::kInvalidData);
}

TEST_F(RegFile, RestrictedImportRefusesOtherKeysAsAWhole) {
  ImportOptions options;
  options.allowedKey = "HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane";
  const std::string inside =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\syslog]\r\n"
      "\"PORT_UDP\"=dword:00000202\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRELLIX\\CORVANE]\r\n"
      "\"x\"=dword:1\r\n";
  struct Case {
    const char* what;
    std::string extra;
    std::size_t line;
  };
  // The sibling shows that whole path components are compared, not leading characters. The
  // deletion above would take the allowed key with it.
  const std::vector<Case> refused = {
      {"another key", "\r\n[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"y\"=dword:1\r\n", 9},
      {"a sibling with the same prefix",
       "\r\n[HKEY_LOCAL_MACHINE\\Software\\brellix\\CorvaneX]\r\n", 9},
      {"a deletion above", "\r\n[-HKEY_LOCAL_MACHINE\\Software\\brellix]\r\n", 9},
      {"the other root", "\r\n[HKEY_CURRENT_USER\\Software\\brellix\\Corvane]\r\n", 9},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    auto result = importRegData(bytesOf(inside + c.extra), store_.targets, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.status().code(), win32::kAccessDenied);
    EXPECT_EQ(result.status().message().rfind("line " + std::to_string(c.line) + ": ", 0), 0u)
        << result.status().message();
    // The permitted keys come before the refused one, and still nothing of them may remain.
    EXPECT_EQ(store_.targets.machine->rootKey(Access::Read)->info()->subkeyCount, 0u);
  }
  auto accepted = importRegData(bytesOf(inside), store_.targets, options);
  ASSERT_TRUE(accepted) << accepted.status().toString();
  // Digits after dword: are hexadecimal, so 00000202 is 0x202, or 514.
  EXPECT_EQ(decodeDword(store_.open(Root::LocalMachine, "Software\\brellix\\Corvane\\syslog")
                            .getValue("port_udp")
                            ->data),
            0x202u);
}

TEST_F(RegFile, KeysDeletedFirstGoOnlyWithASuccessfulImport) {
  const std::string seed =
      "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\P\\Old]\r\n\"a\"=dword:1\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\P\\Kept]\r\n\"b\"=dword:2\r\n";
  ASSERT_TRUE(importRegData(bytesOf(seed), store_.targets));
  ImportOptions options;
  // These paths carry no root name. Missing does not exist, which must not make the import fail.
  options.deleteFirst = {"Software\\P\\Old", "Software\\P\\Missing"};

  // The bad dword comes after a valid key line, so the import fails although its first part is
  // sound.
  auto broken = importRegData(bytesOf("REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\P\\New]\r\n"
                                      "\"c\"=dword:zz\r\n"),
                              store_.targets, options);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(store_.open(Root::LocalMachine, "Software\\P\\Old").getValue("a"))
      << "a failed import deleted a key";

  auto done = importRegData(
      bytesOf("REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\P\\Old\\New]\r\n\"c\"=dword:3\r\n"),
      store_.targets, options);
  ASSERT_TRUE(done) << done.status().toString();
  // The file creates Old again as the parent of New. The key therefore opens, but without its
  // former value, which shows that the deletion ran before the file was applied.
  EXPECT_FALSE(store_.open(Root::LocalMachine, "Software\\P\\Old").getValue("a"));
  EXPECT_EQ(
      decodeDword(store_.open(Root::LocalMachine, "Software\\P\\Old\\New").getValue("c")->data),
      3u);
  EXPECT_EQ(decodeDword(store_.open(Root::LocalMachine, "Software\\P\\Kept").getValue("b")->data),
            2u);
}

TEST_F(RegFile, FailureWhileApplyingRollsBackBothHives) {
  // A value name too long for the store passes the parser and fails while applying.
  const std::string file =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_CURRENT_USER\\Software\\U]\r\n\"a\"=dword:1\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\M]\r\n\"a\"=dword:1\r\n\"" +
      std::string(16384, 'n') + "\"=dword:1\r\n";
  auto result = importRegData(bytesOf(file), store_.targets);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.status().code(), win32::kInvalidParameter);
  EXPECT_EQ(result.status().message().rfind("line 7: ", 0), 0u) << result.status().message();
  EXPECT_EQ(store_.targets.machine->rootKey(Access::Read)->info()->subkeyCount, 0u);
  EXPECT_EQ(store_.targets.currentUser->rootKey(Access::Read)->info()->subkeyCount, 0u);

  ImportTargets machineOnly{store_.targets.machine, nullptr};
  auto noUser = importRegData(bytesOf(file), machineOnly);
  EXPECT_EQ(noUser.status().code(), win32::kInvalidParameter);
  EXPECT_EQ(noUser.status().message().rfind("line 3: ", 0), 0u) << noUser.status().message();
}

TEST_F(RegFile, ExportFileReplacesTargetAndNamesMissingFolder) {
  ASSERT_TRUE(importRegFile(kData / "every_syntax.reg", store_.targets));
  Key product = store_.open(Root::LocalMachine, "Software\\brellix\\Corvane");
  std::filesystem::path out = root_.path() / "out.reg";
  // The temporary stream closes at the end of this statement, so the old content is on disk before
  // the export replaces it.
  std::ofstream(out) << "old";
  ASSERT_TRUE(exportRegFile(product, out));
  EXPECT_EQ(readFile(out), readFile(kData / "every_syntax.expected.reg"));
  Status missing = exportRegFile(product, root_.path() / "no" / "such" / "x.reg");
  EXPECT_EQ(missing.code(), win32::kFileNotFound);
  EXPECT_NE(missing.message().find("no/such"), std::string::npos) << missing.message();
  EXPECT_EQ(importRegFile(root_.path() / "absent.reg", store_.targets).status().code(),
            win32::kFileNotFound);
}

}  // namespace
}  // namespace platform::registry
