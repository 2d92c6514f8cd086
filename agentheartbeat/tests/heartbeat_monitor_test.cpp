/*
 * Checks the heartbeat monitor by running it inside the test process on settings written to a
 * registry store, with fake or loopback-only hosts, agents, mail servers and SNMP agents. A test
 * writes its settings, replaces chosen probes through MonitorOptions, calls start(), and then
 * either calls runCycle() itself or leaves run() to a thread. It judges the result by event
 * records, the text log, the host snapshot and the settings left in the store. The probes and the
 * test share atomic counters and states, or data behind a mutex. Settings have to be in the store
 * before start(), and requestStop() goes before shutdown(), with any thread still in run() or a
 * cycle joined or waited for in between.
 */
#include "agentheartbeat/heartbeat_monitor.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "agentconfig/corvane_read.h"
#include "agentheartbeat/agent_check.h"
#include "agentheartbeat/heartbeat_events.h"
#include "agentheartbeat/heartbeat_log.h"
#include "agentheartbeat/host_list.h"
#include "agentheartbeat/snmp_collection.h"
#include "agentheartbeat/status_file.h"
#include "agentheartbeat/tests/mail_sink.h"
#include "agentheartbeat/tests/text_log.h"
#include "foundation/paths.h"
#include "foundation/registry.h"
#include "foundation/string_helpers.h"
#include "performance/tests/snmpd_fixture.h"
#include "platform/registry/reg_file.h"
#include "platform/registry/registry.h"
#include "servicecore/logging_file.h"
#include "testsupport/event_records.h"
#include "testsupport/fake_snmp_agent.h"
#include "testsupport/file_text.h"
#include "testsupport/manager_tripwire.h"
#include "testsupport/registry_writer.h"
#include "testsupport/silent_listener.h"
#include "testsupport/tcp_ports.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane::heartbeat {
namespace {

using namespace std::chrono_literals;

constexpr char kProduct[] = "Software\\brellix\\Corvane";
// This key lies below kProduct, so deleting the product tree takes the group and its hosts along.
constexpr char kGroup[] = "Software\\brellix\\Corvane\\Filtergroups\\Lab";

// A monitor over `hosts` hosts whose probes are the test's own.
class MonitorTest : public ::testing::Test {
 protected:
  // Members are built before this body and destroyed after the destructor's, so both resets run
  // while root_ exists.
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

  // The alert target "hb_alert_action" names: a mail server on 127.0.0.1 at `port`.
  void mailTarget(int port) {
    // configure() has already given this key its Position, 0, the same number hb_alert_action gets
    // below, so tests call configure() first.
    const std::string target = std::string(kProduct) + "\\Targets\\Mail";
    registry_.setDword(target, "type", 0);
    registry_.setString(target, "SmtpHostname", "127.0.0.1");
    registry_.setDword(target, "SmtpPort", static_cast<std::uint32_t>(port));
    registry_.setString(target, "SmtpSender", "Heartbeat");
    registry_.setString(target, "SmtpSenderEmail", "hb@example.test");
    registry_.setString(target, "SmtpRecipients", "ops@example.test");
    registry_.setDword(kProduct, "hb_alert_action", 0);
  }

  // The probes capture the fixture and run on the monitor's threads, so the monitor must be gone
  // before the fixture is. In the tests it is a local of the test body, which ends first.
  MonitorOptions options() {
    MonitorOptions o;
    o.localAgentState = [this] { return agentState_.load(); };
    // The sleep stretches a cycle so that a test can stop it half way; with probeTime_ at zero the
    // answer comes at once.
    o.ping = [this](const std::string&, const HeartbeatSettings&) {
      ++probes_;
      std::this_thread::sleep_for(probeTime_);
      return ProbeOutcome{Ok, "fine", 1};
    };
    // Answers with whatever portStatus_ holds at that moment, so a test can switch a port between
    // failure and recovery from one cycle to the next.
    o.tcpProbe = [this](const std::string&, std::uint16_t) {
      ++probes_;
      return ProbeOutcome{portStatus_.load(), "port", -1};
    };
    return o;
  }

  testsupport::TempRoot root_;
  testsupport::RegistryWriter registry_;
  // The state the fake service query returns. The tests use 4 for a running agent, and 1 or 1060
  // for a stopped one.
  std::atomic<int> agentState_{4};
  std::atomic<int> probes_{0};
  std::atomic<std::int32_t> portStatus_{Ok};
  // Not atomic, unlike its neighbours: it is set before the monitor starts and left alone while
  // probes read it.
  std::chrono::milliseconds probeTime_{0};
};

TEST_F(MonitorTest, StopInTheMiddleOfACycleEndsEveryThreadCleanly) {
  configure(60);
  probeTime_ = 20ms;
  test::TextLog log(root_.path(), "stop");
  {
    HeartbeatMonitor monitor(options());
    ASSERT_TRUE(monitor.start());
    std::thread service([&] { monitor.run(); });
    // Waiting for more than five probes makes sure the stop falls into a cycle that is under way,
    // with most of the 60 hosts still to come.
    ASSERT_TRUE(testsupport::waitFor([&] { return probes_ > 5; }));
    monitor.requestStop();
    service.join();
    monitor.shutdown();
  }
  // A full cycle would take 120 probes, one ping and one port check for each of 60 hosts.
  EXPECT_LT(probes_.load(), 120) << "the stop ended the cycle early";
  // The hosts the stop left unchecked are counted, not passed over in silence.
  const std::string text = log.close();
  const std::string line = "mainService: hosts not checked in this cycle: ";
  const std::size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  // stoi reads the digits right after the searched text and ignores what follows them.
  const int unchecked = std::stoi(text.substr(at + line.size()));
  EXPECT_GT(unchecked, 0);
  // A host takes at most two probes, so half the probe count is a lower bound for the hosts
  // reached. With 10 probes at least 5 hosts were reached, and at most 55 may be reported as
  // unchecked.
  EXPECT_LE(unchecked, 60 - probes_.load() / 2) << "a host that was probed was checked";
}

TEST_F(MonitorTest, LocalAgentStoppedIsReportedOnceUntilSeenRunningAgain) {
  configure(1);
  std::atomic<int> mails{0};
  MonitorOptions o = options();
  o.localAgentStoppedMail = [&](const CCorvaneRead&) {
    ++mails;
    return true;
  };
  HeartbeatMonitor monitor(o);
  ASSERT_TRUE(monitor.start());
  agentState_ = 1;
  // The state is stopped in all three cycles, but only the change to it may write an event.
  for (int cycle = 0; cycle < 3; ++cycle) monitor.runCycle();
  EXPECT_EQ(testsupport::readEvents({kEventLocalAgentStopped}).size(), 1u);
  // A recovery withdraws a mail not yet tried: let the first one go out before it.
  ASSERT_TRUE(testsupport::waitFor([&] { return mails == 1; })) << mails;
  agentState_ = 4;
  // This cycle has to run while the state is 4. Without it the monitor would not see the recovery,
  // and the next stop would count as the same one.
  monitor.runCycle();
  agentState_ = 1060;  // a missing service counts as stopped
  monitor.runCycle();
  // Event records add up over the test: one from the first stop and one from the second.
  EXPECT_EQ(testsupport::readEvents({kEventLocalAgentStopped}).size(), 2u);
  EXPECT_TRUE(testsupport::waitFor([&] { return mails == 2; })) << mails;
  monitor.requestStop();
  monitor.shutdown();
}

// The cycle's own question about the local agent, beside no manager (the unit stopped): the
// agent counts as stopped and no manager is started, cycle after cycle.
TEST_F(MonitorTest, LocalAgentQueryBesideNoManagerStartsNone) {
  configure(1);
  testsupport::ManagerTripwire tripwire;
  MonitorOptions o = options();
  // Without a function here the monitor asks about the agent itself, which is the query this test
  // is about.
  o.localAgentState = nullptr;
  o.localAgentStoppedMail = [](const CCorvaneRead&) { return true; };
  HeartbeatMonitor monitor(o);
  ASSERT_TRUE(monitor.start());
  for (int cycle = 0; cycle < 3; ++cycle) monitor.runCycle();
  EXPECT_EQ(testsupport::readEvents({kEventLocalAgentStopped}).size(), 1u);
  EXPECT_FALSE(tripwire.isTripped()) << "the agent query started a service manager";
  monitor.requestStop();
  monitor.shutdown();
}

// A mail that failed is tried again on the mail thread after pauses that double, not at every
// cycle; the cycles go on meanwhile.
TEST_F(MonitorTest, AFailedStoppedAgentMailIsRetriedAfterGrowingPauses) {
  configure(1);
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> attempts;
  MonitorOptions o = options();
  // The first pause; the second is twice as long, so the attempts are at least 100 ms and then 200
  // ms apart.
  o.mailRetryPause = 100ms;
  o.localAgentStoppedMail = [&](const CCorvaneRead&) {
    std::scoped_lock lock(mutex);
    attempts.push_back(std::chrono::steady_clock::now());
    // The first two attempts report failure and the third success, which has to end the retries.
    return attempts.size() >= 3;
  };
  HeartbeatMonitor monitor(o);
  ASSERT_TRUE(monitor.start());
  agentState_ = 1;
  // Five cycles with a stopped agent run while the mail is still failing; none of them may add an
  // attempt of its own.
  for (int cycle = 0; cycle < 5; ++cycle) monitor.runCycle();
  const auto attemptCount = [&] {
    std::scoped_lock lock(mutex);
    return attempts.size();
  };
  ASSERT_TRUE(testsupport::waitFor([&] { return attemptCount() == 3; }));
  // These cycles run after the mail has gone out. The agent is still stopped, so a monitor that
  // forgot the success would mail again and push the count past three.
  for (int cycle = 0; cycle < 3; ++cycle) monitor.runCycle();
  monitor.requestStop();
  monitor.shutdown();
  // The vector is read without the mutex from here on, so these checks have to stay behind
  // shutdown().
  ASSERT_EQ(attempts.size(), 3u);
  // Only lower bounds are checked, since a busy machine may lengthen a pause but must not shorten
  // it.
  EXPECT_GE(attempts[1] - attempts[0], 100ms);
  EXPECT_GE(attempts[2] - attempts[1], 200ms);
  EXPECT_EQ(testsupport::readEvents({kEventLocalAgentStopped}).size(), 1u);
}

// A mail server that takes the message and never answers again holds neither the host checks
// nor the stop.
TEST_F(MonitorTest, ASilentMailServerHoldsNeitherTheCyclesNorTheStop) {
  // Declared before the monitor, so it is destroyed after it and the server is there for as long
  // as the monitor may talk to it.
  mailtest::MailSink sink("silent");
  configure(1);
  mailTarget(sink.port());
  HeartbeatMonitor monitor(options());
  ASSERT_TRUE(monitor.start());
  agentState_ = 1;
  // The cycles run on another thread so that the wait below can record a hold-up as a failure.
  auto cycles = std::async(std::launch::async, [&] {
    for (int cycle = 0; cycle < 3; ++cycle) monitor.runCycle();
  });
  ASSERT_EQ(cycles.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(monitor.cycleCount(), 3u);
  // The message has to be with the server before the stop is timed; otherwise the stop might come
  // before the mail thread waits for an answer, and nothing would be tested.
  ASSERT_TRUE(testsupport::waitFor([&] { return !sink.mail().empty(); }));
  auto stopped = std::async(std::launch::async, [&] {
    monitor.requestStop();
    monitor.shutdown();
  });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

TEST_F(MonitorTest, AStoppedLocalAgentIsMailedOnceThroughTheAlertTarget) {
  mailtest::MailSink sink;
  configure(1);
  mailTarget(sink.port());
  HeartbeatMonitor monitor(options());
  ASSERT_TRUE(monitor.start());
  agentState_ = 1;
  // Three cycles see the same stopped agent; the checks below expect one event and one mail from
  // them.
  for (int cycle = 0; cycle < 3; ++cycle) monitor.runCycle();
  EXPECT_EQ(testsupport::readEvents({kEventLocalAgentStopped}).size(), 1u);
  // Sent on the mail thread.
  ASSERT_TRUE(testsupport::waitFor([&] { return !sink.mail().empty(); }));
  monitor.requestStop();
  monitor.shutdown();
  const std::string mail = sink.mail();
  const std::string subject = "Subject: Corvane Heartbeat Monitor: Corvane service is NOT running!";
  ASSERT_NE(mail.find(subject), std::string::npos) << mail;
  // The second search starts one character behind the first hit, so it finds a subject only if the
  // mail was sent twice.
  EXPECT_EQ(mail.find(subject, mail.find(subject) + 1), std::string::npos);
  // The monitoring machine by its DNS host name in upper case, as every other alert names it.
  const std::string host = brellix::toUpperCopy(brellix::getHostName(false));
  // The ". If" after the name fixes where it ends, so a longer name that merely starts with the
  // host name does not match.
  EXPECT_NE(mail.find("not running on host " + host + ". If"), std::string::npos) << mail;
}

TEST_F(MonitorTest, HostsWithoutAgentAreSetUpAndRefreshedOverSnmp) {
  performance_test::SnmpdFixture snmpd;
  configure(1);
  registry_.setString(kGroup, "0_ip", snmpd.host());
  registry_.setString(std::string(kProduct) + "\\Snmp\\Communities", "0", "public");
  registry_.setBinary(kGroup, "0_pkg_health", {0x00});
  const std::string package = std::string(kProduct) + "\\Packages\\HealthPackages\\Base";
  registry_.setDword(package, "id", 0);
  registry_.setDword(package, "enable", 1);
  registry_.setDword(package + "\\DISKSPACE", "diskspace_limitpercent", 1);
  registry_.setDword(package + "\\DISKSPACE", "diskspace_limitpercent_count", 100);
  HeartbeatMonitor monitor(options());
  ASSERT_TRUE(monitor.start());
  // Version detection goes on beside start(), so the event and the host entry can be relied on
  // only after this wait.
  monitor.snmp().waitForDetections();
  const auto announced = testsupport::readEvents({kEventSnmpVersion});
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].strings[1], "2c");
  EXPECT_EQ(monitor.snmp().hostEntryCount(), 1u);
  monitor.runCycle();
  // The disk check of the first refresh: "/" is below its 100 % limit.
  EXPECT_FALSE(testsupport::readEvents({10500}).empty());
  // The version announced as "2c" in the event is kept as the number 2 in the host.
  EXPECT_EQ(monitor.hosts().snapshot().at(0).snmpVersion, 2);
  monitor.requestStop();
  monitor.shutdown();
}

// UDP ports on loopback where nothing answers SNMP: each counts the datagrams that reached it.
class SilentPorts {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free port for each socket and
  // getsockname() reads it back. The sockets stay bound but are not answered from, so a sender
  // gets neither a reply nor a "port unreachable" and has to run into its timeout.
  explicit SilentPorts(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot bind a UDP port on 127.0.0.1");
      }
      fds_.push_back(fd);
      ports_.push_back(ntohs(address.sin_port));
    }
  }
  ~SilentPorts() {
    for (int fd : fds_) ::close(fd);
  }
  // The destructor closes the descriptors, so a copy would close the same numbers a second time.
  SilentPorts(const SilentPorts&) = delete;
  SilentPorts& operator=(const SilentPorts&) = delete;

  std::string host(std::size_t i) const { return "127.0.0.1:" + std::to_string(ports_.at(i)); }
  // The datagrams that arrived since the last call, on every port.
  int takeDatagrams() {
    int count = 0;
    // A datagram longer than this is cut short by recv() but still counts as one.
    char buffer[2048];
    // MSG_DONTWAIT makes recv() return -1 once a queue is empty, which ends the loop for that
    // port. An empty datagram returns 0 and is counted. Reading empties the queues, so the next
    // call starts again from zero.
    for (int fd : fds_) {
      while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++count;
    }
    return count;
  }

 private:
  std::vector<int> fds_;
  std::vector<int> ports_;
};

// Twenty hosts where nothing answers SNMP and one snmpd: the version detection of the silent
// ones (tens of seconds each) neither holds up the start nor the first cycle, and a reload
// that re-imports the groups (dropping their "%d_snmp_error" flags) asks them nothing again.
TEST_F(MonitorTest, SilentSnmpHostsHoldUpNeitherTheFirstCycleNorAReload) {
  constexpr int kSilent = 20;
  SilentPorts silent(kSilent);
  performance_test::SnmpdFixture snmpd;
  // Positions 0 to 19 become the silent hosts and position 20 the one that answers.
  configure(kSilent + 1);
  for (int i = 0; i < kSilent; ++i) {
    registry_.setString(kGroup, std::to_string(i) + "_ip",
                        silent.host(static_cast<std::size_t>(i)));
  }
  registry_.setString(kGroup, std::to_string(kSilent) + "_ip", snmpd.host());
  registry_.setString(std::string(kProduct) + "\\Snmp\\Communities", "0", "public");
  const std::string package = std::string(kProduct) + "\\Packages\\HealthPackages\\Base";
  registry_.setDword(package, "id", 0);
  registry_.setDword(package, "enable", 1);
  registry_.setDword(package + "\\PERFMON", "perfmon_counters", 1);
  registry_.setString(package + "\\PERFMON\\perfmon_0", "name", "Uptime");
  registry_.setString(package + "\\PERFMON\\perfmon_0", "counterSnmp", "1.3.6.1.2.1.1.3.0");
  // The bound is inclusive, so the snmpd host at position kSilent gets the package value as well.
  for (int i = 0; i <= kSilent; ++i) {
    registry_.setBinary(kGroup, std::to_string(i) + "_pkg_health", {0x00});
  }
  // The configuration as the assistant's drop file carries it: without any error flag.
  platform::registry::Registry store(brellix::paths::registryStoreFolder());
  auto product = store.openKey(platform::registry::Root::LocalMachine, kProduct,
                               platform::registry::Access::Read);
  ASSERT_TRUE(product) << product.status().toString();
  // Must be taken before the monitor starts, because detection writes the error flags into the
  // very group that is exported here.
  auto exported = platform::registry::exportRegData(*product);
  ASSERT_TRUE(exported) << exported.status().toString();

  MonitorOptions o = options();
  o.snmpRequestTimeout = 2s;  // a silent host's detection: about 9 s
  HeartbeatMonitor monitor(o);
  ASSERT_TRUE(monitor.start());
  std::thread service([&] { monitor.run(); });
  ASSERT_TRUE(testsupport::waitFor(
      [] { return !testsupport::readEvents({kEventMonitoringStarts}).empty(); }, 60s));
  // Only whether the value can be read counts; its content is not looked at. A group that was
  // deleted and imported anew therefore reads as unflagged.
  auto hasErrorFlag = [](int position) {
    CRegistry registry;
    std::uint32_t value = 0;
    return registry.GetDwordValue(kGroup, (std::to_string(position) + "_snmp_error").c_str(),
                                  value) != 0;
  };
  // Looked at right after the start event. A start that waited for a silent host's detection,
  // about 9 s here, would find flags already set.
  int flagged = 0;
  for (int i = 0; i < kSilent; ++i) flagged += hasErrorFlag(i) ? 1 : 0;
  EXPECT_EQ(flagged, 0) << "the monitor started only after silent hosts were given up";
  // Once detection has ended, the 20 silent hosts must be flagged and the single version event
  // must come from the snmpd host.
  monitor.snmp().waitForDetections();
  for (int i = 0; i < kSilent; ++i) EXPECT_TRUE(hasErrorFlag(i)) << i;
  EXPECT_EQ(testsupport::readEvents({kEventSnmpVersion}).size(), 1u);
  // Proves that the silent hosts were really asked, and also empties the queues, so the count
  // after the reload contains only new datagrams.
  ASSERT_GT(silent.takeDatagrams(), 0);

  // The monitor's folder watcher imports the drop file (deleting the groups first) and reloads.
  const auto drop = brellix::paths::productFolder() / "corvane_hb_svc.reg";
  {
    // Written under another name and then renamed, so the watcher sees the drop file appear
    // complete in a single step.
    std::ofstream out(drop.string() + ".part", std::ios::binary);
    out.write(reinterpret_cast<const char*>(exported->data()),
              static_cast<std::streamsize>(exported->size()));
  }
  std::filesystem::rename(drop.string() + ".part", drop);
  // The file's disappearance is the sign that the monitor has taken it.
  ASSERT_TRUE(testsupport::waitFor([&] { return !std::filesystem::exists(drop); }, 60s));
  // Imported: the flags are gone until the reload has set each host up again.
  EXPECT_TRUE(testsupport::waitFor(
      [&] {
        for (int i = 0; i < kSilent; ++i) {
          if (!hasErrorFlag(i)) return false;
        }
        return true;
      },
      120s));
  monitor.snmp().waitForDetections();
  // The flags are back although no datagram was sent, so the reload set them from what the monitor
  // already knew.
  EXPECT_EQ(silent.takeDatagrams(), 0) << "silent hosts were probed again after the reload";
  EXPECT_EQ(testsupport::readEvents({kEventSnmpVersion}).size(), 1u);
  // run() has to return before shutdown(), so the service thread is joined between the two calls.
  monitor.requestStop();
  service.join();
  monitor.shutdown();
}

TEST_F(MonitorTest, EventSettingsDecideWhatIsWrittenAndAsWhat) {
  // The positive setting governs recoveries and the negative one failures. Each takes 0 for
  // information, 1 for warning, 2 for error and 3 for no event. For example 1/3 writes nothing
  // when the port fails and a warning when it recovers.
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
    // Records of earlier cases stay in the event log, so only those from this index on belong to
    // the case at hand.
    const std::size_t before = testsupport::readEvents({kEventPortChange}).size();
    HeartbeatMonitor monitor(options());
    ASSERT_TRUE(monitor.start());
    // One failing cycle followed by one good cycle gives exactly one failure and one recovery to
    // report, in that order.
    portStatus_ = Error;
    monitor.runCycle();
    portStatus_ = Ok;
    monitor.runCycle();
    // The order matters in the comparison: the failure's type comes first, and a type of 0 adds no
    // entry.
    std::vector<std::uint16_t> expected;
    if (c.failureType != 0) expected.push_back(c.failureType);
    if (c.recoveryType != 0) expected.push_back(c.recoveryType);
    std::vector<std::uint16_t> written;
    const auto records = testsupport::readEvents({kEventPortChange});
    for (std::size_t i = before; i < records.size(); ++i) written.push_back(records[i].eventType);
    EXPECT_EQ(written, expected);
    // The next case starts its own monitor on the same root, which works only when this one has
    // let go of it.
    monitor.requestStop();
    monitor.shutdown();
  }
}

TEST_F(MonitorTest, FailedReloadKeepsTheConfigurationAndTheStates) {
  configure(2);
  HeartbeatMonitor monitor(options());
  ASSERT_TRUE(monitor.start());
  // The failed port makes the host states recognisable: a list rebuilt from scratch would not hold
  // an error for port 7.
  portStatus_ = Error;
  monitor.runCycle();
  const auto before = monitor.configuration();
  const auto hosts = monitor.hosts().snapshot();
  // Removes the group along with the product key, so the reload finds no configuration at all.
  registry_.deleteTree(kProduct);
  EXPECT_FALSE(monitor.configurationRead(true));
  // The failed read must leave the earlier configuration in place rather than put a partly read
  // one there.
  EXPECT_EQ(monitor.configuration(), before);
  const auto after = monitor.hosts().snapshot();
  ASSERT_EQ(after.size(), hosts.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    // Matching identifiers show that the entries were kept, not created again with the same names.
    EXPECT_EQ(after[i].uuid, hosts[i].uuid);
    EXPECT_EQ(after[i].checkResults.portStates.at(7).status, Error);
  }
  monitor.requestStop();
  monitor.shutdown();
}

TEST_F(MonitorTest, PingSwitchedOffDoesNotBlockTheChecksThatRequireIt) {
  configure(1);
  registry_.setDword(kGroup, "PingEnable", 0);
  // Port checks now depend on a successful ping while ping itself is off, so waiting for a ping
  // result would block them for good.
  registry_.setDword(kGroup, "RequirePing", 1);
  HeartbeatMonitor monitor(options());
  ASSERT_TRUE(monitor.start());
  monitor.runCycle();
  const MonitoredHost host = monitor.hosts().snapshot().at(0);
  EXPECT_EQ(host.checkResults.portStates.at(7).status, Ok)
      << host.checkResults.portStates.at(7).detailText();
  // A last check of 0 means no ping was made, so the port result did not come from a ping that
  // happened to succeed.
  EXPECT_EQ(host.checkResults.pingState.lastCheck, 0);
  monitor.requestStop();
  monitor.shutdown();
}

TEST_F(MonitorTest, RemovedRouterTextNoLongerMakesARouter) {
  configure(1);
  registry_.setString(kGroup, "0_hb_router", "10.9.0.0/16");
  HeartbeatMonitor monitor(options());
  ASSERT_TRUE(monitor.start());
  EXPECT_EQ(monitor.hosts().snapshot().at(0).routedAddresses, "10.9.0.0/16");
  registry_.deleteValue(kGroup, "0_hb_router");
  // Reloading takes two steps: configurationRead() takes in the changed settings, and
  // configurationInitComputers() then carries them over to the host list. Without the second step
  // the host would keep its old router text.
  ASSERT_TRUE(monitor.configurationRead(true));
  (void)monitor.hosts().configurationInitComputers(*monitor.configuration(), 0);
  EXPECT_EQ(monitor.hosts().snapshot().at(0).routedAddresses, "");
  monitor.requestStop();
  monitor.shutdown();
}

TEST_F(MonitorTest, DropFilesAreRefusedFromAFolderOthersMayWrite) {
  configure(1);
  HeartbeatMonitor monitor(options());
  ASSERT_TRUE(monitor.start());
  const auto folder = brellix::paths::productFolder();
  const auto drop = folder / "corvane_hb_svc.reg";
  // The folder is opened to the group before the file exists, so the file is at no time present in
  // an acceptable folder until the permission is taken back.
  std::filesystem::permissions(folder, std::filesystem::perms::group_write,
                               std::filesystem::perm_options::add);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before handleDropFile() looks at it.
  std::ofstream(drop)
      << "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane]\r\n\"z\"=\""
      << std::string(1100, 'z')
      << "\"\r\n[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Filtergroups\\Lab]\r\n";
  monitor.handleDropFile();
  EXPECT_TRUE(std::filesystem::exists(drop)) << "refused and left alone";
  // Only the folder's permission changes between the two calls, so it alone accounts for the
  // different outcome.
  std::filesystem::permissions(folder, std::filesystem::perms::group_write,
                               std::filesystem::perm_options::remove);
  monitor.handleDropFile();
  EXPECT_FALSE(std::filesystem::exists(drop));
  monitor.requestStop();
  monitor.shutdown();
}

// The folder watcher at work, with its text log.
class DropFileTest : public MonitorTest {
 protected:
  // The log is fully set up and its writer started before setHeartbeatLog() makes it the one the
  // monitor writes to.
  DropFileTest() {
    log_->setFileOutput(true);
    log_->setConsoleOutput(false);
    log_->enableDefaultOutput();
    log_->setMaximumLevel(5);
    log_->setLogFile((root_.path() / "logs" / "dropfile").string());
    log_->writer().start();
    setHeartbeatLog(log_);
  }
  // Runs before log_ is destroyed, so the heartbeat log no longer refers to this fixture's log
  // when the member goes.
  ~DropFileTest() override { setHeartbeatLog(nullptr); }

  // Can be called while the monitor is running. A line may reach the file a little later than the
  // action it reports, so tests poll this text rather than read it once.
  std::string logText() const {
    return testsupport::readFile(root_.path() / "logs" / "dropfile_1.log");
  }
  // Ends the text log and returns what it holds.
  std::string closeLog() {
    // The heartbeat log is cleared before log_ gives up its own reference, and only then is the
    // file read. Afterwards log_ is null, but logText() still works because it goes by the path
    // alone.
    setHeartbeatLog(nullptr);
    log_.reset();
    return logText();
  }

  // Opens the store anew on each call and returns false for a missing key as well as for a missing
  // value, so a group that was never imported needs no separate check.
  static bool hasValue(const std::string& key, const std::string& name) {
    platform::registry::Registry store(brellix::paths::registryStoreFolder());
    auto opened = store.openKey(platform::registry::Root::LocalMachine, key,
                                platform::registry::Access::Read);
    return opened && opened->getValue(name);
  }
  // The configuration `configure` wrote, whole.
  static void expectUntouched() {
    // One value each from the group, the targets and the product key, so damage at any of the
    // three levels shows.
    EXPECT_TRUE(hasValue(kGroup, "0_ip"));
    EXPECT_TRUE(hasValue(std::string(kProduct) + "\\Targets\\Mail", "Position"));
    EXPECT_TRUE(hasValue(kProduct, "HeartbeatInterval"));
  }

  // Initialised after the base class has reset the root, so the path lies in this test's own
  // folder.
  const std::filesystem::path drop_ = brellix::paths::productFolder() / "corvane_hb_svc.reg";
  std::shared_ptr<brellix::logging::LoggingFile> log_ =
      std::make_shared<brellix::logging::LoggingFile>();
};

// A registry file body that is not empty by size: a group with a long value.
std::string groupLines(const std::string& group) {
  // Leaves out the "REGEDIT4" header so that several pieces can be joined behind a single one. The
  // group lists no hosts: importing it replaces the configured ones with none.
  return "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Filtergroups\\" + group +
         "]\r\n\"GroupType\"=dword:00000001\r\n\"pad\"=\"" + std::string(1100, 'x') + "\"\r\n";
}

TEST_F(DropFileTest, AFileWrittenInTwoStepsIsImportedOnceAndWhole) {
  configure(1);
  HeartbeatMonitor monitor(options());
  ASSERT_TRUE(monitor.start());
  {
    std::ofstream first(drop_, std::ios::binary);
    // The first step is a valid file on its own, with header and group, so a monitor that did not
    // wait for the rest would import it and show the mistake.
    first << "REGEDIT4\r\n\r\n" << groupLines("Lab");
  }
  // The second step comes once the watcher has seen the first one end.
  ASSERT_TRUE(testsupport::waitFor([&] { return monitor.dropFileSettles() >= 1; }));
  {
    // Opened for appending, so the first half stays in place and the file grows instead of being
    // replaced.
    std::ofstream second(drop_, std::ios::binary | std::ios::app);
    second << "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Targets\\Mail]\r\n"
              "\"Position\"=dword:00000000\r\n";
  }
  ASSERT_TRUE(testsupport::waitFor([&] { return !std::filesystem::exists(drop_); }, 60s));
  EXPECT_TRUE(hasValue(kGroup, "pad"));
  EXPECT_TRUE(hasValue(std::string(kProduct) + "\\Targets\\Mail", "Position"))
      << "the second half was imported with the first";
  // configure() wrote this value and the file does not hold it, so its absence shows that the old
  // group was deleted, not merged with the new one.
  EXPECT_FALSE(hasValue(kGroup, "0_ip")) << "the groups were replaced";
  // The drop file vanishes before the host list is rebuilt, so the snapshot may be judged only
  // after this log line.
  ASSERT_TRUE(testsupport::waitFor([&] {
    return logText().find("ThreadMonitorRegistry: ConfigurationInitComputers done") !=
           std::string::npos;
  }));
  EXPECT_TRUE(monitor.hosts().snapshot().empty());
  monitor.requestStop();
  monitor.shutdown();
  // Closed after shutdown(), so the counts cover what the monitor logged up to its end.
  const std::string log = closeLog();
  EXPECT_EQ(testsupport::countOf(log, "ThreadMonitorRegistry: New configuration imported"), 1u)
      << log;
  EXPECT_EQ(testsupport::countOf(log, "Empty file found"), 0u) << log;
}

TEST_F(DropFileTest, ALinkIsRefusedWithALogLineNamingIt) {
  configure(1);
  HeartbeatMonitor monitor(options());
  ASSERT_TRUE(monitor.start());
  testsupport::TempDir elsewhere("elsewhere");
  const std::filesystem::path target = elsewhere.path() / "config.reg";
  // The target is a file that could be imported, so only the link can be the reason for refusing
  // it. An import would show up as the group "Other".
  std::ofstream(target, std::ios::binary) << "REGEDIT4\r\n\r\n" << groupLines("Other");
  struct Case {
    const char* name;
    bool renamedIn;
  };
  // The two ways of putting a link in place reach the folder differently, once as a new entry and
  // once as a rename, and the watcher has to notice both.
  for (const Case& c : {Case{"made in place", false}, Case{"renamed in", true}}) {
    SCOPED_TRACE(c.name);
    // Lines of the first case are still in the log during the second, so each case waits for the
    // count to rise above this one.
    const std::size_t before = testsupport::countOf(logText(), "symbolic link");
    if (c.renamedIn) {
      const auto temporary = drop_.string() + ".part";
      std::filesystem::create_symlink(target, temporary);
      // Renaming moves the link itself and leaves its target where it is.
      std::filesystem::rename(temporary, drop_);
    } else {
      std::filesystem::create_symlink(target, drop_);
    }
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return testsupport::countOf(logText(), "symbolic link") > before; }));
    const std::string log = logText();
    EXPECT_NE(log.find("ThreadMonitorRegistry: a symbolic link is not taken as drop file"),
              std::string::npos);
    EXPECT_NE(log.find(drop_.string() + " -> " + target.string()), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::is_symlink(drop_));
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_FALSE(hasValue(std::string(kProduct) + "\\Filtergroups\\Other", "pad"));
    expectUntouched();
    // Removes the link, not the target, and frees the name for the next case.
    std::filesystem::remove(drop_);
  }
  monitor.requestStop();
  monitor.shutdown();
}

// A link where the configuration left for the next start would be, a looping one too: the
// start refuses it with a log line naming it, and goes on with the stored configuration.
TEST_F(DropFileTest, ALinkAsThePendingConfigurationIsRefusedAtTheStart) {
  configure(1);
  const std::filesystem::path pending = brellix::paths::productFolder() / "corvane_svc.reg";
  testsupport::TempDir elsewhere("elsewhere");
  const std::filesystem::path target = elsewhere.path() / "config.reg";
  std::ofstream(target, std::ios::binary) << "REGEDIT4\r\n\r\n" << groupLines("Other");
  // No monitor has run on this root yet, so the folder that is to hold the link is created here.
  ASSERT_TRUE(brellix::paths::createProductFolders());
  // The first value makes the link point to itself, a loop that cannot be resolved. The second
  // leads to a file that could be imported.
  for (const std::filesystem::path& to : {pending, target}) {
    SCOPED_TRACE(to.string());
    const std::size_t before = testsupport::countOf(logText(), "symbolic link");
    std::filesystem::create_symlink(to, pending);
    {
      // The monitor lives in a block of its own, so it is gone before the next round starts
      // another one on the same root.
      HeartbeatMonitor monitor(options());
      ASSERT_TRUE(monitor.start());
      // The one host comes from the stored configuration; the group behind the link lists none.
      EXPECT_EQ(monitor.hosts().snapshot().size(), 1u);
      monitor.requestStop();
      monitor.shutdown();
    }
    ASSERT_TRUE(testsupport::waitFor([&] {
      return testsupport::countOf(logText(), "symbolic link") > before;
    })) << logText();
    EXPECT_NE(logText().find(pending.string() + " -> " + to.string()), std::string::npos)
        << logText();
    EXPECT_TRUE(std::filesystem::is_symlink(pending));
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_FALSE(hasValue(std::string(kProduct) + "\\Filtergroups\\Other", "pad"));
    expectUntouched();
    std::filesystem::remove(pending);
  }
}

TEST_F(DropFileTest, RefusedFilesChangeNothingAndAreKeptAside) {
  configure(1);
  HeartbeatMonitor monitor(options());
  ASSERT_TRUE(monitor.start());
  const std::string header = "REGEDIT4\r\n\r\n";
  const std::string product = "[-HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane]\r\n";
  const std::string targets =
      "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Targets\\New]\r\n"
      "\"pad\"=\"" +
      std::string(1100, 'x') + "\"\r\n";
  struct Case {
    const char* name;
    std::string text;
    const char* why;
  };
  // Each text has a reason of its own to be refused. 16 << 20 is 16777216, so the first text
  // passes that limit by its header and group lines, and the filler follows a ";" and is only a
  // comment. "LAB" deletes "Lab" because registry key names ignore case. The texts without a group
  // in the end carry padding, so they are not refused for being nearly empty.
  const Case cases[] = {
      {"larger than 16 MiB", header + groupLines("Big") + ";" + std::string(16 << 20, 'c'),
       "more than the 16777216"},
      {"deletes the product key", header + groupLines("Lab") + product, "the file deletes"},
      {"no group", header + targets, "leaves no group"},
      {"its only group deleted again",
       header + groupLines("Lab") +
           "[-HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Filtergroups\\LAB]\r\n",
       "leaves no group"},
      {"the groups deleted again",
       header + groupLines("Lab") +
           "[-HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Filtergroups]\r\n" + targets,
       "leaves no group"},
  };
  const std::filesystem::path rejected = drop_.string() + ".rejected";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the previous case's file, so the one waited for below can only come from this
    // case.
    std::filesystem::remove(rejected);
    // A rename hands over the whole text at once, so no unfinished part of it is judged.
    const auto temporary = drop_.string() + ".part";
    std::ofstream(temporary, std::ios::binary) << c.text;
    std::filesystem::rename(temporary, drop_);
    ASSERT_TRUE(testsupport::waitFor([&] { return std::filesystem::exists(rejected); }, 60s));
    EXPECT_FALSE(std::filesystem::exists(drop_));
    // The same size as the text shows that the file was set aside whole, not cut off at the limit.
    EXPECT_EQ(std::filesystem::file_size(rejected), c.text.size());
    expectUntouched();
    // Two of the texts bring a "New" target beside their missing group; a refusal must not let
    // that part through.
    EXPECT_FALSE(hasValue(std::string(kProduct) + "\\Targets\\New", "pad"));
    ASSERT_TRUE(testsupport::waitFor([&] { return logText().find(c.why) != std::string::npos; }));
    EXPECT_EQ(monitor.hosts().snapshot().size(), 1u);
  }
  monitor.requestStop();
  monitor.shutdown();
  const std::string log = closeLog();
  EXPECT_EQ(testsupport::countOf(log, "New configuration imported"), 0u) << log;
}

TEST_F(MonitorTest, AComputerInSeveralGroupsIsOneHostOfTheFirstMonitoredGroup) {
  // Leaves the group "Lab" without hosts, so the shared computer comes only from the three groups
  // below.
  configure(0);
  const std::string groups = std::string(kProduct) + "\\Filtergroups\\";
  struct Group {
    const char* name;
    std::uint32_t type;
  };
  // A1 comes first but has type 0 and is not monitored. Of B2 and C3, which are both of type 1,
  // the first has to win.
  for (const Group& g : {Group{"A1", 0}, Group{"B2", 1}, Group{"C3", 1}}) {
    registry_.setDword(groups + g.name, "GroupType", g.type);
    registry_.setDword(groups + g.name, "AgentEnable", 0);
    registry_.setDword(groups + g.name, "TcpEnable", 1);
    registry_.setString(groups + g.name, "TcpPorts", "7");
    registry_.setDword(groups + g.name, "total", 1);
    registry_.setString(groups + g.name, "0", "Shared");
    registry_.setString(groups + g.name, "0_ip", "192.0.2.77");
  }
  HeartbeatMonitor monitor(options());
  ASSERT_TRUE(monitor.start());
  const auto hosts = monitor.hosts().snapshot();
  ASSERT_EQ(hosts.size(), 1u);
  const auto configuration = monitor.configuration();
  // Guards the lookup below, which needs a valid group index.
  ASSERT_GE(hosts[0].groupIndex, 0);
  EXPECT_EQ(configuration->group(hosts[0].groupIndex).name, "B2");
  monitor.runCycle();
  EXPECT_NE(monitor.hosts().snapshot()[0].checkResults.portStates.at(7).lastCheck, 0)
      << "the host is checked";
  monitor.requestStop();
  monitor.shutdown();
}

TEST_F(MonitorTest, FailedChecksAreRepeatedOnceInTheSameCycle) {
  configure(1);
  registry_.setDword(kGroup, "RepeatFailed", 1);
  registry_.setDword(kGroup, "PingEnable", 0);
  std::atomic<int> portProbes{0};
  MonitorOptions o = options();
  // Takes the place of the fixture's probe, so portStatus_ and probes_ play no part here.
  o.tcpProbe = [&](const std::string&, std::uint16_t) {
    ++portProbes;
    return ProbeOutcome{Error, "refused", -1};
  };
  // The repeat is asked for by a failed agent check.
  o.agentCheck = [](MonitoredHost&, const std::atomic<bool>&) {
    return ProbeOutcome{Error, "agent down", -1};
  };
  // Overrides the 0 that configure() wrote; without it the failing agent check would not run and
  // nothing would ask for a repeat.
  registry_.setDword(kGroup, "AgentEnable", 1);
  HeartbeatMonitor monitor(o);
  ASSERT_TRUE(monitor.start());
  monitor.runCycle();
  EXPECT_EQ(portProbes.load(), 2) << "one check and one repeat";
  // The request for a repeat is used up within the cycle, so it cannot cause another one in the
  // next.
  EXPECT_EQ(monitor.hosts().snapshot().at(0).repeatCheck, 0);
  monitor.requestStop();
  monitor.shutdown();
}

// One worker, and a host whose SSH server takes the connection and never greets before the
// hosts that answer: those are checked in the same cycle while its agent check waits, and a stop
// ends that cycle within seconds.
TEST_F(MonitorTest, AHostWhoseCheckWaitsHoldsNeitherTheOtherHostsNorTheStop) {
  testsupport::SilentListener silent;
  testsupport::TempDir secure("secure");
  // Only looked at before the connection: the silent host never gets as far as the login.
  const std::filesystem::path key = secure.path() / "hb_id_ed25519";
  std::ofstream(key) << "key\n";
  std::filesystem::permissions(key, std::filesystem::perms::owner_read);
  AgentCheckOptions agentOptions;
  agentOptions.sshPort = silent.port();
  agentOptions.secureFolder = secure.str();
  // Five minutes is far beyond the 60 s and 10 s waited below, so no timeout of the checker can
  // end the wait and only the stop is left to do it.
  agentOptions.connectTimeout = agentOptions.checkTime = agentOptions.waitLimit = 5min;
  AgentChecker checker(agentOptions);
  configure(5);
  // With dynamic threads off and a count of one, a worker that stayed with lab0 would leave nobody
  // for the other four hosts.
  registry_.setDword(kProduct, "hb_threads_dynamic", 0);
  registry_.setDword(kProduct, "hb_threads_count", 1);
  registry_.setDword(kGroup, "AgentEnable", 1);
  registry_.setString(kGroup, "0_ip", "127.0.0.1");
  MonitorOptions o = options();
  // Only lab0 goes through the real checker, which is given the stop flag so that its wait can be
  // ended. The others answer at once.
  o.agentCheck = [&](MonitoredHost& host, const std::atomic<bool>& stop) {
    if (host.name != "lab0") return ProbeOutcome{Ok, "Agent Running", -1};
    return checker.check(host, nullptr, true, stop);
  };
  HeartbeatMonitor monitor(o);
  ASSERT_TRUE(monitor.start());
  auto cycle = std::async(std::launch::async, [&] { monitor.runCycle(); });
  // True once all four hosts besides lab0 have an agent result; a last check of 0 means not
  // checked yet.
  const auto othersChecked = [&] {
    const auto hosts = monitor.hosts().snapshot();
    return std::count_if(hosts.begin(), hosts.end(), [](const MonitoredHost& host) {
             return host.name != "lab0" && host.checkResults.agentState.lastCheck != 0;
           }) == 4;
  };
  EXPECT_TRUE(testsupport::waitFor(othersChecked, 60s)) << "the other hosts wait for lab0";
  EXPECT_TRUE(silent.hasConnection()) << "lab0's check waits for the greeting";
  // The count is still 0 because the cycle stays open while lab0 waits, so the other hosts were
  // served inside it and not in a later one.
  EXPECT_EQ(monitor.cycleCount(), 0u) << "in the same cycle";
  monitor.requestStop();
  EXPECT_EQ(cycle.wait_for(10s), std::future_status::ready) << "the stop ends the cycle";
  // The cycle uses the monitor and the checker, so it has to be over before shutdown() and before
  // either is destroyed.
  cycle.wait();
  monitor.shutdown();
}

// An SNMP agent that answers every request a second late, with walks that never end, beside a
// host checked by ping only: each cycle waits for the slow host's refresh only up to its deadline.
TEST_F(MonitorTest, ASlowSnmpAgentHoldsTheCyclesNoLongerThanItsRefreshDeadline) {
  using A = testsupport::FakeSnmpAgent;
  // Gives each row a new text, "/d1", "/d2" and so on, so a walk over this column finds no end by
  // itself.
  auto endless = [](std::uint32_t row) { return A::text("/d" + std::to_string(row)); };
  A agent({{A::oid("1.3.6.1.2.1.1.1"), 0, 0, [](std::uint32_t) { return A::text("Linux slow"); }},
           {A::oid("1.3.6.1.2.1.1.3"), 0, 0, [](std::uint32_t) { return A::timeTicks(100); }},
           {A::oid("1.3.6.1.4.1.2021.9.1.2"), 1, A::kEndless, endless}},
          1s);
  configure(2);
  registry_.setString(kGroup, "0_ip", agent.host());
  registry_.setString(std::string(kProduct) + "\\Snmp\\Communities", "0", "public");
  registry_.setBinary(kGroup, "0_pkg_health", {0x00});
  const std::string package = std::string(kProduct) + "\\Packages\\HealthPackages\\Base";
  registry_.setDword(package, "id", 0);
  registry_.setDword(package, "enable", 1);
  registry_.setDword(package + "\\DISKSPACE", "diskspace_limitpercent", 1);
  registry_.setDword(package + "\\DISKSPACE", "diskspace_limitpercent_count", 100);
  MonitorOptions o = options();
  // Longer than the agent's delay of one second, so single requests succeed and the version is
  // detected. The endless walk then runs into the 3 s deadline after about three answers, not into
  // a request timeout.
  o.snmpRequestTimeout = 2500ms;
  o.snmpRefreshDeadline = 3s;
  HeartbeatMonitor monitor(o);
  ASSERT_TRUE(monitor.start());
  monitor.snmp().waitForDetections();
  ASSERT_EQ(monitor.snmp().hostEntryCount(), 1u);
  // Also ends when a stop is requested, so the task finishes even if three cycles are not reached.
  auto cycles = std::async(std::launch::async, [&] {
    while (monitor.cycleCount() < 3 && !monitor.isStopRequested()) monitor.runCycle();
  });
  // Recorded before requestStop(), because after the stop the task ends in any case and would no
  // longer tell whether the cycles were done in time.
  const bool isDone = cycles.wait_for(90s) == std::future_status::ready;
  monitor.requestStop();
  EXPECT_EQ(cycles.wait_for(10s), std::future_status::ready) << "the stop ends the cycle";
  cycles.wait();
  EXPECT_TRUE(isDone) << "three cycles took more than 90 s; " << monitor.cycleCount() << " ran";
  EXPECT_EQ(monitor.hosts().snapshot().at(0).snmpVersion, 2);
  monitor.shutdown();
}

TEST(HostProbes, UnresolvableTcpTargetSaysWhyAndWhichPort) {
  // A label longer than DNS allows fails in the resolver itself, without a query.
  const ProbeOutcome outcome = probeTcp(std::string(70, 'x') + ".invalid", 8080);
  EXPECT_EQ(outcome.status, Error);
  // The text must be longer than the port suffix alone, so a reason has to stand beside it.
  EXPECT_GT(outcome.detail.size(), std::string(" (TCP Port: 8080)").size()) << outcome.detail;
  EXPECT_NE(outcome.detail.find(" (TCP Port: 8080)"), std::string::npos) << outcome.detail;
}

TEST_F(MonitorTest, OneMonitorPerMachineRoot) {
  configure(1);
  HeartbeatMonitor first(options());
  ASSERT_TRUE(first.start());
  // Started while the first monitor is running on the same root, so it has to be turned away.
  HeartbeatMonitor second(options());
  EXPECT_FALSE(second.start());
  first.requestStop();
  first.shutdown();
  HeartbeatMonitor third(options());
  EXPECT_TRUE(third.start()) << "the lock goes with the monitor that held it";
  third.requestStop();
  third.shutdown();
}

TEST_F(MonitorTest, FrozenLimitFollowsTheInterval) {
  // The limit is three intervals, 3 * 600 = 1800 seconds. Exactly 1800 since the last cycle is
  // still fine and 1801 counts as frozen.
  configure(1, 600);
  MonitorOptions o = options();
  std::int64_t now = 3000000;
  o.steadyClock = [&] { return now; };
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

// A port on 0.0.0.0 that accepts and closes every connection, with room for a burst.
class AcceptingPort {
 public:
  // The zeroed address means every local address and a port the kernel picks, so one socket serves
  // all the 127.2.x.y hosts of the test below.
  AcceptingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 4096) != 0) {
      throw std::runtime_error("listen on 0.0.0.0");
    }
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when fd_ is already listening. The thread uses the members, so the object must
    // stay where it is while it runs.
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd ready{fd_, POLLIN, 0};
        // Waits at most 50 ms, so a stop request is noticed soon even when nobody connects; a
        // plain accept would block until the next connection.
        if (::poll(&ready, 1, 50) <= 0) continue;
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) ::close(connection);
      }
    });
  }
  // The thread is stopped and joined before the socket is closed, so the loop cannot poll a
  // descriptor number that is no longer its own.
  ~AcceptingPort() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

TEST_F(MonitorTest, ElevenThousandHostsAreEachCheckedOnceInOneCycle) {
  AcceptingPort port;
  const int hosts = 11000;
  // The numbers are hexadecimal: fa gives 250 fixed threads and 1388 gives limits of 5000.
  std::string file =
      "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane]\r\n"
      "\"hb_threads_dynamic\"=dword:00000000\r\n\"hb_threads_count\"=dword:000000fa\r\n"
      "\"hb_alert_agent_stopped\"=dword:00000000\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Filtergroups\\Big]\r\n"
      "\"GroupType\"=dword:00000001\r\n\"AgentEnable\"=dword:00000000\r\n"
      "\"PingPacketcount\"=dword:00000001\r\n\"TcpEnable\"=dword:00000001\r\n"
      // Generous limits: 11,000 loopback checks on a busy machine must not fail on time.
      "\"PingRoundtrip\"=dword:00001388\r\n\"TcpTimeout\"=dword:00001388\r\n"
      "\"TcpPorts\"=\"" +
      std::to_string(port.port()) + "\"\r\n\"total\"=dword:" +
      [&] {
        char hex[16];
        // Eight hexadecimal digits, as a dword needs in this format: 11000 becomes 00002af8.
        std::snprintf(hex, sizeof(hex), "%08x", hosts);
        return std::string(hex);
      }() +
      "\r\n";
  for (int i = 1; i <= hosts; ++i) {
    const std::string n = std::to_string(i - 1);
    file += "\"" + n + "\"=\"big" + std::to_string(i) + "\"\r\n\"" + n + "_ip\"=\"127.2." +
            std::to_string(i / 256) + "." + std::to_string(i % 256) + "\"\r\n";
  }
  configure(0);
  platform::registry::Registry store(brellix::paths::registryStoreFolder());
  platform::registry::ImportTargets targets;
  targets.machine = *store.hive(platform::registry::Root::LocalMachine);
  std::vector<std::uint8_t> bytes(file.begin(), file.end());
  auto imported = platform::registry::importRegData(bytes, targets);
  ASSERT_TRUE(imported) << imported.status().toString();

  std::mutex mutex;
  std::map<std::string, int> checks;
  MonitorOptions o = options();
  // Counts the call and then makes a real ping. The lock is released before the ping, so the
  // workers do not wait for each other's round trips.
  o.ping = [&](const std::string& target, const HeartbeatSettings& settings) {
    {
      std::scoped_lock lock(mutex);
      ++checks[target];
    }
    return pingHost(target, settings);
  };
  o.tcpProbe = probeTcp;
  HeartbeatMonitor monitor(o);
  ASSERT_TRUE(monitor.start());
  ASSERT_TRUE(monitor.statusFile().open());
  const auto began = std::chrono::steady_clock::now();
  monitor.runCycle();
  // Whole seconds, rounded down: a cycle of 12.7 s counts as 12 and allows 15 rewrites.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
          .count();
  // One entry per address shows that no host was left out, and the loop behind it that none was
  // checked twice.
  EXPECT_EQ(checks.size(), static_cast<std::size_t>(hosts));
  for (const auto& [target, count] : checks) ASSERT_EQ(count, 1) << target;
  // A first result that is good writes no event, although it does count as a change for the status
  // file.
  EXPECT_TRUE(testsupport::readEvents({kEventPingChange, kEventPortChange}).empty());
  // Every first result is a change; coalesced to one a second (and the cycle's last), they
  // cost a rewrite for each second the cycle took on this machine, not one per host.
  EXPECT_LE(monitor.statusFile().rewriteCount(), static_cast<std::uint64_t>(seconds) + 3)
      << "in a cycle of " << seconds << " s";
  std::ifstream in(monitor.statusFile().path());
  std::string line;
  int ping = 0, ports = 0;
  while (std::getline(in, line)) {
    // getline() removes the line feed but leaves the carriage return, so each line has to end in
    // "2" and "\r". A line with the port number in it is counted as a port line and any other as a
    // ping line.
    ASSERT_EQ(line.substr(line.size() - 2), "2\r") << line;
    (line.find(":2:" + std::to_string(port.port()) + ":") != std::string::npos ? ports : ping) += 1;
  }
  EXPECT_EQ(ping, hosts);
  EXPECT_EQ(ports, hosts);
  monitor.requestStop();
  monitor.shutdown();
}

}  // namespace
}  // namespace brellix::corvane::heartbeat
