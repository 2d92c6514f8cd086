#include "agentheartbeat/host_list.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentconfig/corvane_read.h"
#include "agentheartbeat/tests/load_configuration.h"
#include "foundation/paths.h"
#include "testsupport/registry_writer.h"
#include "testsupport/temp_dir.h"

namespace brellix::corvane::heartbeat {
namespace {

constexpr char kProduct[] = "Software\\brellix\\Corvane";

class HostListTest : public ::testing::Test {
 protected:
  HostListTest() { brellix::paths::resetCorvaneRoot(); }
  ~HostListTest() override { brellix::paths::resetCorvaneRoot(); }

  void group(const std::string& name, std::uint32_t type,
             const std::vector<std::pair<std::string, std::string>>& members) {
    const std::string key = std::string(kProduct) + "\\Filtergroups\\" + name;
    registry_.setDword(key, "GroupType", type);
    registry_.setDword(key, "AgentEnable", 0);
    registry_.setDword(key, "total", static_cast<std::uint32_t>(members.size()));
    for (std::size_t i = 0; i < members.size(); ++i) {
      registry_.setString(key, std::to_string(i), members[i].first);
      registry_.setString(key, std::to_string(i) + "_ip", members[i].second);
    }
  }

  std::shared_ptr<CCorvaneRead> load() {
    registry_.setDword(kProduct, "HeartbeatInterval", 60);
    registry_.setDword(std::string(kProduct) + "\\Targets\\Mail", "Position", 0);
    return test::loadConfiguration();
  }

  testsupport::TempRoot root_;
  testsupport::RegistryWriter registry_;
};

// The SNMP set-up reads a host's packages from the first group (of any type) that lists its
// address or name, at the host's position there; addresses and names match without regard to
// letter case.
TEST_F(HostListTest, SnmpSetUpGetsTheFirstGroupAndPositionOfTheHostIgnoringCase) {
  group("Alpha", 0, {{"old", "Db.Example"}});
  group("Beta", 1, {{"web", "web.example"}, {"Mail", "MAIL.example"}, {"db", "db.example"}});
  group("Gamma", 1, {{"x", "x.example"}, {"WEB", "WEB.EXAMPLE"}});
  const auto configuration = load();
  auto groupIndex = [&](const std::string& name) {
    for (int g = 0; g < configuration->groupCount(); ++g) {
      if (configuration->group(g).name == name) return g;
    }
    return -2;
  };
  std::map<std::string, std::vector<std::pair<int, int>>> setUps;
  HostList hosts;
  (void)hosts.configurationInitComputers(*configuration, 0,
                                         [&](MonitoredHost& host, int group, int position) {
                                           setUps[host.name].emplace_back(group, position);
                                         });
  struct Case {
    const char* host;
    const char* group;
    int position;
  };
  const Case cases[] = {
      {"web", "Beta", 0},  // also as "WEB" of Gamma: one host, set up from its first place
      {"Mail", "Beta", 1},
      {"db", "Alpha", 0},  // the first group is one the heartbeat does not monitor
      {"x", "Gamma", 0},
  };
  EXPECT_EQ(setUps.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ASSERT_EQ(setUps.count(c.host), 1u);
    for (const auto& [group, position] : setUps[c.host]) {
      EXPECT_EQ(group, groupIndex(c.group));
      EXPECT_EQ(position, c.position);
    }
  }
  EXPECT_EQ(setUps["web"].size(), 2u);
}

}  // namespace
}  // namespace brellix::corvane::heartbeat
