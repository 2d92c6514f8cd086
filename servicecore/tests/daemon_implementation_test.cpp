#include "servicecore/daemon_implementation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "foundation/paths.h"
#include "servicecore/arp_update.h"
#include "servicecore/configuration_network_services.h"
#include "servicecore/logging_file.h"
#include "servicecore/network_services_timing.h"
#include "servicecore/queue_manager.h"
#include "servicecore/text_utilities.h"
#include "testsupport/event_records.h"
#include "testsupport/registry_writer.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::daemon {
namespace {

constexpr char kArp[] = "Software\\brellix\\Corvane\\arp";
constexpr char kNotify[] = "Software\\brellix\\Corvane\\Notify";

// Listener routines that count their runs and end when asked to, or, when told to hang, only
// once released.
struct FakeListeners {
  std::atomic<int> arpStarts{0};
  std::atomic<int> arpRunning{0};
  std::atomic<int> otherStarts{0};
  std::atomic<bool> isHanging{false};
  // Queued and held by the hanging listener, as a worker holds the records it writes.
  std::size_t heldItems = 0;
  // Handed to the queue by the hanging listener once the queue's shutdown has passed over it,
  // as a syslog listener's stop hands on what its open connections still held; it then ends.
  std::size_t lateItems = 0;
  std::atomic<pid_t> arpThread{0};
  std::mutex mutex;
  std::condition_variable released;
  bool isReleased = false;

  ListenerRoutines routines() {
    ListenerRoutine other = [this](const ListenerContext& context) {
      ++otherStarts;
      context.control->markReady();
      while (!context.control->waitForStop(std::chrono::milliseconds(50))) {
      }
    };
    ListenerRoutine arp = [this](const ListenerContext& context) {
      ++arpStarts;
      ++arpRunning;
      arpThread = ::gettid();
      EXPECT_TRUE(context.control->running);
      EXPECT_NE(context.configuration, nullptr);
      EXPECT_NE(context.queueManager, nullptr);
      context.control->markReady();
      while (!context.control->waitForStop(std::chrono::milliseconds(50))) {
      }
      if (isHanging && lateItems > 0) {
        const ReceiverId output = newUuid();
        context.queueManager->buffer().enterReceiver(output, 0);
        corvane::QueueManager& queue = *context.queueManager;
        queue.addArpUpdate({"00:00:5e:00:53:01 eth0", 0, {output}}, false);
        // The shutdown has begun once the queue hands out nothing more of what it holds (or
        // its final pass took it already), and that pass is over once it went to the buffer file.
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
              return queue.template getNextBatch<network::capture::ArpUpdate>(output, 1).empty();
            },
            std::chrono::seconds(30)));
        EXPECT_TRUE(
            testsupport::waitFor([&] { return queue.queueSize(corvane::ItemKind::ArpUpdate) == 0; },
                                 std::chrono::seconds(30)));
        for (std::size_t i = 0; i < lateItems; ++i) {
          queue.addArpUpdate({"00:00:5e:00:53:02 eth0", 0, {output}}, false);
        }
        --arpRunning;
        return;
      }
      if (isHanging) {
        std::vector<std::shared_ptr<network::capture::ArpUpdate>> held;
        if (heldItems > 0) {
          const ReceiverId output = newUuid();
          context.queueManager->buffer().enterReceiver(output, 0);
          for (std::size_t i = 0; i < heldItems; ++i) {
            context.queueManager->addArpUpdate({"00:00:5e:00:53:01 eth0", 0, {output}}, false);
          }
          held = context.queueManager->getNextBatch<network::capture::ArpUpdate>(output, heldItems);
        }
        std::unique_lock lock(mutex);
        released.wait(lock, [this] { return isReleased; });
      }
      --arpRunning;
    };
    return {other, other, arp};
  }

  void release() {
    {
      std::scoped_lock lock(mutex);
      isReleased = true;
    }
    released.notify_all();
  }
};

class DaemonImplementationTest : public ::testing::Test {
 protected:
  DaemonImplementationTest() {
    paths::resetCorvaneRoot();
    corvane::timing::setTimeDivisor(100);
    registry_.createKey("Software\\brellix\\Corvane\\Targets");
    setArpDetection(0);
  }
  ~DaemonImplementationTest() override {
    corvane::timing::setTimeDivisor(0);
    paths::resetCorvaneRoot();
  }

  void setArpDetection(std::uint32_t isOn) {
    registry_.setDword(kArp, "detect_new_mac", isOn);
    registry_.setDword(kArp, "detect_spoofing", 0);
    registry_.setDword(kArp, "listen_all_interfaces", 0);
    registry_.createKey(std::string(kArp) + "\\interfaces");
    registry_.setDword(kArp, "detect_flooding", 0);
  }
  void raiseTrigger() { registry_.setDword(kNotify, "trigger", ++trigger_); }
  // Starts `service` with a short stop budget for its listeners and asks it to stop from another
  // thread, returned for the caller to join; returns once the clean-up may run, the start-up
  // routine having returned as in main().
  std::thread startThenStop(DaemonImplementation& service) {
    service.setRunAsService(false);
    service.setListenerStopBudget(std::chrono::milliseconds(300));
    std::thread routine([&] { service.start(); });
    EXPECT_TRUE(testsupport::waitFor([&] { return listeners_.arpRunning == 1; }));
    std::thread stopper([&] { service.requestStop(); });
    EXPECT_TRUE(testsupport::waitFor([&] { return service.isReadyToExit(); }));
    routine.join();
    return stopper;
  }

  testsupport::TempRoot root_;
  testsupport::RegistryWriter registry_;
  std::uint32_t trigger_ = 0;
  logging::LoggingFile textLog_;
  FakeListeners listeners_;
};

TEST_F(DaemonImplementationTest, StartsAndStopsListenersAsTheConfigurationChanges) {
  DaemonImplementation service(textLog_, listeners_.routines());
  service.setRunAsService(false);
  std::thread routine([&] { service.start(); });
  ASSERT_TRUE(testsupport::waitFor([&] { return service.configuration() != nullptr; }));

  setArpDetection(1);
  raiseTrigger();
  ASSERT_TRUE(testsupport::waitFor([&] { return listeners_.arpRunning == 1; }));
  EXPECT_EQ(service.threadCount(), 1u);

  setArpDetection(0);
  raiseTrigger();
  ASSERT_TRUE(testsupport::waitFor([&] { return listeners_.arpRunning == 0; }));
  ASSERT_TRUE(testsupport::waitFor([&] { return service.threadCount() == 0; }));

  setArpDetection(1);
  raiseTrigger();
  ASSERT_TRUE(testsupport::waitFor([&] { return listeners_.arpRunning == 1; }))
      << "a listener starts again after all were switched off";
  EXPECT_EQ(listeners_.arpStarts, 2);
  EXPECT_EQ(listeners_.otherStarts, 0);

  EXPECT_TRUE(service.requestStop());
  routine.join();
  EXPECT_EQ(listeners_.arpRunning, 0);
  EXPECT_EQ(service.threadCount(), 0u);
  EXPECT_TRUE(service.isReadyToExit());
  EXPECT_TRUE(service.isMainRoutineStopped());
  EXPECT_EQ(testsupport::readEvents({115}).size(), 1u);
  EXPECT_GE(testsupport::readEvents({100}).size(), 1u);
  EXPECT_EQ(service.errorText(), "");
  service.cleanupAll();
}

// The text log takes "debuglevel_ns" at the start and again at each change the poll reads,
// rising and falling; a missing or mistyped value is the default level 3.
TEST_F(DaemonImplementationTest, TheTextLogFollowsTheConfiguredDebugLevel) {
  constexpr char kProduct[] = "Software\\brellix\\Corvane";
  registry_.setDword(kProduct, "debuglevel_ns", 2);
  DaemonImplementation service(textLog_, listeners_.routines());
  service.setRunAsService(false);
  std::thread routine([&] { service.start(); });
  ASSERT_TRUE(testsupport::waitFor([&] { return service.configuration() != nullptr; }));
  ASSERT_TRUE(testsupport::waitFor([&] { return textLog_.maximumLevel() == 2; }))
      << "level " << textLog_.maximumLevel();
  for (const std::uint32_t level : {5u, 1u, 4u}) {
    SCOPED_TRACE(level);
    registry_.setDword(kProduct, "debuglevel_ns", level);
    raiseTrigger();
    EXPECT_TRUE(testsupport::waitFor([&] {
      return textLog_.maximumLevel() == static_cast<std::int32_t>(level);
    })) << "level "
        << textLog_.maximumLevel();
  }
  registry_.setString(kProduct, "debuglevel_ns", "5");
  raiseTrigger();
  EXPECT_TRUE(testsupport::waitFor([&] { return textLog_.maximumLevel() == 3; }))
      << "level " << textLog_.maximumLevel();
  EXPECT_TRUE(service.requestStop());
  routine.join();
  service.cleanupAll();
}

TEST_F(DaemonImplementationTest, AListenerThatNeverEndsDoesNotHoldTheStop) {
  setArpDetection(1);
  listeners_.isHanging = true;
  DaemonImplementation service(textLog_, listeners_.routines());
  service.setRunAsService(false);
  service.setListenerStopBudget(std::chrono::milliseconds(300));
  std::thread routine([&] { service.start(); });
  ASSERT_TRUE(testsupport::waitFor([&] { return listeners_.arpRunning == 1; }));

  const auto requested = std::chrono::steady_clock::now();
  std::thread stopper([&] { service.requestStop(); });
  ASSERT_TRUE(testsupport::waitFor([&] { return service.isReadyToExit(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - requested, std::chrono::seconds(5));
  EXPECT_EQ(testsupport::readEvents({115}).size(), 1u) << "the stop event is written anyway";
  EXPECT_EQ(service.threadCount(), 1u);

  listeners_.release();
  stopper.join();
  routine.join();
  service.cleanupAll();
  EXPECT_EQ(service.threadCount(), 0u);
}

// A listener left behind keeps its supervisor to the end of the process, as in the program.
DaemonImplementation* leftBehind = nullptr;

// Records that a listener left behind still holds at the stop are in no file: the stop counts
// them as lost and says so in its exit status.
TEST_F(DaemonImplementationTest, WhatAListenerLeftBehindStillHoldsIsCountedAtTheStop) {
  setArpDetection(1);
  listeners_.isHanging = true;
  listeners_.heldItems = 5;
  leftBehind = new DaemonImplementation(textLog_, listeners_.routines());
  DaemonImplementation& service = *leftBehind;
  std::thread stopper = startThenStop(service);
  EXPECT_EQ(service.cleanupAll(), DaemonImplementation::kExitRecordsLost);

  listeners_.release();
  stopper.join();
  // The listener's thread was left to the process: it must be gone before the fixture is.
  const std::string task = "/proc/self/task/" + std::to_string(listeners_.arpThread);
  EXPECT_TRUE(testsupport::waitFor([&] { return !std::filesystem::exists(task); }));
}

// A listener that ends only after the queue's shutdown (the clean-up waits for one that was only
// slow) may hand the queue records on its way out. Nothing stores or buffers them any more: the
// stop must count them as lost, or keep them in a buffer file, never end as if all were stored.
TEST_F(DaemonImplementationTest, WhatASlowListenerHandsOnAfterTheFinalPassIsKeptOrCounted) {
  corvane::timing::setTimeDivisor(1);  // the clean-up's wait for a slow listener at full length
  setArpDetection(1);
  listeners_.isHanging = true;
  listeners_.lateItems = 5;
  DaemonImplementation service(textLog_, listeners_.routines());
  std::thread stopper = startThenStop(service);
  const int status = service.cleanupAll();
  stopper.join();
  ASSERT_EQ(service.threadCount(), 0u) << "the listener ended within the clean-up's wait";

  // The first record went to a buffer file in the final pass; the late ones must be there too,
  // or counted as lost.
  long lateInFiles = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(paths::productTempFolder(), error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("cv_networkservices_backup_") || !name.ends_with(".xml")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = text.find("00:00:5e:00:53:02"); at != std::string::npos;
         at = text.find("00:00:5e:00:53:02", at + 1)) {
      ++lateInFiles;
    }
  }
  EXPECT_TRUE(status == DaemonImplementation::kExitRecordsLost || lateInFiles == 5)
      << "exit status " << status << ", " << lateInFiles
      << " of the 5 records handed on after the final pass in the buffer files";
}

}  // namespace
}  // namespace brellix::daemon
