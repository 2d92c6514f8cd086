// The syslog receiver of the network services against its queue: a sender that never pauses
// meets a full backlog, and nothing is lost once the backlog drains.
#include "networkservices/syslog_manager_network_services.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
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

  // The backlog overshoots its bound by the messages of one read of 8 KiB at most, whatever was
  // held for the sender's name meanwhile. The shortest message sent is "<13>message 0\n"; a read
  // also completes the message the read before it left unfinished.
  constexpr std::size_t kShortestMessage = 14;
  constexpr std::size_t kMostQueued = kMaxBacklog + 8192 / kShortestMessage + 1;
  std::size_t largest = 0;
  const auto run = [&] {
    manager.doEvents(5ms);
    largest = std::max(largest, queue->queueSize(ItemKind::SyslogMessage));
  };

  // Nobody takes anything yet: the backlog stops at its bound.
  for (int round = 0; round < 100; ++round) run();
  EXPECT_GE(largest, kMaxBacklog);
  EXPECT_LE(largest, kMostQueued) << "one read of 8 KiB beyond the bound at most";
  EXPECT_LT(sent.load(), kCount) << "the sender waits for the reader";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("reading paused") != std::string::npos;
  }));

  // Taking the items lets the rest in, in order and each once.
  std::vector<std::string> texts;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (texts.size() < static_cast<std::size_t>(kCount) &&
         std::chrono::steady_clock::now() < deadline) {
    run();
    for (const auto& item : queue->getNextBatch<brellix::syslog::SyslogMessage>(output, 1024)) {
      texts.push_back(item->messageText);
      item->getRecord()->markCompleted(output);
    }
  }
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(texts[static_cast<std::size_t>(i)], "message " + std::to_string(i));
  }
  EXPECT_LE(largest, kMostQueued) << "nor while the backlog drains";
  sender.join();
  EXPECT_EQ(sent.load(), kCount);
  paths::resetCorvaneRoot();
}

// Messages held while their sender's name is looked up go into the backlog only as far as it
// has room; the rest stay held, in order, until the backlog has room again or the receiver stops.
TEST(SyslogManagerNetworkServices, HeldMessagesFillTheBacklogOnlyUpToItsBound) {
  for (const bool isStopped : {false, true}) {
    SCOPED_TRACE(isStopped ? "the receiver stops" : "the backlog drains");
    paths::resetCorvaneRoot();
    testsupport::TempRoot root;
    auto queue = std::make_shared<QueueManager>(false);
    constexpr std::size_t kMaxBacklog = 200;
    queue->setCapacity(ItemKind::SyslogMessage, {kMaxBacklog, 100});
    // The sender's name comes only once the test answers (or gives up on answering).
    std::promise<void> answer;
    SyslogManagerNetworkServices::Options options;
    options.resolver.cache.localBroadcasts = [] { return std::vector<std::string>{}; };
    options.resolver.maxWait = 120s;
    options.resolver.lookup = [named = answer.get_future().share()](const std::string&,
                                                                    std::stop_token) {
      named.wait();
      return std::string("named.example");
    };
    SyslogManagerNetworkServices manager(queue, options);
    const ReceiverId output = newUuid();
    manager.scratchMessage().setReceivers({output});
    manager.rateWindow().configure(1'000'000, 1, 2);
    ASSERT_EQ(manager.setTcpListener(0, true), 0) << manager.tcpLastError();
    testsupport::LoopbackSocket client(SOCK_STREAM, "127.0.0.1");
    ASSERT_TRUE(client.connect(manager.tcpBoundPort()));
    ASSERT_TRUE(testsupport::waitFor([&] {
      manager.doEvents(5ms);
      return manager.tcpConnectionCount() == 1;
    }));

    // Twice the bound in fewer bytes than one read takes, all in the receiver's socket before
    // it reads: every message is held, and nothing else comes in afterwards.
    constexpr std::size_t kCount = 2 * kMaxBacklog;
    std::string burst;
    for (std::size_t i = 0; i < kCount; ++i) burst += "<13>held " + std::to_string(i) + "\n";
    ASSERT_LT(burst.size(), 8192u);
    client.send(burst);
    ASSERT_TRUE(testsupport::waitFor([&] {
      int unacknowledged = -1;
      return ::ioctl(client.fd(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
    }));
    for (int round = 0; round < 10; ++round) manager.doEvents(5ms);
    EXPECT_EQ(queue->queueSize(ItemKind::SyslogMessage), 0u) << "held until the name is known";

    answer.set_value();
    std::size_t largest = 0;
    const auto watch = [&] {
      manager.doEvents(5ms);
      largest = std::max(largest, queue->queueSize(ItemKind::SyslogMessage));
    };
    ASSERT_TRUE(testsupport::waitFor([&] {
      watch();
      return largest >= kMaxBacklog;
    }));
    for (int round = 0; round < 10; ++round) watch();
    EXPECT_EQ(largest, kMaxBacklog) << "the backlog takes held messages up to its bound only";

    if (isStopped) manager.shutdown();
    std::vector<std::string> texts;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (texts.size() < kCount && std::chrono::steady_clock::now() < deadline) {
      if (!isStopped) watch();
      for (const auto& item : queue->getNextBatch<brellix::syslog::SyslogMessage>(output, 64)) {
        texts.push_back(item->messageText);
        EXPECT_EQ(item->senderHostname, "named.example");
        item->getRecord()->markCompleted(output);
      }
    }
    ASSERT_EQ(texts.size(), kCount);
    for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(texts[i], "held " + std::to_string(i));
    EXPECT_EQ(largest, kMaxBacklog) << "nor while it drains";
    paths::resetCorvaneRoot();
  }
}

// One sender holds its share of connections and pumps short messages into further connections,
// each refused at the share: what a refused connection had sent is read only as far as the
// backlog has room, as an open connection's reads are, and the rest is said as left unread.
TEST(SyslogManagerNetworkServices, RefusedConnectionsFillTheBacklogOnlyUpToItsBound) {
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

  // The share, open and silent (never idle long enough to be taken over).
  const std::size_t share = network::TcpServer::kDefaultMaxConnectionsPerAddress;
  std::vector<std::unique_ptr<testsupport::LoopbackSocket>> holders;
  for (std::size_t i = 0; i < share; ++i) {
    holders.push_back(std::make_unique<testsupport::LoopbackSocket>(SOCK_STREAM, "127.0.0.1"));
    ASSERT_TRUE(holders.back()->connect(manager.tcpBoundPort())) << std::strerror(errno);
  }
  ASSERT_TRUE(testsupport::waitFor([&] {
    manager.doEvents(5ms);
    return manager.tcpConnectionCount() == share;
  }));

  // Each pumped connection holds what its socket took before the receiver accepts it: many
  // times the messages of one read.
  constexpr std::size_t kPumped = 20;
  constexpr std::size_t kMessageLength = 16;  // "<13>pump 000000\n"
  std::string burst;
  for (std::size_t i = 0; burst.size() + kMessageLength <= 48 * 1024; ++i) {
    char message[kMessageLength + 1];
    std::snprintf(message, sizeof message, "<13>pump %06zu\n", i % 1'000'000);
    burst.append(message, kMessageLength);
  }
  std::vector<std::unique_ptr<testsupport::LoopbackSocket>> pumped;
  std::size_t sentBytes = 0;
  for (std::size_t i = 0; i < kPumped; ++i) {
    pumped.push_back(std::make_unique<testsupport::LoopbackSocket>(SOCK_STREAM, "127.0.0.1"));
    ASSERT_TRUE(pumped.back()->connect(manager.tcpBoundPort())) << std::strerror(errno);
    const ssize_t sent =
        ::send(pumped.back()->fd(), burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ASSERT_GT(sent, 8192) << std::strerror(errno);
    sentBytes += static_cast<std::size_t>(sent);
  }

  // A slow reader takes a little of the backlog each round.
  constexpr std::size_t kMostQueued = kMaxBacklog + 8192 / kMessageLength;
  std::size_t largest = 0;
  std::size_t taken = 0;
  const auto allRefused = [&] {
    return std::all_of(pumped.begin(), pumped.end(),
                       [](const auto& socket) { return socket->isClosedByPeer(); });
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!allRefused() && std::chrono::steady_clock::now() < deadline) {
    manager.doEvents(5ms);
    largest = std::max(largest, queue->queueSize(ItemKind::SyslogMessage));
    for (const auto& item : queue->getNextBatch<brellix::syslog::SyslogMessage>(output, 50)) {
      item->getRecord()->markCompleted(output);
      ++taken;
    }
  }
  ASSERT_TRUE(allRefused()) << ::testing::PrintToString(lines);
  EXPECT_EQ(manager.tcpConnectionCount(), share);
  EXPECT_GE(largest, kMaxBacklog);
  EXPECT_LE(largest, kMostQueued) << "one read beyond the bound at most";
  EXPECT_LT(taken * kMessageLength, sentBytes) << "what found no room was left unread";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("bytes it had sent unread (the receiver had no room for more)") !=
           std::string::npos;
  })) << ::testing::PrintToString(lines);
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
