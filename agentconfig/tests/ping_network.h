#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/net_namespace.h"
#include "testsupport/run_program.h"

namespace brellix::network::testing {

inline constexpr const char* kHostB = "10.200.8.2";
inline constexpr const char* kUnreachable = "10.200.99.5";
inline constexpr const char* kResponderVariable = "CORVANE_ICMP_RESPONDER";

// Namespace A, where the test's child runs, and host B, joined by a veth pair:
//   A  ha  10.200.8.1/24, B's MAC entered for good (no ARP), 10.200.99.0/24 routed via B
//   B  hb  10.200.8.2/24, forwards and answers 10.200.99.0/24 with "host unreachable"
class PingNetwork {
 public:
  PingNetwork() {
    testsupport::addVethPair(a_, "ha", b_, "hb");
    b_.exec({"ip", "link", "set", "hb", "address", "02:00:00:00:08:02"});
    a_.exec({"ip", "addr", "add", "10.200.8.1/24", "dev", "ha"});
    b_.exec({"ip", "addr", "add", "10.200.8.2/24", "dev", "hb"});
    a_.exec({"ip", "neigh", "replace", kHostB, "lladdr", "02:00:00:00:08:02", "dev", "ha", "nud",
             "permanent"});
    a_.exec({"ip", "route", "add", "10.200.99.0/24", "via", kHostB});
    b_.exec({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    b_.exec({"sysctl", "-qw", "net.ipv4.icmp_ratelimit=0"});
    b_.exec({"ip", "route", "add", "unreachable", "10.200.99.0/24"});
  }

  testsupport::NetNamespace& a() { return a_; }
  testsupport::NetNamespace& b() { return b_; }

  // B stops answering: its end of the link goes down.
  void dropAtHost() { b_.exec({"ip", "link", "set", "hb", "down"}); }

  // Replaces B's own echo replies by the test program's responder in `mode`; the responder
  // runs until the returned object goes.
  std::unique_ptr<testsupport::RunningProgram> startResponder(const std::string& mode) {
    b_.exec({"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"});
    auto child = b_.spawn(
        {"env", std::string(kResponderVariable) + "=" + mode, testsupport::selfExecutable()});
    if (!child->waitForOutput("ready\n")) {
      throw std::runtime_error("the ICMP responder did not start: " + child->output());
    }
    return child;
  }

 private:
  testsupport::NetNamespace a_;
  testsupport::NetNamespace b_;
};

}  // namespace brellix::network::testing
