#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "networkservices/mac_cache.h"
#include "networkservices/packet_capture.h"
#include "networkservices/refusal_summary.h"
#include "servicecore/arp_update.h"

namespace brellix::logging {
class LoggingFile;
}

namespace brellix::corvane {
class QueueManager;
}

namespace brellix::network::capture {

class ThreadCaptureInterface;

// Watches the ARP traffic of the local network: chooses the interfaces to capture on, runs one
// capture thread per interface, and judges every decoded frame:
// - a source MAC never seen before is a new station (update type 0);
// - an ARP request from a known station whose sender address is new for its sender MAC, and an
//   ARP reply whose sender address is new for its source MAC, are new associations (type 1);
// - an ARP reply that claims an address another MAC owns is a spoofing attempt (type 2),
//   followed by the association it makes;
// - a known station seen more than 300 seconds after its last report is still present
//   (type 3).
// Each finding is handed over (handOver) addressed to the receiver ids. What was learned
// survives restarts in the MAC cache's file; the start of the 14-day learning period survives
// in the status file, written as soon as it is first set.
//
// Memory stays bounded under a flood: the cache has fixed caps (MacCache; the MAC seen least
// recently gives way to a new one), and a finding that handOver refuses (a full queue) is
// dropped. A dropped finding is not remembered either (a new MAC is forgotten again, a new
// association taken back), so the station is reported when it is next seen. A full cache or
// queue is logged at level 1, at most once an hour with the counts since the last line. The
// lines about single frames (new stations, associations, spoofing attempts) are bounded per kind
// a minute and the rest counted, so that no level lets a flood of frames fill the text log.
//
// Threads: handleFrame runs on every capture thread at once and is serialised inside; the
// configuration calls (setReceivers, setCaptureBufferSize, clearInterfaces, addInterface,
// updateCaptures, shutdown) belong to the owning component's thread.
class NetworkCaptureArpMonitor {
 public:
  static constexpr std::int32_t kLearningPeriodSeconds = 1209600;
  static constexpr std::int64_t kStillPresentSeconds = 300;
  static constexpr char kComponent[] = "NetworkCaptureArpMonitor";

  // Seconds since 1970 (UTC).
  using Clock = std::function<std::int64_t()>;

  struct Limits {
    std::size_t maxMacs = MacCache::kDefaultMaxMacs;
    std::size_t maxAddresses = MacCache::kDefaultMaxAddresses;
    std::size_t maxAddressesPerMac = MacCache::kDefaultMaxAddressesPerMac;
    std::size_t maxAssociations = MacCache::kDefaultMaxAssociations;
  };

  // Reads the status file, loads the cache and starts its save thread. The folder of the two
  // files is made private (0700) first; when it cannot be (a link, another user's folder, rights
  // that cannot be narrowed) neither file is read or written, and stateFolderProblem says why.
  NetworkCaptureArpMonitor(std::filesystem::path macCachePath, std::filesystem::path statusPath,
                           std::chrono::seconds cacheSaveInterval, logging::LoggingFile* fileLogger,
                           Limits limits, Clock clock = {});
  NetworkCaptureArpMonitor(std::filesystem::path macCachePath, std::filesystem::path statusPath,
                           std::chrono::seconds cacheSaveInterval,
                           logging::LoggingFile* fileLogger);
  // shutdown() when it has not run. The capture threads call handOver: a derived class calls
  // shutdown() in its own destructor, before its part of the object goes.
  virtual ~NetworkCaptureArpMonitor();
  NetworkCaptureArpMonitor(const NetworkCaptureArpMonitor&) = delete;
  NetworkCaptureArpMonitor& operator=(const NetworkCaptureArpMonitor&) = delete;

  // Takes one finding; false when it was not taken (counted as dropped).
  virtual bool handOver(const ArpUpdate& update) = 0;

  // The detection rules for one frame captured on the interface `interfaceMac`.
  void handleFrame(const std::string& interfaceMac, const std::uint8_t* data,
                   const CapturedFrame& frame, std::uint32_t length);

  // Configuration (the owner's thread).
  void setReceivers(ReceiverList receivers);
  void setCaptureBufferSize(int bytes);
  void setFileLogger(logging::LoggingFile* fileLogger);
  void clearInterfaces();
  // Watches the adapter with this MAC (any case) when it has a usable address.
  void addInterface(const std::string& mac);
  // With no interface added, watches every usable adapter; starts a capture thread for each
  // watched interface that has none, and stops those no longer watched.
  void updateCaptures();
  void stopAllCaptures();
  std::vector<std::string> monitoredInterfaces() const;
  // Whether the capture library is loaded and this process may capture; lastError says why
  // not.
  bool captureAvailable();
  // The last error text, or "Unknown Error".
  std::string lastError() const;
  // Why the state files are not used; empty when they are.
  const std::string& stateFolderProblem() const { return stateFolderProblem_; }
  // Stops the captures and the cache's thread (which saves a last time) and writes the status
  // file. Idempotent.
  void shutdown();
  bool isStopping() const { return isStopping_; }

  bool isLearning() const;
  std::int64_t learningStart() const { return learningStart_; }

  MacCache& cache() { return cache_; }
  std::uint64_t droppedUpdates() const { return droppedUpdates_; }
  // The capture thread of an interface MAC, or null (tests, statistics).
  const ThreadCaptureInterface* captureThread(const std::string& mac) const;
  std::uint64_t framesHandled() const;

 protected:
  void log(std::int32_t level, const std::string& text) const;

 private:
  void readStatusFile();
  void writeStatusFile();
  void loadCache();
  std::string interfaceNameFromMac(const std::string& mac);
  bool isUsableInterfaceMac(const std::string& mac);
  std::int64_t now() const;
  // False when the finding was dropped (counted).
  bool handOverCounted(const ArpUpdate& update);
  void reportLimits();
  // One line an hour at most for each kind of loss that grew since the last line.
  void reportFullness(std::int64_t time);
  // Notes a line about one frame of `kind` when the log writes `level`; what is to be written
  // now goes to `lines`, to be written once frameMutex_ (held by the caller) is let go.
  void traceFrame(std::int32_t level, platform::FixedText kind, const std::string& text,
                  std::int64_t time, std::vector<RefusalSummary::Line>& lines);

  // Empty when the state folder is not private.
  std::filesystem::path macCachePath_;
  std::filesystem::path statusPath_;
  std::string stateFolderProblem_;
  const Clock clock_;
  std::int64_t learningStart_ = 0;
  std::atomic<logging::LoggingFile*> fileLogger_{nullptr};
  std::atomic<bool> isStopping_{false};
  bool isShutDown_ = false;
  bool isCacheLoaded_ = false;
  int captureBufferSize_ = 0;
  std::string lastError_;

  // The owner's thread only.
  std::map<std::string, std::string> watched_;  // interface MAC -> adapter name
  std::map<std::string, bool> captureStates_;   // interface MAC -> capturing
  std::map<std::string, std::unique_ptr<ThreadCaptureInterface>> captureThreads_;

  MacCache cache_;

  // Serialises the rules of handleFrame across capture threads and guards receivers_ and
  // frameLines_.
  mutable std::mutex frameMutex_;
  ReceiverList receivers_;
  RefusalSummary frameLines_{RefusalSummary::tracedLines()};

  std::atomic<std::uint64_t> droppedUpdates_{0};

  // The losses already reported and when, so that a flood writes few lines. Guarded by
  // reportMutex_.
  struct Losses {
    std::uint64_t updates = 0;
    std::uint64_t evictedMacs = 0;
    std::uint64_t macs = 0;
    std::uint64_t addresses = 0;
    std::uint64_t associations = 0;
  };
  std::mutex reportMutex_;
  Losses reported_;
  std::optional<std::int64_t> lastLossReport_;
};

}  // namespace brellix::network::capture

namespace brellix::corvane::arp {

// The monitor of the network services: hands each finding to the queue manager, unless the
// queue manager finds the ARP queue full (QueueManager::kArpCapacity).
class NetworkCaptureArpMonitorNetworkServices
    : public brellix::network::capture::NetworkCaptureArpMonitor {
 public:
  using NetworkCaptureArpMonitor::NetworkCaptureArpMonitor;
  ~NetworkCaptureArpMonitorNetworkServices() override;

  void setQueueManager(std::shared_ptr<QueueManager> queueManager);

  bool handOver(const brellix::network::capture::ArpUpdate& update) override;

 private:
  std::shared_ptr<QueueManager> queueManager_;
};

}  // namespace brellix::corvane::arp
