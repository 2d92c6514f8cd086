/*
 * Drives CServiceControl through the life of a service: creation, account and start type changes,
 * start, state query and stop. After a step the tests look at the return value, the last error
 * code and text, and the progress texts, since these can differ in what they say about one
 * outcome. Fixture tests work under a temporary root, where direct clients of the registry, the
 * service database and the service manager prepare or verify the same state without going through
 * the class. A service has to be created before it can be configured or started, and the fixture
 * shuts the manager down before the root goes away.
 */
#include "foundation/service_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/paths.h"
#include "foundation/string_helpers.h"
#include "platform/accounts/account_rights.h"
#include "platform/registry/encoding.h"
#include "platform/registry/registry.h"
#include "platform/services/service_database.h"
#include "platform/services/service_manager_client.h"
#include "testsupport/manager_tripwire.h"
#include "testsupport/reachable_copy.h"
#include "testsupport/temp_dir.h"

namespace {

// Program the test services run; the build supplies its path as a macro. Options appended to the
// command, such as --no-ready or --exit-now, choose how it behaves.
const std::string kService = NOTIFY_TEST_SERVICE_PATH;

// Records the progress texts; can run a step when a given text arrives.
class RecordingControl : public CServiceControl {
 public:
  using CServiceControl::CServiceControl;
  // The text is stored before the step runs, and the step runs inside the call that logged it.
  // That lets a test change the world between two stages of Create.
  void Log(const std::string& text) override {
    texts.push_back(text);
    if (text == onText && onLog) onLog();
  }
  std::vector<std::string> texts;
  std::string onText;
  std::function<void()> onLog;
};

// Members are built before the constructor body and destroyed after the destructor body. So root_
// exists when the cached root path is reset, and its folder is still there while the manager is
// shut down. The shutdown has to succeed even for tests that never started a manager.
class ServiceControlTest : public ::testing::Test {
 protected:
  ServiceControlTest() { brellix::paths::resetCorvaneRoot(); }
  ~ServiceControlTest() override {
    platform::Status ended =
        platform::services::ServiceManagerClient::shutdownManager(root_.path());
    EXPECT_TRUE(ended) << ended.toString();
    brellix::paths::resetCorvaneRoot();
  }

  // Reads the stored value straight from the registry, so it shows what was written and not what
  // the control reports. A missing key or value comes back as a marker text, which makes a failed
  // comparison say which of the two was absent.
  static std::string description(const std::string& name) {
    platform::registry::Registry registry(brellix::paths::registryStoreFolder());
    auto key = registry.openKey(platform::registry::Root::LocalMachine,
                                "SYSTEM\\CurrentControlSet\\Services\\" + name,
                                platform::registry::Access::Read);
    if (!key) return "<no key>";
    auto value = key->getValue("Description");
    if (!value) return "<no value>";
    return platform::registry::decodeString(value->data);
  }

  testsupport::TempRoot root_;
};

TEST(ServiceControl, MachineNamesOfThisComputerSelectTheLocalManager) {
  const std::string host = brellix::getHostName(false);
  std::string upperHost = host;
  for (char& c : upperHost) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  CServiceControl control;
  // Case and leading backslashes must not matter when a name is compared with this computer's.
  for (const std::string& name :
       {std::string("localhost"), std::string("\\\\LOCALHOST"), host, "\\\\" + upperHost}) {
    SCOPED_TRACE(name);
    // Goes remote first, so that each name has to switch the control back; a call that ignored its
    // argument would otherwise pass on the local default.
    control.SetMachine("remote");
    EXPECT_EQ(control.SetMachine(name), 0);
    EXPECT_TRUE(control.IsLocal());
    // The local machine is kept as an empty name, whichever spelling selected it.
    EXPECT_EQ(control.GetMachineName(), "");
  }
  for (const std::string& name : {std::string("remote"), std::string("\\\\remote")}) {
    SCOPED_TRACE(name);
    EXPECT_NE(control.SetMachine(name), 0);
    EXPECT_FALSE(control.IsLocal());
    // Both spellings end in the same stored form, with exactly two leading backslashes.
    EXPECT_EQ(control.GetMachineName(), "\\\\remote");
  }
  // Overlong names are cut, not refused: 300 characters shrink to the limit, here and for the
  // service name below.
  control.SetMachine(std::string(300, 'm'));
  EXPECT_EQ(control.GetMachineName().size(), CServiceControl::kMaxMachineName);

  CServiceControl named(std::string(300, 's'));
  EXPECT_EQ(named.GetServiceName().size(), 256u);
  EXPECT_EQ(CServiceControl().GetServiceName(), "noservice");
}

TEST(ServiceControl, RemoteMachinesCannotBeReached) {
  CServiceControl control("Anything", "\\\\elsewhere");
  EXPECT_FALSE(control.Start());
  EXPECT_EQ(control.GetLastErrorCode(), 1722);
  std::int32_t code = 0;
  // The account buffer is optional: null with size 0 asks for the state alone. When the machine
  // cannot be reached the result is -1 and the reason goes to the code parameter.
  EXPECT_EQ(control.QueryState(nullptr, 0, &code), -1);
  EXPECT_EQ(code, 1722);
  EXPECT_EQ(control.GetLastErrorText(), brellix::errorCodeToString(1722));
  EXPECT_FALSE(control.Create("x", "y", kService, false));
  EXPECT_EQ(control.GetLastErrorCode(), 1722);
}

// Creating and configuring a service are changes of the service database: with no manager
// running they are made there, and none is started for them.
TEST_F(ServiceControlTest, ChangesWithNoManagerRunningStartNone) {
  // Set up before the control does anything, so that a manager started by any later step is
  // noticed by the check at the end.
  const testsupport::ManagerTripwire tripwire;
  RecordingControl control("CorvaneOffline");
  ASSERT_TRUE(control.Create("Corvane Offline", "Made without a manager", kService, true))
      << control.GetLastErrorReason();
  EXPECT_EQ(description("CorvaneOffline"), "Made without a manager");
  ASSERT_TRUE(control.SetAccount("nobody", "")) << control.GetLastErrorReason();
  ASSERT_TRUE(control.SetStartType(4)) << control.GetLastErrorReason();
  char account[64] = {};
  // The result 1 is the stopped state; the account set above is read back through the caller's
  // buffer.
  EXPECT_EQ(control.QueryState(account, sizeof(account)), 1);
  EXPECT_STREQ(account, "nobody");
  EXPECT_FALSE(control.SetStartType(1)) << "boot start is for drivers";
  EXPECT_EQ(control.GetLastErrorCode(), 87);
  // The name is already taken, and that is detected in the database alone, with the same code a
  // running manager gives.
  EXPECT_FALSE(control.Create("Again", "", kService, false));
  EXPECT_EQ(control.GetLastErrorCode(), 1073);
  EXPECT_FALSE(tripwire.isTripped()) << "a manager was started";
}

TEST_F(ServiceControlTest, CreatesStartsAndReconfiguresAService) {
  RecordingControl control("CorvaneTest");
  ASSERT_TRUE(control.Create("Corvane Test", "Tests the service control", kService, true))
      << control.GetLastErrorText();
  EXPECT_EQ(control.GetLastErrorCode(), 0);
  // The whole list is compared, so an extra, missing or reordered progress text fails too.
  EXPECT_EQ(control.texts,
            (std::vector<std::string>{"Creating service ...", "Setting service details ...",
                                      "Service installed successfully"}));
  EXPECT_EQ(description("CorvaneTest"), "Tests the service control");

  char account[64] = {};
  EXPECT_EQ(control.QueryState(account, sizeof(account)), 1);
  EXPECT_STREQ(account, "LocalSystem");
  // A short buffer is no error: four bytes hold three characters and the closing zero, so
  // "LocalSystem" becomes "Loc" and the state is still returned.
  char shortAccount[4] = {};
  EXPECT_EQ(control.QueryState(shortAccount, sizeof(shortAccount)), 1);
  EXPECT_STREQ(shortAccount, "Loc");

  control.texts.clear();
  ASSERT_TRUE(control.StartAndWait(30)) << control.GetLastErrorText();
  EXPECT_EQ(control.texts, (std::vector<std::string>{"Starting service ...", "Service running"}));
  EXPECT_EQ(control.QueryState(), 4);

  ASSERT_TRUE(control.SetAccount("nobody", "not kept")) << control.GetLastErrorText();
  // Start type 4 disables later starts but leaves the running service alone. The 4 that QueryState
  // returns next is a different number, the running state.
  ASSERT_TRUE(control.SetStartType(4)) << control.GetLastErrorText();
  EXPECT_EQ(control.QueryState(account, sizeof(account)), 4);
  EXPECT_STREQ(account, "nobody");
  // A separate client reads the configuration back, so the check does not depend on anything the
  // control remembers.
  auto client = platform::services::ServiceManagerClient::connect(root_.path());
  ASSERT_TRUE(client);
  auto config = client->queryConfig("CorvaneTest");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->startType, 4u);
  EXPECT_EQ(config->displayName, "Corvane Test") << "a configuration change kept the name";
  EXPECT_EQ(description("CorvaneTest"), "Tests the service control");

  EXPECT_FALSE(control.SetStartType(1)) << "boot start is for drivers";
  EXPECT_EQ(control.GetLastErrorCode(), 87);
  // An unknown account is refused when it is set, not later when the service starts.
  EXPECT_FALSE(control.SetAccount("no_such_user_here", ""));
  EXPECT_EQ(control.GetLastErrorCode(), 1057);
}

TEST_F(ServiceControlTest, FailuresLeaveTheirCodeAndText) {
  RecordingControl control("Twice");
  ASSERT_TRUE(control.Create("Twice", "", kService, false));
  // Drops the texts of the first, successful Create, so the list below belongs to the second one
  // alone.
  control.texts.clear();
  EXPECT_FALSE(control.Create("Twice", "", kService, false));
  EXPECT_EQ(control.GetLastErrorCode(), 1073);
  EXPECT_EQ(control.GetLastErrorText(), brellix::errorCodeToString(1073));
  // A failed creation stops after its first text; the failure itself is not logged, only kept as
  // code and text.
  EXPECT_EQ(control.texts, std::vector<std::string>{"Creating service ..."});

  CServiceControl missing("NotInstalled");
  // For a missing service the return value is the error code itself, unlike the -1 for an
  // unreachable machine. Callers must therefore not take every positive result for a state.
  EXPECT_EQ(missing.QueryState(), 1060);
  EXPECT_EQ(missing.GetLastErrorCode(), 1060);
  EXPECT_EQ(missing.GetLastErrorText(), brellix::errorCodeToString(1060));
  EXPECT_FALSE(missing.Start());
  EXPECT_EQ(missing.GetLastErrorCode(), 1060);

  RecordingControl mute("Mute");
  // The path is quoted because an option follows it. With --no-ready the service is not running by
  // the time the wait of 0 seconds is over.
  ASSERT_TRUE(mute.Create("Mute", "", "\"" + kService + "\" --no-ready", false));
  mute.texts.clear();
  EXPECT_FALSE(mute.StartAndWait(0));
  // A timeout is no system error: the call returns false while the code stays 0, so only the text
  // tells what happened. That text is also logged, unlike the other start failures.
  EXPECT_EQ(mute.GetLastErrorCode(), 0);
  const std::string timeout =
      "Service not running after specified timeout period of 0 second(s) has elapsed";
  EXPECT_EQ(mute.GetLastErrorText(), timeout);
  EXPECT_EQ(mute.texts, (std::vector<std::string>{"Starting service ...", timeout}));

  RecordingControl disabled("Disabled");
  ASSERT_TRUE(disabled.Create("Disabled", "", kService, false));
  // Creation succeeds and the start type is changed afterwards; the start is then refused with
  // 1058 before any waiting.
  ASSERT_TRUE(disabled.SetStartType(4));
  disabled.texts.clear();
  EXPECT_FALSE(disabled.StartAndWait(30));
  EXPECT_EQ(disabled.GetLastErrorCode(), 1058);
  EXPECT_EQ(disabled.texts, std::vector<std::string>{"Starting service ..."});
}

// A start that ends at once is said at once (the wait is far longer than any such start), with
// the manager's reason: how it ended, the service's last status and the code of its end.
TEST_F(ServiceControlTest, AStartThatEndsAtOnceSaysWhyWithoutWaitingItsTimeOut) {
  struct Case {
    std::string name;
    std::string command;
    std::int32_t code;
    // Fragments the reason must contain; the full wording is left open.
    std::vector<std::string> reasonHolds;
  };
  // Lies inside the fresh temporary root, where nothing creates a file of this name.
  const std::string missing = (root_.path() / "no-such-program").string();
  // The first program cannot be launched, so its code is 2. The other two do launch and end early,
  // which gives 1066 for both; there the exit status in the reason, 7 or 3, tells them apart, and
  // --fail-start adds the service's own words.
  const std::vector<Case> cases = {
      {"Missing", "\"" + missing + "\"", 2, {missing, "(code 2)"}},
      {"ExitsAtOnce",
       "\"" + kService + "\" --exit-now 7",
       1066,
       {"stopped before it was running", "exit status 7", "(code 1066)"}},
      {"SaysWhy",
       "\"" + kService + "\" --fail-start \"no folder of its own\"",
       1066,
       {"exit status 3", "no folder of its own", "(code 1066)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingControl control(c.name);
    ASSERT_TRUE(control.Create(c.name, "", c.command, false)) << control.GetLastErrorText();
    control.texts.clear();
    EXPECT_FALSE(control.StartAndWait(600));
    EXPECT_EQ(control.GetLastErrorCode(), c.code) << control.GetLastErrorReason();
    for (const std::string& part : c.reasonHolds) {
      EXPECT_NE(control.GetLastErrorReason().find(part), std::string::npos)
          << part << " in: " << control.GetLastErrorReason();
    }
    // An early end logs nothing further, so the reason must be fetched with GetLastErrorReason.
    EXPECT_EQ(control.texts, std::vector<std::string>{"Starting service ..."});
  }
}

TEST_F(ServiceControlTest, UnwritableDescriptionIsReportedOnASuccessfulCreate) {
  RecordingControl control("Vanishing");
  // The service's key disappears between its creation and the description's write.
  control.onText = "Setting service details ...";
  // Runs inside Create, when the service exists but its description is not yet written. The
  // assertions in here leave only the lambda, not the test.
  control.onLog = [] {
    platform::registry::Registry registry(brellix::paths::registryStoreFolder());
    auto services =
        registry.openKey(platform::registry::Root::LocalMachine,
                         "SYSTEM\\CurrentControlSet\\Services", platform::registry::Access::Write);
    ASSERT_TRUE(services);
    ASSERT_TRUE(services->deleteTree("Vanishing"));
  };
  // Create reports success because the service was made, yet the last error holds the failed
  // description write. A true result therefore does not imply a last error code of 0.
  EXPECT_TRUE(control.Create("Vanishing", "never written", kService, true));
  EXPECT_EQ(control.GetLastErrorCode(), 2);
  EXPECT_EQ(control.GetLastErrorText(), brellix::errorCodeToString(2));
  EXPECT_EQ(control.texts.back(), "Service installed successfully");
}

// The product's installs create its services through Create: such a service reads the
// protected part of the registry store (its own configuration) under the account it is given
// later, where a service root creates for another program under the same account is refused (5).
TEST_F(ServiceControlTest, OnlyTheProductsOwnServicesReadTheProtectedKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a service under another account needs root";
  // The service will run under another account, which must be able to pass through the root
  // folder.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  namespace reg = platform::registry;
  namespace svc = platform::services;
  // Group handed to protectSubtree; nothing here puts the nobody account into it.
  constexpr gid_t kReaders = 60013;
  const std::string smtp = "Software\\brellix\\Corvane\\smtp";
  reg::Registry registry(brellix::paths::registryStoreFolder());
  ASSERT_TRUE(registry.createKey(reg::Root::LocalMachine, "Software\\brellix\\Corvane"));
  // Protection comes before the smtp key is created, so the key and its value are made inside a
  // subtree that is already protected.
  ASSERT_TRUE(registry.protectSubtree("Software\\brellix\\Corvane", kReaders));
  auto key = registry.createKey(reg::Root::LocalMachine, smtp);
  ASSERT_TRUE(key) << key.status().toString();
  ASSERT_TRUE(key->setValue("password", reg::kTypeSz, reg::encodeString("s3cretSmtp9")));
  // Granted ahead of both starts, so that a missing logon right cannot be mistaken for the refusal
  // this test is about.
  ASSERT_TRUE(platform::accounts::AccountRights(brellix::paths::registryStoreFolder())
                  .grant({"nobody", 65534}, platform::accounts::kServiceLogonRight));
  // Both services run this copy, so it has to outlive the loop below.
  const testsupport::ReachableCopy program(kService);
  const std::string reading = "\"" + program.str() + "\" --read-key \"" + smtp + "\"";
  auto client = svc::ServiceManagerClient::connect(root_.path());
  ASSERT_TRUE(client) << client.status().toString();
  struct Case {
    const char* name;
    bool isProducts;  // created as the product's installs create its services
  };
  // The two services share command and account; only the way they are created differs, so a
  // different outcome must come from that.
  for (const Case& c : {Case{"CorvaneOwn", true}, Case{"SomeonesScript", false}}) {
    SCOPED_TRACE(c.name);
    if (c.isProducts) {
      CServiceControl control(c.name);
      ASSERT_TRUE(control.Create(c.name, "", reading, false)) << control.GetLastErrorText();
      ASSERT_TRUE(control.SetAccount("nobody", "")) << control.GetLastErrorText();
    } else {
      // Goes straight to the manager client, bypassing Create, as any other program run by root
      // could.
      svc::ServiceConfig config;
      config.name = c.name;
      config.imagePath = reading;
      config.objectName = "nobody";
      ASSERT_TRUE(client->create(config));
    }
    ASSERT_TRUE(client->start(c.name));
    // The result is not asserted yet, because one of the cases expects a failure. Waiting first
    // also means the status read next belongs to a start that has settled.
    auto running = client->waitForState(c.name, svc::State::Running, std::chrono::seconds(30));
    auto status = client->queryStatus(c.name);
    ASSERT_TRUE(status) << status.status().toString();
    if (c.isProducts) {
      EXPECT_TRUE(running) << running.status().toString() << " (exit code "
                           << status->serviceExitCode << ")";
      ASSERT_TRUE(client->stop(c.name));
    } else {
      // 1066 only says that the service ended with a code of its own; the exit code checked next
      // is what ties that end to the refused read.
      EXPECT_EQ(running.status().code(), 1066u) << "it ran";
      EXPECT_EQ(status->serviceExitCode, 68u) << "not refused with 5";
    }
  }
}

// A state read beside no manager (the unit stopped, the manager ended by idleness) must not
// leave a manager behind: a service that exists is stopped, one that does not is 1060.
TEST_F(ServiceControlTest, QueryBesideNoManagerStartsNone) {
  testsupport::ManagerTripwire tripwire;
  CServiceControl control("CorvaneTest");
  EXPECT_EQ(control.QueryState(), 1060) << "a root without a store holds no service";

  platform::services::ServiceConfig config;
  config.name = "CorvaneTest";
  config.imagePath = kService;
  config.objectName = "nobody";
  // Writes the service into the database directly, so that it exists without the control or a
  // manager having been involved.
  ASSERT_TRUE(platform::services::openServiceDatabase(root_.path())->add(config));
  char account[64] = {};
  // A marker value: the code parameter is written on failure only, so it must still be -7 after a
  // successful query.
  std::int32_t code = -7;
  EXPECT_EQ(control.QueryState(account, sizeof(account), &code), 1) << control.GetLastErrorText();
  EXPECT_STREQ(account, "nobody");
  EXPECT_EQ(code, -7) << "no failure to report";
  EXPECT_EQ(CServiceControl("NotInstalled").QueryState(), 1060);
  EXPECT_FALSE(tripwire.isTripped()) << "a query started a service manager";
}

TEST_F(ServiceControlTest, StopWorkerStopsTheServiceOnItsThread) {
  CServiceControl control("Stoppable");
  ASSERT_TRUE(control.Create("Stoppable", "", kService, false));
  ASSERT_TRUE(control.StartAndWait(30)) << control.GetLastErrorText();

  ThreadServiceStop worker;
  // An empty machine name selects the local computer. The service has to be set before start, and
  // the results are read only after waitForEnd.
  worker.setService("", "Stoppable");
  worker.start();
  worker.waitForEnd();
  EXPECT_EQ(worker.getResultCode(), 0) << worker.getResultText();
  auto client = platform::services::ServiceManagerClient::connect(root_.path());
  ASSERT_TRUE(client);
  // The worker's 0 is not taken as proof that the service has ended, so the state is awaited
  // separately. The second worker below also relies on this: it must find the service already
  // stopped.
  EXPECT_TRUE(client->waitForState("Stoppable", platform::services::State::Stopped,
                                   std::chrono::seconds(30)));

  ThreadServiceStop again;
  again.setService("", "Stoppable");
  again.start();
  again.waitForEnd();
  // Stopping a stopped service is a failure with its own code, not a silent success, and the
  // worker passes on both code and text.
  EXPECT_EQ(again.getResultCode(), 1062);
  EXPECT_EQ(again.getResultText(), brellix::errorCodeToString(1062));
}

}  // namespace
