/*
 * Runs the capture loop of one interface: open, read frames, hand the valid ones to the handler,
 * and reopen after a pause when opening or reading fails. A stop request signals a wake event that
 * the capture also waits on, which ends a pending read early. Kernel counters are copied out of
 * the capture on its own thread and kept under a mutex, so statistics() can answer other threads
 * without touching the capture.
 */
#include "networkservices/thread_capture_interface.h"

#include <optional>
#include <stop_token>

#include "platform/wake_event.h"
#include "servicecore/logging_file.h"

namespace brellix::network::capture {
namespace {

constexpr std::chrono::seconds kStatisticsInterval{5};

}  // namespace

// component_ is built from the member interfaceMac_, since the parameter has been moved from by
// then. This relies on interfaceMac_ being declared before component_.
ThreadCaptureInterface::ThreadCaptureInterface(FrameHandler handleFrame, std::string deviceName,
                                               std::string interfaceMac, int bufferSize,
                                               logging::LoggingFile* fileLogger)
    : handleFrame_(std::move(handleFrame)),
      deviceName_(std::move(deviceName)),
      interfaceMac_(std::move(interfaceMac)),
      bufferSize_(bufferSize),
      fileLogger_(fileLogger),
      component_("ThreadCaptureInterface:" + interfaceMac_) {}

// The thread has to end here, before the members that doWork uses are destroyed. When stop()
// returns false, the destructor goes on waiting.
ThreadCaptureInterface::~ThreadCaptureInterface() {
  if (!stop()) waitForEnd();
}

void ThreadCaptureInterface::log(std::int32_t level, const std::string& text,
                                 const std::string& detail) const {
  if (fileLogger_ != nullptr) fileLogger_->log(component_, level, text + ": " + detail);
}

std::optional<CaptureStatistics> ThreadCaptureInterface::statistics() const {
  std::scoped_lock lock(statisticsMutex_);
  // Without a reading from an open capture, and with nothing received or dropped in closed ones,
  // there is no result rather than a row of zeros.
  if (!current_ && closedTotals_.received == 0 && closedTotals_.dropped == 0) return std::nullopt;
  CaptureStatistics total = closedTotals_;
  if (current_) {
    total.received += current_->received;
    total.dropped += current_->dropped;
    total.droppedByInterface += current_->droppedByInterface;
  }
  return total;
}

// The capture is asked before the lock is taken, so readers of statistics() do not wait for that
// call.
void ThreadCaptureInterface::takeStatistics(PacketCapture& capture, bool isFinal) {
  const std::optional<CaptureStatistics> now = capture.statistics();
  std::scoped_lock lock(statisticsMutex_);
  // A failed read keeps the previous numbers, so a capture that broke still contributes its last
  // known counts.
  if (now) current_ = now;
  // The final reading moves into the closed totals and current_ is cleared, so it is not added
  // twice: with 100 closed and 40 current, statistics() gives 140 before and after the move.
  if (isFinal && current_) {
    closedTotals_.received += current_->received;
    closedTotals_.dropped += current_->dropped;
    closedTotals_.droppedByInterface += current_->droppedByInterface;
    current_.reset();
  }
}

namespace {

// A wake event that a stop request signals, so that a wait for frames ends at once.
// The callback is a plain member registered after the event (members start in declaration
// order): g++ 12 reads a stop_callback inside std::optional as maybe uninitialized.
class StopDescriptor {
 public:
  // If a stop was requested already, the callback runs inside this constructor, which is why wake_
  // must exist by then.
  explicit StopDescriptor(std::stop_token token)
      : wake_(platform::WakeEvent::create()), callback_(std::move(token), Wake{this}) {}
  // The callback keeps the address of this object, so a copy would signal the wrong event.
  StopDescriptor(const StopDescriptor&) = delete;
  StopDescriptor& operator=(const StopDescriptor&) = delete;
  int get() const { return wake_ ? wake_->descriptor() : -1; }
  std::string failure() const { return wake_.status().toString(); }

 private:
  struct Wake {
    const StopDescriptor* self;
    void operator()() const {
      if (self->wake_) self->wake_->signal();
    }
  };
  platform::Result<platform::WakeEvent> wake_;
  // Destroyed first: unregistering waits for a callback that runs on the stopping thread, so
  // the event outlives every call.
  std::stop_callback<Wake> callback_;
};
}  // namespace

void ThreadCaptureInterface::doWork() {
  PacketCapture capture(deviceName_, true, PacketCapture::kCaptureSnapLength, bufferSize_);
  const StopDescriptor stopDescriptor(getStopToken());
  if (stopDescriptor.get() < 0) {
    log(1, "Unable to create the stop descriptor, stops wait for the read time-out",
        stopDescriptor.failure());
  }
  capture.setWakeDescriptor(stopDescriptor.get());
  std::string lastFailure;
  bool hasCaptured = false;
  // Starting at the present time makes the first completed read take statistics at once.
  auto nextStatistics = std::chrono::steady_clock::now();
  CapturedFrame frame;
  while (!isStopRequested()) {
    if (!capture.isOpen()) {
      if (!capture.open()) {
        // An interface that stays away repeats the same error at each retry; comparing the text
        // keeps that to one log line.
        if (capture.errorText() != lastFailure) {
          lastFailure = capture.errorText();
          log(1, "Unable to start capturing on interface", lastFailure);
        }
        waitForSignal(kReopenInterval);
        continue;
      }
      log(3, hasCaptured ? "Capture resumed on interface" : "Starting to capture on interface",
          deviceName_);
      hasCaptured = true;
      // Forgetting the old text lets the same failure be logged again if it returns after a
      // working capture.
      lastFailure.clear();
      isCapturing_ = true;
    }
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    const PacketCapture::ReadResult result = capture.nextFrame(frame, data, length);
    if (result == PacketCapture::ReadResult::Frame) {
      // Frames that were not decoded are neither handed on nor counted, so framesHandled_ can be
      // lower than the kernel's received count.
      if (frame.valid) {
        handleFrame_(interfaceMac_, data, frame, length);
        ++framesHandled_;
      }
    } else if (result != PacketCapture::ReadResult::Timeout) {
      // A live capture has no end: both an error and an end are a capture that must be
      // reopened, after a pause so that a vanished interface costs no CPU.
      lastFailure = capture.errorText();
      log(1, "Capture failed on interface, reopening", lastFailure);
      // The counters are read before close, while the capture still exists; those of the reopened
      // capture are added to them later.
      takeStatistics(capture, true);
      capture.close();
      isCapturing_ = false;
      waitForSignal(kReopenInterval);
      continue;
    }
    // The check follows time-outs as well as frames, so the counters are refreshed on a quiet
    // interface too.
    if (std::chrono::steady_clock::now() >= nextStatistics) {
      takeStatistics(capture, false);
      nextStatistics = std::chrono::steady_clock::now() + kStatisticsInterval;
    }
  }
  // A capture that failed was counted and closed in the loop, so only one still open needs its
  // final reading.
  if (capture.isOpen()) takeStatistics(capture, true);
  if (const auto totals = statistics()) {
    log(2, "Capture statistics",
        std::to_string(framesHandled_) + " frames handled, " + std::to_string(totals->received) +
            " received, " + std::to_string(totals->dropped) + " dropped by the kernel, " +
            std::to_string(totals->droppedByInterface) + " dropped by the interface");
  }
  log(3, "Stopping capture activity", "");
  capture.close();
  isCapturing_ = false;
}

}  // namespace brellix::network::capture
