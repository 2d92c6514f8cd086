#include "agentheartbeat/heartbeat_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agentheartbeat/heartbeat_events.h"
#include "agentheartbeat/host_list.h"
#include "foundation/paths.h"
#include "testsupport/event_records.h"
#include "testsupport/registry_writer.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane::heartbeat {
namespace {

using namespace std::chrono_literals;

constexpr char kProduct[] = "Software\\brellix\\Corvane";
constexpr char kGroup[] = "Software\\brellix\\Corvane\\Filtergroups\\Lab";

// A monitor over `hosts` hosts whose probes are the test's own.
class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() { brellix::paths::resetCorvaneRoot(); }
  ~MonitorTest() override { brellix::paths::resetCorvaneRoot(); }

  void configure(int hosts, int interval = 60) {
    registry_.setDword(kProduct, "HeartbeatInterval", static_cast<std::uint32_t>(interval));
    registry_.setDword(kProduct, "heartbeat_skip_boot_delay", 1);
    registry_.setDword(std::string(kProduct) + "\\Targets\\Mail", "Position", 0);
    registry_.setDword(kGroup, "GroupType", 1);
    registry_.setDword(kGroup, "AgentEnable", 0);
    registry_.setDword(kGroup, "TcpEnable", 1);
    registry_.setString(kGroup, "TcpPorts", "7");
    registry_.setDword(kGroup, "total", static_cast<std::uint32_t>(hosts));
    for (int i = 0; i < hosts; ++i) {
      registry_.setString(kGroup, std::to_string(i), "lab" + std::to_string(i));
      registry_.setString(kGroup, std::to_string(i) + "_ip", "192.0.2." + std::to_string(i + 1));
    }
  }

  MonitorOptions options() {
    MonitorOptions o;
    o.localAgentState = [this] { return agentState_.load(); };
    o.ping = [this](const std::string&, const HeartbeatSettings&) {
      ++probes_;
      std::this_thread::sleep_for(probeTime_);
      return ProbeOutcome{Ok, "fine", 1};
    };
    o.tcpProbe = [this](const std::string&, std::uint16_t) {
      ++probes_;
      return ProbeOutcome{portStatus_.load(), "port", -1};
    };
    return o;
  }

  testsupport::TempRoot root_;
  testsupport::RegistryWriter registry_;
  std::atomic<int> agentState_{4};
  std::atomic<int> probes_{0};
  std::atomic<std::int32_t> portStatus_{Ok};
  std::chrono::milliseconds probeTime_{0};
};

TEST_F(MonitorTest, StopInTheMiddleOfACycleEndsEveryThreadCleanly) {
  configure(60);
  probeTime_ = 20ms;
  HeartbeatMonitor monitor(options());
  ASSERT_TRUE(monitor.start());
  std::thread service([&] { monitor.run(); });
  ASSERT_TRUE(testsupport::waitFor([&] { return probes_ > 5; }));
  monitor.requestStop();
  service.join();
  monitor.shutdown();
  EXPECT_LT(probes_.load(), 120) << "the stop ended the cycle early";
}

TEST_F(MonitorTest, LocalAgentStoppedIsReportedOnceUntilSeenRunningAgain) {
  configure(1);
  HeartbeatMonitor monitor(options());
  ASSERT_TRUE(monitor.start());
  agentState_ = 1;
  for (int cycle = 0; cycle < 3; ++cycle) monitor.runCycle();
  EXPECT_EQ(testsupport::readEvents({kEventLocalAgentStopped}).size(), 1u);
  agentState_ = 4;
  monitor.runCycle();
  agentState_ = 1060;  // a missing service counts as stopped
  monitor.runCycle();
  EXPECT_EQ(testsupport::readEvents({kEventLocalAgentStopped}).size(), 2u);
  monitor.requestStop();
  monitor.shutdown();
}

TEST_F(MonitorTest, EventSettingsDecideWhatIsWrittenAndAsWhat) {
  struct Case {
    std::uint32_t positive;
    std::uint32_t negative;
    std::uint16_t failureType;   // 0 when not written
    std::uint16_t recoveryType;  // 0 when not written
  };
  namespace type = platform::eventlog::event_type;
  const std::vector<Case> cases = {
      {0, 1, type::kWarning, type::kInformation},
      {2, 2, type::kError, type::kError},
      {3, 0, type::kInformation, 0},
      {1, 3, 0, type::kWarning},
      {3, 3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.positive) + "/" + std::to_string(c.negative));
    configure(1);
    registry_.setDword(kProduct, "HeartbeatEventlogPositive", c.positive);
    registry_.setDword(kProduct, "HeartbeatEventlogNegative", c.negative);
    // Each case starts without saved states.
    std::filesystem::remove(brellix::paths::productTempFolder() / "corvane_hb_v3.tmp");
    const std::size_t before = testsupport::readEvents({kEventPortChange}).size();
    HeartbeatMonitor monitor(options());
    ASSERT_TRUE(monitor.start());
    portStatus_ = Error;
    monitor.runCycle();
    portStatus_ = Ok;
    monitor.runCycle();
    std::vector<std::uint16_t> expected;
    if (c.failureType != 0) expected.push_back(c.failureType);
    if (c.recoveryType != 0) expected.push_back(c.recoveryType);
    std::vector<std::uint16_t> written;
    const auto records = testsupport::readEvents({kEventPortChange});
    for (std::size_t i = before; i < records.size(); ++i) written.push_back(records[i].eventType);
    EXPECT_EQ(written, expected);
    monitor.requestStop();
    monitor.shutdown();
  }
}

TEST_F(MonitorTest, FrozenLimitFollowsTheInterval) {
  configure(1, 600);
  MonitorOptions o = options();
  std::int64_t now = 3000000;
  o.clock = [&] { return now; };
  HeartbeatMonitor monitor(o);
  ASSERT_TRUE(monitor.start());
  EXPECT_EQ(monitor.intervalSeconds(), 600);
  monitor.setLastCycleCompletion(now - 1800);
  EXPECT_FALSE(monitor.mainServiceIsFrozen(now));
  monitor.setLastCycleCompletion(now - 1801);
  EXPECT_TRUE(monitor.mainServiceIsFrozen(now));
  monitor.requestStop();
  monitor.shutdown();
}

}  // namespace
}  // namespace brellix::corvane::heartbeat
