// The UDP receiver (UdpServer, asking the sender of every datagram as the syslog receiver does)
// against a paced load from this host, beside idle UDP sockets that fill the kernel's table.
//
//   udp_receiver_bench --idle N [--first K] [--uids U,U,...]
//       binds N idle UDP sockets, the K-th to the (K + N - 1)-th (127.3.x.y, 20,000 to an
//       address, on ports 1024 to 21023), each made for the next account of the list (its
//       file-system uid; default the caller's), says "ready" on stdout and holds them until a
//       signal ends it. Needs RLIMIT_NOFILE above N: several processes hold more than one may.
//   udp_receiver_bench --receive [--rate R] [--seconds S] [--sockets K] [--count C]
//                                [--flood-bytes B --flood-rate F]
//       receives what a sender thread of its own sends from K sockets in turn (default 1) at R
//       datagrams a second (0: as fast as it can) for S seconds or C datagrams, then prints one
//       line: sent, handed on, dropped by the socket, handed on per second, the longest time the
//       receive thread was away from its socket while datagrams came (between two receive calls
//       that read some), the delay from send to hand-on (p50, p99, max), how many of the
//       sender's datagrams counted for "local uid unknown", and the CPU time the receiver took
//       (every thread but the senders') per datagram handed on. With --flood-bytes, a socket of
//       nobody's (uid 65534) sends datagrams of B bytes at F a second from one kept socket
//       beside it, and the line ends with what that flood sent and got handed on.
//
//   udp_receiver_bench --count-senders S
//       says its port, receives what others send to 127.0.0.1 at it for S seconds, then prints
//       how many datagrams counted for each sender, and the notices.
//
// Run it in a network namespace of its own (bench/udp_receiver_wait.sh does): the table it fills
// is the namespace's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "networkservices/network_servers.h"

namespace {

using Clock = std::chrono::steady_clock;

long long nanosecondsNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

sockaddr_in loopback(const char* address, std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &at.sin_addr);
  return at;
}

// The CPU time a clock has counted, in seconds.
double cpuSeconds(clockid_t clock) {
  timespec at{};
  ::clock_gettime(clock, &at);
  return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
}

int holdIdle(long count, long first, const std::vector<uid_t>& uids) {
  std::vector<int> sockets;
  sockets.reserve(static_cast<std::size_t>(count));
  for (long n = first; n < first + count; ++n) {
    // A socket is its maker's file-system uid's, for this one call.
    const uid_t previous = ::geteuid();
    if (!uids.empty()) (void)::setfsuid(uids[static_cast<std::size_t>(n) % uids.size()]);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!uids.empty()) (void)::setfsuid(previous);
    const std::string address =
        "127.3." + std::to_string(n / 20000 / 250) + "." + std::to_string(1 + (n / 20000) % 250);
    // Ports below the range the kernel hands out, which senders' sockets need.
    const sockaddr_in at = loopback(address.c_str(), static_cast<std::uint16_t>(1024 + n % 20000));
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      std::perror(("idle socket " + std::to_string(n)).c_str());
      return 1;
    }
    sockets.push_back(fd);
  }
  std::cout << "ready" << std::endl;
  ::pause();  // until a signal ends the process, which closes the sockets
  return 0;
}

// Receives on 127.0.0.1 for `seconds` from senders outside, then prints how many datagrams
// counted for each sender.
int countSenders(double seconds) {
  namespace net = brellix::network;
  net::EventLoop loop;
  std::map<std::string, long> counted;
  net::UdpServer* server = nullptr;
  net::UdpServer receiver(loop, [&](std::string_view, const std::string&, std::uint16_t) {
    ++counted[server->sender()];
  });
  server = &receiver;
  std::map<std::string, long> notices;
  receiver.setNoticeHandler(
      [&](const net::ServerNotice& notice) { ++notices[std::string(notice.reason.view())]; });
  receiver.setReceiveBufferSize(8 << 20);
  if (receiver.setLocalPort(0) != 0 || receiver.setActive(true) != 0) {
    std::cerr << receiver.lastError() << "\n";
    return 1;
  }
  std::cout << receiver.boundPort() << std::endl;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) loop.doEvents(std::chrono::milliseconds(10));
  (void)receiver.finishPending(1 << 20);
  for (const auto& [sender, count] : counted) std::cout << sender << ": " << count << "\n";
  for (const auto& [reason, count] : notices)
    std::cout << "notice " << reason << ": " << count << "\n";
  std::cout << "dropped: " << receiver.droppedDatagrams() << std::endl;
  return 0;
}

struct Options {
  double rate = 0;
  double seconds = 5;
  long sockets = 1;
  long count = 0;
  long floodBytes = 0;
  double floodRate = 0;
};

constexpr std::size_t kPayload = 64;

int receive(const Options& options) {
  namespace net = brellix::network;
  net::EventLoop loop;
  std::vector<long long> delays;
  long long lastBatch = 0;
  long long longestAway = 0;
  std::atomic<bool> isSending{true};
  net::UdpServer* server = nullptr;
  std::size_t handed = 0;
  long long firstAt = 0;
  long long lastAt = 0;
  std::size_t unknown = 0;
  std::size_t floodHanded = 0;
  net::UdpServer receiver(loop, [&](std::string_view data, const std::string&, std::uint16_t) {
    // Asked of every datagram, as the syslog receiver does.
    const bool isUnknown = server->sender() == "local uid unknown";
    if (data.size() != kPayload) {
      ++floodHanded;
      return;
    }
    if (isUnknown) ++unknown;
    const long long now = nanosecondsNow();
    long long sentAt = 0;
    std::memcpy(&sentAt, data.data(), std::min(data.size(), sizeof sentAt));
    delays.push_back(now - sentAt);
    if (handed++ == 0) firstAt = now;
    lastAt = now;
  });
  server = &receiver;
  // Called at each receive call that read datagrams (and, where datagrams wait for their
  // listing, before those are handed on): the longest gap is the longest the thread was away.
  receiver.setBatchHandler([&] {
    const long long now = nanosecondsNow();
    if (lastBatch != 0 && isSending) longestAway = std::max(longestAway, now - lastBatch);
    lastBatch = now;
  });
  receiver.setReceiveBufferSize(8 << 20);
  if (receiver.setLocalPort(0) != 0 || receiver.setActive(true) != 0) {
    std::cerr << receiver.lastError() << "\n";
    return 1;
  }
  const std::uint16_t port = receiver.boundPort();
  std::atomic<long> sent{0};
  std::atomic<long> floodSent{0};
  std::atomic<bool> isRead{false};
  // The senders' own CPU time, taken from the process's.
  std::atomic<double> sendersCpu{0};
  const double processCpuBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  std::jthread flood;
  if (options.floodBytes > 0) {
    flood = std::jthread([&](std::stop_token stop) {
      const uid_t previous = ::geteuid();
      (void)::setfsuid(65534);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      (void)::setfsuid(previous);
      const sockaddr_in to = loopback("127.0.0.1", port);
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      const std::string payload(static_cast<std::size_t>(options.floodBytes), 'f');
      const auto start = Clock::now();
      for (long n = 0; !stop.stop_requested(); ++n) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(n / options.floodRate));
        if (due > Clock::now()) std::this_thread::sleep_until(due);
        if (::send(fd, payload.data(), payload.size(), 0) == static_cast<ssize_t>(payload.size())) {
          ++floodSent;
        }
      }
      sendersCpu = sendersCpu + cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      while (!isRead) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::close(fd);
    });
  }
  std::jthread sender([&] {
    std::vector<int> sockets;
    for (long i = 0; i < options.sockets; ++i) {
      sockets.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    }
    const sockaddr_in to = loopback("127.0.0.1", port);
    for (const int fd : sockets) {
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    char payload[kPayload] = "................<13>bench message of a paced load";
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(options.seconds);
    for (long n = 0; options.count == 0 || n < options.count; ++n) {
      if (options.rate > 0) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(n / options.rate));
        if (due > Clock::now()) std::this_thread::sleep_until(due);
      }
      if (options.count == 0 && Clock::now() >= end) break;
      const long long now = nanosecondsNow();
      std::memcpy(payload, &now, sizeof now);
      if (::send(sockets[static_cast<std::size_t>(n % options.sockets)], payload, sizeof payload,
                 0) == static_cast<ssize_t>(sizeof payload)) {
        ++sent;
      }
    }
    isSending = false;
    sendersCpu = sendersCpu + cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    // Kept open until all is read: a datagram whose socket closed before its read has no
    // account, which would count here for the receiver.
    while (!isRead) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const int fd : sockets) ::close(fd);
  });
  // Until the sender ends and nothing more came for a second.
  auto quietSince = Clock::now();
  for (std::size_t seen = 0;;) {
    loop.doEvents(std::chrono::milliseconds(10));
    if (handed != seen) {
      seen = handed;
      quietSince = Clock::now();
    } else if (!isSending && Clock::now() - quietSince > std::chrono::seconds(1)) {
      break;
    }
  }
  isRead = true;
  sender.join();
  if (flood.joinable()) {
    flood.request_stop();
    flood.join();
    // What the flood sent last is read too.
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < until) loop.doEvents(std::chrono::milliseconds(10));
  }
  const double receiverCpu =
      cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processCpuBefore - sendersCpu.load();
  const std::uint32_t dropped = receiver.droppedDatagrams();
  std::sort(delays.begin(), delays.end());
  const auto at = [&](double q) {
    return delays.empty() ? 0.0 : delays[static_cast<std::size_t>(q * (delays.size() - 1))] / 1e6;
  };
  const double span = (lastAt - firstAt) / 1e9;
  std::printf(
      "sent %ld handed %zu dropped %u per_second %.0f longest_away_ms %.2f delay_ms p50 %.2f p99 "
      "%.2f max %.2f unknown %zu cpu_us %.3f",
      sent.load(), handed, dropped, span > 0 ? handed / span : 0.0, longestAway / 1e6, at(0.5),
      at(0.99), delays.empty() ? 0.0 : delays.back() / 1e6, unknown,
      handed + floodHanded > 0 ? receiverCpu * 1e6 / static_cast<double>(handed + floodHanded)
                               : 0.0);
  if (options.floodBytes > 0) {
    std::printf(" flood_sent %ld flood_handed %zu", floodSent.load(), floodHanded);
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--idle") {
    long first = 0;
    std::vector<uid_t> uids;
    for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
      if (args[i] == "--first") {
        first = std::stol(args[i + 1]);
      } else if (args[i] == "--uids") {
        std::size_t at = 0;
        while (at < args[i + 1].size()) {
          std::size_t used = 0;
          uids.push_back(static_cast<uid_t>(std::stoul(args[i + 1].substr(at), &used)));
          at += used + 1;
        }
      }
    }
    return holdIdle(std::stol(args[1]), first, uids);
  }
  if (args.size() == 2 && args[0] == "--count-senders") return countSenders(std::stod(args[1]));
  if (args.empty() || args[0] != "--receive") {
    std::cerr
        << "usage: udp_receiver_bench --idle N [--first K] [--uids U,...] | --receive [--rate R] "
           "[--seconds S] [--sockets K] [--count C] [--flood-bytes B --flood-rate F]\n";
    return 2;
  }
  Options options;
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--rate") {
      options.rate = std::stod(args[i + 1]);
    } else if (args[i] == "--seconds") {
      options.seconds = std::stod(args[i + 1]);
    } else if (args[i] == "--sockets") {
      options.sockets = std::max(1L, std::stol(args[i + 1]));
    } else if (args[i] == "--count") {
      options.count = std::stol(args[i + 1]);
    } else if (args[i] == "--flood-bytes") {
      options.floodBytes = std::stol(args[i + 1]);
    } else if (args[i] == "--flood-rate") {
      options.floodRate = std::stod(args[i + 1]);
    } else {
      std::cerr << "unknown option " << args[i] << "\n";
      return 2;
    }
  }
  return receive(options);
}
