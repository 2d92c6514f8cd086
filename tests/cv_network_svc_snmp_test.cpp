// cv_network_svc as an SNMP trap receiver: net-snmp's snmptrap and snmpinform against the built
// program on a temporary CORVANE_ROOT, configured through cvreg as an operator would.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "networkservices/tests/loopback_socket.h"
#include "platform/eventlog/event_store.h"
#include "testsupport/event_records.h"
#include "testsupport/file_text.h"
#include "testsupport/run_program.h"
#include "testsupport/service_process.h"
#include "testsupport/snmp_tools.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace {

namespace el = platform::eventlog;
using namespace std::chrono_literals;

// The short root name HKLM is for cvreg's command line; configuration() writes the same key with
// HKEY_LOCAL_MACHINE, as the .reg text spells it. Tests append a subkey such as "\\communities" to
// it.
constexpr char kSnmpKey[] = "HKLM\\Software\\brellix\\Corvane\\snmp";
// A v3 trap is authenticated under its sender's engine ID, so snmptrap gets this one with -e. The
// first test also compares it as text with what the event stores, so the "0x" and the upper-case
// digits matter.
constexpr char kSenderEngine[] = "0x8000A1B2C3D4E5F601";
// The leading dot makes the OID absolute for the net-snmp tools. The service's events print the
// same OID without it.
constexpr char kStatusChange[] = ".1.3.6.1.4.1.99999.2.0.1";
constexpr char kStatusInstance[] = ".1.3.6.1.4.1.99999.1.1.0";

// Eight lower-case hexadecimal digits with leading zeros, the form a dword has in a .reg file:
// port 1162 becomes "0000048a".
std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// Each test has its own root, port and service process. startService() must come before the first
// send(), since it imports the configuration and waits for the listener's event; the tests then
// send with the net-snmp tools and judge the outcome by the stored events and the service's
// output.
class NetworkServicesSnmp : public ::testing::Test {
 protected:
  void SetUp() override {
    brellix::paths::resetCorvaneRoot();
    // The port is only picked here, not held, so the service can bind it, or a test can take it
    // first to make that bind fail.
    port_ = testsupport::freePort();
    missingMib_ = root_.str() + "/NO-SUCH-MIB.txt";
  }
  void TearDown() override { brellix::paths::resetCorvaneRoot(); }

  // SNMP on a free port for the loopback network, communities "public" and "second", three
  // SNMPv3 users and one with an algorithm that is not offered, the test MIB files after one
  // that does not exist; syslog and the ARP monitor off.
  std::string configuration() const {
    const std::vector<std::string> mibs = testsupport::testMibFiles();
    // The dword values in this text are hexadecimal: the incoming_limit of 000003e8 is 1000, far
    // above what a test sends, so the limit drops none of its messages.
    std::string reg =
        "REGEDIT4\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane]\n"
        "\"debuglevel_ns\"=dword:00000003\n"
        "\"use_utc_time\"=dword:00000000\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Notify]\n"
        "\"trigger\"=dword:00000001\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Targets]\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\syslog]\n"
        "\"daemon_udp\"=dword:00000000\n"
        "\"daemon_tcp\"=dword:00000000\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\arp]\n"
        "\"detect_new_mac\"=dword:00000000\n"
        "\"detect_spoofing\"=dword:00000000\n"
        "\"detect_flooding\"=dword:00000000\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\snmp]\n"
        "\"snmp_enable\"=dword:00000001\n"
        "\"snmp_port\"=dword:" +
        hex(port_) +
        "\n"
        "\"incoming_limit\"=dword:000003e8\n"
        "\"incoming_time_period\"=dword:00000001\n"
        "\"incoming_time_scale\"=dword:00000000\n"
        "\"allow_all_ip_networks\"=dword:00000000\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\snmp\\ipnetworks]\n"
        "\"loopback\"=\"127.0.0.0/8\"\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\snmp\\communities]\n"
        "\"1\"=\"public\"\n"
        "\"2\"=\"second\"\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\snmp\\mibs]\n"
        "\"0\"=\"" +
        missingMib_ + "\"\n";
    // Value "0" is the missing file, so the real ones are numbered from "1". With the missing one
    // first, the names the tests expect in events also show that the files after it were still
    // loaded.
    for (std::size_t i = 0; i < mibs.size(); ++i) {
      reg += "\"" + std::to_string(i + 1) + "\"=\"" + mibs[i] + "\"\n";
    }
    // The engine ID "*" lets one user serve both a trap sent under the sender's engine and an
    // inform sent under the service's own; "shaaes" does both in the first test.
    const auto user = [](const std::string& key, const std::string& name, const std::string& auth,
                         int authAlgorithm, const std::string& priv, int privAlgorithm) {
      std::string text =
          "\n[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\snmp\\users\\" + key +
          "]\n\"username\"=\"" + name + "\"\n\"engineid\"=\"*\"\n" + "\"auth_password\"=\"" + auth +
          "\"\n\"auth_algorithm\"=dword:" + hex(static_cast<std::uint32_t>(authAlgorithm)) + "\n";
      // An empty privacy password leaves out both crypto values, so the user has authentication
      // only and `privAlgorithm` is not used.
      if (!priv.empty()) {
        text += "\"crypto_password\"=\"" + priv +
                "\"\n\"crypto_algorithm\"=dword:" + hex(static_cast<std::uint32_t>(privAlgorithm)) +
                "\n";
      }
      return text;
    };
    // As the senders' options below show, authentication 1 goes with SHA and 0 with MD5, privacy 1
    // with AES and 0 with DES. The privacy algorithm 2 of "tripledes" is the one not offered,
    // which event 151 reports.
    reg += user("1", "shaaes", "authpass1", 1, "privpass1", 1);
    reg += user("2", "md5des", "authpass2", 0, "privpass2", 0);
    reg += user("3", "authonly", "authpass3", 1, "", 0);
    reg += user("4", "tripledes", "authpass4", 1, "privpass4", 2);
    reg +=
        "\n[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\snmp\\eventlog]\n"
        "\"eventlog_enable\"=dword:00000001\n"
        "\"eventlog_severity\"=dword:00000000\n"
        "\"filter_type\"=dword:00000000\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\snmp\\eventlog\\filters]\n"
        "\"1\"=\"*ignore me*\"\n";
    return reg;
  }

  // A failed ASSERT here marks the test as failed but returns only from this helper; a caller that
  // must not go on wraps the call in ASSERT_NO_FATAL_FAILURE. The same holds for send() and
  // startService().
  void cvreg(std::vector<std::string> args) {
    args.insert(args.begin(), CVREG_PATH);
    auto result = testsupport::runProgram(args);
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }

  // Imports the configuration and starts the service; returns once `listenerEvent` (112
  // listening, 111 the port could not be bound) is stored.
  void startService(std::uint32_t listenerEvent = 112) {
    const auto file = root_.path() / "configuration.reg";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // cvreg reads it.
    std::ofstream(file) << configuration();
    cvreg({"import", file.string()});
    service_ = std::make_unique<testsupport::ServiceProcess>(CV_NETWORK_SVC_PATH,
                                                             root_.path() / "service.out");
    // UDP gives a sender no sign that nobody listens, so a trap sent before the bind would be
    // lost; waiting for the event avoids that without a fixed delay.
    ASSERT_TRUE(testsupport::waitFor([=] { return !records({listenerEvent}).empty(); }, 60s))
        << serviceOutput();
  }

  std::string serviceOutput() const { return testsupport::readFile(root_.path() / "service.out"); }

  // Static, so that the waiting lambdas without a capture can call it.
  static std::vector<el::EventRecord> records(std::vector<std::uint32_t> ids) {
    return testsupport::readEvents(std::move(ids));
  }

  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

  // Exit code 0 says more for one tool than for the other: snmpinform waits for the receiver's
  // answer, while snmptrap only knows that it has sent the message.
  void send(const std::string& tool, std::vector<std::string> args) {
    const testsupport::ProgramResult result = testsupport::runSnmpToolResult(tool, args);
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }

  // The empty argument after the target is the uptime, which the tool then fills in itself. The
  // trap's OID follows, then one variable as OID, type and value; the default 2 shows up in the
  // event as "down(2)".
  std::vector<std::string> v2(const std::string& community, const std::string& value = "2") const {
    return {"-v", "2c", "-c", community, target(), "", kStatusChange, kStatusInstance, "i", value};
  }

  // The `security` options go before the target, as the tools expect. The value is fixed at 1,
  // which the event shows as "up(1)".
  std::vector<std::string> v3(std::vector<std::string> security) const {
    std::vector<std::string> args = {"-v", "3"};
    args.insert(args.end(), security.begin(), security.end());
    for (const std::string& part :
         {target(), std::string(), std::string(kStatusChange), std::string(kStatusInstance),
          std::string("i"), std::string("1")}) {
      args.push_back(part);
    }
    return args;
  }

  // Declared first and so destroyed last: if a test ends early, `service_` is destroyed while the
  // root and its output file still exist.
  testsupport::TempRoot root_;
  std::uint16_t port_ = 0;
  std::string missingMib_;
  std::unique_ptr<testsupport::ServiceProcess> service_;
};

TEST_F(NetworkServicesSnmp, TrapsAndInformsOfEveryVersionBecomeEvents) {
  ASSERT_NO_FATAL_FAILURE(startService());
  const std::vector<el::EventRecord> started = records({112});
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].strings, (std::vector<std::string>{"UDP", "SNMP", std::to_string(port_)}));

  const std::vector<el::EventRecord> mibEvents = records({150});
  ASSERT_EQ(mibEvents.size(), 1u) << "one event for the missing MIB file";
  EXPECT_EQ(mibEvents[0].strings, (std::vector<std::string>{missingMib_, "2"}));
  const std::vector<el::EventRecord> userEvents = records({151});
  ASSERT_EQ(userEvents.size(), 1u) << serviceOutput();
  EXPECT_EQ(userEvents[0].strings, std::vector<std::string>{"tripledes"});

  // The v1 arguments are the enterprise OID, the agent address, the generic trap 6 (enterprise
  // specific), the specific trap 5 and an empty uptime. Each send ends before the next begins, and
  // the checks below index the events in that order.
  send("snmptrap", {"-v", "1", "-c", "public", target(), ".1.3.6.1.4.1.99999", "127.0.0.1", "6",
                    "5", "", kStatusInstance, "i", "3"});
  send("snmptrap", v2("public"));
  send("snmpinform", v2("second"));
  send("snmptrap", v2("public", "7"));  // "*ignore me*" matches nothing: written
  ASSERT_TRUE(testsupport::waitFor([] { return records({600}).size() == 4; }, 60s))
      << serviceOutput();
  const std::vector<el::EventRecord> v1v2 = records({600});
  const std::string trapName =
      "testMIB.testNotifications.testStatusChange (1.3.6.1.4.1.99999.2.0.1)";
  const std::string statusLine = "1: testMIB.testObjects.testStatus (1.3.6.1.4.1.99999.1.1.0) = ";
  EXPECT_EQ(v1v2[0].strings[0], "1");
  // A v1 trap carries no trap OID of its own. The event's is the enterprise with the generic and
  // the specific number appended: 1.3.6.1.4.1.99999, 6 and 5.
  EXPECT_EQ(v1v2[0].strings[3], "testMIB.testLegacyTrap (1.3.6.1.4.1.99999.6.5)");
  EXPECT_EQ(v1v2[0].strings[4], statusLine + "testing(3)\r\n");
  for (std::size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(v1v2[i].strings.size(), 5u);
    EXPECT_EQ(v1v2[i].strings[0], "2");
    // Index 2 is the inform, the one message of the three sent with the community "second".
    EXPECT_EQ(v1v2[i].strings[1], i == 2 ? "second" : "public");
    EXPECT_NE(v1v2[i].strings[2].find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(v1v2[i].strings[3], trapName);
    EXPECT_EQ(v1v2[i].category, 2);
    EXPECT_EQ(v1v2[i].eventType, el::event_type::kInformation);
  }
  EXPECT_EQ(v1v2[1].strings[4], statusLine + "down(2)\r\n");
  // The MIB names 1, 2 and 3 but not 7, so the value is written as a bare number.
  EXPECT_EQ(v1v2[3].strings[4], statusLine + "7\r\n");

  send("snmptrap", v3({"-u", "shaaes", "-l", "authPriv", "-a", "SHA", "-A", "authpass1", "-x",
                       "AES", "-X", "privpass1", "-e", kSenderEngine}));
  send("snmptrap", v3({"-u", "md5des", "-l", "authPriv", "-a", "MD5", "-A", "authpass2", "-x",
                       "DES", "-X", "privpass2", "-e", kSenderEngine}));
  send("snmptrap", v3({"-u", "authonly", "-l", "authNoPriv", "-a", "SHA", "-A", "authpass3", "-e",
                       kSenderEngine}));
  // No -e here: for an inform the receiver's engine is the authoritative one, and the tool asks
  // the service for its ID.
  send("snmpinform", v3({"-u", "shaaes", "-l", "authPriv", "-a", "SHA", "-A", "authpass1", "-x",
                         "AES", "-X", "privpass1"}));
  ASSERT_TRUE(testsupport::waitFor([] { return records({601}).size() == 4; }, 60s))
      << serviceOutput();
  const std::vector<el::EventRecord> v3Records = records({601});
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"shaaes", "Authentication and Privacy"},
      {"md5des", "Authentication and Privacy"},
      {"authonly", "Authentication only"},
      {"shaaes", "Authentication and Privacy"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // Two strings more than a v1 or v2c event: the engine ID at index 4 and the security level at
    // 5, which move the variables to 6.
    ASSERT_EQ(v3Records[i].strings.size(), 7u);
    EXPECT_EQ(v3Records[i].strings[0], "3");
    EXPECT_EQ(v3Records[i].strings[1], expected[i].first);
    EXPECT_EQ(v3Records[i].strings[3], trapName);
    // The service's own engine ID is not known beforehand, so the inform's entry is compared with
    // itself; the check after the loop covers it.
    EXPECT_EQ(v3Records[i].strings[4],
              i < 3 ? std::string(kSenderEngine) : v3Records[3].strings[4]);
    EXPECT_EQ(v3Records[i].strings[5], expected[i].second);
    EXPECT_EQ(v3Records[i].strings[6], statusLine + "up(1)\r\n");
  }
  EXPECT_NE(v3Records[3].strings[4], kSenderEngine) << "the inform names this engine";
  EXPECT_EQ(service_->stop(), 0) << serviceOutput();
  EXPECT_EQ(records({114}).size(), 1u);
}

TEST_F(NetworkServicesSnmp, RefusesWithAReasonAndFollowsAChange) {
  ASSERT_NO_FATAL_FAILURE(startService());
  // Three refusals, each for another reason: a wrong authentication password, a level below what
  // the user is set up for, and a v3 user's name given as a community.
  send("snmptrap", v3({"-u", "shaaes", "-l", "authPriv", "-a", "SHA", "-A", "wrongpass1", "-x",
                       "AES", "-X", "privpass1", "-e", kSenderEngine}));
  send("snmptrap", v3({"-u", "authonly", "-l", "noAuthNoPriv", "-e", kSenderEngine}));
  send("snmptrap", v2("shaaes"));
  // A trap that passes, so that the ones before it have been handled.
  send("snmptrap", v2("second"));
  ASSERT_TRUE(testsupport::waitFor([] { return records({600}).size() == 1; }, 60s))
      << serviceOutput();
  EXPECT_TRUE(records({601}).empty());
  const std::string output = serviceOutput();
  for (const char* reason : {"wrong authentication digest", "is below the authNoPriv",
                             "the community is not authorised"}) {
    EXPECT_NE(output.find(reason), std::string::npos) << reason << "\n" << output;
  }
  // Neither the passwords nor the community may reach the output. "second" is searched for with
  // its quotes, as the bare word could occur in other text.
  for (const char* secret : {"wrongpass1", "privpass1", "authpass1", "\"second\""}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << secret;
  }

  // The community "second" is removed through the configuration.
  cvreg({"delete-value", std::string(kSnmpKey) + "\\communities", "2"});
  // The import set the trigger to 1. Writing another value after the change is what makes the
  // running service read its configuration again.
  cvreg({"set", "HKLM\\Software\\brellix\\Corvane\\Notify", "trigger", "REG_DWORD", "2"});
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return serviceOutput().find("Authorized communities: 1") != std::string::npos; }, 60s))
      << serviceOutput();
  // The refused community goes first: once the "public" trap is stored, the one before it has been
  // handled, so a second event from "public" proves the refusal.
  send("snmptrap", v2("second"));
  send("snmptrap", v2("public"));
  ASSERT_TRUE(testsupport::waitFor([] { return records({600}).size() == 2; }, 60s));
  EXPECT_EQ(records({600})[1].strings[1], "public") << "the removed community is refused";
  EXPECT_EQ(service_->stop(), 0) << serviceOutput();
}

TEST_F(NetworkServicesSnmp, ReportsAPortInUseAndBindsItAfterAChange) {
  // Bound before the service starts, on all addresses, so that the service's own bind to this port
  // fails.
  auto holder = std::make_unique<testsupport::LoopbackSocket>(SOCK_DGRAM, "0.0.0.0", port_);
  ASSERT_NO_FATAL_FAILURE(startService(111));
  const std::vector<el::EventRecord> failed = records({111});
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_EQ(failed[0].strings.size(), 5u);
  EXPECT_EQ(failed[0].strings[0], "UDP");
  EXPECT_EQ(failed[0].strings[1], std::to_string(port_));
  EXPECT_EQ(failed[0].strings[2], "98");  // EADDRINUSE
  EXPECT_EQ(failed[0].strings[4], "SNMP");
  EXPECT_EQ(failed[0].eventType, el::event_type::kError);
  // A port that cannot be bound does not end the service; it has to stay up to try again at the
  // next change.
  EXPECT_TRUE(service_->isRunning());
  // The port is free again; the next configuration change tries it again.
  holder.reset();
  cvreg({"set", "HKLM\\Software\\brellix\\Corvane\\Notify", "trigger", "REG_DWORD", "2"});
  ASSERT_TRUE(testsupport::waitFor([] { return records({112}).size() == 1; }, 60s))
      << serviceOutput();
  send("snmptrap", v2("public"));
  EXPECT_TRUE(testsupport::waitFor([] { return records({600}).size() == 1; }, 60s));
  EXPECT_EQ(service_->stop(), 0) << serviceOutput();
}

TEST_F(NetworkServicesSnmp, EndsWhenAChangeLeavesNoAuthorisedNetwork) {
  ASSERT_NO_FATAL_FAILURE(startService());
  // This was the only network, and allow_all_ip_networks is 0, so no sender is left that the
  // service could accept.
  cvreg({"delete-value", std::string(kSnmpKey) + "\\ipnetworks", "loopback"});
  cvreg({"set", "HKLM\\Software\\brellix\\Corvane\\Notify", "trigger", "REG_DWORD", "2"});
  // Two events with the same strings, where the ordinary stop in the first test leaves one.
  ASSERT_TRUE(testsupport::waitFor([] { return records({114}).size() == 2; }, 60s))
      << serviceOutput();
  for (const el::EventRecord& r : records({114})) {
    EXPECT_EQ(r.strings, (std::vector<std::string>{"UDP", "SNMP", std::to_string(port_)}));
  }
  EXPECT_NE(serviceOutput().find("Our services are no longer needed"), std::string::npos);
  // One attempt with a wait of one second and no retry, so the expected failure comes quickly.
  const testsupport::ProgramResult result = testsupport::runSnmpToolResult(
      "snmpinform",
      {"-t", "1", "-r", "0", "-v", "2c", "-c", "public", target(), "", kStatusChange});
  EXPECT_NE(result.exitCode, 0) << "the port is closed";
  EXPECT_EQ(service_->stop(), 0) << serviceOutput();
  // Stopping the service after its listener has closed adds no third event.
  EXPECT_EQ(records({114}).size(), 2u);
}

TEST_F(NetworkServicesSnmp, InformFromAnUnauthorisedAddressGetsNoAnswer) {
  ASSERT_NO_FATAL_FAILURE(startService());
  cvreg({"set", std::string(kSnmpKey) + "\\ipnetworks", "loopback", "REG_SZ", "10.0.0.0/8"});
  cvreg({"set", "HKLM\\Software\\brellix\\Corvane\\Notify", "trigger", "REG_DWORD", "2"});
  ASSERT_TRUE(testsupport::waitFor([] { return !records({100}).empty(); }, 60s)) << serviceOutput();
  // The change is applied within the listener's next pass.
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return serviceOutput().find("10.0.0.0: 8") != std::string::npos; }, 60s))
      << serviceOutput();
  // Two attempts of one second each. These options have to stand before the target that v2() puts
  // in.
  std::vector<std::string> args = {"-t", "1", "-r", "1"};
  const std::vector<std::string> inform = v2("public");
  args.insert(args.end(), inform.begin(), inform.end());
  const testsupport::ProgramResult result = testsupport::runSnmpToolResult("snmpinform", args);
  EXPECT_NE(result.exitCode, 0) << result.output;
  // The refused inform must leave no event either, not merely go unanswered.
  EXPECT_TRUE(records({600}).empty());
  EXPECT_EQ(service_->stop(), 0) << serviceOutput();
}

}  // namespace
