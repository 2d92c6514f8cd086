/*
 * Watches the traffic of the chosen network interfaces and turns new MAC addresses, new IP
 * associations and conflicting ARP claims into findings. updateCaptures runs one capture thread
 * per watched interface; their frames reach handleFrame, which compares them with the MAC cache
 * under frameMutex_ and, after releasing it, logs and passes the findings to the derived class's
 * handOver. A finding that is not accepted is counted and, where the cache had learned something
 * for it, that is forgotten again. The cache and the start of the learning period are kept in
 * files, and shutdown ends the captures before it saves them.
 */
#include "networkservices/network_capture_arp_monitor.h"

#include <charconv>

#include "foundation/unix_time.h"
#include "networkservices/thread_capture_interface.h"
#include "platform/file_io.h"
#include "platform/private_folder.h"
#include "platform/text_case.h"
#include "servicecore/logging_file.h"
#include "servicecore/queue_manager.h"
#include "servicecore/text_utilities.h"

namespace brellix::network::capture {
namespace {

using platform::equalsIgnoringCase;

// Whether a drop count has reached the next power of ten since the last report.
constexpr std::int64_t kLossReportSeconds = 3600;

}  // namespace

NetworkCaptureArpMonitor::NetworkCaptureArpMonitor(std::filesystem::path macCachePath,
                                                   std::filesystem::path statusPath,
                                                   std::chrono::seconds cacheSaveInterval,
                                                   logging::LoggingFile* fileLogger)
    : NetworkCaptureArpMonitor(std::move(macCachePath), std::move(statusPath), cacheSaveInterval,
                               fileLogger, Limits{}) {}

// The order of the steps matters: the folders are checked before a state file is touched, the
// cache gets its path, interval and logger before its thread starts, and its file is loaded before
// that thread could save over it.
NetworkCaptureArpMonitor::NetworkCaptureArpMonitor(std::filesystem::path macCachePath,
                                                   std::filesystem::path statusPath,
                                                   std::chrono::seconds cacheSaveInterval,
                                                   logging::LoggingFile* fileLogger, Limits limits,
                                                   Clock clock)
    : macCachePath_(std::move(macCachePath)),
      statusPath_(std::move(statusPath)),
      clock_(clock ? std::move(clock) : Clock(&brellix::secondsSince1970)),
      fileLogger_(fileLogger),
      cache_(limits.maxMacs, limits.maxAddresses, limits.maxAddressesPerMac,
             limits.maxAssociations) {
  // Stands as the start of the learning period when there is no status file or no path to one;
  // otherwise readStatusFile replaces it.
  learningStart_ = now();
  // The braced list holds copies, so clearing both members inside the loop does not disturb the
  // path being looked at. One unfit folder gives up both files, even when they lie in different
  // folders.
  for (const std::filesystem::path& path : {macCachePath_, statusPath_}) {
    if (path.empty() || !path.has_parent_path()) continue;
    if (auto status = platform::ensurePrivateFolder(path.parent_path()); !status) {
      // Another user could plant a cache there or redirect what is saved.
      stateFolderProblem_ = status.toString();
      log(1, "Unable to keep the ARP state files private; they are neither read nor written: " +
                 stateFolderProblem_);
      macCachePath_.clear();
      statusPath_.clear();
      break;
    }
  }
  cache_.setPath(macCachePath_);
  cache_.setSaveInterval(cacheSaveInterval);
  cache_.setFileLogger(fileLogger);
  readStatusFile();
  loadCache();
  if (!cache_.isRunning()) cache_.start();
}

NetworkCaptureArpMonitor::~NetworkCaptureArpMonitor() {
  log(2, "Stopping monitoring and shutting down class");
  shutdown();
  log(2, "Exited");
}

void NetworkCaptureArpMonitor::log(std::int32_t level, const std::string& text) const {
  if (logging::LoggingFile* logger = fileLogger_.load()) logger->log(kComponent, level, text);
}

std::int64_t NetworkCaptureArpMonitor::now() const { return clock_(); }

// The end is exclusive: the second learningStart_ + kLearningPeriodSeconds no longer counts as
// learning.
bool NetworkCaptureArpMonitor::isLearning() const {
  return now() < learningStart_ + kLearningPeriodSeconds;
}

void NetworkCaptureArpMonitor::readStatusFile() {
  if (statusPath_.empty()) return;
  auto content = platform::readFileNoFollow(statusPath_);
  if (!content) {
    if (content.status().code() != platform::win32::kFileNotFound) {
      log(1, "Unable to read the status file: " + content.status().toString());
    }
    // The learning period starts now; keep that start across restarts and crashes.
    writeStatusFile();
    return;
  }
  const std::string& text = *content;
  // Without a line break, find_first_of gives npos and substr takes the whole text. The number may
  // be followed by other characters: "1700x" reads as 1700, while an empty line is an error.
  const std::string_view firstLine = std::string_view(text).substr(0, text.find_first_of("\r\n"));
  std::int64_t start = 0;
  // A first line that is not a number ends the learning period at once.
  if (std::from_chars(firstLine.data(), firstLine.data() + firstLine.size(), start).ec !=
      std::errc()) {
    start = 0;
  }
  learningStart_ = start;
}

// Stores the start as plain decimal seconds, the form readStatusFile parses. A failed write is
// only logged; the monitor goes on with the start it has in memory.
void NetworkCaptureArpMonitor::writeStatusFile() {
  if (statusPath_.empty()) return;
  if (auto status = platform::writeFileAtomically(statusPath_, std::to_string(learningStart_));
      !status) {
    log(1, "Unable to write the status file: " + status.toString());
  }
}

// The flag is set even when the load fails, so the file is tried once and an unreadable one leaves
// the monitor with an empty cache.
void NetworkCaptureArpMonitor::loadCache() {
  if (isCacheLoaded_) return;
  log(3, "Load previous MAC to IP mappings");
  cache_.load();
  isCacheLoaded_ = true;
}

// Needs frameMutex_ because the capture threads read the receivers for each finding they make.
void NetworkCaptureArpMonitor::setReceivers(ReceiverList receivers) {
  std::scoped_lock lock(frameMutex_);
  receivers_ = std::move(receivers);
}

// Takes effect when a capture thread is created; those already running keep the size they were
// given.
void NetworkCaptureArpMonitor::setCaptureBufferSize(int bytes) { captureBufferSize_ = bytes; }

// The cache and the captures already running were handed the earlier pointer and are not told of
// the new one.
void NetworkCaptureArpMonitor::setFileLogger(logging::LoggingFile* fileLogger) {
  fileLogger_ = fileLogger;
}

// The captures run on until the next updateCaptures stops those no longer watched. If no interface
// is added in between, that call falls back to the usable interfaces it finds.
void NetworkCaptureArpMonitor::clearInterfaces() { watched_.clear(); }

std::string NetworkCaptureArpMonitor::interfaceNameFromMac(const std::string& mac) {
  log(3, "Get interface name from mac: " + mac);
  PacketCapture lister("", true, PacketCapture::kListingSnapLength, 0);
  for (const NetworkAdapter& adapter : lister.interfaces()) {
    if (equalsIgnoringCase(adapter.macAddress, mac)) return adapter.adapterName;
  }
  return {};
}

// Goes on past a match without a usable address, since another adapter in the list may carry the
// same MAC.
bool NetworkCaptureArpMonitor::isUsableInterfaceMac(const std::string& mac) {
  PacketCapture lister("", true, PacketCapture::kListingSnapLength, 0);
  for (const NetworkAdapter& adapter : lister.interfaces()) {
    if (equalsIgnoringCase(adapter.macAddress, mac) && hasUsableAddress(adapter)) return true;
  }
  return false;
}

// An unknown MAC, or one without a usable address, is left out and the caller is not told;
// monitoredInterfaces shows what was accepted.
void NetworkCaptureArpMonitor::addInterface(const std::string& mac) {
  log(3, "Add interface with mac: " + mac);
  const std::string name = interfaceNameFromMac(mac);
  log(3, "Interface name: " + name);
  if (!name.empty() && isUsableInterfaceMac(mac)) {
    watched_[mac] = name;
    log(3, "Interface added successfully: " + name);
  }
}

void NetworkCaptureArpMonitor::updateCaptures() {
  if (watched_.empty()) {
    log(3, "No interfaces configured, monitoring on all active interfaces");
    PacketCapture lister("", true, PacketCapture::kListingSnapLength, 0);
    for (const NetworkAdapter& adapter : lister.usableInterfaces()) {
      // What is found stays in watched_, so later calls reuse it and look for interfaces again
      // only after clearInterfaces.
      watched_[adapter.macAddress] = adapter.adapterName;
      log(3, "Use interface: " + adapter.macAddress);
    }
  }
  for (const auto& [mac, name] : watched_) {
    // For a MAC met for the first time, operator[] adds an entry with false, so it counts as not
    // capturing.
    if (captureStates_[mac]) continue;
    log(3, "Interface not currently capturing, start capture: " + mac);
    std::unique_ptr<ThreadCaptureInterface>& thread = captureThreads_[mac];
    // A stopped worker cannot run again, so a returning interface gets a new thread; so does
    // one whose adapter name changed.
    thread = std::make_unique<ThreadCaptureInterface>(
        [this](const std::string& interfaceMac, const std::uint8_t* data,
               const CapturedFrame& frame,
               std::uint32_t length) { handleFrame(interfaceMac, data, frame, length); },
        name, toUpper(mac), captureBufferSize_, fileLogger_.load());
    thread->start();
    captureStates_[mac] = true;
  }
  // Only the flag is cleared: erasing the entry here would invalidate the iterator of this loop.
  // The false flag lets the first loop start the interface again when it returns.
  for (auto& [mac, isCapturing] : captureStates_) {
    if (!isCapturing || watched_.count(mac) != 0) continue;
    if (auto thread = captureThreads_.find(mac); thread != captureThreads_.end()) {
      log(3, "Currently capturing interface needs to stop capturing: " + mac);
      thread->second.reset();  // stops and joins
      captureThreads_.erase(thread);
    }
    isCapturing = false;
  }
}

// With the states gone too, a later updateCaptures starts a capture for every watched interface
// afresh.
void NetworkCaptureArpMonitor::stopAllCaptures() {
  log(3, "Stop capturing on all interfaces");
  // Each thread sees its stop within one read time-out.
  captureThreads_.clear();
  captureStates_.clear();
  log(3, "Capturing on all interfaces is OFF");
}

std::vector<std::string> NetworkCaptureArpMonitor::monitoredInterfaces() const {
  std::vector<std::string> macs;
  for (const auto& [mac, name] : watched_) macs.push_back(mac);
  return macs;
}

// Checks two things: that the capture library loads, and that this process may capture, tried on
// the probe's device or on "lo" when it names none. An open that fails for another reason than
// missing permission still counts as available. Each false leaves its reason in lastError_.
bool NetworkCaptureArpMonitor::captureAvailable() {
  PacketCapture probe("", true, PacketCapture::kListingSnapLength, 0);
  if (!probe.isLoaded()) {
    lastError_ = probe.errorText();
    return false;
  }
  // The library alone is not enough: without the right to capture every interface would fail.
  PacketCapture rights(probe.deviceName().empty() ? "lo" : probe.deviceName(), true,
                       PacketCapture::kListingSnapLength, 0);
  if (!rights.open() && rights.isPermissionDenied()) {
    lastError_ = rights.errorText();
    return false;
  }
  return true;
}

std::string NetworkCaptureArpMonitor::lastError() const {
  return lastError_.empty() ? std::string("Unknown Error") : lastError_;
}

// Does its work once, so the derived destructor and this class's can both call it. The captures
// end first: after that no frame can change the cache behind its last save, and the flush of
// frameLines_ also takes in what the last frames noted.
void NetworkCaptureArpMonitor::shutdown() {
  if (isShutDown_) return;
  isShutDown_ = true;
  isStopping_ = true;
  stopAllCaptures();
  // The cache's thread saves once more when it stops.
  if (!cache_.stop()) cache_.waitForEnd();
  writeStatusFile();
  watched_.clear();
  std::vector<RefusalSummary::Line> lines;
  {
    std::scoped_lock lock(frameMutex_);
    lines = frameLines_.flush();
  }
  for (const RefusalSummary::Line& line : lines) log(line.level, line.text);
  reportLimits();
  log(1, "Shutdown tasks complete");
}

// Null when the MAC has no capture thread. The monitor keeps ownership, so the pointer must not be
// used after updateCaptures or stopAllCaptures has dropped the thread.
const ThreadCaptureInterface* NetworkCaptureArpMonitor::captureThread(
    const std::string& mac) const {
  auto it = captureThreads_.find(mac);
  return it == captureThreads_.end() ? nullptr : it->second.get();
}

// Sums the threads that exist now. The frames of a stopped thread leave the total, so it can fall
// and is 0 after shutdown.
std::uint64_t NetworkCaptureArpMonitor::framesHandled() const {
  std::uint64_t total = 0;
  for (const auto& [mac, thread] : captureThreads_) total += thread->framesHandled();
  return total;
}

// Logs the totals counted so far, whereas reportFullness logs only the growth since its previous
// report.
void NetworkCaptureArpMonitor::reportLimits() {
  if (droppedUpdates_ > 0) {
    log(1, "ARP findings dropped because the queue was full: " + std::to_string(droppedUpdates_));
  }
  if (cache_.evictedMacs() > 0) {
    log(1, "MAC cache full: " + std::to_string(cache_.evictedMacs()) +
               " MAC addresses seen least recently gave way to new ones");
  }
  if (cache_.droppedMacs() > 0 || cache_.droppedAddresses() > 0 ||
      cache_.droppedAssociations() > 0) {
    log(1, "MAC cache full: " + std::to_string(cache_.droppedMacs()) + " MAC addresses, " +
               std::to_string(cache_.droppedAddresses()) + " IP addresses and " +
               std::to_string(cache_.droppedAssociations()) +
               " MAC-to-IP associations not remembered");
  }
}

// Logs how much each loss counter grew since the last report, at most once an hour. With 40 drops
// reported at second 1000, a call at 2000 returns early; at 4600, with 100 drops in total, it logs
// 60. A call that finds no growth does not start a new hour, so the first loss after a quiet time
// is reported at once.
void NetworkCaptureArpMonitor::reportFullness(std::int64_t time) {
  const Losses now{droppedUpdates_.load(), cache_.evictedMacs(), cache_.droppedMacs(),
                   cache_.droppedAddresses(), cache_.droppedAssociations()};
  std::vector<std::string> lines;
  {
    std::scoped_lock lock(reportMutex_);
    // A clock set back does not silence the report for an hour.
    if (lastLossReport_ && time >= *lastLossReport_ &&
        time - *lastLossReport_ < kLossReportSeconds) {
      return;
    }
    // The comparison also protects the unsigned subtraction: the counters were read before the
    // lock was taken, so another thread may have reported a higher value meanwhile.
    const auto grown = [&](std::uint64_t current, std::uint64_t reported, const char* text) {
      if (current > reported) lines.push_back(text + std::to_string(current - reported));
    };
    grown(now.updates, reported_.updates, "ARP findings dropped because the queue is full: ");
    grown(now.evictedMacs, reported_.evictedMacs,
          "MAC cache full, MAC addresses seen least recently gave way to new ones: ");
    grown(now.macs, reported_.macs, "MAC cache full, new MAC addresses are not remembered: ");
    grown(now.addresses, reported_.addresses,
          "MAC cache full, new IP addresses are not remembered: ");
    grown(now.associations, reported_.associations,
          "MAC cache full, new MAC-to-IP associations are not remembered: ");
    if (lines.empty()) return;
    reported_ = now;
    lastLossReport_ = time;
  }
  for (const std::string& line : lines) log(1, line);
}

// Call with frameMutex_ held, as frameLines_ is shared by the capture threads. The lines that come
// out are collected in `lines`, so that the caller can write them to the log after releasing the
// mutex. Nothing is noted while the level is switched off.
void NetworkCaptureArpMonitor::traceFrame(std::int32_t level, platform::FixedText kind,
                                          const std::string& text, std::int64_t time,
                                          std::vector<RefusalSummary::Line>& lines) {
  logging::LoggingFile* logger = fileLogger_.load();
  if (logger == nullptr || !logger->isLevelEnabled(level)) return;
  for (RefusalSummary::Line& line : frameLines_.note({}, kind, level, text, time)) {
    lines.push_back(std::move(line));
  }
}

bool NetworkCaptureArpMonitor::handOverCounted(const ArpUpdate& update) {
  if (handOver(update)) return true;
  ++droppedUpdates_;
  return false;
}

// Runs on the capture threads. One frame can give several findings: type 0 is a new MAC, 1 a new
// MAC-to-IP association, 2 a claim to an address that another MAC owns, and 3 a known MAC seen
// again after more than kStillPresentSeconds. They are built under frameMutex_, so that two
// interfaces cannot both report the same news, and handed over after it is released.
void NetworkCaptureArpMonitor::handleFrame(const std::string& interfaceMac,
                                           const std::uint8_t* data, const CapturedFrame& frame,
                                           std::uint32_t length) {
  const std::string& source = frame.sourceMac;
  if (source.empty()) return;
  const std::int64_t time = now();
  const bool isLearningNow = isLearning();
  std::vector<ArpUpdate> updates;
  // What the cache learned for each finding (a MAC, or a MAC and an address), taken back when
  // the finding is dropped.
  struct Learned {
    std::string mac;
    std::string ip;
  };
  // Runs parallel to `updates`: each finding pushed there needs one entry here, or the loop that
  // hands them over would take back the wrong one. An entry with an empty MAC means that nothing
  // is taken back.
  std::vector<Learned> learned;
  std::vector<RefusalSummary::Line> lines;
  const auto trace = [&](std::int32_t level, platform::FixedText kind, const std::string& text) {
    traceFrame(level, kind, text, time, lines);
  };
  {
    std::scoped_lock lock(frameMutex_);
    auto newUpdate = [&] { return ArpUpdate(toUpper(interfaceMac), time, receivers_); };
    // The finding gets its own copy of the frame's bytes, so it does not depend on the capture's
    // buffer after this call.
    auto frameCopy = [&] { return std::vector<std::uint8_t>(data, data + length); };
    auto association = [&](ArpUpdate update, const std::string& mac, const std::string& ip) {
      update.type = 1;
      update.learning = isLearningNow;
      update.macAddressNew = toUpper(mac);
      update.ipAddressFirst = ip;
      update.packetData = frameCopy();
      return update;
    };

    // Only moves the MAC to the most recently seen place; its last-seen time stays, as the check
    // for type 3 below depends on it.
    const bool isKnown = cache_.touch(source);
    if (!isKnown) {
      // False when the full cache has no room for the MAC; then no finding is made, since the same
      // MAC would be reported again with each frame.
      if (cache_.setLastSeen(source, time, {})) {
        ArpUpdate update = newUpdate();
        trace(5, "New MAC address discovered", "New MAC address discovered: " + source);
        trace(5, "Learning", std::string("Learning: ") + (isLearningNow ? "1" : "0"));
        update.type = 0;
        update.learning = isLearningNow;
        update.macAddressNew = toUpper(source);
        update.packetData = frameCopy();
        updates.push_back(std::move(update));
        learned.push_back({source, {}});
      }
    } else if (frame.isArp && frame.arpOperation == 1 && frame.arpSenderIpText != "0.0.0.0" &&
               !cache_.isAssociated(frame.arpSenderMac, frame.arpSenderIpText)) {
      trace(5, "IP Address from ARP request not associated",
            "IP Address from ARP request not associated: " + frame.arpSenderIpText);
      trace(5, "MAC address from ARP request",
            "MAC address from ARP request: " + frame.arpSenderMac);
      if (cache_.associate(frame.arpSenderIpText, frame.arpSenderMac)) {
        updates.push_back(association(newUpdate(), frame.arpSenderMac, frame.arpSenderIpText));
        learned.push_back({frame.arpSenderMac, frame.arpSenderIpText});
      }
    }
    if (frame.isArp && frame.arpOperation == 2) {
      const std::string& address = frame.arpSenderIpText;
      const std::string& claimed = frame.arpSenderMac;
      if (cache_.isClaimedByOther(address, claimed)) {
        const std::string previous = cache_.ownerOf(address);
        trace(2, "SPOOF ATTEMPT",
              "SPOOF ATTEMPT: MAC " + source + " is trying to associate " + claimed + " with IP " +
                  address + " which is already associated with " + previous +
                  "Host with MAC address " + frame.destinationMac +
                  " is possibly target of an ARP spoof attack");
        ArpUpdate update = newUpdate();
        update.type = 2;
        update.macAddressSender = toUpper(source);
        update.macAddressClaimed = toUpper(claimed);
        update.ipAddresses = address;
        update.macAddressPrevious = toUpper(previous);
        update.macAddressTarget = toUpper(frame.destinationMac);
        // Pushed as a copy, because the same object is turned into the type 1 finding below.
        // Neither of the two is taken back from the cache when it is dropped.
        updates.push_back(update);
        learned.push_back({});
        // Must come before associate, which makes the claimer the owner; afterwards this call
        // would empty the claimer's list instead. If A has .5 and .6 and B claims .5, A's list
        // loses both, yet A still owns .6, and A's next ARP request from .6 is reported as a new
        // association.
        cache_.clearAddressesOfOwner(address);
        // When the claimer's list is full the ownership stays, and its next claim is reported
        // again.
        (void)cache_.associate(address, claimed);  // counted by the cache
        // The same finding, now as the association it makes.
        updates.push_back(association(std::move(update), claimed, address));
        learned.push_back({});
      } else if (!cache_.isAssociated(source, address)) {
        if (cache_.associate(address, source)) {
          trace(2, "New MAC-to-IP association", source + ": " + address);
          updates.push_back(association(newUpdate(), source, address));
          learned.push_back({source, address});
        }
      }
    }
    if (isKnown) {
      const std::optional<std::int64_t> lastSeen = cache_.lastSeenOf(source);
      // The stored time is that of the last report, not of the last frame, so a MAC that keeps
      // sending gives one type 3 finding per period. A MAC first learned through associate has
      // time 0, which makes its age the whole of `time`.
      if (lastSeen && time - *lastSeen > kStillPresentSeconds) {
        // Renewed when the finding is made, not when it is accepted: if it is dropped, the next
        // one waits for another full period.
        cache_.setLastSeen(source, time, {});
        ArpUpdate update = newUpdate();
        update.type = 3;
        update.macAddressNew = toUpper(source);
        update.ipAddresses = cache_.addressesOf(source);
        update.ipAddressFirst = cache_.firstAddressOf(source);
        updates.push_back(std::move(update));
        learned.push_back({});
      }
    }
  }
  // Logging and handing over happen without frameMutex_, so a slow log or queue does not hold up
  // the other capture threads.
  for (const RefusalSummary::Line& line : lines) log(line.level, line.text);
  std::vector<Learned> forgotten;
  for (std::size_t i = 0; i < updates.size(); ++i) {
    if (!handOverCounted(updates[i]) && !learned[i].mac.empty()) forgotten.push_back(learned[i]);
  }
  // Taking back what was learned makes the next matching frame count as new, so a finding lost to
  // a full queue is made again later. The mutex is taken afresh, because other captures may have
  // been using the cache since it was released.
  if (!forgotten.empty()) {
    std::scoped_lock lock(frameMutex_);
    for (const Learned& item : forgotten) {
      if (item.ip.empty()) {
        cache_.forget(item.mac);
      } else {
        cache_.forgetAssociation(item.mac, item.ip);
      }
    }
  }
  reportFullness(time);
}

}  // namespace brellix::network::capture

namespace brellix::corvane::arp {

NetworkCaptureArpMonitorNetworkServices::~NetworkCaptureArpMonitorNetworkServices() {
  // The captures call handOver: they end before this part of the object goes.
  shutdown();
}

// Set without a lock, while handOver reads the pointer on the capture threads: call it before the
// first updateCaptures. Findings made without a queue manager count as dropped.
void NetworkCaptureArpMonitorNetworkServices::setQueueManager(
    std::shared_ptr<QueueManager> queueManager) {
  queueManager_ = std::move(queueManager);
}

// Refuses instead of waiting when the queue is full, so a capture thread is not held up here;
// false makes handOverCounted count the loss and handleFrame forget what it learned.
bool NetworkCaptureArpMonitorNetworkServices::handOver(
    const brellix::network::capture::ArpUpdate& update) {
  if (!queueManager_) return false;
  if (queueManager_->isFull(ItemKind::ArpUpdate)) return false;
  queueManager_->addArpUpdate(update, false);
  return true;
}

}  // namespace brellix::corvane::arp
