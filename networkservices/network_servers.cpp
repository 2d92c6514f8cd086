#include "networkservices/network_servers.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include "networkservices/drop_report.h"
#include "networkservices/socket_owner.h"

namespace brellix::network {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string describe(std::string_view call, std::uint16_t port, const error_code& ec) {
  std::string text(call);
  text += " 0.0.0.0:";
  text += std::to_string(port);
  text += ": ";
  text += ec.message();
  text += " (errno ";
  text += std::to_string(ec.value());
  text += ")";
  return text;
}

// Asio reports the socket layer's errno in the system category; anything else (a resolver or
// misc error) has no errno of its own.
int errnoOf(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return ec.value() > 0 ? ec.value() : EIO;
  }
  return EIO;
}

// The kinds of TcpServer::Notice.
constexpr platform::FixedText kAtTheLimit = "connection limit";
constexpr platform::FixedText kMadeRoom = "closed to make room for a new connection";
constexpr platform::FixedText kOwnerGone = "the local account is not known: its socket was closed";
constexpr platform::FixedText kOwnerNotFound =
    "the local account is not known: no socket of this host has its other end";
constexpr platform::FixedText kOwnerNotAsked =
    "the local account is not known: the kernel could not be asked";
constexpr platform::FixedText kLeftUnread = "what it had sent was left unread at its close";
constexpr platform::FixedText kSharersNotListed =
    "the sockets sharing a sender's port were not listed";

// The sender of a connection made on this host whose account the kernel does not name: a share
// of its own, so that such connections never fill the share of an account that is known.
constexpr char kUnknownLocalSender[] = "local uid unknown";

// Why a datagram read at a stop counts for no account: its listing was not done by the stop's
// deadline.
constexpr char kClosing[] = "the receiver closes its socket";

// The bytes the system holds unread for a socket; 0 when it cannot tell.
std::size_t unreadBytes(int descriptor) {
  int unread = 0;
  return ::ioctl(descriptor, FIONREAD, &unread) == 0 && unread > 0
             ? static_cast<std::size_t>(unread)
             : 0;
}

bool isLoopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const asio::ip::address_v6 v6 = address.to_v6();
  return v6.is_loopback() ||
         (v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback());
}

std::string peerText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

std::string senderOf(const asio::ip::address& address) {
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
    if (address.to_v6().is_loopback()) return address.to_string();  // this host's one address
    asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::make_address_v6(bytes).to_string() + "/64";
  }
  const asio::ip::address_v4 v4 =
      address.is_v4() ? address.to_v4()
                      : asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return v4.to_string();
}

// The sender a datagram from `source` to `destination` counts for, from what the kernel said of
// its socket, with what failed.
DatagramSender senderNamed(const SocketOwnerQuery::Answer& owner, const sockaddr_in& source,
                           const sockaddr_in& destination) {
  DatagramSender named;
  if (!owner.isLocal) {
    named.sender = senderOf(asio::ip::address_v4(ntohl(source.sin_addr.s_addr)));
  } else {
    named.sender = owner.uid ? "local uid " + std::to_string(*owner.uid) : kUnknownLocalSender;
  }
  if (owner.error.empty()) return named;
  const std::string datagram = "the datagram from " +
                               asio::ip::address_v4(ntohl(source.sin_addr.s_addr)).to_string() +
                               ":" + std::to_string(ntohs(source.sin_port)) + " to port " +
                               std::to_string(ntohs(destination.sin_port));
  if (owner.isUnlisted) {
    named.failureKind = kSharersNotListed;
    named.failure = "the sockets at the source port of " + datagram + " were not listed (" +
                    owner.error + "); it counts as the sender " + named.sender;
  } else {
    named.failureKind = kOwnerNotAsked;
    named.failure = "the local account of " + datagram + " is not known (" + owner.error +
                    "); it counts as the sender " + named.sender;
  }
  return named;
}

}  // namespace

DatagramSender senderOfDatagram(const SocketOwnerQuery::Answer& owner, const sockaddr_in& source,
                                const sockaddr_in& destination) {
  return senderNamed(owner, source, destination);
}

DatagramSender senderOfDatagram(SocketOwnerQuery& owners, const sockaddr_in& source,
                                const sockaddr_in& destination) {
  return senderNamed(owners.ownerOfDatagram(reinterpret_cast<const sockaddr&>(source),
                                            reinterpret_cast<const sockaddr&>(destination)),
                     source, destination);
}

std::string senderOf(std::string_view address) {
  error_code ec;
  const asio::ip::address parsed = asio::ip::make_address(std::string(address), ec);
  return ec ? std::string(address) : senderOf(parsed);
}

struct EventLoop::Impl {
  asio::io_context context{1};
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}
EventLoop::~EventLoop() = default;

std::size_t EventLoop::doEvents(std::chrono::milliseconds maxWait,
                                const std::function<bool()>& canGoOn) {
  asio::io_context& context = impl_->context;
  if (context.stopped()) context.restart();
  // Keeps run_one_for waiting out its time when no socket is open.
  auto guard = asio::make_work_guard(context);
  std::size_t handled = context.run_one_for(maxWait);
  while (handled > 0 && handled < kMaxHandlersPerCall && (!canGoOn || canGoOn())) {
    const std::size_t more = context.poll_one();
    if (more == 0) break;
    handled += more;
  }
  return handled;
}

void EventLoop::wake() {
  asio::post(impl_->context, [] {});
}

// ---------------------------------------------------------------------------------------------
// UDP

struct UdpServer::Impl : std::enable_shared_from_this<UdpServer::Impl> {
  // Datagrams taken per recvmmsg call, and calls per readiness before the loop gets a turn.
  static constexpr std::size_t kBatch = 32;
  static constexpr int kCallsPerWake = 8;
  // The pause between two calls while datagrams stream in (see readable).
  static constexpr std::chrono::microseconds kGatherPause{50};
  static constexpr std::size_t kDatagramBytes = 65536;

  Impl(asio::io_context& context, DataInHandler handler)
      : context(context), onDataIn(std::move(handler)), socket(context) {}

  void receive() {
    socket.async_wait(asio::socket_base::wait_read,
                      [self = shared_from_this(), generation = generation](const error_code& ec) {
                        self->readable(generation, ec);
                      });
  }

  void readable(std::uint64_t ofGeneration, const error_code& ec) {
    if (ofGeneration != generation || !socket.is_open()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      lastError = describe("poll", localPort, ec);
    } else {
      for (int call = 0; call < kCallsPerWake; ++call) {
        const int count = receiveBatch();
        if (ofGeneration != generation || !socket.is_open()) return;
        if (count < 2 || call + 1 == kCallsPerWake) break;
        // Several datagrams, not a full batch: a stream the thread keeps up with. Going back to
        // the loop would cost a wake-up of this thread by the sender and two system calls (the
        // wait and its re-arming, about a microsecond each on a VM) for every few datagrams; a
        // short pause instead lets the next call take those that came meanwhile in one batch.
        if (count < static_cast<int>(kBatch)) std::this_thread::sleep_for(kGatherPause);
      }
    }
    receive();
  }

  // One recvmmsg call; returns the number of datagrams handed on (0 when none was waiting).
  int receiveBatch() {
    if (!buffers) {
      // Not zeroed: only the pages datagrams are written into become resident.
      buffers.reset(new char[kBatch * kDatagramBytes]);
      senders.resize(kBatch);
      destinations.resize(kBatch);
      vectors.resize(kBatch);
      headers.resize(kBatch);
      controls.resize(kBatch);
    }
    for (std::size_t i = 0; i < kBatch; ++i) {
      vectors[i] = {buffers.get() + i * kDatagramBytes, kDatagramBytes};
      msghdr& header = headers[i].msg_hdr;
      header = {};
      header.msg_name = &senders[i];
      header.msg_namelen = sizeof(sockaddr_in);
      header.msg_iov = &vectors[i];
      header.msg_iovlen = 1;
      header.msg_control = controls[i].data();
      header.msg_controllen = controls[i].size();
      headers[i].msg_len = 0;
    }
    const int count = ::recvmmsg(socket.native_handle(), headers.data(),
                                 static_cast<unsigned>(kBatch), MSG_DONTWAIT, nullptr);
    if (count < 0) {
      const int error = errno;
      // A datagram error (an ICMP report of an earlier send) ends no server.
      if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
        lastError =
            describe("recvmmsg", localPort, error_code(error, boost::system::system_category()));
      }
      return 0;
    }
    const std::uint64_t ofGeneration = generation;
    knownSenders.clear();
    pendingSenders.clear();
    lookedUpSenders.clear();
    received = static_cast<std::size_t>(count);
    isBatchAsked = false;
    if (count > 0 && onBatch) onBatch();
    // Asked before any is handed on: a datagram whose port is listed beside this thread waits
    // for its listing, and so does every later one of its source (at a stop too, until its
    // deadline).
    if (count > 0) askForBatch();
    for (int i = 0; i < count && ofGeneration == generation; ++i) {
      const sockaddr_in& from = senders[i];
      const std::string_view data(buffers.get() + i * kDatagramBytes, headers[i].msg_len);
      if (hold(static_cast<std::size_t>(i), data)) continue;
      current = static_cast<std::size_t>(i);
      currentSender = nullptr;
      onDataIn(data, addressText(from.sin_addr.s_addr), ntohs(from.sin_port));
    }
    return count;
  }

  static std::uint64_t sourceKey(const sockaddr_in& from) {
    return (std::uint64_t{from.sin_addr.s_addr} << 16) | from.sin_port;
  }

  // Holds the datagram of the receive call at `index` when its port waits for a listing or its
  // source has held datagrams (which it must not overtake).
  bool hold(std::size_t index, std::string_view data) {
    const sockaddr_in& from = senders[index];
    const auto pending = pendingSenders.find(sourceKey(from));
    if (pending == pendingSenders.end() && !held.isHolding(from)) return false;
    // Its own destination: the call's lookups read only the first datagram of each source's.
    DatagramHold::Datagram entry{std::string(data), from, destinationOf(index), {}, 0, 0, 0};
    if (pending != pendingSenders.end()) {
      entry.lookedUp = pending->second.lookedUp;
      entry.ticket = pending->second.ticket;
      entry.index = pending->second.index;
    } else {
      // Its sender was settled with the receive call; it waits only for its source's turn.
      entry.lookedUp = knownAnswerOf(index);
    }
    held.hold(std::move(entry), [this] { return socket.is_open(); });
    return true;
  }

  // What the lookup of this receive call said of a source no listing is asked for.
  SocketOwnerQuery::Answer knownAnswerOf(std::size_t index) {
    const auto found = lookedUpSenders.find(sourceKey(senders[index]));
    if (found != lookedUpSenders.end()) return found->second;
    // Not asked with the call (its address is not wanted): asked now, listing and all.
    destinations[index] = destinationOf(index);
    return ownerNow(senders[index], destinations[index]);
  }

  // The owner of a source asked alone, for a handler that needs it at once: listed within the
  // call as time allows; at a stop, beside this thread until the stop's deadline, so that a
  // stop never waits on a walk of the host's sockets beyond it.
  SocketOwnerQuery::Answer ownerNow(const sockaddr_in& from, const sockaddr_in& destination) {
    const SocketOwnerQuery::DatagramEnds ends{reinterpret_cast<const sockaddr*>(&from),
                                              reinterpret_cast<const sockaddr*>(&destination)};
    if (!isFinishing) return owners.ownersOfDatagrams(std::span(&ends, 1)).front();
    SocketOwnerQuery::Lookups lookups = owners.lookUpDatagrams(std::span(&ends, 1));
    if (lookups.ports.front().port == 0) return lookups.answers.front();
    return held.listBefore(lookups.answers.front(), std::move(lookups.ports.front()),
                           finishDeadline, kClosing);
  }

  // Held datagrams handed on in one turn of the loop.
  static constexpr std::size_t kHandedPerTurn = kBatch * kCallsPerWake;

  // Hands on the held datagrams whose listings are done, in the order they were read; a long
  // backlog in turns, so that the socket is read between them.
  void releaseHeld() {
    const std::uint64_t ofGeneration = generation;
    const bool isLeft =
        held.releaseListed([this, ofGeneration] { return ofGeneration == generation; },
                           [this] {
                             if (onBatch) onBatch();
                           },
                           kHandedPerTurn);
    if (isLeft) {
      asio::post(context, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->releaseHeld();
      });
    }
  }

  void handOnHeld(const DatagramHold::Datagram& datagram, const SocketOwnerQuery::Answer& answer) {
    DatagramSender named = senderNamed(answer, datagram.from, datagram.destination);
    if (!named.failure.empty() && onNotice) {
      onNotice(ServerNotice{asio::ip::address_v4(ntohl(datagram.from.sin_addr.s_addr)).to_string(),
                            named.sender, false, named.failureKind, std::move(named.failure)});
    }
    heldSender = std::move(named.sender);
    currentSender = &heldSender;
    onDataIn(datagram.data, addressText(datagram.from.sin_addr.s_addr),
             ntohs(datagram.from.sin_port));
    currentSender = nullptr;
  }

  // Hands on every held datagram at once, each with its listing when that is done by the
  // stop's deadline.
  void releaseAllHeld() {
    const std::uint64_t ofGeneration = generation;
    held.releaseAll(
        kClosing, [this, ofGeneration] { return ofGeneration == generation && socket.is_open(); },
        finishDeadline);
  }

  // Hands on, at a stop, the held datagrams whose listings are done, as the loop would.
  void releaseListedNow() {
    const std::uint64_t ofGeneration = generation;
    (void)held.releaseListed(
        [this, ofGeneration] { return ofGeneration == generation && socket.is_open(); },
        [this] {
          if (onBatch) onBatch();
        });
  }

  DatagramHold makeHold() {
    return DatagramHold(
        [this] {
          // From the lister's thread: only a post to the loop, which finds this server by a
          // weak pointer (the hold, and its lister, are stopped before this server goes).
          asio::post(context, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->releaseHeld();
          });
        },
        [this](const DatagramHold::Datagram& datagram, const SocketOwnerQuery::Answer& answer) {
          handOnHeld(datagram, answer);
        });
  }

  // The address a datagram was sent to (IP_PKTINFO), with the bound port; any address when the
  // kernel did not say.
  sockaddr_in destinationOf(std::size_t index) {
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = htonl(INADDR_ANY);
    destination.sin_port = htons(boundPort);
    msghdr& header = headers[index].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        destination.sin_addr = info.ipi_addr;
      }
    }
    return destination;
  }

  // See UdpServer::sender. The datagrams of one receive call were queued moments apart, so the
  // answer for a source holds for that call; a source is one socket (or sockets sharing its port,
  // which name one account or none), whatever address of the host it sent to.
  const std::string& sender() {
    if (currentSender != nullptr) return *currentSender;
    if (!isBatchAsked) askForBatch();
    const sockaddr_in& from = senders[current];
    for (const KnownSender& known : knownSenders) {
      if (known.address == from.sin_addr.s_addr && known.port == from.sin_port) {
        return *(currentSender = &known.sender);
      }
    }
    // A source the receiver said it wants no sender of: asked alone.
    const sockaddr_in destination = destinationOf(current);
    return *(currentSender =
                 &know(from, senderNamed(ownerNow(from, destination), from, destination)));
  }

  // Keeps the sender of a source for the rest of the receive call, and says what failed.
  const std::string& know(const sockaddr_in& from, DatagramSender named) {
    if (!named.failure.empty() && onNotice) {
      // Not addressText: the handler holds the text it returned for the current datagram.
      onNotice(ServerNotice{asio::ip::address_v4(ntohl(from.sin_addr.s_addr)).to_string(),
                            named.sender, false, named.failureKind, std::move(named.failure)});
    }
    knownSenders.push_back({from.sin_addr.s_addr, from.sin_port, std::move(named.sender)});
    return knownSenders.back().sender;
  }

  // Asks the kernel, in one request, for the senders of the datagrams of this receive call
  // whose addresses the receiver wants them for: what a receive call costs does not grow with
  // the number of sockets its datagrams came from.
  void askForBatch() {
    isBatchAsked = true;
    std::vector<SocketOwnerQuery::DatagramEnds> ends;
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < received; ++i) {
      const sockaddr_in& from = senders[i];
      const bool isAsked = std::any_of(asked.begin(), asked.end(), [&](std::size_t j) {
        return senders[j].sin_addr.s_addr == from.sin_addr.s_addr &&
               senders[j].sin_port == from.sin_port;
      });
      // Not addressText: the handler holds the text it returned for the current datagram.
      if (isAsked ||
          (isSenderWanted &&
           !isSenderWanted(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)).to_string()))) {
        continue;
      }
      destinations[i] = destinationOf(i);
      ends.push_back({reinterpret_cast<const sockaddr*>(&senders[i]),
                      reinterpret_cast<const sockaddr*>(&destinations[i])});
      asked.push_back(i);
    }
    if (ends.empty()) return;
    // The ports are listed beside this thread, by a listing that begins after this read.
    SocketOwnerQuery::Lookups lookups = owners.lookUpDatagrams(ends);
    std::vector<SharedPort> toList;
    std::vector<std::size_t> listedAs;
    for (std::size_t k = 0; k < asked.size(); ++k) {
      if (lookups.ports[k].port == 0) {
        lookedUpSenders.emplace(sourceKey(senders[asked[k]]), lookups.answers[k]);
        continue;
      }
      listedAs.push_back(k);
      toList.push_back(std::move(lookups.ports[k]));
    }
    // Listed within this call while listings are cheap; else beside this thread, and the
    // datagrams wait for it in the hold.
    const DatagramHold::Listing listing =
        toList.empty() ? DatagramHold::Listing{} : held.list(std::move(toList));
    for (std::size_t n = 0; n < listedAs.size(); ++n) {
      const std::size_t k = listedAs[n];
      if (listing.ticket == 0) {
        lookups.answers[k] = SocketOwnerQuery::settle(lookups.answers[k], listing.result.found[n],
                                                      listing.result.error);
        lookedUpSenders.emplace(sourceKey(senders[asked[k]]), lookups.answers[k]);
      } else {
        pendingSenders.emplace(sourceKey(senders[asked[k]]),
                               PendingSender{lookups.answers[k], listing.ticket, n});
      }
    }
    for (std::size_t k = 0; k < asked.size(); ++k) {
      if (pendingSenders.contains(sourceKey(senders[asked[k]]))) continue;
      const sockaddr_in& from = senders[asked[k]];
      (void)know(from, senderNamed(lookups.answers[k], from, destinations[asked[k]]));
    }
  }

  // The dotted text of a sender, made again only when the sender changes: a burst usually comes
  // from one.
  const std::string& addressText(in_addr_t address) {
    if (!hasLastSender || address != lastSender) {
      lastSenderText = asio::ip::address_v4(ntohl(address)).to_string();
      lastSender = address;
      hasLastSender = true;
    }
    return lastSenderText;
  }

  int fail(std::string_view call, const error_code& ec) {
    lastError = describe(call, localPort, ec);
    error_code ignored;
    socket.close(ignored);  // the failure above is the one to report
    return errnoOf(ec);
  }

  struct KnownSender {
    in_addr_t address;
    in_port_t port;
    std::string sender;
  };

  asio::io_context& context;
  DataInHandler onDataIn;
  BatchHandler onBatch;
  NoticeHandler onNotice;
  asio::ip::udp::socket socket;
  // Receive space, made at the first receive and kept.
  std::unique_ptr<char[]> buffers;
  std::vector<sockaddr_in> senders;
  std::vector<iovec> vectors;
  std::vector<mmsghdr> headers;
  std::vector<std::array<char, CMSG_SPACE(sizeof(in_pktinfo))>> controls;
  // The datagram being handed on, its sender once asked for, and the senders of this receive
  // call (a deque: the answers handed out stay where they are), asked for together at the first
  // sender() of the call.
  std::size_t current = 0;
  std::size_t received = 0;
  const std::string* currentSender = nullptr;
  std::deque<KnownSender> knownSenders;
  bool isBatchAsked = false;
  std::vector<sockaddr_in> destinations;
  // The sources of this receive call whose ports wait for a listing, and what the lookup said of
  // those that need none.
  struct PendingSender {
    SocketOwnerQuery::Answer lookedUp;
    std::uint64_t ticket;
    std::size_t index;
  };
  std::unordered_map<std::uint64_t, PendingSender> pendingSenders;
  std::unordered_map<std::uint64_t, SocketOwnerQuery::Answer> lookedUpSenders;
  // Datagrams read and waiting for their listings.
  DatagramHold held = makeHold();
  std::string heldSender;
  // Within finishPending: until when what is read waits for its listing.
  bool isFinishing = false;
  DatagramHold::Clock::time_point finishDeadline;
  SenderWanted isSenderWanted;
  SocketOwnerQuery owners;
  std::uint16_t boundPort = 0;
  in_addr_t lastSender = 0;
  std::string lastSenderText;
  bool hasLastSender = false;
  std::uint16_t localPort = 0;
  std::string remoteHost;
  int receiveBufferSize = 0;
  std::string lastError;
  // Raised at each close so that a completion of the old socket is ignored.
  std::uint64_t generation = 0;
};

UdpServer::UdpServer(EventLoop& loop, DataInHandler onDataIn)
    : impl_(std::make_shared<Impl>(loop.impl_->context, std::move(onDataIn))) {}

UdpServer::~UdpServer() { (void)setActive(false); }  // closing cannot fail in a way to report

bool UdpServer::isActive() const { return impl_->socket.is_open(); }
std::uint16_t UdpServer::localPort() const { return impl_->localPort; }

std::uint16_t UdpServer::boundPort() const {
  error_code ec;
  if (!impl_->socket.is_open()) return 0;
  auto endpoint = impl_->socket.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

int UdpServer::setLocalPort(std::uint16_t port) {
  if (isActive()) {
    impl_->lastError = "set the local port " + std::to_string(port) + ": the server is active";
    return EISCONN;
  }
  impl_->localPort = port;
  return 0;
}

int UdpServer::setRemoteHost(const std::string& host) {
  impl_->remoteHost = host;
  return 0;
}

void UdpServer::setReceiveBufferSize(int bytes) { impl_->receiveBufferSize = bytes; }

void UdpServer::setBatchHandler(BatchHandler onBatch) { impl_->onBatch = std::move(onBatch); }

void UdpServer::setNoticeHandler(NoticeHandler onNotice) { impl_->onNotice = std::move(onNotice); }

void UdpServer::setSenderWanted(SenderWanted isWanted) {
  impl_->isSenderWanted = std::move(isWanted);
}

std::size_t UdpServer::finishPending(std::size_t maxDatagrams) {
  Impl& impl = *impl_;
  // What the socket holds is read as the loop reads it, its ports listed beside this thread and
  // each datagram held behind the earlier ones of its source; the listings are waited for until
  // one deadline for the whole stop, as a flood's are bounded: after it, a datagram counts for no
  // account.
  impl.isFinishing = true;
  impl.finishDeadline = DatagramHold::Clock::now() + DatagramHold::kCloseWait;
  for (std::size_t handed = 0; handed < maxDatagrams && impl.socket.is_open();) {
    const int count = impl.receiveBatch();
    if (count <= 0) break;
    handed += static_cast<std::size_t>(count);
    impl.releaseListedNow();
  }
  impl.releaseAllHeld();
  impl.isFinishing = false;
  // Bounded like the reading: a sender that never pauses cannot hold the close.
  return impl.socket.is_open() ? discardQueued(impl.socket.native_handle(), maxDatagrams) : 0;
}

int UdpServer::setActive(bool active) {
  Impl& impl = *impl_;
  if (!active) {
    if (impl.socket.is_open()) {
      ++impl.generation;
      impl.held.clear();
      error_code ec;
      impl.socket.close(ec);
      if (ec) {
        impl.lastError = describe("close", impl.localPort, ec);
        return errnoOf(ec);
      }
    }
    return 0;
  }
  if (impl.socket.is_open()) return 0;
  error_code ec;
  impl.socket.open(asio::ip::udp::v4(), ec);
  if (ec) return impl.fail("socket", ec);
  if (impl.receiveBufferSize > 0) {
    // Above the system's limit only a privileged process gets the size it asks for; others
    // keep what SO_RCVBUF grants, which is not an error.
    int size = impl.receiveBufferSize;
    if (::setsockopt(impl.socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) !=
        0) {
      impl.socket.set_option(asio::socket_base::receive_buffer_size(size), ec);
      if (ec) return impl.fail("setsockopt SO_RCVBUF", ec);
    }
  }
  impl.socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), impl.localPort), ec);
  if (ec) return impl.fail("bind", ec);
  impl.socket.non_blocking(true, ec);
  if (ec) return impl.fail("fcntl O_NONBLOCK", ec);
  // The address each datagram was sent to: the kernel finds a sender's socket that connected to
  // it only by that address.
  const int on = 1;
  if (::setsockopt(impl.socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    return impl.fail("setsockopt IP_PKTINFO", error_code(errno, boost::system::system_category()));
  }
  impl.boundPort = boundPort();
  ++impl.generation;
  impl.receive();
  return 0;
}

// Read from the socket rather than beside each datagram (SO_RXQ_OVFL): a datagram carries the
// count of when it was queued, so the drops of a burst's tail would wait for the next datagram.
std::uint32_t UdpServer::droppedDatagrams() const {
  return impl_->socket.is_open() ? socketDropCount(impl_->socket.native_handle()) : 0;
}

const std::string& UdpServer::sender() { return impl_->sender(); }

const std::string& UdpServer::lastError() const { return impl_->lastError; }

// ---------------------------------------------------------------------------------------------
// TCP

struct TcpServer::Impl : std::enable_shared_from_this<TcpServer::Impl> {
  using Clock = std::chrono::steady_clock;

  // Reads of each connection that readPending hands on at most.
  static constexpr std::size_t kPendingReadsPerConnection = 256;

  struct Connection {
    Connection(asio::io_context& context, std::string peer, std::string sender)
        : socket(context), peer(std::move(peer)), sender(std::move(sender)) {}
    asio::ip::tcp::socket socket;
    std::string peer;        // the remote address
    std::string sender;      // the range it is one of (senderOf)
    bool isClosing = false;  // given up for a newcomer; its last read hands on what is left
    std::array<char, 8192> buffer{};
    Clock::time_point lastData = Clock::now();
  };

  Impl(asio::io_context& context, ConnectionRequestHandler request, DataInHandler dataIn,
       DisconnectedHandler disconnected)
      : context(context),
        onConnectionRequest(std::move(request)),
        onDataIn(std::move(dataIn)),
        onDisconnected(std::move(disconnected)),
        acceptor(context) {}

  void accept() {
    auto socket = std::make_shared<asio::ip::tcp::socket>(context);
    acceptor.async_accept(*socket,
                          [self = shared_from_this(), socket, generation = generation](
                              const error_code& ec) { self->accepted(generation, socket, ec); });
  }

  void accepted(std::uint64_t ofGeneration, const std::shared_ptr<asio::ip::tcp::socket>& socket,
                const error_code& ec) {
    if (ofGeneration != generation || !acceptor.is_open()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors or a connection reset before accept: the listener goes on.
      lastError = describe("accept", localPort, ec);
      accept();
      return;
    }
    int id = nextId++;
    error_code peerError;
    auto peer = socket->remote_endpoint(peerError);
    if (peerError) {
      lastError = describe("getpeername", localPort, peerError);
      error_code ignored;
      socket->close(ignored);  // the peer has gone already
      if (acceptor.is_open() && ofGeneration == generation) accept();
      return;
    }
    const std::string address = peerText(peer.address());
    // Asked before the owner is: a connection refused for its address counts for no sender.
    if (!onConnectionRequest(id, address, peer.port())) {
      error_code ignored;
      socket->close(ignored);
      if (acceptor.is_open() && ofGeneration == generation) accept();
      return;
    }
    const std::string sender = senderFor(*socket, peer, address);
    if (onSender) onSender(id, sender);
    const auto held = perSender.find(sender);
    const int ofSender = held == perSender.end() ? 0 : held->second;
    const bool isSenderFull = ofSender >= maxPerAddress;
    const bool isFull = connections.size() >= static_cast<std::size_t>(maxConnections);
    // The connection that makes room for this one, and whether it goes for fairness (its sender
    // holds the most) rather than for being idle.
    int making = 0;
    bool isFair = false;
    if (isSenderFull) {
      making = idleCandidate(&sender);
    } else if (isFull) {
      making = fairCandidate(ofSender);
      isFair = making != 0;
      if (!isFair) making = idleCandidate(nullptr);
    }
    if ((isSenderFull || isFull) && making == 0) {
      refuse(id, *socket, address, sender,
             isSenderFull ? std::to_string(maxPerAddress) + " connections from " + sender
                          : std::to_string(maxConnections) + " connections");
    } else if (acceptor.is_open() && ofGeneration == generation) {
      if (making != 0) takeOver(making, address, isFair);
      auto connection = std::make_shared<Connection>(context, address, sender);
      connection->socket = std::move(*socket);
      connections.emplace(id, connection);
      ++perSender[sender];
      read(id, connection);
    }
    if (acceptor.is_open() && ofGeneration == generation) accept();
  }

  // A connection refused at a limit (`open` says which): what the system already received on it
  // is handed on before it closes, since its sender may have written and closed (as `logger -T`
  // does) and so has no other way to learn that nothing was taken.
  void refuse(int id, asio::ip::tcp::socket& socket, const std::string& address,
              const std::string& sender, const std::string& open) {
    lastError = "accept 0.0.0.0:" + std::to_string(localPort) + ": connection from " + address +
                " closed, " + open + " are open and none has been idle for " +
                std::to_string(minIdleForTakeover.count()) +
                " ms (what it had sent by then was read)";
    notice(address, sender, true, kAtTheLimit, lastError);
    const bool isCut = !handOnPending(id, socket.native_handle(), refusedBuffer);
    noteUnread(address, sender, socket.native_handle(), isCut);
    error_code ignored;
    socket.close(ignored);  // nothing is sent, so a close error loses nothing
    onDisconnected(id, "refused at the connection limit");
  }

  // Before a connection closes, says what the system still holds of it beyond the bounded reads
  // that hand on what it had sent: those bytes go with the socket. `isCut` when the reads
  // stopped because the receiver had no room.
  void noteUnread(const std::string& peer, const std::string& sender, int descriptor,
                  bool isCut = false) {
    const std::size_t unread = unreadBytes(descriptor);
    if (unread == 0) return;
    notice(
        peer, sender, true, kLeftUnread,
        "accept 0.0.0.0:" + std::to_string(localPort) + ": connection from " + peer +
            " closed with " + std::to_string(unread) + " bytes it had sent unread (" +
            (isCut ? std::string("the receiver had no room for more")
                   : "a close reads at most " +
                         std::to_string(kPendingReadsPerConnection * sizeof(Connection::buffer)) +
                         " bytes of a connection first") +
            ")");
  }

  // Hands on, without waiting, what the system holds for a connection that closes now; bounded,
  // so that a peer that keeps sending cannot hold the loop, and read only while the receiver has
  // room, as the loop reads an open connection. False when it stopped for want of room.
  bool handOnPending(int id, int descriptor, std::array<char, 8192>& buffer) {
    for (std::size_t round = 0; round < kPendingReadsPerConnection; ++round) {
      if (hasRoom && !hasRoom()) return unreadBytes(descriptor) == 0;
      const ssize_t n = ::recv(descriptor, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      onDataIn(id, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    return true;
  }

  // The connection idle longest, of `sender` when given; end() when there is none.
  auto idlestOf(const std::string* sender) const {
    auto idlest = connections.end();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if (sender != nullptr && it->second->sender != *sender) continue;
      if (idlest == connections.end() || it->second->lastData < idlest->second->lastData) {
        idlest = it;
      }
    }
    return idlest;
  }

  // The connection idle longest (of `sender` when given) when it has been idle long enough; 0
  // when none has.
  int idleCandidate(const std::string* sender) const {
    const auto idlest = idlestOf(sender);
    if (idlest == connections.end() ||
        Clock::now() - idlest->second->lastData < minIdleForTakeover) {
      return 0;
    }
    return idlest->first;
  }

  // When every place is taken, a sender that holds `ofNewcomer` takes one from the sender that
  // holds the most, as long as that one keeps at least as many (max-min fair shares): the idlest
  // connection of that sender, or 0 when no sender holds more than ofNewcomer + 1.
  int fairCandidate(int ofNewcomer) const {
    auto most = perSender.end();
    for (auto it = perSender.begin(); it != perSender.end(); ++it) {
      if (most == perSender.end() || it->second > most->second) most = it;
    }
    if (most == perSender.end() || most->second <= ofNewcomer + 1) return 0;
    const auto idlest = idlestOf(&most->first);
    return idlest == connections.end() ? 0 : idlest->first;
  }

  void takeOver(int id, const std::string& newPeer, bool isFair) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    std::shared_ptr<Connection> connection = it->second;
    const auto idleFor =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - connection->lastData);
    const auto held = perSender.find(connection->sender);
    notice(connection->peer, connection->sender, false, kMadeRoom,
           "connection " + std::to_string(id) + " from " + connection->peer + " closed " +
               (isFair ? "(its sender " + connection->sender + " holds the most connections, " +
                             std::to_string(held == perSender.end() ? 0 : held->second) + ")"
                       : "after " + std::to_string(idleFor.count()) + " s without data") +
               ", to make room for a connection from " + newPeer);
    // What the system already took on it is handed on rather than dropped with the socket. The
    // place is free at once; the read under way (whose data may already sit in the buffer) is
    // ended first, and its handler hands on that data and the rest before the socket closes.
    connections.erase(it);
    forget(connection);
    connection->isClosing = true;
    error_code ignored;
    connection->socket.cancel(ignored);  // a failed cancel leaves the read to end by itself
  }

  // The read handler of a connection given up for a newcomer: no read is under way any more, so
  // the buffer is ours to read what the system still holds, in order, before the close.
  void finishTakeOver(int id, const std::shared_ptr<Connection>& connection, const error_code& ec,
                      std::size_t length) {
    if (!ec && length > 0) onDataIn(id, std::string_view(connection->buffer.data(), length));
    if (!ec || ec == asio::error::operation_aborted) {
      const bool isCut = !handOnPending(id, connection->socket.native_handle(), connection->buffer);
      noteUnread(connection->peer, connection->sender, connection->socket.native_handle(), isCut);
    }
    closeSocket(*connection);
    onDisconnected(id, "closed to make room for a new connection");
  }

  void notice(const std::string& peer, const std::string& sender, bool isRefusal,
              platform::FixedText reason, std::string text) const {
    if (onNotice) onNotice(Notice{peer, sender, isRefusal, reason, std::move(text)});
  }

  // The sender a connection counts for (see TcpServer::config). The kernel is asked about every
  // connection: one whose other end is a socket of this host counts for that socket's account,
  // whichever family and address it connected from (a loopback address, a v4-mapped one, or any
  // address of the host, such as its first address in a subnet when it connects to the second).
  std::string senderFor(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& peer,
                        const std::string& address) {
    error_code ec;
    const asio::ip::tcp::endpoint local = socket.local_endpoint(ec);
    const SocketOwnerQuery::Answer owner =
        ec ? SocketOwnerQuery::Answer{std::nullopt, false, describe("getsockname", localPort, ec)}
           : owners.ownerOf(*peer.data(), *local.data());
    if (owner.uid) return "local uid " + std::to_string(*owner.uid);
    // Every user of this host may connect from a loopback address, so one whose account is not
    // known counts for no account's share; another address is a sender of its own.
    const bool isLocal = owner.isLocal || isLoopback(peer.address());
    std::string fallback = isLocal ? std::string(kUnknownLocalSender) : senderOf(peer.address());
    const std::string unknown = "accept 0.0.0.0:" + std::to_string(localPort) +
                                ": the local account of the connection from " + address +
                                " is not known (";
    const std::string counted = "); it counts as the sender " + fallback;
    if (!owner.error.empty()) {
      notice(address, fallback, false, kOwnerNotAsked, unknown + owner.error + counted);
    } else if (owner.isLocal) {
      notice(address, fallback, false, kOwnerGone,
             unknown + "its socket was closed before the connection was accepted" + counted);
    } else if (isLocal) {
      notice(address, fallback, false, kOwnerNotFound,
             unknown +
                 "the kernel names no socket of this host at its other end: that socket was "
                 "reset or has ended" +
                 counted);
    }
    return fallback;
  }

  void forget(const std::shared_ptr<Connection>& connection) {
    auto held = perSender.find(connection->sender);
    if (held != perSender.end() && --held->second <= 0) perSender.erase(held);
  }

  void readPending() {
    // Not recv beside the loop: a read the loop has done but whose handler has not run yet holds
    // its data in the connection's buffer, which a recv of our own would overwrite, and only that
    // handler hands it on. So the loop runs the handlers of what it has read and what the system
    // holds until it finds nothing more; bounded, so that a peer that keeps sending cannot hold
    // the stop, and only while the receiver has room, as the loop reads an open connection: what
    // is left is said as unread when the connections close.
    if (context.stopped()) context.restart();
    const std::size_t bound = kPendingReadsPerConnection * (connections.size() + 1);
    for (std::size_t handled = 0; handled < bound; ++handled) {
      if (hasRoom && !hasRoom()) {
        isPendingReadCut = true;
        stopReading();
        return;
      }
      if (context.poll_one() == 0) break;
    }
  }

  // No read is made any more until the connections close; the reads done already (the system
  // gave their bytes to a connection's buffer) are handed on, one a connection at most, and the
  // others are cancelled: their bytes stay with the socket and are said when it closes.
  void stopReading() {
    isReadingStopped = true;
    for (auto& [id, connection] : connections) {
      error_code ignored;
      connection->socket.cancel(ignored);  // a read it leaves runs to its end below
    }
    // Each connection's read ends once: handed on, or cancelled.
    const std::size_t bound = 2 * (connections.size() + 1);
    for (std::size_t handled = 0; handled < bound; ++handled) {
      if (context.poll_one() == 0) break;
    }
  }

  void read(int id, const std::shared_ptr<Connection>& connection) {
    if (isReadingStopped) return;  // what it holds is said when it closes
    connection->socket.async_read_some(
        asio::buffer(connection->buffer),
        [self = shared_from_this(), id, connection](const error_code& ec, std::size_t length) {
          self->readDone(id, connection, ec, length);
        });
  }

  void readDone(int id, const std::shared_ptr<Connection>& connection, const error_code& ec,
                std::size_t length) {
    if (connection->isClosing) return finishTakeOver(id, connection, ec, length);
    auto it = connections.find(id);
    if (it == connections.end() || it->second != connection) return;  // closed meanwhile
    // Cancelled by stopReading: the connection stays, to be closed (and said) with the others.
    if (ec == asio::error::operation_aborted && isReadingStopped) return;
    if (ec) {
      close(id, ec == asio::error::eof ? std::string("closed by the peer")
                                       : describe("recv", localPort, ec));
      return;
    }
    connection->lastData = Clock::now();
    onDataIn(id, std::string_view(connection->buffer.data(), length));
    // The handler may have closed it.
    it = connections.find(id);
    if (it != connections.end() && it->second == connection) read(id, connection);
  }

  void close(int id, const std::string& reason) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    auto connection = it->second;
    connections.erase(it);
    forget(connection);
    closeSocket(*connection);
    onDisconnected(id, reason);
  }

  void closeSocket(Connection& connection) const {
    error_code ignored;
    if (linger) connection.socket.set_option(asio::socket_base::linger(true, 5), ignored);
    connection.socket.close(ignored);  // nothing is sent, so a close error loses nothing
  }

  int fail(std::string_view call, const error_code& ec) {
    lastError = describe(call, localPort, ec);
    error_code ignored;
    acceptor.close(ignored);  // the failure above is the one to report
    return errnoOf(ec);
  }

  asio::io_context& context;
  ConnectionRequestHandler onConnectionRequest;
  DataInHandler onDataIn;
  DisconnectedHandler onDisconnected;
  NoticeHandler onNotice;
  SenderHandler onSender;
  RoomCheck hasRoom;
  // The last readPending stopped because the receiver had no room, and no read is made until
  // the connections close.
  bool isPendingReadCut = false;
  bool isReadingStopped = false;
  std::chrono::milliseconds minIdleForTakeover = kDefaultMinIdleForTakeover;
  asio::ip::tcp::acceptor acceptor;
  std::map<int, std::shared_ptr<Connection>> connections;
  std::map<std::string, int> perSender;  // open connections per sender (senderFor)
  SocketOwnerQuery owners;
  // Where refuse reads what a refused connection had sent.
  std::array<char, 8192> refusedBuffer{};
  int nextId = 1;
  std::uint16_t localPort = 0;
  bool linger = false;
  int maxConnections = kDefaultMaxConnections;
  int maxPerAddress = kDefaultMaxConnectionsPerAddress;
  std::size_t maxLineLength = kDefaultMaxLineLength;
  std::string lastError;
  std::uint64_t generation = 0;
};

TcpServer::TcpServer(EventLoop& loop, ConnectionRequestHandler onConnectionRequest,
                     DataInHandler onDataIn, DisconnectedHandler onDisconnected)
    : impl_(std::make_shared<Impl>(loop.impl_->context, std::move(onConnectionRequest),
                                   std::move(onDataIn), std::move(onDisconnected))) {}

TcpServer::~TcpServer() { (void)setListening(false); }  // closing cannot fail in a way to report

bool TcpServer::isListening() const { return impl_->acceptor.is_open(); }
std::uint16_t TcpServer::localPort() const { return impl_->localPort; }

std::uint16_t TcpServer::boundPort() const {
  error_code ec;
  if (!impl_->acceptor.is_open()) return 0;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

int TcpServer::setLocalPort(std::uint16_t port) {
  if (isListening()) {
    impl_->lastError = "set the local port " + std::to_string(port) + ": the server is listening";
    return EISCONN;
  }
  impl_->localPort = port;
  return 0;
}

int TcpServer::setLinger(bool linger) {
  impl_->linger = linger;
  return 0;
}

int TcpServer::config(std::string_view setting) {
  auto equals = setting.find('=');
  std::string_view name = setting.substr(0, equals);
  std::string_view value = equals == std::string_view::npos ? "" : setting.substr(equals + 1);
  long number = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  bool isNumber = ec == std::errc() && end == value.data() + value.size() && number >= 1;
  if (name == "MaxLineLength" && isNumber) {
    impl_->maxLineLength = static_cast<std::size_t>(number);
    return 0;
  }
  if (name == "MaxConnections" && isNumber && number <= 65536) {
    impl_->maxConnections = static_cast<int>(number);
    return 0;
  }
  if (name == "MaxConnectionsPerAddress" && isNumber && number <= 65536) {
    impl_->maxPerAddress = static_cast<int>(number);
    return 0;
  }
  impl_->lastError = "config \"" + std::string(setting) + "\": unknown setting or bad value";
  return EINVAL;
}

std::size_t TcpServer::maxLineLength() const { return impl_->maxLineLength; }

void TcpServer::setMinIdleForTakeover(std::chrono::milliseconds minIdle) {
  impl_->minIdleForTakeover = minIdle;
}

void TcpServer::setNoticeHandler(NoticeHandler onNotice) { impl_->onNotice = std::move(onNotice); }

void TcpServer::setSenderHandler(SenderHandler onSender) { impl_->onSender = std::move(onSender); }

void TcpServer::setRoomCheck(RoomCheck hasRoom) { impl_->hasRoom = std::move(hasRoom); }

void TcpServer::readPending() { impl_->readPending(); }

int TcpServer::setListening(bool listening) {
  Impl& impl = *impl_;
  if (!listening) {
    if (!impl.acceptor.is_open()) return 0;
    ++impl.generation;
    for (auto& [id, connection] : impl.connections) {
      impl.noteUnread(connection->peer, connection->sender, connection->socket.native_handle(),
                      impl.isPendingReadCut);
      error_code ignored;
      connection->socket.close(ignored);  // the server is going away; nothing is sent
    }
    impl.connections.clear();
    impl.perSender.clear();
    impl.isPendingReadCut = false;
    impl.isReadingStopped = false;
    error_code ec;
    impl.acceptor.close(ec);
    if (ec) {
      impl.lastError = describe("close", impl.localPort, ec);
      return errnoOf(ec);
    }
    return 0;
  }
  if (impl.acceptor.is_open()) return 0;
  error_code ec;
  impl.acceptor.open(asio::ip::tcp::v4(), ec);
  if (ec) return impl.fail("socket", ec);
  // Lets a restarted listener bind while connections of its predecessor linger in TIME_WAIT;
  // a port that another socket listens on still fails with EADDRINUSE.
  impl.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return impl.fail("setsockopt SO_REUSEADDR", ec);
  impl.acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), impl.localPort), ec);
  if (ec) return impl.fail("bind", ec);
  impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return impl.fail("listen", ec);
  ++impl.generation;
  impl.accept();
  return 0;
}

void TcpServer::disconnect(int connectionId) { impl_->close(connectionId, "closed by the server"); }

std::size_t TcpServer::connectionCount() const { return impl_->connections.size(); }
const std::string& TcpServer::lastError() const { return impl_->lastError; }

}  // namespace brellix::network
