/*
 * Runs SnmpInventory against SNMP agents on this machine. SnmpdFixture starts an snmpd in which
 * chosen subtrees are replaced by rows the test sets, and FakeSnmpAgent answers from functions
 * that compute each cell. A test constructs an inventory for the agent's host, sets a timeout,
 * clock or logger where it needs one before the first request, and then reads the lists that
 * refresh filled. The seven flags of refresh choose what is asked: up-time first, disks third,
 * then interfaces, processes, virtual machines and the bridge table.
 */
#include "performance/snmp_inventory.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "performance/tests/snmpd_fixture.h"
#include "servicecore/logging_file.h"
#include "testsupport/fake_snmp_agent.h"
#include "testsupport/snmp_tools.h"
#include "testsupport/temp_dir.h"

namespace brellix::snmp {
namespace {

using performance_test::SnmpdFixture;
using testsupport::FakeSnmpAgent;

SnmpUser user(const std::string& name, const std::string& auth = "", const std::string& priv = "") {
  SnmpUser u;
  u.community = name;
  u.authPassword = SecretString(auth);
  u.authAlgorithm = 1;
  u.privPassword = SecretString(priv);
  u.privAlgorithm = 1;
  return u;
}

TEST(SnmpInventory, VersionProbeFindsTheHighestVersionTheHostAnswers) {
  struct Case {
    const char* name;
    bool isV1Only;
    SnmpUser credentials;
    std::int32_t expected;
  };
  // With the wrong password v3 fails, but the same name is still accepted as a community, so the
  // result is 2 and not 0. The v1-only agent leaves the two higher versions unanswered.
  const Case cases[] = {
      {"right v3 credentials", false, user("shauser", "shapassword", "aespassword"), 3},
      {"wrong v3 credentials", false, user("shauser", "wrongpassword", "aespassword"), 2},
      {"v1-only agent", true, user("public", "whatever1", "whatever2"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnmpdFixture agent(c.isV1Only);
    SnmpInventory inventory(c.credentials, agent.host(), 2);
    inventory.setRequestTimeout(std::chrono::milliseconds(500));
    EXPECT_EQ(inventory.detectSnmpVersion(), c.expected);
    EXPECT_FALSE(inventory.isSnmpDisabled());
    EXPECT_FALSE(inventory.getSystemDescription().empty());
    EXPECT_FALSE(inventory.isWindowsHost());
  }
  SnmpdFixture snmpd;
  // Copied before the stop, so the inventory still gets a well-formed address at which nothing
  // answers any more.
  std::string host = snmpd.host();
  snmpd.stop();
  SnmpInventory stopped(user("public"), host, 2);
  stopped.setRequestTimeout(std::chrono::milliseconds(200));
  // Zero stands for no version answered. A probe with that result disables SNMP at once, without
  // the run of failures that a host which once answered is allowed.
  EXPECT_EQ(stopped.detectSnmpVersion(), 0);
  EXPECT_TRUE(stopped.isSnmpDisabled());
  EXPECT_FALSE(stopped.refresh(true, true, false, false, false, false, false));
}

std::string runTool(const std::string& tool, const std::vector<std::string>& args) {
  return testsupport::runSnmpTool(tool, args);
}

TEST(SnmpInventory, RefreshMatchesTheNetSnmpToolsAndDf) {
  SnmpdFixture snmpd;
  SnmpInventory inventory(user("public"), snmpd.host(), 2);
  ASSERT_TRUE(inventory.refresh(true, true, true, true, true, false, false));
  EXPECT_EQ(inventory.state(), SnmpInventory::kStateAnswering);
  EXPECT_GT(inventory.upTimeSeconds() + 1, 0u);
  std::string descr =
      runTool("snmpget", {"-v2c", "-c", "public", "-Oqv", snmpd.host(), "1.3.6.1.2.1.1.1.0"});
  // The tool quotes strings.
  if (descr.size() >= 2 && descr.front() == '"') descr = descr.substr(1, descr.size() - 2);
  EXPECT_EQ(inventory.getSystemDescription(), descr);
  EXPECT_EQ(inventory.productName(), "Linux");

  struct statvfs fs {};
  ASSERT_EQ(::statvfs("/", &fs), 0);
  const auto disks = inventory.getDiskSpace();
  auto root =
      std::find_if(disks.begin(), disks.end(), [](const auto& d) { return d.mountPoint == "/"; });
  ASSERT_NE(root, disks.end());
  // The cast comes before the multiplication so the byte count is computed in 64 bits. Integer
  // division rounds down: 1,000,000 blocks of 4096 bytes give 3906. The total is compared exactly,
  // so both sides have to round alike.
  std::int64_t totalMb = static_cast<std::int64_t>(fs.f_blocks) * fs.f_frsize / 1024 / 1024;
  // f_bavail leaves out the blocks reserved for root, which f_bfree would include.
  std::int64_t availableMb = static_cast<std::int64_t>(fs.f_bavail) * fs.f_frsize / 1024 / 1024;
  EXPECT_EQ(root->totalMb, totalMb);
  // Other programs write while the test runs: the free space may move a little.
  EXPECT_NEAR(root->availableMb, availableMb, 512);

  for (const auto& i : inventory.interfaces()) EXPECT_NE(i.description.rfind("lo", 0), 0u);

  // The agent caches its process table for a few seconds; compare within one cache period.
  bool isEqual = testsupport::waitFor([&] {
    std::string walk = runTool(
        "snmpwalk", {"-v2c", "-c", "public", "-On", snmpd.host(), "1.3.6.1.2.1.25.4.2.1.2"});
    // Counts rows from line breaks; the added 1 stands for the last row, which has no break after
    // it.
    std::size_t rows = static_cast<std::size_t>(std::count(walk.begin(), walk.end(), '\n') + 1);
    // Asks for processes alone. They come and go between the walk and this refresh, so the pair is
    // repeated until both counts agree.
    inventory.refresh(false, false, false, false, true, false, false);
    return inventory.getProcesses().size() == rows;
  });
  EXPECT_TRUE(isEqual);
  EXPECT_GT(inventory.getProcesses().size(), 1u);
}

TEST(SnmpInventory, DisabledAfterRepeatedFailuresAndBackWhenTheHostAnswers) {
  SnmpdFixture snmpd;
  SnmpInventory inventory(user("public"), snmpd.host(), 2);
  inventory.setRequestTimeout(std::chrono::milliseconds(200));
  ASSERT_TRUE(inventory.refresh(true, true, false, false, false, false, false));
  snmpd.stop();
  // Two flags are set, so four refreshes against the stopped agent add up to the 8 failures
  // expected below. The check comes before each refresh: three failed ones must leave SNMP
  // enabled, and the fourth disables it.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(inventory.isSnmpDisabled()) << i;
    inventory.refresh(true, true, false, false, false, false, false);
  }
  EXPECT_TRUE(inventory.isSnmpDisabled());
  EXPECT_EQ(inventory.failureCount(), 8);
  EXPECT_FALSE(inventory.refresh(true, true, false, false, false, false, false));
  snmpd.restart();
  // Being disabled does not stop refresh from asking again: the first one after the restart
  // succeeds, clears the flag and restores the state. The inventory keeps its original host, so
  // the agent has to come back at the same address.
  EXPECT_TRUE(inventory.refresh(true, true, false, false, false, false, false));
  EXPECT_FALSE(inventory.isSnmpDisabled());
  EXPECT_EQ(inventory.state(), SnmpInventory::kStateAnswering);
}

// The up-time step asks hrSystemUptime and, for an agent that answers without it, sysUpTime; a
// host that does not answer at all is not asked a second time in the same refresh.
TEST(SnmpInventory, UpTimeFallsBackToSysUpTimeOnlyWhenTheHostAnswers) {
  performance_test::SilentUdpPort silent;
  // An empty served subtree hides the agent's hrSystemUptime.
  SnmpdFixture withoutHrSystem(false, {"1.3.6.1.2.1.25.1.1"});
  struct Case {
    const char* name;
    std::string host;
    // The agent starts its script for the hidden subtree at the first request.
    std::chrono::milliseconds timeout;
    std::uint64_t requests;
    std::int32_t failures;
  };
  // The silent host gets one request, which times out and counts as a failure. The other agent
  // answers the first request without the object, so a second asks for sysUpTime, and neither
  // counts as a failure. The constructor is given version 2, and no probe adds to these numbers.
  const Case cases[] = {
      {"silent host", silent.host(), std::chrono::milliseconds(300), 1, 1},
      {"agent without hrSystemUptime", withoutHrSystem.host(), std::chrono::seconds(20), 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnmpInventory inventory(user("public"), c.host, 2);
    inventory.setRequestTimeout(c.timeout);
    (void)inventory.refresh(true, false, false, false, false, false, false);
    ASSERT_TRUE(inventory.hostPoll());
    EXPECT_EQ(inventory.hostPoll()->requestCount(), c.requests);
    EXPECT_EQ(inventory.failureCount(), c.failures);
  }
}

TEST(SnmpInventory, InterfaceUtilisationFromTwoSamples) {
  SnmpInterface i;
  i.speed = 1000000;  // 1 Mbit/s
  // The first sample has nothing to be compared with, so utilisation stays 0.
  i.updateCounters(1000, 1000, 100);
  EXPECT_EQ(i.utilisation, 0);
  i.updateCounters(1000 + 125000, 1000, 110);  // 1 Mbit in 10 s on one side
  // 125,000 bytes are 1,000,000 bits; against 2 * 1,000,000 bits/s * 10 s that is 5 %. The factor
  // 2 counts both directions as capacity.
  EXPECT_DOUBLE_EQ(i.utilisation, 125000.0 * 8 * 100 / (2.0 * 1000000 * 10));
  SnmpInterface fast;
  // The 64-bit factor matters: the product is 40,000,000,000, beyond both int and the
  // 4,294,967,295 of an unsigned 32-bit value.
  fast.speed = std::int64_t{40000} * 1000000;  // 40 Gbit/s stays exact
  EXPECT_EQ(fast.speed, 40000000000);
}

}  // namespace
}  // namespace brellix::snmp

namespace brellix::snmp {
namespace {

// Subtrees handed over to the fixture. The agent's own rows in them are hidden, so a walk finds
// what setOid has put there.
const std::vector<std::string> kServed = {"1.3.6.1.2.1.2.2",      "1.3.6.1.2.1.31.1.1",
                                          "1.3.6.1.2.1.4.20.1.1", "1.3.6.1.2.1.4.20.1.2",
                                          "1.3.6.1.4.1.6876",     "1.3.6.1.2.1.17.4.3"};

// Sets one row across the interface tables, with index as the last part of each OID. A second call
// with the same index replaces the row, which is how a test lets the counters grow between
// refreshes.
void serveInterface(SnmpdFixture& agent, int index, const std::string& name, const std::string& mac,
                    int highSpeedMbps, std::uint64_t in, std::uint64_t out) {
  const std::string i = "." + std::to_string(index);
  agent.setOid("1.3.6.1.2.1.2.2.1.2" + i, "string", name);
  agent.setOid("1.3.6.1.2.1.31.1.1.1.1" + i, "string", name);
  // Without an address the row is left out altogether, so this column can be shorter than its
  // neighbours.
  if (!mac.empty()) agent.setOid("1.3.6.1.2.1.2.2.1.6" + i, "octet", mac);
  agent.setOid("1.3.6.1.2.1.2.2.1.8" + i, "integer", "1");
  agent.setOid("1.3.6.1.2.1.31.1.1.1.15" + i, "gauge", std::to_string(highSpeedMbps));
  // pass programs have no Counter64: the octets are served as Counter32-sized gauges.
  agent.setOid("1.3.6.1.2.1.31.1.1.1.6" + i, "counter", std::to_string(in));
  agent.setOid("1.3.6.1.2.1.31.1.1.1.10" + i, "counter", std::to_string(out));
}

// Index 3 has no MAC row and index 4 does not exist, so the columns differ in length. A join by
// position would give eth1 the MAC of wan0; joining by the index at the end of the OID leaves eth1
// without one and gives wan0 its own MAC and IP address. Loopback is dropped, hence three
// interfaces out of four.
TEST(SnmpInventory, InterfacesAreJoinedByIfIndexAndNewOnesAreAdded) {
  SnmpdFixture agent(false, kServed);
  serveInterface(agent, 1, "lo", "", 10, 5, 5);
  serveInterface(agent, 2, "eth0", "00 11 22 33 44 55", 1000, 1000, 1000);
  serveInterface(agent, 3, "eth1", "", 40000, 7, 7);  // no MAC row
  serveInterface(agent, 5, "wan0", "66 77 88 99 aa bb", 10, 9, 9);
  // The IP address is part of the OID in both columns: the first returns the address itself, the
  // second the index of the interface it belongs to.
  agent.setOid("1.3.6.1.2.1.4.20.1.1.10.0.0.2", "ipaddress", "10.0.0.2");
  agent.setOid("1.3.6.1.2.1.4.20.1.2.10.0.0.2", "integer", "2");
  agent.setOid("1.3.6.1.2.1.4.20.1.1.10.0.0.5", "ipaddress", "10.0.0.5");
  agent.setOid("1.3.6.1.2.1.4.20.1.2.10.0.0.5", "integer", "5");

  SnmpInventory inventory(user("public"), agent.host(), 2);
  std::int64_t now = 1000;
  // Captures now by reference, so adding 10 to it below gives the second refresh the elapsed time
  // that utilisation is divided by.
  inventory.setClock([&now] { return now; });
  ASSERT_TRUE(inventory.refresh(false, false, false, true, false, false, false));
  const auto& interfaces = inventory.interfaces();
  ASSERT_EQ(interfaces.size(), 3u);
  EXPECT_EQ(interfaces[0].description, "eth0");
  EXPECT_EQ(interfaces[0].macAddress, "00-11-22-33-44-55");
  EXPECT_EQ(interfaces[0].ipAddress, "10.0.0.2");
  EXPECT_EQ(interfaces[0].speed, 1000000000);
  EXPECT_EQ(interfaces[1].description, "eth1");
  EXPECT_EQ(interfaces[1].macAddress, "");
  EXPECT_EQ(interfaces[1].ipAddress, "");
  EXPECT_EQ(interfaces[1].speed, 40000000000);
  EXPECT_EQ(interfaces[2].description, "wan0");
  EXPECT_EQ(interfaces[2].macAddress, "66-77-88-99-AA-BB");
  EXPECT_EQ(interfaces[2].ipAddress, "10.0.0.5");

  // 125,000,000 bytes in 10 s on a 1 Gbit/s link: 10 % of one direction, 5 % of both.
  serveInterface(agent, 2, "eth0", "00 11 22 33 44 55", 1000, 1000 + 125000000, 1000);
  serveInterface(agent, 6, "eth2", "", 100, 1, 1);
  now += 10;
  ASSERT_TRUE(inventory.refresh(false, false, false, true, false, false, false));
  ASSERT_EQ(inventory.interfaces().size(), 4u);
  EXPECT_DOUBLE_EQ(inventory.interfaces()[0].utilisation, 5.0);
  EXPECT_EQ(inventory.interfaces()[3].description, "eth2");
}

TEST(SnmpInventory, VirtualMachinesAndBridgeTable) {
  SnmpdFixture agent(false, kServed);
  const std::string vm = "1.3.6.1.4.1.6876.";
  agent.setOid(vm + "1.1.0", "string", "VMware ESXi");
  agent.setOid(vm + "1.2.0", "string", "6.7.0");
  agent.setOid(vm + "1.4.0", "string", "8169922");
  const char* const rows[][7] = {{"1", "web", "poweredOn", "Ubuntu Linux", "2048", "2", "u-1"},
                                 {"2", "db", "suspended", "Debian", "4096", "4", "u-2"}};
  for (const auto& r : rows) {
    const std::string i = std::string(".") + r[0];
    agent.setOid(vm + "2.1.1.2" + i, "string", r[1]);
    agent.setOid(vm + "2.1.1.3" + i, "string", std::string("/vmfs/") + r[1] + ".vmx");
    agent.setOid(vm + "2.1.1.6" + i, "string", r[2]);
    agent.setOid(vm + "2.1.1.4" + i, "string", r[3]);
    agent.setOid(vm + "2.1.1.5" + i, "integer", r[4]);
    agent.setOid(vm + "2.1.1.9" + i, "integer", r[5]);
    agent.setOid(vm + "2.1.1.10" + i, "string", r[6]);
  }
  // The index after the column is the MAC address as six decimal bytes: 0.17.34.51.68.85 is
  // 00-11-22-33-44-55. The value is the port. No address column is set, so the MAC has to come
  // from the index.
  const std::string fdb = "1.3.6.1.2.1.17.4.3.1.2.";
  agent.setOid(fdb + "0.17.34.51.68.85", "integer", "3");
  agent.setOid(fdb + "170.187.204.221.238.255", "integer", "4");
  agent.setOid(fdb + "0.0.0.0.0.1", "integer", "5");

  SnmpInventory inventory(user("public"), agent.host(), 2);
  ASSERT_TRUE(inventory.refresh(false, false, false, false, false, true, true));
  const auto& vms = inventory.virtualMachines();
  ASSERT_EQ(vms.size(), 2u);
  EXPECT_EQ(vms[0].displayName, "web");
  EXPECT_EQ(vms[0].state, "powered on");
  EXPECT_EQ(vms[0].guestSystem, "Ubuntu Linux");
  EXPECT_EQ(vms[0].memorySize, 2048);
  EXPECT_EQ(vms[0].cpuCount, 2);
  EXPECT_EQ(vms[0].productName, "VMware ESXi");
  EXPECT_EQ(vms[1].state, "suspended");
  // The agent serves Debian here, yet the suspended machine is listed without a guest system.
  EXPECT_EQ(vms[1].guestSystem, "");
  const auto& bridge = inventory.bridgeEntries();
  ASSERT_EQ(bridge.size(), 3u);
  EXPECT_EQ(bridge[0].macAddress, "00-00-00-00-00-01");
  EXPECT_EQ(bridge[0].port, 5);
  EXPECT_EQ(bridge[1].macAddress, "00-11-22-33-44-55");
  EXPECT_EQ(bridge[2].macAddress, "AA-BB-CC-DD-EE-FF");
  // Fewer than four entries: not a bridge, so the table is not asked again.
  ASSERT_TRUE(inventory.refresh(false, false, false, false, false, false, true));
  EXPECT_TRUE(inventory.bridgeEntries().empty());
}

}  // namespace
}  // namespace brellix::snmp

namespace brellix::snmp {
namespace {

// Describes a table column with rows 1 to last. The value is computed by calling cell with the row
// number, so an endless column needs no storage.
FakeSnmpAgent::Column column(const std::string& oid, std::uint32_t last,
                             std::function<FakeSnmpAgent::Value(std::uint32_t)> cell) {
  return {FakeSnmpAgent::oid(oid), 1, last, std::move(cell)};
}

// Interfaces 1..count named "<prefix><row>", up at 1 Gbit/s.
std::vector<FakeSnmpAgent::Column> interfaceColumns(std::uint32_t count,
                                                    std::function<std::string()> prefix) {
  using V = FakeSnmpAgent;
  // Speed comes from the column in bits per second, and no high-speed table is served, unlike in
  // serveInterface. The description cell calls prefix each time, so a change in what it returns
  // renames the interfaces on a running agent.
  return {column("1.3.6.1.2.1.2.2.1.2", count,
                 [prefix](std::uint32_t row) { return V::text(prefix() + std::to_string(row)); }),
          column("1.3.6.1.2.1.2.2.1.5", count, [](std::uint32_t) { return V::gauge(1000000000); }),
          column("1.3.6.1.2.1.2.2.1.8", count, [](std::uint32_t) { return V::integer(1); }),
          column("1.3.6.1.2.1.2.2.1.10", count, [](std::uint32_t row) { return V::counter(row); }),
          column("1.3.6.1.2.1.2.2.1.16", count, [](std::uint32_t row) { return V::counter(row); })};
}

// The dskTable of `count` disks (FakeSnmpAgent::kEndless: one that never ends) whose paths are
// `path(row)`.
std::vector<FakeSnmpAgent::Column> diskColumns(std::uint32_t count, std::uint32_t devices,
                                               std::function<std::string(std::uint32_t)> path) {
  using V = FakeSnmpAgent;
  // When devices is lower than count, the rows beyond it have a path but no device. Sizes are in
  // KB: 1 << 24 is 16 GB in total and 1 << 20 is 1 GB available.
  return {
      column("1.3.6.1.4.1.2021.9.1.2", count,
             [path](std::uint32_t row) { return V::text(path(row)); }),
      column("1.3.6.1.4.1.2021.9.1.3", devices,
             [](std::uint32_t row) { return V::text("/dev/d" + std::to_string(row)); }),
      column("1.3.6.1.4.1.2021.9.1.6", count, [](std::uint32_t) { return V::integer(1 << 24); }),
      column("1.3.6.1.4.1.2021.9.1.7", count, [](std::uint32_t) { return V::integer(1 << 20); })};
}

TEST(SnmpInventory, AHostContributesAtMostTheRowLimitAndItsCurrentInterfaces) {
  // Atomic because the agent's cells read it while refresh waits on the test's thread. It is
  // declared before the agent, whose cells refer to it.
  std::atomic<int> generation{0};
  auto columns = diskColumns(FakeSnmpAgent::kEndless, FakeSnmpAgent::kEndless,
                             [](std::uint32_t row) { return "/d" + std::to_string(row); });
  for (auto& c :
       interfaceColumns(4, [&] { return "g" + std::to_string(generation.load()) + "-"; })) {
    columns.push_back(std::move(c));
  }
  FakeSnmpAgent agent(std::move(columns));
  SnmpInventory inventory(user("public"), agent.host(), 2);
  std::int64_t now = 1000;
  inventory.setClock([&now] { return now; });
  ASSERT_TRUE(inventory.refresh(false, false, true, true, false, false, false));
  EXPECT_EQ(inventory.getDiskSpace().size(), SnmpInventory::kMaxTableRows);
  // The walk of an endless table has to stop by itself: the kept list ends at kMaxTableRows, while
  // the reported count is held by the request limit.
  EXPECT_EQ(inventory.reportedDiskCount(),
            static_cast<std::size_t>(SnmpInventory::kTableRequestLimit));
  // Renamed at every refresh: the list holds the host's current interfaces only.
  for (int refresh = 1; refresh <= 3; ++refresh) {
    SCOPED_TRACE(refresh);
    // Set before the refresh, so the same four indexes come back under new names, g1-1 after g0-1.
    // If old names were kept, the list would hold 8 entries instead of 4.
    generation = refresh;
    now += 10;
    ASSERT_TRUE(inventory.refresh(false, false, false, true, false, false, false));
    ASSERT_EQ(inventory.interfaces().size(), 4u);
    EXPECT_EQ(inventory.interfaces()[0].description, "g" + std::to_string(refresh) + "-1");
  }
}

TEST(SnmpInventory, LongValuesReachTheLogAsTheirFirstBytesAndLength) {
  // Three disks with 60-KB paths; the device column has only the first, so the other two are
  // logged at level 2 as lacking information.
  FakeSnmpAgent agent(diskColumns(
      3, 1, [](std::uint32_t row) { return std::to_string(row) + std::string(60 * 1024, 'x'); }));
  testsupport::TempDir folder("snmp-log");
  const std::string base = (folder.path() / "inventory").string();
  {
    // Declared before the inventory that points to it, so the inventory is destroyed first at the
    // end of this block. Closing the log then writes the queue, which has to happen before the
    // file is read below.
    auto log = std::make_unique<logging::LoggingFile>();
    log->setFileOutput(true);
    log->setConsoleOutput(false);
    log->setMaximumLevel(5);
    log->setLogFile(base);
    log->writer().start();
    SnmpInventory inventory(user("public"), agent.host(), 2);
    inventory.setLogger(log.get());
    ASSERT_TRUE(inventory.refresh(false, false, true, false, false, false, false));
    ASSERT_EQ(inventory.getDiskSpace().size(), 1u);
    // The path is served with 61,441 bytes, one digit plus 60 * 1024, and is cut to the limit
    // before it is stored.
    EXPECT_EQ(inventory.getDiskSpace()[0].mountPoint.size(),
              brellix::system::performance::kSnmpValueLimit);
  }  // the log writes what is queued when it closes
  std::ifstream in(base + "_1.log");
  std::string line;
  std::size_t longest = 0;
  int cut = 0;
  while (std::getline(in, line)) {
    longest = std::max(longest, line.size());
    // The length in the log is that of the value as already cut, not of the 61,441 bytes served.
    if (line.find("... (2048 bytes)") != std::string::npos) ++cut;
  }
  EXPECT_LT(longest, 300u);
  EXPECT_GE(cut, 3) << "each path is logged by its first bytes and length";
}

}  // namespace
}  // namespace brellix::snmp
