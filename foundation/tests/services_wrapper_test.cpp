/*
 * Runs a service listing against a temporary root and compares its records with what the tests put
 * there. Services get into that root by two routes: through a connected manager client, which can
 * also start them, or written straight into the stored database. The listing object then reads
 * them, applies filters, and answers wildcard queries from its records. The fixture owns the root,
 * and its teardown shuts the manager down while that root still exists.
 */
#include "foundation/services_wrapper.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/paths.h"
#include "platform/services/service_database.h"
#include "platform/services/service_manager_client.h"
#include "testsupport/manager_tripwire.h"
#include "testsupport/temp_dir.h"

namespace brellix::services {
namespace {

namespace svc = platform::services;
const std::string kService = NOTIFY_TEST_SERVICE_PATH;

// The root_ member is built before the constructor body runs, so the reset there comes after the
// temporary root is in place.
class ServicesWrapperTest : public ::testing::Test {
 protected:
  ServicesWrapperTest() { paths::resetCorvaneRoot(); }
  ~ServicesWrapperTest() override {
    // A destructor body runs before the members are destroyed, so the manager is told to end while
    // its root directory is still there.
    platform::Status ended = svc::ServiceManagerClient::shutdownManager(root_.path());
    EXPECT_TRUE(ended) << ended.toString();
    paths::resetCorvaneRoot();
  }

  svc::ServiceManagerClient manager() {
    auto client = svc::ServiceManagerClient::connect(root_.path());
    // ASSERT macros need a function returning void, so a failed connection is thrown instead and
    // gtest reports it as a failure of the test.
    if (!client) throw std::runtime_error(client.status().toString());
    return std::move(*client);
  }

  testsupport::TempRoot root_;
};

TEST_F(ServicesWrapperTest, ListsTheManagersServices) {
  auto client = manager();
  svc::ServiceConfig heartbeat;
  heartbeat.name = "CorvaneHeartbeatMonitor";
  heartbeat.displayName = "Corvane Heartbeat Monitor";
  heartbeat.imagePath = kService;
  heartbeat.startType = svc::kStartAutomatic;
  heartbeat.objectName = "nobody";
  ASSERT_TRUE(client.create(heartbeat));
  // The copy keeps the heartbeat's image path; the four fields set below are the ones that differ.
  svc::ServiceConfig network = heartbeat;
  network.name = "CorvaneNetworkServices";
  network.displayName = "Corvane Network Services";
  network.startType = svc::kStartOnDemand;
  network.objectName = "LocalSystem";
  ASSERT_TRUE(client.create(network));
  ASSERT_TRUE(client.start("CorvaneNetworkServices"));
  // The checks for state 4 and for the process id further down hold once the service has reached
  // Running, so the test waits for that first.
  auto running =
      client.waitForState("CorvaneNetworkServices", svc::State::Running, std::chrono::seconds(30));
  ASSERT_TRUE(running);

  ServicesImplLocal services;
  // Construction reads nothing. The first serviceExists() call fills the records, which is why two
  // are present below without a refresh().
  EXPECT_TRUE(services.records().empty());
  // Queries ignore case, and "?" stands for one character, here the "N" of "Network".
  EXPECT_TRUE(services.serviceExists("CorvaneHEARTBEATMonitor"));
  EXPECT_TRUE(services.serviceExists("corvane*"));
  EXPECT_TRUE(services.serviceExists("Corvane?etworkServices"));
  EXPECT_FALSE(services.serviceExists("corvaneagent"));
  ASSERT_EQ(services.records().size(), 2u);

  const ServiceRecord& hb = services.records()[0];
  // The record's name is lowered, while the display name keeps its capitals.
  EXPECT_EQ(hb.name, "corvaneheartbeatmonitor");
  EXPECT_EQ(hb.displayName, "Corvane Heartbeat Monitor");
  EXPECT_EQ(hb.account, "nobody");
  EXPECT_EQ(hb.programPath, kService);
  EXPECT_EQ(hb.state, 1u);
  EXPECT_EQ(hb.stateText, "Stopped");
  EXPECT_EQ(hb.startTypeText, "Automatic");
  EXPECT_TRUE(hb.isAutomatic);
  EXPECT_FALSE(hb.isDriver);
  EXPECT_FALSE(hb.isHidden);
  const ServiceRecord& ns = services.records()[1];
  EXPECT_EQ(ns.state, 4u);
  EXPECT_EQ(ns.processId, running->processId);
  EXPECT_EQ(ns.startTypeText, "Manual");
  // Each record adds its fields with a bar before each one. The third field is the state (1 and 4)
  // and the fifth the start type (2 and 3), followed later by account and path.
  EXPECT_EQ(services.summary(), "|corvaneheartbeatmonitor|0|1|16|2|0|nobody|" + kService +
                                    "|corvanenetworkservices|0|4|16|3|0|LocalSystem|" + kService);
  EXPECT_EQ(services.errorText(), "");

  ASSERT_TRUE(client.remove("CorvaneHeartbeatMonitor"));
  // A refresh replaces the list instead of adding to it: one record remains of the two.
  EXPECT_TRUE(services.refresh());
  EXPECT_EQ(services.records().size(), 1u);
}

TEST_F(ServicesWrapperTest, FilterHidesWhatItNamesOrWhatItLeavesOut) {
  auto client = manager();
  for (const char* name : {"CorvaneOne", "Other"}) {
    svc::ServiceConfig config;
    config.name = name;
    config.imagePath = kService;
    ASSERT_TRUE(client.create(config));
  }
  struct Case {
    bool includeList;
    bool corvaneHidden;
    bool otherHidden;
  };
  // As an exclude list the filter hides what matches "corvane*"; as an include list it hides what
  // does not match.
  for (const Case& c : {Case{false, true, false}, Case{true, false, true}}) {
    SCOPED_TRACE(c.includeList);
    // A new object for each case keeps the filter of the first from carrying over into the second.
    ServicesImplLocal services(root_.path());
    services.addFilter({"corvane*"});
    services.setIncludeList(c.includeList);
    EXPECT_TRUE(services.refresh());
    // Filtering sets isHidden and drops nothing, so both records stay in the list.
    ASSERT_EQ(services.records().size(), 2u);
    EXPECT_EQ(services.records()[0].isHidden, c.corvaneHidden);
    EXPECT_EQ(services.records()[1].isHidden, c.otherHidden);
  }
}

TEST_F(ServicesWrapperTest, EmptyManagerGivesAnEmptyList) {
  ServicesImplLocal services;
  // A refresh that finds no service returns false, and even "*" then matches nothing.
  EXPECT_FALSE(services.refresh());
  EXPECT_TRUE(services.records().empty());
  EXPECT_EQ(services.summary(), "");
  EXPECT_FALSE(services.serviceExists("*"));
}

TEST_F(ServicesWrapperTest, ListsTheStoredServicesStoppedBesideNoManager) {
  // Set up before the listing, so that a manager started by it would be noticed at the end.
  testsupport::ManagerTripwire tripwire;
  svc::ServiceConfig config;
  config.name = "CorvaneTest";
  config.imagePath = kService;
  // Goes straight to the database, because creating the service through a client would involve a
  // manager.
  ASSERT_TRUE(svc::openServiceDatabase(root_.path())->add(config));
  ServicesImplLocal services;
  EXPECT_TRUE(services.refresh()) << services.summary();
  ASSERT_EQ(services.records().size(), 1u);
  EXPECT_EQ(services.records()[0].name, "corvanetest");
  EXPECT_EQ(services.records()[0].state, 1u);
  // The config names no account, and the listing shows LocalSystem for it.
  EXPECT_EQ(services.records()[0].account, "LocalSystem");
  EXPECT_FALSE(tripwire.isTripped()) << "a listing started a service manager";
}

TEST(ServicesWrapper, StateAndStartTypeTexts) {
  EXPECT_EQ(ServicesWrapper::stateText(3), "Stop Pending");
  // The Windows service states end at 7, so 8 takes the fallback text.
  EXPECT_EQ(ServicesWrapper::stateText(8), "Unknown");
  EXPECT_EQ(ServicesWrapper::startTypeText(1, false), "Automatic");
  // The second argument adds the trigger suffix to the plain start type text.
  EXPECT_EQ(ServicesWrapper::startTypeText(3, true), "Manual (Trigger Start)");
  EXPECT_EQ(ServicesWrapper::startTypeText(9, false), "Unknown");
}

}  // namespace
}  // namespace brellix::services
