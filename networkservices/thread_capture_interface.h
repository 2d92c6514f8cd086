#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/thread_wrapper.h"
#include "networkservices/packet_capture.h"

namespace brellix::logging {
class LoggingFile;
}

namespace brellix::network::capture {

// The capture thread of one watched interface: opens a live capture on the device (snap length
// 128, the configured kernel buffer size, filter "arp or ip") and hands every decoded frame to
// the owner's frame handler on this thread.
//
// A capture that cannot be opened, or that fails while reading (the interface went down or
// was deleted), is closed and opened again every kReopenInterval until it works or the thread
// is stopped; each new failure text is logged once, and the capture's return is logged. The
// thread never spins: every read waits up to the read time-out of one second, every retry
// waits for the interval, and a stop wakes both.
//
// Threads: the monitor owns, starts and stops it; the counters may be read from any thread.
class ThreadCaptureInterface : public ThreadWrapper {
 public:
  static constexpr std::chrono::seconds kReopenInterval{2};

  // Called on the capture thread with the interface MAC and each decoded frame.
  using FrameHandler = std::function<void(const std::string& interfaceMac, const std::uint8_t* data,
                                          const CapturedFrame& frame, std::uint32_t length)>;

  ThreadCaptureInterface(FrameHandler handleFrame, std::string deviceName, std::string interfaceMac,
                         int bufferSize, logging::LoggingFile* fileLogger);
  ~ThreadCaptureInterface() override;

  const std::string& deviceName() const { return deviceName_; }
  const std::string& interfaceMac() const { return interfaceMac_; }
  // "ThreadCaptureInterface:" and the interface MAC.
  const std::string& componentName() const { return component_; }

  std::uint64_t framesHandled() const { return framesHandled_; }
  // True while a capture is open.
  bool isCapturing() const { return isCapturing_; }
  // The kernel's counters of the current capture (summed over reopened ones), taken at the
  // last read of them: every few seconds while capturing and at the end.
  std::optional<CaptureStatistics> statistics() const;

 protected:
  void doWork() override;

 private:
  void log(std::int32_t level, const std::string& text, const std::string& detail) const;
  void takeStatistics(PacketCapture& capture, bool isFinal);

  const FrameHandler handleFrame_;
  const std::string deviceName_;
  const std::string interfaceMac_;
  const int bufferSize_;
  logging::LoggingFile* const fileLogger_;
  const std::string component_;

  std::atomic<std::uint64_t> framesHandled_{0};
  std::atomic<bool> isCapturing_{false};

  mutable std::mutex statisticsMutex_;
  // Guarded by statisticsMutex_: the totals of closed captures and the latest of the open one.
  CaptureStatistics closedTotals_;
  std::optional<CaptureStatistics> current_;
};

}  // namespace brellix::network::capture
