// The syslog receiver of the network services against its queue: a sender that never pauses
// meets a full backlog, and nothing is lost once the backlog drains.
#include "networkservices/syslog_manager_network_services.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/paths.h"
#include "foundation/unix_time.h"
#include "networkservices/tests/loopback_socket.h"
#include "servicecore/network_services_timing.h"
#include "servicecore/queue_manager.h"
#include "servicecore/text_utilities.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane::syslog {
namespace {

using namespace std::chrono_literals;

TEST(SyslogManagerNetworkServices, AFullBacklogStopsReadingAndLosesNothing) {
  paths::resetCorvaneRoot();
  testsupport::TempRoot root;
  auto queue = std::make_shared<QueueManager>(false);
  constexpr std::size_t kMaxBacklog = 200;
  queue->setCapacity(ItemKind::SyslogMessage, {kMaxBacklog, 100});
  SyslogManagerNetworkServices manager(queue, {});
  const ReceiverId output = newUuid();
  manager.scratchMessage().setReceivers({output});
  manager.rateWindow().configure(1'000'000, 1, 2);
  std::vector<std::string> lines;
  manager.setLog({{}, [&](std::int32_t, const std::string& text) { lines.push_back(text); }});
  ASSERT_EQ(manager.setTcpListener(0, true), 0) << manager.tcpLastError();

  // More than the socket buffers of both ends hold, so the sender has to wait for the reader.
  constexpr int kCount = 40'000;
  testsupport::LoopbackSocket client(SOCK_STREAM, "127.0.0.1");
  const int sendBuffer = 4096;  // a fixed size: no growth to hold the whole burst
  ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
  ASSERT_TRUE(client.connect(manager.tcpBoundPort()));
  std::atomic<int> sent{0};
  std::jthread sender([&] {
    for (int i = 0; i < kCount; ++i) {
      const std::string message = "<13>message " + std::to_string(i) + "\n";
      if (::send(client.fd(), message.data(), message.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(message.size())) {
        return;
      }
      ++sent;
    }
  });

  // Nobody takes anything yet: the backlog stops at its bound (plus the messages of one read).
  std::size_t largest = 0;
  for (int round = 0; round < 100; ++round) {
    manager.doEvents(5ms);
    largest = std::max(largest, queue->queueSize(ItemKind::SyslogMessage));
  }
  EXPECT_GE(largest, kMaxBacklog);
  // The shortest message sent is "<13>message 0\n"; a read also completes the message the read
  // before it left unfinished.
  constexpr std::size_t kShortestMessage = 14;
  EXPECT_LE(largest, kMaxBacklog + 8192 / kShortestMessage + 1)
      << "one read of 8 KiB beyond the bound at most";
  EXPECT_LT(sent.load(), kCount) << "the sender waits for the reader";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("reading paused") != std::string::npos;
  }));

  // Taking the items lets the rest in, in order and each once.
  std::vector<std::string> texts;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (texts.size() < static_cast<std::size_t>(kCount) &&
         std::chrono::steady_clock::now() < deadline) {
    manager.doEvents(5ms);
    for (const auto& item : queue->getNextBatch<brellix::syslog::SyslogMessage>(output, 1024)) {
      texts.push_back(item->messageText);
      item->getRecord()->markCompleted(output);
    }
  }
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(texts[static_cast<std::size_t>(i)], "message " + std::to_string(i));
  }
  sender.join();
  EXPECT_EQ(sent.load(), kCount);
  paths::resetCorvaneRoot();
}

TEST(SyslogManagerNetworkServices, AMessageReceivedLongAfterTheConfigurationReachesItsReceiver) {
  paths::resetCorvaneRoot();
  testsupport::TempRoot root;
  // Queue items live 3 s instead of 300.
  struct Divisor {
    Divisor() { timing::setTimeDivisor(100); }
    ~Divisor() { timing::setTimeDivisor(0); }
  } divisor;
  auto queue = std::make_shared<QueueManager>(false);
  SyslogManagerNetworkServices manager(queue, {});
  const ReceiverId output = newUuid();
  manager.scratchMessage().setReceivers({output});
  manager.rateWindow().configure(1'000'000, 1, 2);
  ASSERT_EQ(manager.setUdpListener(0, true), 0) << manager.udpLastError();
  const std::int64_t configured = manager.scratchMessage().getRecord()->created();
  const std::int64_t itemLife = timing::scaledSeconds(QueueManager::kItemTimeoutSeconds);
  ASSERT_TRUE(testsupport::waitFor([&] { return secondsSince1970() > configured + itemLife; }));

  testsupport::LoopbackSocket client(SOCK_DGRAM, "127.0.0.1");
  client.sendTo(manager.udpBoundPort(), "<13>late");
  std::vector<std::shared_ptr<brellix::syslog::SyslogMessage>> items;
  EXPECT_TRUE(testsupport::waitFor([&] {
    manager.doEvents(5ms);
    items = queue->getNextBatch<brellix::syslog::SyslogMessage>(output, 1);
    return !items.empty();
  })) << "a message's life counts from its reception, not from the configuration";
  paths::resetCorvaneRoot();
}

}  // namespace
}  // namespace brellix::corvane::syslog
