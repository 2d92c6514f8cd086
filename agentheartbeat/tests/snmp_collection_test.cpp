/*
 * Tests the SNMP side of the heartbeat in two layers: the disk and process event loggers with
 * hand-built records, and SnmpCollection against snmpd processes or a scripted agent. A collection
 * test writes a configuration into a temporary registry, loads it, detects the host's version with
 * collectSnmpInformation and then calls refreshSnmpInformation on the same host object, which
 * carries the version and the failure counts from call to call. Results are read back as event
 * records, host fields and log text. Time is a counter that the tests advance, so intervals of
 * hours pass at once.
 */
#include "agentheartbeat/snmp_collection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>

#include "agentconfig/corvane_read.h"
#include "agentheartbeat/event_logger_diskspace.h"
#include "agentheartbeat/event_logger_process_monitoring.h"
#include "agentheartbeat/heartbeat_events.h"
#include "agentheartbeat/heartbeat_log.h"
#include "agentheartbeat/monitored_host.h"
#include "agentheartbeat/tests/load_configuration.h"
#include "agentheartbeat/tests/text_log.h"
#include "foundation/paths.h"
#include "foundation/registry.h"
#include "performance/snmp_inventory.h"
#include "performance/snmp_session.h"
#include "performance/tests/snmpd_fixture.h"
#include "servicecore/logging_file.h"
#include "testsupport/event_records.h"
#include "testsupport/fake_snmp_agent.h"
#include "testsupport/named_sleepers.h"
#include "testsupport/net_namespace.h"
#include "testsupport/registry_writer.h"
#include "testsupport/tcp_ports.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane::heartbeat {
namespace {

constexpr char kProduct[] = "Software\\brellix\\Corvane";
constexpr char kGroup[] = "Software\\brellix\\Corvane\\Filtergroups\\Lab";
constexpr char kPackage[] = "Software\\brellix\\Corvane\\Packages\\HealthPackages\\Base";

using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// Returns the strings of every event with this id written so far in the test, oldest first. The
// counts in the tests therefore add up from step to step, and back() is the latest event.
std::vector<Strings> stringsOf(std::uint32_t id) {
  std::vector<Strings> out;
  for (const auto& record : testsupport::readEvents({id})) out.push_back(record.strings);
  return out;
}

// The members are built before the constructor body and destroyed after the destructor body, so
// both resets run while the temporary root exists.
class RootTest : public ::testing::Test {
 protected:
  RootTest() { brellix::paths::resetCorvaneRoot(); }
  ~RootTest() override { brellix::paths::resetCorvaneRoot(); }

  testsupport::TempRoot root_;
  // Atomic because one test advances the time from a second thread while the collection reads it
  // through clock_.
  std::atomic<std::int64_t> now_{1'800'000'000};
  std::function<std::int64_t()> clock_ = [this] { return now_.load(); };
};

DiskspaceSettings percentLimit(std::int32_t percent) {
  DiskspaceSettings s;
  s.percentLimitOn = 1;
  s.percentLimit = percent;
  s.percentLimitLog = 1;
  return s;
}

// The byte figure is filled in next to the gigabytes and the unit, since these settings do not
// pass through the configuration reader. The widening comes before the shift because 10 << 30 does
// not fit in 32 bits. For 10 GB the result is 10,240 MB, the number the events show.
DiskspaceSettings absoluteLimitGb(std::int32_t gigabytes) {
  DiskspaceSettings s;
  s.absoluteLimitOn = 1;
  s.absoluteLimit = gigabytes;
  s.absoluteLimitUnit = 1;
  s.absoluteLimitBytes = static_cast<std::uint64_t>(gigabytes) << 30;
  s.absoluteLimitLog = 2;
  return s;
}

using DiskLoggerTest = RootTest;

// With 9,000 of 100,000 MB free the disk is at 9 %, below the limit of 10 %. The check an hour
// later is within the repeat interval of 86,400 s and stays silent; the third comes 90,000 s after
// the first alert and writes again.
TEST_F(DiskLoggerTest, PercentAlertRepeatsAfterTheIntervalAndRecoversOnce) {
  EventLoggerDiskspace logger(86'400, clock_);
  const std::vector<DiskspaceSettings> settings = {percentLimit(10)};
  DiskRecord disk{"/data", "/dev/sdb1", 100'000, 9'000};
  logger.checkDisks("h1", {disk}, settings);
  ASSERT_EQ(stringsOf(10500),
            (std::vector<Strings>{{"/data", "10", "9", "9000", "/dev/sdb1", "h1"}}));
  now_ += 3600;
  logger.checkDisks("h1", {disk}, settings);
  EXPECT_EQ(stringsOf(10500).size(), 1u);
  now_ += 86'400;
  logger.checkDisks("h1", {disk}, settings);
  EXPECT_EQ(stringsOf(10500).size(), 2u);
  // Another host's disk of the same name has its own state.
  logger.checkDisks("h2", {DiskRecord{"/data", "", 100'000, 50'000}}, settings);
  // 15,000 MB is 15 %, above the limit, so the first of the two checks writes the recovery and the
  // second finds nothing left to recover. The single 10550 also shows that "h2", which was above
  // the limit without an earlier alert, wrote no recovery.
  disk.freeMb = 15'000;
  logger.checkDisks("h1", {disk}, settings);
  logger.checkDisks("h1", {disk}, settings);
  EXPECT_EQ(stringsOf(10550),
            (std::vector<Strings>{{"/data", "10", "15", "15000", "/dev/sdb1", "h1"}}));
}

TEST_F(DiskLoggerTest, AbsoluteLimitAndDisksThatCannotBeAlerted) {
  EventLoggerDiskspace logger(86'400, clock_);
  // Both limits apply to each disk: 10,240 MB absolute and 50 percent. "/small" has 8,000 MB in
  // all, so only the percentage can alert, at about 1 % free. "/big" has 9 % and 9,000 MB free and
  // falls below both.
  const std::vector<DiskspaceSettings> settings = {absoluteLimitGb(10), percentLimit(50)};
  struct Case {
    DiskRecord disk;
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {
      // Not larger than the limit: never alerted on the absolute limit.
      {{"/small", "", 8'000, 100}, {10500}},
      // No size reported: skipped, not "0 % free".
      {{"/empty", "", 0, 0}, {}},
      {{"/big", "", 100'000, 9'000}, {10500, 10501}},
      {{"/fine", "", 100'000, 90'000}, {}},
  };
  // Events of earlier cases stay in the log, so each case looks only at the records added after
  // its own start. The ids are sorted to keep the comparison independent of the order in which the
  // two limits are checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk.name);
    const auto before = testsupport::readEvents({10500, 10501}).size();
    logger.checkDisks("h", {c.disk}, settings);
    std::vector<std::uint32_t> ids;
    auto records = testsupport::readEvents({10500, 10501});
    for (std::size_t i = before; i < records.size(); ++i) ids.push_back(records[i].eventId);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.expected);
  }
  EXPECT_EQ(stringsOf(10501), (std::vector<Strings>{{"/big", "10240", "9000", "", "h"}}));
  // 60,000 of 100,000 MB is above both limits, so "/big" recovers twice, once as 10551 and once as
  // 10550. "/small" is not part of this check and keeps its alert, which is why there is just one
  // 10550.
  logger.checkDisks("h", {DiskRecord{"/big", "", 100'000, 60'000}}, settings);
  EXPECT_EQ(stringsOf(10551), (std::vector<Strings>{{"/big", "10240", "60000", "", "h"}}));
  EXPECT_EQ(stringsOf(10550).size(), 1u);
}

TEST_F(RootTest, ProcessAlertStateIsKeptPerHostAndRequiredProcess) {
  EventLoggerProcessMonitoring logger(clock_);
  ProcessBlock record;
  record.alertSeconds = 3600;
  record.eventlog = 2;
  // Two workers with any command line are required, and one agent whose command line starts with
  // "--serve". The first list has one worker too few; the second has enough workers but an agent
  // that does not match.
  record.processes = {{"Worker*", "", 2}, {"agent", "--serve*", 1}};
  const std::vector<ProcessEntry> one = {{"worker1", "x"}, {"agent", "--serve now"}};
  const std::vector<ProcessEntry> two = {{"worker1", "x"}, {"worker2", "y"}, {"agent", "--other"}};
  EXPECT_EQ(logger.checkProcesses("h1", one, record), 2);
  // The event gives the process name in lower case, then the number found, the number required and
  // the host.
  EXPECT_EQ(stringsOf(10401), (std::vector<Strings>{{"worker*", "1", "2", "h1"}}));
  // A second host with enough workers neither alerts nor "recovers" the first host's alert,
  // but its agent has the wrong command line.
  (void)logger.checkProcesses("h2", two, record);
  EXPECT_EQ(stringsOf(10402).size(), 0u);
  EXPECT_EQ(stringsOf(10401).size(), 2u);
  now_ += 60;
  (void)logger.checkProcesses("h1", one, record);
  EXPECT_EQ(stringsOf(10401).size(), 2u);  // within the repeat interval
  // The clock is now 3,660 s past the first alert, beyond the 3,600 s of alertSeconds, so the
  // missing worker is reported again.
  now_ += 3600;
  (void)logger.checkProcesses("h1", one, record);
  EXPECT_EQ(stringsOf(10401).size(), 3u);
  (void)logger.checkProcesses("h1", {{"worker1", ""}, {"WORKER9", ""}, {"agent", "--serve"}},
                              record);
  (void)logger.checkProcesses("h1", two, record);
  // "WORKER9" counts as a second worker whatever its letter case, and "--serve" alone still
  // matches "--serve*", so the first of the two checks above ends the worker alert. The second
  // still has two workers and adds no recovery; its unsuitable agent is a separate state.
  EXPECT_EQ(stringsOf(10402), (std::vector<Strings>{{"worker*", "2", "h1"}}));
}

// A host that renames its disks at every check: past the bound the states of the disks it
// reported longest ago go, the text log says how many, and the host holds no more however many
// checks follow; a disk whose state was kept is not alerted again within the repeat interval, one
// whose state went is.
TEST_F(DiskLoggerTest, StatesOfDisksThatAreGoneAreBoundedOldestFirstAndSaid) {
  test::TextLog log(root_.path(), "disks");
  EventLoggerDiskspace logger(86'400, clock_);
  // Each generated disk has 1,000 of 100,000 MB free, which is 1 % and less than 10,240 MB. It
  // breaks both limits, so 300 different disks give 300 events of each kind.
  const std::vector<DiskspaceSettings> settings = {percentLimit(10), absoluteLimitGb(10)};
  auto report = [](const std::string& prefix) {
    std::vector<DiskRecord> disks;
    for (int i = 0; i < 100; ++i) {
      disks.push_back({prefix + std::to_string(i), "", 100'000, 1'000});
    }
    return disks;
  };
  logger.checkDisks("h1", report("/a"), settings);
  logger.checkDisks("h1", report("/b"), settings);
  logger.checkDisks("h1", report("/c"), settings);  // 300 disks: 44 of "/a" go
  logger.checkDisks("h1", report("/c"), settings);  // nothing new, nothing goes
  EXPECT_EQ(logger.diskStateCount("h1"), EventLoggerDiskspace::kMaxDisksPerHost);
  EXPECT_EQ(stringsOf(10500).size(), 300u);
  EXPECT_EQ(stringsOf(10501).size(), 300u);
  // Every round brings 100 new names and so pushes out 100 old states. The count has to stand
  // exactly at the bound after each round, not just at the end.
  for (int check = 0; check < 20; ++check) {
    logger.checkDisks("h1", report("/n" + std::to_string(check) + "-"), settings);
    ASSERT_EQ(logger.diskStateCount("h1"), EventLoggerDiskspace::kMaxDisksPerHost) << check;
  }
  // The latest 256: the last two reports and 56 of the one before; "/n17-0" went first.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/n19-5", false}, {"/n18-99", false}, {"/n17-99", false}, {"/n17-0", true}, {"/c5", true}};
  // The names whose state was kept come first. A name whose state went is stored anew when it is
  // checked and takes the place of an older one, which could otherwise change the result of the
  // cases after it.
  for (const auto& [name, isAlertedAgain] : cases) {
    SCOPED_TRACE(name);
    const std::size_t before = stringsOf(10500).size();
    logger.checkDisks("h1", {DiskRecord{name, "", 100'000, 1'000}}, settings);
    EXPECT_EQ(stringsOf(10500).size(), before + (isAlertedAgain ? 1 : 0));
  }
  EXPECT_EQ(logger.diskStateCount("h2"), 0u);
  const std::string text = log.close();
  // The text ends in 44 and so picks out the drop at the "/c" report, where 300 states met a bound
  // of 256. The later rounds drop 100 each and do not match.
  EXPECT_EQ(testsupport::countOf(
                text, "checkDisks: h1: alert states of disks it no longer reports dropped: 44"),
            1u)
      << text;
}

// A configuration with one monitored group "Lab" whose one computer is an snmpd of the test,
// with a performance-counter, a disk-space and a process-monitoring package.
class SnmpCollectionTest : public RootTest {
 protected:
  // Has to run before load(), which reads what is written here. The tested computer sits at
  // position 1 of its group, behind a filler entry, so its values carry the prefix "1_" and a
  // mix-up with position 0 would show. Later calls in the same test overwrite the same keys, which
  // lets a loop change the address.
  void configure(const std::string& address, const std::string& processName = "nothing",
                 bool withCounter = true) {
    registry_.setDword(kProduct, "HeartbeatInterval", 60);
    registry_.setDword(kProduct, "max_notification", 24);
    registry_.setDword(kProduct, "max_notification_scale", 1);
    registry_.setString(std::string(kProduct) + "\\Snmp\\Communities", "0", "public");
    registry_.setDword(std::string(kProduct) + "\\Targets\\Mail", "Position", 0);
    registry_.setDword(kGroup, "GroupType", 1);
    registry_.setDword(kGroup, "AgentEnable", 0);
    registry_.setDword(kGroup, "total", 2);
    registry_.setString(kGroup, "0", "other");
    registry_.setString(kGroup, "0_ip", "192.0.2.1");
    registry_.setString(kGroup, "1", "lab");
    registry_.setString(kGroup, "1_ip", address);
    registry_.setBinary(kGroup, "1_pkg_health", {0x00});
    registry_.setDword(kPackage, "id", 0);
    registry_.setDword(kPackage, "enable", 1);
    // The number of counters switches the counter off; its key is written below in either case and
    // is left unused when the number is 0.
    registry_.setDword(std::string(kPackage) + "\\PERFMON", "perfmon_counters",
                       withCounter ? 1 : 0);
    const std::string counter = std::string(kPackage) + "\\PERFMON\\perfmon_0";
    registry_.setString(counter, "name", "Uptime");
    registry_.setString(counter, "counterSnmp", "1.3.6.1.2.1.1.3.0");
    registry_.setDword(counter, "monitoring_interval", 30);
    registry_.setDword(counter, "monitoring_scale", 0);
    const std::string disk = std::string(kPackage) + "\\DISKSPACE";
    registry_.setDword(disk, "diskspace_limitpercent", 1);
    // With a limit of 100 % a disk in use counts as low, so the alert does not depend on how full
    // the test machine is.
    registry_.setDword(disk, "diskspace_limitpercent_count", 100);
    registry_.setDword(disk, "diskspace_limitpercent_log", 1);
    const std::string ps = std::string(kPackage) + "\\PSMEM";
    registry_.setDword(ps, "ps_alert_max", 100);
    registry_.setDword(ps, "ps_alert_scale", 2);
    registry_.setString(ps + "\\RequiredProcesses", "0_name", processName);
    registry_.setDword(ps + "\\RequiredProcesses", "0_count", 2);
  }

  std::shared_ptr<CCorvaneRead> load() { return test::loadConfiguration(); }

  // The short default timeout keeps a test quick when a probe gets no answer. Clock and event
  // object belong to the fixture, so a collection has to end before it; as a local of the test
  // body it does.
  std::unique_ptr<SnmpCollection> collection(
      std::chrono::milliseconds requestTimeout = std::chrono::milliseconds(300),
      std::chrono::milliseconds refreshDeadline = kSnmpRefreshDeadline) {
    SnmpCollectionOptions options;
    options.clock = clock_;
    options.events = events_;
    options.requestTimeout = requestTimeout;
    options.refreshDeadline = refreshDeadline;
    auto made = std::make_unique<SnmpCollection>(std::move(options));
    return made;
  }

  // The group is looked up by address, as the configuration stores it. The list position of 7 lies
  // beyond the two computers of the group, so code that used it as the position in the group would
  // miss the packages and the error flag.
  MonitoredHost hostAt(const CCorvaneRead& configuration, const std::string& address) {
    MonitoredHost host;
    host.name = "lab";
    host.address = address;
    host.groupIndex = configuration.FindGroupByComputerName(address);
    host.listPosition = 7;  // the host list's place, not the group's
    return host;
  }

  // The stored SNMP account the agents' v3 user answers (SHA/AES).
  void storeV3Account(const std::string& account) {
    registry_.setDword(account, "type", 1);
    registry_.setString(account, "snmp_login", "shauser");
    registry_.setDword(account, "snmp_auth_algorithm", 1);
    registry_.setString(account, "snmp_auth_password", "shapassword");
    registry_.setDword(account, "snmp_crypto_algorithm", 1);
    registry_.setString(account, "snmp_crypto_password", "aespassword");
  }

  bool hasErrorFlag() {
    CRegistry registry;
    std::uint32_t value = 0;
    // What counts is whether the value can be read, not the number in it, so the flag is cleared
    // only when the value is gone from the registry.
    return registry.GetDwordValue(kGroup, "1_snmp_error", value) != 0;
  }

  testsupport::RegistryWriter registry_;
  std::shared_ptr<HeartbeatEvents> events_ = std::make_shared<HeartbeatEvents>();
};

TEST_F(SnmpCollectionTest, VersionIsDetectedAndAnnouncedAndTheErrorFlagFollowsIt) {
  struct Case {
    bool isV1Only;
    bool hasV3Account;
    std::int32_t version;
    std::string text;
  };
  for (const Case& c :
       {Case{false, true, 3, "3"}, Case{false, false, 2, "2c"}, Case{true, false, 1, "1"}}) {
    SCOPED_TRACE(c.text);
    performance_test::SnmpdFixture snmpd(c.isV1Only);
    configure(snmpd.host());
    // The flag is set beforehand, so the check below proves that a successful detection removes
    // it.
    registry_.setDword(kGroup, "1_snmp_error", 1);
    const std::string account = "Software\\brellix\\Corvane\\Authentication\\acct-snmp";
    if (c.hasV3Account) {
      storeV3Account(account);
    } else {
      // The registry is shared by the cases, and the account stored for the first one has to go
      // before the hosts that are asked with the community.
      registry_.deleteTree(account);
    }
    auto configuration = load();
    auto snmp = collection();
    MonitoredHost host = hostAt(*configuration, snmpd.host());
    if (c.hasV3Account) host.credentialsId = "acct-snmp";
    snmp->configurationInitMonitoring(*configuration, "HERE", false);
    snmp->collectSnmpInformation(*configuration, host);
    EXPECT_EQ(host.snmpVersion, c.version);
    EXPECT_FALSE(hasErrorFlag());
    // Announcements of earlier cases are still in the log, so only the latest is compared. The two
    // assertions guard back() and the indexes below.
    auto announced = stringsOf(kEventSnmpVersion);
    ASSERT_FALSE(announced.empty());
    ASSERT_EQ(announced.back().size(), 3u);
    EXPECT_EQ(announced.back()[0], snmpd.host());
    EXPECT_EQ(announced.back()[1], c.text);
    EXPECT_EQ(snmp->hostEntryCount(), 1u);
    // An empty list keeps no host, so the entry made by the detection goes.
    snmp->retainHosts({});
    EXPECT_EQ(snmp->hostEntryCount(), 0u);
  }
}

// Three agents on the standard port, each speaking one version only, in a namespace of the
// test's own: the detection must find each agent's version from the answers alone.
TEST_F(SnmpCollectionTest, SingleVersionAgentsOnTheStandardPort) {
  // The test runs itself a second time. The parent creates the namespace, starts this same test in
  // it and takes over the exit code; the child sees that it is inside and continues below. The
  // name given to runSelf has to follow when the test is renamed. Where namespaces are not
  // available the test is skipped with the reason.
  if (!testsupport::isNamespaceChild()) {
    if (const std::string why = testsupport::namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
    testsupport::NetNamespace ns;
    const testsupport::CommandResult child =
        ns.runSelf("SnmpCollectionTest.SingleVersionAgentsOnTheStandardPort");
    EXPECT_EQ(child.exitCode, 0) << child.output;
    return;
  }
  struct Agent {
    const char* address;
    const char* configuration;
    std::vector<std::string> probe;  // snmpget's options that this agent answers
    std::int32_t version;
    const char* text;
  };
  const std::vector<std::string> v3Probe = {"-v3", "-l",  "authPriv",   "-u",          "shauser",
                                            "-a",  "SHA", "-A",         "shapassword", "-x",
                                            "AES", "-X",  "aespassword"};
  // Each configuration grants access for one version only, and the probe next to it asks in that
  // version. A wrong guess by the detection therefore gets no usable answer.
  const Agent agents[] = {
      {"127.0.0.11", "createUser shauser SHA shapassword AES aespassword\nrouser shauser priv\n",
       v3Probe, 3, "3"},
      {"127.0.0.12",
       "com2sec local default public\ngroup v2group v2c local\nview all included .1\n"
       "access v2group \"\" v2c noauth exact all none none\n",
       {"-v2c", "-c", "public"},
       2,
       "2c"},
      {"127.0.0.13",
       "com2sec local default public\ngroup v1group v1 local\nview all included .1\n"
       "access v1group \"\" v1 noauth exact all none none\n",
       {"-v1", "-c", "public"},
       1,
       "1"},
  };
  // Declared before the agents and so removed after them, since they keep their configuration, log
  // and state files in it.
  testsupport::TempDir folder{"agents"};
  std::vector<std::unique_ptr<testsupport::ChildProcess>> running;
  for (const Agent& agent : agents) {
    const fs::path dir = folder.path() / agent.address;
    fs::create_directories(dir / "persist");
    std::ofstream(dir / "snmpd.conf") << agent.configuration;
    // snmpd stays in the foreground, so the child process is the daemon itself, and it reads only
    // the configuration given here. Each agent gets its own persistent directory, because the keys
    // of the v3 user are kept there and must not mix with those of another agent.
    running.push_back(std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"/usr/sbin/snmpd", "-f", "-C", "-c", (dir / "snmpd.conf").string(),
                                 "-Lf", (dir / "snmpd.log").string(), "-p",
                                 (dir / "snmpd.pid").string(),
                                 "udp:" + std::string(agent.address) + ":161"},
        std::vector<std::string>{"SNMP_PERSISTENT_DIR=" + (dir / "persist").string(), "MIBS="}));
    std::vector<std::string> probe = {"snmpget", "-t", "0.3", "-r", "0", "-On"};
    probe.insert(probe.end(), agent.probe.begin(), agent.probe.end());
    probe.insert(probe.end(), {agent.address, "1.3.6.1.2.1.1.3.0"});
    // Waits until the agent answers in its own version, so a failed detection later cannot be
    // blamed on an agent that was still starting.
    ASSERT_TRUE(
        testsupport::waitFor([&] { return testsupport::ChildProcess::run(probe).exitCode == 0; },
                             std::chrono::seconds(30)))
        << agent.address;
  }
  const std::string account = "Software\\brellix\\Corvane\\Authentication\\acct-snmp";
  storeV3Account(account);
  for (const Agent& agent : agents) {
    SCOPED_TRACE(agent.address);
    configure(agent.address);
    registry_.setDword(kGroup, "1_snmp_error", 1);
    auto configuration = load();
    auto snmp = collection();
    MonitoredHost host = hostAt(*configuration, agent.address);
    // Only the v3 agent's host carries the account; the others are asked with the community.
    if (agent.version == 3) host.credentialsId = "acct-snmp";
    snmp->configurationInitMonitoring(*configuration, "HERE", false);
    snmp->collectSnmpInformation(*configuration, host);
    EXPECT_EQ(host.snmpVersion, agent.version);
    EXPECT_FALSE(hasErrorFlag());
    auto announced = stringsOf(kEventSnmpVersion);
    ASSERT_FALSE(announced.empty());
    // The third string is copied from the record itself, so it is only required to exist; address
    // and version text are really compared.
    EXPECT_EQ(announced.back(), (Strings{agent.address, agent.text, announced.back().at(2)}));
  }
}

TEST_F(SnmpCollectionTest, HostsThatAreNotWatchedOverSnmp) {
  // Nothing answers: version 0 and the error flag at the computer's place in its group.
  {
    const std::string silent = "127.0.0.1:" + std::to_string(testsupport::freePort());
    configure(silent);
    auto configuration = load();
    auto snmp = collection();
    // The host is not given an account here, so the detection has only the community to try.
    MonitoredHost host = hostAt(*configuration, silent);
    snmp->collectSnmpInformation(*configuration, host);
    EXPECT_EQ(host.snmpVersion, 0);
    EXPECT_TRUE(hasErrorFlag());
    EXPECT_TRUE(stringsOf(kEventSnmpVersion).empty());
  }
  // A Windows host: no announcement and no tables.
  {
    performance_test::SnmpdFixture snmpd(false, {"1.3.6.1.2.1.1.1"});
    // The system description is answered by the test in the words of a Windows agent. The agent
    // does respond, so version 0 comes from what it says about itself and not from silence.
    snmpd.setOid(
        "1.3.6.1.2.1.1.1.0", "string",
        "Hardware: Intel64 - Software: Windows Version 6.3 (Build 9600 Multiprocessor Free)");
    configure(snmpd.host());
    auto configuration = load();
    auto snmp = collection();
    MonitoredHost host = hostAt(*configuration, snmpd.host());
    snmp->collectSnmpInformation(*configuration, host);
    EXPECT_EQ(host.snmpVersion, 0);
    EXPECT_TRUE(stringsOf(kEventSnmpVersion).empty());
    // The package would alert on any disk in use and on the missing processes, so the empty result
    // shows that the refresh did not evaluate the tables.
    snmp->refreshSnmpInformation(snmpd.host(), host, now_, {});
    EXPECT_TRUE(testsupport::readEvents({10500, 10401}).empty());
  }
  // No performance counters in its packages: not even asked for its version.
  {
    performance_test::SnmpdFixture snmpd;
    configure(snmpd.host());
    // Removed after configure(), which writes this assignment, and before load(), which reads it.
    registry_.deleteValue(kGroup, "1_pkg_health");
    auto configuration = load();
    auto snmp = collection();
    MonitoredHost host = hostAt(*configuration, snmpd.host());
    snmp->collectSnmpInformation(*configuration, host);
    EXPECT_EQ(host.snmpVersion, 0);
    EXPECT_EQ(snmp->hostEntryCount(), 0u);
  }
}

TEST_F(SnmpCollectionTest, RefreshWritesDiskAndProcessAlertsOnItsSchedule) {
  performance_test::SnmpdFixture snmpd;
  testsupport::NamedSleepers sleepers("hbps");
  // One process runs where the package requires two, which gives the alert with "1" found and "2"
  // required.
  sleepers.start();
  configure(snmpd.host(), sleepers.name());
  auto configuration = load();
  auto snmp = collection();
  snmp->configurationInitMonitoring(*configuration, "HERE", false);
  MonitoredHost host = hostAt(*configuration, snmpd.host());
  snmp->collectSnmpInformation(*configuration, host);
  ASSERT_EQ(host.snmpVersion, 2);
  int stores = 0;
  auto store = [&](const MonitoredHost&) { ++stores; };
  now_ += 1000;
  snmp->refreshSnmpInformation(snmpd.host(), host, now_, store);
  EXPECT_EQ(stores, 2);
  EXPECT_EQ(host.snmpOvertimeCount, 0);
  auto disks = stringsOf(10500);
  ASSERT_FALSE(disks.empty());
  EXPECT_EQ(disks[0][0], "/");
  EXPECT_EQ(disks[0][1], "100");
  // Disk and process events name the host by the first argument of the refresh, here its address.
  // The over-time, switch-off and table-cut events in the tests below carry host.name, "lab".
  EXPECT_EQ(disks[0][5], snmpd.host());
  EXPECT_EQ(stringsOf(10401), (std::vector<Strings>{{sleepers.name(), "1", "2", snmpd.host()}}));
  // A refresh within the process interval does not look at processes; one after the disk
  // interval checks the disk again, whose alert waits for the repeat interval.
  sleepers.start();
  now_ += 30;
  snmp->refreshSnmpInformation(snmpd.host(), host, now_, store);
  now_ += 901;
  snmp->refreshSnmpInformation(snmpd.host(), host, now_, store);
  EXPECT_EQ(stringsOf(10500).size(), disks.size());
  // The agent keeps its process table for up to 30 s.
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        // The clock jumps past the process interval at every try, so each refresh looks at the
        // processes again while real time passes until the agent renews its table and shows the
        // second sleeper.
        now_ += 61;
        snmp->refreshSnmpInformation(snmpd.host(), host, now_, store);
        return !stringsOf(10402).empty();
      },
      std::chrono::seconds(90)));
  EXPECT_EQ(stringsOf(10402), (std::vector<Strings>{{sleepers.name(), "2", snmpd.host()}}));
  EXPECT_EQ(stringsOf(10401).size(), 1u);
}

// The start passed in lies 130 s back against a limit of 120 s, so each refresh counts as over
// time although the clock stands still. The third writes the over-time event with its count. The
// eighth switches the host off by setting its version to 0, and the ninth adds nothing.
TEST_F(SnmpCollectionTest, OverTimeRefreshesAreReportedAtTheThirdAndSwitchedOffAtTheEighth) {
  performance_test::SnmpdFixture snmpd;
  configure(snmpd.host());
  auto configuration = load();
  auto snmp = collection();
  snmp->configurationInitMonitoring(*configuration, "HERE", false);
  MonitoredHost host = hostAt(*configuration, snmpd.host());
  snmp->collectSnmpInformation(*configuration, host);
  ASSERT_EQ(host.snmpVersion, 2);
  for (int refresh = 1; refresh <= 9; ++refresh) {
    SCOPED_TRACE(refresh);
    // The host check started long enough ago for every refresh to run over its time.
    snmp->refreshSnmpInformation(snmpd.host(), host, now_ - 130, {});
    EXPECT_EQ(stringsOf(kEventSnmpOvertime).size(), refresh >= 3 ? 1u : 0u);
    EXPECT_EQ(stringsOf(kEventSnmpSwitchedOff).size(), refresh >= 8 ? 1u : 0u);
    EXPECT_EQ(host.snmpVersion, refresh >= 8 ? 0 : 2);
  }
  EXPECT_EQ(stringsOf(kEventSnmpOvertime), (std::vector<Strings>{{"lab", "130", "120", "3"}}));
  EXPECT_EQ(stringsOf(kEventSnmpSwitchedOff), (std::vector<Strings>{{"lab", "8"}}));
}

TEST_F(SnmpCollectionTest, AnAgentThatStopsAnsweringIsSwitchedOffOnce) {
  performance_test::SnmpdFixture snmpd;
  // The package has no counter here, yet the host is detected, so disk and process checks are
  // reason enough to watch it.
  configure(snmpd.host(), "nothing", false);
  auto configuration = load();
  auto snmp = collection();
  MonitoredHost host = hostAt(*configuration, snmpd.host());
  snmp->collectSnmpInformation(*configuration, host);
  ASSERT_EQ(host.snmpVersion, 2);
  snmpd.stop();
  // Twelve refreshes go past the failure count of 8 that switches the host off, so a second event
  // would show. Unanswered requests lead to the same event as over-time refreshes but write no
  // over-time event.
  for (int refresh = 0; refresh < 12; ++refresh) {
    now_ += 60;
    snmp->refreshSnmpInformation(snmpd.host(), host, now_, {});
  }
  EXPECT_EQ(stringsOf(kEventSnmpSwitchedOff), (std::vector<Strings>{{"lab", "8"}}));
  EXPECT_EQ(host.snmpErrorFlag, 1);
  EXPECT_TRUE(stringsOf(kEventSnmpOvertime).empty());
}

// An agent of the test's own (version 2c only): its system group and a disk table that never
// ends, every disk nearly full, each answer `delay` late.
std::unique_ptr<testsupport::FakeSnmpAgent> endlessAgent(std::chrono::milliseconds delay) {
  using A = testsupport::FakeSnmpAgent;
  auto column = [](const char* oid, std::uint32_t first, std::uint32_t last,
                   std::function<A::Value(std::uint32_t)> cell) {
    return A::Column{A::oid(oid), first, last, std::move(cell)};
  };
  // The two system values are single instances with index 0. The disk columns are path, device,
  // total and available space, the last two in kilobytes: 1 << 24 is 16 GB in total and 1 is a
  // single kilobyte free, so every row is below the percent limit.
  return std::make_unique<A>(
      std::vector<A::Column>{
          column("1.3.6.1.2.1.1.1", 0, 0, [](std::uint32_t) { return A::text("Linux fake"); }),
          column("1.3.6.1.2.1.1.3", 0, 0, [](std::uint32_t) { return A::timeTicks(100); }),
          column("1.3.6.1.4.1.2021.9.1.2", 1, A::kEndless,
                 [](std::uint32_t row) { return A::text("/d" + std::to_string(row)); }),
          column("1.3.6.1.4.1.2021.9.1.3", 1, A::kEndless,
                 [](std::uint32_t row) { return A::text("/dev/d" + std::to_string(row)); }),
          column("1.3.6.1.4.1.2021.9.1.6", 1, A::kEndless,
                 [](std::uint32_t) { return A::integer(1 << 24); }),
          column("1.3.6.1.4.1.2021.9.1.7", 1, A::kEndless,
                 [](std::uint32_t) { return A::integer(1); })},
      delay);
}

TEST_F(SnmpCollectionTest, AnEndlessDiskTableGivesTheRowLimitAndOneEventForTheCut) {
  auto agent = endlessAgent(std::chrono::milliseconds(0));
  configure(agent->host());
  auto configuration = load();
  auto snmp = collection();
  snmp->configurationInitMonitoring(*configuration, "HERE", false);
  MonitoredHost host = hostAt(*configuration, agent->host());
  snmp->collectSnmpInformation(*configuration, host);
  ASSERT_EQ(host.snmpVersion, 2);
  const std::string watched = std::to_string(brellix::snmp::SnmpInventory::kMaxTableRows);
  const std::string reported = std::to_string(brellix::snmp::SnmpInventory::kTableRequestLimit);
  for (int check = 1; check <= 2; ++check) {
    SCOPED_TRACE(check);
    // 1,000 s make the disks due again but stay within the repeat interval of their alerts. The
    // second pass must therefore leave the number of disk alerts unchanged, and the cut of the
    // table is not reported again.
    now_ += 1000;
    snmp->refreshSnmpInformation(agent->host(), host, now_, {});
    EXPECT_EQ(stringsOf(10500).size(), brellix::snmp::SnmpInventory::kMaxTableRows);
    EXPECT_EQ(stringsOf(kEventSnmpTableCut), (std::vector<Strings>{{"lab", reported, watched}}));
  }
}

// Every answer a second late and walks that never end: each refresh ends at its deadline and
// counts as over time; the third says which limit it ran over.
TEST_F(SnmpCollectionTest, ASlowAgentHoldsARefreshNoLongerThanItsDeadline) {
  auto agent = endlessAgent(std::chrono::milliseconds(1000));
  configure(agent->host());
  auto configuration = load();
  // The request timeout is longer than the agent's delay of one second, so single answers arrive
  // in time and it is the refresh deadline of two seconds that ends the walk.
  auto snmp = collection(std::chrono::milliseconds(2500), std::chrono::milliseconds(2000));
  snmp->configurationInitMonitoring(*configuration, "HERE", false);
  MonitoredHost host = hostAt(*configuration, agent->host());
  snmp->collectSnmpInformation(*configuration, host);
  ASSERT_EQ(host.snmpVersion, 2);
  std::atomic<bool> isGivenUp{false};
  // The refreshes run in a second thread so that the test can stop waiting after a minute. The
  // stop scope is created in that thread, around the calls it is meant to end.
  auto refreshes = std::async(std::launch::async, [&] {
    const brellix::system::performance::SnmpStopScope giveUp([&] { return isGivenUp.load(); });
    for (int refresh = 1; refresh <= 3; ++refresh) {
      now_ += 1000;
      snmp->refreshSnmpInformation(agent->host(), host, now_, {});
    }
  });
  const bool isDone = refreshes.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Has to be set before get(), which would otherwise wait for a walk that may not end. The thread
  // uses locals of this test by reference, so it is joined before the assertion, which can leave
  // the function.
  isGivenUp = true;
  refreshes.get();
  ASSERT_TRUE(isDone) << "three refreshes of the slow agent took more than a minute";
  EXPECT_EQ(host.snmpOvertimeCount, 3);
  // The time taken is "0" because the test clock does not move during a refresh. The limit given
  // is "2", the deadline of 2,000 ms in seconds, and not the 120 s of the host check.
  EXPECT_EQ(stringsOf(kEventSnmpOvertime), (std::vector<Strings>{{"lab", "0", "2", "3"}}));
}

// A counter below its last reading at every check, and checks where no counter is due: the
// text log gives the reason once, and nothing for a check with nothing due.
TEST_F(SnmpCollectionTest, ACounterThatGoesBackwardsIsLoggedOnceWithItsReason) {
  performance_test::SnmpdFixture snmpd;
  configure(snmpd.host());
  const std::string counter = std::string(kPackage) + "\\PERFMON\\perfmon_0";
  // Replaces the uptime object written by configure() with one whose value the test can set;
  // uptime would only rise. It has to come before load().
  registry_.setString(counter, "counterSnmp", std::string(performance_test::kPassBase) + ".1");
  registry_.setDword(counter, "alert", 1);  // a counter without alerts is not sampled
  registry_.setDword(counter, "alert_threshold", 1000000);
  snmpd.setValue("1", "counter", "100000");
  auto configuration = load();
  auto snmp = collection();
  snmp->configurationInitMonitoring(*configuration, "HERE", false);
  MonitoredHost host = hostAt(*configuration, snmpd.host());
  snmp->collectSnmpInformation(*configuration, host);
  ASSERT_EQ(host.snmpVersion, 2);
  testsupport::TempDir folder("hb-log");
  const std::string base = (folder.path() / "heartbeat").string();
  {
    auto log = std::make_shared<brellix::logging::LoggingFile>();
    log->setFileOutput(true);
    log->setConsoleOutput(false);
    log->setMaximumLevel(2);
    log->setLogFile(base);
    log->writer().start();
    // Installed after the detection, so the file holds only what the refreshes log.
    setHeartbeatLog(log);
    for (int check = 1; check <= 5; ++check) {
      // The readings fall from 99,000 to 95,000 in steps of 1,000. The same error thus arises
      // again and again, and only its first occurrence may reach the log.
      snmpd.setValue("1", "counter", std::to_string(100000 - check * 1000));
      now_ += 61;
      snmp->refreshSnmpInformation(snmpd.host(), host, now_, {});
      now_ += 5;  // too soon for the counter
      snmp->refreshSnmpInformation(snmpd.host(), host, now_, {});
    }
    // Takes the log away from the heartbeat, so that the end of the block can release the last
    // reference and close the file before it is read below.
    setHeartbeatLog(nullptr);
  }  // the log writes what is queued when it closes
  std::ifstream in(base + "_1.log");
  std::vector<std::string> errors;
  std::string text;
  for (std::string line; std::getline(in, line);) {
    text += line + "\n";
    if (line.find("Error refreshing performance counters") != std::string::npos) {
      errors.push_back(line);
    }
  }
  // Stops the test when the count is wrong, because errors[0] below needs an entry; the collected
  // text is shown to tell what was logged instead.
  ASSERT_EQ(errors.size(), 1u) << text;
  EXPECT_NE(errors[0].find("went backwards"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace brellix::corvane::heartbeat
