// cv_network_svc as an ARP monitor: live capture in network namespaces the tests make, with
// frames replayed by tcpreplay from the peer end of a veth pair, and the error paths when the
// capture library or the right to capture is missing.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "networkservices/tests/arp_frames.h"
#include "testsupport/event_records.h"
#include "testsupport/net_namespace.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kService = CV_NETWORK_SVC_PATH;
const std::string kCvreg = CVREG_PATH;
const std::string kProduct = "HKLM\\Software\\brellix\\Corvane";
const std::string kArp = kProduct + "\\arp";
// The monitor's end of the veth pair, as the configuration names it (lower case).
const std::string kInterfaceMac = "0a-0b-0c-0d-0e-0f";
// The same address as kInterfaceMac in the form events 700 and 701 report it, whereas event 116
// repeats the configured lower-case text. The two constants and the address in makePair must
// change together.
const std::string kInterfaceMacUpper = "0A-0B-0C-0D-0E-0F";

// Reads the log afresh on each call, so a waitFor predicate built on it sees what the service has
// written since the last poll.
std::vector<platform::eventlog::EventRecord> eventsWith(std::uint32_t id) {
  return testsupport::readEvents({id});
}

// CPU seconds the process has used so far.
double cpuSeconds(pid_t pid) {
  // The pid must belong to a process that still exists, since the parsing below needs the text of
  // its stat line.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The command name, field 2, stands in parentheses and may itself hold spaces or parentheses, so
  // parsing starts after the last one. Skipping two characters passes the ") " and makes field 3
  // the first one read.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // The index follows the field numbers of /proc's stat, where 14 is user time and 15 is system
  // time, both in clock ticks.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // With 100 ticks a second, 120 user and 30 system ticks give 1.5 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Configures an ARP monitor in a temporary root before a test starts the service. Settings go
// through the cvreg program, and each test then spawns the service itself, watches its events and
// output, and ends it with stop().
class CvNetworkSvcArpTest : public ::testing::Test {
 protected:
  CvNetworkSvcArpTest() {
    brellix::paths::resetCorvaneRoot();
    const fs::path product = root_.path() / "corvane";
    fs::create_directories(product);
    fs::copy_file(fs::path(CORVANE_BINARY_DIR) / "networkservices" / "mac_vendor.txt",
                  product / "mac_vendor.txt");
    cvreg({"create", kProduct + "\\Targets"});
    setDword(kProduct, "debuglevel_ns", 3);
    // The whitelist and the network list stay empty; only the interfaces key gets a value below.
    for (const char* subkey : {"\\interfaces", "\\mac_whitelist", "\\ipnetworks"}) {
      cvreg({"create", kArp + subkey});
    }
    setDword(kArp, "detect_new_mac", 1);
    setDword(kArp, "detect_spoofing", 1);
    setDword(kArp, "listen_all_interfaces", 0);
    setDword(kArp, "capture_buffer_size", 0);
    // Flooding detection is off from the start, so a test that clears the other two has all three
    // off.
    setDword(kArp, "detect_flooding", 0);
    cvreg({"set", kArp + "\\interfaces", "1", "REG_SZ", kInterfaceMac});
    setDword(kArp + "\\eventlog", "evt_enable", 1);
    setDword(kArp + "\\eventlog", "severity_new_mac-ip", 1);
    setDword(kArp + "\\eventlog", "severity_new_mac-ip_learning", 0);
    setDword(kArp + "\\eventlog", "severity_spoofing", 2);
  }
  ~CvNetworkSvcArpTest() override { brellix::paths::resetCorvaneRoot(); }

  void cvreg(std::vector<std::string> args) {
    args.insert(args.begin(), kCvreg);
    const auto result = testsupport::runProgram(args);
    // A failed assertion returns from this helper only: the caller goes on with its next setting,
    // and the test is still marked as failed.
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }
  void setDword(const std::string& key, const std::string& name, int value) {
    cvreg({"set", key, name, "REG_DWORD", std::to_string(value)});
  }

  // Sends the same signal as Ctrl-C and expects a clean exit within 30 seconds. The checks don't
  // abort, so one bad stop reports its timeout, exit status and thread message together.
  void stop(testsupport::RunningProgram& program) {
    program.signal(SIGINT);
    const testsupport::ProgramResult result = program.wait(30s);
    EXPECT_FALSE(result.isTimedOut);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.find("did not end in time"), std::string::npos)
        << "every capture thread ends at the stop\n"
        << result.output;
  }

  // Replays the frames from the peer's end of the pair.
  void send(testsupport::NetNamespace& peer, const std::vector<arptest::Frame>& frames) {
    // Each call uses the same file name, which works because tcpreplay has ended before send
    // returns.
    const std::string file = (root_.path() / "frames.pcap").string();
    arptest::writePcap(file, frames);
    const auto sent = peer.tryExec({"tcpreplay", "-q", "-i", "cvarp1", file});
    ASSERT_EQ(sent.exitCode, 0) << sent.output;
  }

  testsupport::TempRoot root_;
};

// The monitor's namespace with its end of the pair (with an address, so it is watched) and the
// peer's namespace with the other end.
void makePair(testsupport::NetNamespace& monitor, testsupport::NetNamespace& peer) {
  // This is kInterfaceMac written with colons; with another address the configured interface would
  // match nothing in the namespace.
  testsupport::addVethPair(monitor, "cvarp0", peer, "cvarp1", "0a:0b:0c:0d:0e:0f");
  monitor.exec({"ip", "addr", "add", "10.77.0.1/24", "dev", "cvarp0"});
  peer.exec({"ip", "addr", "add", "10.77.0.2/24", "dev", "cvarp1"});
}

TEST_F(CvNetworkSvcArpTest, LiveFramesBecomeNewStationAssociationAndSpoofingEvents) {
  if (const std::string why = testsupport::namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
  testsupport::NetNamespace monitor;
  testsupport::NetNamespace peer;
  makePair(monitor, peer);
  auto program = monitor.spawn({kService, "--nodaemon"});
  ASSERT_TRUE(testsupport::waitFor([] { return !eventsWith(116).empty(); })) << program->output();
  EXPECT_EQ(eventsWith(116)[0].strings, std::vector<std::string>{kInterfaceMac})
      << "the watched interface as configured";
  // Frames sent before the capture is open would be missed, so event 116 alone is not enough to
  // start sending.
  ASSERT_TRUE(program->waitForOutput("Starting to capture on interface: cvarp0"))
      << program->output();

  const std::string s1 = "02-00-00-00-01-01";
  const std::string s2 = "02-00-00-00-01-02";
  arptest::Frame ipv4 = arptest::ipv4Frame(s1, "02-00-00-00-00-99", "10.77.0.50", "10.77.0.60");
  ipv4.resize(200, 0xEE);  // longer than the capture keeps
  const arptest::Frame request = arptest::arpRequest(s1, "10.77.0.50", "10.77.0.60");
  const arptest::Frame spoof = arptest::arpReply(s2, "10.77.0.50", s1, "10.77.0.51");
  send(peer, {ipv4, request, spoof});
  ASSERT_TRUE(testsupport::waitFor([] { return !eventsWith(702).empty(); })) << program->output();
  // The last expected event is the second 701, which follows the 702, so waiting for the 702 alone
  // could read the log too early.
  ASSERT_TRUE(testsupport::waitFor([] { return eventsWith(701).size() >= 2; }));
  std::vector<std::pair<std::uint32_t, std::vector<std::string>>> sequence;
  for (const auto& record : testsupport::readEvents({700, 701, 702})) {
    sequence.emplace_back(record.eventId, record.strings);
  }
  // The IPv4 frame introduces s1 (700) and the request ties its address to it (701). The reply
  // then introduces s2 (700), conflicts with s1 (702) and still records the new association (701).
  const std::vector<std::pair<std::uint32_t, std::vector<std::string>>> expected = {
      {700, {s1, kInterfaceMacUpper, "n/a"}},        {701, {"10.77.0.50", s1, kInterfaceMacUpper}},
      {700, {s2, kInterfaceMacUpper, "n/a"}},        {702, {s2, s2, "10.77.0.50", s1, s1}},
      {701, {"10.77.0.50", s2, kInterfaceMacUpper}},
  };
  EXPECT_EQ(sequence, expected);
  EXPECT_EQ(eventsWith(700).at(0).data, arptest::truncated(ipv4, 128))
      << "the captured frame, cut to the snap length of 128 bytes, is the raw data";

  // The interface goes away under the capture and comes back: no spinning meanwhile, and the
  // capture picks it up again.
  monitor.exec({"ip", "link", "del", "cvarp0"});
  ASSERT_TRUE(program->waitForOutput("Capture failed on interface, reopening"))
      << program->output();
  // Sampled after the failure was announced, so the work of starting up and handling the first
  // frames doesn't count.
  const double cpuBefore = cpuSeconds(program->pid());
  const auto wallBefore = std::chrono::steady_clock::now();
  // This wait is also the measuring interval: it lasts the full 3 seconds when nothing resumes.
  EXPECT_FALSE(program->waitForOutput("Capture resumed", 3s)) << "the interface is still gone";
  const double cpuUsed = cpuSeconds(program->pid()) - cpuBefore;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  // Over 3 seconds the limit is 1.5 CPU seconds, while one spinning thread would use close to 3.
  EXPECT_LT(cpuUsed, wall / 2) << "the capture thread must wait, not spin";
  // Deleting one end of a veth pair removes the other too, so both ends and their addresses are
  // made again.
  makePair(monitor, peer);
  ASSERT_TRUE(program->waitForOutput("Capture resumed on interface: cvarp0")) << program->output();
  const std::string s3 = "02-00-00-00-01-03";
  send(peer, {arptest::ipv4Frame(s3, s1, "10.77.0.70", "10.77.0.50")});
  ASSERT_TRUE(testsupport::waitFor([] { return eventsWith(700).size() == 3; }))
      << program->output();
  EXPECT_EQ(eventsWith(700).at(2).strings.at(0), s3);
  stop(*program);
}

TEST_F(CvNetworkSvcArpTest, OnlyLoopbackAndNoVendorListGiveTheirEventsThenOffEndsIt) {
  if (const std::string why = testsupport::namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
  // Without the vendor list too: event 120 names where it was looked for.
  const fs::path vendors = root_.path() / "corvane" / "mac_vendor.txt";
  fs::remove(vendors);
  testsupport::NetNamespace empty;
  auto program = empty.spawn({kService, "--nodaemon"});
  ASSERT_TRUE(testsupport::waitFor([] { return !eventsWith(119).empty(); })) << program->output();
  EXPECT_EQ(eventsWith(119)[0].eventType, platform::eventlog::event_type::kError);
  EXPECT_TRUE(eventsWith(116).empty());
  // Read without a wait of its own, so this relies on event 120 being in the log by the time 119
  // is.
  const auto missingVendors = eventsWith(120);
  ASSERT_EQ(missingVendors.size(), 1u);
  EXPECT_EQ(missingVendors[0].strings, std::vector<std::string>{vendors.string()});
  EXPECT_EQ(missingVendors[0].eventType, platform::eventlog::event_type::kWarning);

  // All three detections off: the listener ends with event 117 while the service runs on.
  setDword(kArp, "detect_new_mac", 0);
  setDword(kArp, "detect_spoofing", 0);
  // Set after both detections are cleared, so that a service reacting to the trigger finds the new
  // values.
  setDword(kProduct + "\\Notify", "trigger", 1);
  ASSERT_TRUE(testsupport::waitFor([] { return !eventsWith(117).empty(); })) << program->output();
  EXPECT_TRUE(program->waitForOutput("Our services are no longer needed")) << program->output();
  stop(*program);
}

// Where the dynamic loader finds libpcap; empty when it is not installed.
std::string installedLibpcap() {
  for (const char* candidate :
       {"/usr/lib/x86_64-linux-gnu/libpcap.so.0.8", "/lib/x86_64-linux-gnu/libpcap.so.0.8",
        "/usr/lib/libpcap.so.0.8"}) {
    std::error_code ec;
    // A candidate that doesn't exist sets the error code and the next one is tried. Symbolic links
    // are resolved, so the result names the library file itself.
    const fs::path real = fs::canonical(candidate, ec);
    if (!ec) return real.string();
  }
  return {};
}

TEST_F(CvNetworkSvcArpTest, WithoutTheLibraryOrTheRightToCaptureItReportsWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hide the library and drop capabilities";
  const std::string library = installedLibpcap();
  if (library.empty()) GTEST_SKIP() << "libpcap is not installed";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* text;
  };
  // In the first case the words after the script become its $0 and $1, the service and the
  // library. In the second the capabilities leave the bounding set as well, because a program run
  // by root would otherwise regain them at exec. Each wrapper ends by replacing itself with the
  // next program, so the pid that stop() signals is the service's.
  const std::vector<Case> cases = {
      // A private mount namespace in which the library file reads as empty.
      {"library missing",
       {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
        "mount --bind /dev/null \"$1\" && exec \"$0\" --nodaemon", kService, library},
       "Free packet capture library libpcap not found"},
      {"no capture rights",
       {"setpriv", "--inh-caps=-all", "--bounding-set=-net_raw,-net_admin", "--", kService,
        "--nodaemon"},
       "pcap_activate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one log, so the second must wait for an event beyond those the first left
    // behind.
    const std::size_t before = eventsWith(118).size();
    testsupport::RunningProgram program(testsupport::programPath(c.argv[0]), c.argv);
    ASSERT_TRUE(testsupport::waitFor([&] { return eventsWith(118).size() > before; }))
        << program.output();
    const auto reported = eventsWith(118).back();
    ASSERT_EQ(reported.strings.size(), 1u);
    EXPECT_NE(reported.strings[0].find(c.text), std::string::npos) << reported.strings[0];
    EXPECT_EQ(reported.eventType, platform::eventlog::event_type::kError);
    EXPECT_TRUE(eventsWith(116).empty()) << program.output();
    // The error doesn't end the service: it is still running here and must stop with status 0.
    stop(program);
  }
}

}  // namespace
