#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agentheartbeat/mx_cache.h"
#include "performance/tests/snmpd_fixture.h"
#include "testsupport/child_process.h"
#include "testsupport/tcp_ports.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane::heartbeat::mailtest {

// dnsmasq on 127.0.0.1 and a port of its own (or port `fixedPort`, inside a test's namespace),
// answering MX queries for example.test with six
// exchangers and logging every query.
class Dnsmasq {
 public:
  explicit Dnsmasq(int fixedPort = 0) {
    // A port free for UDP may still be taken for TCP, which dnsmasq also binds: the start is
    // repeated on a new port when the server does not answer.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = fixedPort != 0 ? fixedPort : testsupport::freePort();
      process_ = std::make_unique<testsupport::ChildProcess>(arguments());
      MxCache::Options probe;
      probe.nameserver = "127.0.0.1";
      probe.nameserverPort = port();
      if (testsupport::waitFor([&] { return !MxCache(probe).resolve("ready.test").empty(); },
                               std::chrono::seconds(10))) {
        return;
      }
      process_.reset();
    }
    throw std::runtime_error("dnsmasq did not start: " + logText());
  }

  std::vector<std::string> arguments() const {
    std::vector<std::string> argv = {"/usr/sbin/dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--no-poll",
                                     "--user=root",
                                     "--pid-file=",
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--port=" + std::to_string(port_),
                                     "--log-queries",
                                     "--log-facility=" + log().string()};
    // Listed out of order: the answer's order must not matter.
    for (const auto& [host, preference] : std::vector<std::pair<std::string, int>>{
             {"mx5", 50}, {"mx1", 10}, {"mx6", 60}, {"mx3", 30}, {"mx2", 20}, {"mx4", 40}}) {
      argv.push_back("--mx-host=example.test," + host + ".example.test," +
                     std::to_string(preference));
    }
    argv.push_back("--mx-host=ready.test,mx.ready.test,1");
    return argv;
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  std::filesystem::path log() const { return dir_.path() / "dnsmasq.log"; }
  std::string logText() const {
    std::ifstream in(log());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // True once the log shows exactly `count` queries for the domain (the log is written late).
  bool waitForQueries(const std::string& domain, std::size_t count) const {
    (void)testsupport::waitFor([&] { return queries(domain) >= count; });
    return queries(domain) == count;
  }
  std::size_t queries(const std::string& domain) const {
    const std::string text = logText();
    const std::string needle = "query[MX] " + domain + " ";
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
      ++count;
    }
    return count;
  }

 private:
  testsupport::TempDir dir_{"dnsmasq"};
  int port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> process_;
};

}  // namespace brellix::corvane::heartbeat::mailtest
