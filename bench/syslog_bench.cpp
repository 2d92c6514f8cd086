// Syslog benchmarks, and the load generator of bench/syslog_throughput.sh.
//
//   syslog_bench [Google Benchmark options]     micro-benchmarks of the TCP framer and the parser
//   syslog_bench --load udp|tcp --port N --count N [--rate MSGS_PER_S] [--max-seconds S]
//                [--octet-count] [--connections C] [--sockets-in-turn K]
//       sends N numbered RFC 3164 messages to 127.0.0.1:N (never elsewhere) over C connections
//       (TCP) or sockets (UDP), one thread each, paced at the rate in all (0: as fast as the
//       sockets take them), and stops after max-seconds whatever was sent. With
//       --sockets-in-turn (UDP, one thread) each datagram goes out on the next of K sockets, one
//       send each, as a sender that splits its traffic over many sockets does. Each message ends
//       with " t=" and its send time (nanoseconds since 1970). At the maximum rate a TCP sender
//       writes as many messages as fit in 16 KiB at once and a UDP sender 64 datagrams per call,
//       as a relay does. Prints "sent=N seconds=S" on standard output.
//   syslog_bench --sink udp|tcp --port N --count N
//       a receiver that only counts messages (datagrams, or lines over any number of TCP
//       connections) on 127.0.0.1:N until N came or none for 3 s; prints "received=N seconds=S"
//       (from the first message to the last): how fast a sender is when nothing holds it back.
//   syslog_bench --watch store|file --path P --count N [--settle S]
//       follows an event store (event 500 records) or a text file (one line per message) every
//       millisecond until N messages are there or nothing new came for S seconds (default 3),
//       and prints "stored=N first_send=NS last_stored=NS p50_ms=X p99_ms=Y unread=U": the time
//       the first message was sent, the time the last one was stored, and the send-to-store
//       delay of the messages. A message counts as stored when the output first reached it (a
//       second thread looks every 200 us at the newest record number or the file's length), not
//       when the watcher got round to reading it. A full store drops its oldest records; those it
//       dropped before the watcher read them (a gap in the record numbers) count as stored and as
//       unread.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_args.h"
#include "networkservices/network_servers.h"
#include "networkservices/socket_owner.h"
#include "networkservices/syslog_priority.h"
#include "networkservices/syslog_stream_framer.h"
#include "platform/eventlog/event_store.h"

namespace {

constexpr long kMaxCount = 10'000'000;
constexpr long kMaxSeconds = 600;

void BM_FrameTcpStream(benchmark::State& state) {
  std::string stream;
  for (int i = 0; i < 1000; ++i) {
    stream += "<134>Dec 12 14:00:00 host app[123]: message number " + std::to_string(i) + "\n";
  }
  for (auto _ : state) {
    brellix::syslog::SyslogStreamFramer framer(2048);
    std::size_t count = 0;
    // Segments of 1,448 bytes, as Ethernet-sized TCP segments arrive.
    for (std::size_t at = 0; at < stream.size(); at += 1448) {
      framer.append(std::string_view(stream).substr(at, 1448),
                    [&count](std::string_view) { ++count; });
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_FrameTcpStream);

void BM_SplitPriority(benchmark::State& state) {
  const std::string message = "<134>Dec 12 14:00:00 host app[123]: a message of ordinary length";
  for (auto _ : state) {
    auto split = brellix::syslog::splitPriority(message);
    benchmark::DoNotOptimize(brellix::syslog::facilityOf(split.priority));
  }
}
BENCHMARK(BM_SplitPriority);

// A TCP (or `type`) socket of `family`, closed with the object.
struct BenchSocket {
  explicit BenchSocket(int family, int type = SOCK_STREAM)
      : fd(::socket(family, type | SOCK_CLOEXEC, 0)) {
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  ~BenchSocket() { ::close(fd); }
  BenchSocket(const BenchSocket&) = delete;
  BenchSocket& operator=(const BenchSocket&) = delete;
  int fd;
};

sockaddr_storage nameOf(int fd, bool isPeer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int rc = isPeer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) throw std::runtime_error(std::string("getsockname: ") + std::strerror(errno));
  return address;
}

// A connection on loopback from a client of `clientFamily` (AF_INET6: through the v4-mapped
// address) to an IPv4 listener, as the syslog receiver accepts one; the accepted end.
struct LoopbackConnection {
  explicit LoopbackConnection(int clientFamily) : client(clientFamily) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener.fd, 16) != 0) {
      throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    }
    const sockaddr_storage bound = nameOf(listener.fd, false);
    const std::uint16_t port = reinterpret_cast<const sockaddr_in&>(bound).sin_port;
    sockaddr_storage to{};
    if (clientFamily == AF_INET6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(to);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = port;
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);
    } else {
      auto& v4 = reinterpret_cast<sockaddr_in&>(to);
      v4 = at;
      v4.sin_port = port;
    }
    const socklen_t length = clientFamily == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    accepted = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) throw std::runtime_error(std::string("accept: ") + std::strerror(errno));
    peer = nameOf(accepted, true);
    local = nameOf(accepted, false);
  }
  ~LoopbackConnection() { ::close(accepted); }
  BenchSocket listener{AF_INET};
  BenchSocket client;
  int accepted = -1;
  sockaddr_storage peer{};
  sockaddr_storage local{};
};

// What the receiver pays per accepted connection to learn who made it: a live local connection
// (an IPv4 client, or an IPv6 one through a v4-mapped address), and one whose ends the kernel
// knows no socket for, as for a connection from another host.
void BM_OwnerOfConnection(benchmark::State& state) {
  LoopbackConnection connection(state.range(0) == 6 ? AF_INET6 : AF_INET);
  if (state.range(1) != 0) {
    // Another port of the peer's address that no socket uses.
    reinterpret_cast<sockaddr_in&>(connection.peer).sin_port = htons(1);
  }
  brellix::network::SocketOwnerQuery owners;
  for (auto _ : state) {
    const auto answer = owners.ownerOf(reinterpret_cast<const sockaddr&>(connection.peer),
                                       reinterpret_cast<const sockaddr&>(connection.local));
    benchmark::DoNotOptimize(answer.uid);
  }
  state.SetLabel(state.range(1) != 0 ? "no socket of this host"
                                     : (state.range(0) == 6 ? "v4-mapped client" : "IPv4 client"));
}
BENCHMARK(BM_OwnerOfConnection)->Args({4, 0})->Args({6, 0})->Args({4, 1});

// What the receiver pays to learn which local account sent a datagram, asked alone (as for a
// trap): a live socket connected to the receiver (the kernel's answer; the listing of the sockets
// at its port is kept a second), and a source of another host (no question asked).
void BM_SenderOfDatagram(benchmark::State& state) {
  const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (receiver < 0 || sender < 0 ||
      ::bind(receiver, reinterpret_cast<sockaddr*>(&destination), sizeof destination) != 0) {
    state.SkipWithError("socket or bind failed");
    return;
  }
  const sockaddr_storage bound = nameOf(receiver, false);
  destination = reinterpret_cast<const sockaddr_in&>(bound);
  if (::connect(sender, reinterpret_cast<sockaddr*>(&destination), sizeof destination) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  sockaddr_storage source = nameOf(sender, false);
  if (state.range(0) != 0) {
    ::inet_pton(AF_INET, "192.0.2.7", &reinterpret_cast<sockaddr_in&>(source).sin_addr);
  }
  brellix::network::SocketOwnerQuery owners;
  for (auto _ : state) {
    const brellix::network::DatagramSender named = brellix::network::senderOfDatagram(
        owners, reinterpret_cast<const sockaddr_in&>(source), destination);
    benchmark::DoNotOptimize(named.sender.data());
  }
  state.SetLabel(state.range(0) != 0 ? "another host" : "a live local socket");
  ::close(sender);
  ::close(receiver);
}
BENCHMARK(BM_SenderOfDatagram)->Arg(0)->Arg(1);

// What the senders of one receive call cost, asked in one request, when its datagrams came from
// one socket and from a socket each (32, a full read): per datagram of the call. With a second
// argument of 1, each read's 32 sockets are new to the receiver (made and connected outside the
// timing), as from a sender that opens a socket per datagram and keeps it open.
void BM_SendersOfReceiveCall(benchmark::State& state) {
  constexpr int kDatagrams = 32;
  const bool isNewEachRead = state.range(1) != 0;
  BenchSocket receiver(AF_INET, SOCK_DGRAM);
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(receiver.fd, reinterpret_cast<sockaddr*>(&destination), sizeof destination) != 0) {
    state.SkipWithError("bind failed");
    return;
  }
  const sockaddr_storage bound = nameOf(receiver.fd, false);
  destination = reinterpret_cast<const sockaddr_in&>(bound);
  // One question a source, as the receiver asks: the same source twice is asked once.
  std::vector<std::unique_ptr<BenchSocket>> senders;
  std::vector<sockaddr_storage> sources(static_cast<std::size_t>(state.range(0)));
  const auto connectSenders = [&] {
    senders.clear();
    for (sockaddr_storage& source : sources) {
      senders.push_back(std::make_unique<BenchSocket>(AF_INET, SOCK_DGRAM));
      if (::connect(senders.back()->fd, reinterpret_cast<sockaddr*>(&destination),
                    sizeof destination) != 0) {
        return false;
      }
      source = nameOf(senders.back()->fd, false);
    }
    return true;
  };
  std::vector<brellix::network::SocketOwnerQuery::DatagramEnds> ends;
  for (const sockaddr_storage& source : sources) {
    ends.push_back({reinterpret_cast<const sockaddr*>(&source),
                    reinterpret_cast<const sockaddr*>(&destination)});
  }
  if (!connectSenders()) {
    state.SkipWithError("connect failed");
    return;
  }
  brellix::network::SocketOwnerQuery owners;
  for (auto _ : state) {
    if (isNewEachRead) {
      state.PauseTiming();
      const bool isConnected = connectSenders();
      state.ResumeTiming();
      if (!isConnected) {
        state.SkipWithError("connect failed");
        break;
      }
    }
    const auto answers = owners.ownersOfDatagrams(ends);
    benchmark::DoNotOptimize(answers.data());
  }
  state.SetItemsProcessed(state.iterations() * kDatagrams);
  state.SetLabel(isNewEachRead ? "a new socket each"
                               : (state.range(0) == 1 ? "one socket" : "a socket each"));
}
BENCHMARK(BM_SendersOfReceiveCall)->Args({1, 0})->Args({32, 0})->Args({32, 1});

// For scale: what a loopback connection costs both ends (connect, accept, close); closed with a
// reset, so that no end waits in TIME_WAIT and the ports last.
void BM_LoopbackConnection(benchmark::State& state) {
  LoopbackConnection first(AF_INET);
  const sockaddr_storage to = first.local;
  const linger reset{1, 0};
  for (auto _ : state) {
    BenchSocket client(AF_INET);
    if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) != 0) {
      state.SkipWithError("connect failed");
      break;
    }
    const int accepted = ::accept4(first.listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      state.SkipWithError("accept failed");
      break;
    }
    // A failed option only leaves that end in TIME_WAIT.
    (void)::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    (void)::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(accepted);
  }
}
BENCHMARK(BM_LoopbackConnection);

std::int64_t realNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct LoadOptions {
  bool isTcp = false;
  int port = 0;
  long count = 0;
  long rate = 0;
  long maxSeconds = 60;
  bool isOctetCount = false;
  int connections = 1;
  int socketsInTurn = 0;
};

using bench::number;

LoadOptions parseLoad(int argc, char** argv) {
  LoadOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--load") {
      std::string proto = value();
      if (proto != "udp" && proto != "tcp") throw std::invalid_argument("--load udp or tcp");
      o.isTcp = proto == "tcp";
    } else if (arg == "--port") {
      o.port = static_cast<int>(number(value(), "--port", 1, 65535));
    } else if (arg == "--count") {
      o.count = number(value(), "--count", 1, kMaxCount);
    } else if (arg == "--rate") {
      o.rate = number(value(), "--rate", 0, 10'000'000);
    } else if (arg == "--max-seconds") {
      o.maxSeconds = number(value(), "--max-seconds", 1, kMaxSeconds);
    } else if (arg == "--octet-count") {
      o.isOctetCount = true;
    } else if (arg == "--connections") {
      o.connections = static_cast<int>(number(value(), "--connections", 1, 64));
    } else if (arg == "--sockets-in-turn") {
      o.socketsInTurn = static_cast<int>(number(value(), "--sockets-in-turn", 1, 4096));
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  if (o.port == 0 || o.count == 0) throw std::invalid_argument("--port and --count are needed");
  if (o.socketsInTurn > 0 && (o.isTcp || o.connections != 1)) {
    throw std::invalid_argument("--sockets-in-turn is for UDP from one thread");
  }
  return o;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only, by construction
  return address;
}

// A socket that closes itself.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

using Clock = std::chrono::steady_clock;

// Waits until message `number` is due at the load's rate (none at the maximum rate).
void waitForTurn(const LoadOptions& o, Clock::time_point start, long number) {
  if (o.rate > 0) {
    auto due = start + std::chrono::nanoseconds(number * 1'000'000'000LL / o.rate);
    if (due > Clock::now()) std::this_thread::sleep_until(due);
  }
}

// Message `number` of a load, carrying its send time, into `body`; its length.
int loadMessage(char (&body)[160], long number) {
  return std::snprintf(body, sizeof body, "<134>Dec 12 14:00:00 benchhost load: message %ld t=%lld",
                       number, static_cast<long long>(realNanoseconds()));
}

// Sends messages `first`, `first + step`, ... below `count` over one socket; returns how many
// went out.
long sendShare(const LoadOptions& o, long first, long step, Clock::time_point start) {
  Socket socket(::socket(AF_INET, o.isTcp ? SOCK_STREAM : SOCK_DGRAM, 0));
  sockaddr_in to = loopback(o.port);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    throw std::runtime_error("connect 127.0.0.1:" + std::to_string(o.port) + ": " +
                             std::strerror(errno));
  }
  const auto deadline = start + std::chrono::seconds(o.maxSeconds);
  const bool isBatched = o.rate == 0;
  constexpr std::size_t kTcpChunk = 16384;
  constexpr std::size_t kDatagramsPerCall = 64;
  std::string out;                     // TCP: messages not yet written
  std::vector<std::string> datagrams;  // UDP: datagrams not yet sent
  long sent = 0;
  long pending = 0;
  bool isFailed = false;
  // A UDP sender learns of a full buffer or a closed port only now and then; such a datagram
  // counts as sent and lost, as for a real sender.
  auto isUdpLoss = [](int error) {
    return error == ENOBUFS || error == EAGAIN || error == ECONNREFUSED;
  };
  auto flush = [&] {
    if (o.isTcp) {
      for (std::size_t at = 0; at < out.size();) {
        const ssize_t n = ::send(socket.fd(), out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
          std::fprintf(stderr, "send: %s\n", std::strerror(errno));
          isFailed = true;
          return;
        }
        at += static_cast<std::size_t>(n);
      }
      out.clear();
    } else {
      std::vector<mmsghdr> headers(datagrams.size());
      std::vector<iovec> parts(datagrams.size());
      for (std::size_t i = 0; i < datagrams.size(); ++i) {
        parts[i] = {datagrams[i].data(), datagrams[i].size()};
        headers[i].msg_hdr.msg_iov = &parts[i];
        headers[i].msg_hdr.msg_iovlen = 1;
      }
      for (std::size_t at = 0; at < headers.size();) {
        const int n = ::sendmmsg(socket.fd(), headers.data() + at,
                                 static_cast<unsigned>(headers.size() - at), 0);
        if (n > 0) {
          at += static_cast<std::size_t>(n);
        } else if (isUdpLoss(errno)) {
          ++at;
        } else {
          std::fprintf(stderr, "sendmmsg: %s\n", std::strerror(errno));
          isFailed = true;
          return;
        }
      }
      datagrams.clear();
    }
    sent += pending;
    pending = 0;
  };
  char body[160];
  for (long number = first; number < o.count && !isFailed; number += step) {
    waitForTurn(o, start, number);
    if (Clock::now() > deadline) break;
    const int length = loadMessage(body, number);
    const std::string_view text(body, static_cast<std::size_t>(length));
    std::string message;
    if (o.isOctetCount) message = std::to_string(text.size()) + " ";
    message += text;
    if (o.isTcp && !o.isOctetCount) message += '\n';
    if (o.isTcp) {
      out += message;
    } else {
      datagrams.push_back(std::move(message));
    }
    ++pending;
    if (!isBatched || out.size() >= kTcpChunk || datagrams.size() >= kDatagramsPerCall) flush();
  }
  if (!isFailed) flush();
  return sent;
}

// Sends messages 0 ... count - 1 from one thread, each datagram on the next of
// o.socketsInTurn sockets; returns how many went out.
long sendInTurn(const LoadOptions& o, Clock::time_point start) {
  std::vector<std::unique_ptr<Socket>> sockets;
  const sockaddr_in to = loopback(o.port);
  for (int i = 0; i < o.socketsInTurn; ++i) {
    sockets.push_back(std::make_unique<Socket>(::socket(AF_INET, SOCK_DGRAM, 0)));
    if (::connect(sockets.back()->fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      throw std::runtime_error("connect 127.0.0.1:" + std::to_string(o.port) + ": " +
                               std::strerror(errno));
    }
  }
  const auto deadline = start + std::chrono::seconds(o.maxSeconds);
  char body[160];
  long sent = 0;
  for (long number = 0; number < o.count; ++number) {
    waitForTurn(o, start, number);
    if (Clock::now() > deadline) break;
    const int length = loadMessage(body, number);
    const int fd = sockets[static_cast<std::size_t>(number) % sockets.size()]->fd();
    // A full buffer or a closed port counts as sent and lost, as for a real sender.
    if (::send(fd, body, static_cast<std::size_t>(length), 0) < 0 && errno != ENOBUFS &&
        errno != EAGAIN && errno != ECONNREFUSED) {
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    ++sent;
  }
  return sent;
}

int runLoad(const LoadOptions& o) {
  const auto start = Clock::now();
  if (o.socketsInTurn > 0) {
    long sent = 0;
    bool isFailed = false;
    try {
      sent = sendInTurn(o, start);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "syslog_bench: %s\n", e.what());
      isFailed = true;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("sent=%ld seconds=%.3f\n", sent, seconds);
    return !isFailed && sent == o.count ? 0 : 1;
  }
  std::atomic<long> sent{0};
  std::atomic<bool> isFailed{false};
  {
    std::vector<std::jthread> senders;
    for (int c = 0; c < o.connections; ++c) {
      senders.emplace_back([&, c] {
        try {
          sent += sendShare(o, c, o.connections, start);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "syslog_bench: %s\n", e.what());
          isFailed = true;
        }
      });
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("sent=%ld seconds=%.3f\n", sent.load(), seconds);
  return !isFailed && sent == o.count ? 0 : 1;
}

// Counts messages until `count` came or none for kSinkSettle.
int runSink(bool isTcp, int port, long count) {
  constexpr auto kSinkSettle = std::chrono::seconds(3);
  Socket listener(::socket(AF_INET, isTcp ? SOCK_STREAM : SOCK_DGRAM, 0));
  const int yes = 1;
  (void)::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (!isTcp) {
    // Past the system's limit when root may, as a syslog daemon's large UDP buffer would be.
    const int size = 32 << 20;
    if (::setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      (void)::setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }
  sockaddr_in at = loopback(port);
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      (isTcp && ::listen(listener.fd(), 64) != 0)) {
    throw std::runtime_error("bind 127.0.0.1:" + std::to_string(port) + ": " +
                             std::strerror(errno));
  }
  std::vector<pollfd> fds{{listener.fd(), POLLIN, 0}};
  std::vector<std::unique_ptr<Socket>> connections;
  long received = 0;
  Clock::time_point first{};
  Clock::time_point last = Clock::now();
  std::vector<char> buffer(1 << 16);
  while (received < count && Clock::now() - last < kSinkSettle) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    const long before = received;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (isTcp && i == 0) {
        connections.push_back(std::make_unique<Socket>(::accept(listener.fd(), nullptr, nullptr)));
        fds.push_back({connections.back()->fd(), POLLIN, 0});
      } else if (isTcp) {
        const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          fds[i].fd = -1;  // poll skips it from now on
          continue;
        }
        received += std::count(buffer.data(), buffer.data() + n, '\n');
      } else {
        constexpr unsigned kPerCall = 64;
        constexpr std::size_t kDatagram = 1024;
        std::vector<mmsghdr> headers(kPerCall);
        std::vector<iovec> parts(kPerCall);
        for (unsigned k = 0; k < kPerCall; ++k) {
          parts[k] = {buffer.data() + k * kDatagram, kDatagram};
          headers[k].msg_hdr.msg_iov = &parts[k];
          headers[k].msg_hdr.msg_iovlen = 1;
        }
        for (int n;
             (n = ::recvmmsg(fds[i].fd, headers.data(), kPerCall, MSG_DONTWAIT, nullptr)) > 0;) {
          received += n;
        }
      }
    }
    if (received != before) {
      if (before == 0) first = Clock::now();
      last = Clock::now();
    }
  }
  std::printf("received=%ld seconds=%.3f\n", received,
              std::chrono::duration<double>(last - first).count());
  return 0;
}

int runSink(int argc, char** argv) {
  bool isTcp = false;
  int port = 0;
  long count = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--sink") {
      std::string proto = value();
      if (proto != "udp" && proto != "tcp") throw std::invalid_argument("--sink udp or tcp");
      isTcp = proto == "tcp";
    } else if (arg == "--port") {
      port = static_cast<int>(number(value(), "--port", 1, 65535));
    } else if (arg == "--count") {
      count = number(value(), "--count", 1, kMaxCount);
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  if (port == 0 || count == 0) throw std::invalid_argument("--port and --count are needed");
  return runSink(isTcp, port, count);
}

// The send time a message carries at its end ("t=NS"); 0 when it has none.
std::int64_t sendTimeOf(std::string_view text) {
  auto at = text.rfind(" t=");
  if (at == std::string_view::npos) return 0;
  std::int64_t value = 0;
  for (char c : text.substr(at + 3)) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
  }
  return value;
}

struct WatchOptions {
  bool isStore = true;
  std::string path;
  long count = 0;
  long settleSeconds = 3;
};

WatchOptions parseWatch(int argc, char** argv) {
  WatchOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--watch") {
      std::string kind = value();
      if (kind != "store" && kind != "file") throw std::invalid_argument("--watch store or file");
      o.isStore = kind == "store";
    } else if (arg == "--path") {
      o.path = value();
    } else if (arg == "--count") {
      o.count = number(value(), "--count", 1, kMaxCount);
    } else if (arg == "--settle") {
      o.settleSeconds = number(value(), "--settle", 1, kMaxSeconds);
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  if (o.path.empty() || o.count == 0) throw std::invalid_argument("--path and --count are needed");
  return o;
}

// When each part of the output first became visible: a thread of its own looks every 200 us
// at how far the output reaches (the newest record number, the file's length), so that the
// times do not depend on how long the watcher takes to read and parse what came. One writer
// (the sampling thread), one reader.
class ProgressTimes {
 public:
  explicit ProgressTimes(std::function<std::uint64_t()> reach)
      : reach_(std::move(reach)), thread_([this](std::stop_token stop) { run(stop); }) {}

  // The time the output first reached `position`; `fallback` when no look has seen it yet.
  std::int64_t timeOf(std::uint64_t position, std::int64_t fallback) const {
    const std::size_t count = count_.load(std::memory_order_acquire);
    const Sample* begin = samples_.get();
    const Sample* end = begin + count;
    const Sample* it = std::lower_bound(
        begin, end, position, [](const Sample& s, std::uint64_t p) { return s.reach < p; });
    return it == end ? fallback : std::min(it->time, fallback);
  }

 private:
  struct Sample {
    std::uint64_t reach;
    std::int64_t time;
  };
  // Ten minutes of looks; later ones fall back to the read time.
  static constexpr std::size_t kCapacity = 3'000'000;

  void run(const std::stop_token& stop) {
    std::uint64_t last = 0;
    while (!stop.stop_requested()) {
      const std::uint64_t reach = reach_();
      const std::size_t count = count_.load(std::memory_order_relaxed);
      if (reach > last && count < kCapacity) {
        samples_[count] = {reach, realNanoseconds()};
        count_.store(count + 1, std::memory_order_release);
        last = reach;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  const std::function<std::uint64_t()> reach_;
  // Not zeroed: only the pages written become resident.
  std::unique_ptr<Sample[]> samples_{new Sample[kCapacity]};
  std::atomic<std::size_t> count_{0};
  std::jthread thread_;  // last: it starts once the state above exists and stops first
};

int runWatch(const WatchOptions& o) {
  namespace el = platform::eventlog;
  using Clock = std::chrono::steady_clock;
  std::vector<double> delaysMs;
  std::int64_t firstSend = 0;
  std::int64_t lastStored = 0;
  long stored = 0;
  long unread = 0;  // stored, but dropped from a full log before they were read
  auto lastNew = Clock::now();
  std::unique_ptr<el::EventStore> store;
  std::uint64_t afterRecord = 0;
  std::ifstream file;
  std::string partial;
  std::uint64_t consumed = 0;  // bytes of the file before `partial`
  // The sampler's own connection, so that its looks never wait for a long read.
  std::unique_ptr<el::EventStore> sampledStore;
  const std::filesystem::path path(o.path);
  ProgressTimes times([&]() -> std::uint64_t {
    if (!o.isStore) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(path, ec);
      return ec ? 0 : size;
    }
    if (!sampledStore) {
      auto opened =
          el::EventStore::open(path.parent_path(), path.stem().string(), el::Access::kReadOnly);
      if (!opened) return 0;
      sampledStore = std::move(opened).value();
    }
    auto newest = sampledStore->newestRecordNumber();
    return newest ? *newest : 0;
  });
  auto seen = [&](std::string_view text, std::int64_t now) {
    const std::int64_t sent = sendTimeOf(text);
    if (sent == 0) return;
    ++stored;
    if (firstSend == 0 || sent < firstSend) firstSend = sent;
    lastStored = now;
    delaysMs.push_back(static_cast<double>(now - sent) / 1e6);
  };
  while (stored < o.count && Clock::now() - lastNew < std::chrono::seconds(o.settleSeconds)) {
    const long before = stored;
    if (o.isStore) {
      if (!store) {
        auto opened =
            el::EventStore::open(path.parent_path(), path.stem().string(), el::Access::kReadOnly);
        if (opened) store = std::move(opened).value();
      }
      if (store) {
        el::ReadFilter filter;
        filter.afterRecord = afterRecord;
        auto records = store->read(filter);
        const std::int64_t now = realNanoseconds();
        if (records) {
          for (const auto& r : *records) {
            // Numbers have no gaps: a jump is records a full log dropped before this reader,
            // descheduled on a busy machine, got to them. They were stored, unseen.
            if (r.recordNumber > afterRecord + 1) {
              const auto missed = static_cast<long>(r.recordNumber - afterRecord - 1);
              unread += missed;
              stored += missed;
            }
            afterRecord = r.recordNumber;
            if (r.eventId == 500 && r.strings.size() == 4) {
              seen(r.strings[3], times.timeOf(r.recordNumber, now));
            }
          }
        }
      }
    } else {
      if (!file.is_open()) file.open(o.path, std::ios::binary);
      if (file.is_open()) {
        char buffer[65536];
        file.clear();
        while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
          partial.append(buffer, static_cast<std::size_t>(file.gcount()));
          if (file.gcount() < static_cast<std::streamsize>(sizeof buffer)) break;
        }
        const std::int64_t now = realNanoseconds();
        std::size_t start = 0;
        for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos;
             start = end + 1) {
          seen(std::string_view(partial).substr(start, end - start),
               times.timeOf(consumed + end + 1, now));
        }
        consumed += start;
        partial.erase(0, start);
      }
    }
    if (stored != before) lastNew = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::sort(delaysMs.begin(), delaysMs.end());
  auto quantile = [&](double q) {
    if (delaysMs.empty()) return 0.0;
    return delaysMs[std::min(delaysMs.size() - 1, static_cast<std::size_t>(q * delaysMs.size()))];
  };
  std::printf("stored=%ld first_send=%lld last_stored=%lld p50_ms=%.2f p99_ms=%.2f unread=%ld\n",
              stored, static_cast<long long>(firstSend), static_cast<long long>(lastStored),
              quantile(0.5), quantile(0.99), unread);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--load") {
    try {
      return runLoad(parseLoad(argc, argv));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "syslog_bench: %s\n", e.what());
      return 2;
    }
  }
  if (argc > 1 && std::string(argv[1]) == "--sink") {
    try {
      return runSink(argc, argv);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "syslog_bench: %s\n", e.what());
      return 2;
    }
  }
  if (argc > 1 && std::string(argv[1]) == "--watch") {
    try {
      return runWatch(parseWatch(argc, argv));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "syslog_bench: %s\n", e.what());
      return 2;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
