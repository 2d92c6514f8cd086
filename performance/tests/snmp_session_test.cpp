#include "performance/snmp_session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "performance/tests/snmpd_fixture.h"
#include "testsupport/tcp_ports.h"

namespace brellix::system::performance {
namespace {

using performance_test::SnmpdFixture;

snmp::SnmpUser community(const std::string& name) {
  snmp::SnmpUser user;
  user.community = name;
  return user;
}

snmp::SnmpUser v3User(const std::string& name, const std::string& auth, int authAlgorithm,
                      const std::string& priv, int privAlgorithm) {
  snmp::SnmpUser user;
  user.community = name;
  user.authPassword = SecretString(auth);
  user.authAlgorithm = authAlgorithm;
  user.privPassword = SecretString(priv);
  user.privAlgorithm = privAlgorithm;
  return user;
}

TEST(SnmpSession, ReadsValuesWithEveryVersionAndSecurityLevel) {
  SnmpdFixture snmpd;
  snmpd.setValue("1.1", "string", "hello");
  struct Case {
    const char* name;
    std::int32_t version;
    snmp::SnmpUser user;
  };
  const Case cases[] = {
      {"v1", 1, community("public")},
      {"v2c", 2, community("public")},
      {"version 0 sends the community", 0, community("public")},
      {"v3 MD5/DES", 3, v3User("md5user", "md5password", 0, "despassword", 0)},
      {"v3 SHA/AES", 3, v3User("shauser", "shapassword", 1, "aespassword", 1)},
      {"v3 noAuthNoPriv", 3, v3User("noauthuser", "", 0, "", 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnmpSession session(snmpd.host(), c.version, c.user, std::chrono::seconds(2));
    EXPECT_TRUE(session.isConfigured());
    SnmpResponse r = session.get(std::string(performance_test::kPassBase) + ".1.1");
    ASSERT_TRUE(r.isOk) << r.errorText;
    EXPECT_EQ(r.errorStatus, 0);
    EXPECT_EQ(r.text, "hello");
    EXPECT_EQ(r.asnTag, 4);
    SnmpResponse next = session.getNext("1.3.6.1.2.1.1.3");
    ASSERT_TRUE(next.isOk) << next.errorText;
    EXPECT_EQ(next.oid, "1.3.6.1.2.1.1.3.0");
    EXPECT_EQ(next.asnTag, 67);
  }
}

// A string far past any display string is cut at the bound; a stop ends a thread's requests
// between two of them, however many a walk still has to make to an agent that went silent.
TEST(SnmpSession, LongValuesAreCutAndAStopEndsTheRequestsBetweenTwo) {
  SnmpdFixture snmpd;
  snmpd.setValue("7", "string", std::string(4000, 'x'));
  SnmpSession session(snmpd.host(), 2, community("public"), std::chrono::seconds(2));
  const SnmpResponse r = session.get(std::string(performance_test::kPassBase) + ".7");
  ASSERT_TRUE(r.isOk) << r.errorText;
  EXPECT_EQ(r.bytes.size(), kSnmpValueLimit);
  EXPECT_EQ(r.text, std::string(kSnmpValueLimit, 'x'));
  snmpd.stop();
  std::atomic<bool> stop{false};
  auto walk = std::async(std::launch::async, [&] {
    const SnmpStopScope scope([&] { return stop.load(); });
    SnmpResponse last;
    for (int i = 0; i < 30; ++i) last = session.getNext("1.3.6.1.2.1.1");
    return last;
  });
  stop = true;
  ASSERT_EQ(walk.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const SnmpResponse last = walk.get();
  EXPECT_EQ(last.errorCode, kSnmpTimeoutError);
  EXPECT_NE(last.errorText.find("stopped"), std::string::npos) << last.errorText;
  EXPECT_FALSE(SnmpStopScope::isThreadStopped()) << "the scope belongs to its thread";
}

// A scope inside another (a refresh's deadline inside a check) does not hide the outer stop.
TEST(SnmpSession, AnOuterStopEndsRequestsUnderAnInnerScope) {
  std::atomic<bool> stop{false};
  const SnmpStopScope outer([&] { return stop.load(); });
  const SnmpStopScope inner([] { return false; });
  EXPECT_FALSE(SnmpStopScope::isThreadStopped());
  stop = true;
  EXPECT_TRUE(SnmpStopScope::isThreadStopped());
  SnmpSession session("127.0.0.1:9", 2, community("public"), std::chrono::minutes(5));
  const SnmpResponse r = session.get("1.3.6.1.2.1.1.3.0");
  EXPECT_EQ(r.errorCode, kSnmpTimeoutError);
  EXPECT_NE(r.errorText.find("stopped"), std::string::npos) << r.errorText;
}

// A request to an agent that never answers ends at its thread's stop, not at its time-out.
TEST(SnmpSession, AStopEndsARequestInFlight) {
  SnmpdFixture snmpd;
  snmpd.stop();
  SnmpSession session(snmpd.host(), 2, community("public"), std::chrono::minutes(5));
  std::atomic<bool> stop{false};
  auto request = std::async(std::launch::async, [&] {
    const SnmpStopScope scope([&] { return stop.load(); });
    return session.get("1.3.6.1.2.1.1.3.0");
  });
  ASSERT_EQ(request.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "the request did not wait for its answer";
  stop = true;
  ASSERT_EQ(request.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the stop did not end the request in flight";
  const SnmpResponse r = request.get();
  EXPECT_EQ(r.errorCode, kSnmpTimeoutError);
  EXPECT_NE(r.errorText.find("stopped"), std::string::npos) << r.errorText;
}

TEST(SnmpSession, ReportsTimeoutsWrongCredentialsAndErrorStatus) {
  SnmpdFixture snmpd;
  {
    SnmpSession wrongPassword(snmpd.host(), 3,
                              v3User("shauser", "wrongpassword", 1, "aespassword", 1),
                              std::chrono::milliseconds(500));
    SnmpResponse r = wrongPassword.get("1.3.6.1.2.1.1.3.0");
    EXPECT_FALSE(r.isOk && r.errorStatus == 0 && !r.text.empty());
  }
  {
    SnmpSession v1(snmpd.host(), 1, community("public"), std::chrono::seconds(2));
    SnmpResponse r = v1.get("1.3.6.1.4.1.99999.42");
    ASSERT_TRUE(r.isOk) << r.errorText;
    EXPECT_EQ(snmpErrorStatusName(r.errorStatus), "noSuchName");
    SnmpResponse bad = v1.get("not.an.oid");
    EXPECT_FALSE(bad.isOk);
  }
  snmpd.stop();
  SnmpSession stopped(snmpd.host(), 2, community("public"), std::chrono::milliseconds(200));
  SnmpResponse r = stopped.get("1.3.6.1.2.1.1.3.0");
  EXPECT_FALSE(r.isOk);
  EXPECT_EQ(r.errorCode, kSnmpTimeoutError);
  // Discovery against a port where no agent ever answered fails twice.
  SnmpSession v3("127.0.0.1:" + std::to_string(testsupport::freePort()), 3,
                 v3User("shauser", "shapassword", 1, "aespassword", 1),
                 std::chrono::milliseconds(200));
  EXPECT_FALSE(v3.isConfigured());
  EXPECT_FALSE(v3.get("1.3.6.1.2.1.1.3.0").isOk);
}

}  // namespace
}  // namespace brellix::system::performance

namespace brellix::system::performance {
namespace {

// A changed v3 password for a user the process already used against the same agent applies to
// the next session: a wrong one fails, the right one works again.
TEST(SnmpSession, ChangedV3CredentialsApplyToTheNextSession) {
  SnmpdFixture snmpd;
  const std::string oid = std::string(performance_test::kPassBase) + ".1.1";
  snmpd.setValue("1.1", "string", "hello");
  struct Case {
    const char* password;
    const char* privacy;
    int privAlgorithm;
    bool isAnswered;
  };
  const Case cases[] = {
      {"shapassword", "aespassword", 1, true},   {"wrongpassword", "aespassword", 1, false},
      {"shapassword", "aespassword", 1, true},   {"shapassword", "aespassword", 0, false},
      {"shapassword", "wrongprivacy", 1, false}, {"shapassword", "aespassword", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.password) + " " + c.privacy + " " + std::to_string(c.privAlgorithm));
    // A refused request waits out its time-out; an answered one gets time for a busy machine.
    SnmpSession session(snmpd.host(), 3,
                        v3User("shauser", c.password, 1, c.privacy, c.privAlgorithm),
                        c.isAnswered ? std::chrono::seconds(5) : std::chrono::milliseconds(500));
    SnmpResponse r = session.get(oid);
    EXPECT_EQ(r.isOk && r.errorStatus == 0 && r.text == "hello", c.isAnswered) << r.errorText;
  }
}

}  // namespace
}  // namespace brellix::system::performance

namespace brellix::system::performance {
namespace {

// A version 3 host that never answers does not hold up another version 3 host: while the
// silent host's discovery waits for its time-outs, the answering host's session discovers its
// engine and reads a value.
TEST(SnmpSession, ASilentV3HostDoesNotDelayAnotherV3Host) {
  SnmpdFixture snmpd;
  snmpd.setValue("1.1", "string", "hello");
  performance_test::SilentUdpPort silent;
  const std::string silentHost = silent.host();
  const auto user = v3User("shauser", "shapassword", 1, "aespassword", 1);

  std::atomic<int> finished{0};
  int silentOrder = 0;
  std::thread waiting([&] {
    SnmpSession session(silentHost, 3, user, std::chrono::seconds(3));
    EXPECT_FALSE(session.isConfigured());
    silentOrder = ++finished;
  });
  // The silent host's first probe is on its way: its session waits now.
  pollfd probe{silent.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&probe, 1, 30'000), 1);
  SnmpSession answering(snmpd.host(), 3, user, std::chrono::seconds(5));
  SnmpResponse r = answering.get(std::string(performance_test::kPassBase) + ".1.1");
  const int answeredOrder = ++finished;
  EXPECT_TRUE(r.isOk) << r.errorText;
  EXPECT_EQ(r.text, "hello");
  waiting.join();
  EXPECT_LT(answeredOrder, silentOrder) << "the answer waited for the silent host's time-outs";
}

// getMany: values of many OIDs in few requests, each value as get() would return it alone.
TEST(SnmpSession, ManyValuesInFewRequestsWithTheFallbacksAgentsNeed) {
  struct Case {
    const char* name;
    bool isV1Only;
    std::int32_t version;
    snmp::SnmpUser user;
    int count;
    std::size_t valueLength;  // 0: numbers
    bool hasMissing;
  };
  const Case cases[] = {
      // One missing OID fails a whole version 1 request with noSuchName.
      {"v1 noSuchName", true, 1, community("public"), 30, 0, true},
      // Version 2c marks the missing OID alone.
      {"v2c", false, 2, community("public"), 30, 0, true},
      // 48 values of 2,000 bytes do not fit in one message: tooBig, then smaller requests.
      {"v3 tooBig", false, 3, v3User("shauser", "shapassword", 1, "aespassword", 1), 48, 2000,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnmpdFixture snmpd(c.isV1Only);
    std::vector<std::string> oids;
    for (int i = 1; i <= c.count; ++i) {
      const std::string suffix = "7." + std::to_string(i);
      oids.push_back(std::string(performance_test::kPassBase) + "." + suffix);
      if (c.hasMissing && i == 5) continue;
      if (c.valueLength > 0) {
        snmpd.setValue(suffix, "string",
                       std::string(c.valueLength, static_cast<char>('a' + i % 26)));
      } else {
        snmpd.setValue(suffix, "integer", std::to_string(i * 10));
      }
    }
    SnmpSession session(snmpd.host(), c.version, c.user, std::chrono::seconds(5));
    const std::vector<SnmpResponse> values = session.getMany(oids);
    ASSERT_EQ(values.size(), oids.size());
    for (int i = 1; i <= c.count; ++i) {
      SCOPED_TRACE(oids[static_cast<std::size_t>(i - 1)]);
      const SnmpResponse& r = values[static_cast<std::size_t>(i - 1)];
      ASSERT_TRUE(r.isOk) << r.errorText;
      const SnmpResponse alone = session.get(oids[static_cast<std::size_t>(i - 1)]);
      EXPECT_EQ(r.errorStatus, alone.errorStatus);
      EXPECT_EQ(r.text, alone.text);
      EXPECT_EQ(r.asnTag, alone.asnTag);
      if (c.hasMissing && i == 5) {
        EXPECT_TRUE(c.isV1Only ? snmpErrorStatusName(r.errorStatus) == "noSuchName" : r.isEndOfView)
            << r.errorStatus << " " << r.text;
      } else if (c.valueLength > 0) {
        EXPECT_EQ(r.text, std::string(c.valueLength, static_cast<char>('a' + i % 26)));
      } else {
        EXPECT_EQ(r.text, std::to_string(i * 10));
      }
    }
    // The requests of getMany, not counting the get() of each value above.
    const std::uint64_t requests = session.requestCount() - oids.size();
    if (c.version == 2) {
      EXPECT_EQ(requests, 1u);
    } else if (c.version == 1) {
      EXPECT_EQ(requests, 1u + 30u);  // the failed request, then one per value
    } else {
      EXPECT_GT(requests, 2u);  // refused whole, then halved
      EXPECT_LT(requests, 8u);
    }
  }
}

}  // namespace
}  // namespace brellix::system::performance
