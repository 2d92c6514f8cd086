#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/status.h"
#include "platform/wake_event.h"

// The process's one ICMP socket for echo requests, and the demultiplexer that hands each
// reply (or ICMP error) to the request it answers.
//
// A raw socket (root or CAP_NET_RAW) is the main path; where it cannot be opened an
// unprivileged datagram ICMP socket is used when net.ipv4.ping_group_range allows it. Either
// way one receiver thread reads the datagrams and wakes only the waiter each belongs to, so
// many concurrent ping series cost one wake-up per reply rather than one per series. An answer
// carries the kernel's arrival time, and a waiter whose deadline passes reads the socket once
// itself, so a receiver the machine runs late never turns a reply that came in time into a loss.
//
// A raw request is matched on (destination, identifier, sequence) as written by the sender,
// which therefore must take its identifier from allocateIdentifier(). On a datagram socket the
// kernel writes its own identifier, so the socket gives every request in flight a sequence of
// its own on the wire and matches on that.
//
// Safe to use from any thread. The socket stays open while anyone holds it.
namespace brellix::network {

// What arrived for one request.
struct IcmpAnswer {
  enum class Kind { EchoReply, Error };
  Kind kind = Kind::EchoReply;
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint32_t from = 0;          // the answering host or, for an error, the reporting router
  int ttl = -1;                    // of the answer's IP header; -1 when unknown
  std::size_t ipHeaderLength = 0;  // 0 on a datagram socket, which hides the IP header
  std::size_t datagramLength = 0;  // bytes received, IP header included when there was one
  std::vector<std::uint8_t> data;  // echo reply: the bytes after the 8-byte ICMP header
  std::chrono::steady_clock::time_point received;  // when the kernel queued it
};

class IcmpEchoSocket : public std::enable_shared_from_this<IcmpEchoSocket> {
 public:
  enum class Mode { Raw, Datagram };

  struct Counters {
    std::uint64_t datagrams = 0;  // read from the socket
    std::uint64_t delivered = 0;  // handed to a waiting request
    std::uint64_t unmatched = 0;  // for no request in flight (late, foreign, duplicate)
    std::uint64_t malformed = 0;  // too short to decode
  };

  // The process's socket, opened on first use. The error says why no ICMP socket could be
  // opened (both kinds are tried).
  static platform::Result<std::shared_ptr<IcmpEchoSocket>> acquire();

  ~IcmpEchoSocket();
  IcmpEchoSocket(const IcmpEchoSocket&) = delete;
  IcmpEchoSocket& operator=(const IcmpEchoSocket&) = delete;

  Mode mode() const { return mode_; }
  Counters counters() const;

  // An identifier no other holder in this process uses until the lease goes.
  class IdentifierLease {
   public:
    IdentifierLease() = default;
    IdentifierLease(std::shared_ptr<IcmpEchoSocket> socket, std::uint16_t identifier);
    ~IdentifierLease();
    IdentifierLease(IdentifierLease&& other) noexcept;
    IdentifierLease& operator=(IdentifierLease&& other) noexcept;
    std::uint16_t identifier() const { return identifier_; }

   private:
    std::shared_ptr<IcmpEchoSocket> socket_;
    std::uint16_t identifier_ = 0;
  };
  platform::Result<IdentifierLease> allocateIdentifier();

  // A request in flight: registered before it was sent, forgotten when this goes, so that an
  // answer arriving later is dropped.
  class Pending {
   public:
    ~Pending();
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    // The next answer to this request that arrived by the deadline, or nothing. Duplicates come
    // one by one.
    std::optional<IcmpAnswer> wait(std::chrono::steady_clock::time_point deadline);
    std::chrono::steady_clock::time_point sentAt() const { return sentAt_; }

   private:
    friend class IcmpEchoSocket;
    Pending() = default;
    std::optional<IcmpAnswer> takeArrivedBy(std::chrono::steady_clock::time_point deadline);

    std::shared_ptr<IcmpEchoSocket> socket_;
    std::tuple<std::uint32_t, std::uint16_t, std::uint16_t> key_{};
    std::chrono::steady_clock::time_point sentAt_{};
    // The receiver hands answers over under mutex_ (while it holds the socket's pendingMutex_,
    // which keeps this object alive); the waiter takes them under mutex_ alone.
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<IcmpAnswer> answers_;
  };

  // Sends an ICMP echo request (`message` starts with the 8-byte ICMP header, checksum
  // included) to `destination` (network order) and registers it. A send that times out gives
  // kTimeout; other errors carry the system's reason.
  platform::Result<std::unique_ptr<Pending>> send(std::uint32_t destination,
                                                  std::vector<std::uint8_t> message);

 private:
  using Key = std::tuple<std::uint32_t, std::uint16_t, std::uint16_t>;

  IcmpEchoSocket(int fd, Mode mode, platform::WakeEvent wake);
  // Answers read in one go, handed over under one lock.
  struct Batch {
    std::vector<std::pair<Key, IcmpAnswer>> answers;
    Counters counts;
  };

  void receiveLoop(std::stop_token stop);
  // Reads what the socket holds now, from the calling thread.
  void receiveQueued();
  // Each reads until the socket is empty or `limit` datagrams are read.
  void readDatagrams(Batch& batch, std::size_t limit);
  void readErrorQueue(Batch& batch, std::size_t limit);
  void parseDatagram(const std::uint8_t* bytes, std::size_t length, std::uint32_t from, int ttl,
                     std::chrono::steady_clock::time_point arrived, Batch& batch) const;
  void dispatch(Batch& batch);
  void releaseIdentifier(std::uint16_t identifier);
  void forget(Pending* pending);

  const int fd_;
  const platform::WakeEvent wake_;
  const Mode mode_;

  mutable std::mutex pendingMutex_;
  // Guarded by pendingMutex_.
  std::map<Key, Pending*> pending_;
  std::uint16_t nextWireSequence_ = 0;
  Counters counters_;
  platform::Status receiverError_;  // why the receiver stopped; handed to later senders

  std::mutex identifierMutex_;
  // Guarded by identifierMutex_.
  std::set<std::uint16_t> identifiers_;
  std::uint16_t nextIdentifier_ = 0;

  std::jthread receiver_;  // last member: starts after everything it uses exists
};

// The Internet checksum (RFC 1071) over `length` bytes, to be stored as is (memcpy) into the
// checksum field.
std::uint16_t icmpChecksum(const std::uint8_t* bytes, std::size_t length);

}  // namespace brellix::network
