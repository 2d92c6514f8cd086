#include "performance/snmp_session.h"

#include <gtest/gtest.h>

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
