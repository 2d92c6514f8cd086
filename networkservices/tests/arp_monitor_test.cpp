// The ARP monitor and its logic on captures the tests write: the findings and the events they
// become, the whitelist and allowed networks, the learning period, restarts and a MAC flood.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QString>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "foundation/paths.h"
#include "foundation/registry_key.h"
#include "foundation/shared_constants.h"
#include "networkservices/arp_logic.h"
#include "networkservices/network_capture_arp_monitor.h"
#include "networkservices/refusal_summary.h"
#include "networkservices/tests/arp_frames.h"
#include "servicecore/configuration_network_services.h"
#include "servicecore/logging_file.h"
#include "servicecore/queue_manager.h"
#include "servicecore/text_utilities.h"
#include "testsupport/as_other_user.h"
#include "testsupport/event_records.h"
#include "testsupport/file_text.h"
#include "testsupport/registry_writer.h"
#include "testsupport/temp_dir.h"

namespace brellix::corvane::arp {
namespace {

namespace fs = std::filesystem;
namespace capture = brellix::network::capture;
namespace el = platform::eventlog;
using arptest::Frame;

// The interface as the configuration may spell it; events carry it in upper case.
const std::string kInterface = "0a-0b-0c-0d-0e-0f";
const std::string kInterfaceUpper = "0A-0B-0C-0D-0E-0F";
const std::string kA = "02-00-00-00-00-0A";
const std::string kB = "02-00-00-00-00-0B";
const std::string kC = "02-00-00-00-00-0C";  // the spoofer
// The prefix 00-00-00 is the one entry of the scenario's vendor file, so events name a vendor for
// this station and "n/a" for the others.
const std::string kXerox = "00-00-00-00-00-01";

// What the tests compare of an event-log record. Equality covers the four fields, frame bytes
// included, while the printed form that gtest shows on a mismatch gives just the size of the data.
struct Event {
  std::uint32_t id;
  std::vector<std::string> strings;
  Frame data;
  std::uint16_t type = el::event_type::kInformation;

  friend bool operator==(const Event&, const Event&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Event& e) {
    out << e.id << " type " << e.type << " {";
    for (const auto& s : e.strings) out << "\"" << s << "\" ";
    return out << "} " << e.data.size() << " bytes";
  }
};

// One CORVANE_ROOT with a queue, a monitor over it and the logic that writes its findings.
class ArpScenario {
 public:
  // The first monitor is made by restart() as well, so a first start and a later one take the same
  // path and differ only in the state files they find.
  explicit ArpScenario(capture::NetworkCaptureArpMonitor::Clock clock = {},
                       capture::NetworkCaptureArpMonitor::Limits limits = {})
      : clock_(std::move(clock)), limits_(limits) {
    paths::resetCorvaneRoot();
    std::ofstream(vendorFile()) << "00-00-00;XEROX CORPORATION\r\n";
    settings_.enabled = true;
    settings_.receiverId = receiver_;
    restart();
  }
  ~ArpScenario() {
    // The monitor goes first because it still holds the queue and may use it while ending; the
    // root folder, a member, outlives this whole body.
    monitor_.reset();
    queue_->shutdown();
    paths::resetCorvaneRoot();
  }

  fs::path stateFolder() const { return root_.path() / "state"; }
  std::string vendorFile() const { return (root_.path() / "mac_vendor.txt").string(); }

  // Ends the monitor as the service's stop does.
  void stop() { monitor_.reset(); }

  // A new monitor over the same files, as after a service restart.
  void restart() {
    // The old monitor must be gone before the new one is built, as both use the same two state
    // files. Assigning the new one directly would construct it while the old one still lives,
    // before the old one's last writes.
    monitor_.reset();
    monitor_ = std::make_unique<NetworkCaptureArpMonitorNetworkServices>(
        stateFolder() / "cv_networkservices_arp_mac.tmp",
        stateFolder() / "cv_networkservices_arp_status.tmp", std::chrono::seconds(300), nullptr,
        limits_, clock_);
    monitor_->setReceivers({receiver_});
    monitor_->setQueueManager(queue_);
  }

  // Writes the frames as a capture file and feeds what libpcap reads from it to the monitor.
  void replay(const std::vector<Frame>& frames) {
    const std::string path = (root_.path() / "replay.pcap").string();
    arptest::writePcap(path, frames);
    capture::PacketCapture file("", true, capture::PacketCapture::kCaptureSnapLength, 0);
    ASSERT_TRUE(file.openFile(path)) << file.errorText();
    capture::CapturedFrame frame;
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    // The first result other than a frame ends the loop, at the end of the file as well as on a
    // read error. Frames marked invalid are not passed to the monitor.
    while (file.nextFrame(frame, data, length) == capture::PacketCapture::ReadResult::Frame) {
      if (frame.valid) monitor_->handleFrame(kInterface, data, frame, length);
    }
  }

  // The queued findings, taken as the event-log worker takes them.
  std::vector<std::shared_ptr<capture::ArpUpdate>> takeUpdates() {
    // Drains the queue until it returns null. Marking an update completed does not free its place
    // yet; tests that need the room call the queue's runCycle() afterwards.
    std::vector<std::shared_ptr<capture::ArpUpdate>> updates;
    while (auto update = queue_->getNextArpUpdate(receiver_)) {
      update->getRecord()->markCompleted(receiver_);
      updates.push_back(update);
    }
    return updates;
  }

  // Has the logic write every queued finding; returns the events written so far.
  std::vector<Event> writeEvents(CorvaneArpLogic& logic) {
    // Each queued finding is processed exactly once, but the records are then read back from the
    // whole event log. A second call therefore returns the earlier events again, followed by the
    // new ones. A finding that a setting suppresses must still count as processed successfully.
    for (const auto& update : takeUpdates()) EXPECT_TRUE(logic.processEventLog(*update));
    std::vector<Event> events;
    for (const el::EventRecord& record : testsupport::readEvents({700, 701, 702})) {
      EXPECT_EQ(record.source, "Corvane Network Services");
      EXPECT_EQ(record.category, 3);
      events.push_back({record.eventId, record.strings, record.data, record.eventType});
    }
    return events;
  }

  std::vector<Event> writeEvents() {
    // The logic is built here from the current settings, so a test may change settings() at any
    // time before this call.
    CorvaneArpLogic logic(QString::fromStdString(vendorFile()));
    logic.applySettings(settings_, {});
    return writeEvents(logic);
  }

  configuration::arp::EventLogSettings& settings() { return settings_; }
  NetworkCaptureArpMonitorNetworkServices& monitor() { return *monitor_; }
  QueueManager& queue() { return *queue_; }
  const ReceiverId& receiver() const { return receiver_; }

 private:
  // Declared first, so the folder exists before the other members are made and is removed after
  // they are gone.
  testsupport::TempRoot root_;
  capture::NetworkCaptureArpMonitor::Clock clock_;
  capture::NetworkCaptureArpMonitor::Limits limits_;
  std::shared_ptr<QueueManager> queue_ = std::make_shared<QueueManager>(false);
  ReceiverId receiver_ = brellix::newUuid();
  configuration::arp::EventLogSettings settings_;
  std::unique_ptr<NetworkCaptureArpMonitorNetworkServices> monitor_;
};

// New station by IPv4, its request, a probe, a reply, a VLAN-tagged and cut frames, then a
// reply that claims B's address for C, twice.
struct Capture {
  Frame ipv4 = arptest::ipv4Frame(kA, kB, "10.0.0.1", "10.0.0.2");
  Frame request = arptest::arpRequest(kA, "10.0.0.1", "10.0.0.2");
  Frame probe = arptest::arpRequest(kB, "0.0.0.0", "10.0.0.2");
  Frame reply = arptest::arpReply(kB, "10.0.0.2", kA, "10.0.0.1");
  Frame spoof = arptest::arpReply(kC, "10.0.0.2", kA, "10.0.0.1");
  Frame xerox = arptest::ipv4Frame(kXerox, kA, "10.0.0.9", "10.0.0.1");

  // The repeated probe and spoof show that a second sighting adds nothing. The tagged frame and
  // the cut ones bring no event either: 30 bytes end inside the ARP part (14 + 16) and 20 bytes
  // inside the IPv4 header (14 + 6), so the stations 0D, 0E and 0F must not appear.
  std::vector<Frame> frames() const {
    return {
        ipv4,
        request,
        probe,
        probe,
        reply,
        arptest::vlanTagged(arptest::arpRequest("02-00-00-00-00-0D", "10.0.0.4", "10.0.0.1"), 5),
        arptest::truncated(arptest::arpRequest("02-00-00-00-00-0E", "10.0.0.5", "10.0.0.1"), 30),
        arptest::truncated(arptest::ipv4Frame("02-00-00-00-00-0F", kA, "10.0.0.6", "10.0.0.1"), 20),
        spoof,
        spoof,
        xerox};
  }

  // What the frames give with the default event types while learning (700/701 information).
  std::vector<Event> events(bool withSpoofing) const {
    // In the order of the frames. The IPv4 frame reports only A's MAC; its address becomes known
    // with the ARP request. B likewise appears with its probe and gets its address with the reply.
    // Each event carries the complete frame that caused it, padding included.
    std::vector<Event> expected = {
        {700, {kA, kInterfaceUpper, "n/a"}, ipv4},
        {701, {"10.0.0.1", kA, kInterfaceUpper}, request},
        {700, {kB, kInterfaceUpper, "n/a"}, probe},
        {701, {"10.0.0.2", kB, kInterfaceUpper}, reply},
        {700, {kC, kInterfaceUpper, "n/a"}, spoof},
    };
    // Suppressing the spoofing event leaves C's new MAC before it and the new association after it
    // in place. The spoofing event itself carries no frame.
    if (withSpoofing) {
      expected.push_back({702, {kC, kC, "10.0.0.2", kB, kA}, {}, el::event_type::kError});
    }
    expected.push_back({701, {"10.0.0.2", kC, kInterfaceUpper}, spoof});
    expected.push_back({700, {kXerox, kInterfaceUpper, "XEROX CORPORATION"}, xerox});
    return expected;
  }
};

// Runs the whole path from a capture file through monitor, queue and logic to the event log.
// Comparing complete lists catches a missing, an extra and a misplaced event alike.
TEST(ArpMonitor, ACaptureFileGivesTheExpectedEventsInOrder) {
  ArpScenario scenario;
  const Capture capture;
  scenario.replay(capture.frames());
  EXPECT_EQ(scenario.writeEvents(), capture.events(true));
  EXPECT_FALSE(scenario.monitor().cache().isAssociated(kB, "10.0.0.2"))
      << "the previous owner lost its addresses";
  EXPECT_EQ(scenario.monitor().cache().ownerOf("10.0.0.2"), kC);
}

TEST(ArpMonitor, NewAddressesAndUnassociatedRequestsAreTracedAtLevelFive) {
  ArpScenario scenario;
  const fs::path logBase = fs::path(paths::productLogFolder()) / "arp";
  {
    // The log lives only in this block, so it has ended before its file is read below.
    logging::LoggingFile log;
    log.setFileOutput(true);
    log.setMaximumLevel(5);
    log.setLogFile(logBase.string());
    log.writer().start();
    scenario.monitor().setFileLogger(&log);
    scenario.replay(Capture().frames());
    // The scenario outlives the log, so the monitor has to let go of the pointer before the log is
    // destroyed.
    scenario.monitor().setFileLogger(nullptr);
  }
  const std::string text = testsupport::readFile(logBase.string() + "_1.log");
  // The count is that of a piece of text. A case that stops before the value counts the lines for
  // every station together, so it also catches lines about stations that no other case names.
  struct Case {
    std::string line;
    std::size_t count;
  };
  const Case cases[] = {
      {"New MAC address discovered: " + kA + "\n", 1},
      {"New MAC address discovered: " + kXerox + "\n", 1},
      {"New MAC address discovered: ", 4},  // A, B, the spoofer and the Xerox host
      {"Learning: 1\n", 4},
      {"IP Address from ARP request not associated: 10.0.0.1\n", 1},
      {"MAC address from ARP request: " + kA + "\n", 1},
      // The probe's sender address 0.0.0.0 is never associated.
      {"IP Address from ARP request not associated: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(testsupport::countOf(text, c.line), c.count) << text;
  }
}

// Two stations that claim one address in turn make a spoofing attempt of every reply: each is a
// finding, but the text log writes the first lines of a minute and counts the others, at the
// default level too, so that a flood of frames cannot fill it.
TEST(ArpMonitor, LinesAboutSingleFramesAreBoundedAndTheRestCounted) {
  ArpScenario scenario;
  const fs::path logBase = fs::path(paths::productLogFolder()) / "arp";
  constexpr std::size_t kReplies = 400;
  {
    logging::LoggingFile log;
    log.setFileOutput(true);
    log.setMaximumLevel(3);
    log.setLogFile(logBase.string());
    log.writer().start();
    scenario.monitor().setFileLogger(&log);
    std::vector<Frame> frames;
    for (std::size_t i = 0; i < kReplies; ++i) {
      frames.push_back(arptest::arpReply(i % 2 == 0 ? kB : kC, "10.0.0.2", kA, "10.0.0.1"));
    }
    scenario.replay(frames);
    // The monitor is ended while the log still exists, so that the line with the number of omitted
    // lines, expected below, can reach the file.
    scenario.stop();
  }
  const std::string text = testsupport::readFile(logBase.string() + "_1.log");
  // The first of the 400 replies finds the address free, which leaves 399 attempts: the permitted
  // number is written in full and the remainder appears as one count.
  const std::size_t written = testsupport::countOf(text, "SPOOF ATTEMPT: MAC ");
  const std::size_t perMinute = network::RefusalSummary::kTracedLinesPerPeriod;
  EXPECT_EQ(written, perMinute) << text;
  // Every reply after the first claims the address of the other station.
  EXPECT_NE(text.find("Left out " + std::to_string(kReplies - 1 - perMinute) +
                      " more lines in the last 60 seconds: SPOOF ATTEMPT"),
            std::string::npos)
      << text;
  // The first reply gives two findings, B's MAC and its address. The second gives three: C's MAC,
  // the attempt and the new owner. Each of the other 398 gives an attempt and a new owner, so 2 +
  // 3 + 796 = 801.
  EXPECT_EQ(scenario.takeUpdates().size(), 2 * kReplies + 1) << "every finding is kept";
}

TEST(ArpMonitor, WhitelistAndAllowedNetworksSuppressOnlySpoofing) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> values;  // subkey, value text
    bool isSpoofingReported;
  };
  const std::vector<Case> cases = {
      {"nothing allowed", {}, true},
      {"claimed MAC written with ':'", {{"mac_whitelist", "02:00:00:00:00:0c"}}, false},
      {"claimed MAC written with '-'", {{"mac_whitelist", "02-00-00-00-00-0C"}}, false},
      {"another MAC", {{"mac_whitelist", "02-00-00-00-00-0B"}}, true},
      {"the address's network", {{"ipnetworks", "10.0.0.0/24"}}, false},
      {"the address alone", {{"ipnetworks", "10.0.0.2"}}, false},
      {"another network", {{"ipnetworks", "192.168.0.0/16"}}, true},
  };
  const std::string product = constants::kConfigurationKey;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A scenario of its own for each case, so that entries written for one do not reach the next.
    ArpScenario scenario;
    {
      testsupport::RegistryWriter registry;
      registry.createKey(product + "\\Targets");
      registry.createKey(product + "\\arp\\interfaces");
      registry.createKey(product + "\\arp\\mac_whitelist");
      registry.createKey(product + "\\arp\\ipnetworks");
      for (auto [name, value] :
           std::vector<std::pair<const char*, std::uint32_t>>{{"evt_enable", 1},
                                                              {"severity_new_mac-ip", 1},
                                                              {"severity_new_mac-ip_learning", 0},
                                                              {"severity_spoofing", 2}}) {
        // The values lead to the event types that Capture::events() expects, information for
        // learning findings and an error for spoofing, so both ways of configuring the logic share
        // one list.
        registry.setDword(product + "\\arp\\eventlog", name, value);
      }
      int n = 0;
      for (const auto& [subkey, text] : c.values) {
        // The running number gives each entry its own value name, so several entries under one
        // subkey would not overwrite each other.
        registry.setString(product + "\\arp\\" + subkey, "entry" + std::to_string(++n), text);
      }
    }
    configuration::ConfigurationCorvaneNetworkServices configuration(
        nullptr, RegistryKey().getNode(QString::fromLatin1(constants::kConfigurationKey)));
    configuration.readSettings();
    configuration::arp::EventLogSettings settings =
        configuration.arpSettings().getEventLogSettings();
    // The monitor queues its findings for the scenario's receiver, so the settings read from the
    // registry have to be given the same id.
    settings.receiverId = scenario.receiver();
    CorvaneArpLogic logic(QString::fromStdString(scenario.vendorFile()));
    logic.applySettings(settings, configuration.arpSettings().getActions());
    const Capture capture;
    // The allowed MACs and networks were given to the logic alone. The monitor therefore still
    // queues the spoofing finding, and it is the logic that leaves out the event.
    scenario.replay(capture.frames());
    EXPECT_EQ(scenario.writeEvents(logic), capture.events(c.isSpoofingReported));
  }
}

TEST(ArpMonitor, ReconfigurationReplacesTheAllowedNetworks) {
  ArpScenario scenario;
  CorvaneArpLogic logic(QString::fromStdString(scenario.vendorFile()));
  configuration::arp::EventLogSettings settings = scenario.settings();
  settings.ipNetworks.networks = {{QStringLiteral("10.0.0.0"), 24}};
  logic.applySettings(settings, {});
  settings.ipNetworks.networks = {{QStringLiteral("192.168.0.0"), 16}};
  logic.applySettings(settings, {});
  const Capture capture;
  scenario.replay(capture.frames());
  EXPECT_EQ(scenario.writeEvents(logic), capture.events(true))
      << "a network removed from the settings no longer hides spoofing";
}

TEST(ArpMonitor, EventTypesFollowTheSettingsAndFiveWritesNothing) {
  ArpScenario scenario;
  // Of the eight events the capture gives, seven are learning findings, which type 5 turns off.
  // The eighth is the spoofing event, which type 4 turns into an audit success.
  scenario.settings().newMacLearningEventType = 5;
  scenario.settings().spoofingEventType = 4;
  const Capture capture;
  scenario.replay(capture.frames());
  const std::vector<Event> events = scenario.writeEvents();
  ASSERT_EQ(events.size(), 1u) << "learning findings are switched off";
  EXPECT_EQ(events[0].id, 702u);
  EXPECT_EQ(events[0].type, el::event_type::kAuditSuccess);
}

TEST(ArpMonitor, LearningPeriodAndStillPresentFollowTheClock) {
  // The clock reads this variable by reference, so raising it moves the monitor's time without
  // waiting. It is declared before the scenario because the monitor uses it until the scenario
  // ends.
  std::int64_t now = 1700000000;
  ArpScenario scenario([&now] { return now; });
  EXPECT_TRUE(scenario.monitor().isLearning());
  EXPECT_EQ(scenario.monitor().learningStart(), now);
  const Frame fromA = arptest::ipv4Frame(kA, kB, "10.0.0.1", "10.0.0.2");
  scenario.replay({fromA, arptest::arpRequest(kA, "10.0.0.1", "10.0.0.2")});
  auto updates = scenario.takeUpdates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_TRUE(updates[0]->learning);
  EXPECT_TRUE(updates[1]->learning);

  // The interval is the 300 seconds that restart() passes to the monitor, and it must be exceeded:
  // a station seen again after exactly 300 seconds is not reported.
  now += 300;
  scenario.replay({fromA});
  EXPECT_TRUE(scenario.takeUpdates().empty()) << "300 seconds are not yet due";
  now += 1;
  // The first of the two frames makes the report and starts the interval anew, so the second one,
  // at the same time, adds none.
  scenario.replay({fromA, fromA});
  updates = scenario.takeUpdates();
  ASSERT_EQ(updates.size(), 1u) << "301 seconds are, once";
  EXPECT_EQ(updates[0]->type, 3);
  EXPECT_EQ(updates[0]->macAddressNew, kA);
  EXPECT_EQ(updates[0]->ipAddresses, "10.0.0.1");
  EXPECT_EQ(updates[0]->ipAddressFirst, "10.0.0.1");
  EXPECT_TRUE(updates[0]->packetData.empty());

  // The clock already stands 301 seconds after the start, so a full period more is certainly past
  // the end of learning. B has not been seen yet, which gives a new-MAC finding to read the flag
  // from.
  now += capture::NetworkCaptureArpMonitor::kLearningPeriodSeconds;
  scenario.replay({arptest::ipv4Frame(kB, kA, "10.0.0.2", "10.0.0.1")});
  updates = scenario.takeUpdates();
  ASSERT_GE(updates.size(), 1u);
  EXPECT_EQ(updates[0]->type, 0);
  EXPECT_FALSE(updates[0]->learning) << "fourteen days after the first start";
  const std::vector<Event> events = scenario.writeEvents();
  ASSERT_TRUE(events.empty()) << "the updates were taken already";
}

TEST(ArpMonitor, RestartKeepsWhatWasLearnedAndTheLearningStart) {
  std::int64_t now = 1700000000;
  ArpScenario scenario([&now] { return now; });
  const Capture capture;
  const std::vector<Frame> frames = {capture.ipv4, capture.request, capture.probe, capture.reply};
  scenario.replay(frames);
  // One finding for each frame: A's MAC, A's address, B's MAC, B's address.
  EXPECT_EQ(scenario.takeUpdates().size(), 4u);
  const std::int64_t start = scenario.monitor().learningStart();

  // Sixty seconds stay below the 300-second interval, so the replay after the restart cannot bring
  // "still present" findings, and an empty queue really means that nothing was new.
  now += 60;
  scenario.restart();
  EXPECT_EQ(scenario.monitor().learningStart(), start) << "the learning period spans restarts";
  EXPECT_EQ(scenario.monitor().cache().ownerOf("10.0.0.2"), kB);
  scenario.replay(frames);
  EXPECT_TRUE(scenario.takeUpdates().empty()) << "nothing is new after the restart";

  // A status file that does not hold a number ends learning at once.
  scenario.stop();
  // The monitor was stopped first, so nothing it saves while ending can replace this text before
  // the new monitor reads it.
  std::ofstream(scenario.stateFolder() / "cv_networkservices_arp_status.tmp", std::ios::trunc)
      << "abc";
  scenario.restart();
  EXPECT_FALSE(scenario.monitor().isLearning());
  // The mask leaves the nine permission bits, which must be those of the owner alone (0700).
  EXPECT_EQ(fs::status(scenario.stateFolder()).permissions() & fs::perms::all, fs::perms::owner_all)
      << "the state folder is private";
}

TEST(ArpMonitor, StateFolderAnotherUserControlsIsNotUsed) {
  struct Case {
    const char* what;
    bool needsRoot;
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> spoil;
  };
  const std::vector<Case> cases = {
      {"a link to another folder", false,
       [](const fs::path& folder, const fs::path& elsewhere) {
         // The real folder moves away with its files and a link takes its place. A monitor that
         // followed the link would find a valid cache, which makes its loading detectable.
         fs::rename(folder, elsewhere);
         fs::create_directory_symlink(elsewhere, folder);
       }},
      {"another user's folder open to all", true,
       [](const fs::path& folder, const fs::path&) {
         ASSERT_EQ(::chown(folder.c_str(), testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
         fs::permissions(folder, fs::perms::all);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a folder to another user needs root, so without it this case is passed over and the
    // other one still runs.
    if (c.needsRoot && ::geteuid() != 0) continue;
    ArpScenario scenario;
    const Capture capture;
    // The first run learns four things and saves them, so the folder holds real state files when
    // it is spoilt.
    scenario.replay({capture.ipv4, capture.request, capture.probe, capture.reply});
    scenario.stop();
    const fs::path elsewhere = scenario.stateFolder().string() + ".elsewhere";
    c.spoil(scenario.stateFolder(), elsewhere);
    // The place where the files really are: behind the link in the first case, in the folder
    // itself in the second.
    const fs::path planted =
        fs::is_symlink(scenario.stateFolder()) ? elsewhere : scenario.stateFolder();
    // File names with their contents, so that comparing two listings shows added, removed and
    // rewritten files.
    auto listing = [&] {
      std::map<std::string, std::string> files;
      for (const auto& entry : fs::directory_iterator(planted)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] =
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      }
      return files;
    };
    const auto before = listing();
    // With no files there, the unchanged listing at the end would prove nothing.
    ASSERT_FALSE(before.empty());

    scenario.restart();
    EXPECT_NE(scenario.monitor().stateFolderProblem().find("(code 5)"), std::string::npos)
        << scenario.monitor().stateFolderProblem();
    // Checked before the frames are replayed, because the replay itself teaches the monitor that B
    // owns this address.
    EXPECT_NE(scenario.monitor().cache().ownerOf("10.0.0.2"), kB) << "a planted cache was loaded";
    // The monitor keeps working without its folder. Replaying and stopping give it something to
    // save and the occasion to do so, so an unchanged listing means that it held back.
    scenario.replay({capture.ipv4, capture.request, capture.probe, capture.reply});
    scenario.stop();
    EXPECT_EQ(listing(), before) << "the monitor wrote into a folder it does not control";
  }
}

// Floods under the default caps: the cache and the queue stay within them, what is left out is
// counted (findings the full queue dropped are not remembered either), and a known station is
// still watched afterwards.
TEST(ArpMonitor, FloodsStayWithinTheCapsAndAreCounted) {
  constexpr int kFlood = 100000;
  constexpr std::size_t kPerMac = capture::MacCache::kDefaultMaxAddressesPerMac;
  constexpr std::size_t kMaxPending = 20000;
  // Spreads the number over the last three bytes: 99999 (0x01869F) becomes 02-00-00-01-86-9F, so
  // no two numbers give the same MAC.
  auto floodMac = [](int i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "02-00-00-%02X-%02X-%02X", i >> 16, (i >> 8) & 0xFF, i & 0xFF);
    return std::string(mac);
  };
  auto floodIp = [](int i) {
    return "10." + std::to_string(8 + (i >> 16)) + "." + std::to_string((i >> 8) & 0xFF) + "." +
           std::to_string(i & 0xFF);
  };
  struct Case {
    const char* name;
    std::function<std::vector<Frame>()> frames;
    std::size_t macs;
    std::uint64_t droppedMacs;
    std::size_t associations;
    std::uint64_t droppedAssociations;
    std::size_t queued;
    std::uint64_t droppedUpdates;
    std::string watchedMac;  // known before the flood ended
  };
  const Case cases[] = {
      {"new source MACs",
       [&] {
         std::vector<Frame> frames;
         // Each frame offers a new MAC. The queue takes 20000 findings and drops 80000, and the
         // MACs of dropped findings are not kept, so the cache holds 20000 as well without having
         // refused one itself. IPv4 frames associate no addresses.
         for (int i = 0; i < kFlood; ++i) {
           frames.push_back(arptest::ipv4Frame(floodMac(i), kA, "10.9.0.1", "10.0.0.1"));
         }
         return frames;
       },
       kMaxPending, 0, 0, 0, kMaxPending, kFlood - kMaxPending, floodMac(0)},
      // A known MAC announcing ever new sender addresses: its list stops at its cap.
      {"new addresses from one MAC",
       [&] {
         std::vector<Frame> frames{arptest::ipv4Frame(kB, kA, "10.9.0.2", "10.0.0.1")};
         // The expected numbers count C's first request for its MAC alone, which leaves 99999
         // addresses: kPerMac are kept and the others counted as dropped. The queue gets the two
         // new MACs and the kept addresses, and a refused address makes no finding.
         for (int i = 0; i < kFlood; ++i) {
           frames.push_back(arptest::arpRequest(kC, floodIp(i), "10.0.0.1"));
         }
         return frames;
       },
       2, 0, kPerMac, kFlood - 1 - kPerMac, 2 + kPerMac, 0, kB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArpScenario scenario;
    // Sets the queue's capacity to the number that the expected counts are built on.
    scenario.queue().setCapacity(ItemKind::ArpUpdate, {kMaxPending, kMaxPending});
    scenario.replay(c.frames());
    capture::MacCache& cache = scenario.monitor().cache();
    EXPECT_EQ(cache.macCount(), c.macs);
    EXPECT_EQ(cache.droppedMacs(), c.droppedMacs);
    EXPECT_EQ(cache.associationCount(), c.associations);
    EXPECT_EQ(cache.droppedAssociations(), c.droppedAssociations);
    EXPECT_EQ(scenario.queue().queueSize(ItemKind::ArpUpdate), c.queued);
    EXPECT_EQ(scenario.monitor().droppedUpdates(), c.droppedUpdates);
    scenario.takeUpdates();
    // Without this, updates already taken would still occupy the queue, and the finding of the
    // next frame could be dropped.
    scenario.queue().runCycle();  // erases what was taken
    // The station is known and the address new to it, so exactly one finding of type 1 is due. A
    // finding of type 0 would mean that the flood had pushed the station out of the cache.
    scenario.replay({arptest::arpRequest(c.watchedMac, "10.9.9.9", "10.0.0.1")});
    const auto updates = scenario.takeUpdates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]->type, 1);
  }
}

// A flood of forged MACs fills the cache; a station that arrives afterwards is still reported,
// also after a restart, which loads the saved cache.
TEST(ArpMonitor, AFullCacheMakesRoomForANewStation) {
  constexpr int kMaxMacs = 500;
  std::int64_t now = 1700000000;
  capture::NetworkCaptureArpMonitor::Limits limits;
  limits.maxMacs = kMaxMacs;
  ArpScenario scenario([&now] { return now; }, limits);
  std::vector<Frame> flood;
  // Three times as many MACs as the cache may hold: 1500 against 500.
  for (int i = 0; i < 3 * kMaxMacs; ++i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "02-00-00-01-%02X-%02X", i >> 8, i & 0xFF);
    flood.push_back(arptest::ipv4Frame(mac, kA, "10.9.0.1", "10.0.0.1"));
  }
  scenario.replay(flood);
  EXPECT_EQ(scenario.monitor().cache().macCount(), static_cast<std::size_t>(kMaxMacs));
  // All 1500 were reported although the cache never holds more than 500, so a full cache gives up
  // entries instead of refusing new ones. Taking the updates here also keeps them out of the event
  // log, as the logic never sees them.
  EXPECT_EQ(scenario.takeUpdates().size(), flood.size());
  scenario.queue().runCycle();  // erases what was taken

  const Capture capture;
  // The second round uses another station, because the first one is in the cache that the restart
  // saves and loads.
  for (const bool isRestarted : {false, true}) {
    SCOPED_TRACE(isRestarted ? "after a restart" : "before a restart");
    const Frame station = isRestarted ? capture.xerox : capture.ipv4;
    now += 10;
    scenario.replay({station});
    const std::vector<Event> events = scenario.writeEvents();
    // The event log still holds the first round's event during the second, so only the last one is
    // looked at.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().id, 700u);
    EXPECT_EQ(events.back().data, station);
    EXPECT_EQ(scenario.monitor().cache().macCount(), static_cast<std::size_t>(kMaxMacs));
    // Ends the monitor with a full cache and loads that again, which sets up the second round.
    scenario.restart();
  }
}

// Findings the full queue dropped are not remembered: once the queue has room, the same
// stations are reported.
TEST(ArpMonitor, StationsWhoseFindingWasDroppedAreReportedWhenSeenAgain) {
  ArpScenario scenario;
  // Room for two findings while the three frames give one each, all new MACs; the probe adds no
  // address. The third, for the Xerox station, is dropped.
  scenario.queue().setCapacity(ItemKind::ArpUpdate, {2, 2});
  const Capture capture;
  const std::vector<Frame> frames = {capture.ipv4, capture.probe, capture.xerox};
  scenario.replay(frames);
  EXPECT_EQ(scenario.takeUpdates().size(), 2u);
  EXPECT_EQ(scenario.monitor().droppedUpdates(), 1u);
  EXPECT_FALSE(scenario.monitor().cache().contains(kXerox));
  scenario.queue().runCycle();  // erases what was taken

  // The first two stations are known by now and give nothing, so the one finding must be that of
  // the station whose report was lost.
  scenario.replay(frames);
  const auto updates = scenario.takeUpdates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]->type, 0);
  EXPECT_EQ(updates[0]->macAddressNew, kXerox);
}

}  // namespace
}  // namespace brellix::corvane::arp
