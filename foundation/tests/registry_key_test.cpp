/*
 * Exercises the tree-like registry model, in which nodes open, create and delete child nodes and
 * values are read as text, bytes or a number. Each test works on a fresh store under a temporary
 * root and starts from a newly created product key. Where the stored bytes matter, tests go past
 * the model and use the raw store key. The final test starts this same binary again as an
 * unprivileged user; an environment variable then sends it into a small reader role instead of the
 * test run.
 */
#include "foundation/registry_key.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstdlib>
#include <iostream>

#include "foundation/exceptions.h"
#include "foundation/paths.h"
#include "platform/registry/encoding.h"
#include "platform/registry/registry.h"
#include "testsupport/child_process.h"
#include "testsupport/reachable_copy.h"
#include "testsupport/temp_dir.h"

namespace brellix {
namespace {

namespace store = platform::registry;
using windows_specific::ExceptionWin32Wrapper;

// The parent sets this variable for the child it starts; in a normal test run it is not set.
constexpr const char* kRoleVariable = "CORVANE_REGISTRY_KEY_TEST_ROLE";

// Turns the outcome of an operation into a number: 0 if it returned, otherwise the Win32 code
// carried by the exception. Exceptions of other types pass through to the caller.
std::int32_t codeOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const ExceptionWin32Wrapper& e) {
    return e.getErrorCode();
  }
  return 0;
}

// As an unprivileged user: read through the model, then try to change things.
int readerRole() {
  try {
    RegistryKey root;
    auto product = root.getNode("Software\\brellix\\Corvane");
    auto syslog = product->getNode("Syslog");
    std::cout << "read " << boost::get<LongData>(syslog->getValue("port_udp")).getValue() << "\n";
    std::cout << "names " << product->getNodeNames().join(",").toStdString() << "\n";
    // The write attempts are expected to fail, so their codes are printed as results. The exit
    // code stays 0 either way, and the parent judges them by comparing the output.
    std::cout << "set " << codeOf([&] { syslog->setValue("x", std::make_shared<RegDword>(1)); })
              << "\n";
    std::cout << "create " << codeOf([&] { product->createNode("New"); }) << "\n";
    std::cout << "delete " << codeOf([&] { syslog->deleteValue("PORT_UDP"); }) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cout << "failed: " << e.what() << "\n";
    return 1;
  }
}

// Initialising this constant runs before main, so a child with a role exits here and GoogleTest
// never starts in it. An unknown role exits with 2, which differs from both results of readerRole.
const bool kRoleHandled = [] {
  const char* role = std::getenv(kRoleVariable);
  if (role == nullptr) return false;
  std::exit(std::string(role) == "reader" ? readerRole() : 2);
}();

class RegistryKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::resetCorvaneRoot();
    // createNode builds the whole path in one call and throws if the last key exists, which is why
    // this needs the fresh root of each test. The cast gives access to RegistryKey itself, and a
    // null result stops the test at the check below.
    product_ = std::dynamic_pointer_cast<RegistryKey>(
        RegistryKey().createNode("Software\\brellix\\Corvane"));
    ASSERT_TRUE(product_);
  }
  void TearDown() override { paths::resetCorvaneRoot(); }

  // Opens a key directly in the store with write access, to place or inspect bytes that the node
  // model would not write or show as they are.
  store::Key raw(const std::string& path) {
    auto key = registryStore()->openKey(store::Root::LocalMachine, path, store::Access::Write);
    EXPECT_TRUE(key) << key.status().toString();
    return *key;
  }

  testsupport::TempRoot root_;
  std::shared_ptr<RegistryKey> product_;
};

TEST_F(RegistryKeyTest, NodesOpenCreateAndNameTheirPath) {
  RegistryKey root;
  EXPECT_EQ(root.getName(), "HKLM");
  EXPECT_TRUE(root.hasNode("software\\BRELLIX\\corvane"));
  EXPECT_FALSE(root.hasNode("Software\\Missing"));
  try {
    root.getNode("Software\\Missing");
    FAIL() << "no exception";
  } catch (const ExceptionWin32Wrapper& e) {
    EXPECT_EQ(e.getErrorCode(), 2);
    // rfind with position 0 can match at the start alone, so this is a prefix test: the text
    // begins with the name of the failed call and ends with the code in hexadecimal.
    EXPECT_EQ(std::string(e.what()).rfind("RegOpenKeyExW ", 0), 0u) << e.what();
    EXPECT_TRUE(std::string(e.what()).ends_with("(0x2)")) << e.what();
  }

  auto syslog = product_->createNode("syslog");
  EXPECT_EQ(syslog->getName(), "HKLM\\Software\\brellix\\Corvane\\syslog");
  try {
    // The names differ in case but mean the same key, so this is a duplicate. It raises an
    // illegal-state exception and not the Win32 wrapper, with the name spelled as the caller gave
    // it.
    product_->createNode("Syslog");
    FAIL() << "no exception";
  } catch (const exceptions::ExceptionIllegalState& e) {
    EXPECT_STREQ(e.what(), "Key: Syslog already exists");
  }
  EXPECT_TRUE(syslog->getNodeNames().isEmpty());
  syslog->createNode("b");
  syslog->createNode("A");
  // The keys were created as b and then A, so this shows that names come back sorted and not in
  // order of creation.
  EXPECT_EQ(syslog->getNodeNames(), (QStringList{"A", "b"}));
}

TEST_F(RegistryKeyTest, ValueWrittenInOneSpellingIsReadInAnother) {
  product_->createNode("syslog")->setValue("PORT_UDP", std::make_shared<RegDword>(514));
  auto other = RegistryKey().getNode("Software\\brellix\\corvane")->getNode("Syslog");
  DataValue value = other->getValue("port_udp");
  // DataValue is a variant whose index gives the kind: 0 for text, 1 for bytes and 2 for a number.
  ASSERT_EQ(value.which(), 2);
  EXPECT_EQ(boost::get<LongData>(value).getValue(), 514);
  EXPECT_TRUE(other->hasValue("Port_Udp"));
  // Lookups ignore case, but enumeration returns the spelling used when the value was written.
  EXPECT_EQ(other->getValueNames(), QStringList{"PORT_UDP"});
}

TEST_F(RegistryKeyTest, ValuesReadAsTextBytesOrNumber) {
  store::Key key = raw("Software\\brellix\\Corvane");
  const std::string longText(4999, 'x');  // 10,000 bytes with its zero
  struct Stored {
    const char* name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  // Values go in through the raw key, so malformed ones are possible as well: text without its
  // terminating zero and a DWORD of a single byte.
  const std::vector<Stored> stored = {
      {"sz", store::kTypeSz, store::encodeString("text")},
      {"long", store::kTypeSz, store::encodeString(longText)},
      {"unterminated", store::kTypeSz, {'a', 0, 'b', 0}},
      {"expand", store::kTypeExpandSz, store::encodeString("%SystemRoot%\\x")},
      {"multi", store::kTypeMultiSz, store::encodeMultiString({"a", "b"})},
      {"dword", store::kTypeDword, store::encodeDword(0xFFFFFFFE)},
      {"short dword", store::kTypeDword, {7}},
      {"binary", store::kTypeBinary, {1, 2, 3}},
  };
  for (const Stored& s : stored) ASSERT_TRUE(key.setValue(s.name, s.type, s.data));

  struct Expected {
    const char* name;
    DataValue value;
  };
  // Reading converts by type. Multi-strings are joined with a semicolon, and expandable text is
  // already expanded. Numbers are signed 32-bit, so 0xFFFFFFFE comes back as -2. The short DWORD
  // {7} reads as 7, its absent high bytes counting as zero.
  const std::vector<Expected> expected = {
      {"sz", StringData("text")},
      {"long", StringData(QString::fromStdString(longText))},
      {"unterminated", StringData("ab")},
      {"expand",
       StringData(QString::fromStdString(paths::expandEnvironmentVariables("%SystemRoot%\\x")))},
      {"multi", StringData("a;b")},
      {"dword", LongData(-2)},
      {"short dword", LongData(7)},
      {"binary", BinaryData({1, 2, 3})},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    DataValue value = product_->getValue(e.name);
    // The kinds must agree before the switch, since boost::get on a reference throws when the
    // variant holds another type.
    ASSERT_EQ(value.which(), e.value.which());
    switch (value.which()) {
      case 0:
        EXPECT_EQ(boost::get<StringData>(value).getText(),
                  boost::get<StringData>(e.value).getText());
        break;
      case 1:
        EXPECT_EQ(boost::get<BinaryData>(value).getBytes(),
                  boost::get<BinaryData>(e.value).getBytes());
        break;
      default:
        EXPECT_EQ(boost::get<LongData>(value).getValue(), boost::get<LongData>(e.value).getValue());
    }
  }
  // The row above computes its expectation with the same expansion function, so this check ties
  // the result to the actual windows folder below the temporary root.
  EXPECT_NE(boost::get<StringData>(product_->getValue("expand"))
                .getText()
                .toStdString()
                .find((root_.path() / "windows" / "x").string()),
            std::string::npos);
}

TEST_F(RegistryKeyTest, FailuresRaiseWithTheirContext) {
  store::Key key = raw("Software\\brellix\\Corvane");
  ASSERT_TRUE(key.setValue("qword", store::kTypeQword, store::encodeQword(1)));
  ASSERT_TRUE(key.setValue("resources", store::kTypeResourceList, std::vector<std::uint8_t>{1}));
  // A name of 255 characters can be stored, but listing the names later fails on it with code 234.
  // That makes getValueNames fail for the whole key, not just for this entry.
  ASSERT_TRUE(key.setValue(std::string(255, 'n'), store::kTypeDword, store::encodeDword(1)));
  product_->createNode("Parent")->createNode("Child");

  // The two types fail differently: a QWORD is known but not supported, while a resource list
  // counts as an invalid argument.
  EXPECT_THROW(product_->getValue("qword"), exceptions::ExceptionUnsupportedOperation);
  EXPECT_THROW(product_->getValue("resources"), exceptions::ExceptionInvalidArgument);

  struct Case {
    const char* what;
    std::function<void()> operation;
    std::int32_t code;
    const char* context;
  };
  // Codes are Win32 numbers: 2 for not found, 5 for access denied and 234 for more data. A key
  // that still has subkeys is refused with 5, so deleteNode does not remove a whole tree.
  const std::vector<Case> cases = {
      {"missing value", [&] { product_->getValue("missing"); }, 2, "RegQueryValueEx "},
      {"delete missing value", [&] { product_->deleteValue("missing"); }, 2, "RegDeleteValue "},
      {"delete key with subkeys", [&] { product_->deleteNode("Parent"); }, 5, "RegDeleteKey "},
      {"delete missing key", [&] { product_->deleteNode("Missing"); }, 2, "RegDeleteKey "},
      {"value name too long to enumerate", [&] { product_->getValueNames(); }, 234, "More data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.operation();
      ADD_FAILURE() << "no exception";
    } catch (const ExceptionWin32Wrapper& e) {
      EXPECT_EQ(e.getErrorCode(), c.code);
      EXPECT_EQ(std::string(e.what()).rfind(c.context, 0), 0u) << e.what();
    }
  }
}

TEST_F(RegistryKeyTest, SetValueStoresTheByteFormAndDeletesWork) {
  product_->setValue("abc", std::make_shared<RegSz>(L"abc"));
  // Both std and boost shared pointers are accepted as the value argument.
  product_->setValue("boost", boost::make_shared<RegDword>(3));
  auto value = raw("Software\\brellix\\Corvane").getValue("abc");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, store::kTypeSz);
  // Three characters and the terminating zero, two bytes each in UTF-16: 4 * 2 = 8.
  EXPECT_EQ(value->data.size(), 8u);
  EXPECT_EQ(boost::get<LongData>(product_->getValue("BOOST")).getValue(), 3);

  product_->deleteValue("ABC");
  EXPECT_FALSE(product_->hasValue("abc"));
  product_->createNode("Leaf");
  product_->deleteNode("leaf");
  EXPECT_FALSE(product_->hasNode("Leaf"));
  // An empty pointer is rejected with an exception before there is a value to store.
  EXPECT_THROW(product_->setValue("x", std::shared_ptr<const RegistryDataT>()),
               exceptions::ExceptionInvalidArgument);
}

TEST_F(RegistryKeyTest, ReaderWithoutWriteRightsReadsEverything) {
  product_->createNode("syslog")->setValue("PORT_UDP", std::make_shared<RegDword>(514));
  product_->createNode("snmp");
  // The child runs under another user id and must be able to pass through the root folder to reach
  // the registry store.
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  // nobody may not reach the build tree (a clone in a 0700 folder).
  const testsupport::ReachableCopy self(testsupport::selfExecutable());
  // A service's account: the product key is readable by the services' group only.
  const auto services = platform::registry::protectedReadersGroup(root_.path() / "registry");
  ASSERT_TRUE(services) << "the product key is not kept apart";
  // setpriv drops to user and group 65534 and sets the services' group as the sole supplementary
  // one, which requires the test itself to run with the right to change ids. The root is handed
  // over in the environment because the child works out its own paths.
  auto outcome = testsupport::ChildProcess::run(
      {"setpriv", "--reuid=65534", "--regid=65534", "--groups=" + std::to_string(*services),
       self.str()},
      {std::string(kRoleVariable) + "=reader", "CORVANE_ROOT=" + root_.str()});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
  // Reads succeed through the group, while set, create and delete each report 5, access denied.
  // The names are sorted, so snmp precedes syslog although it was created later.
  EXPECT_EQ(outcome.out, "read 514\nnames snmp,syslog\nset 5\ncreate 5\ndelete 5\n") << outcome.err;
}

}  // namespace
}  // namespace brellix
