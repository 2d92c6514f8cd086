/*
 * Runs SNMP performance counters against an agent provided by SnmpdFixture, with values set per
 * test and a clock the tests move themselves. The usual cycle is to set a value, then call step,
 * which advances now_, refreshes the counter and returns the alert records; eventId turns these
 * into event IDs so that a whole episode reads as a list of numbers. Later tests put counters into
 * a collection and count the packets the agent received, to check that requests are bundled and
 * one session is shared. The last ones cover identity, updates and incomplete definitions.
 */
#include "performance/performance_counter.h"

#include <gtest/gtest.h>

#include "performance/performance_alert_data.h"
#include "performance/performance_counter_collection.h"
#include "performance/snmp_inventory.h"
#include "performance/tests/snmpd_fixture.h"

namespace brellix::corvane {
namespace {

using performance_test::kPassBase;
using performance_test::SnmpdFixture;

std::string oid(const std::string& suffix) { return std::string(kPassBase) + "." + suffix; }

// The event ID the event writer gives a record: raised base(type) + has instances, cleared
// +50, 12156 for an instance gone while raised, 12174/12176 (+1) for leaks.
int eventId(const PerformanceAlertData& r) {
  // Leaks are sorted out first because they have IDs of their own whatever their alert type. For
  // thresholds, type 2 with an instance gives 12104 + 1 = 12105 when raised and 12155 when
  // cleared.
  int h = r.identity.hasInstances() ? 1 : 0;
  if (r.kind == PerformanceAlertData::kLeak) return (r.state == 2 ? 12176 : 12174) + h;
  if (r.state == 3) return 12156;
  static const int kBase[] = {12100, 12102, 12104, 12120, 12122};
  // The alert type is used as an index without a check, so it must lie between 0 and 4.
  int base = kBase[r.alertSettings.alertType];
  return base + h + (r.state == 2 ? 50 : 0);
}

std::vector<int> eventIds(const std::list<PerformanceAlertData>& records) {
  std::vector<int> ids;
  for (const auto& r : records) ids.push_back(eventId(r));
  return ids;
}

// The default counter reads every 60 s and alerts over the same 60 s, so a single sample forms the
// window. Type 2 with an upper threshold of 90 raises when the value is above 90.
PerfmonCounterDefinition definition(const std::string& name, const std::string& snmpCounter) {
  PerfmonCounterDefinition d;
  d.packageName = "pkg";
  d.name = name;
  d.snmpCounter = snmpCounter;
  d.monitoringInterval = ScaledInterval(60, 0);
  d.alertInterval = ScaledInterval(60, 0);
  d.alertOn = 1;
  d.alertType = 2;
  d.upperThreshold = 90;
  return d;
}

class PerformanceCounterTest : public ::testing::Test {
 protected:
  // The clock callback keeps a pointer to the fixture, so the returned counter must not outlive
  // the test that made it.
  PerformanceCounterCV counter(const PerfmonCounterDefinition& d) {
    snmp::SnmpUser user;
    user.community = "public";
    return PerformanceCounterCV(d, nullptr, snmpd_.host(), "host1", user, true, 2, nullptr,
                                [this] { return now_; });
  }
  // Moves the clock one monitoring interval on, refreshes and evaluates.
  std::list<PerformanceAlertData> step(PerformanceCounterCV& c) {
    // A full interval has to pass, since a refresh before that answers kNotDue.
    now_ += 60;
    EXPECT_EQ(c.refresh(), PerformanceCounterCV::kRefreshed) << c.primary()->getErrorText();
    return c.getAlerts();
  }

  SnmpdFixture snmpd_;
  // Falls exactly on 08:00 UTC and so on the start of a ten-minute slot. The trend test counts its
  // steps from there, and another start value would shift them into other slots.
  std::int64_t now_ = 1800000000;
};

TEST_F(PerformanceCounterTest, RaiseHoldAndClearOncePerEpisode) {
  snmpd_.setValue("5.1", "gauge", "50");
  auto c = counter(definition("cpu", oid("5.1")));
  ASSERT_TRUE(c.isUsable());
  EXPECT_TRUE(step(c).empty());
  // The clock has not moved since the last step, so there is nothing to read yet.
  EXPECT_EQ(c.refresh(), PerformanceCounterCV::kNotDue);
  snmpd_.setValue("5.1", "gauge", "95");
  auto raised = step(c);
  ASSERT_EQ(eventIds(raised), (std::vector<int>{12104}));
  EXPECT_EQ(raised.front().average.asDouble(), 95);
  EXPECT_EQ(raised.front().snmpComputer, "host1");
  EXPECT_EQ(raised.front().instance, L"");
  // The earlier sample of 50 is gone, as the window holds one sample.
  EXPECT_EQ(raised.front().history, (std::vector<double>{95}));
  // The value is still too high, but the alert is already raised, so no second record follows.
  EXPECT_TRUE(step(c).empty());
  snmpd_.setValue("5.1", "gauge", "50");
  // The clearing ID is the raised one plus 50, and it too is reported once.
  EXPECT_EQ(eventIds(step(c)), (std::vector<int>{12154}));
  EXPECT_TRUE(step(c).empty());
}

TEST_F(PerformanceCounterTest, OverrideRepeatsTheRaiseEveryInterval) {
  snmpd_.setValue("5.2", "gauge", "95");
  auto d = definition("cpu", oid("5.2"));
  d.alertOverride = 1;
  // 300 s are five steps of 60 s, so a lasting violation is raised again at minutes 0, 5, 10 and
  // 15.
  d.overrideInterval = ScaledInterval(5, 1);  // 300 s
  auto c = counter(d);
  std::vector<int> minutesRaised;
  int clears = 0;
  for (int minute = 0; minute < 25; ++minute) {
    // Changed before the step of minute 20, when the next repeat would be due, so a clear comes in
    // its place.
    if (minute == 20) snmpd_.setValue("5.2", "gauge", "10");
    for (const auto& r : step(c)) {
      if (r.state == 1) minutesRaised.push_back(minute);
      if (r.state == 2) ++clears;
      if (r.state == 1) {
        EXPECT_EQ(eventId(r), 12104);
      }
    }
  }
  EXPECT_EQ(minutesRaised, (std::vector<int>{0, 5, 10, 15}));
  EXPECT_EQ(clears, 1);
}

TEST_F(PerformanceCounterTest, InstanceThatVanishesWhileRaisedEndsItsAlert) {
  snmpd_.setValue("6.1.1", "string", "disk0");
  snmpd_.setValue("6.1.2", "string", "disk1");
  snmpd_.setValue("6.2.1", "gauge", "95");
  snmpd_.setValue("6.2.2", "gauge", "10");
  auto d = definition("disk", oid("6.2"));
  // Names come from the 6.1 branch and values from 6.2; the last number ties a name to its value.
  d.snmpInstance = oid("6.1");
  auto c = counter(d);
  auto raised = step(c);
  ASSERT_EQ(eventIds(raised), (std::vector<int>{12105}));
  EXPECT_EQ(raised.front().instance, L"disk0");
  // Both instances are listed, including disk1, whose 10 breaks no threshold.
  ASSERT_EQ(raised.front().topInstances.size(), 2u);
  EXPECT_EQ(raised.front().topInstances[0].instance, L"disk0");  // descending for "above"
  snmpd_.removeValue("6.1.1");
  snmpd_.removeValue("6.2.1");
  auto gone = step(c);
  // 12156 reports an instance that went away while raised, as opposed to 12155, where its value
  // came back into range.
  ASSERT_EQ(eventIds(gone), (std::vector<int>{12156}));
  EXPECT_EQ(gone.front().instance, L"disk0");
  // The state is dropped together with the instance, so the end is not reported a second time.
  EXPECT_TRUE(c.thresholdStates().empty());
  EXPECT_TRUE(step(c).empty());
}

TEST_F(PerformanceCounterTest, MatchingTrendHoldsTheAlertBack) {
  // Trend slots use local time, so the zone is fixed to keep 08:00 at 08:00 wherever the test
  // runs.
  testsupport::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  snmpd_.setValue("7.1", "gauge", "95");
  auto d = definition("cpu", oid("7.1"));
  d.trendOn = 1;
  d.trendBaselineWeeks = 1;
  d.trendSensitivity = 10;
  auto c = counter(d);
  // A week of history at this time of day: 95 through the ten-minute slot of 08:00 (the clock
  // starts at 08:00 UTC), folded when 08:10 arrives.
  const std::int64_t start = now_;
  EXPECT_EQ(eventIds(step(c)), (std::vector<int>{12104}));
  // Together with the first step this brings the clock to 08:09, with nothing but 95 in the slot.
  // The next step reaches 08:10 with a value of 10, which closes the slot at a mean of 95 and
  // clears the alert.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(step(c).empty());
  snmpd_.setValue("7.1", "gauge", "10");
  EXPECT_EQ(eventIds(step(c)), (std::vector<int>{12154}));
  // One week later in the same slot: 95 matches the baseline and is held back; 150 is not.
  now_ = start + 7 * 24 * 3600;
  // Step puts the clock at 08:01 on the same weekday. 96 is above the threshold of 90 but within
  // 10 percent of the baseline, which reaches up to 104.5, so no alert comes.
  snmpd_.setValue("7.1", "gauge", "96");
  EXPECT_TRUE(step(c).empty());
  snmpd_.setValue("7.1", "gauge", "150");
  now_ += 1;  // still the same ten-minute slot
  c.refresh();
  (void)c.getAlerts();
  // With the 60 s that step adds, the clock stands at 08:03, still in the slot whose baseline is
  // 95. 150 is far above it and raises.
  now_ += 59;
  EXPECT_EQ(eventIds(step(c)), (std::vector<int>{12104}));
  ::tzset();
}

TEST_F(PerformanceCounterTest, SecondaryCustomCounterDividesEveryValue) {
  snmpd_.setValue("8.1", "gauge", "400");
  auto d = definition("ratio", oid("8.1"));
  // A plain number is a valid counter expression, so the divisor here is a constant and each
  // reading of 400 becomes 100.
  d.secondarySnmpCounter = "4";
  d.secondaryCombination = 1;
  auto c = counter(d);
  ASSERT_EQ(c.secondaryOperator(), 1);
  auto raised = step(c);
  ASSERT_EQ(eventIds(raised), (std::vector<int>{12104}));
  // Dividing turns the integer readings into doubles, and the path in the record joins both
  // expressions with a slash.
  EXPECT_EQ(raised.front().average.tag(), PerformanceDataUnion::kDouble);
  EXPECT_EQ(raised.front().average.asDouble(), 100);
  EXPECT_EQ(raised.front().identity.path, oid("8.1") + "/4");
}

TEST_F(PerformanceCounterTest, ThresholdTrendAndLeakRules) {
  auto d = definition("rules", oid("9.1"));
  struct Case {
    std::int32_t type;
    double low, high, value;
    bool isFloat, expected;
  };
  // Without isFloat the value is rounded before the comparison: 89.5 becomes 90, which is not
  // above 90, while 90.5 becomes 91, which is. Type 3 leaves out its bounds, so 50 is not inside
  // 50 to 50.
  const Case cases[] = {
      {2, 0, 90, 89.5, false, false}, {2, 0, 90, 90.5, false, true}, {2, 0, 90, -5, false, false},
      {0, 0, 10, -5, false, true},    {3, 50, 50, 50, false, false}, {3, 10, 20, 15, true, true},
      {4, 10, 20, 25, true, true},    {1, 0, 7, 7, false, true},     {4, -10, 20, -11, false, true},
      {2, 0, 0.4, 0.5, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.type) + " " + std::to_string(k.value));
    d.alertType = k.type;
    d.lowerThreshold = k.low;
    d.upperThreshold = k.high;
    // Built anew for every case, since the changed settings reach a counter through its
    // definition.
    auto c = counter(d);
    EXPECT_EQ(c.isThresholdViolated(k.value, k.isFloat), k.expected);
  }
  d.alertType = 2;
  auto c = counter(d);
  // For an "above" alert only a rise over the baseline counts: 115 against 100 breaks the trend,
  // 105 and 80 do not. For type 0 the drop to 80 does break it.
  EXPECT_TRUE(c.matchesTrend(105, 100, 2));
  EXPECT_FALSE(c.matchesTrend(115, 100, 2));
  EXPECT_TRUE(c.matchesTrend(80, 100, 2));
  EXPECT_FALSE(c.matchesTrend(80, 100, 0));
  EXPECT_TRUE(c.matchesTrend(0, 0, 2));  // not a number holds back
  system::performance::LeakStatistics leak;
  leak.growth = 1;
  leak.risingShare = 95;
  // Just under the limit: the other figures stay the same, and raising this one to 0.75 turns the
  // answer. Zero growth then overrules them all.
  leak.growthPerPeriod = 0.7;
  EXPECT_FALSE(PerformanceCounterCV::isLeakDetected(1, leak));
  leak.growthPerPeriod = 0.75;
  EXPECT_TRUE(PerformanceCounterCV::isLeakDetected(1, leak));
  leak.growth = 0;
  EXPECT_FALSE(PerformanceCounterCV::isLeakDetected(1, leak));
}

// The agent's own count of the SNMP messages it received (snmpInPkts), this request included.
std::uint64_t agentPackets(const std::string& host) {
  snmp::SnmpUser user;
  user.community = "public";
  // A new session for each reading, using the community and version 2, so the reading costs the
  // agent a single request.
  system::performance::SnmpSession session(host, 2, user, std::chrono::seconds(5));
  return std::stoull(session.get("1.3.6.1.2.1.11.1.0").text);
}

// A host's 100 counters are read in a few requests, and each counter gets the same values as
// when it is refreshed on its own (one request per value): plain values, rates of Counter32
// readings, expressions and a value the agent does not have.
TEST_F(PerformanceCounterTest, ACollectionReadsItsCountersInAFewRequestsWithTheSameValues) {
  constexpr int kCounters = 100;
  // Even numbers are gauges of 3 * i + round. Odd ones are counters that grow by 60 * i per round,
  // which over 60 s is a rate of i per second: counter 3 goes from 3000 to 3180, and 180 / 60 = 3.
  auto setValues = [&](int round) {
    for (int i = 1; i <= kCounters; ++i) {
      if (i == 50) continue;  // never there
      const std::string suffix = "8." + std::to_string(i);
      if (i % 2 == 0) {
        snmpd_.setValue(suffix, "gauge", std::to_string(i * 3 + round));
      } else {
        snmpd_.setValue(suffix, "counter", std::to_string(1000 * i + round * 60 * i));
      }
    }
  };
  std::vector<PerfmonCounterDefinition> definitions;
  for (int i = 1; i <= kCounters; ++i) {
    const std::string path = oid("8." + std::to_string(i)) + (i % 10 == 0 ? " * 2" : "");
    definitions.push_back(definition("c" + std::to_string(i), path));
  }
  PerformanceCounterCVCollection collection(0, nullptr, nullptr);
  std::vector<PerformanceCounterCV> alone;
  for (const auto& d : definitions) {
    ASSERT_TRUE(collection.addOrUpdate(counter(d)));
    // The same definition once more, outside the collection, to give the values to compare with.
    alone.push_back(counter(d));
  }
  std::uint64_t lastPackets = 0;
  // Two rounds, because a rate needs two readings.
  for (int round = 0; round < 2; ++round) {
    setValues(round);
    now_ += 60;
    const std::uint64_t before = agentPackets(snmpd_.host());
    (void)collection.refresh();
    const std::uint64_t after = agentPackets(snmpd_.host());
    // The second packet count includes its own request, hence the 1 taken off. The value is
    // overwritten each round, so the check below sees the last round.
    lastPackets = after - before - 1;
    // Refreshed after the second packet count, so that these single requests do not add to the
    // collection's figure.
    for (auto& c : alone) (void)c.refresh();
  }
  EXPECT_LE(lastPackets, 4u) << "requests of one refresh of " << kCounters << " counters";
  const auto& counters = collection.getCounters();
  ASSERT_EQ(counters.size(), alone.size());
  for (std::size_t i = 0; i < counters.size(); ++i) {
    SCOPED_TRACE(counters[i].getId().path);
    const auto shared =
        system::performance::PerformanceBase::toVector(counters[i].primary()->getSampleWindow(L""));
    const auto own =
        system::performance::PerformanceBase::toVector(alone[i].primary()->getSampleWindow(L""));
    EXPECT_EQ(shared, own);
    const int n = static_cast<int>(i) + 1;
    const double factor = n % 10 == 0 ? 2 : 1;
    if (n == 50) {
      EXPECT_TRUE(shared.empty());
    } else {
      // A Counter32 gives the increase per second, from the second refresh on.
      ASSERT_FALSE(shared.empty());
      // Counter 20 has the expression doubled: (20 * 3 + 1) * 2 = 122. Counter 3 is odd and gives
      // its rate, 3.
      EXPECT_EQ(shared.back(), (n % 2 == 0 ? n * 3 + 1 : n) * factor);
    }
  }
}

// An SNMPv3 host's inventory and counters send through one session, kept from refresh to
// refresh: after the version detection each refresh costs the agent its two GetRequests (up time,
// counter), with no engine discovery and no second session.
TEST_F(PerformanceCounterTest, AHostsInventoryAndCountersShareOneKeptV3Session) {
  snmp::SnmpUser user;
  user.community = "shauser";
  user.authPassword = SecretString("shapassword");
  user.authAlgorithm = 1;
  user.privPassword = SecretString("aespassword");
  user.privAlgorithm = 1;
  snmp::SnmpInventory inventory(user, snmpd_.host(), 2);
  ASSERT_EQ(inventory.detectSnmpVersion(), 3);
  const auto session = inventory.hostPoll();
  ASSERT_TRUE(session);
  PerformanceCounterCVCollection collection(0, nullptr, nullptr);
  // Hands the collection the inventory's session, which is what keeps the counter from opening one
  // of its own.
  collection.shareHostPoll(session);
  ASSERT_TRUE(collection.addOrUpdate(PerformanceCounterCV(definition("c", oid("9.1")), nullptr,
                                                          snmpd_.host(), "host1", user, true, 3,
                                                          nullptr, [this] { return now_; })));
  constexpr int kRefreshes = 3;
  // Taken after the version detection, so its packets stay out of the count.
  const std::uint64_t before = agentPackets(snmpd_.host());
  for (int refresh = 1; refresh <= kRefreshes; ++refresh) {
    SCOPED_TRACE(refresh);
    snmpd_.setValue("9.1", "gauge", std::to_string(40 + refresh));
    now_ += 60;
    ASSERT_TRUE(inventory.refresh(true, false, false, false, false, false, false));
    EXPECT_NE(inventory.state(), snmp::SnmpInventory::kStateFailing);
    EXPECT_TRUE(collection.refresh());
    // Compares the pointers: the session has to be the same object, not just an equal one.
    EXPECT_EQ(inventory.hostPoll(), session);
    const auto values = system::performance::PerformanceBase::toVector(
        collection.getCounters().front().primary()->getSampleWindow(L""));
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), 40 + refresh);
  }
  const std::uint64_t after = agentPackets(snmpd_.host());
  // Three refreshes at two requests each make 6, once the packet of the closing count itself is
  // taken off.
  EXPECT_EQ(after - before - 1, 2u * kRefreshes);
}

TEST_F(PerformanceCounterTest, CollectionAddsUpdatesAndRemovesByIdentity) {
  snmpd_.setValue("10.1", "gauge", "5");
  PerformanceCounterCVCollection collection(0, nullptr, nullptr);
  auto first = counter(definition("c1", oid("10.1")));
  EXPECT_TRUE(collection.addOrUpdate(first));
  auto silent = definition("c2", oid("10.1"));
  // A definition with alerting switched off is accepted with true but not stored, so the size
  // stays at 1.
  silent.alertOn = 0;
  EXPECT_TRUE(collection.addOrUpdate(counter(silent)));
  EXPECT_EQ(collection.getCounters().size(), 1u);
  snmp::SnmpUser user;
  // Without a host the counter is unusable: its refresh fails and the collection refuses it.
  PerformanceCounterCV noHost(definition("c3", oid("10.1")), nullptr, "", "host1", user, true, 2,
                              nullptr);
  EXPECT_FALSE(noHost.isUsable());
  EXPECT_EQ(noHost.refresh(), PerformanceCounterCV::kRefreshFailed);
  EXPECT_FALSE(collection.addOrUpdate(noHost));

  // Same name, another path: updated in place, the samples start over.
  now_ += 60;
  EXPECT_TRUE(collection.refresh());
  EXPECT_FALSE(collection.refresh());  // not due
  EXPECT_EQ(collection.getCounters()[0].primary()->windows().size(), 1u);
  auto changed = definition("c1", oid("10.1") + "*2");
  EXPECT_TRUE(collection.addOrUpdate(counter(changed)));
  ASSERT_EQ(collection.getCounters().size(), 1u);
  EXPECT_EQ(collection.getCounters()[0].getId().path, oid("10.1") + "*2");
  // The old samples came from another expression and would distort the averages, so the window is
  // emptied. The replaced counter is due at once, as the next refresh succeeds without moving the
  // clock.
  EXPECT_TRUE(collection.getCounters()[0].primary()->windows().empty());
  // Same path: the samples survive the update.
  EXPECT_TRUE(collection.refresh());
  EXPECT_TRUE(collection.addOrUpdate(counter(changed)));
  EXPECT_EQ(collection.getCounters()[0].primary()->windows().size(), 1u);

  collection.remove(counter(definition("other", oid("10.1"))));
  EXPECT_EQ(collection.getCounters().size(), 1u);
  // This copy still has the original path, while the stored counter has the changed one. It is
  // removed all the same, because identity rests on host and name, not on the path.
  collection.remove(first);
  EXPECT_TRUE(collection.getCounters().empty());
}

}  // namespace
}  // namespace brellix::corvane

namespace brellix::corvane {
namespace {

TEST_F(PerformanceCounterTest, SecondaryWithoutCollectorAndZeroIntervals) {
  snmpd_.setValue("11.1", "gauge", "5");
  auto unusable = definition("s1", oid("11.1"));
  // A second expression that cannot be parsed is dropped: the operator falls back to 0 and the
  // counter works on with its primary value.
  unusable.secondarySnmpCounter = "no valid counter ((";
  unusable.secondaryCombination = 1;
  auto c = counter(unusable);
  EXPECT_EQ(c.secondaryOperator(), 0);
  EXPECT_FALSE(c.secondary());
  EXPECT_TRUE(c.isUsable());

  auto zero = definition("s2", oid("11.1"));
  zero.monitoringInterval = ScaledInterval(0, 0);
  auto z = counter(zero);
  // A zero monitoring interval gives no samples per interval instead of a division by zero, and
  // the window capacity follows with 0.
  EXPECT_EQ(z.alertSettings().samplesPerInterval, 0u);
  EXPECT_EQ(z.primary()->getWindowCapacity(), 0u);
  // Two definitions of one name on one host are one counter, whatever their paths.
  EXPECT_TRUE(counter(definition("same", oid("11.1"))).getId() ==
              counter(definition("same", oid("11.2"))).getId());
}

}  // namespace
}  // namespace brellix::corvane
