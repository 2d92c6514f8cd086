#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "testsupport/net_namespace.h"

// A second net beside the loopback net, for tests of what counts as one sender: the test runs
// again in a network namespace of its own (the receiving host), beside a second namespace whose
// loopback device answers for every address of 10.9.0.0/24 (other hosts), joined to it by a veth
// pair. A socket a test binds to one of those addresses (testsupport::LoopbackSocket does it) is
// made in the second namespace and reaches the receiving host at kSecondNetHost, so the receiver
// sees a connection from another host, as it would from a real peer. Needs root.
//
//   TEST(Suite, Name) {
//     if (!testsupport::isNamespaceChild()) return testsupport::runInSecondNet();
//     ... bind clients to secondNetAddress(n) ...
//   }
namespace testsupport {

// Names the second namespace to the test that runs in the first.
inline constexpr char kSecondNetVariable[] = "CORVANE_SECOND_NET";
// The receiving host's address as the other hosts reach it.
inline constexpr char kSecondNetHost[] = "10.9.1.1";

inline std::string secondNetAddress(int host) { return "10.9.0." + std::to_string(host); }

inline bool isSecondNetAddress(const char* address) {
  return address != nullptr && std::string_view(address).starts_with("10.9.0.");
}

// A socket of `type` made in the second namespace (close-on-exec); throws when the test does not
// run in the second net.
inline int secondNetSocket(int type) {
  const char* name = std::getenv(kSecondNetVariable);
  if (name == nullptr) throw std::runtime_error("a second-net address outside runInSecondNet");
  const int other = ::open(("/run/netns/" + std::string(name)).c_str(), O_RDONLY | O_CLOEXEC);
  const int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = -1;
  std::string error;
  if (other < 0 || self < 0 || ::setns(other, CLONE_NEWNET) != 0) {
    error = std::string("enter the second net: ") + std::strerror(errno);
  } else {
    // A socket stays in the namespace it was made in.
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) error = std::string("socket: ") + std::strerror(errno);
    if (::setns(self, CLONE_NEWNET) != 0) {
      throw std::runtime_error(std::string("leave the second net: ") + std::strerror(errno));
    }
  }
  if (other >= 0) ::close(other);
  if (self >= 0) ::close(self);
  if (fd < 0) throw std::runtime_error(error);
  return fd;
}

inline void runInSecondNet() {
  if (auto why = namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
  NetNamespace host;
  NetNamespace others;
  addVethPair(host, "cvhost", others, "cvothers");
  host.exec({"ip", "addr", "add", std::string(kSecondNetHost) + "/24", "dev", "cvhost"});
  host.exec({"ip", "route", "add", "10.9.0.0/24", "via", "10.9.1.2"});
  others.exec({"ip", "addr", "add", "10.9.1.2/24", "dev", "cvothers"});
  others.exec({"ip", "route", "add", "local", "10.9.0.0/24", "dev", "lo"});
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const CommandResult child =
      host.runSelf(std::string(test->test_suite_name()) + "." + test->name(),
                   {std::string(kSecondNetVariable) + "=" + others.name()});
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

// Runs the test again in a network namespace of its own with only its loopback device, where no
// other process makes sockets: no port the test used is taken by another's socket. Needs root.
inline void runInOwnNet() {
  if (auto why = namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
  NetNamespace own;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const CommandResult child =
      own.runSelf(std::string(test->test_suite_name()) + "." + test->name());
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

// The receiving host's two addresses in one subnet (runOnTwoAddressHost).
inline constexpr char kFirstHostAddress[] = "10.77.0.1";
inline constexpr char kSecondHostAddress[] = "10.77.0.2";

// Runs the test again in a network namespace where the host has two addresses in one subnet on
// one device: a connection it makes to the second comes from the first (the kernel picks the
// subnet's primary address as the source). Needs root.
inline void runOnTwoAddressHost() {
  if (auto why = namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
  NetNamespace host;
  host.exec({"ip", "link", "add", "cvfirst", "type", "veth", "peer", "name", "cvpeer"});
  host.exec({"ip", "addr", "add", std::string(kFirstHostAddress) + "/24", "dev", "cvfirst"});
  host.exec({"ip", "addr", "add", std::string(kSecondHostAddress) + "/24", "dev", "cvfirst"});
  host.exec({"ip", "link", "set", "cvfirst", "up"});
  host.exec({"ip", "link", "set", "cvpeer", "up"});
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const CommandResult child =
      host.runSelf(std::string(test->test_suite_name()) + "." + test->name());
  EXPECT_EQ(child.exitCode, 0) << child.output;
}

}  // namespace testsupport
