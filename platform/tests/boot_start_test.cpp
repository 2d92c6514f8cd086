/*
 * Runs the service manager program with --start-automatic against a temporary root and checks
 * which services it starts, in what order, and what it records for those that fail. A client
 * connected to that root registers the services first; the boot step then runs as a process of its
 * own and must have ended before its output, the services' states and the System event log are
 * examined. A second boot step follows while the started services still run. The manager is shut
 * down last, while the root folder still exists.
 */
#include "platform/services/boot_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/eventlog/event_store.h"
#include "platform/services/service_manager_client.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"

namespace platform::services {
namespace {

using namespace std::chrono_literals;

TEST(BootStart, StartsTheAutomaticServicesInNameOrderAndNamesTheOnesThatFail) {
  testsupport::TempRoot root;
  ClientOptions options;
  options.root = root.path();
  auto client = ServiceManagerClient::connect(options);
  ASSERT_TRUE(client) << client.status().toString();
  struct Service {
    const char* name;
    std::uint32_t startType;
    std::string program;
    State expected;
  };
  // Bravo stands before alpha here and differs from it in case, so neither the order of creation
  // nor a plain byte comparison ('B' is 0x42, 'a' is 0x61) would give the order checked below,
  // alpha before Bravo.
  const std::vector<Service> services = {
      {"Bravo", kStartAutomatic, NOTIFY_TEST_SERVICE_PATH, State::Running},
      {"alpha", kStartAutomatic, NOTIFY_TEST_SERVICE_PATH, State::Running},
      {"Broken", kStartAutomatic, NOTIFY_TEST_SERVICE_PATH + std::string("\" --exit-now \"1"),
       State::Stopped},
      {"Charlie", kStartAutomatic, root.path() / "no-such-program", State::Stopped},
      {"Delta", kStartOnDemand, NOTIFY_TEST_SERVICE_PATH, State::Stopped},
      {"Echo", kStartDisabled, NOTIFY_TEST_SERVICE_PATH, State::Stopped},
  };
  for (const Service& s : services) {
    ServiceConfig config;
    config.name = s.name;
    config.displayName = s.name;
    // The added quotes close around the program path. Broken's text carries two inner quotes of
    // its own, so its command line becomes "<path>" --exit-now "1": the same test program, with
    // arguments that end it at once.
    config.imagePath = "\"" + s.program + "\"";
    config.startType = s.startType;
    ASSERT_TRUE(client->create(config)) << s.name;
  }

  // The boot step as the systemd unit runs it, beside the manager already serving the root.
  auto boot = testsupport::runProgram(
      {CVSVCD_PATH, "--root", root.path().string(), "--start-automatic"}, 120s);
  // Two automatic services fail, so the step as a whole reports 1, although alpha and Bravo were
  // started.
  EXPECT_EQ(boot.exitCode, 1) << boot.output;
  const auto alpha = boot.output.find("starting alpha");
  const auto bravo = boot.output.find("starting Bravo");
  const auto charlie = boot.output.find("Charlie failed to start: ");
  // The text log keeps the whole story.
  EXPECT_NE(boot.output.find("Broken failed to start: service \"Broken\" stopped before it was "
                             "running: its program ended with exit status 1 (code 1066)"),
            std::string::npos)
      << boot.output;
  // These must be found before they are compared: npos is the largest value of its type, so a
  // missing later name would still pass as "after" the earlier one.
  ASSERT_NE(alpha, std::string::npos) << boot.output;
  ASSERT_NE(bravo, std::string::npos) << boot.output;
  ASSERT_NE(charlie, std::string::npos) << boot.output;
  EXPECT_LT(alpha, bravo) << boot.output;
  EXPECT_LT(bravo, charlie) << boot.output;
  // The names of services that are not automatic must not appear in the output at all, not even as
  // skipped.
  EXPECT_EQ(boot.output.find("Delta"), std::string::npos) << boot.output;
  EXPECT_EQ(boot.output.find("Echo"), std::string::npos) << boot.output;

  for (const Service& s : services) {
    SCOPED_TRACE(s.name);
    auto status = client->queryStatus(s.name);
    ASSERT_TRUE(status) << status.status().toString();
    EXPECT_EQ(status->state, s.expected);
  }

  auto store =
      eventlog::EventStore::open(root.path() / "eventlog", "System", eventlog::Access::kReadOnly);
  ASSERT_TRUE(store) << store.status().toString();
  eventlog::ReadFilter filter;
  filter.eventIds = {7000};
  auto records = (*store)->read(filter);
  ASSERT_TRUE(records) << records.status().toString();
  // One record for each failed service. The size is a hard requirement because the loop below
  // indexes the records.
  ASSERT_EQ(records->size(), 2u);
  auto text = (*store)->findMessage("Service Control Manager", 7000, eventlog::language::kEnglish);
  ASSERT_TRUE(text && *text);
  // One sentence with the one number that explains the failure.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Broken", "The service ended with exit code 1 before it was running."},
      {"Charlie", "(code 2)."},
  };
  // The records come back in the order in which the services failed, Broken before Charlie, so
  // both lists can be walked with one index.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& record = (*records)[i];
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(record.source, "Service Control Manager");
    EXPECT_EQ(record.eventType, eventlog::event_type::kError);
    ASSERT_EQ(record.strings.size(), 2u);
    EXPECT_EQ(record.strings[0], expected[i].first);
    const std::string& reason = record.strings[1];
    EXPECT_TRUE(reason.ends_with(expected[i].second)) << reason;
    // The first and the last "code " being at the same place means that there is just one; the
    // ending checked above already contains it.
    EXPECT_EQ(reason.find("code "), reason.rfind("code ")) << reason;
    EXPECT_EQ(reason.find("errno"), std::string::npos) << reason;
    // The registered text with the two strings filled in, the service name first and the reason
    // second, must give the complete sentence.
    EXPECT_EQ(eventlog::formatMessage(**text, record.strings),
              "The " + expected[i].first +
                  " service failed to start due to the following error:\n" + reason);
  }

  // A second boot step leaves the running ones alone.
  auto again = testsupport::runProgram(
      {CVSVCD_PATH, "--root", root.path().string(), "--start-automatic"}, 120s);
  EXPECT_EQ(again.output.find("starting alpha"), std::string::npos) << again.output;

  // The root is declared first in this test and so is destroyed last, after the manager has been
  // told to end.
  Status ended = ServiceManagerClient::shutdownManager(root.path());
  EXPECT_TRUE(ended) << ended.toString();
}

}  // namespace
}  // namespace platform::services
