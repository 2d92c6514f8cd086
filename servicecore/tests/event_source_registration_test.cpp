/*
 * Checks how an event source is registered, in the registry and in the event log store, and how
 * that registration is found again. Registering writes the source's key under the Application log
 * and publishes its message texts; looking it up goes through the log keys in alphabetical order
 * and stops after 32. The later tests turn to the wide-string registry wrapper, which reports 1 or
 * 0 and keeps the last error as a code and a text. Each test works in a temporary root of its own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/paths.h"
#include "foundation/registry_store.h"
#include "platform/eventlog/event_store.h"
#include "platform/registry/encoding.h"
#include "servicecore/logging.h"
#include "servicecore/network_services_registry.h"
#include "testsupport/temp_dir.h"

namespace brellix::logging {
namespace {

namespace reg = platform::registry;
namespace el = platform::eventlog;

const std::string kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\Eventlog";

class EventSourceRegistrationTest : public ::testing::Test {
 protected:
  // root_ is constructed before SetUp and destroyed after TearDown, so both resets fall within its
  // life and no test carries over the root of the one before.
  void SetUp() override { paths::resetCorvaneRoot(); }
  void TearDown() override { paths::resetCorvaneRoot(); }

  // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
  // recorded.
  void createKey(const std::string& path) {
    auto key = registryStore()->createKey(reg::Root::LocalMachine, path);
    ASSERT_TRUE(key.isOk()) << key.status().toString();
  }

  testsupport::TempRoot root_;
};

TEST_F(EventSourceRegistrationTest, FirstStartRegistersUnderApplicationAndPublishesTexts) {
  Logging log(L"Corvane Network Services");
  EXPECT_FALSE(log.isSourceRegistered());
  const std::wstring exe = L"/opt/corvane/cv_network_svc";
  // One path is passed for both files, so the loop below can expect the same value under either
  // name.
  ASSERT_TRUE(log.registerSource(exe, exe));
  EXPECT_TRUE(log.isSourceRegistered());

  auto key = registryStore()->openKey(reg::Root::LocalMachine,
                                      kEventLogKey + "\\Application\\Corvane Network Services",
                                      reg::Access::Read);
  ASSERT_TRUE(key.isOk()) << key.status().toString();
  for (const char* name : {"EventMessageFile", "CategoryMessageFile"}) {
    SCOPED_TRACE(name);
    auto value = key->getValue(name);
    ASSERT_TRUE(value.isOk()) << value.status().toString();
    EXPECT_EQ(value->type, reg::kTypeSz);
    // UTF-16 with its terminating NUL: (length + 1) * 2 bytes.
    EXPECT_EQ(value->data.size(), (exe.size() + 1) * 2);
    EXPECT_EQ(reg::decodeString(value->data), "/opt/corvane/cv_network_svc");
  }
  auto count = key->getValue("CategoryCount");
  ASSERT_TRUE(count.isOk()) << count.status().toString();
  EXPECT_EQ(count->type, reg::kTypeDword);
  EXPECT_EQ(reg::decodeDword(count->data), 3u);

  auto store = el::EventStore::open(paths::eventLogStoreFolder(), el::kApplicationLog,
                                    el::Access::kReadOnly);
  ASSERT_TRUE(store.isOk()) << store.status().toString();
  // Finding text 2 in the store shows that registering published the messages too, beyond writing
  // registry values.
  auto category = (*store)->findMessage("Corvane Network Services", 2, el::language::kEnglish);
  ASSERT_TRUE(category.isOk());
  EXPECT_EQ(*category, "Snmp Trap\r\n");
}

TEST_F(EventSourceRegistrationTest, RegistrationUnderAnyOfTheFirst32LogsCounts) {
  Logging log(L"Corvane Network Services");
  createKey(kEventLogKey + "\\Custom\\Corvane Network Services");
  // The key was made by hand after the Logging object and holds no values: its presence is enough,
  // and the answer has to come from the registry at the time of the call.
  EXPECT_TRUE(log.isSourceRegistered()) << "a custom log holds it";

  // Records go to the log that holds the registration.
  ASSERT_TRUE(log.report(1, 100, ReportType::Information, 0));
  auto custom = el::EventStore::open(paths::eventLogStoreFolder(), "Custom", el::Access::kReadOnly);
  ASSERT_TRUE(custom.isOk()) << custom.status().toString();
  EXPECT_EQ((*custom)->read({})->size(), 1u);
}

TEST_F(EventSourceRegistrationTest, OnlyTheFirst32LogsAreSearched) {
  // Logs enumerate in alphabetical order; the source sits under the 33rd.
  for (int i = 0; i < 33; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "Log%02d", i);
    createKey(kEventLogKey + "\\" + name);
  }
  createKey(kEventLogKey + "\\Log32\\Corvane Network Services");
  Logging log(L"Corvane Network Services");
  EXPECT_FALSE(log.isSourceRegistered());
  createKey(kEventLogKey + "\\Log31\\Corvane Network Services");
  // The same object answered false a moment ago, so a negative result must not be remembered.
  EXPECT_TRUE(log.isSourceRegistered());
}

TEST_F(EventSourceRegistrationTest, FailureToCreateTheKeyIsReportedByTheWrapper) {
  // A file where the registry store belongs: nothing can be created there.
  std::filesystem::create_directories(paths::corvaneRoot());
  // The parent folder has to exist first, or the stream could not create the file. The temporary
  // stream is closed at the end of this statement, before the registry is used.
  std::ofstream(paths::registryStoreFolder()) << "not a directory";

  Logging log(L"Corvane Network Services");
  EXPECT_FALSE(log.isSourceRegistered());
  EXPECT_FALSE(log.registerSource(L"/x", L"/x"));

  NetworkServicesRegistry registry;
  EXPECT_EQ(registry.CreateKeyW(L"SYSTEM\\Test"), 0);
  EXPECT_FALSE(registry.GetLastErrorTextW().empty());
  EXPECT_NE(registry.GetLastErrorCode(), 0u);
  EXPECT_EQ(registry.SetCategoryCount(L"SYSTEM\\Test"), 0);
}

TEST_F(EventSourceRegistrationTest, WideWritersNeverCreateTheKeyTheyWriteInto) {
  NetworkServicesRegistry registry;
  EXPECT_EQ(registry.SetStringValueW(L"SYSTEM\\Missing", L"Name", L"text"), 0);
  // 2 is the Win32 code for "file not found", which the registry also uses for a missing key.
  EXPECT_EQ(registry.GetLastErrorCode(), 2u);
  EXPECT_FALSE(registry.GetLastErrorTextW().empty());

  ASSERT_EQ(registry.CreateKeyW(L"SYSTEM\\Gr\u00fc\u00dfe"), 1);
  // A success clears the text that the failed write above left behind.
  EXPECT_TRUE(registry.GetLastErrorTextW().empty());
  ASSERT_EQ(registry.SetStringValueW(L"SYSTEM\\Gr\u00fc\u00dfe", L"Name", L"\u00e4"), 1);
  EXPECT_EQ(registry.CreateKeyW(L"SYSTEM\\Gr\u00fc\u00dfe"), 1) << "an existing key is fine";
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, the
  // "e" would be read as part of "\x9f".
  auto key = registryStore()->openKey(reg::Root::LocalMachine,
                                      "SYSTEM\\Gr\xc3\xbc\xc3\x9f"
                                      "e",
                                      reg::Access::Read);
  ASSERT_TRUE(key.isOk()) << key.status().toString();
  // The wide calls and the narrow ones must meet on the same key and value: U+00E4 written wide
  // reads back as its two UTF-8 bytes, C3 A4.
  EXPECT_EQ(reg::decodeString(key->getValue("Name")->data), "\xc3\xa4");
}

}  // namespace
}  // namespace brellix::logging
