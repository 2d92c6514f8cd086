// The monitor's capture threads on two live interfaces at once, inside a network namespace the
// test makes, with tcpreplay sending on both from a peer namespace at the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "networkservices/network_capture_arp_monitor.h"
#include "networkservices/tests/arp_frames.h"
#include "networkservices/thread_capture_interface.h"
#include "servicecore/queue_manager.h"
#include "servicecore/text_utilities.h"
#include "testsupport/net_namespace.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane::arp {
namespace {

namespace fs = std::filesystem;

// The environment variable that tells the child process the name of the peer namespace.
constexpr char kPeerVariable[] = "CORVANE_ARP_TEST_PEER";
constexpr int kStationsPerInterface = 300;
// The index is the interface number used throughout: entry i belongs to cvmon<i>, whose peer is
// cvpeer<i>.
const std::vector<std::string> kInterfaceMacs = {"0A-00-00-00-00-01", "0A-00-00-00-00-02"};

// The interface goes into the fourth byte and the station into the last two, so the two interfaces
// never share a station MAC: interface 1, station 299 (0x12B) gives 02-00-00-01-01-2B.
std::string stationMac(int interfaceIndex, int station) {
  char mac[18];
  std::snprintf(mac, sizeof mac, "02-00-00-%02X-%02X-%02X", interfaceIndex, station >> 8,
                station & 0xFF);
  return mac;
}

// Inside the namespace: watch both interfaces, replay on both peers at once, and check that
// every station was found once, on its own interface.
void runInNamespace(const std::string& peer) {
  testsupport::TempDir dir;
  auto queue = std::make_shared<QueueManager>(false);
  const ReceiverId receiver = brellix::newUuid();
  NetworkCaptureArpMonitorNetworkServices monitor(dir.path() / "state" / "mac.tmp",
                                                  dir.path() / "state" / "status.tmp",
                                                  std::chrono::seconds(300), nullptr);
  monitor.setQueueManager(queue);
  monitor.setReceivers({receiver});
  ASSERT_TRUE(monitor.captureAvailable()) << monitor.lastError();
  // A configured MAC that no adapter has is left out, and with none left every usable
  // interface is watched.
  monitor.addInterface("0A-00-00-00-00-99");
  monitor.updateCaptures();
  ASSERT_EQ(monitor.monitoredInterfaces(), kInterfaceMacs);
  // Both threads must be capturing before the senders start, since frames sent earlier would be
  // missed and the count below would never be reached.
  ASSERT_TRUE(testsupport::waitFor([&] {
    for (const std::string& mac : kInterfaceMacs) {
      const auto* thread = monitor.captureThread(mac);
      if (thread == nullptr || !thread->isCapturing()) return false;
    }
    return true;
  }));

  std::vector<std::unique_ptr<testsupport::RunningProgram>> senders;
  for (int i = 0; i < 2; ++i) {
    std::vector<arptest::Frame> frames;
    for (int station = 0; station < kStationsPerInterface; ++station) {
      const std::string mac = stationMac(i + 1, station);
      // Stations 250 to 299 repeat the addresses of stations 0 to 49. The check at the end looks
      // at new-MAC findings alone, so just the MACs have to be unique.
      const std::string ip = "10.6" + std::to_string(i) + ".1." + std::to_string(station % 250);
      frames.push_back(arptest::arpRequest(mac, ip, "10.6" + std::to_string(i) + ".0.254"));
    }
    const std::string file = (dir.path() / ("load" + std::to_string(i) + ".pcap")).string();
    arptest::writePcap(file, frames);
    // Both programs are started before either is waited for, which is what makes the two loads
    // overlap. "ip netns exec" runs tcpreplay inside the peer namespace, where the cvpeer ends
    // are.
    senders.push_back(std::make_unique<testsupport::RunningProgram>(
        std::vector<std::string>{testsupport::programPath("ip"), "netns", "exec", peer, "tcpreplay",
                                 "-q", "--pps=5000", "-i", "cvpeer" + std::to_string(i), file}));
  }
  for (auto& sender : senders) {
    const testsupport::ProgramResult sent = sender->wait();
    ASSERT_EQ(sent.exitCode, 0) << sent.output;
  }
  // The senders' exit says that the frames were sent, not that the capture threads have handled
  // them, hence the wait for 2 * 300 = 600 frames.
  ASSERT_TRUE(testsupport::waitFor([&] {
    return monitor.framesHandled() >= 2u * kStationsPerInterface;
  })) << monitor.framesHandled();
  // The monitor is shut down before the queue is drained, so that no capture thread adds findings
  // while the loop below reads them.
  monitor.shutdown();

  std::map<std::string, std::string> foundOn;  // station -> interface
  while (auto update = queue->getNextArpUpdate(receiver)) {
    update->getRecord()->markCompleted(receiver);
    if (update->type != 0) continue;
    // emplace() refuses a key it already holds, so a second new-MAC finding for one station fails
    // here, whichever interface it came from.
    EXPECT_TRUE(foundOn.emplace(update->macAddressNew, update->macAddressInterface).second)
        << update->macAddressNew << " found twice";
  }
  for (int i = 0; i < 2; ++i) {
    for (int station = 0; station < kStationsPerInterface; ++station) {
      // For a station that was never found, operator[] yields an empty text, which shows up as a
      // mismatch with the interface's MAC.
      EXPECT_EQ(foundOn[stationMac(i + 1, station)], kInterfaceMacs[i])
          << stationMac(i + 1, station);
    }
  }
  queue->shutdown();
}

TEST(ArpCaptureLive, TwoInterfacesAreCapturedAtOnce) {
  // This test body runs in two processes: the parent builds the namespaces and starts the test
  // program again inside one of them, and that child takes this branch. The check has to come
  // first, or the child would build namespaces of its own.
  if (testsupport::isNamespaceChild()) {
    runInNamespace(std::getenv(kPeerVariable));
    return;
  }
  if (const std::string why = testsupport::namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
  testsupport::NetNamespace monitor;
  testsupport::NetNamespace peer;
  for (int i = 0; i < 2; ++i) {
    const std::string ours = "cvmon" + std::to_string(i);
    std::string mac = kInterfaceMacs[static_cast<std::size_t>(i)];
    // The monitor's texts separate MAC bytes with "-", while the link is set up with the ":" form.
    std::replace(mac.begin(), mac.end(), '-', ':');
    testsupport::addVethPair(monitor, ours, peer, "cvpeer" + std::to_string(i), mac);
    monitor.exec({"ip", "addr", "add", "10.6" + std::to_string(i) + ".0.1/24", "dev", ours});
  }
  const testsupport::CommandResult child =
      monitor.runSelf("ArpCaptureLive.TwoInterfacesAreCapturedAtOnce",
                      {std::string(kPeerVariable) + "=" + peer.name()});
  // Failed expectations in the child reach the parent only through its exit code, so its output is
  // attached to the message.
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

}  // namespace
}  // namespace brellix::corvane::arp
