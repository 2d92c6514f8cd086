/*
 * Tests ping series and the ICMP socket they share within a process, first on loopback and then
 * against a host in a namespace. A network test builds the ping network, starts itself again
 * inside namespace A and judges it by the exit code; the child runs the series. For hosts that
 * misbehave, the same program is started a third way, as a responder in B that forges replies. One
 * test freezes the socket's receiver thread to show that arrival time decides whether a reply
 * counts. Tests are skipped where sockets, namespaces or the freezer are not available.
 */
#include "agentconfig/ping.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agentconfig/icmp_echo_socket.h"
#include "agentconfig/ping_probe.h"
#include "agentconfig/tests/ping_network.h"

namespace brellix::network {
namespace {

using testing::kHostB;
using testing::kUnreachable;
using testing::PingNetwork;

// --- The misbehaving host -------------------------------------------------------------------
//
// Started as this program with CORVANE_ICMP_RESPONDER=<mode> inside host B's namespace (whose
// kernel no longer answers pings), it answers echo requests itself, the way `mode` says:
//   late           every reply 1200 ms late, after the requester's time-out
//   duplicate      every reply twice
//   short          the 8-byte ICMP header only, without the echoed send time
//   shorterror     "host unreachable" quoting 10 bytes of the request instead of 28
//   options        an IP header with 4 bytes of options, TTL 61
//   wrongid        the identifier plus one
//   wrongtime      the echoed send time changed
//   slowdropfirst  every reply 30 ms late, no reply to sequence 1

std::uint16_t checksum(const std::uint8_t* bytes, std::size_t length) {
  return icmpChecksum(bytes, length);
}

// Answers requests one at a time until the process is killed; it returns only when a socket cannot
// be opened. A delay in one mode therefore also holds back requests that are already queued.
int runResponder(const std::string& mode) {
  int in = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  int out = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);  // we write the IP header ourselves
  if (in < 0 || out < 0) {
    std::cout << "socket: " << std::strerror(errno) << std::endl;
    return 1;
  }
  // startResponder waits for exactly this line. It is printed after both sockets are open, so a
  // request sent from then on is queued, and endl flushes it through the pipe.
  std::cout << "ready" << std::endl;
  for (;;) {
    std::uint8_t request[2048];
    ssize_t n = ::recv(in, request, sizeof request, 0);
    if (n < 0) continue;
    // A raw ICMP socket delivers the IP header too. Its low four bits count 32-bit words, so 0x45
    // gives 5 x 4 = 20 bytes before the ICMP part.
    std::size_t ihl = (request[0] & 0x0F) * 4u;
    // The length is checked first, so that the type byte is read from received data. Types other
    // than 8, echo request, are ignored.
    if (static_cast<std::size_t>(n) < ihl + 8 || request[ihl] != 8) continue;
    const std::uint8_t* icmp = request + ihl;
    std::size_t icmpLength = static_cast<std::size_t>(n) - ihl;
    std::uint16_t wireSequence = 0;
    std::memcpy(&wireSequence, icmp + 6, 2);
    std::uint16_t seq = ntohs(wireSequence);

    if (mode == "late") std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    if (mode == "slowdropfirst") {
      // Sequence numbers of a CPing series start at 1, so this loses the first request and answers
      // the rest.
      if (seq == 1) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }

    const bool options = mode == "options";
    std::size_t replyHeader = options ? 24 : 20;
    std::vector<std::uint8_t> reply(replyHeader + icmpLength, 0);
    // Version 4 with a header of 6 or 5 words, matching the 24 or 20 bytes reserved above. Total
    // length and header checksum stay zero because Linux fills them in for packets sent this way.
    reply[0] = options ? 0x46 : 0x45;
    reply[8] = options ? 61 : 64;
    reply[9] = IPPROTO_ICMP;
    std::memcpy(&reply[12], request + 16, 4);  // from the address it was sent to
    std::memcpy(&reply[16], request + 12, 4);  // back to the sender
    if (options) {
      reply[20] = 1;  // three no-operation options and the end of the list
      reply[21] = 1;
      reply[22] = 1;
      reply[23] = 0;
    }
    std::uint8_t* answer = reply.data() + replyHeader;
    // Copying the whole request keeps identifier, sequence and payload, which makes a correct
    // reply once the type is 0. The modes below then spoil one aspect each.
    std::memcpy(answer, icmp, icmpLength);
    answer[0] = 0;
    // The checksum field has to be zero while the sum is computed.
    answer[2] = answer[3] = 0;
    // Flipping the lowest bit always gives a different identifier. This and the next change come
    // before the checksum, so the packet arrives valid and can only be turned down for its
    // contents.
    if (mode == "wrongid") answer[5] ^= 0x01;
    if (mode == "wrongtime" && icmpLength >= 12) answer[8] ^= 0xFF;
    std::uint16_t sum = checksum(answer, icmpLength);
    std::memcpy(answer + 2, &sum, 2);
    if (mode == "short") {
      // Cuts the payload off after the checksum was set, so the sum is computed again over the
      // remaining 8 bytes. The pointer is taken anew after every resize, since a resize may move
      // the buffer.
      reply.resize(replyHeader + 8);
      answer = reply.data() + replyHeader;
      answer[2] = answer[3] = 0;
      sum = checksum(answer, 8);
      std::memcpy(answer + 2, &sum, 2);
    }
    if (mode == "shorterror") {
      // The packet becomes 20 + 8 + 10 = 38 bytes. The ten quoted bytes end in the middle of the
      // request's IP header, so the receiver cannot find the identifier and has nothing to match
      // the error with.
      reply.resize(replyHeader + 8 + 10);
      answer = reply.data() + replyHeader;
      std::memset(answer, 0, 8);
      // Type 3 with code 1 is "host unreachable".
      answer[0] = 3;
      answer[1] = 1;
      std::memcpy(answer + 8, request, 10);
      sum = checksum(answer, reply.size() - replyHeader);
      std::memcpy(answer + 2, &sum, 2);
    }

    // The raw socket takes the route from this address, while the header written above is what the
    // receiver sees.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, request + 12, 4);
    int copies = mode == "duplicate" ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      (void)::sendto(out, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
    }
  }
}

// Runs during static initialisation, before main, so a process started as responder never reaches
// the test runner. _Exit leaves without running destructors of a program that is only half
// initialised.
[[maybe_unused]] const bool kIsResponder = [] {
  if (const char* mode = std::getenv(testing::kResponderVariable)) std::_Exit(runResponder(mode));
  return false;
}();

// --- Helpers ----------------------------------------------------------------------------------

struct Series {
  unsigned int average = 0;
  unsigned int maximum = 0;
  unsigned int minimum = 0;
  int rate = -1;
  int requests = 0;
  std::string status;
  std::string error;
};

// Sends until SendEcho returns something other than 1, counting the requests made, answered or
// not. Statistics and texts are read afterwards and describe the finished series; the status text
// is that of the last request.
Series runSeries(const std::string& host, int count, int payload = 32) {
  CPing ping(host, count, 0, payload, 150);
  Series series;
  EXPECT_TRUE(ping.IsReady()) << ping.GetErrorText();
  while (ping.SendEcho() == 1) ++series.requests;
  ping.GetStatistics(series.average, series.maximum, series.minimum, series.rate);
  series.status = ping.GetStatusText();
  series.error = ping.GetErrorText();
  return series;
}

// Empty when this process can open an ICMP socket, else why not.
std::string icmpSupport() {
  auto socket = IcmpEchoSocket::acquire();
  return socket ? std::string() : socket.status().message();
}

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in and
// that has to be the test itself.
#define SKIP_WITHOUT_ICMP()                                          \
  do {                                                               \
    if (auto why = icmpSupport(); !why.empty()) GTEST_SKIP() << why; \
  } while (false)

#define SKIP_WITHOUT_NAMESPACES()                                                      \
  do {                                                                                 \
    if (auto why = testsupport::namespaceSupport(); !why.empty()) GTEST_SKIP() << why; \
  } while (false)

// Runs the current test again inside namespace A of `network`.
void runInA(PingNetwork& network, const std::vector<std::string>& environment = {},
            const std::vector<std::string>& prefix = {}) {
  // The full name also covers parameterised tests, where suite and test names carry the instance
  // and the parameter, such as "Modes/CPingFaults.HostThatMisbehaves/late". The child thus repeats
  // exactly this case.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto child = network.a().runSelf(std::string(info->test_suite_name()) + "." + info->name(),
                                   environment, prefix);
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

// --- Tests without a network ------------------------------------------------------------------

TEST(CPing, NotReadyWithoutHostOrRequests) {
  struct Case {
    const char* host;
    int count;
  } cases[] = {{"", 4}, {"127.0.0.1", 0}, {"127.0.0.1", -3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " x" + std::to_string(c.count));
    CPing ping(c.host, c.count, 0, 32, 150);
    EXPECT_FALSE(ping.IsReady());
    EXPECT_EQ(ping.SendEcho(), 0);
    // The value 7 is a marker: if it is still there after the call, a series that is not ready
    // left the caller's variables alone.
    unsigned int average = 7, maximum = 7, minimum = 7;
    int rate = 7;
    ping.GetStatistics(average, maximum, minimum, rate);
    EXPECT_EQ(rate, 7) << "untouched when not ready";
  }
}

TEST(IcmpEchoSocket, IdentifiersAreUniqueWhileLeased) {
  SKIP_WITHOUT_ICMP();
  auto socket = IcmpEchoSocket::acquire();
  ASSERT_TRUE(socket.isOk());
  std::vector<IcmpEchoSocket::IdentifierLease> leases;
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 1000; ++i) {
    auto lease = (*socket)->allocateIdentifier();
    ASSERT_TRUE(lease.isOk()) << lease.status().toString();
    EXPECT_TRUE(seen.insert(lease->identifier()).second) << "identifier handed out twice";
    // Keeping the leases holds the identifiers in use. If a lease ended with the loop pass, its
    // identifier could rightly be handed out again and the check would prove nothing.
    leases.push_back(std::move(*lease));
  }
  auto again = IcmpEchoSocket::acquire();
  ASSERT_TRUE(again.isOk());
  EXPECT_EQ(again->get(), socket->get()) << "one socket per process";
}

TEST(CPing, LoopbackSeriesSucceeds) {
  SKIP_WITHOUT_ICMP();
  Series series = runSeries("127.0.0.1", 4);
  EXPECT_EQ(series.requests, 4);
  EXPECT_EQ(series.rate, 100);
  EXPECT_LE(series.minimum, series.average);
  EXPECT_LE(series.average, series.maximum);
  // Numbering starts at 1, so the last of four requests is seq = 4.
  EXPECT_EQ(series.status.rfind("32 bytes from 127.0.0.1: seq = 4 time: ", 0), 0u) << series.status;
}

// Zero and negative sizes fall back to 32 bytes, 1 is kept as it is, and 1000 is cut to 768. The
// size is read from the status text of the reply.
TEST(CPing, PayloadSizeIsClamped) {
  SKIP_WITHOUT_ICMP();
  struct Case {
    int payload;
    const char* prefix;
  } cases[] = {{0, "32 bytes"}, {-5, "32 bytes"}, {1, "1 bytes"}, {1000, "768 bytes"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Series series = runSeries("127.0.0.1", 1, c.payload);
    EXPECT_EQ(series.rate, 100);
    EXPECT_EQ(series.status.rfind(c.prefix, 0), 0u) << series.status;
  }
}

TEST(CPing, ConcurrentSeriesCountOnlyTheirOwnReplies) {
  SKIP_WITHOUT_ICMP();
  auto socket = IcmpEchoSocket::acquire();
  ASSERT_TRUE(socket.isOk());
  // The socket and its counters belong to the whole process and may have counted earlier tests, so
  // only the difference is checked. It must reach 50 x 4 = 200.
  auto before = (*socket)->counters();
  constexpr int kSeries = 50;
  constexpr int kRequests = 4;
  std::vector<Series> results(kSeries);
  {
    // The inner block ends by joining the threads, so the results are complete before they are
    // read. Each worker writes its own element of a vector that is not resized, which needs no
    // lock.
    std::vector<std::jthread> workers;
    for (int i = 0; i < kSeries; ++i) {
      // Half of the series share one address, the others have one each.
      std::string host = i % 2 ? "127.0.0.1" : "127.0.2." + std::to_string(i + 1);
      workers.emplace_back([&results, i, host] { results[i] = runSeries(host, kRequests); });
    }
  }
  for (int i = 0; i < kSeries; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].requests, kRequests);
    EXPECT_EQ(results[i].rate, 100) << results[i].status;
  }
  auto after = (*socket)->counters();
  EXPECT_GE(after.delivered - before.delivered, std::uint64_t{kSeries * kRequests});
}

// The thread of this process with that name, or 0.
pid_t threadNamed(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) return static_cast<pid_t>(std::stoi(task.path().filename().string()));
  }
  return 0;
}

bool writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file);
  // The flush forces the write to happen here. A control file refuses a value at the write, and a
  // refusal met in the destructor would go unnoticed.
  out << text << std::flush;
  return out.good();
}

// Holds one thread of this process still, as a machine too busy to run it would, through a
// freezer control group; why() says why it could not. The thread is held only while it waits in
// poll(): held anywhere else it may hold a lock (its socket's, the allocator's) the test then
// waits for. A frozen thread also keeps a killed process from ending, so a child thaws and removes
// the group after a minute whatever happens to this process.
class FrozenThread {
 public:
  explicit FrozenThread(pid_t thread) : thread_(thread) {
    // The "tasks" file exists in the older control group layout, which can move a single thread.
    // Without it there is nothing to freeze with, and why() lets the test skip.
    if (!std::filesystem::exists(kRoot / "tasks")) {
      why_ = "no freezer control group at " + kRoot.string();
      return;
    }
    group_ = kRoot / ("corvane-test-" + std::to_string(::getpid()) + "-" + std::to_string(thread));
    std::error_code error;
    if (!std::filesystem::create_directory(group_, error)) {
      why_ = "cannot make " + group_.string() + ": " + error.message();
      // An empty path tells the destructor that there is nothing to undo. The later failures keep
      // the path, so the group is still removed.
      group_.clear();
      return;
    }
    if (!writeText(group_ / "tasks", std::to_string(thread))) {
      why_ = "cannot move a thread into " + group_.string();
      return;
    }
    // Started before the first freeze, so there is no moment when the thread is frozen without
    // something that will thaw it.
    startThawer();
    // The thread stops wherever it happens to be, so each try freezes first and looks afterwards;
    // a frozen thread cannot leave the place it was seen in. If it is not in poll(), it runs on
    // for 5 ms before the next try.
    for (int tries = 0; tries < 200; ++tries) {
      if (!freeze()) return;
      if (isInPoll()) return;
      (void)writeText(group_ / "freezer.state", "THAWED");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    why_ = "the thread was never frozen while it waited in poll()";
  }
  // The order matters: the thread is thawed, moved back to the root group, and then the empty
  // group can be removed, since a group with tasks in it cannot. The thawer goes last and stays as
  // a fallback until then.
  ~FrozenThread() {
    if (group_.empty()) return;
    (void)writeText(group_ / "freezer.state", "THAWED");
    (void)writeText(kRoot / "tasks", std::to_string(thread_));
    std::error_code ignored;
    std::filesystem::remove(group_, ignored);
    // The test for a positive id matters because -1 also stands for a failed fork, and kill with
    // -1 would signal every process it may reach. Waiting afterwards leaves no zombie.
    if (thawer_ > 0) {
      (void)::kill(thawer_, SIGKILL);
      (void)::waitpid(thawer_, nullptr, 0);
    }
  }
  // A copy would thaw the thread and remove the group a second time.
  FrozenThread(const FrozenThread&) = delete;
  FrozenThread& operator=(const FrozenThread&) = delete;
  const std::string& why() const { return why_; }

 private:
  bool freeze() {
    if (!writeText(group_ / "freezer.state", "FROZEN")) {
      why_ = "cannot freeze a thread through " + group_.string();
      return false;
    }
    // Freezing is not immediate: the state can read differently for a while after the write. This
    // waits up to 1000 x 10 ms = 10 s.
    for (int i = 0; i < 1000 && state() != "FROZEN"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (state() == "FROZEN") return true;
    why_ = "the thread did not freeze: " + state();
    return false;
  }

  // Whether the frozen thread stopped inside poll() (ppoll() where poll() is built on it).
  bool isInPoll() const {
    std::string call;
    std::ifstream(std::filesystem::path("/proc/self/task") / std::to_string(thread_) / "syscall") >>
        call;
#ifdef SYS_poll
    if (call == std::to_string(SYS_poll)) return true;
#endif
    return call == std::to_string(SYS_ppoll);
  }

  void startThawer() {
    // Only async-signal-safe calls in the child of a threaded process.
    const std::string stateFile = (group_ / "freezer.state").string();
    const std::string group = group_.string();
    // The child starts in the control group of the calling thread, not in that of the frozen one,
    // so it keeps running. A failed fork gives -1 and takes the parent's way out.
    thawer_ = ::fork();
    if (thawer_ != 0) return;
    ::close(STDOUT_FILENO);  // the runner waits for the output's end
    ::close(STDERR_FILENO);
    // An interrupted sleep writes the remaining time back into the same variable, so the loop
    // still adds up to one minute.
    timespec delay{60, 0};
    while (::nanosleep(&delay, &delay) != 0) {
    }
    const int fd = ::open(stateFile.c_str(), O_WRONLY);
    if (fd >= 0) (void)!::write(fd, "THAWED", 6);
    // The group empties once the thawed thread has ended with its process.
    for (int i = 0; i < 100 && ::rmdir(group.c_str()) != 0; ++i) {
      timespec pause{0, 100'000'000};
      ::nanosleep(&pause, nullptr);
    }
    ::_exit(0);
  }

  std::string state() const {
    std::string text;
    std::getline(std::ifstream(group_ / "freezer.state"), text);
    return text;
  }

  inline static const std::filesystem::path kRoot = "/sys/fs/cgroup/freezer";
  pid_t thread_;
  // Stays -1 until the thawer runs; the destructor then has no process to end.
  pid_t thawer_ = -1;
  std::filesystem::path group_;
  std::string why_;
};

TEST(IcmpEchoSocket, AReplyIsJudgedByWhenItCameNotByWhenItWasRead) {
  SKIP_WITHOUT_ICMP();
  auto socket = IcmpEchoSocket::acquire();
  ASSERT_TRUE(socket.isOk());
  auto lease = (*socket)->allocateIdentifier();
  ASSERT_TRUE(lease.isOk()) << lease.status().toString();
  const pid_t receiver = threadNamed("icmp-receiver");
  ASSERT_NE(receiver, 0) << "the socket's receiver thread";
  // Declared after socket and lease, so it is destroyed before them and the receiver runs again by
  // the time they are released.
  FrozenThread frozen(receiver);
  if (!frozen.why().empty()) GTEST_SKIP() << frozen.why();

  auto sendEcho = [&](std::uint16_t sequence) {
    // A bare 8-byte header of type 8. The identifier is copied in the byte order the lease gives,
    // the sequence in network order, and the checksum last, while its own field is still zero.
    std::vector<std::uint8_t> request(8, 0);
    request[0] = 8;
    const std::uint16_t id = lease->identifier();
    const std::uint16_t wireSequence = htons(sequence);
    std::memcpy(&request[4], &id, 2);
    std::memcpy(&request[6], &wireSequence, 2);
    const std::uint16_t sum = icmpChecksum(request.data(), request.size());
    std::memcpy(&request[2], &sum, 2);
    return (*socket)->send(htonl(INADDR_LOOPBACK), request);
  };
  const auto limit = std::chrono::milliseconds(200);
  auto inTime = sendEcho(1);
  ASSERT_TRUE(inTime.isOk()) << inTime.status().toString();
  auto late = sendEcho(2);
  ASSERT_TRUE(late.isOk()) << late.status().toString();
  // Both replies are queued long before this, and the receiver has read neither.
  std::this_thread::sleep_for(3 * limit);

  // The receiver is frozen and the deadline has passed, yet the reply reached the socket within
  // it. wait() has to find it and go by its arrival, not report a loss.
  auto answer = (*inTime)->wait((*inTime)->sentAt() + limit);
  ASSERT_TRUE(answer.has_value()) << "a reply that came in time was counted as lost";
  EXPECT_EQ(answer->kind, IcmpAnswer::Kind::EchoReply);
  // A round trip taken at reading time would be at least 600 ms here.
  EXPECT_LT(answer->received - (*inTime)->sentAt(), limit) << "the round trip is the reader's";
  // The deadline lies 1 ms before the request was sent, so no reply can have met it, however fast
  // loopback is.
  EXPECT_FALSE((*late)->wait((*late)->sentAt() - std::chrono::milliseconds(1)).has_value())
      << "a reply that came after its deadline counts";
}

// --- Tests with namespace hosts ---------------------------------------------------------------

TEST(CPingNetwork, NamespaceHostAnswers) {
  if (testsupport::isNamespaceChild()) {
    Series series = runSeries(kHostB, 3);
    EXPECT_EQ(series.rate, 100) << series.status;
    EXPECT_EQ(series.status.rfind("32 bytes from 10.200.8.2: seq = 3", 0), 0u) << series.status;
    // B is on the same link, so its TTL of 64 arrives without being reduced by a router.
    EXPECT_NE(series.status.find("TTL = 64"), std::string::npos) << series.status;

    windows_specific::ping::Ping probe(kHostB, 0, 4, 1, false, false);
    EXPECT_TRUE(probe.next()) << probe.getErrorText();
    EXPECT_TRUE(probe.isOk());
    EXPECT_EQ(probe.getResultText().rfind("Reply from 10.200.8.2: bytes=0 time=", 0), 0u)
        << probe.getResultText();
    return;
  }
  SKIP_WITHOUT_NAMESPACES();
  PingNetwork network;
  runInA(network);
}

TEST(CPingNetwork, DroppingHostTimesOut) {
  if (testsupport::isNamespaceChild()) {
    Series series = runSeries(kHostB, 2);
    EXPECT_EQ(series.requests, 2);
    EXPECT_EQ(series.rate, 0);
    EXPECT_EQ(series.status, "Request timed out");
    // With no answer at all there is no time to report, and the figures come out as 0 rather than
    // as leftover starting values.
    EXPECT_EQ(series.average, 0u);
    EXPECT_EQ(series.minimum, 0u);

    // The other ping class runs against the same host, so both are held to the same result while
    // wording it differently.
    windows_specific::ping::Ping probe(kHostB, 0, 4, 1, false, false);
    EXPECT_TRUE(probe.next());
    EXPECT_FALSE(probe.isOk());
    EXPECT_EQ(probe.getStatus(), windows_specific::ping::kStatusRequestTimedOut);
    EXPECT_EQ(probe.getResultText(), "The request timed out.");
    return;
  }
  SKIP_WITHOUT_NAMESPACES();
  PingNetwork network;
  network.dropAtHost();
  runInA(network);
}

TEST(CPingNetwork, RouterErrorsEndTheRequest) {
  if (testsupport::isNamespaceChild()) {
    // An unreachable error answers the request but does not count as success, hence the rate of 0
    // together with a text that differs from a time-out.
    Series series = runSeries(kUnreachable, 2);
    EXPECT_EQ(series.rate, 0);
    EXPECT_EQ(series.error, "Destination unreachable");
    EXPECT_EQ(series.status, "Destination unreachable");

    windows_specific::ping::Ping probe(kUnreachable, 0, 4, 1, false, false);
    EXPECT_TRUE(probe.next());
    EXPECT_EQ(probe.getStatus(), windows_specific::ping::kStatusDestinationHostUnreachable);
    EXPECT_EQ(probe.getResultText(),
              "Reply from 10.200.8.2: The destination host was unreachable.");
    return;
  }
  SKIP_WITHOUT_NAMESPACES();
  PingNetwork network;
  runInA(network);
}

// Each responder mode with what a three-request series must give.
struct FaultCase {
  const char* mode;
  int rate;
  const char* status;  // prefix of the last status text
};

// The parameter is the responder mode with its expected result; the single test body below runs
// once per mode.
class CPingFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CPingFaults, HostThatMisbehaves) {
  const FaultCase& c = GetParam();
  if (testsupport::isNamespaceChild()) {
    auto socket = IcmpEchoSocket::acquire();
    ASSERT_TRUE(socket.isOk());
    // With rate 0 a forged reply must be ignored until the time-out. With "duplicate" the second
    // copy must not count, or the rate would exceed 100.
    Series series = runSeries(kHostB, 3);
    EXPECT_EQ(series.requests, 3);
    EXPECT_EQ(series.rate, c.rate) << series.status;
    EXPECT_EQ(series.status.rfind(c.status, 0), 0u) << series.status;
    EXPECT_LE(series.minimum, series.average);
    EXPECT_LE(series.average, series.maximum);
    if (std::string(c.mode) == "shorterror") {
      // Three requests bring three cut-off errors. "At least" leaves room for other packets that
      // the shared socket sees.
      EXPECT_GE((*socket)->counters().malformed, 3u);
    }
    return;
  }
  SKIP_WITHOUT_NAMESPACES();
  PingNetwork network;
  // Kept in a variable because the responder stops when the object goes, and it has to outlive the
  // child run. It is started after the network and destroyed before it.
  auto responder = network.startResponder(c.mode);
  runInA(network);
}

// The lambda makes the mode the last part of the test name, which runInA passes on to pick the
// same case in the child. Such names may hold letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Modes, CPingFaults,
    ::testing::Values(FaultCase{"late", 0, "Request timed out"},
                      FaultCase{"duplicate", 100, "32 bytes from 10.200.8.2: seq = 3"},
                      FaultCase{"short", 0, "Request timed out"},
                      FaultCase{"shorterror", 0, "Request timed out"},
                      FaultCase{"options", 100, "32 bytes from 10.200.8.2: seq = 3"},
                      FaultCase{"wrongid", 0, "Request timed out"},
                      FaultCase{"wrongtime", 0, "Request timed out"}),
    [](const auto& info) { return std::string(info.param.mode); });

TEST(CPingNetwork, RepliesWithIpOptionsKeepTheirTtl) {
  if (testsupport::isNamespaceChild()) {
    Series series = runSeries(kHostB, 1);
    EXPECT_EQ(series.rate, 100);
    // The TTL of 61 differs from the kernel's 64, so it can only come from the forged header. With
    // options the ICMP part starts at byte 24, and a fixed offset of 20 would read option bytes as
    // the type.
    EXPECT_NE(series.status.find("TTL = 61"), std::string::npos) << series.status;
    return;
  }
  SKIP_WITHOUT_NAMESPACES();
  PingNetwork network;
  auto responder = network.startResponder("options");
  runInA(network);
}

TEST(CPingNetwork, StatisticsCoverAnsweredRequestsOnly) {
  if (testsupport::isNamespaceChild()) {
    Series series = runSeries(kHostB, 4);
    EXPECT_EQ(series.rate, 75) << "three answers of four";
    // The first request was lost: it must neither pull the minimum to 0 nor halve the mean.
    EXPECT_GE(series.minimum, 30u);
    // Three answers of 30 ms divided by four requests would give 22, below this bound.
    EXPECT_GE(series.average, 30u);
    EXPECT_GE(series.maximum, series.average);
    return;
  }
  SKIP_WITHOUT_NAMESPACES();
  PingNetwork network;
  auto responder = network.startResponder("slowdropfirst");
  runInA(network);
}

// Without CAP_NET_RAW the datagram ICMP socket takes over where the namespace allows it.
TEST(CPingNetwork, DatagramSocketServesWithoutRawAccess) {
  if (testsupport::isNamespaceChild()) {
    auto socket = IcmpEchoSocket::acquire();
    ASSERT_TRUE(socket.isOk()) << socket.status().toString();
    // Confirms the fallback was really taken, since the checks after it would pass with a raw
    // socket as well.
    EXPECT_EQ((*socket)->mode(), IcmpEchoSocket::Mode::Datagram);

    // Twenty series at once to one host, so replies have to reach the right series in this mode
    // too.
    std::vector<Series> results(20);
    {
      std::vector<std::jthread> workers;
      for (std::size_t i = 0; i < results.size(); ++i) {
        workers.emplace_back([&results, i] { results[i] = runSeries(kHostB, 3); });
      }
    }
    for (const auto& series : results) EXPECT_EQ(series.rate, 100) << series.status;

    // Router errors reach a datagram socket by another way than replies do, so this case is
    // checked separately.
    Series unreachable = runSeries(kUnreachable, 1);
    EXPECT_EQ(unreachable.rate, 0);
    EXPECT_EQ(unreachable.status, "Destination unreachable");
    return;
  }
  SKIP_WITHOUT_NAMESPACES();
  PingNetwork network;
  // Opens datagram ICMP sockets to all groups of namespace A. The kernel's default range is empty
  // and would leave the child without any ICMP socket.
  network.a().exec({"sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"});
  // setpriv takes raw access out of the bounding set before it starts the program, so the child
  // cannot have it even when run as root.
  runInA(network, {}, {"setpriv", "--bounding-set", "-net_raw", "--inh-caps", "-net_raw"});
}

}  // namespace
}  // namespace brellix::network
