/*
 * Exercises the CRegistry wrapper, whose calls return 1 or 0 and leave an error code and text
 * behind for the caller to fetch. Tests store raw typed bytes through a key opened in the fixture,
 * read them back through the wrapper, and look closely at what happens to output arguments when a
 * call fails. Writers are checked the other way round, by opening the store directly. The last
 * test imports a .reg file and compares the wrapper with the node model on the same values.
 */
#include "foundation/registry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/exceptions.h"
#include "foundation/paths.h"
#include "foundation/registry_key.h"
#include "platform/registry/encoding.h"
#include "platform/registry/reg_file.h"
#include "testsupport/temp_dir.h"

namespace {

namespace store = platform::registry;
using platform::win32::kFileNotFound;
using platform::win32::kInvalidData;
using platform::win32::kMoreData;

constexpr const char* kKey = "Software\\brellix\\Corvane";

class CRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brellix::paths::resetCorvaneRoot();
    // Readers and writers expect the key to exist already, so the fixture creates it and keeps it
    // open for put().
    auto key = brellix::registryStore()->createKey(store::Root::LocalMachine, kKey);
    ASSERT_TRUE(key) << key.status().toString();
    key_ = *key;
  }
  void TearDown() override { brellix::paths::resetCorvaneRoot(); }

  void put(const std::string& name, std::uint32_t type, const std::vector<std::uint8_t>& data) {
    // ASSERT_TRUE returns from put() alone; after a failed store the calling test is marked as
    // failed but goes on.
    ASSERT_TRUE(key_.setValue(name, type, data));
  }

  testsupport::TempRoot root_;
  store::Key key_;
  CRegistry registry_;
};

TEST_F(CRegistryTest, PlatformFactsAndMachineNames) {
  EXPECT_EQ(registry_.Is64Bit(), 1);
  EXPECT_EQ(registry_.IsNt4(), 0);
  EXPECT_EQ(registry_.IsLocal(), 1);
  std::string name = registry_.GetMachineName();
  // Guards the checks that follow: there must be something after the two leading backslashes.
  ASSERT_GT(name.size(), 2u);
  EXPECT_EQ(name.substr(0, 2), "\\\\");
  // No lower-case letter may appear, so the machine name is expected in capitals.
  EXPECT_EQ(name.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << name;
  EXPECT_EQ(std::string(registry_.GetFullyQualifiedMachineName()).substr(0, 2), "\\\\");
  EXPECT_STREQ(registry_.GetConfiguredLocalName(), "");
}

TEST_F(CRegistryTest, NumberReaders) {
  put("sz1", store::kTypeSz, store::encodeString("1"));
  put("two", store::kTypeDword, store::encodeDword(2));
  put("one", store::kTypeDword, store::encodeDword(1));
  put("big", store::kTypeDword, store::encodeDword(70000));
  put("bin4", store::kTypeBinary, {1, 0, 0, 0});
  put("bin6", store::kTypeBinary, {1, 2, 3, 4, 5, 6});
  put("short", store::kTypeDword, {1, 2});
  put("text", store::kTypeSz, store::encodeString("12345678"));

  struct Bool {
    const char* name;
    int ok;
    int out;
  };
  // The first four bytes are read as a number and just 1 counts as true, so 2 gives 0. The text
  // "1" is stored as 31 00 00 00, which is 0x31 = 49, and therefore succeeds with 0. When the call
  // fails, the caller's 7 stays.
  for (const Bool& c : std::vector<Bool>{{"sz1", 1, 0},
                                         {"two", 1, 0},
                                         {"one", 1, 1},
                                         {"bin4", 1, 1},
                                         {"missing", 0, 7},
                                         {"bin6", 0, 7}}) {
    SCOPED_TRACE(c.name);
    int out = 7;
    EXPECT_EQ(registry_.GetBoolValue(kKey, c.name, out), c.ok) << registry_.GetLastErrorText();
    EXPECT_EQ(out, c.out);
  }

  struct Dword {
    const char* name;
    int ok;
    std::uint32_t out;
    std::uint32_t code;
  };
  // A result over four bytes is reported as more data whatever its type: "12345678" takes 9 * 2 =
  // 18 bytes. The text "1" fits in four bytes but is refused as invalid because of its type,
  // unlike in the bool reader. Binary data of exactly four bytes is accepted, and a two-byte DWORD
  // is invalid.
  for (const Dword& c : std::vector<Dword>{{"big", 1, 70000, 0},
                                           {"bin4", 1, 1, 0},
                                           {"missing", 0, 99, kFileNotFound},
                                           {"bin6", 0, 99, kMoreData},
                                           {"short", 0, 99, kInvalidData},
                                           {"text", 0, 99, kMoreData},
                                           {"sz1", 0, 99, kInvalidData}}) {
    SCOPED_TRACE(c.name);
    std::uint32_t out = 99;
    EXPECT_EQ(registry_.GetDwordValue(kKey, c.name, out), c.ok);
    EXPECT_EQ(out, c.out) << "the caller's default survives a failure";
    EXPECT_EQ(registry_.GetLastErrorCode(), c.code);
    // The error text has to follow the code, and a successful call clears what an earlier failure
    // left.
    EXPECT_EQ(registry_.GetLastErrorText(), c.code ? brellix::errorCodeToString(c.code) : "");
  }

  const store::Key& key = key_;
  std::uint16_t word = 9;
  EXPECT_EQ(registry_.GetWordValue(key, "big", word), 1);
  // The value is cut to its low 16 bits without an error: 70000 - 65536 = 4464.
  EXPECT_EQ(word, 4464);
  EXPECT_EQ(registry_.GetWordValue(key, "missing", word), 0);
  // Unlike the bool and DWORD readers, this one overwrites the caller's value with 0 on failure.
  EXPECT_EQ(word, 0);
}

TEST_F(CRegistryTest, StringReaders) {
  put("text", store::kTypeSz, store::encodeString("nineteen characters"));  // 20 bytes narrow
  put("unterminated", store::kTypeSz, {'a', 0, 'b', 0});
  put("umlaut", store::kTypeExpandSz, store::encodeString("%X%\\Grüße"));
  put("dword", store::kTypeDword, store::encodeDword(0x41));
  put("multi", store::kTypeMultiSz, store::encodeMultiString({"a", "bc"}));

  char small[16];
  // Filling the buffer with 'x' makes sure that a terminating zero found later was written by the
  // call.
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(registry_.GetStringValue(kKey, "text", small, sizeof small), 0);
  // On failure the buffer form leaves an empty string, not a truncated one.
  EXPECT_STREQ(small, "");
  EXPECT_EQ(registry_.GetLastErrorCode(), kMoreData);
  std::string whole = "kept";
  EXPECT_EQ(registry_.GetStringValue(key_, "text", whole), 1);
  EXPECT_EQ(whole, "nineteen characters");
  EXPECT_EQ(registry_.GetStringValue(key_, "missing", whole), 0);
  // The std::string form behaves differently on failure: the earlier content is kept.
  EXPECT_EQ(whole, "nineteen characters");

  char buffer[64];
  struct Case {
    const char* name;
    std::uint32_t size;
    int ok;
    std::string text;
  };
  // Sizes count bytes of the narrow text with its zero: 19 characters fit exactly in 20, and "ab"
  // needs 3. Expandable text is not expanded here. The DWORD 0x41 is stored as 41 00 00 00, which
  // reads as the letter A and a terminator. A multi-string ends for a C string at its first zero.
  const std::vector<Case> cases = {
      {"text", 20, 1, "nineteen characters"},
      {"unterminated", 3, 1, "ab"},  // always terminated
      {"unterminated", 2, 0, ""},    // no room for the terminating NUL
      {"umlaut", 64, 1, "%X%\\Grüße"},
      {"dword", 64, 1, "A"},  // any type is copied as it is
      {"multi", 64, 1, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.size));
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(registry_.GetStringValue(kKey, c.name, buffer, c.size), c.ok);
    EXPECT_EQ(std::string(buffer), c.text);
  }

  // The size goes in as the capacity and comes out as the length used, so it has to be set again
  // before the next call.
  std::uint32_t size = sizeof buffer;
  EXPECT_EQ(registry_.GetMultiStringValue(kKey, "multi", buffer, size), 1);
  // Six bytes: a, zero, b, c, zero and the closing zero. The length is given explicitly because
  // the text holds zeros inside.
  EXPECT_EQ(std::string(buffer, size), std::string("a\0bc\0\0", 6));
  size = sizeof buffer;
  EXPECT_EQ(registry_.GetMultiStringValue(kKey, "text", buffer, size), 0);
  EXPECT_STREQ(registry_.GetLastErrorText(),
               "Retrieved value is not of REG_MULTI_SZ type but instead of type 1.");
}

TEST_F(CRegistryTest, BinaryReaders) {
  put("bin", store::kTypeBinary, {1, 2, 3});
  put("sz", store::kTypeSz, store::encodeString("x"));
  std::uint8_t buffer[4] = {};
  std::uint32_t size = sizeof buffer;
  EXPECT_EQ(registry_.GetBinaryValue(kKey, "bin", buffer, size), 1);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(buffer[2], 3);
  size = sizeof buffer;
  EXPECT_EQ(registry_.GetBinaryValue(kKey, "sz", buffer, size), 0);
  // A value of the wrong type also sets the size to 0, so a caller that ignores the result sees no
  // bytes.
  EXPECT_EQ(size, 0u);
  // This overload takes the capacity by value. Two bytes are too few for the stored three, and the
  // call returns 0 with more data as the error.
  EXPECT_EQ(registry_.GetBinaryValue(key_, "bin", buffer, 2), 0u);
  EXPECT_EQ(registry_.GetLastErrorCode(), kMoreData);
}

TEST_F(CRegistryTest, WritersNeedTheKeyAndRoundTrip) {
  // Writers do not create the key they write to; a separate CreateKey call has to come first.
  EXPECT_EQ(registry_.SetDwordValue("Software\\Missing", "v", 1), 0);
  EXPECT_EQ(registry_.GetLastErrorCode(), kFileNotFound);
  EXPECT_EQ(registry_.KeyExists("Software\\Missing"), 0);
  // Parents are created along the way. Doing it again in another case succeeds too, in contrast to
  // createNode in the node model, which throws for an existing key.
  EXPECT_EQ(registry_.CreateKey("Software\\Missing\\Deep"), 1);
  EXPECT_EQ(registry_.CreateKey("software\\missing\\deep"), 1);
  EXPECT_EQ(registry_.KeyExists("SOFTWARE\\MISSING"), 1);

  const char* key = "Software\\Missing\\Deep";
  // 5 is stored as 0, as the check below shows: like the reader, the writer takes just 1 as true.
  EXPECT_EQ(registry_.SetBoolValue(key, "flag", 5), 1);
  EXPECT_EQ(registry_.SetDwordValue(key, "n", 0xFFFFFFFF), 1);
  EXPECT_EQ(registry_.SetStringValue(key, "s", "Grüße"), 1);
  EXPECT_EQ(registry_.SetStringValue(key, "e", "%SystemRoot%", store::kTypeExpandSz), 1);
  // The length of 5 is passed because the text holds zeros inside: a, zero, b, zero and the
  // closing zero.
  EXPECT_EQ(registry_.SetMultiStringValue(key, "m", "a\0b\0\0", 5), 1);
  const std::uint8_t bytes[] = {9, 8};
  EXPECT_EQ(registry_.SetBinaryValue(key, "b", bytes, 2), 1);

  // Reads back through the store instead of the wrapper, so that matching mistakes in its writers
  // and readers cannot hide each other.
  auto stored =
      brellix::registryStore()->openKey(store::Root::LocalMachine, key, store::Access::Read);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->getValue("flag")->data, store::encodeDword(0));
  EXPECT_EQ(stored->getValue("s")->data, store::encodeString("Grüße"));
  EXPECT_EQ(stored->getValue("e")->type, store::kTypeExpandSz);
  EXPECT_EQ(stored->getValue("m")->data, store::encodeMultiString({"a", "b"}));
  EXPECT_EQ(stored->getValue("b")->data, (std::vector<std::uint8_t>{9, 8}));

  EXPECT_EQ(registry_.DeleteValue(key, "s"), 1);
  // Deleting a value that is already gone is a failure, not a quiet success.
  EXPECT_EQ(registry_.DeleteValue(key, "s"), 0);
  EXPECT_EQ(registry_.GetLastErrorCode(), kFileNotFound);
  EXPECT_EQ(registry_.DeleteKeyTree(""), 0) << "the root is never deleted";
}

TEST_F(CRegistryTest, CountAndDeleteLargeTree) {
  auto tree = brellix::registryStore()->createKey(store::Root::LocalMachine, "Software\\Tree");
  // Groups the creation of 600 subkeys with one child each, 1200 keys in all, in a single write
  // transaction. The function stops at the first failure and returns its status, which the
  // assertion then sees.
  ASSERT_TRUE(tree->hive()->transaction(store::Hive::TransactionMode::Write, [&] {
    for (int i = 0; i < 600; ++i) {
      auto sub = tree->createSubkey("Sub" + std::to_string(i) + "\\Level3");
      if (!sub) return sub.status();
    }
    return platform::Status::ok();
  }));
  // The count stops at 512 although 600 subkeys exist, so this result means "at least 512".
  EXPECT_EQ(registry_.CountSubKeys("Software\\Tree"), 512u);
  EXPECT_EQ(registry_.CountSubKeys("Software\\Tree\\Sub7"), 1u);
  // A count that reaches the end leaves "no more items" as the last error even though it
  // succeeded, so the code alone does not tell failure here.
  EXPECT_EQ(registry_.GetLastErrorCode(), platform::win32::kNoMoreItems);
  EXPECT_EQ(registry_.CountSubKeys("Software\\Nope"), 0u);
  // Subkeys come sorted as text, so Sub10 follows Sub1 and precedes Sub2; the limit of 3 cuts the
  // list after it.
  EXPECT_EQ(registry_.EnumSubKeys("Software\\Tree", 3, 0),
            (std::vector<std::string>{"Sub0", "Sub1", "Sub10"}));

  // Unlike deleteNode in the node model, this removes a key together with everything below it.
  EXPECT_EQ(registry_.DeleteKeyTree("Software\\Tree"), 1) << registry_.GetLastErrorText();
  EXPECT_EQ(registry_.KeyExists("Software\\Tree"), 0);
  EXPECT_EQ(registry_.DeleteKeyTree("Software\\Tree"), 0);
  EXPECT_EQ(registry_.GetLastErrorCode(), kFileNotFound);
}

TEST_F(CRegistryTest, ValueEnumerationsFilterByTypeNameAndSize) {
  // The order of these calls matters: the lists expected below follow the order in which the
  // values were stored, with mem_1 between the two disk values, and are not sorted as subkeys are.
  put("Disk_C", store::kTypeDword, store::encodeDword(1));
  put("mem_1", store::kTypeDword, store::encodeDword(2));
  put("disk_text", store::kTypeSz, store::encodeString("t"));
  put("Disk_D", store::kTypeDword, store::encodeDword(3));
  // Text of 4096 characters is too long for the enumeration, which leaves the value out and still
  // returns the others.
  put("toolong", store::kTypeSz, store::encodeString(std::string(4096, 'x')));
  put("ex", store::kTypeExpandSz, store::encodeString("%PATH%"));

  using Numbers = std::vector<std::pair<std::string, std::uint32_t>>;
  // A limit of 0 still yields one entry.
  EXPECT_EQ(registry_.EnumDwordValues(kKey, 0, ""), (Numbers{{"Disk_C", 1}}));
  // The pattern ignores case, so DISK* finds Disk_C and Disk_D. disk_text matches by name but is
  // dropped because it holds text.
  EXPECT_EQ(registry_.EnumDwordValues(kKey, 64, "DISK*"), (Numbers{{"Disk_C", 1}, {"Disk_D", 3}}));
  EXPECT_EQ(registry_.EnumDwordValues(kKey, 64, ""),
            (Numbers{{"Disk_C", 1}, {"mem_1", 2}, {"Disk_D", 3}}));
  using Texts = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(registry_.EnumStringValues(kKey, 64, ""),
            (Texts{{"disk_text", "t"}, {"ex", "%PATH%"}}));
  EXPECT_EQ(registry_.EnumStringValues("Software\\Nope", 64, "").size(), 0u);
}

TEST_F(CRegistryTest, ViewFlagAndReadOnlyAccessAreAccepted) {
  put("v", store::kTypeSz, store::encodeString("x"));
  char buffer[8];
  // The 64-bit and 32-bit view flags are both accepted and lead to the same stored value; the
  // views are not kept apart.
  EXPECT_EQ(
      registry_.GetStringValue(kKey, "v", buffer, sizeof buffer, brellix::registry_access::kView64),
      1);
  EXPECT_EQ(
      registry_.GetStringValue(kKey, "v", buffer, sizeof buffer, brellix::registry_access::kView32),
      1);
  EXPECT_EQ(registry_.EnumSubKeys("Software", 10, brellix::registry_access::kView64),
            std::vector<std::string>{"brellix"});
}

// The node model and the wrapper read the same values from an imported .reg file.
TEST_F(CRegistryTest, NodeModelAndWrapperAgreeOnImportedFile) {
  // The importer is given the same machine hive that the wrapper and the node model read, so both
  // see the imported values without reopening anything.
  store::ImportTargets targets;
  targets.machine = *brellix::registryStore()->hive(store::Root::LocalMachine);
  targets.currentUser = *brellix::registryStore()->hive(store::Root::CurrentUser);
  auto imported = store::importRegFile(
      std::filesystem::path(CORVANE_SOURCE_DIR) / "platform/tests/data/every_syntax.reg", targets);
  ASSERT_TRUE(imported) << imported.status().toString();

  auto node = brellix::RegistryKey().getNode("SOFTWARE\\brellix\\corvane");
  for (const char* name : {"Plain", "Unicode", ""}) {
    SCOPED_TRACE(name);
    std::string viaWrapper;
    // The std::string reader takes an open key and not a path, and read access is enough for it.
    auto key =
        brellix::registryStore()->openKey(store::Root::LocalMachine, kKey, store::Access::Read);
    ASSERT_EQ(registry_.GetStringValue(*key, name, viaWrapper), 1);
    EXPECT_EQ(boost::get<brellix::StringData>(node->getValue(name)).getText().toStdString(),
              viaWrapper);
  }
  std::uint32_t number = 0;
  ASSERT_EQ(registry_.GetDwordValue(kKey, "Number", number), 1);
  EXPECT_EQ(number, 0xabcdu);
  EXPECT_EQ(boost::get<brellix::LongData>(node->getValue("number")).getValue(), 0xabcd);
  std::uint8_t bytes[8];
  std::uint32_t size = sizeof bytes;
  ASSERT_EQ(registry_.GetBinaryValue(kKey, "Binary", bytes, size), 1);
  // size has been reduced to the number of bytes copied, so the unused rest of the array stays out
  // of the comparison.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + size),
            boost::get<brellix::BinaryData>(node->getValue("Binary")).getBytes());
  char multi[32];
  std::uint32_t multiSize = sizeof multi;
  ASSERT_EQ(registry_.GetMultiStringValue(kKey, "Multi", multi, multiSize), 1);
  // The same multi-string in its two forms: the wrapper keeps the zeros, 5 bytes here, while the
  // node model joins the parts as "a;b".
  EXPECT_EQ(std::string(multi, multiSize), std::string("a\0b\0\0", 5));
  EXPECT_EQ(boost::get<brellix::StringData>(node->getValue("Multi")).getText(), "a;b");
  std::uint32_t port = 0;
  ASSERT_EQ(registry_.GetDwordValue("software\\BRELLIX\\Corvane\\Syslog", "port_udp", port), 1);
  // The wrapper returns the number unsigned and the node model signed, so one side is cast before
  // they are compared.
  EXPECT_EQ(
      static_cast<std::int32_t>(port),
      boost::get<brellix::LongData>(node->getNode("SYSLOG")->getValue("Port_Udp")).getValue());
  EXPECT_EQ(registry_.EnumSubKeys(kKey, 10, 0), std::vector<std::string>{"syslog"});
  EXPECT_EQ(node->getNodeNames(), QStringList{"syslog"});
}

}  // namespace
