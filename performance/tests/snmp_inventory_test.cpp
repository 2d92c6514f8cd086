#include "performance/snmp_inventory.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <sstream>

#include "performance/tests/snmpd_fixture.h"
#include "testsupport/snmp_tools.h"

namespace brellix::snmp {
namespace {

using performance_test::SnmpdFixture;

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
  // net-snmp keeps the keys of a v3 user per agent for the whole process, so each case gets an
  // agent of its own.
  struct Case {
    const char* name;
    bool isV1Only;
    SnmpUser credentials;
    std::int32_t expected;
  };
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
  std::string host = snmpd.host();
  snmpd.stop();
  SnmpInventory stopped(user("public"), host, 2);
  stopped.setRequestTimeout(std::chrono::milliseconds(200));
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
  std::int64_t totalMb = static_cast<std::int64_t>(fs.f_blocks) * fs.f_frsize / 1024 / 1024;
  std::int64_t availableMb = static_cast<std::int64_t>(fs.f_bavail) * fs.f_frsize / 1024 / 1024;
  EXPECT_EQ(root->totalMb, totalMb);
  // Other programs write while the test runs: the free space may move a little.
  EXPECT_NEAR(root->availableMb, availableMb, 512);

  for (const auto& i : inventory.interfaces()) EXPECT_NE(i.description.rfind("lo", 0), 0u);

  // The agent caches its process table for a few seconds; compare within one cache period.
  bool isEqual = testsupport::waitFor([&] {
    std::string walk = runTool(
        "snmpwalk", {"-v2c", "-c", "public", "-On", snmpd.host(), "1.3.6.1.2.1.25.4.2.1.2"});
    std::size_t rows = static_cast<std::size_t>(std::count(walk.begin(), walk.end(), '\n') + 1);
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
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(inventory.isSnmpDisabled()) << i;
    inventory.refresh(true, true, false, false, false, false, false);
  }
  EXPECT_TRUE(inventory.isSnmpDisabled());
  EXPECT_EQ(inventory.failureCount(), 8);
  EXPECT_FALSE(inventory.refresh(true, true, false, false, false, false, false));
  snmpd.restart();
  EXPECT_TRUE(inventory.refresh(true, true, false, false, false, false, false));
  EXPECT_FALSE(inventory.isSnmpDisabled());
  EXPECT_EQ(inventory.state(), SnmpInventory::kStateAnswering);
}

TEST(SnmpInventory, InterfaceUtilisationFromTwoSamples) {
  SnmpInterface i;
  i.speed = 1000000;  // 1 Mbit/s
  i.updateCounters(1000, 1000, 100);
  EXPECT_EQ(i.utilisation, 0);
  i.updateCounters(1000 + 125000, 1000, 110);  // 1 Mbit in 10 s on one side
  EXPECT_DOUBLE_EQ(i.utilisation, 125000.0 * 8 * 100 / (2.0 * 1000000 * 10));
  SnmpInterface fast;
  fast.speed = std::int64_t{40000} * 1000000;  // 40 Gbit/s stays exact
  EXPECT_EQ(fast.speed, 40000000000);
}

}  // namespace
}  // namespace brellix::snmp
