#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A server that accepts every connection and never answers: a TCP socket listening on
// 127.0.0.1 at a port of its own. The kernel completes each client's handshake into the backlog;
// nothing is ever read or sent, so a client waits for a greeting that does not come.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
    if (::listen(fd_, 64) != 0) fail("listen");
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      fail("getsockname");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }
  // True once a connection waits to be accepted.
  bool hasConnection() const {
    pollfd waiting{fd_, POLLIN, 0};
    return ::poll(&waiting, 1, 0) > 0;
  }

 private:
  [[noreturn]] void fail(const char* call) {
    const std::string text = std::string(call) + " 127.0.0.1:0: " + std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error(text);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Runs the attempts at once, each on a thread of its own, and gives what each returned, or
// "still running after 120 s" for one that had not ended by then: such an attempt (a connect
// that never gives up) is left behind, with the state it holds. The threads of the others are
// joined, so that what they free as they end (a driver's per-thread state) is freed before the
// test goes on.
inline std::vector<std::string> runAtOnce(const std::vector<std::function<std::string()>>& attempts,
                                          std::chrono::seconds limit = std::chrono::seconds(120)) {
  std::vector<std::future<std::string>> outcomes;
  std::vector<std::thread> threads;
  for (const auto& attempt : attempts) {
    auto outcome = std::make_shared<std::promise<std::string>>();
    outcomes.push_back(outcome->get_future());
    threads.emplace_back([outcome, attempt] { outcome->set_value(attempt()); });
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> results;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const bool isReady = outcomes[i].wait_until(deadline) == std::future_status::ready;
    results.push_back(isReady ? outcomes[i].get()
                              : "still running after " + std::to_string(limit.count()) + " s");
    if (isReady) {
      threads[i].join();
    } else {
      threads[i].detach();
    }
  }
  return results;
}

}  // namespace testsupport
