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
//   udp_receiver_bench --receive-traps [the options of --receive]
//       the same for the trap receiver (SnmpManager, every trap counted against a flood limit
//       far above the load, which asks each one's sender as the service does), with SNMPv2c traps
//       (community "public") as the load. Kernel drops are the namespace's (Udp RcvbufErrors),
//       "unknown" the traps the flood limit counted for "local uid unknown", and the line ends
//       with "own N": those it counted for the sender's account.
//
//   udp_receiver_bench --send-text PORT [--rate R] [--seconds S] [--sockets K] [--count C]
//       the load alone, for a peer daemon: "<13>bench N ..." (N the send time, CLOCK_REALTIME in
//       ns) to 127.0.0.1:PORT from K sockets in turn; prints "sent N".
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
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "networkservices/network_servers.h"
#include "networkservices/snmp_manager.h"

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
constexpr char kUnknownSender[] = "local uid unknown";

// What a receiver handed on: the delay of each of the sender's datagrams, how many counted for
// "local uid unknown", and the flood's.
struct Tally {
  std::vector<long long> delays;
  std::size_t handed = 0;
  std::size_t unknown = 0;
  std::size_t floodHanded = 0;
  long long firstAt = 0;
  long long lastAt = 0;

  void handOn(long long sentAt) {
    const long long now = nanosecondsNow();
    delays.push_back(now - sentAt);
    if (handed++ == 0) firstAt = now;
    lastAt = now;
  }
};

// The receiver under measure: its port, one wait for datagrams, and the kernel's drops.
struct Receiver {
  std::uint16_t port = 0;
  std::function<void()> poll;
  std::function<std::uint64_t()> dropped;
  long long longestAway = 0;             // 0 where the receiver says nothing of its receive calls
  std::function<std::size_t()> unknown;  // when the receiver counts it by itself
};

// `count` UDP sockets connected to 127.0.0.1:`port`.
std::vector<int> connectedSockets(long count, std::uint16_t port) {
  std::vector<int> sockets;
  const sockaddr_in to = loopback("127.0.0.1", port);
  for (long i = 0; i < count; ++i) {
    sockets.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    (void)::connect(sockets.back(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  return sockets;
}

// Sends what `next` makes from `sockets` in turn at the options' rate, for their seconds or
// count; how many datagrams went.
long sendPaced(const Options& options, const std::vector<int>& sockets,
               const std::function<std::string_view()>& next) {
  long sent = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(options.seconds);
  for (long n = 0; options.count == 0 || n < options.count; ++n) {
    if (options.rate > 0) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(n / options.rate));
      if (due > Clock::now()) std::this_thread::sleep_until(due);
    }
    if (options.count == 0 && Clock::now() >= end) break;
    const std::string_view bytes = next();
    if (::send(sockets[static_cast<std::size_t>(n) % sockets.size()], bytes.data(), bytes.size(),
               0) == static_cast<ssize_t>(bytes.size())) {
      ++sent;
    }
  }
  return sent;
}

// A sender's datagram: fills `payload` for a datagram sent at `now` (steady clock, ns).
using Fill = std::function<void(std::string& payload, long long now)>;

// Sends the paced load (and the flood) at `receiver`'s port while it polls, until the sender
// ends and nothing more came for a second; then prints the line, without its end.
int measure(const Options& options, Receiver& receiver, Tally& tally, std::string payload,
            const Fill& fill, std::atomic<bool>& isSending) {
  std::atomic<long> sent{0};
  std::atomic<long> floodSent{0};
  std::atomic<bool> isRead{false};
  // The senders' own CPU time, taken from the process's.
  std::atomic<double> sendersCpu{0};
  const double processCpuBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const std::uint64_t droppedBefore = receiver.dropped();
  std::jthread flood;
  if (options.floodBytes > 0) {
    flood = std::jthread([&](std::stop_token stop) {
      const uid_t previous = ::geteuid();
      (void)::setfsuid(65534);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      (void)::setfsuid(previous);
      const sockaddr_in to = loopback("127.0.0.1", receiver.port);
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      const std::string bytes(static_cast<std::size_t>(options.floodBytes), 'f');
      const auto start = Clock::now();
      for (long n = 0; !stop.stop_requested(); ++n) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(n / options.floodRate));
        if (due > Clock::now()) std::this_thread::sleep_until(due);
        if (::send(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size())) {
          ++floodSent;
        }
      }
      sendersCpu = sendersCpu + cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      while (!isRead) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::close(fd);
    });
  }
  std::jthread sender([&] {
    const std::vector<int> sockets = connectedSockets(options.sockets, receiver.port);
    sent = sendPaced(options, sockets, [&] {
      fill(payload, nanosecondsNow());
      return std::string_view(payload);
    });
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
    receiver.poll();
    if (tally.handed != seen) {
      seen = tally.handed;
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
    while (Clock::now() < until) receiver.poll();
  }
  const double receiverCpu =
      cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processCpuBefore - sendersCpu.load();
  const std::uint64_t dropped = receiver.dropped() - droppedBefore;
  if (receiver.unknown) tally.unknown = receiver.unknown();
  std::vector<long long>& delays = tally.delays;
  std::sort(delays.begin(), delays.end());
  const auto at = [&](double q) {
    return delays.empty() ? 0.0 : delays[static_cast<std::size_t>(q * (delays.size() - 1))] / 1e6;
  };
  const double span = (tally.lastAt - tally.firstAt) / 1e9;
  const std::size_t all = tally.handed + tally.floodHanded;
  std::printf(
      "sent %ld handed %zu dropped %llu per_second %.0f longest_away_ms %.2f delay_ms p50 %.2f "
      "p99 %.2f max %.2f unknown %zu cpu_us %.3f",
      sent.load(), tally.handed, static_cast<unsigned long long>(dropped),
      span > 0 ? tally.handed / span : 0.0, receiver.longestAway / 1e6, at(0.5), at(0.99),
      delays.empty() ? 0.0 : delays.back() / 1e6, tally.unknown,
      all > 0 ? receiverCpu * 1e6 / static_cast<double>(all) : 0.0);
  if (options.floodBytes > 0) {
    std::printf(" flood_sent %ld flood_handed %zu", floodSent.load(), tally.floodHanded);
  }
  return 0;
}

int receive(const Options& options) {
  namespace net = brellix::network;
  net::EventLoop loop;
  Tally tally;
  Receiver side;
  std::atomic<bool> isSending{true};
  long long lastBatch = 0;
  net::UdpServer* server = nullptr;
  net::UdpServer receiver(loop, [&](std::string_view data, const std::string&, std::uint16_t) {
    // Asked of every datagram, as the syslog receiver does.
    const bool isUnknown = server->sender() == kUnknownSender;
    if (data.size() != kPayload) {
      ++tally.floodHanded;
      return;
    }
    if (isUnknown) ++tally.unknown;
    long long sentAt = 0;
    std::memcpy(&sentAt, data.data(), sizeof sentAt);
    tally.handOn(sentAt);
  });
  server = &receiver;
  // Called at each receive call that read datagrams (and, where datagrams wait for their
  // listing, before those are handed on): the longest gap is the longest the thread was away.
  receiver.setBatchHandler([&] {
    const long long now = nanosecondsNow();
    if (lastBatch != 0 && isSending) side.longestAway = std::max(side.longestAway, now - lastBatch);
    lastBatch = now;
  });
  receiver.setReceiveBufferSize(8 << 20);
  if (receiver.setLocalPort(0) != 0 || receiver.setActive(true) != 0) {
    std::cerr << receiver.lastError() << "\n";
    return 1;
  }
  side.port = receiver.boundPort();
  side.poll = [&] { loop.doEvents(std::chrono::milliseconds(10)); };
  side.dropped = [&] { return static_cast<std::uint64_t>(receiver.droppedDatagrams()); };
  std::string payload(kPayload, '.');
  payload.replace(16, 32, "<13>bench message of a paced load");
  payload.resize(kPayload, ' ');
  const int result = measure(
      options, side, tally, payload,
      [](std::string& bytes, long long now) { std::memcpy(bytes.data(), &now, sizeof now); },
      isSending);
  std::printf("\n");
  return result;
}

// A namespace's count of datagrams the kernel dropped for a full receive buffer (Udp
// RcvbufErrors in /proc/net/snmp): the trap receiver does not say its own.
std::uint64_t namespaceDrops() {
  std::ifstream file("/proc/net/snmp");
  std::string line;
  std::vector<std::string> names;
  while (std::getline(file, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    std::istringstream words(line.substr(5));
    std::vector<std::string> fields{std::istream_iterator<std::string>(words), {}};
    if (names.empty()) {
      names = std::move(fields);
      continue;
    }
    for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i) {
      if (names[i] == "RcvbufErrors") return std::stoull(fields[i]);
    }
  }
  return 0;
}

// BER: a tag, its length and its content.
std::string tlv(unsigned char tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  if (content.size() < 128) {
    out += static_cast<char>(content.size());
  } else {
    out += static_cast<char>(0x82);
    out += static_cast<char>(content.size() >> 8);
    out += static_cast<char>(content.size() & 0xff);
  }
  return out + content;
}

std::string oid(const std::vector<unsigned>& arcs) {
  std::string content(1, static_cast<char>(arcs[0] * 40 + arcs[1]));
  for (std::size_t i = 2; i < arcs.size(); ++i) {
    std::string arc(1, static_cast<char>(arcs[i] & 0x7f));
    for (unsigned v = arcs[i] >> 7; v != 0; v >>= 7)
      arc.insert(0, 1, static_cast<char>(0x80 | (v & 0x7f)));
    content += arc;
  }
  return tlv(0x06, content);
}

constexpr std::size_t kStampDigits = 20;

// An SNMPv2c trap (community "public") whose last binding is an octet string of kStampDigits
// digits, the send time; `at` is where those digits start.
std::string trapDatagram(std::size_t& at) {
  const std::string stamp(kStampDigits, '0');
  const std::string bindings =
      tlv(0x30, oid({1, 3, 6, 1, 2, 1, 1, 3, 0}) + tlv(0x43, std::string(1, '\0'))) +
      tlv(0x30, oid({1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}) + oid({1, 3, 6, 1, 4, 1, 8072, 9999, 1})) +
      tlv(0x30, oid({1, 3, 6, 1, 4, 1, 8072, 9999, 2}) + tlv(0x04, stamp));
  const std::string pdu =
      tlv(0xA7, tlv(0x02, std::string(1, '\x01')) + tlv(0x02, std::string(1, '\0')) +
                    tlv(0x02, std::string(1, '\0')) + tlv(0x30, bindings));
  const std::string message =
      tlv(0x30, tlv(0x02, std::string(1, '\x01')) + tlv(0x04, "public") + pdu);
  at = message.size() - kStampDigits;
  return message;
}

class TallyingTrapReceiver : public brellix::snmp::SnmpManager {
 public:
  TallyingTrapReceiver(Options options, Tally& tally)
      : SnmpManager(std::move(options)), tally_(tally) {}

 protected:
  bool handOverTrap(const brellix::snmp::SnmpTrap& trap) override {
    // The send time: the last binding's run of digits.
    const std::string& value = trap.bindings.empty() ? std::string() : trap.bindings.back().value;
    const std::size_t first = value.find_first_of("0123456789");
    if (first == std::string::npos || value.size() - first < kStampDigits) {
      ++tally_.floodHanded;
      return true;
    }
    tally_.handOn(std::stoll(value.substr(first, kStampDigits)));
    return true;
  }

 private:
  Tally& tally_;
};

// The trap receiver (SnmpManager, every message counted against a flood limit far above the
// load, for its sender as the service counts it), with SNMPv2c traps as the load.
int receiveTraps(const Options& options) {
  namespace snmp = brellix::snmp;
  Tally tally;
  snmp::SnmpManager::Options settings;
  // Names answer at once: the bench measures the sender's account, not a name server.
  settings.resolver.lookup = [](const std::string& address, std::stop_token) { return address; };
  TallyingTrapReceiver receiver(std::move(settings), tally);
  receiver.floodWindow().configure(4'000'000'000U, 1, 1);
  receiver.setCommunities({"public"});
  if (receiver.setActive(0, true) != 0) {
    std::cerr << "the trap receiver could not bind\n";
    return 1;
  }
  Receiver side;
  side.port = receiver.boundPort();
  side.poll = [&] { receiver.doEvents(std::chrono::milliseconds(10)); };
  side.dropped = namespaceDrops;
  side.unknown = [&] {
    return static_cast<std::size_t>(receiver.floodWindow().heldBy(kUnknownSender));
  };
  std::atomic<bool> isSending{true};
  std::size_t at = 0;
  const std::string payload = trapDatagram(at);
  // The traps counted for the sender's own account, said after the line.
  const std::string own = "local uid " + std::to_string(::geteuid());
  const int result = measure(
      options, side, tally, payload,
      [at](std::string& bytes, long long now) {
        char digits[kStampDigits + 1];
        std::snprintf(digits, sizeof digits, "%020lld", now);
        std::memcpy(bytes.data() + at, digits, kStampDigits);
      },
      isSending);
  std::printf(" own %lld\n", static_cast<long long>(receiver.floodWindow().heldBy(own)));
  receiver.shutdown();
  return result;
}

// The load alone, for a peer daemon: text syslog messages "<13>bench N" (N the send time,
// CLOCK_REALTIME in ns) to 127.0.0.1:port; prints "sent N" when done.
int sendText(const Options& options, std::uint16_t port) {
  const std::vector<int> sockets = connectedSockets(options.sockets, port);
  char text[80];
  const long sent = sendPaced(options, sockets, [&] {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int size = std::snprintf(text, sizeof text, "<13>bench %lld%09ld message of a paced load",
                                   static_cast<long long>(now.tv_sec), now.tv_nsec);
    return std::string_view(text, static_cast<std::size_t>(size));
  });
  for (const int fd : sockets) ::close(fd);
  std::printf("sent %ld\n", sent);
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
  const bool isTraps = !args.empty() && args[0] == "--receive-traps";
  const bool isText = args.size() >= 2 && args[0] == "--send-text";
  if (args.empty() || (args[0] != "--receive" && !isTraps && !isText)) {
    std::cerr << "usage: udp_receiver_bench --idle N [--first K] [--uids U,...] | "
                 "--receive|--receive-traps|--send-text PORT [--rate R] [--seconds S] "
                 "[--sockets K] [--count C] [--flood-bytes B --flood-rate F]\n";
    return 2;
  }
  Options options;
  for (std::size_t i = isText ? 2 : 1; i + 1 < args.size(); i += 2) {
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
  if (isTraps) return receiveTraps(options);
  if (isText) return sendText(options, static_cast<std::uint16_t>(std::stoul(args[1])));
  return receive(options);
}
