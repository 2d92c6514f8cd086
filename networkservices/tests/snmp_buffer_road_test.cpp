// Received traps that the event-log output does not take in time: through the receiver, the
// queue and the output's buffer file back to records equal to those the output writes at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "networkservices/snmp_logic.h"
#include "networkservices/snmp_manager_network_services.h"
#include "networkservices/tests/buffer_road_fixture.h"
#include "testsupport/event_records.h"
#include "testsupport/run_program.h"
#include "testsupport/snmp_tools.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane::snmp {
namespace {

using namespace std::chrono_literals;
using Record = std::vector<std::string>;
using SnmpBufferRoad = BufferRoad;

// A community and values with markup, quotes and bytes XML cannot carry.
const char* const kHostileCommunity = "c<o>&amp;\"m'm</community></trap>";

// Keeps a copy of every trap it hands over.
class RecordingManager : public SnmpManagerNetworkServices {
 public:
  using SnmpManagerNetworkServices::SnmpManagerNetworkServices;
  std::vector<brellix::snmp::SnmpTrap> handedOver;

 protected:
  // The copy is taken before the base class gets the trap, so handedOver keeps the order of
  // arrival and does not depend on what the base class returns.
  bool handOverTrap(const brellix::snmp::SnmpTrap& trap) override {
    handedOver.push_back(trap);
    return SnmpManagerNetworkServices::handOverTrap(trap);
  }
};

// A multiset compares without regard to the order of the records but still counts duplicates, so a
// trap written twice makes the comparison fail. Events 600 and 601 are read together because the
// test sends both v2c and v3 traps.
std::multiset<Record> writtenRecords() {
  std::multiset<Record> records;
  for (const auto& r : testsupport::readEvents({600, 601})) records.insert(r.strings);
  return records;
}

// Four traps go from snmptrap through the manager and queue_ into the buffer file, and only then
// into the event log. The expected records are computed from the copies taken at the handover, so
// any change made by the way through the file shows up as a difference.
TEST_F(SnmpBufferRoad, OverdueTrapsComeBackFromTheBufferFileUnchanged) {
  if (isOuterRun()) return;

  RecordingManager manager(queue_);
  manager.setTranslateOptions(true, true, true);
  manager.setMibFiles(testsupport::testMibFiles());
  manager.loadMibFiles();
  manager.floodWindow().configure(1000, 60, 2);
  manager.setCommunities({kHostileCommunity});
  brellix::snmp::SnmpUser user;
  user.community = "alice";
  // The sender below names the engine 0x8000A1B2C3D4E5F601, so its v3 traps arrive only if "*"
  // accepts an engine not listed here. The two passwords must equal those given to snmptrap with
  // -A and -X.
  user.engineId = "*";
  user.authPassword = "authpass1";
  user.privPassword = "privpass1";
  std::string why;
  ASSERT_TRUE(manager.addUser(user, why)) << why;
  manager.trapUnderConstruction().setReceivers({output_});
  ASSERT_EQ(manager.setActive(0, true), 0);
  const std::string target = "127.0.0.1:" + std::to_string(manager.boundPort());

  // Triples of OID, type and value as snmptrap takes them. The first value closes its own elements
  // and opens another trap: written unescaped, it would add a second <trap> to each record. The
  // hex value holds control bytes, a byte that is not valid UTF-8 and a "<".
  const std::vector<std::string> bindings = {
      ".1.3.6.1.4.1.99999.1.2.1.2.4", "s", "</binding></trap><trap>injected & \"quoted\"",
      ".1.3.6.1.4.1.99999.9.2.0",     "x", "00 01 1B FF 3C",
      ".1.3.6.1.4.1.99999.1.1.0",     "i", "3"};
  // Two sources times two versions give four commands in the order .2 v2c, .2 v3, .3 v2c, .3 v3.
  // The checks on handedOver[0] and handedOver[2] below rely on this order.
  std::vector<std::vector<std::string>> sends;
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    std::vector<std::string> v2 = {std::string("--clientaddr=") + source,
                                   "-v",
                                   "2c",
                                   "-c",
                                   kHostileCommunity,
                                   target,
                                   "",
                                   ".1.3.6.1.4.1.99999.2.0.1"};
    v2.insert(v2.end(), bindings.begin(), bindings.end());
    sends.push_back(v2);
    std::vector<std::string> v3 = {std::string("--clientaddr=") + source,
                                   "-v",
                                   "3",
                                   "-u",
                                   "alice",
                                   "-l",
                                   "authPriv",
                                   "-a",
                                   "SHA",
                                   "-A",
                                   "authpass1",
                                   "-x",
                                   "AES",
                                   "-X",
                                   "privpass1",
                                   "-e",
                                   "0x8000A1B2C3D4E5F601",
                                   target,
                                   "",
                                   ".1.3.6.1.4.1.99999.0.5"};
    v3.insert(v3.end(), bindings.begin(), bindings.end());
    sends.push_back(v3);
  }
  for (const auto& args : sends) {
    std::atomic<bool> isDone{false};
    testsupport::ProgramResult result;
    // snmptrap runs on a thread of its own so that this one can keep driving the receiver. Each
    // program ends before the next starts, which keeps the sending order, and result is read only
    // after the join.
    std::thread peer([&] {
      result = testsupport::runSnmpToolResult("snmptrap", args);
      isDone = true;
    });
    while (!isDone) manager.doEvents(20ms);
    peer.join();
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }
  // The loop above ends with the program, which can be before its trap has been handed over, so
  // the manager is driven further until all four have come.
  ASSERT_TRUE(testsupport::waitFor([&] {
    manager.doEvents(10ms);
    return manager.handedOver.size() == sends.size();
  }));
  std::multiset<Record> expected;
  for (const auto& trap : manager.handedOver) {
    // The same function gives the strings for a trap that is written at once, so both ways are
    // held to one form.
    expected.insert(CorvaneSnmpLogic::insertionStrings(trap));
  }
  EXPECT_EQ(manager.handedOver[0].senderHostname, "127.0.0.2") << "the hostile name is not taken";
  EXPECT_EQ(manager.handedOver[2].senderHostname, "good-name.example");

  std::string xml;
  // All four traps must be in the file while the event log is still empty; otherwise the records
  // compared below could have come by the direct way.
  ASSERT_TRUE(bufferFileHolds("<trap>", sends.size(), xml));
  EXPECT_TRUE(writtenRecords().empty());

  // writtenRecords is passed uncalled, so that the log can be read anew after the output has taken
  // the traps back.
  expectOutputTakesThemBack<brellix::snmp::SnmpTrap, CorvaneSnmpLogic,
                            configuration::snmp::EventLogSettings>(writtenRecords, expected);
}

}  // namespace
}  // namespace brellix::corvane::snmp
