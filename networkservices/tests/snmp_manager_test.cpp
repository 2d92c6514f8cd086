// The trap receiver against net-snmp's own snmptrap and snmpinform on loopback.
#include "networkservices/snmp_manager.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "networkservices/tests/captured_trap.h"
#include "networkservices/tests/drop_lines.h"
#include "platform/test_setting.h"
#include "servicecore/snmp_trap.h"
#include "testsupport/as_other_user.h"
#include "testsupport/snmp_tools.h"
#include "testsupport/temp_dir.h"

namespace brellix::snmp {
namespace {

using namespace std::chrono_literals;

// The tools take OIDs with a leading dot, while the manager reports them without it, so the tests
// compare against substr(1) of these constants.
constexpr char kTestEnterprise[] = ".1.3.6.1.4.1.99999";
constexpr char kStatusChange[] = ".1.3.6.1.4.1.99999.2.0.1";
constexpr char kStatusInstance[] = ".1.3.6.1.4.1.99999.1.1.0";
constexpr char kNameInstance[] = ".1.3.6.1.4.1.99999.1.2.1.2.7";
// Written in upper case, which is also how the tests expect a received engine ID to be reported.
// The user "fixed" is configured with the same digits in lower case.
constexpr char kSenderEngine[] = "0x8000A1B2C3D4E5F601";

// Stands at the end of the receiving path: a trap gets here only after the manager has accepted it
// and stopped holding it for its sender's name. The tests therefore read "accepted" as a larger
// traps vector and "refused" as an unchanged one.
class CollectingManager : public SnmpManager {
 public:
  using SnmpManager::SnmpManager;
  std::vector<SnmpTrap> traps;

 protected:
  bool handOverTrap(const SnmpTrap& trap) override {
    traps.push_back(trap);
    return true;
  }
};

// The numbers select the algorithms: the tests pair 1 and 1 with senders using SHA and AES, 0 and
// 0 with MD5 and DES, and the 3DES case passes privacy 2. The default engine "*" accepts senders
// with differing engine IDs, while a concrete ID ties the user to that engine.
SnmpUser makeUser(const std::string& name, const std::string& auth, const std::string& priv,
                  std::int32_t authAlgorithm = 1, std::int32_t privAlgorithm = 1,
                  const std::string& engine = "*") {
  SnmpUser user;
  // The user name travels in the community field, and an accepted v3 trap reports it there too: a
  // trap from "shaaes" has community "shaaes".
  user.community = name;
  user.engineId = engine;
  user.authPassword = auth;
  user.authAlgorithm = authAlgorithm;
  user.privPassword = priv;
  user.privAlgorithm = privAlgorithm;
  return user;
}

class SnmpManagerTest : public ::testing::Test {
 protected:
  // The options pass through withClock before the manager is built, so a derived fixture can
  // change the resolver or the buffer size and still get the test clock. The rest of the setup has
  // to wait for the body, because the log callback writes to lines_, which is constructed after
  // manager_.
  explicit SnmpManagerTest(SnmpManager::Options options = {})
      : manager_(withClock(std::move(options))) {
    manager_.setLog({[](std::int32_t level) { return level <= 3; },
                     [this](std::int32_t, const std::string& text) { lines_.push_back(text); }});
    manager_.setTranslateOptions(true, true, true);
    // The names the tests expect, such as testMIB.testObjects.testStatus, come from these files,
    // so they must be set before loadMibFiles reads them.
    manager_.setMibFiles(testsupport::testMibFiles());
    manager_.loadMibFiles();
    // A limit of 1000 is above what any test sends under this setting, the largest being the burst
    // of 300. Tests about flooding configure a smaller window themselves.
    manager_.floodWindow().configure(1000, 60, 2);
    // "Second" has a capital letter so that a trap with "second" can show that communities are
    // compared by letter case.
    manager_.setCommunities({"public", "Second"});
    std::string why;
    // The four users differ in what they demand: shaaes and md5des need authentication and
    // privacy, authonly needs authentication alone, and fixed also needs one particular engine.
    // The refusal tests break one of these demands at a time.
    EXPECT_TRUE(manager_.addUser(makeUser("shaaes", "authpass1", "privpass1"), why)) << why;
    EXPECT_TRUE(manager_.addUser(makeUser("md5des", "authpass2", "privpass2", 0, 0), why)) << why;
    EXPECT_TRUE(manager_.addUser(makeUser("authonly", "authpass3", ""), why)) << why;
    EXPECT_TRUE(
        manager_.addUser(makeUser("fixed", "authpass4", "", 1, 1, "0x8000a1b2c3d4e5f601"), why))
        << why;
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // real number is known only afterwards, from boundPort.
    EXPECT_EQ(manager_.setActive(0, true), 0);
    port_ = manager_.boundPort();
    EXPECT_NE(port_, 0);
  }

  // The lambda reads now_ at each call instead of copying its value, so a test that adds 60 to
  // now_ moves the manager on by a minute without sleeping.
  SnmpManager::Options withClock(SnmpManager::Options options) {
    options.clock = [this] { return now_.load(); };
    return options;
  }

  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

  // Runs a net-snmp tool while this thread receives; returns the tool's result.
  testsupport::ProgramResult run(const std::string& tool, std::vector<std::string> args) {
    // The tool needs its own thread because this one has to drive the manager. An inform is
    // answered only while doEvents runs, so waiting for the tool first would let it time out.
    testsupport::ProgramResult result;
    std::atomic<bool> isDone{false};
    std::thread peer([&] {
      result = testsupport::runSnmpToolResult(tool, args);
      isDone = true;
    });
    while (!isDone) manager_.doEvents(20ms);
    // The peer stores result before it sets isDone, so the result is complete here. The thread
    // must still be joined, since destroying a joinable std::thread ends the program.
    peer.join();
    // What arrived just before the tool ended.
    manager_.doEvents(50ms);
    // After this no accepted trap is still waiting for a name, so callers can check the exact size
    // of traps straight away.
    handOverHeldTraps();
    return result;
  }

  // Traps wait for their sender's name, at most the resolver's bound.
  void handOverHeldTraps() {
    while (manager_.heldTrapCount() > 0) manager_.doEvents(20ms);
  }

  // Exit code 0 means different things for the two tools: snmptrap gets no answer and succeeds
  // even if the manager refuses the trap, while snmpinform succeeds only when it is acknowledged.
  // A failed ASSERT here leaves this helper, not the calling test.
  void send(const std::string& tool, std::vector<std::string> args) {
    const testsupport::ProgramResult result = run(tool, std::move(args));
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }

  // Sends a trap `count` times from one socket that stays open until the manager has read them
  // all, so that every one counts for this process's account: snmptrap ends as it sends, and its
  // trap counts for its account or, once its socket is gone, for the unknown local one.
  void sendFromOneSocket(int count) {
    // Captured once per process and sent again as the same bytes, so repeated traps differ neither
    // in content nor in credentials.
    static const std::string trap = testsupport::capturedTrap();
    ASSERT_FALSE(trap.empty()) << "snmptrap sent nothing";
    testsupport::LoopbackSocket sender(SOCK_DGRAM);
    // All datagrams are queued before the manager reads the first one. Tests that need a burst
    // depend on this order.
    for (int i = 0; i < count; ++i) sender.sendTo(port_, trap);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The deadline keeps a stuck queue from hanging the test; the checks in the caller then report
    // the missing traps.
    while (testsupport::udpQueued(port_) > 0 && std::chrono::steady_clock::now() < deadline) {
      manager_.doEvents(20ms);
    }
    handOverHeldTraps();
  }

  bool hasLine(const std::string& part) const {
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::string allLines() const {
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return text;
  }

  testsupport::TempRoot root_;
  // Seconds since 1970 as the manager sees them; tests move it on.
  std::atomic<std::int64_t> now_{1'700'000'000};
  // Declared after now_, so the clock value exists when the manager is built and outlives it.
  // Moving now_ below this member would let the clock lambda read an object that is not there.
  CollectingManager manager_;
  std::uint16_t port_ = 0;
  std::vector<std::string> lines_;
};

// After the target come the uptime, the trap OID and then triples of OID, type and value. Here
// that makes two bindings: the status as integer 2 and the name in row 7 as the string "row
// seven".
std::vector<std::string> v2Trap(const std::string& target, const std::string& community) {
  return {"-v", "2c", "-c",          community, target,     "", kStatusChange, kStatusInstance,
          "i",  "2",  kNameInstance, "s",       "row seven"};
}

// The security options go before the target, as the tool expects its options first. There is one
// binding, the status as integer 1. Without "-e" among the options the sender's engine is left to
// the tool.
std::vector<std::string> v3Trap(const std::string& target, std::vector<std::string> security) {
  std::vector<std::string> args = {"-v", "3"};
  args.insert(args.end(), security.begin(), security.end());
  for (const std::string& part :
       {target, std::string(), std::string(kStatusChange), std::string(kStatusInstance),
        std::string("i"), std::string("1")}) {
    args.push_back(part);
  }
  return args;
}

TEST_F(SnmpManagerTest, EveryVersionArrivesWithTranslatedNames) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int version;
    std::string community;
    std::string id;
    std::string level;
    std::string engine;
  };
  // In the v1 rows the two numbers after the address are the generic and the specific trap.
  // Generic 6 with specific 5 is the enterprise's own trap and is named testLegacyTrap, while
  // generic 3 is the standard linkUp.
  const std::vector<Case> cases = {
      {"v1",
       {"-v", "1", "-c", "public", target(), kTestEnterprise, "127.0.0.1", "6", "5", "",
        kStatusInstance, "i", "3"},
       1,
       "public",
       "testMIB.testLegacyTrap",
       "",
       ""},
      {"v1 generic",
       {"-v", "1", "-c", "public", target(), kTestEnterprise, "127.0.0.1", "3", "0", ""},
       1,
       "public",
       "testMIB.linkUp",
       "",
       ""},
      {"v2c", v2Trap(target(), "public"), 2, "public", "testMIB.testNotifications.testStatusChange",
       "", ""},
      {"v3 SHA AES",
       v3Trap(target(), {"-u", "shaaes", "-l", "authPriv", "-a", "SHA", "-A", "authpass1", "-x",
                         "AES", "-X", "privpass1", "-e", kSenderEngine}),
       3, "shaaes", "testMIB.testNotifications.testStatusChange", "Authentication and Privacy",
       kSenderEngine},
      {"v3 MD5 DES",
       v3Trap(target(), {"-u", "md5des", "-l", "authPriv", "-a", "MD5", "-A", "authpass2", "-x",
                         "DES", "-X", "privpass2", "-e", kSenderEngine}),
       3, "md5des", "testMIB.testNotifications.testStatusChange", "Authentication and Privacy",
       kSenderEngine},
      {"v3 authNoPriv, engine given in lower case",
       v3Trap(target(), {"-u", "fixed", "-l", "authNoPriv", "-a", "SHA", "-A", "authpass4", "-e",
                         kSenderEngine}),
       3, "fixed", "testMIB.testNotifications.testStatusChange", "Authentication only",
       kSenderEngine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing makes the size check below speak for this case alone, and index 0 is then this
    // case's trap.
    manager_.traps.clear();
    send("snmptrap", c.args);
    ASSERT_EQ(manager_.traps.size(), 1u) << allLines();
    const SnmpTrap& trap = manager_.traps[0];
    EXPECT_EQ(trap.version, c.version);
    EXPECT_EQ(trap.community, c.community);
    EXPECT_EQ(trap.senderIP, "127.0.0.1");
    EXPECT_FALSE(trap.senderHostname.empty());
    EXPECT_EQ(trap.id, c.id);
    EXPECT_EQ(trap.security.securityLevel, c.level);
    // For the user "fixed" this shows that an engine configured in lower case matches the sender's
    // and is reported in upper case.
    EXPECT_EQ(trap.security.engineID, c.engine);
    EXPECT_GT(trap.timestamp, 0);
    if (c.version == 2) {
      EXPECT_EQ(trap.oid, std::string(kStatusChange).substr(1));
      ASSERT_EQ(trap.bindings.size(), 2u) << "sysUpTime.0 and snmpTrapOID.0 are left out";
      // The numeric label keeps the whole instance, ending in .0 here. The text label drops the .0
      // of a scalar but keeps a row index, so testName ends in .7.
      EXPECT_EQ(trap.bindings[0].nodeLabelNumeric, std::string(kStatusInstance).substr(1));
      EXPECT_EQ(trap.bindings[0].nodeLabelText, "testMIB.testObjects.testStatus");
      // The sent integer 2 is shown with its name from the MIB and the number in brackets.
      EXPECT_EQ(trap.bindings[0].value, "down(2)");
      EXPECT_EQ(trap.bindings[0].strValueType, "INTEGER");
      EXPECT_EQ(trap.bindings[1].nodeLabelText,
                "testMIB.testObjects.testTable.testEntry.testName.7");
      EXPECT_EQ(trap.bindings[1].value, "row seven");
      EXPECT_EQ(trap.bindings[1].strValueType, "OCTET STRING");
    }
    if (c.name == "v1") {
      // A v1 trap carries no trap OID of its own, so the manager builds one from the enterprise,
      // the generic trap 6 and the specific trap 5.
      EXPECT_EQ(trap.oid, "1.3.6.1.4.1.99999.6.5");
      ASSERT_EQ(trap.bindings.size(), 1u);
      EXPECT_EQ(trap.bindings[0].value, "testing(3)");
    }
  }
}

TEST_F(SnmpManagerTest, InformsAreAnsweredAndCounted) {
  // The exit code checked inside send is the real proof of the answer, because snmpinform fails
  // without an acknowledgement.
  send("snmpinform", v2Trap(target(), "public"));
  ASSERT_EQ(manager_.traps.size(), 1u);
  EXPECT_EQ(manager_.traps[0].version, 2);
  // No "-e" is given, so the tool first has to ask the receiver for its engine ID. The inform thus
  // also depends on the manager answering that discovery request.
  send("snmpinform", v3Trap(target(), {"-u", "shaaes", "-l", "authPriv", "-a", "SHA", "-A",
                                       "authpass1", "-x", "AES", "-X", "privpass1"}));
  ASSERT_EQ(manager_.traps.size(), 2u) << allLines();
  EXPECT_EQ(manager_.traps[1].security.engineID, SnmpManager::localEngineId())
      << "an SNMPv3 inform is addressed to this engine";
}

TEST_F(SnmpManagerTest, UnauthorisedSenderGetsNoAnswer) {
  manager_.addressFilter().clear();
  ASSERT_TRUE(manager_.addressFilter().addInclude("10.0.0.0/8"));
  for (const auto& args : {v2Trap(target(), "public"),
                           v3Trap(target(), {"-u", "shaaes", "-l", "authPriv", "-a", "SHA", "-A",
                                             "authpass1", "-x", "AES", "-X", "privpass1"})}) {
    // One second and no retries keep the expected timeout short. The options go first because the
    // tool reads them before the target.
    std::vector<std::string> quick = {"-t", "1", "-r", "0"};
    quick.insert(quick.end(), args.begin(), args.end());
    // Calls run instead of send, since here the tool has to fail: an exit code of 0 would mean
    // that the manager had answered.
    const testsupport::ProgramResult result = run("snmpinform", quick);
    EXPECT_NE(result.exitCode, 0) << result.output;
  }
  EXPECT_TRUE(manager_.traps.empty());
  EXPECT_FALSE(hasLine("Learned engine")) << "an unauthorised sender provisions nothing";
}

TEST_F(SnmpManagerTest, RefusedTrapsAreLoggedWithTheReason) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string reason;
  };
  // Each row departs from an accepted configuration in one respect, so the logged reason can be
  // traced to it. The expected texts are fragments, matched anywhere in a line.
  const std::vector<Case> cases = {
      {"wrong authentication password",
       v3Trap(target(), {"-u", "shaaes", "-l", "authPriv", "-a", "SHA", "-A", "wrongpass", "-x",
                         "AES", "-X", "privpass1", "-e", kSenderEngine}),
       "wrong authentication digest"},
      {"wrong privacy password",
       v3Trap(target(), {"-u", "md5des", "-l", "authPriv", "-a", "MD5", "-A", "authpass2", "-x",
                         "DES", "-X", "wrongpass", "-e", "0x8000A1B2C3D4E5F602"}),
       "cannot be decrypted"},
      {"noAuthNoPriv from a user with a password",
       v3Trap(target(), {"-u", "authonly", "-l", "noAuthNoPriv", "-e", kSenderEngine}),
       "security level noAuthNoPriv is below the authNoPriv"},
      {"authNoPriv from a user with a privacy password",
       v3Trap(target(), {"-u", "shaaes", "-l", "authNoPriv", "-a", "SHA", "-A", "authpass1", "-e",
                         "0x8000A1B2C3D4E5F603"}),
       "is below the authPriv"},
      {"unknown user",
       v3Trap(target(), {"-u", "nobody", "-l", "noAuthNoPriv", "-e", kSenderEngine}),
       "not configured for the sender's engine"},
      {"engine of a fixed user that differs",
       v3Trap(target(), {"-u", "fixed", "-l", "authNoPriv", "-a", "SHA", "-A", "authpass4", "-e",
                         "0x8000A1B2C3D4E5F604"}),
       "not configured for the sender's engine"},
      {"v2c with a v3 user name as community", v2Trap(target(), "shaaes"),
       "the community is not authorised"},
      {"community in another letter case", v2Trap(target(), "second"),
       "the community is not authorised"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ += 60;  // a refusal like the one before is summed up within a minute
    // Only the lines are cleared, so the reason found must come from this case. The traps are left
    // alone because the vector has to stay empty through all cases.
    lines_.clear();
    send("snmptrap", c.args);
    EXPECT_TRUE(manager_.traps.empty());
    EXPECT_TRUE(hasLine(c.reason)) << allLines();
    // "authpass" is the common start of all the configured authentication passwords, so this one
    // entry covers authpass1 to authpass4.
    for (const char* secret : {"wrongpass", "privpass1", "authpass", "Second"}) {
      EXPECT_FALSE(hasLine(secret)) << allLines();
    }
  }
}

TEST_F(SnmpManagerTest, ReconfigurationReplacesCommunitiesAndUsers) {
  send("snmptrap", v2Trap(target(), "Second"));
  EXPECT_EQ(manager_.traps.size(), 1u);
  // The new list replaces the old one as a whole, so "Second" stops working merely by being left
  // out.
  manager_.setCommunities({"public"});
  send("snmptrap", v2Trap(target(), "Second"));
  EXPECT_EQ(manager_.traps.size(), 1u) << "a removed community is refused";

  // This removes all four users of the fixture and only shaaes is added again, which is why the
  // md5des trap at the end must be refused.
  manager_.clearUsers();
  std::string why;
  ASSERT_TRUE(manager_.addUser(makeUser("shaaes", "newpass11", "privpass1"), why)) << why;
  // Only the authentication password varies. User, engine and privacy password stay the same, so
  // the difference between the next two sends comes from that password alone, and the refused
  // attempt must not block the engine for the good one.
  const auto withPassword = [&](const std::string& password) {
    return v3Trap(target(), {"-u", "shaaes", "-l", "authPriv", "-a", "SHA", "-A", password, "-x",
                             "AES", "-X", "privpass1", "-e", kSenderEngine});
  };
  send("snmptrap", withPassword("authpass1"));
  EXPECT_EQ(manager_.traps.size(), 1u) << "the old password stops working";
  send("snmptrap", withPassword("newpass11"));
  EXPECT_EQ(manager_.traps.size(), 2u) << allLines();
  send("snmptrap",
       v3Trap(target(), {"-u", "md5des", "-l", "authPriv", "-a", "MD5", "-A", "authpass2", "-x",
                         "DES", "-X", "privpass2", "-e", kSenderEngine}));
  EXPECT_EQ(manager_.traps.size(), 2u) << "a removed user is refused";
}

TEST_F(SnmpManagerTest, FloodLimitDropsTheThirdTrapInTheWindow) {
  // Two places in the window and three traps from one socket, hence one sender: two pass and the
  // third is refused.
  manager_.floodWindow().configure(2, 60, 2);
  sendFromOneSocket(3);
  EXPECT_EQ(manager_.traps.size(), 2u);
  EXPECT_TRUE(hasLine("the flood limit is reached")) << allLines();
}

TEST_F(SnmpManagerTest, RefusedCommunitiesDoNotUseUpTheFloodLimit) {
  // There are 20 places and 25 refused traps. If a refused community took a place, the window
  // would be full before the "public" trap arrives and that trap would be lost.
  manager_.floodWindow().configure(20, 1, 0);
  for (int i = 0; i < 25; ++i) send("snmptrap", v2Trap(target(), "wrong"));
  EXPECT_TRUE(manager_.traps.empty());
  send("snmptrap", v2Trap(target(), "public"));
  EXPECT_EQ(manager_.traps.size(), 1u) << allLines();
}

TEST_F(SnmpManagerTest, RefusalsAreSummedUpPerSenderAndReasonEachMinute) {
  // With one place, the first of the 30 traps passes and 29 are refused. The first refusal is
  // logged at once and the other 28 are only counted.
  manager_.floodWindow().configure(1, 1, 0);
  sendFromOneSocket(30);
  ASSERT_EQ(manager_.traps.size(), 1u);
  const auto countLines = [&](const std::string& part) {
    return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  };
  EXPECT_EQ(countLines("the flood limit is reached"), 1) << allLines();

  now_ += 60;
  // No trap is waiting now; the call just lets the manager notice that the minute is over and
  // write the summary.
  manager_.doEvents(1ms);
  EXPECT_EQ(countLines("the flood limit is reached"), 2) << allLines();
  // 28 is 30 sent, less 1 accepted, less 1 already logged by itself. The sender is named by
  // account, since the sending socket stayed open until the traps were read.
  EXPECT_TRUE(hasLine("Refused 28 more messages from local uid " + std::to_string(::geteuid()) +
                      " in the last 60 seconds: the flood limit is reached"))
      << allLines();

  // A new minute opens with a line at once; a stop sums up what the minute held so far.
  for (int i = 0; i < 3; ++i) send("snmptrap", v2Trap(target(), "wrong"));
  EXPECT_EQ(countLines("Refused a trap from 127.0.0.1: the community is not authorised"), 1)
      << allLines();
  // The clock has not moved since the three wrong communities, so only the stop can bring out
  // their summary: one was logged at once and 2 remain.
  manager_.shutdown();
  EXPECT_TRUE(
      hasLine("Refused 2 more messages from 127.0.0.1 in the last 60 seconds: the "
              "community is not authorised"))
      << allLines();
}

TEST_F(SnmpManagerTest, ForgedHeadersDoNotUseUpTheLearnedEngines) {
  // The user name and the engine ID travel in clear: anyone can name them.
  for (int i = 0; i < 64; ++i) {
    char engine[32];
    // Each round names a different engine, from 0x80000000AA0000 to 0x80000000AA003F. 64 is also
    // the number of engines a user can learn, so if forged ones were learned they would leave no
    // room for the genuine sender below.
    std::snprintf(engine, sizeof engine, "0x80000000AA%04X", i);
    send("snmptrap",
         v3Trap(target(), {"-u", "shaaes", "-l", "authPriv", "-a", "SHA", "-A", "forgedpass", "-x",
                           "AES", "-X", "forgedpass", "-e", engine}));
  }
  EXPECT_TRUE(manager_.traps.empty());
  EXPECT_FALSE(hasLine("Learned engine")) << allLines();
  // This sender uses a new engine and the right passwords. It can be accepted only if the 64
  // attempts before it took no places.
  send("snmptrap",
       v3Trap(target(), {"-u", "shaaes", "-l", "authPriv", "-a", "SHA", "-A", "authpass1", "-x",
                         "AES", "-X", "privpass1", "-e", "0x80000000BB0001"}));
  ASSERT_EQ(manager_.traps.size(), 1u) << allLines();
  EXPECT_EQ(manager_.traps[0].security.engineID, "0x80000000BB0001");
}

TEST_F(SnmpManagerTest, ValuesAreTextOrWholeHexadecimal) {
  struct Case {
    std::string type;
    std::string value;
    std::string stored;
    std::string typeName;
  };
  // A string stays text only if all of it is text; otherwise the whole value becomes hexadecimal
  // pairs. "41 42 00 43" begins with the letters AB, yet its zero byte turns everything into
  // 41:42:00:43. The UTF-8 letter in "März" stays as it is, while the control bytes after C3 A4 62
  // 63 turn that whole row into hexadecimal.
  const std::vector<Case> cases = {
      {"x", "FF FE 80 41", "FF:FE:80:41", "OCTET STRING"},
      {"s", "ABC", "ABC", "OCTET STRING"},
      {"x", "00 41 42 43 44 45", "00:41:42:43:44:45", "OCTET STRING"},  // never cut at zero
      {"x", "41 42 00 43", "41:42:00:43", "OCTET STRING"},
      {"x", "C3 A4 62 63 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
       "C3:A4:62:63:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F", "OCTET STRING"},
      {"s", "M\xC3\xA4rz & <co>", "M\xC3\xA4rz & <co>", "OCTET STRING"},
      {"o", ".1.3", "1.3", "OBJECT IDENTIFIER"},
      {"o", ".1.3.6.1.4.1.99999.1.1", "testStatus", "OBJECT IDENTIFIER"},
      {"u", "4294967295", "4294967295", "Gauge32"},
      {"c", "7", "7", "Counter32"},
      {"t", "4711", "4711", "TimeTicks"},
      {"a", "10.1.2.3", "10.1.2.3", "IpAddress"},
      {"i", "-5", "-5", "INTEGER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.value);
    manager_.traps.clear();
    // One binding per trap, so the value checked below is the one just sent.
    send("snmptrap", {"-v", "2c", "-c", "public", target(), "", kStatusChange,
                      ".1.3.6.1.4.1.99999.9.1.0", c.type, c.value});
    ASSERT_EQ(manager_.traps.size(), 1u);
    ASSERT_EQ(manager_.traps[0].bindings.size(), 1u);
    EXPECT_EQ(manager_.traps[0].bindings[0].value, c.stored);
    EXPECT_EQ(manager_.traps[0].bindings[0].strValueType, c.typeName);
  }
}

TEST_F(SnmpManagerTest, SetActiveChangesOnlyWhatItMust) {
  // The result is -1 when there is nothing to change, 0 on success and an errno value on failure.
  // Asking for port 0 again counts as no change, although the bound port has another number.
  EXPECT_EQ(manager_.setActive(0, true), -1) << "the port already listening";
  EXPECT_EQ(manager_.setActive(0, false), 0);
  EXPECT_EQ(manager_.boundPort(), 0);
  EXPECT_EQ(manager_.setActive(0, false), -1);
  // A second manager holds a port, which makes the bind failure below certain without guessing a
  // port number.
  CollectingManager other;
  ASSERT_EQ(other.setActive(0, true), 0);
  const std::uint16_t taken = other.boundPort();
  EXPECT_EQ(manager_.setActive(taken, true), EADDRINUSE);
  EXPECT_FALSE(manager_.isActive());
  EXPECT_EQ(other.setActive(0, false), 0);
  // The failed attempt must not be remembered as the current state, or this same request would
  // return -1 and the manager would stay closed.
  EXPECT_EQ(manager_.setActive(taken, true), 0) << "a port that failed is tried again";
  EXPECT_EQ(manager_.boundPort(), taken);
}

TEST_F(SnmpManagerTest, CorpusDatagramsDecodeWithoutTheSocket) {
  // The fuzz corpus: real traps of every version and inputs that once went wrong.
  const std::filesystem::path folder =
      std::filesystem::path(CORVANE_SOURCE_DIR) / "networkservices/fuzz/corpus/snmp_trap";
  // Counted so that an empty folder cannot pass as a successful run.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    // Stream buffer iterators copy the bytes as they are, whereas formatted reading would skip
    // those that look like white space.
    const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
    // The sender's address and port are passed in, since no socket supplies them. A malformed
    // input must only be logged, so that the loop reaches the next file.
    manager_.processDatagram(data.data(), data.size(), "127.0.0.1", 40000);
    ++files;
  }
  handOverHeldTraps();
  EXPECT_GT(files, 0u);
  // The v1, v2c and noAuthNoPriv-free v3 captures that carry the configured credentials.
  EXPECT_GE(manager_.traps.size(), 5u) << allLines();
  EXPECT_TRUE(hasLine("not a well-formed SNMP message")) << allLines();
}

// BER: tag, length (short or two-byte long form), contents.
std::string tlv(std::uint8_t tag, const std::string& contents) {
  std::string out(1, static_cast<char>(tag));
  // Lengths up to 127 fit in one byte, because its top bit marks the long form. 128 bytes of
  // contents therefore get 82 00 80, the high length byte first.
  if (contents.size() < 128) {
    out += static_cast<char>(contents.size());
  } else {
    out += static_cast<char>(0x82);
    out += static_cast<char>(contents.size() >> 8);
    out += static_cast<char>(contents.size() & 0xFF);
  }
  return out + contents;
}

// Takes an OID whose components are already encoded and only adds the tag and length.
std::string berOid(const std::vector<std::uint8_t>& encoded) {
  return tlv(0x06, std::string(encoded.begin(), encoded.end()));
}

TEST_F(SnmpManagerTest, V2TrapWithoutSysUpTimeAndTrapOidKeepsEveryBinding) {
  // testStatus.0 = 1 and testName.7 = "x": neither sysUpTime.0 nor snmpTrapOID.0 comes first.
  const std::vector<std::uint8_t> status = {0x2B, 6, 1, 4, 1, 0x86, 0x8D, 0x1F, 1, 1, 0};
  const std::vector<std::uint8_t> name = {0x2B, 6, 1, 4, 1, 0x86, 0x8D, 0x1F, 1, 2, 1, 2, 7};
  // Built from the inside out, because each outer length counts the bytes within it: every binding
  // is a sequence of OID and value, and the list is a sequence of bindings.
  const std::string bindings =
      tlv(0x30, tlv(0x30, berOid(status) + tlv(0x02, std::string(1, '\x01'))) +
                    tlv(0x30, berOid(name) + tlv(0x04, "x")));
  // Three integers come before the bindings: the request ID 7, then error status and error index,
  // both 0. The zero byte is built with a count because a string made from the literal "\0" would
  // be empty.
  const std::string pdu =
      tlv(0xA7, tlv(0x02, std::string(1, '\x07')) + tlv(0x02, std::string(1, '\0')) +
                    tlv(0x02, std::string(1, '\0')) + bindings);
  // Version number 1 on the wire means SNMPv2c. The community is one the fixture allows, so the
  // message gets as far as the handling of its bindings.
  const std::string message =
      tlv(0x30, tlv(0x02, std::string(1, '\x01')) + tlv(0x04, "public") + pdu);
  manager_.processDatagram(reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                           "127.0.0.1", 40000);
  handOverHeldTraps();
  ASSERT_EQ(manager_.traps.size(), 1u) << allLines();
  const SnmpTrap& trap = manager_.traps[0];
  EXPECT_EQ(trap.oid, "x") << "the trap OID is the second binding's value, whatever it is";
  // Both bindings stay in the list although they stand where the uptime and the trap OID are
  // expected; in a regular trap those two are left out.
  ASSERT_EQ(trap.bindings.size(), 2u);
  EXPECT_EQ(trap.bindings[0].value, "up(1)");
  EXPECT_EQ(trap.bindings[1].value, "x");
  EXPECT_TRUE(hasLine("WARNING: Invalid v2/v3 trap received (sysUpTime)")) << allLines();
  EXPECT_TRUE(hasLine("WARNING: Invalid v2/v3 trap received (TrapOID)")) << allLines();
}

// Needs no socket and no tool: addUser judges the user by its fields and gives the reason in why.
TEST(SnmpManagerUsers, UsersThatDoNotSufficeAreRefused) {
  testsupport::TempRoot root;
  CollectingManager manager;
  struct Case {
    std::string name;
    SnmpUser user;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no name", makeUser("", "authpass1", ""), "no user name"},
      {"no password", makeUser("u", "", ""), "no password"},
      {"privacy without authentication", makeUser("u", "", "privpass1"),
       "needs an authentication password"},
      {"one-character engine", makeUser("u", "authpass1", "", 1, 1, "x"), "engine ID"},
      {"engine that is not hexadecimal", makeUser("u", "authpass1", "", 1, 1, "0x80zz0102030405"),
       "engine ID"},
      {"short engine", makeUser("u", "authpass1", "", 1, 1, "0x0102"), "engine ID"},
      {"3DES", makeUser("u", "authpass1", "privpass1", 1, 2), "not offered"},
      {"short password", makeUser("u", "short", ""), "at least 8 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_FALSE(manager.addUser(c.user, why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
  // A refused user leaves nothing behind, so the count is still zero after all cases.
  EXPECT_EQ(manager.userCount(), 0u);
}

// Made before the manager that waits on it.
struct HeldAnswer {
  std::promise<void> answer_;
};

// Names that come only at the end of the test, and a short wait for them.
class SnmpManagerSlowNamesTest : private HeldAnswer, public SnmpManagerTest {
 protected:
  // HeldAnswer is the first base class, so the promise already exists when its future is taken for
  // the fixture's options.
  SnmpManagerSlowNamesTest() : SnmpManagerTest(slowNames(answer_.get_future().share())) {}
  // Runs before the base classes are destroyed, so lookups still blocked on the answer can return
  // before the manager goes away.
  ~SnmpManagerSlowNamesTest() override { answer_.set_value(); }

  static SnmpManager::Options slowNames(std::shared_future<void> answer) {
    SnmpManager::Options options;
    options.resolver.maxWait = 300ms;
    // The lambda holds a shared future because it may be copied and called more than once, which a
    // plain future does not allow. The stop token is ignored, so only the destructor's set_value
    // ends a lookup.
    options.resolver.lookup = [answer](const std::string& address, std::stop_token) {
      answer.wait();
      return address;
    };
    return options;
  }
};

TEST_F(SnmpManagerSlowNamesTest, ATrapHeldWhenTheSocketClosesIsHandedOnAtTheEndOfItsWait) {
  std::atomic<bool> isSent{false};
  // The tool is started by hand because run would end by handing over the held traps, and this
  // test needs one still held when the socket closes.
  std::thread peer([&] {
    (void)testsupport::runSnmpToolResult("snmptrap", v2Trap(target(), "public"));
    isSent = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Both conditions are needed: the tool must have finished, and its trap must have been read and
  // be waiting for its name.
  while ((!isSent || manager_.heldTrapCount() == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    manager_.doEvents(20ms);
  }
  peer.join();
  ASSERT_EQ(manager_.heldTrapCount(), 1u) << allLines();
  ASSERT_EQ(manager_.setActive(0, false), 0);
  // With the socket closed no datagram can wake the manager, so doEvents itself has to notice that
  // the 300 ms are over.
  while (manager_.traps.empty() && std::chrono::steady_clock::now() < deadline) {
    manager_.doEvents(20ms);
  }
  ASSERT_EQ(manager_.traps.size(), 1u) << "held past its wait with the socket closed";
  // The lookup has still not answered, so the address stands in for the name.
  EXPECT_EQ(manager_.traps[0].senderHostname, "127.0.0.1");
}

// Root's trap sender holds its port with SO_REUSEADDR on a socket connected to the receiver;
// nobody joins that port after root's first trap and sends from it. With one place in the flood
// window, root's first trap takes it; nobody's traps, read with the kernel naming root's
// connected socket at their source, count for "local uid unknown" once the listing finds two
// accounts there, never for root.
TEST_F(SnmpManagerTest, ATrapFromAPortAnotherAccountSharesCountsForNoAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another account";
  manager_.floodWindow().configure(1, 60, 2);
  const std::string trap = testsupport::capturedTrap();
  ASSERT_FALSE(trap.empty()) << "snmptrap sent nothing";
  // Both sockets get SO_REUSEADDR before bind, since the second can join the port only if the
  // first allowed it too. Port 0 lets the kernel choose. A failure is recorded without ending the
  // test here, because a lambda that returns a value cannot use ASSERT.
  const auto socketOf = [](uid_t uid, std::uint16_t port) {
    (void)::setfsuid(uid);  // the kernel gives a socket the file-system uid of its maker
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    (void)::setfsuid(0);
    const int on = 1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      ADD_FAILURE() << "socket for uid " << uid << ": " << std::strerror(errno);
    }
    return fd;
  };
  sockaddr_in receiver{};
  receiver.sin_family = AF_INET;
  receiver.sin_port = htons(port_);
  receiver.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int roots = socketOf(0, 0);
  ASSERT_EQ(::connect(roots, reinterpret_cast<const sockaddr*>(&receiver), sizeof receiver), 0);
  // Waits for the socket's queue and for the held traps, as a trap that has been read may still be
  // waiting for its name.
  const auto receiveAll = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((testsupport::udpQueued(port_) > 0 || manager_.heldTrapCount() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
      manager_.doEvents(20ms);
    }
  };
  ASSERT_EQ(::send(roots, trap.data(), trap.size(), 0), static_cast<ssize_t>(trap.size()));
  // Root's trap must be read completely before the other account joins the port, or its source too
  // would have two owners.
  receiveAll();
  ASSERT_EQ(manager_.traps.size(), 1u) << allLines();

  sockaddr_in rootsAddress{};
  socklen_t length = sizeof rootsAddress;
  ASSERT_EQ(::getsockname(roots, reinterpret_cast<sockaddr*>(&rootsAddress), &length), 0);
  // The port comes back in network byte order, and socketOf converts it again, so it is turned
  // into host order first.
  const int nobodys = socketOf(testsupport::kNobodyUid, ntohs(rootsAddress.sin_port));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::sendto(nobodys, trap.data(), trap.size(), 0,
                       reinterpret_cast<const sockaddr*>(&receiver), sizeof receiver),
              static_cast<ssize_t>(trap.size()));
  }
  receiveAll();
  EXPECT_EQ(manager_.traps.size(), 1u) << allLines();
  EXPECT_TRUE(hasLine("Refused a trap from 127.0.0.1 (local uid unknown): the flood limit"))
      << allLines();
  EXPECT_FALSE(hasLine("(local uid 0)")) << allLines();
  ::close(nobodys);
  ::close(roots);
}

// The trap receiver with a bound of 4 datagrams held for their listings (the tests' setting).
struct HoldBoundOfFour {
  // The variables live in a base class so that they are set before the fixture builds its manager
  // and restored only after the manager is gone.
  testsupport::ScopedEnv bound{"CORVANE_DATAGRAM_HOLD_LIMIT", "4"};
  testsupport::ScopedEnv beside{"CORVANE_LISTINGS_BESIDE", "1"};
};
// The order of the bases matters: with the fixture first, the manager would be built before the
// bound is set.
class SnmpManagerHoldBoundTest : private HoldBoundOfFour, public SnmpManagerTest {};

// 12 traps read at once from this process's socket: the 8 oldest go on past the bound, unlisted,
// counted for "local uid unknown" and said; the 4 held count for this account once listed. With
// 8 places in the flood window, the unknown share takes the 8 free ones and this account's 4 take
// places from it: all 12 pass. Had the unlisted ones counted for the account the kernel found,
// one share of 12 would have passed 8.
TEST_F(SnmpManagerHoldBoundTest, TrapsPastTheHoldsBoundCountForNoAccountAndAreSaid) {
  if (!platform::testSettingsBuilt()) GTEST_SKIP() << "needs the tests' build (a hold bound)";
  manager_.floodWindow().configure(8, 60, 2);
  // All 12 datagrams are queued before the first read, which is what pushes the manager past its
  // bound of 4.
  sendFromOneSocket(12);
  EXPECT_EQ(manager_.traps.size(), 12u) << allLines();
  EXPECT_TRUE(
      hasLine("were not listed (the datagrams waiting for their listings reached their "
              "bound of 4 datagrams or 8 MiB); it counts as the sender local uid unknown"))
      << allLines();
  EXPECT_FALSE(hasLine("the flood limit is reached")) << allLines();
}

// A receive buffer that holds a few datagrams: what a burst brings beyond it the kernel drops.
class SnmpManagerSmallBufferTest : public SnmpManagerTest {
 protected:
  // smallBuffer is static because it runs before the base fixture exists. The size has to be in
  // the options, as the fixture's constructor already opens the socket.
  SnmpManagerSmallBufferTest() : SnmpManagerTest(smallBuffer()) {}
  static SnmpManager::Options smallBuffer() {
    SnmpManager::Options options;
    options.udpReceiveBufferBytes = 2048;
    return options;
  }
};

// The datagrams the socket dropped are counted from the kernel's drop counter of the socket and
// said in one line, so every trap sent is either received or counted.
TEST_F(SnmpManagerSmallBufferTest, DatagramsTheSocketDroppedAreCountedInOneLine) {
  const std::string trap = testsupport::capturedTrap();
  ASSERT_FALSE(trap.empty()) << "snmptrap sent nothing";
  constexpr std::size_t kSent = 300;
  testsupport::LoopbackSocket sender(SOCK_DGRAM);
  // Nothing is read meanwhile: the socket keeps what its buffer holds.
  for (std::size_t i = 0; i < kSent; ++i) sender.sendTo(port_, trap);

  // Worked out anew from the log at each call, because the line about the drops may appear while
  // the loop below is running.
  const auto droppedInLines = [&] {
    return testsupport::dropLines(lines_, "SNMP trap datagrams").dropped;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Ends once received and dropped traps add up to 300 and none is held. The fixture's flood limit
  // of 1000 is above that, so no trap goes missing from the sum through a refusal.
  while ((manager_.traps.size() + droppedInLines() < kSent || manager_.heldTrapCount() > 0) &&
         std::chrono::steady_clock::now() < deadline) {
    manager_.doEvents(20ms);
  }
  // Without at least one drop the sum below would hold trivially and prove nothing about the
  // counter.
  EXPECT_GT(droppedInLines(), 0u) << allLines();
  EXPECT_EQ(manager_.traps.size() + droppedInLines(), kSent) << allLines();
  EXPECT_EQ(testsupport::dropLines(lines_, "SNMP trap datagrams").count, 1u)
      << "the drops of one burst are one line\n"
      << allLines();
}

// The sequence of a "*" user's senders: every authenticated trap of the first 64 engines is
// taken, a known engine stays accepted once the cap is reached, and only a 65th engine is
// refused.
TEST_F(SnmpManagerTest, EveryTrapOfUpTo64SenderEnginesIsTaken) {
  const auto engine = [](int i) {
    char text[32];
    // Two hexadecimal digits tell the engines apart: 1 gives 01, 64 gives 40 and 65 gives 41.
    std::snprintf(text, sizeof text, "0x80000000010203%02X", i);
    return std::string(text);
  };
  const auto trapFrom = [&](int i) {
    send("snmptrap", v3Trap(target(), {"-u", "authonly", "-l", "authNoPriv", "-a", "SHA", "-A",
                                       "authpass3", "-e", engine(i)}));
  };
  // Each engine sends its first trap here, and that trap must itself be accepted, not merely used
  // to learn the engine.
  for (int i = 1; i <= 64; ++i) trapFrom(i);
  ASSERT_EQ(manager_.traps.size(), 64u) << allLines();
  trapFrom(1);
  trapFrom(64);
  trapFrom(65);
  // 64 traps from the loop and one more each from engines 1 and 64 make 66. Engine 65 adds none,
  // so the last trap is still that of engine 64.
  EXPECT_EQ(manager_.traps.size(), 66u) << allLines();
  EXPECT_EQ(manager_.traps.back().security.engineID, engine(64)) << allLines();
  EXPECT_TRUE(hasLine("already has 64 learned engines: engine " + engine(65) + " is not accepted"))
      << allLines();
}

}  // namespace
}  // namespace brellix::snmp
