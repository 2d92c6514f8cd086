/*
 * Tests the registry store: names, values, errors, transactions, file permissions, and use by
 * several threads, processes and users at once. Most tests share a fixture with a Registry on a
 * temporary directory. For a second process the program starts itself again with a role in its
 * environment, and that role runs before main and exits. For a second user the tests fork and drop
 * root's rights, then open a new Registry there, so that files are opened with that user's rights.
 * Those tests are skipped or shortened when not run as root.
 */
#include "platform/registry/registry.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/encoding.h"
#include "testsupport/as_other_user.h"
#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace platform::registry {
namespace {

// If this variable is set, the process runs the named role instead of the tests.
constexpr const char* kChildRoleVar = "CORVANE_REGISTRY_TEST_ROLE";
constexpr const char* kCounterKey = "Software\\brellix\\Corvane\\Notify";
// Both the child's number of raises and the value at which the reading test stops.
constexpr int kCounterRaises = 1000;

constexpr const char* kPairKey = "Software\\Open\\Pair";
constexpr std::uint32_t kPairRaises = 300;
// Runs through seven sizes from 0 to 18000 bytes: i = 5 gives 15000 and i = 7 gives 0 again.
// Writer and reader both compute it from i, so the reader can tell which commit a blob belongs to.
std::size_t pairBlobSize(std::uint32_t i) { return (i % 7) * 3000; }

// Roles of this program when a test re-runs it as a second process.
int runChildRole(const std::string& role, const std::string& dir) {
  Registry registry(dir);
  if (role == "raise-counter") {
    auto key = registry.createKey(Root::LocalMachine, kCounterKey);
    if (!key) {
      // The parent test prints this error output if the child's exit code is not 0.
      std::cerr << key.status().toString() << "\n";
      return 1;
    }
    for (int i = 1; i <= kCounterRaises; ++i) {
      // Read-modify-write in one transaction, so raises never get lost either.
      Status s = key->hive()->transaction(Hive::TransactionMode::Write, [&]() -> Status {
        // A value that is missing or cannot be decoded counts as 0, so the first raise stores 1.
        std::uint32_t current = 0;
        if (auto v = key->getValue("trigger")) current = decodeDword(v->data).value_or(0);
        return key->setValue("trigger", kTypeDword, encodeDword(current + 1));
      });
      if (!s) {
        std::cerr << s.toString() << "\n";
        return 1;
      }
    }
    return 0;
  }
  if (role == "raise-pair") {
    auto key = registry.createKey(Root::LocalMachine, kPairKey);
    if (!key) {
      std::cerr << key.status().toString() << "\n";
      return 1;
    }
    for (std::uint32_t i = 1; i <= kPairRaises; ++i) {
      // Each commit changes pages at both ends of the store and a blob of varying size.
      Status s = key->hive()->transaction(Hive::TransactionMode::Write, [&]() -> Status {
        // "a" is written first and "b" last with the same number, so a reader that caught half a
        // commit would find them different.
        if (Status a = key->setValue("a", kTypeDword, encodeDword(i)); !a) return a;
        std::vector<std::uint8_t> blob(pairBlobSize(i), static_cast<std::uint8_t>(i));
        if (Status b = key->setValue("blob", kTypeBinary, blob); !b) return b;
        return key->setValue("b", kTypeDword, encodeDword(i));
      });
      if (!s) {
        std::cerr << s.toString() << "\n";
        return 1;
      }
    }
    return 0;
  }
  // Exit code 2 sets a misspelled role apart from a role that failed, which gives 1.
  std::cerr << "unknown role " << role << "\n";
  return 2;
}

// Runs before main when this program was started in a child role.
const bool kChildRoleHandled = [] {
  // Without the variable this is the normal test run, and initialization simply goes on.
  const char* role = std::getenv(kChildRoleVar);
  if (role == nullptr) return false;
  const char* dir = std::getenv("CORVANE_REGISTRY_TEST_DIR");
  // Exits from within the initializer, so the test runner does not start in the child. The key
  // names and counts the roles use are constexpr and thus already set at this point.
  std::exit(runChildRole(role, dir ? dir : ""));
}();

class RegistryStore : public ::testing::Test {
 protected:
  std::filesystem::path storeDir() const { return root_.path() / "registry"; }

  // What nobody gets opening `subpath` of the machine root for reading. Needs root.
  Status machineStatusAsNobody(std::string_view subpath) {
    const std::string answer = testsupport::runAsNobody([&] {
      // A Registry made here opens its files as nobody; using registry_ would bring along what
      // root has already opened.
      auto key = Registry(storeDir()).openKey(Root::LocalMachine, subpath, Access::Read);
      // Only text comes back from the other user, so a status travels as its code, a line break
      // and the message, with "0" for success.
      return key ? std::string("0\n")
                 : std::to_string(key.status().code()) + "\n" + key.status().message();
    });
    // An answer without a line break is not in that form, so it is passed on as an internal error
    // with the text as its message.
    const std::size_t newline = answer.find('\n');
    if (newline == std::string::npos) return Status::error(win32::kInternalError, answer);
    const auto code = static_cast<std::uint32_t>(std::stoul(answer.substr(0, newline)));
    return code == 0 ? Status::ok() : Status::error(code, answer.substr(newline + 1));
  }

  Key machineRoot(Access access = Access::Write) {
    auto hive = registry_.hive(Root::LocalMachine);
    EXPECT_TRUE(hive) << hive.status().toString();
    auto key = (*hive)->rootKey(access);
    EXPECT_TRUE(key) << key.status().toString();
    return *key;
  }

  // Creates the key with its parents, or opens the one that exists; several tests call it again to
  // get at an existing key.
  Key create(std::string_view path) {
    auto key = machineRoot().createSubkey(path);
    EXPECT_TRUE(key) << key.status().toString();
    return *key;
  }

  // Declared before registry_, whose initializer takes its path from here.
  testsupport::TempRoot root_;
  Registry registry_{storeDir()};
};

TEST_F(RegistryStore, NamesMatchInAnyCaseAndKeepTheirCase) {
  Key syslog = create("Software\\brellix\\Corvane\\syslog");
  ASSERT_TRUE(syslog.setValue("PORT_UDP", kTypeDword, encodeDword(514)));

  auto other =
      registry_.openKey(Root::LocalMachine, "SOFTWARE\\Brellix\\corvane\\Syslog", Access::Read);
  ASSERT_TRUE(other) << other.status().toString();
  // Paths are reported in the case in which the keys were created, not the one used to open them.
  EXPECT_EQ(other->path(), "Software\\brellix\\Corvane\\syslog");
  EXPECT_EQ(other->fullPath(), "HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\syslog");
  auto value = other->getValue("port_udp");
  ASSERT_TRUE(value) << value.status().toString();
  EXPECT_EQ(value->name, "PORT_UDP");
  EXPECT_EQ(decodeDword(value->data), 514u);

  // Creating in another case finds the existing key; setting in another case replaces the value.
  bool created = true;
  // created starts as true, so the check below proves that the call itself set it to false.
  auto again =
      machineRoot().createSubkey("software\\BRELLIX\\corvane\\SYSLOG", Access::Write, &created);
  ASSERT_TRUE(again);
  EXPECT_FALSE(created);
  ASSERT_TRUE(again->setValue("Port_Udp", kTypeDword, encodeDword(1514)));
  auto names = create("Software\\brellix\\Corvane").subkeyNames();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"syslog"});
  auto values = syslog.values();
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 1u);
  // New data replaces the old, but the name keeps its first spelling: PORT_UDP, not Port_Udp.
  EXPECT_EQ((*values)[0].name, "PORT_UDP");
  EXPECT_EQ(decodeDword((*values)[0].data), 1514u);

  // Letters beyond ASCII fold too.
  create("Software\\Grüße");
  // Folding maps one letter to one letter. Ü matches ü, but ß stays as it is and does not become
  // SS, so this is a different name while GRÜßE is the same one.
  EXPECT_TRUE(
      registry_.openKey(Root::LocalMachine, "software\\GRÜSSE", Access::Read).status().code() ==
      win32::kFileNotFound);
  EXPECT_TRUE(registry_.openKey(Root::LocalMachine, "software\\GRÜßE", Access::Read));
}

TEST_F(RegistryStore, SubkeysEnumerateAlphabeticallyValuesInCreationOrder) {
  Key key = create("Software\\Order");
  // Created out of order, so that a listing in creation order would fail the comparison below.
  for (const char* name : {"beta", "Alpha", "gamma", "ALPHA2", "a_b", "ab"}) {
    ASSERT_TRUE(key.createSubkey(name));
  }
  for (const char* name : {"zeta", "Eta", "alpha", ""}) {
    ASSERT_TRUE(key.setValue(name, kTypeSz, encodeString(name)));
  }
  // Replacing a value keeps its position.
  ASSERT_TRUE(key.setValue("ETA", kTypeDword, encodeDword(7)));

  // Upper-case comparison, as the programs' Windows origin orders them: "_" sorts after letters.
  const std::vector<std::string> expectedKeys = {"ab", "Alpha", "ALPHA2", "a_b", "beta", "gamma"};
  // In upper case the first four compare as AB, ALPHA, ALPHA2, A_B: "_" is 0x5F and "L" is 0x4C,
  // so a_b follows both alphas.
  auto names = key.subkeyNames();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, expectedKeys);
  for (std::uint32_t i = 0; i < expectedKeys.size(); ++i) {
    auto name = key.subkeyAt(i);
    ASSERT_TRUE(name) << name.status().toString();
    EXPECT_EQ(*name, expectedKeys[i]);
  }
  // Six subkeys have the indexes 0 to 5; the first index past the end gives this code, which tells
  // a caller's loop to stop.
  EXPECT_EQ(key.subkeyAt(6).status().code(), win32::kNoMoreItems);

  // The second entry is still spelled Eta, although ETA was the name used to replace it.
  const std::vector<std::string> expectedValues = {"zeta", "Eta", "alpha", ""};
  for (std::uint32_t i = 0; i < expectedValues.size(); ++i) {
    auto value = key.valueAt(i);
    ASSERT_TRUE(value) << value.status().toString();
    EXPECT_EQ(value->name, expectedValues[i]);
  }
  EXPECT_EQ(key.valueAt(4).status().code(), win32::kNoMoreItems);
  EXPECT_EQ(key.getValue("eta")->type, kTypeDword);

  auto info = key.info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->subkeyCount, 6u);
  EXPECT_EQ(info->valueCount, 4u);
  // Name lengths are counted in characters without a terminator: ALPHA2 has 6, and the longest
  // value name, alpha, has 5.
  EXPECT_EQ(info->maxSubkeyNameLength, 6u);
  EXPECT_EQ(info->maxValueNameLength, 5u);
  EXPECT_EQ(info->maxValueDataSize, 12u);  // "alpha" and its NUL in UTF-16
}

TEST_F(RegistryStore, ValuesKeepAnyTypeAndExactBytes) {
  Key key = create("Software\\Types");
  struct Case {
    std::string name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  // The string entries without a terminator or with an odd number of bytes must come back as they
  // are; the store does not repair data to suit its type. The type itself may be any 32-bit
  // number, up to 0xFFFFFFFF.
  const std::vector<Case> cases = {
      {"", kTypeSz, encodeString("default")},
      {"sz", kTypeSz, encodeString("abc")},
      {"unterminated", kTypeSz, {'a', 0, 'b', 0}},
      {"odd", kTypeSz, {'a', 0, 'b'}},
      {"expand", kTypeExpandSz, encodeString("%SystemRoot%\\x")},
      {"binary", kTypeBinary, {0, 1, 2, 255}},
      {"empty", kTypeBinary, {}},
      {"dword", kTypeDword, encodeDword(0xFFFFFFFF)},
      {"qword", kTypeQword, encodeQword(0x0102030405060708ULL)},
      {"multi", kTypeMultiSz, encodeMultiString({"a", "b"})},
      {"none", kTypeNone, {9}},
      {"custom", 0xFFFFFFFFu, {1, 2, 3}},
      {"big", 0x12345u, std::vector<std::uint8_t>(100000, 0x5A)},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(key.setValue(c.name, c.type, c.data)) << c.name;
  }
  // Read back through a key opened separately, after all the values have been written.
  Key reader = *registry_.openKey(Root::LocalMachine, "software\\types", Access::Read);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = reader.getValue(c.name);
    ASSERT_TRUE(value) << value.status().toString();
    EXPECT_EQ(value->type, c.type);
    EXPECT_EQ(value->data, c.data);
  }
  // Three letters and the terminator at two bytes each.
  EXPECT_EQ(encodeString("abc").size(), 8u);
  // Decoding accepts a string whose terminator is missing.
  EXPECT_EQ(decodeString(reader.getValue("unterminated")->data), "ab");
  EXPECT_EQ(decodeMultiString(reader.getValue("multi")->data),
            (std::vector<std::string>{"a", "b"}));
  // a, NUL, b, NUL and the closing NUL are 5 units, or 10 bytes.
  EXPECT_EQ(encodeMultiString({"a", "b"}).size(), 10u);
}

TEST_F(RegistryStore, ErrorsCarryTheWin32Numbers) {
  Key key = create("Software\\Errors\\Child");
  Key parent = *registry_.openKey(Root::LocalMachine, "Software\\Errors", Access::Write);
  Key reader = *registry_.openKey(Root::LocalMachine, "Software\\Errors", Access::Read);
  // This key object outlives the key it stands for, and its later calls must report that the key
  // was deleted.
  Key deleted = create("Software\\Errors\\Gone");
  ASSERT_TRUE(parent.deleteTree("Gone"));

  struct Case {
    const char* what;
    Status status;
    std::uint32_t code;
    // The default, an empty text, is found in any message, so cases that leave it out check the
    // code alone.
    std::string mentions = "";  // a part of the message that explains the failure
  };
  // The calls run while the list is built, in the order written; the loop further down just
  // compares the saved statuses.
  std::vector<Case> cases = {
      {"open missing key",
       registry_.openKey(Root::LocalMachine, "Software\\Nope", Access::Read).status(),
       win32::kFileNotFound},
      {"read missing value", key.getValue("nope").status(), win32::kFileNotFound},
      {"delete missing value", key.deleteValue("nope"), win32::kFileNotFound},
      {"delete missing key", parent.deleteSubkey("Nope"), win32::kFileNotFound},
      {"write through a key opened for reading", reader.setValue("x", kTypeDword, encodeDword(1)),
       win32::kAccessDenied},
      {"create below a key opened for reading", reader.createSubkey("x").status(),
       win32::kAccessDenied},
      {"delete a key that has subkeys", machineRoot().deleteSubkey("Software\\Errors"),
       win32::kAccessDenied},
      {"read from a deleted key", deleted.getValue("x").status(), win32::kKeyDeleted},
      {"write to a deleted key", deleted.setValue("x", kTypeDword, encodeDword(1)),
       win32::kKeyDeleted},
      {"create below a deleted key", deleted.createSubkey("x").status(), win32::kKeyDeleted},
      {"key name too long", parent.createSubkey(std::string(256, 'k')).status(),
       win32::kInvalidParameter},
      {"name not UTF-8", parent.createSubkey("bad\xff").status(), win32::kInvalidParameter},
      {"key not open", Key().getValue("x").status(), win32::kInvalidHandle},
  };
  if (::geteuid() == 0) {
    // A store file the reader may not open is denied to it, not missing.
    EXPECT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    // The directory above is open to everyone, so the refusal comes from this one file. Without
    // read permission for others, nobody must get "access denied" and not "not found".
    EXPECT_EQ(::chmod((storeDir() / "machine-readers.db").c_str(), 0600), 0);
    cases.push_back({"read a store file only its owner may open",
                     machineStatusAsNobody("Software\\Errors"), win32::kAccessDenied,
                     std::strerror(EACCES)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.status.code(), c.code) << c.status.toString();
    EXPECT_FALSE(c.status.message().empty());
    EXPECT_NE(c.status.message().find(c.mentions), std::string::npos) << c.status.toString();
  }
  // 255 characters are still allowed, while the 256 in the list above were refused.
  EXPECT_TRUE(parent.createSubkey(std::string(255, 'k')));
  // The message gives the full path with its root, so that a user can see which key was meant.
  EXPECT_NE(registry_.openKey(Root::LocalMachine, "Software\\Nope", Access::Read)
                .status()
                .message()
                .find("HKEY_LOCAL_MACHINE\\Software\\Nope"),
            std::string::npos);
}

TEST_F(RegistryStore, DeleteTreeRemovesDeepTreeInOneStep) {
  Key top = create("Software\\Tree");
  // One transaction around the loop makes 600 keys a single commit; the first status that is not
  // ok leaves the loop and undoes them.
  ASSERT_TRUE(top.hive()->transaction(Hive::TransactionMode::Write, [&]() -> Status {
    for (int i = 0; i < 600; ++i) {
      std::string path = "Level1\\Sub" + std::to_string(i);
      // True for 0, 100 and so on up to 500, so six of the keys get another level and the tree is
      // not uniformly deep.
      if (i % 100 == 0) path += "\\Level3";
      auto key = top.createSubkey(path);
      if (!key) return key.status();
      if (Status s = key->setValue("n", kTypeDword, encodeDword(i)); !s) return s;
    }
    return Status::ok();
  }));
  // Counts direct children, Sub0 to Sub599; the Level3 keys below them do not add to it.
  EXPECT_EQ(top.openSubkey("Level1", Access::Read)->info()->subkeyCount, 600u);

  ASSERT_TRUE(machineRoot().deleteTree("software\\tree\\level1"));
  EXPECT_EQ(top.openSubkey("Level1", Access::Read).status().code(), win32::kFileNotFound);
  EXPECT_EQ(top.info()->subkeyCount, 0u);

  // An empty path clears the key but keeps it.
  ASSERT_TRUE(top.createSubkey("a\\b"));
  ASSERT_TRUE(top.setValue("v", kTypeDword, encodeDword(1)));
  ASSERT_TRUE(top.deleteTree(""));
  auto info = top.info();
  ASSERT_TRUE(info) << info.status().toString();
  EXPECT_EQ(info->subkeyCount, 0u);
  EXPECT_EQ(info->valueCount, 0u);
}

TEST_F(RegistryStore, FailedTransactionChangesNothing) {
  Key key = create("Software\\Txn");
  Status s = key.hive()->transaction(Hive::TransactionMode::Write, [&]() -> Status {
    if (Status w = key.setValue("a", kTypeDword, encodeDword(1)); !w) return w;
    if (auto c = key.createSubkey("child"); !c) return c.status();
    // Both writes have succeeded by now. Returning an error is what makes the transaction take
    // them back.
    return Status::error(win32::kInvalidData, "line 3: bad data");
  });
  // The caller receives the very status the function returned, not a general one about the failed
  // transaction.
  EXPECT_EQ(s.code(), win32::kInvalidData);
  EXPECT_EQ(key.getValue("a").status().code(), win32::kFileNotFound);
  EXPECT_EQ(key.info()->subkeyCount, 0u);
}

TEST_F(RegistryStore, StoreSurvivesReopenAndSecondHandle) {
  ASSERT_TRUE(create("Software\\Keep").setValue("v", kTypeSz, encodeString("kept")));
  // A second hive on the same directory, opened while the first is still in use, must see what was
  // written through the first.
  auto other = Hive::openMachine(storeDir());
  ASSERT_TRUE(other) << other.status().toString();
  auto key = (*other)->rootKey(Access::Read)->openSubkey("software\\keep", Access::Read);
  ASSERT_TRUE(key);
  EXPECT_EQ(decodeString(key->getValue("V")->data), "kept");
  // The files hold the machine hive and the folder for users' hives.
  EXPECT_TRUE(std::filesystem::exists(storeDir() / "machine.db"));
  struct stat st {};
  ASSERT_EQ(::stat((storeDir() / "users").c_str(), &st), 0);
  // The mask 07777 takes in the sticky and set-id bits as well. With 0755 just the owner can add
  // folders here.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(RegistryStore, FreshRootIsCreatedOnFirstUse) {
  Registry fresh(root_.path() / "not" / "yet" / "registry");
  auto key = fresh.createKey(Root::LocalMachine, "Software\\x");
  ASSERT_TRUE(key) << key.status().toString();
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "not" / "yet" / "registry" / "machine.db"));
}

TEST_F(RegistryStore, CurrentUserHiveIsSeparateAndProvisionable) {
  auto user = registry_.createKey(Root::CurrentUser, "Software\\brellix\\Corvane");
  ASSERT_TRUE(user) << user.status().toString();
  ASSERT_TRUE(user->setValue("who", kTypeSz, encodeString("me")));
  // The same path under the machine root must not exist, as the two roots do not share keys.
  EXPECT_EQ(registry_.openKey(Root::LocalMachine, "Software\\brellix\\Corvane", Access::Read)
                .status()
                .code(),
            win32::kFileNotFound);
  EXPECT_EQ(user->fullPath(), "HKEY_CURRENT_USER\\Software\\brellix\\Corvane");

  // Provisioning another user's hive hands the files to that user.
  auto other = Hive::openUser(storeDir(), 65534);
  ASSERT_TRUE(other) << other.status().toString();
  ASSERT_TRUE((*other)->rootKey(Access::Write)->createSubkey("Software\\x"));
  struct stat st {};
  ASSERT_EQ(::stat((storeDir() / "users" / "65534" / "user.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  // The file belongs to the user it was made for, and no one but that user has permission bits on
  // it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((storeDir() / "users" / "65534").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

// The folders below "users" whose names start with `prefix`.
std::vector<std::string> entriesStartingWith(const std::filesystem::path& dir,
                                             const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // True if the name begins with the prefix, as rfind may only match at position 0.
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

TEST(RegistryStoreFiles, ReadingTheMachineRootCreatesNothingUntilTheFirstWrite) {
  testsupport::TempDir dir;
  // Not even the parent directory exists, so whatever a read creates would be noticed.
  const std::filesystem::path store = dir.path() / "root" / "registry";
  Registry registry(store);
  auto missing = registry.openKey(Root::LocalMachine, "Software", Access::Read);
  EXPECT_EQ(missing.status().code(), win32::kFileNotFound) << missing.status().toString();
  auto hive = registry.hive(Root::LocalMachine);
  ASSERT_TRUE(hive) << hive.status().toString();
  // The hive can be obtained and counts as writable before there is a file behind it.
  EXPECT_TRUE((*hive)->isWritable());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "root")) << "a read created the store";
  ASSERT_TRUE(registry.createKey(Root::LocalMachine, "Software"));
  EXPECT_TRUE(std::filesystem::exists(store / "machine.db"));
  EXPECT_TRUE(std::filesystem::exists(store / "users"));
  // A new Registry object finds the key, so it is on disk and not just known to the first one.
  EXPECT_TRUE(Registry(store).openKey(Root::LocalMachine, "Software", Access::Read));
}

TEST_F(RegistryStore, NoUserCreatesAnotherUsersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  ASSERT_TRUE(registry_.createKey(Root::LocalMachine, "Software"));  // makes the store
  // Lets nobody pass through the temporary directory. Otherwise the refusals below could come from
  // here and would say nothing about the store's own folders.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const auto users = storeDir() / "users";

  const std::string planted = testsupport::runAsNobody([&] {
    // Folders here are named by user id, so this one would be root's.
    return ::mkdir((users / "0").c_str(), 0700) == 0 ? std::string("planted")
                                                     : std::string(std::strerror(errno));
  });
  EXPECT_EQ(planted, std::strerror(EACCES));

  // Without its folder a user reads an empty root and may not write; root makes the folder.
  const auto writeOwnValue = [&] {
    // Opens its own Registry because it runs as nobody, and files must be opened with that user's
    // rights.
    auto key = Registry(storeDir()).createKey(Root::CurrentUser, "Software\\x");
    if (!key) return key.status().toString();
    auto set = key->setValue("v", kTypeDword, encodeDword(7));
    return set ? std::string("written") : set.toString();
  };
  // Code 5 is the Win32 number for access denied.
  EXPECT_NE(testsupport::runAsNobody(writeOwnValue).find("(code 5)"), std::string::npos);
  // Run as root, this creates nobody's folder; the same function that was refused before then
  // succeeds.
  ASSERT_TRUE(Hive::openUser(storeDir(), testsupport::kNobodyUid));
  EXPECT_EQ(testsupport::runAsNobody(writeOwnValue), "written");
}

TEST_F(RegistryStore, ProtectedSubtreeIsReadByItsGroupOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  constexpr gid_t kReaders = 60010;
  const std::string secret = "auth-secret-4711";
  ASSERT_TRUE(create("Software\\Vendor\\Product\\users\\demo")
                  .setValue("AuthPassword", kTypeSz, encodeString(secret)));
  ASSERT_TRUE(create("Software\\Vendor\\Open").setValue("Shown", kTypeSz, encodeString("yes")));
  ASSERT_TRUE(registry_.protectSubtree("Software\\Vendor\\Product", kReaders));
  // Protecting the same subtree again is not an error, even when it is spelled in another case.
  ASSERT_TRUE(registry_.protectSubtree("software\\vendor\\product", kReaders)) << "again";
  // Another subtree is refused with 87, invalid parameter, once one is protected.
  EXPECT_EQ(registry_.protectSubtree("Software\\Vendor\\Other", kReaders).code(), 87u);
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);

  struct stat st {};
  // The database itself is for its owner alone, while the readers' copy next to it can also be
  // read by the group.
  ASSERT_EQ(::stat((storeDir() / "protected.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_gid, kReaders);
  ASSERT_EQ(::stat((storeDir() / "protected-readers.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, kReaders);
  EXPECT_EQ(protectedReadersGroup(storeDir()), kReaders);
  // The moved value is gone from every file that everyone may read.
  std::string utf16;
  // Strings are stored as UTF-16, so the search needs a zero byte after each letter: "au" becomes
  // a, 0, u, 0.
  for (char c : secret) utf16 += std::string{c, '\0'};
  // The write-ahead log is searched too, since it can still hold earlier pages. A file that does
  // not exist reads as empty and passes.
  for (const char* name : {"machine.db", "machine.db-wal", "machine-readers.db"}) {
    SCOPED_TRACE(name);
    std::ifstream file(storeDir() / name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(bytes.find(utf16), std::string::npos);
  }

  // Readers: nobody alone, nobody in the group, and root.
  auto read = [&](const std::vector<gid_t>& groups) {
    return testsupport::runAsUser(testsupport::kNobodyUid, testsupport::kNogroupGid, groups, [&] {
      Registry registry(storeDir());
      auto names = registry.openKey(Root::LocalMachine, "Software\\Vendor", Access::Read);
      auto open = registry.openKey(Root::LocalMachine, "Software\\Vendor\\Open", Access::Read);
      auto key = registry.openKey(Root::LocalMachine, "Software\\Vendor\\Product\\users\\demo",
                                  Access::Read);
      // Stays empty if the surroundings of the protected key are readable, so the answer then
      // begins with the list of names.
      std::string answer = names && open ? "" : "the rest is not readable; ";
      for (const auto& name : names ? names->subkeyNames().value() : std::vector<std::string>()) {
        answer += name + " ";
      }
      if (!key) return answer + key.status().toString();
      auto value = key->getValue("AuthPassword");
      return answer + (value ? decodeString(value->data) : value.status().toString());
    });
  };
  const std::string outsider = read({});
  // An outsider still sees that Product exists. What it contains is refused.
  EXPECT_EQ(outsider.rfind("Open Product ", 0), 0u) << outsider;
  EXPECT_NE(outsider.find("(code 5)"), std::string::npos) << outsider;
  EXPECT_NE(outsider.find("may be read by root and the group"), std::string::npos) << outsider;
  EXPECT_EQ(outsider.find(secret), std::string::npos) << outsider;
  EXPECT_EQ(read({kReaders}), "Open Product " + secret);
  auto written = machineRoot().createSubkey("Software\\Vendor\\Product\\mail");
  ASSERT_TRUE(written) << written.status().toString();
  // Callers keep using the ordinary machine path; the new key below it ends up in the protected
  // file.
  EXPECT_EQ(written->hive()->file(), storeDir() / "protected.db");

  // Deleting a tree that holds the subtree deletes it in both places.
  ASSERT_TRUE(machineRoot().deleteTree("Software\\Vendor"));
  EXPECT_EQ(registry_.openKey(Root::LocalMachine, "Software\\Vendor\\Product", Access::Read)
                .status()
                .code(),
            2u);
  // The path can be used again after the deletion, and below it Vendor lists Product alone,
  // without the former Open.
  EXPECT_TRUE(registry_.createKey(Root::LocalMachine, "Software\\Vendor\\Product\\again"));
  auto vendor = registry_.openKey(Root::LocalMachine, "Software\\Vendor", Access::Read);
  ASSERT_TRUE(vendor);
  EXPECT_EQ(vendor->subkeyNames().value(), std::vector<std::string>{"Product"});
}

// Another user of the store, run in a child: takes every lock it can on the files of `dir`
// (a shared flock and a read lock over the whole of each file it can open, SQLite's lock bytes
// included), reports them, and answers each line it is sent with what it reads now, through the
// same open registry, until its input ends.
class LockHolder {
 public:
  LockHolder(const std::filesystem::path& dir, const std::vector<gid_t>& groups) {
    int toChild[2];
    int fromChild[2];
    // If no pipe can be made, the members keep the value -1 and the destructor has nothing to do.
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
    pid_ = ::fork();
    // The child closes the ends that belong to the parent. If it kept the writing end of its own
    // input, it would never see that input end and would wait forever.
    if (pid_ == 0) {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      // The user id is changed last, since setting the groups needs the rights that are given up
      // with it.
      if (::setgroups(groups.size(), groups.data()) != 0 ||
          ::setgid(testsupport::kNogroupGid) != 0 || ::setuid(testsupport::kNobodyUid) != 0) {
        ::_exit(1);
      }
      ::_exit(serve(dir, toChild[0], fromChild[1]));
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    to_ = toChild[1];
    from_ = fromChild[0];
  }
  ~LockHolder() {
    // Closing the pipe ends the child's input and so its loop. Waiting for the child before that
    // would block.
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // The object owns a process and two descriptors, and a copy would close and wait for them a
  // second time.
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // The next line the child writes, or "" when none comes within a generous time.
  std::string line() {
    std::string text;
    char c = 0;
    // Reads one byte at a time so that nothing of a following line is taken. The limit of 60000
    // milliseconds applies to each byte.
    pollfd ready{from_, POLLIN, 0};
    while (::poll(&ready, 1, 60000) == 1 && ::read(from_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  // What the child reads of `subpath` (a key of the machine root) and `name` now.
  std::string read(const std::string& subpath, const std::string& name) {
    // A request is the key's path, a bar and the value's name on one line. The child splits at the
    // first bar, so the path must not contain one.
    const std::string request = subpath + "|" + name + "\n";
    if (::write(to_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      return "cannot ask";
    }
    return line();
  }

 private:
  static int serve(const std::filesystem::path& dir, int in, int out) {
    std::string report;
    std::vector<int> held;  // open until the child ends
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             dir, std::filesystem::directory_options::skip_permission_denied)) {
      // O_NONBLOCK keeps the open from waiting on something like a named pipe, which the next
      // check then skips.
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      // Files this user cannot open are left out of the report, and the test relies on that to see
      // which ones are out of reach.
      if (fd < 0 || !entry.is_regular_file()) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      struct flock whole {};
      whole.l_type = F_RDLCK;
      whole.l_whence = SEEK_SET;  // l_len 0: to the end of any size
      // flock and fcntl locks are separate kinds that do not see each other, so both are taken.
      // Neither call waits.
      const bool isLocked =
          ::flock(fd, LOCK_SH | LOCK_NB) == 0 && ::fcntl(fd, F_SETLK, &whole) == 0;
      report += (isLocked ? "" : "unlocked:") + entry.path().filename().string() + " ";
      // Closing the descriptor would release its locks, so it stays open.
      held.push_back(fd);
    }
    // Made once and used for all requests: the test needs a reader that stays open while others
    // write.
    Registry registry(dir);
    auto answer = [&](const std::string& text) {
      const std::string line = text + "\n";
      return ::write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    };
    if (!answer(report)) return 1;
    std::string request;
    for (char c; ::read(in, &c, 1) == 1;) {
      if (c != '\n') {
        request += c;
        continue;
      }
      const std::size_t bar = request.find('|');
      auto key = registry.openKey(Root::LocalMachine, request.substr(0, bar), Access::Read);
      auto value = key ? key->getValue(request.substr(bar + 1)) : Result<Value>(key.status());
      // An error is sent as its text, a dword as a decimal number and other types as a string, so
      // that one line suffices.
      const bool sent =
          answer(!value                      ? value.status().toString()
                 : value->type == kTypeDword ? std::to_string(decodeDword(value->data).value())
                                             : decodeString(value->data));
      if (!sent) return 1;
      request.clear();
    }
    return 0;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

TEST_F(RegistryStore, NoOtherUserHoldsALockTheWritersWaitFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  constexpr gid_t kReaders = 60012;
  ASSERT_TRUE(create("Software\\Open").setValue("v", kTypeDword, encodeDword(1)));
  ASSERT_TRUE(registry_.protectSubtree("Software\\Kept", kReaders));
  // The subtree is already protected here, so the value goes to the protected part.
  ASSERT_TRUE(create("Software\\Kept").setValue("secret", kTypeSz, encodeString("one")));
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);

  // A member of the protected part's group may open the most; nobody alone reads the rest.
  for (const auto& groups : {std::vector<gid_t>{kReaders}, std::vector<gid_t>{}}) {
    SCOPED_TRACE(groups.empty() ? "nobody" : "nobody in the readers' group");
    // Made anew in each round and destroyed at its end, so the locks of the first group are gone
    // before the second begins.
    LockHolder holder(storeDir(), groups);
    const std::string held = holder.line();
    // The copy has to be among the locked files; if the child held nothing, the rest of the round
    // would prove nothing.
    ASSERT_NE(held.find("machine-readers.db "), std::string::npos) << held;
    EXPECT_EQ(held.find("unlocked:"), std::string::npos) << held;
    // These are the files the writers work with. Their absence from the report means that this
    // user could not even open them. The space that ends each name keeps a longer file name from
    // matching.
    for (const char* live : {"machine.db", "protected.db", "-wal", "-shm", "-readers.lock"}) {
      EXPECT_EQ(held.find(live + std::string(" ")), std::string::npos) << live << " in " << held;
    }
    // The protected part is its group's alone.
    auto expectSecret = [&](const std::string& expected) {
      const std::string secret = holder.read("Software\\Kept", "secret");
      // Without the group the answer must be a refusal, whatever value is stored at the moment.
      if (groups.empty()) {
        EXPECT_NE(secret.find("(code 5)"), std::string::npos) << secret;
      } else {
        EXPECT_EQ(secret, expected);
      }
    };
    EXPECT_EQ(holder.read("Software\\Open", "v"), "1");
    expectSecret("one");

    // Root's writers and readers, in this process and in new ones, go on as if no one held
    // anything; the reader sees each write once it is committed.
    for (std::uint32_t v = 2; v <= 3; ++v) {
      ASSERT_TRUE(create("Software\\Open").setValue("v", kTypeDword, encodeDword(v)));
      // Asked right after the commit and through a registry the child opened earlier, so it must
      // not answer from an old state.
      EXPECT_EQ(holder.read("Software\\Open", "v"), std::to_string(v));
    }
    // A new Registry has to open the files while the locks are held, which takes other steps than
    // using one already open.
    Registry fresh(storeDir());
    auto key = fresh.createKey(Root::LocalMachine, "Software\\Kept");
    ASSERT_TRUE(key) << key.status().toString();
    ASSERT_TRUE(key->setValue("secret", kTypeSz, encodeString("two")));
    auto read = Registry(storeDir()).openKey(Root::LocalMachine, "Software\\Open", Access::Read);
    ASSERT_TRUE(read) << read.status().toString();
    EXPECT_EQ(decodeDword(read->getValue("v")->data), 3u);
    expectSecret("two");
    // Puts back the values that the next round expects to find first.
    ASSERT_TRUE(create("Software\\Kept").setValue("secret", kTypeSz, encodeString("one")));
    ASSERT_TRUE(create("Software\\Open").setValue("v", kTypeDword, encodeDword(1)));
  }
}

TEST_F(RegistryStore, PlantedUserFolderIsMovedAsideByRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  // A store made when the users' folder was world-writable, where nobody planted root's folder
  // and that of another user.
  ASSERT_TRUE(registry_.createKey(Root::LocalMachine, "Software"));  // makes the store
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const auto users = storeDir() / "users";
  // World-writable with the sticky bit, like /tmp: anyone can create a folder, but not remove
  // someone else's.
  ASSERT_EQ(::chmod(users.c_str(), 01777), 0);
  for (const char* uid : {"0", "4242"}) {
    SCOPED_TRACE(uid);
    EXPECT_EQ(testsupport::runAsNobody([&] {
                return ::mkdir((users / uid).c_str(), 0700) == 0 ? std::string("planted")
                                                                 : std::string("refused");
              }),
              "planted");
  }

  for (const uid_t uid : {0u, 4242u}) {
    SCOPED_TRACE(uid);
    // The folder with this user's name belongs to nobody at this point, so root must not simply
    // use it.
    auto hive = Hive::openUser(storeDir(), uid);
    ASSERT_TRUE(hive) << hive.status().toString();
    ASSERT_TRUE((*hive)->rootKey(Access::Write)->createSubkey("Software\\mine"));
    struct stat st {};
    ASSERT_EQ(::stat((users / std::to_string(uid)).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    // The planted folder is kept under a new name that starts with the user id, exactly one for
    // each.
    EXPECT_EQ(entriesStartingWith(users, std::to_string(uid) + ".planted-").size(), 1u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(users.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the users' folder was not brought to its mode";
}

TEST_F(RegistryStore, CounterRaisedByAnotherProcessNeverDecreasesOrTears) {
  // Written before the child starts, so the reader finds a value from its first read on.
  ASSERT_TRUE(create(kCounterKey).setValue("trigger", kTypeDword, encodeDword(0)));
  testsupport::ChildProcess writer({testsupport::selfExecutable()},
                                   {std::string(kChildRoleVar) + "=raise-counter",
                                    "CORVANE_REGISTRY_TEST_DIR=" + storeDir().string()});

  Key reader = *registry_.openKey(Root::LocalMachine, kCounterKey, Access::Read);
  std::uint32_t last = 0;
  int reads = 0;
  // Ends the loop if the child dies or hangs, since the counter would then not reach its final
  // value.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (last < kCounterRaises && std::chrono::steady_clock::now() < deadline) {
    auto value = reader.getValue("trigger");
    ASSERT_TRUE(value) << value.status().toString();
    ASSERT_EQ(value->type, kTypeDword);
    auto number = decodeDword(value->data);
    // A dword that does not decode would mean that the reader saw data that was only partly
    // written.
    ASSERT_TRUE(number) << "torn value of " << value->data.size() << " bytes";
    // Equal is allowed, because the reader may look several times between two raises.
    ASSERT_GE(*number, last) << "counter went down";
    last = *number;
    ++reads;
  }
  auto outcome = writer.wait();
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  // Had a raise overwritten another, the total would be below 1000.
  EXPECT_EQ(decodeDword(reader.getValue("trigger")->data),
            static_cast<std::uint32_t>(kCounterRaises));
  EXPECT_GT(reads, 0);
}

// Another user reads the copy the writers rewrite in place: every read transaction sees one
// commit whole, and none an older one than the last.
TEST_F(RegistryStore, ReaderOfTheCopySeesEachCommitWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  Key pair = create(kPairKey);
  // Both numbers start at 0 and there is no blob yet, which agrees with pairBlobSize(0), that is 0
  // bytes.
  ASSERT_TRUE(pair.setValue("a", kTypeDword, encodeDword(0)));
  ASSERT_TRUE(pair.setValue("b", kTypeDword, encodeDword(0)));
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  testsupport::ChildProcess writer({testsupport::selfExecutable()},
                                   {std::string(kChildRoleVar) + "=raise-pair",
                                    "CORVANE_REGISTRY_TEST_DIR=" + storeDir().string()});
  // Failures are returned as text, because the function runs as another user and its answer is
  // what the test gets to see.
  const std::string seen = testsupport::runAsNobody([&]() -> std::string {
    Registry registry(storeDir());
    auto key = registry.openKey(Root::LocalMachine, kPairKey, Access::Read);
    if (!key) return key.status().toString();
    std::uint32_t last = 0;
    int reads = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (last < kPairRaises && std::chrono::steady_clock::now() < deadline) {
      std::uint32_t a = 0;
      std::uint32_t b = 0;
      std::size_t blob = pairBlobSize(0);
      // The read transaction holds one state of the store while the values are listed, so a, b and
      // the blob must come from the same commit.
      Status s = key->hive()->transaction(Hive::TransactionMode::Read, [&]() -> Status {
        auto values = key->values();
        if (!values) return values.status();
        for (const Value& value : *values) {
          // A number that cannot be decoded becomes the largest 32-bit value, which the writer
          // does not store.
          if (value.name == "a") a = decodeDword(value.data).value_or(~0u);
          if (value.name == "b") b = decodeDword(value.data).value_or(~0u);
          if (value.name == "blob") blob = value.data.size();
        }
        return Status::ok();
      });
      if (!s) return "read " + std::to_string(reads) + ": " + s.toString();
      // For a = 5, b has to be 5 and the blob 15000 bytes, and the last round must not have seen
      // more than 5.
      if (a != b || a < last || blob != pairBlobSize(a)) {
        return "torn: a " + std::to_string(a) + " b " + std::to_string(b) + " blob " +
               std::to_string(blob) + " after " + std::to_string(last);
      }
      last = a;
      ++reads;
    }
    return "last " + std::to_string(last);
  });
  auto outcome = writer.wait();
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  // The reader has to arrive at the last commit, 300, so a copy that stopped being updated would
  // fail as well.
  EXPECT_EQ(seen, "last " + std::to_string(kPairRaises));
}

TEST_F(RegistryStore, ThreadsShareOneHive) {
  Key shared = create("Software\\Shared");
  constexpr int kThreads = 4;
  constexpr int kValues = 100;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kValues; ++i) {
        std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        // Half of the writes go through a caller's transaction, interleaved with plain calls.
        Status s = i % 2 == 0 ? shared.setValue(name, kTypeDword, encodeDword(i))
                              : shared.hive()->transaction(Hive::TransactionMode::Write, [&] {
                                  // setValue is called here inside a transaction its own thread
                                  // has opened, and has to join it rather than wait for it.
                                  return shared.setValue(name, kTypeDword, encodeDword(i));
                                });
        // Each thread reads its own value back at once. Failures are counted in an atomic and
        // checked after the join.
        if (!s || !shared.getValue(name)) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // No two threads use the same name, so 4 times 100 writes must leave 400 values.
  EXPECT_EQ(shared.info()->valueCount, static_cast<std::uint32_t>(kThreads * kValues));
}

TEST(RegistryNames, RootNamesParseInLongAndShortForm) {
  struct Case {
    const char* text;
    bool ok;
    Root root;
    const char* rest;
  };
  // The root and rest of the rows marked false are not compared. HKEY_USERS is a root on Windows,
  // but this parser does not accept it.
  const std::vector<Case> cases = {
      {"HKEY_LOCAL_MACHINE\\Software\\x", true, Root::LocalMachine, "Software\\x"},
      {"hklm\\Software", true, Root::LocalMachine, "Software"},
      {"HKEY_CURRENT_USER", true, Root::CurrentUser, ""},
      {"HKCU\\a", true, Root::CurrentUser, "a"},
      {"HKEY_USERS\\a", false, Root::LocalMachine, ""},
      {"Software\\x", false, Root::LocalMachine, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Root root = Root::LocalMachine;
    std::string rest;
    ASSERT_EQ(parseRootName(c.text, root, rest), c.ok);
    if (c.ok) {
      EXPECT_EQ(root, c.root);
      EXPECT_EQ(rest, c.rest);
    }
  }
  // ÿ and я have single capitals and change, while ß has no one-letter capital in this folding and
  // stays.
  EXPECT_EQ(foldName("Straße-ÿ-я"), "STRAßE-Ÿ-Я");
}

}  // namespace
}  // namespace platform::registry
