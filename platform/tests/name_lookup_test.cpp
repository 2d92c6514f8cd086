#include "platform/name_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/net_namespace.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A name server that takes every query and answers none: a UDP socket on 127.0.0.53:53 that is
// never read.
class SilentNameServer {
 public:
  SilentNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    ::inet_pton(AF_INET, "127.0.0.53", &address.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind 127.0.0.53:53");
    }
  }
  ~SilentNameServer() { ::close(fd_); }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

 private:
  int fd_ = -1;
};

std::string currentTestName() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

NameLookupRequest request(const std::string& host) {
  NameLookupRequest r;
  r.host = host;
  r.family = AF_INET;
  r.socketType = SOCK_STREAM;
  return r;
}

// Runs `testName` again in a namespace whose hosts file knows "known.test" but not this
// machine, and whose only name server never answers (each query waits 5 s, twice).
void runWithSilentNameServer(const std::string& testName) {
  if (auto why = testsupport::namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
  testsupport::NetNamespace ns;
  ns.writeEtcFile("hosts", "127.0.0.1 localhost\n192.0.2.7 known.test\n");
  ns.writeEtcFile("nsswitch.conf", "hosts: files dns\n");
  ns.writeEtcFile("resolv.conf", "nameserver 127.0.0.53\noptions timeout:5 attempts:2\n");
  const testsupport::CommandResult child = ns.runSelf("NameLookup." + testName);
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

TEST(NameLookup, ASilentNameServerHoldsALookupOnlyUntilItsDeadlineOrStop) {
  if (!testsupport::isNamespaceChild()) return runWithSilentNameServer(currentTestName());
  SilentNameServer server;

  const NameLookupResult known = lookUpName(request("known.test"), Clock::now() + 30s);
  ASSERT_TRUE(known.ok()) << known.error;
  ASSERT_EQ(known.addresses.size(), 1u);
  const auto* address = reinterpret_cast<const sockaddr_in*>(known.addresses[0].address());
  EXPECT_EQ(address->sin_addr.s_addr, ::inet_addr("192.0.2.7"));

  // Reverse lookups alike: the name from the hosts file, an address that only the name server
  // could name waits as a name does.
  const NameLookupResult named = lookUpAddressName("192.0.2.7", Clock::now() + 30s);
  ASSERT_TRUE(named.ok()) << named.error;
  EXPECT_EQ(named.hostName, "known.test");
  EXPECT_EQ(lookUpAddressName("no address", Clock::now() + 30s).code, EAI_NONAME);

  struct Case {
    const char* name;
    Clock::duration deadline;
    Clock::duration stopAfter;  // zero: no stop
    const char* error;
    bool isReverse = false;
  };
  const std::vector<Case> cases = {
      {"deadline", 300ms, 0ms, "no answer from the name server within"},
      {"stop", 60s, 300ms, "the lookup was stopped"},
      {"reverse, deadline", 300ms, 0ms, "no answer from the name server within", true},
      {"reverse, stop", Clock::duration::max(), 300ms, "the lookup was stopped", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    std::jthread stopper;
    if (c.stopAfter > 0ms) {
      stopper = std::jthread([&](std::stop_token own) {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        (void)never.wait_for(lock, own, c.stopAfter, [] { return false; });
        stop.request_stop();
      });
    }
    const auto started = Clock::now();
    const auto deadline =
        c.deadline == Clock::duration::max() ? Clock::time_point::max() : started + c.deadline;
    const NameLookupResult unknown =
        c.isReverse ? lookUpAddressName("192.0.2.99", deadline, stop.get_token())
                    : lookUpName(request("unknown.test"), deadline, stop.get_token());
    const auto took = Clock::now() - started;
    EXPECT_EQ(unknown.code, EAI_AGAIN);
    EXPECT_NE(unknown.error.find(c.error), std::string::npos) << unknown.error;
    // The resolver itself gives up only after 10 s.
    EXPECT_LT(took, 5s);
  }

  // A name asked again while its lookup runs waits for that lookup: asking it more often than
  // there are slots takes none of them.
  for (int i = 0; i < 2 * kMaxLookupsInFlight; ++i) {
    const NameLookupResult again = lookUpName(request("unknown.test"), Clock::now() + 10ms);
    EXPECT_NE(again.error.find("no answer from the name server within"), std::string::npos)
        << again.error;
  }

  // Lookups left to the silent server are bounded: beyond them a lookup waits for one to end,
  // within its own deadline. Each given up at once stays with the name server.
  for (int i = 0; i < kMaxLookupsInFlight; ++i) {
    const NameLookupResult left =
        lookUpName(request("unknown" + std::to_string(i) + ".test"), Clock::now());
    EXPECT_EQ(left.code, EAI_AGAIN) << left.error;
  }
  const NameLookupResult refused = lookUpName(request("one.more.test"), Clock::now() + 300ms);
  EXPECT_NE(refused.error.find("name lookups are still waiting"), std::string::npos)
      << refused.error;
  // An address in text is taken as it is.
  const NameLookupResult numeric = lookUpName(request("192.0.2.9"), Clock::now());
  ASSERT_TRUE(numeric.ok()) << numeric.error;
  ASSERT_EQ(numeric.addresses.size(), 1u);
  EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(numeric.addresses[0].address())->sin_addr.s_addr,
            ::inet_addr("192.0.2.9"));
}

// This machine's own name is asked of the name server once per process, and waited for only
// briefly, in all.
TEST(NameLookup, TheOwnNameWaitsForASilentNameServerOnceAndBriefly) {
  if (!testsupport::isNamespaceChild()) return runWithSilentNameServer(currentTestName());
  SilentNameServer server;
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const auto started = Clock::now();
  EXPECT_EQ(ownCanonicalName(), host);
  EXPECT_LT(Clock::now() - started, 5s);
  const auto again = Clock::now();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ownCanonicalName(), host);
  EXPECT_LT(Clock::now() - again, 1s) << "the wait is spent once";
}

}  // namespace
}  // namespace platform
