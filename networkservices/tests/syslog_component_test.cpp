// The syslog listener's routine as the supervisor runs it, started and stopped again and again.
#include <gtest/gtest.h>

#include <QString>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "foundation/paths.h"
#include "foundation/registry_key.h"
#include "foundation/shared_constants.h"
#include "networkservices/listeners.h"
#include "servicecore/configuration_network_services.h"
#include "servicecore/logging_file.h"
#include "servicecore/network_services_timing.h"
#include "servicecore/queue_manager.h"
#include "testsupport/event_records.h"
#include "testsupport/registry_writer.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The iterator leaves out the dot entries, so the count is the number of threads for
// /proc/self/task and of open descriptors for /proc/self/fd. The second includes the descriptor
// the iterator itself holds while it reads, one extra on each call, so two counts can still be
// compared.
std::size_t entriesOf(const char* folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

const std::string kProduct = constants::kConfigurationKey;
// Built from kProduct, so it must stay below it: globals of one source file are initialised in the
// order they are defined.
const std::string kSyslogKey = kProduct + "\\syslog";

// UDP and TCP on free ports, every sender, no filter, event logging on.
void writeSyslogSettings() {
  testsupport::RegistryWriter registry;
  registry.createKey(kProduct + "\\Targets");
  registry.createKey(kSyslogKey + "\\ipnetworks");
  // The change test later writes 2 here, a value that differs from this one, to announce its new
  // settings.
  registry.setDword(kProduct + "\\Notify", "trigger", 1);
  for (auto [name, value] :
       std::vector<std::pair<const char*, std::uint32_t>>{{"daemon_udp", 1},
                                                          {"port_udp", 0},  // any free port
                                                          {"daemon_tcp", 1},
                                                          {"port_tcp", 0},
                                                          {"syslog_maxmessages", 100},
                                                          {"syslog_maxtime", 1},
                                                          {"syslog_maxtime_interval", 2},
                                                          {"allow_all_ip_networks", 1},
                                                          {"evt_enable", 1},
                                                          {"evt_type", 2}}) {
    registry.setDword(kSyslogKey, name, value);
  }
}

// Call it after writeSyslogSettings(): readSettings() takes the values from the registry at this
// moment, and the tests hand the filled object to the routine.
std::shared_ptr<configuration::ConfigurationCorvaneNetworkServices> readConfiguration() {
  auto configuration = std::make_shared<configuration::ConfigurationCorvaneNetworkServices>(
      nullptr, RegistryKey().getNode(QString::fromLatin1(constants::kConfigurationKey)));
  configuration->readSettings();
  return configuration;
}

TEST(SyslogComponent, StartsAndStopsWithoutLeakingThreadsOrDescriptors) {
  testsupport::TempRoot root;
  paths::resetCorvaneRoot();
  writeSyslogSettings();
  auto configuration = readConfiguration();
  ASSERT_TRUE(configuration::hasSyslogDaemonWork(*configuration));
  auto queue = std::make_shared<QueueManager>();

  // One full life of the routine. The event records pile up over the rounds, so the expected
  // numbers are totals: round 3 waits for 6 start events (112) and then expects 6 stop events
  // (114). Each run gets a new ListenerControl, so the stop request of one round does not reach
  // the next, while configuration and queue are shared by all rounds.
  auto runOnce = [&](std::size_t round) {
    daemon::ListenerContext context{std::make_shared<daemon::ListenerControl>(), configuration,
                                    queue, nullptr};
    std::thread routine([context] { syslog::mainServiceRoutineSyslog(context); });
    // EXPECT and not ASSERT: a return from here would destroy a thread that was not joined, and
    // that ends the whole process. After a timeout the routine is still stopped and joined.
    EXPECT_TRUE(
        testsupport::waitFor([&] { return testsupport::readEvents({112}).size() == 2 * round; }));
    context.control->requestStop();
    routine.join();
    EXPECT_EQ(testsupport::readEvents({114}).size(), 2 * round) << "one stop event per protocol";
  };
  // The first run opens what the process keeps for good (the event store's connection, the
  // buffer's monitor); later runs must leave the counts where it left them.
  runOnce(1);
  // Both baselines are taken after the first run has been joined, so they hold what stays open for
  // good but nothing of a running listener.
  const std::size_t threads = entriesOf("/proc/self/task");
  const std::size_t descriptors = entriesOf("/proc/self/fd");
  for (std::size_t round = 2; round <= 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    runOnce(round);
    // The event log's checkpointer (a thread and its connection's files) starts with the log's
    // first checkpoint, which may come in any round and then stays; a leak grows every round.
    // A joined thread stays listed until the kernel reaps it, a moment after the join.
    EXPECT_TRUE(testsupport::waitFor([&] { return entriesOf("/proc/self/task") <= threads + 1; }))
        << entriesOf("/proc/self/task");
    // The allowance is fixed and does not grow with the round. One descriptor lost per run would
    // be 3 over the baseline in round 4 and fail there at the latest.
    EXPECT_LE(entriesOf("/proc/self/fd"), descriptors + 2);
  }
  EXPECT_TRUE(testsupport::readEvents({111}).empty());
  queue->shutdown();
  configuration.reset();
  paths::resetCorvaneRoot();
}

TEST(SyslogComponent, EndsWhenAChangeSwitchesBothProtocolsOff) {
  testsupport::TempRoot root;
  paths::resetCorvaneRoot();
  // Must be set before the routine starts its polling. With a divisor of 25, 200 ms stand for an
  // undivided poll of 5 s.
  timing::setTimeDivisor(25);  // the change poll every 200 ms
  writeSyslogSettings();
  auto configuration = readConfiguration();
  auto queue = std::make_shared<QueueManager>();
  daemon::ListenerContext context{std::make_shared<daemon::ListenerControl>(), configuration, queue,
                                  nullptr};
  // Tells the test that the routine has returned, which join() could only do by blocking without a
  // limit. The thread holds a reference to it, so the join has to come before the end of this
  // scope.
  std::atomic<bool> isEnded{false};
  std::thread routine([context, &isEnded] {
    syslog::mainServiceRoutineSyslog(context);
    isEnded = true;
  });
  EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::readEvents({112}).size() == 2; }));
  {
    testsupport::RegistryWriter registry;
    registry.setDword(kSyslogKey, "daemon_udp", 0);
    registry.setDword(kSyslogKey, "daemon_tcp", 0);
    // Written last, after both switches. A poll that sees the new trigger value then finds both
    // protocols off already; with the trigger first, it could read the old switches.
    registry.setDword(kProduct + "\\Notify", "trigger", 2);
  }
  EXPECT_TRUE(testsupport::waitFor([&] { return isEnded.load(); })) << "ends without a stop";
  // Reached without a stop only when the wait above timed out. The request lets the join return,
  // so the test fails instead of hanging.
  if (!isEnded) context.control->requestStop();
  routine.join();
  const auto stopped = testsupport::readEvents({114});
  // A requested stop gives two of these events, one for each protocol. When a change switches both
  // off, a single event names them together as UDP/TCP.
  ASSERT_EQ(stopped.size(), 1u) << "no stop event per protocol once both are off";
  EXPECT_EQ(stopped[0].strings, (std::vector<std::string>{"UDP/TCP", "Syslog", "0"}));
  queue->shutdown();
  configuration.reset();
  // The divisor is set through a free function and outlives this test, so it is put back for the
  // tests that run later in the same process.
  timing::setTimeDivisor(0);
  paths::resetCorvaneRoot();
}

TEST(SyslogComponent, TextLogShowsTheWorkerAndTheEndStepsInOrder) {
  testsupport::TempRoot root;
  paths::resetCorvaneRoot();
  writeSyslogSettings();
  auto configuration = readConfiguration();
  auto queue = std::make_shared<QueueManager>();
  // The context carries only a raw pointer to this log, so it must live until the routine has been
  // joined.
  logging::LoggingFile textLog;
  textLog.setConsoleOutput(true);
  textLog.setMaximumLevel(5);
  daemon::ListenerContext context{std::make_shared<daemon::ListenerControl>(), configuration, queue,
                                  &textLog};
  // The capture starts before the thread, so the worker's first line is in it, and is read after
  // the join, when the end steps have been printed.
  testing::internal::CaptureStdout();
  std::thread routine([context] { syslog::mainServiceRoutineSyslog(context); });
  EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::readEvents({112}).size() == 2; }));
  context.control->requestStop();
  routine.join();
  const std::string out = testing::internal::GetCapturedStdout();
  textLog.setConsoleOutput(false);  // its end banner is not part of the check

  // The text is compared letter for letter, with the namespaces, the class and struct words and
  // the order of the template arguments. Renaming one of these types or moving an argument in the
  // logged name makes this check fail.
  EXPECT_NE(out.find("[brellix::corvane::ThreadEventLog<class "
                     "brellix::corvane::syslog::SyslogManagerNetworkServices,struct "
                     "brellix::syslog::SyslogMessage,class "
                     "brellix::corvane::configuration::syslog::ConfigurationCorvaneSyslog,class "
                     "brellix::corvane::syslog::CorvaneSyslogLogic,struct "
                     "brellix::corvane::configuration::syslog::EventLogSettings>::doWork] Thread "
                     "starting."),
            std::string::npos)
      << out;
  // Position of the last step found. Each search begins there and not at the start of the output,
  // so a step that was printed too early is not found and counts as missing.
  std::size_t at = 0;
  for (const char* step : {"Waiting for worker threads to exit", "Worker threads exited",
                           "Destroy Logic", "Unsubscribe", "Destroy main object", "Exiting"}) {
    SCOPED_TRACE(step);
    // The function name in front and the line end behind make this match the whole message, so a
    // longer line that merely begins with the step's text does not count.
    const std::size_t found = out.find(
        "[brellix::corvane::syslog::mainServiceRoutineSyslog] " + std::string(step) + "\n", at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order in:\n" << out;
    at = found;
  }
  queue->shutdown();
  configuration.reset();
  paths::resetCorvaneRoot();
}

}  // namespace
}  // namespace brellix::corvane
