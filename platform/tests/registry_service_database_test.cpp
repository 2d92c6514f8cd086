/*
 * Tests the service database that is kept in the registry. The database and the fixture's own
 * Registry work on the same directory, so a test can write through one and read through the other,
 * as a second program would. The last test goes through the service manager's client instead and
 * stops the manager between two connections, to show that services are kept on disk. The fixture
 * ends the manager before the directory goes away.
 */
#include "platform/services/registry_service_database.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/registry/encoding.h"
#include "platform/registry/registry.h"
#include "platform/services/service_manager_client.h"
#include "testsupport/temp_dir.h"

namespace platform::services {
namespace {

using registry::Access;
using registry::Root;

class RegistryServiceDatabaseTest : public ::testing::Test {
 protected:
  // The body of a destructor runs before the members are destroyed, so the manager is shut down
  // while root_ still exists. Tests that start no manager pass through here too, and the call must
  // succeed for them as well.
  ~RegistryServiceDatabaseTest() override {
    Status ended = ServiceManagerClient::shutdownManager(root_.path());
    EXPECT_TRUE(ended) << ended.toString();
  }

  // Opens the key, creating it if it is missing, so it serves both to look at a service and to
  // plant a key. It throws on failure because a helper that returns a value cannot use ASSERT.
  registry::Key serviceKey(const std::string& name) {
    auto key = store_.createKey(Root::LocalMachine,
                                std::string(RegistryServiceDatabase::kServicesKey) + "\\" + name);
    if (!key) throw std::runtime_error(key.status().toString());
    return *key;
  }

  testsupport::TempRoot root_;
  registry::Registry store_{root_.path() / "registry"};
};

TEST_F(RegistryServiceDatabaseTest, KeepsEachServiceAsTheSystemsKeyWithItsValues) {
  RegistryServiceDatabase database(root_.path() / "registry");
  ServiceConfig config;
  config.name = "CorvaneNetworkServices";
  config.displayName = "Corvane Network Services";
  config.imagePath = "/opt/corvane/cv_network_svc --daemon";
  config.startType = kStartAutomatic;
  ASSERT_TRUE(database.add(config));
  // Names are unique, so a second add is refused and does not overwrite the first.
  EXPECT_EQ(database.add(config).code(), win32::kServiceExists);

  registry::Key key = serviceKey("corvanenetworkservices");
  struct Expected {
    const char* name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  // ObjectName was not set in the config, so LocalSystem is the default the database writes. Start
  // 2 is the number of kStartAutomatic.
  const std::vector<Expected> expected = {
      {"ImagePath", registry::kTypeExpandSz, registry::encodeString(config.imagePath)},
      {"DisplayName", registry::kTypeSz, registry::encodeString("Corvane Network Services")},
      {"ObjectName", registry::kTypeSz, registry::encodeString("LocalSystem")},
      {"Start", registry::kTypeDword, registry::encodeDword(2)},
      {"Type", registry::kTypeDword, registry::encodeDword(0x10)},
  };
  for (const auto& value : expected) {
    SCOPED_TRACE(value.name);
    auto stored = key.getValue(value.name);
    ASSERT_TRUE(stored) << stored.status().toString();
    EXPECT_EQ(stored->type, value.type);
    EXPECT_EQ(stored->data, value.data);
  }
  // The config has no description, and none is stored as an empty value.
  EXPECT_EQ(key.getValue("Description").status().code(), win32::kFileNotFound);

  // Another program writes the key; the database reads what it wrote.
  ASSERT_TRUE(key.setValue("description", registry::kTypeSz, registry::encodeString("listens")));
  ASSERT_TRUE(key.setValue("OBJECTNAME", registry::kTypeSz, registry::encodeString("nobody")));
  auto found = database.find("CORVANENETWORKSERVICES");
  ASSERT_TRUE(found) << found.status().toString();
  // The name comes back as it was first written, not in the case used for the search.
  EXPECT_EQ(found->name, "CorvaneNetworkServices");
  EXPECT_EQ(found->description, "listens");
  EXPECT_EQ(found->objectName, "nobody");

  found->isMarkedForDelete = true;
  ASSERT_TRUE(database.update(*found));
  // The mark has to be in the store itself, where others who read the key can see it.
  EXPECT_TRUE(key.getValue("DeleteFlag"));
  ASSERT_TRUE(database.remove("corvaneNetworkServices"));
  EXPECT_EQ(database.find("CorvaneNetworkServices").status().code(), win32::kServiceDoesNotExist);
}

TEST_F(RegistryServiceDatabaseTest, KeysThatHoldNoServiceAreNotServices) {
  (void)serviceKey("Eventlog\\Application\\Corvane Network Services");
  (void)serviceKey("HalfWritten")
      .setValue("Description", registry::kTypeSz, registry::encodeString("no program yet"));
  RegistryServiceDatabase database(root_.path() / "registry");
  // Eventlog exists just as a parent of other keys and HalfWritten holds nothing but a
  // description. remove() has to refuse them as find() does, or it could delete keys that belong
  // to something else.
  for (const char* name : {"Eventlog", "Eventlog\\Application", "HalfWritten", "..\\x", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(database.find(name).status().code(), win32::kServiceDoesNotExist);
    EXPECT_EQ(database.remove(name).code(), win32::kServiceDoesNotExist);
  }
  auto all = database.all();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());

  ServiceConfig config;
  config.name = "HalfWritten";
  config.imagePath = "/bin/true";
  EXPECT_TRUE(database.add(config)) << "a key without a service is taken over";
  // Checked after the remove() calls above, which were given two parents of this key.
  EXPECT_TRUE(store_.openKey(Root::LocalMachine,
                             std::string(RegistryServiceDatabase::kServicesKey) +
                                 "\\Eventlog\\Application\\Corvane Network Services",
                             Access::Read))
      << "the event log's registrations were touched";
}

TEST_F(RegistryServiceDatabaseTest, ServicesOutliveTheirManager) {
  {
    auto client = ServiceManagerClient::connect(root_.path());
    ASSERT_TRUE(client);
    ServiceConfig config;
    config.name = "Kept";
    config.imagePath = "/bin/true";
    ASSERT_TRUE(client->create(config));
    // Ends the manager, so the connection below cannot be answered from the memory of this one.
    ASSERT_TRUE(client->shutdown());
  }
  auto client = ServiceManagerClient::connect(root_.path());
  ASSERT_TRUE(client);
  auto entries = client->list();
  ASSERT_TRUE(entries) << entries.status().toString();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].config.name, "Kept");
  // The entry is back with its configuration, and as a stopped service.
  EXPECT_EQ((*entries)[0].status.state, State::Stopped);
}

}  // namespace
}  // namespace platform::services
