/*
 * Runs the SNMP collector against an agent started for the test: values are set in the agent, a
 * simulated clock is moved on, and a refresh is compared with hand-computed results. Counters need
 * two refreshes at different times before they give a rate, so the order of setting values,
 * advancing the clock and refreshing matters. The last test instead measures real traffic on the
 * loopback interface, with its time base still simulated.
 */
#include "performance/performance_snmp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "performance/tests/snmpd_fixture.h"

namespace brellix::system::performance {
namespace {

using performance_test::kPassBase;
using performance_test::SnmpdFixture;

// Places a suffix under the subtree whose values the tests set in the agent.
std::string oid(const std::string& suffix) { return std::string(kPassBase) + "." + suffix; }

class PerformanceSnmpTest : public ::testing::Test {
 protected:
  // Builds a collector for one expression. An empty instance OID means a single unnamed value;
  // otherwise the names come from a walk of that OID, and the patterns filter them.
  std::unique_ptr<PerformanceSnmp> collector(const std::string& expression,
                                             const std::string& instanceOid = "",
                                             const std::vector<std::wstring>& patterns = {}) {
    PerformanceCounterSpec spec;
    snmp::SnmpUser user;
    user.community = "public";
    spec.setSnmpSource(snmpd_.host(), "testhost", expression, instanceOid, user, 2, nullptr);
    for (const auto& p : patterns) spec.addInstancePattern(p);
    auto result = std::make_unique<PerformanceSnmp>(spec, 10, nullptr, std::chrono::seconds(2));
    // The clock reads now_ through this, so a collector must not be refreshed after its fixture is
    // gone.
    result->setClock([this] { return now_; });
    return result;
  }

  std::vector<InstanceValue> refresh(PerformanceSnmp& c, bool& error) {
    // Cleared before the call so that an error from an earlier refresh cannot show up in this one.
    error = false;
    return c.getUpdatedValues(error, true);
  }

  SnmpdFixture snmpd_;
  // Simulated time in seconds. Tests add to it instead of sleeping, which makes the divisor of a
  // rate exact.
  std::int64_t now_ = 1000000;
};

TEST_F(PerformanceSnmpTest, CounterRatesWrapsAndSameSecondRefreshes) {
  snmpd_.setValue("1.1", "counter", "1000");
  auto c = collector(oid("1.1") + "*8");
  bool error = false;
  EXPECT_TRUE(refresh(*c, error).empty());  // the first reading only stores
  snmpd_.setValue("1.1", "counter", "61000");
  now_ += 60;
  auto values = refresh(*c, error);
  ASSERT_EQ(values.size(), 1u) << c->getErrorText();
  EXPECT_EQ(values[0].dataType(), PerformanceDataUnion::kUInt32);
  // (61000 - 1000) / 60 * 8 = 8000: the rate is formed first, then the expression is applied to
  // it.
  EXPECT_EQ(values[0].asDouble(), 8000);

  // Same second: no value, and the stored reading stays.
  snmpd_.setValue("1.1", "counter", "62000");
  EXPECT_TRUE(refresh(*c, error).empty());
  now_ += 10;
  values = refresh(*c, error);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].asDouble(), 800);  // (62000 - 61000) / 10 * 8

  // Counter32 wrap or reset: no value, then rates from the new reading.
  snmpd_.setValue("1.1", "counter", "4294967000");
  now_ += 10;
  // A large rise is still a rise: (4294967000 - 62000) / 10 * 8 = 3435924000, which fits in 32
  // bits.
  ASSERT_EQ(refresh(*c, error).size(), 1u);
  snmpd_.setValue("1.1", "counter", "500");
  now_ += 10;
  EXPECT_TRUE(refresh(*c, error).empty());
  snmpd_.setValue("1.1", "counter", "1500");
  now_ += 10;
  values = refresh(*c, error);
  ASSERT_EQ(values.size(), 1u);
  // The 500 that gave no value became the new base: (1500 - 500) / 10 * 8 = 800.
  EXPECT_EQ(values[0].asDouble(), 800);
}

TEST_F(PerformanceSnmpTest, ExpressionsOfPlainValues) {
  snmpd_.setValue("2.6.1", "integer", "512");
  snmpd_.setValue("2.5.1", "integer", "2048");
  snmpd_.setValue("2.7", "timeticks", "123456");
  snmpd_.setValue("2.8", "integer", "25");
  snmpd_.setValue("2.88", "integer", "-2");
  // Pasted into the expression as text, this would turn "*2" into 1+1*2 = 3. The case below
  // expects an error instead.
  snmpd_.setValue("2.9", "string", "1+1");
  struct Case {
    std::string expression;
    std::int16_t tag;
    double value;
    bool hasValue;
  };
  // 512 * 100 / 2048 is exactly 25 and gets the integer tag 1, while 25 / 2 = 12.5 gets tag 2.
  // Replacing OIDs by plain text search would damage 2.88 when 2.8 is filled in; the right sum is
  // 25 - 2 = 23. The last case would give 1 if an unreadable OID counted as 0.
  const Case cases[] = {
      {oid("2.6.1") + "*100/" + oid("2.5.1"), 1, 25, true},
      {oid("2.7"), 1, 123456, true},
      {oid("2.8") + "/2", 2, 12.5, true},    // the fraction is kept
      {oid("2.88") + "/10", 2, -0.2, true},  // and so is the sign
      // An OID that is a prefix of another is its own variable.
      {oid("2.8") + "+" + oid("2.88"), 1, 23, true},
      // A value is data, never syntax.
      {oid("2.9") + "*2", 0, 0, false},
      // An OID that cannot be read gives no value.
      {oid("2.404"), 0, 0, false},
      {oid("2.404") + "*0+1", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    auto collectorUnderTest = collector(c.expression);
    bool error = false;
    auto values = refresh(*collectorUnderTest, error);
    if (!c.hasValue) {
      EXPECT_TRUE(values.empty());
      // A failed reading has to raise the error flag as well as return nothing.
      EXPECT_TRUE(error);
      continue;
    }
    ASSERT_EQ(values.size(), 1u) << collectorUnderTest->getErrorText();
    EXPECT_EQ(values[0].dataType(), c.tag);
    EXPECT_DOUBLE_EQ(values[0].asDouble(), c.value);
    EXPECT_FALSE(error);
  }
}

TEST_F(PerformanceSnmpTest, InstancesComeFromTheInstanceWalk) {
  // The row indices skip 2, so names and values have to be paired correctly across a gap.
  snmpd_.setValue("3.1.1", "string", "eth0");
  snmpd_.setValue("3.1.3", "string", "eth1");
  snmpd_.setValue("3.1.4", "string", "Loopback");
  snmpd_.setValue("3.2.1", "integer", "10");
  snmpd_.setValue("3.2.3", "integer", "30");
  snmpd_.setValue("3.2.4", "integer", "40");
  // "lo*" removes Loopback despite its capital letter, so its 40 * 2 = 80 is missing from the
  // values. getInstances still lists the name, because it reports what the walk found before
  // filtering.
  auto c = collector(oid("3.2") + "*2", oid("3.1"), {L"lo*"});
  bool error = false;
  auto values = refresh(*c, error);
  ASSERT_EQ(values.size(), 2u) << c->getErrorText();
  EXPECT_EQ(values[0].instance, L"eth0");
  EXPECT_EQ(values[0].asDouble(), 20);
  EXPECT_EQ(values[1].instance, L"eth1");
  EXPECT_EQ(values[1].asDouble(), 60);
  EXPECT_EQ(c->getInstances(), (std::vector<std::wstring>{L"eth0", L"eth1", L"Loopback"}));

  // A row without a name but with a value: more readings than names.
  snmpd_.setValue("3.1.2", "string", "");
  snmpd_.setValue("3.2.2", "integer", "20");
  // Four readings against three names void the whole refresh, not just the unnamed row, since a
  // value could otherwise land under the wrong name.
  EXPECT_TRUE(refresh(*c, error).empty());
  EXPECT_EQ(c->getErrorText(), "Not enough data for instances");
}

// An agent that names its instances anew at every refresh: only the names of the latest walk
// keep a window and a trend history; a name given again keeps its previous counter reading.
TEST_F(PerformanceSnmpTest, StateOfInstancesTheAgentNoLongerNamesGoes) {
  auto c = collector(oid("5.2"), oid("5.1"));
  c->enableTrend(2);
  // Writes three rows of names and values, then moves the clock on by 10 seconds so that two
  // counter readings do not fall in the same second.
  auto serve = [this](const std::string& suffix, const std::string& type, int value) {
    for (int row = 1; row <= 3; ++row) {
      const std::string index = std::to_string(row);
      snmpd_.setValue("5.1." + index, "string", "disk" + index + suffix);
      snmpd_.setValue("5.2." + index, type, std::to_string(value));
    }
    now_ += 10;
  };
  bool error = false;
  for (int refresh = 0; refresh < 5; ++refresh) {
    SCOPED_TRACE(refresh);
    serve("-" + std::to_string(refresh), "integer", 1);
    // The loop variable hides the method of the same name, hence this->. Over five rounds the
    // agent gives 15 different names, yet windows and trends stay at 3.
    EXPECT_EQ(this->refresh(*c, error).size(), 3u) << c->getErrorText();
    EXPECT_EQ(c->windows().size(), 3u);
    EXPECT_EQ(c->trends().size(), 3u);
  }
  serve("", "counter", 5000);
  EXPECT_TRUE(refresh(*c, error).empty()) << "a first counter reading gives no rate";
  serve("", "counter", 7000);
  auto values = refresh(*c, error);
  ASSERT_EQ(values.size(), 3u) << c->getErrorText();
  EXPECT_EQ(values[0].instance, L"disk1");
  // (7000 - 5000) / 10 = 200, which needs the reading of 5000 to have survived the cleanup between
  // refreshes.
  EXPECT_EQ(values[0].asDouble(), 200);
  EXPECT_EQ(c->windows().size(), 3u);
}

TEST_F(PerformanceSnmpTest, WalksStopAtTheEndOfTheSubtreeAndAtTheirLimit) {
  for (int i = 1; i <= 120; ++i) snmpd_.setValue("4.1." + std::to_string(i), "integer", "1");
  snmpd_.setValue("4.10", "integer", "9");  // outside 4.1 although "4.1" is a text prefix
  // The expression matters little here; the collector serves to call getMultipleValues directly.
  auto c = collector(oid("4.1.1"));
  // 120 rows exist, and the walk stops at 100.
  EXPECT_EQ(c->getMultipleValues(oid("4.1")).size(), 100u);
  // 4.1.7 is itself a value with nothing below it, so the walk finds no row.
  EXPECT_EQ(c->getMultipleValues(oid("4.1.7")).size(), 0u);
  auto one = c->getMultipleValues(oid("4.10"));
  EXPECT_EQ(one.size(), 0u);  // 4.10 itself is no row below 4.10
}

// Sends `bytes` over a loopback TCP connection.
void transferOverLoopback(std::size_t bytes) {
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, so the system picks a free one. getsockname then writes it back into
  // address, which the client needs to connect.
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  // Sending runs in its own thread because send blocks once the socket buffers are full, until the
  // other side reads.
  std::thread sender([&] {
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::vector<char> chunk(1 << 16, 'x');
    std::size_t sent = 0;
    while (sent < bytes) {
      // send may take fewer bytes than offered, so progress counts what it returns. The minimum
      // keeps the last chunk from exceeding the total.
      ssize_t n = ::send(client, chunk.data(), std::min(chunk.size(), bytes - sent), 0);
      ASSERT_GT(n, 0);
      sent += static_cast<std::size_t>(n);
    }
    ::close(client);
  });
  int peer = ::accept(server, nullptr, nullptr);
  std::vector<char> buffer(1 << 16);
  // The data is thrown away. recv returns 0 once the client has closed and everything has been
  // read, which ends the loop.
  while (::recv(peer, buffer.data(), buffer.size(), 0) > 0) {
  }
  // The thread uses bytes and address by reference, so it must end before this function returns.
  sender.join();
  ::close(peer);
  ::close(server);
}

TEST_F(PerformanceSnmpTest, Counter64RateOfTheLoopbackMatchesAKnownTransfer) {
  // A second collector reads the agent directly, which leaves the stored counter reading of the
  // one under test untouched.
  auto probe = collector(oid("1"));
  std::string loIndex;
  // The row index of "lo" in ifDescr also selects its row in the 64-bit octet counters.
  for (const auto& [index, value] : probe->getMultipleValues("1.3.6.1.2.1.2.2.1.2")) {
    if (value.text == "lo") loIndex = index;
  }
  ASSERT_FALSE(loIndex.empty()) << "no loopback interface in ifDescr";
  const std::string inOctets = "1.3.6.1.2.1.31.1.1.1.6." + loIndex;
  auto c = collector(inOctets);
  auto octets = [&] { return std::stoull(probe->getSingleValue(inOctets).text); };
  // Other programs use the loopback too: the counter's own readings around each refresh bound
  // what the rate may be, and the transfer sets its floor.
  bool error = false;
  const std::uint64_t beforeFirst = octets();
  EXPECT_TRUE(refresh(*c, error).empty());
  const std::uint64_t afterFirst = octets();
  // 200 * 1048576 = 209715200 bytes.
  constexpr std::size_t kBytes = 200u << 20;
  transferOverLoopback(kBytes);
  // The agent caches interface counters for a few seconds: wait until it shows the transfer.
  std::uint64_t beforeSecond = 0;
  ASSERT_TRUE(testsupport::waitFor([&] {
    beforeSecond = octets();
    return beforeSecond >= afterFirst + kBytes;
  }));
  // The rate is divided by these 10 simulated seconds however long the wait really took, so
  // multiplying by 10 below gives bytes again.
  now_ += 10;
  auto values = refresh(*c, error);
  const std::uint64_t afterSecond = octets();
  ASSERT_EQ(values.size(), 1u) << c->getErrorText();
  EXPECT_EQ(values[0].dataType(), PerformanceDataUnion::kUInt64);
  const double transferred = values[0].asDouble() * 10;
  // The first reading lies between beforeFirst and afterFirst, the second between beforeSecond and
  // afterSecond. The smallest possible difference is therefore beforeSecond - afterFirst and the
  // largest afterSecond - beforeFirst. The 0.1 percent margins leave room for rounding of the
  // rate.
  EXPECT_GE(transferred, static_cast<double>(beforeSecond - afterFirst) * 0.999);
  EXPECT_LE(transferred, static_cast<double>(afterSecond - beforeFirst) * 1.001);
  EXPECT_GE(transferred, static_cast<double>(kBytes));
}

}  // namespace
}  // namespace brellix::system::performance
