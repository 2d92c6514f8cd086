/*
 * Sends ICMP echo requests through one socket shared by the process and hands the answers to the
 * callers waiting for them. send registers a Pending in pending_ before the datagram leaves; the
 * receiver thread, or a waiter whose deadline has passed, reads the socket, collects parsed
 * answers in a Batch, and dispatch matches them by destination, identifier and sequence.
 * pendingMutex_ guards that map, the counters and the receiver's error, and is taken before a
 * Pending's own mutex, never while holding it. Raw and datagram sockets differ in where the
 * identifier, TTL and errors come from, hence the mode checks.
 */
#include "agentconfig/icmp_echo_socket.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <utility>

namespace brellix::network {
namespace {

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::size_t kIcmpHeaderLength = 8;
constexpr std::size_t kMinIpHeaderLength = 20;
constexpr int kReceiveBufferBytes = 1 << 20;
constexpr int kSendTimeoutMs = 1000;
// Bounds the retries in readDatagrams when the socket keeps reporting errors; a successful read
// starts the count again.
constexpr int kMaxConsecutiveErrors = 16;
// More datagrams than the receive buffer holds: one read takes everything queued when it began,
// and a flood can neither keep a waiter reading nor keep the receiver from its stop.
constexpr std::size_t kReadLimit = 4096;

// The raw socket's filter in openIcmpSocket lets the same types through, so a type added here must
// be added there too.
bool isIcmpErrorType(std::uint8_t type) {
  return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

// Copies because the bytes may be unaligned, and does not swap them: identifiers and sequences
// stay in network order on both sides of the key comparison.
std::uint16_t read16(const std::uint8_t* bytes) {
  std::uint16_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

std::string addressText(std::uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = networkOrder;
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// When the kernel queued the datagram, on the steady clock: a reply is judged by when it came,
// not by when a busy machine let the receiver read it.
std::chrono::steady_clock::time_point arrivalTime(msghdr& header) {
  // Taken first, as the base for the calculation below and as the answer when the datagram carries
  // no timestamp.
  const auto readAt = std::chrono::steady_clock::now();
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    const auto queuedAt = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
    // The kernel stamps with the wall clock, so just the time spent waiting is carried over to the
    // steady clock: a datagram queued 5 ms ago gets readAt minus 5 ms.
    const auto waited = std::chrono::system_clock::now() - queuedAt;
    // A wall clock stepped back since would put the arrival after the read.
    if (waited.count() <= 0) return readAt;
    return readAt - std::chrono::duration_cast<std::chrono::steady_clock::duration>(waited);
  }
  return readAt;
}

// Guards the weak pointer below, and is held while a socket is being opened.
std::mutex& instanceMutex() {
  static std::mutex mutex;
  return mutex;
}

// Weak, so that the process does not keep the socket open by itself: when the last owner lets go,
// the socket and its thread end, and the next acquire opens a new one.
std::weak_ptr<IcmpEchoSocket>& instance() {
  static std::weak_ptr<IcmpEchoSocket> socket;
  return socket;
}

platform::Status setOption(int fd, int level, int name, const void* value, socklen_t size,
                           const char* what) {
  if (::setsockopt(fd, level, name, value, size) != 0) {
    return platform::Status::fromErrno(errno, what);
  }
  return platform::Status::ok();
}

// Opens and configures an ICMP socket of one kind; the fd is closed again on failure.
platform::Result<int> openIcmpSocket(IcmpEchoSocket::Mode mode) {
  const bool raw = mode == IcmpEchoSocket::Mode::Raw;
  // The raw kind normally needs privileges, while the datagram kind depends on the group range set
  // in the kernel. CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = ::socket(AF_INET, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    return platform::Status::fromErrno(errno, raw ? "raw" : "datagram");
  }
  // Split because tv_usec must stay below one million: 1000 ms give 1 s and 0 µs, and 1500 ms
  // would give 1 s and 500000 µs.
  timeval timeout{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
  int bufferBytes = kReceiveBufferBytes;
  int on = 1;
  // The options form a chain: once one fails, the rest are skipped and status keeps the first
  // failure for the caller.
  platform::Status status =
      setOption(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout, "setsocketopt(SO_SNDTIMEO)");
  // A larger buffer keeps a sweep's burst of replies; the kernel caps it at rmem_max.
  if (status) {
    status = setOption(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes,
                       "setsockopt(SO_RCVBUF)");
  }
  if (status) {
    status =
        setOption(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on, "setsockopt(SO_TIMESTAMPNS)");
  }
  if (status && raw) {
    // A raw socket sees every ICMP message of the host: keep echo replies and errors only.
    icmp_filter filter{};
    // A set bit blocks its type, so the wanted types are collected and the mask inverted: bits 0,
    // 3, 4, 5, 11 and 12 end up clear, giving 0xFFFFE7C6.
    filter.data =
        ~((1u << kEchoReply) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 11) | (1u << 12));
    status = setOption(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter, "setsockopt(ICMP_FILTER)");
  }
  if (status && !raw) {
    // A datagram socket delivers no IP header, so the TTL has to come as a control message, which
    // readDatagrams picks up.
    status = setOption(fd, SOL_IP, IP_RECVTTL, &on, sizeof on, "setsockopt(IP_RECVTTL)");
  }
  if (status && !raw) {
    // Makes the kernel queue ICMP errors together with the request they concern; readErrorQueue
    // depends on it.
    status = setOption(fd, SOL_IP, IP_RECVERR, &on, sizeof on, "setsockopt(IP_RECVERR)");
  }
  if (!status) {
    ::close(fd);
    return status;
  }
  return fd;
}

}  // namespace

// The lock covers the whole opening, so two first callers at the same moment end up with one
// socket. Raw is tried first; the datagram kind is used when raw cannot be had.
platform::Result<std::shared_ptr<IcmpEchoSocket>> IcmpEchoSocket::acquire() {
  std::scoped_lock lock(instanceMutex());
  if (auto existing = instance().lock()) return existing;
  Mode mode = Mode::Raw;
  auto fd = openIcmpSocket(Mode::Raw);
  if (!fd) {
    auto datagram = openIcmpSocket(Mode::Datagram);
    if (!datagram) {
      // The remedy first, and short enough that the usual reasons (EPERM, EACCES) fit whole in
      // a ping's error text of 127 bytes, after its "WSASocket: ": a longer one is cut at a word.
      return platform::Status::error(
          datagram.status().code(), "needs root, CAP_NET_RAW or net.ipv4.ping_group_range (" +
                                        fd.status().message() + "; " + datagram.status().message() +
                                        ")");
    }
    fd = std::move(datagram);
    mode = Mode::Datagram;
  }
  // Must exist before the socket object, whose constructor starts a thread that polls it. Until
  // that object exists nothing owns the descriptor, so a failure here has to close it.
  auto wake = platform::WakeEvent::create();
  if (!wake) {
    ::close(*fd);
    return wake.status();
  }
  // The object has to be owned by a shared_ptr, because send and allocateIdentifier call
  // shared_from_this.
  std::shared_ptr<IcmpEchoSocket> socket(new IcmpEchoSocket(*fd, mode, std::move(*wake)));
  instance() = socket;
  return socket;
}

IcmpEchoSocket::IcmpEchoSocket(int fd, Mode mode, platform::WakeEvent wake)
    : fd_(fd), wake_(std::move(wake)), mode_(mode) {
  // Identifiers start at a random place so that two processes pinging the same host rarely
  // share one.
  std::random_device random;
  nextIdentifier_ = static_cast<std::uint16_t>(random());
  nextWireSequence_ = static_cast<std::uint16_t>(random());
  // Started after the initialiser list has set fd_, wake_ and mode_, which receiveLoop uses
  // straight away.
  receiver_ = std::jthread([this](std::stop_token stop) { receiveLoop(stop); });
  (void)::pthread_setname_np(receiver_.native_handle(), "icmp-receiver");
}

// The order matters: the receiver sleeps in poll without a timeout, so the stop request needs the
// wake-up to be noticed, and the descriptor is closed after the join so that the thread cannot
// poll a closed or reused number.
IcmpEchoSocket::~IcmpEchoSocket() {
  receiver_.request_stop();
  // The receiver also checks its stop token after every wake-up.
  wake_.signal();
  if (receiver_.joinable()) receiver_.join();
  ::close(fd_);
}

// Returns a copy made under the lock that dispatch holds while counting, so the figures belong
// together.
IcmpEchoSocket::Counters IcmpEchoSocket::counters() const {
  std::scoped_lock lock(pendingMutex_);
  return counters_;
}

// The lease shares ownership of the socket, so the set of identifiers is still there when the
// lease gives its number back.
IcmpEchoSocket::IdentifierLease::IdentifierLease(std::shared_ptr<IcmpEchoSocket> socket,
                                                 std::uint16_t identifier)
    : socket_(std::move(socket)), identifier_(identifier) {}

IcmpEchoSocket::IdentifierLease::~IdentifierLease() {
  if (socket_) socket_->releaseIdentifier(identifier_);
}

// Moving empties the other lease's socket_, and its destructor then releases nothing; the
// identifier is given back once.
IcmpEchoSocket::IdentifierLease::IdentifierLease(IdentifierLease&& other) noexcept
    : socket_(std::move(other.socket_)), identifier_(other.identifier_) {}

IcmpEchoSocket::IdentifierLease& IcmpEchoSocket::IdentifierLease::operator=(
    IdentifierLease&& other) noexcept {
  if (this != &other) {
    // The identifier held so far goes back first; overwriting it would leave it reserved for the
    // life of the socket.
    if (socket_) socket_->releaseIdentifier(identifier_);
    socket_ = std::move(other.socket_);
    identifier_ = other.identifier_;
  }
  return *this;
}

// Hands out numbers in rising order from the random start, wrapping from 65535 to 0 and passing
// over those still leased.
platform::Result<IcmpEchoSocket::IdentifierLease> IcmpEchoSocket::allocateIdentifier() {
  std::uint16_t identifier = 0;
  {
    std::scoped_lock lock(identifierMutex_);
    // Has to come before the search, which would never end with all 65536 values taken.
    if (identifiers_.size() > 0xFFFF) {
      return platform::Status::error(platform::win32::kBusy,
                                     "all 65536 ICMP identifiers are in use in this process");
    }
    do {
      identifier = nextIdentifier_++;
    } while (identifiers_.count(identifier) != 0);
    identifiers_.insert(identifier);
  }
  return IdentifierLease(shared_from_this(), identifier);
}

void IcmpEchoSocket::releaseIdentifier(std::uint16_t identifier) {
  std::scoped_lock lock(identifierMutex_);
  identifiers_.erase(identifier);
}

// Expects a complete ICMP message with the identifier in bytes 4 and 5 and the sequence in bytes 6
// and 7. The result must be kept as long as answers are wanted, since destroying it ends the
// registration.
platform::Result<std::unique_ptr<IcmpEchoSocket::Pending>> IcmpEchoSocket::send(
    std::uint32_t destination, std::vector<std::uint8_t> message) {
  if (message.size() < kIcmpHeaderLength) {
    return platform::Status::error(platform::win32::kInvalidParameter,
                                   "an ICMP echo request needs at least 8 bytes");
  }
  // Declared ahead of the lock on purpose: on an early return the lock is released first, and the
  // destructor of pending can then take pendingMutex_ in forget. It also undoes the registration
  // on the failure paths after sendto.
  std::unique_ptr<Pending> pending(new Pending());
  pending->socket_ = shared_from_this();
  {
    std::scoped_lock lock(pendingMutex_);
    // Once the receiver has failed, new requests are refused with its reason.
    if (!receiverError_.isOk()) return receiverError_;
    if (mode_ == Mode::Raw) {
      // Identifier and sequence are taken as they stand in the message, in network order, to match
      // what parseDatagram reads from a reply.
      pending->key_ = Key{destination, read16(&message[4]), read16(&message[6])};
      if (pending_.count(pending->key_) != 0) {
        return platform::Status::error(platform::win32::kBusy,
                                       "an echo request with this identifier and sequence is "
                                       "already waiting for " +
                                           addressText(destination));
      }
    } else {
      // The kernel owns the identifier: make the sequence unique among requests in flight.
      std::uint16_t wire = 0;
      int tries = 0;
      // Each collision raises tries, so the search gives up after all 65536 sequences have been
      // found taken for this destination. A sequence in use for another destination is no
      // obstacle.
      do {
        wire = htons(nextWireSequence_++);
      } while (pending_.count(Key{destination, 0, wire}) != 0 && ++tries <= 0xFFFF);
      if (tries > 0xFFFF) {
        return platform::Status::error(
            platform::win32::kBusy,
            "too many echo requests in flight to " + addressText(destination));
      }
      // Replaces the caller's sequence. The kernel fills in identifier and checksum on this kind
      // of socket, so the checksum needs no update here.
      std::memcpy(&message[6], &wire, sizeof wire);
      pending->key_ = Key{destination, 0, wire};
    }
    // Registered before sending, because a reply from a near host can be read before sendto has
    // returned and would otherwise count as unmatched.
    pending_.emplace(pending->key_, pending.get());
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = destination;
  // Also the lower bound for arrival times: dispatch raises an earlier one to this value.
  pending->sentAt_ = std::chrono::steady_clock::now();
  ssize_t sent = ::sendto(fd_, message.data(), message.size(), 0,
                          reinterpret_cast<const sockaddr*>(&target), sizeof target);
  // Kept before the messages are built, as those calls may change errno.
  int err = errno;
  if (sent < 0) {
    // With SO_SNDTIMEO set, an expired send timeout shows up as EAGAIN, so it is reported as a
    // timeout.
    if (err == EAGAIN || err == EWOULDBLOCK) {
      return platform::Status::error(platform::win32::kTimeout,
                                     "sendto " + addressText(destination) + ": timed out");
    }
    return platform::Status::fromErrno(err, "sendto " + addressText(destination));
  }
  if (static_cast<std::size_t>(sent) != message.size()) {
    return platform::Status::error(platform::win32::kWriteFault,
                                   "sendto " + addressText(destination) + ": no data sent");
  }
  return pending;
}

// After forget returns, dispatch can no longer find this object. socket_ keeps the socket, and
// with it the mutex and map used here, in existence until then.
IcmpEchoSocket::Pending::~Pending() {
  if (socket_) socket_->forget(this);
}

// Takes one answer per call, so a caller can wait again for a further one. An empty result means
// that no answer arrived by the deadline; a later one stays queued.
std::optional<IcmpAnswer> IcmpEchoSocket::Pending::wait(
    std::chrono::steady_clock::time_point deadline) {
  {
    // The block ends the lock before receiveQueued runs: dispatch locks this same mutex to hand
    // over an answer, so holding it here would deadlock.
    std::unique_lock lock(mutex_);
    if (ready_.wait_until(lock, deadline, [&] { return !answers_.empty(); })) {
      return takeArrivedBy(deadline);
    }
  }
  // Nothing handed over by the deadline; an answer that came in time may still wait in the
  // socket for a receiver the machine has not run yet.
  socket_->receiveQueued();
  std::scoped_lock lock(mutex_);
  return takeArrivedBy(deadline);
}

// The caller must hold mutex_. The test is on the arrival time, not on when the answer was handed
// over, so a reply read late still counts if it came in time.
std::optional<IcmpAnswer> IcmpEchoSocket::Pending::takeArrivedBy(
    std::chrono::steady_clock::time_point deadline) {
  if (answers_.empty() || answers_.front().received > deadline) return std::nullopt;
  IcmpAnswer answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

// Runs on the waiter's thread, possibly alongside the receiver. Each has its own Batch, the kernel
// gives a datagram to one of them, and dispatch puts an answer in the right queue whoever read it.
void IcmpEchoSocket::receiveQueued() {
  Batch batch;
  if (mode_ == Mode::Datagram) readErrorQueue(batch, kReadLimit);
  readDatagrams(batch, kReadLimit);
}

void IcmpEchoSocket::forget(Pending* pending) {
  std::scoped_lock lock(pendingMutex_);
  auto it = pending_.find(pending->key_);
  // The pointer is compared because a request refused as a duplicate carries the key of the one
  // already waiting; its destructor must not remove that other entry.
  if (it != pending_.end() && it->second == pending) pending_.erase(it);
}

// pendingMutex_ is held throughout, which keeps each Pending found here alive: its destructor has
// to get the same lock in forget first. Entries stay registered after an answer, so a duplicate
// reply is delivered as well.
void IcmpEchoSocket::dispatch(Batch& batch) {
  std::scoped_lock lock(pendingMutex_);
  counters_.datagrams += batch.counts.datagrams;
  counters_.malformed += batch.counts.malformed;
  for (auto& [key, answer] : batch.answers) {
    auto it = pending_.find(key);
    if (it == pending_.end()) {
      ++counters_.unmatched;
      continue;
    }
    ++counters_.delivered;
    Pending* pending = it->second;
    // An answer cannot come before its request; a wall clock stepped forward could say so.
    answer.received = std::max(answer.received, pending->sentAt_);
    {
      std::scoped_lock handOver(pending->mutex_);
      pending->answers_.push_back(std::move(answer));
    }
    // Notified while pendingMutex_ is still held; after its release the waiter could destroy the
    // object along with its condition variable.
    pending->ready_.notify_one();
  }
  // The receiver uses the same batch again, so answers and counts left in it would be counted
  // twice.
  batch.answers.clear();
  batch.counts = Counters{};
}

// Exceptions are caught because one leaving a thread function ends the process. The reason is
// stored in receiverError_, where send finds it; requests already waiting run to their deadlines.
void IcmpEchoSocket::receiveLoop(std::stop_token stop) {
  try {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.descriptor(), POLLIN, 0}};
    Batch batch;
    while (!stop.stop_requested()) {
      // Waits without a timeout, so the wake descriptor in the second slot is what gets an idle
      // thread out of poll.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        std::scoped_lock lock(pendingMutex_);
        receiverError_ = platform::Status::fromErrno(errno, "poll ICMP socket");
        return;
      }
      if (fds[1].revents != 0) break;
      // poll reports POLLERR without being asked for it. If the error were not fetched, poll would
      // return again at once and the loop would spin.
      if (fds[0].revents & POLLERR) readErrorQueue(batch, kReadLimit);
      if (fds[0].revents & POLLIN) readDatagrams(batch, kReadLimit);
    }
  } catch (const std::exception& error) {
    std::scoped_lock lock(pendingMutex_);
    receiverError_ = platform::Status::error(platform::win32::kInternalError,
                                             std::string("ICMP receiver: ") + error.what());
  }
}

// Reads without blocking in batches of 32 until the queue is empty, the limit is reached or errors
// repeat. The limit is checked between batches: 4096 allows 128 full ones.
void IcmpEchoSocket::readDatagrams(Batch& batch, std::size_t limit) {
  constexpr unsigned kBatchSize = 32;
  struct Slot {
    std::uint8_t bytes[2048];
    alignas(cmsghdr) char control[128];
    sockaddr_in from;
    iovec io;
  };
  // On the heap because the slots take about 70 KB together. Bytes of a datagram beyond 2048 are
  // cut off by the kernel.
  std::vector<Slot> slots(kBatchSize);
  std::vector<mmsghdr> messages(kBatchSize);
  int errors = 0;
  for (std::size_t read = 0; read < limit;) {
    // The headers are set up again for each round, since the kernel overwrites the name and
    // control lengths with what it delivered.
    for (unsigned i = 0; i < kBatchSize; ++i) {
      Slot& slot = slots[i];
      slot.io = {slot.bytes, sizeof slot.bytes};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &slot.from;
      messages[i].msg_hdr.msg_namelen = sizeof slot.from;
      messages[i].msg_hdr.msg_iov = &slot.io;
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_control = slot.control;
      messages[i].msg_hdr.msg_controllen = sizeof slot.control;
    }
    int n = ::recvmmsg(fd_, messages.data(), kBatchSize, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // A pending socket error (an ICMP error already queued) is reported once; go on.
      if (errno == EINTR || ++errors < kMaxConsecutiveErrors) continue;
      break;
    }
    errors = 0;
    read += static_cast<std::size_t>(n);
    for (int i = 0; i < n; ++i) {
      // Remains -1 when no TTL message comes along; in raw mode parseDatagram takes the value from
      // the IP header instead.
      int ttl = -1;
      msghdr& header = messages[i].msg_hdr;
      const auto arrived = arrivalTime(header);
      for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_TTL) {
          std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
        }
      }
      parseDatagram(slots[i].bytes, messages[i].msg_len, slots[i].from.sin_addr.s_addr, ttl,
                    arrived, batch);
    }
    // Handed over after each batch, so the first waiters need not wait until a long queue has been
    // read.
    dispatch(batch);
    // A batch that is not full means the queue was drained, which saves a further call just to
    // learn that nothing is left.
    if (static_cast<unsigned>(n) < kBatchSize) break;
  }
  dispatch(batch);
}

// Touches nothing shared, so it needs no lock: a datagram either raises the malformed count or
// adds one answer to the batch, with the key dispatch will look for.
void IcmpEchoSocket::parseDatagram(const std::uint8_t* bytes, std::size_t length,
                                   std::uint32_t from, int ttl,
                                   std::chrono::steady_clock::time_point arrived,
                                   Batch& batch) const {
  ++batch.counts.datagrams;
  IcmpAnswer answer;
  answer.received = arrived;
  answer.from = from;
  answer.datagramLength = length;
  answer.ttl = ttl;
  const std::uint8_t* icmp = bytes;
  std::size_t icmpLength = length;
  if (mode_ == Mode::Raw) {
    // Decoding stops at anything shorter than the IP header it announces plus 8 bytes.
    std::size_t headerLength = length > 0 ? (bytes[0] & 0x0F) * 4u : 0;
    // The low four bits of the first byte count 4-byte words: 0x45 gives 5 * 4 = 20, and the
    // datagram must then have at least 28 bytes. An empty one gives 0 and fails here.
    if (length < kMinIpHeaderLength || headerLength < kMinIpHeaderLength ||
        length < headerLength + kIcmpHeaderLength) {
      ++batch.counts.malformed;
      return;
    }
    answer.ipHeaderLength = headerLength;
    // Byte 8 of the IP header is the TTL.
    answer.ttl = bytes[8];
    icmp = bytes + headerLength;
    icmpLength -= headerLength;
  } else if (icmpLength < kIcmpHeaderLength) {
    ++batch.counts.malformed;
    return;
  }
  answer.type = icmp[0];
  answer.code = icmp[1];
  if (answer.type == kEchoReply) {
    answer.kind = IcmpAnswer::Kind::EchoReply;
    answer.data.assign(icmp + kIcmpHeaderLength, icmp + icmpLength);
    // In datagram mode the kernel has chosen the identifier and already sorted the replies by it,
    // so 0 is used, as in send.
    std::uint16_t identifier = mode_ == Mode::Raw ? read16(icmp + 4) : 0;
    // Keyed by the sender of the reply: an answer from an address other than the one pinged finds
    // no request and counts as unmatched.
    batch.answers.emplace_back(Key{answer.from, identifier, read16(icmp + 6)}, std::move(answer));
    return;
  }
  if (mode_ != Mode::Raw || !isIcmpErrorType(answer.type)) {
    batch.answers.emplace_back(Key{0, 0, 0}, std::move(answer));  // counted as unmatched
    return;
  }
  // An error quotes the IP header and the first 8 bytes of the request it refers to.
  const std::uint8_t* quoted = icmp + kIcmpHeaderLength;
  std::size_t quotedLength = icmpLength - kIcmpHeaderLength;
  // The quoted header gets the same length check as the outer one, before its fields are read.
  std::size_t quotedHeader = quotedLength >= kMinIpHeaderLength ? (quoted[0] & 0x0F) * 4u : 0;
  if (quotedHeader < kMinIpHeaderLength || quotedLength < quotedHeader + kIcmpHeaderLength) {
    ++batch.counts.malformed;
    return;
  }
  const std::uint8_t* request = quoted + quotedHeader;
  // Byte 9 of the quoted header is the protocol. An error about other traffic of this host, or
  // about an ICMP message that is not an echo request, is passed on under a key meant to match
  // nothing.
  if (quoted[9] != IPPROTO_ICMP || request[0] != kEchoRequest) {
    batch.answers.emplace_back(Key{0, 0, 0}, std::move(answer));
    return;
  }
  // Bytes 16 to 19 of the quoted header hold the address that was pinged. The error itself often
  // comes from a router on the way, so answer.from would not lead to the request.
  std::uint32_t destination = 0;
  std::memcpy(&destination, quoted + 16, sizeof destination);
  answer.kind = IcmpAnswer::Kind::Error;
  batch.answers.emplace_back(Key{destination, read16(request + 4), read16(request + 6)},
                             std::move(answer));
}

void IcmpEchoSocket::readErrorQueue(Batch& batch, std::size_t limit) {
  if (mode_ == Mode::Raw) {
    // Raw sockets get errors as datagrams; clear a stray socket error so poll stops reporting.
    int error = 0;
    socklen_t size = sizeof error;
    (void)::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
    return;
  }
  // Interrupted reads count towards the limit too, so the loop is bounded in any case.
  for (std::size_t read = 0; read < limit; ++read) {
    std::uint8_t buffer[512];
    alignas(cmsghdr) char control[512];
    sockaddr_in destination{};
    iovec io{buffer, sizeof buffer};
    msghdr message{};
    // When reading the error queue, the kernel fills in the destination of the original request
    // here, not the sender of the error; the key below needs exactly that.
    message.msg_name = &destination;
    message.msg_namelen = sizeof destination;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ++batch.counts.datagrams;
    // The queued copy is the ICMP header of our request; the control message says what
    // happened to it and who reported it.
    const sock_extended_err* error = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) {
        error = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
      }
    }
    // Errors raised by the local machine have another origin and carry no ICMP type or code, so
    // they are counted as malformed, as are copies too short to hold the sequence.
    if (error == nullptr || error->ee_origin != SO_EE_ORIGIN_ICMP ||
        static_cast<std::size_t>(n) < kIcmpHeaderLength) {
      ++batch.counts.malformed;
      continue;
    }
    IcmpAnswer answer;
    answer.kind = IcmpAnswer::Kind::Error;
    answer.received = arrivalTime(message);
    answer.type = error->ee_type;
    answer.code = error->ee_code;
    const auto* offender = reinterpret_cast<const sockaddr_in*>(SO_EE_OFFENDER(error));
    // The offender is the host that reported the error; 0 stands for unknown when the kernel gives
    // no IPv4 address.
    answer.from = offender->sin_family == AF_INET ? offender->sin_addr.s_addr : 0;
    answer.datagramLength = static_cast<std::size_t>(n);
    // Built the way send builds it in datagram mode: destination, identifier 0, and the sequence
    // from bytes 6 and 7 of the request.
    batch.answers.emplace_back(Key{destination.sin_addr.s_addr, 0, read16(buffer + 6)},
                               std::move(answer));
  }
  dispatch(batch);
}

// The ones' complement sum of 16-bit words, inverted. The checksum field must be zero beforehand:
// the message 08 00 00 00 00 01 00 02 sums to 0x0803 and gives 0xF7FC. The 32-bit sum cannot
// overflow below 65538 words, far more than an IPv4 packet holds.
std::uint16_t icmpChecksum(const std::uint8_t* bytes, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  }
  // An odd last byte counts as the high half of a word padded with zero: 0x41 adds 0x4100.
  if (length % 2 != 0) sum += static_cast<std::uint32_t>(bytes[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // In network order, ready to be stored as two bytes.
  return htons(static_cast<std::uint16_t>(~sum));
}

}  // namespace brellix::network
