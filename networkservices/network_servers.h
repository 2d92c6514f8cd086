#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "networkservices/socket_owner.h"
#include "platform/fixed_text.h"

struct sockaddr_in;

// UDP and TCP servers over Boost.Asio, driven by the thread that calls EventLoop::doEvents: no
// server starts a thread of its own, so every handler runs on the caller's thread between two
// calls of its own code. Errors are errno numbers (the socket layer's), 0 for success; the text
// of the last failure names the call and the address it was made on.
//
// Threads: everything except EventLoop::wake belongs to the one thread that drives the loop.
namespace brellix::network {

// The sender an address stands for, as limits count it: the range of addresses one party can
// pick. An IPv6 address is its /64, shown as "prefix::/64" (::1 is itself); an IPv4 address is a
// sender of its own (a subnet of devices is many senders), a loopback one too: a datagram or a
// connection from this host counts for its local account (UdpServer::sender, TcpServer), so an
// address of this host is a sender only where no account was asked for, as for one refused for
// its address. An IPv4-mapped IPv6 address counts as its IPv4 address. Text that is no address is
// returned as it is.
std::string senderOf(std::string_view address);

// Whether a sender the servers name is a local account ("local uid N", "local uid unknown")
// rather than a range of addresses.
inline bool isLocalAccount(std::string_view sender) { return sender.starts_with("local uid "); }

// The sender a datagram counts for (see UdpServer::sender), and what the kernel could not tell
// of it: `failure` is a line for the log, of the kind `failureKind`; empty when nothing failed.
// A datagram whose account is not known because a question failed, or whose port was not listed
// (see SocketOwnerQuery::Answer::isUnlisted), counts for "local uid unknown".
struct DatagramSender {
  std::string sender;
  std::string failure;
  platform::FixedText failureKind = "";
};

// The sender of a datagram from `source` to `destination` (the address and port of this host it
// was sent to).
DatagramSender senderOfDatagram(SocketOwnerQuery& owners, const sockaddr_in& source,
                                const sockaddr_in& destination);
// The same from what the kernel said of its socket (a lookup settled by a listing, see
// DatagramHold).
DatagramSender senderOfDatagram(const SocketOwnerQuery::Answer& owner, const sockaddr_in& source,
                                const sockaddr_in& destination);

// A line about a sender worth logging (see TcpServer::Notice and UdpServer::setNoticeHandler):
// `peer` is the address of the connection or datagram it is about, `sender` its sender as the
// limits count it, and `reason` the kind of notice, so that a receiver can count notices of one
// sender and kind in one line; `isRefusal` when what the peer sent is lost.
struct ServerNotice {
  std::string peer;
  std::string sender;
  bool isRefusal = false;
  platform::FixedText reason;
  std::string text;
};

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Waits up to `maxWait` for the first event, then handles the events that are ready without
  // waiting further, at most kMaxHandlersPerCall, so that a sender that never pauses cannot keep
  // the caller from its own work. Returns the number of handlers that ran.
  // `canGoOn`, when given, is asked after each handler: false ends the call there.
  static constexpr std::size_t kMaxHandlersPerCall = 256;
  std::size_t doEvents(std::chrono::milliseconds maxWait,
                       const std::function<bool()>& canGoOn = {});
  // Ends a wait of doEvents early. Safe from any thread.
  void wake();

 private:
  friend class UdpServer;
  friend class TcpServer;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Receives datagrams on one local IPv4 port of every interface, many per system call, tells
// how many datagrams the socket dropped because its receive buffer was full, and names the
// sender of each datagram as the limits count it (sender()).
class UdpServer {
 public:
  using DataInHandler = std::function<void(
      std::string_view datagram, const std::string& sourceAddress, std::uint16_t sourcePort)>;
  // Called before the datagrams of one receive call are handed on, so that a receiver can do
  // once per batch what all its datagrams share.
  using BatchHandler = std::function<void()>;
  // Told, within sender(), of a datagram whose local account the kernel could not be asked
  // about (see DatagramSender): once per source of a receive call.
  using NoticeHandler = std::function<void(const ServerNotice& notice)>;
  // Whether the receiver will ask for the sender of a datagram from `address` (the dotted
  // address it is handed), that is, whether the address passes its checks.
  using SenderWanted = std::function<bool(const std::string& address)>;

  UdpServer(EventLoop& loop, DataInHandler onDataIn);
  ~UdpServer();
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  bool isActive() const;
  // The configured port (0 picks a free one when the socket is bound).
  std::uint16_t localPort() const;
  // The port the socket is bound to while active, else 0.
  std::uint16_t boundPort() const;
  // The port cannot change while the server is active (EISCONN).
  int setLocalPort(std::uint16_t port);
  // Only kept: the server never sends.
  int setRemoteHost(const std::string& host);
  // Opening binds the socket and starts receiving; closing drops what the socket still holds,
  // and what is held for a listing (see sender).
  int setActive(bool active);
  // Socket receive buffer asked for at the next activation; 0 keeps the system's default. The
  // system may grant less.
  void setReceiveBufferSize(int bytes);
  void setBatchHandler(BatchHandler onBatch);
  void setNoticeHandler(NoticeHandler onNotice);
  // The senders of a receive call are asked for together, at the first sender() of the call:
  // this tells which of its datagrams to ask for. Without it, every one is asked for.
  void setSenderWanted(SenderWanted isWanted);
  // Before a close: reads up to `maxDatagrams` of what the socket holds, as the loop reads (their
  // ports listed beside this thread), hands on every datagram held for its listing once that is
  // done or DatagramHold::kCloseWait after the call began, whichever comes first (past that, one
  // counts for "local uid unknown"), then reads and throws away what is left (a close would drop
  // it unseen); returns how many were thrown away.
  std::size_t finishPending(std::size_t maxDatagrams);
  // Datagrams the socket dropped since it was opened, as the kernel counts them now (a 32-bit
  // counter that wraps); 0 while the server is not active.
  std::uint32_t droppedDatagrams() const;
  // The sender of the datagram being handed on, as the limits count it; only within the data
  // handler. A datagram from this host (a loopback address or one of the host's) counts for the
  // local account that owns the socket holding its source address and port when it is read
  // ("local uid N"), whatever address of the host it came from and whatever device its socket is
  // bound to: the socket that sent it, or, when that one was closed and another socket took its
  // port before the read, the one that took it. It counts for "local uid unknown" when the kernel
  // names no socket there (the sender closed its socket before the read, as a sender that sends
  // and ends does), when sockets of more than one account share that address and port (see
  // SocketOwnerQuery::ownerOfDatagram), or when the question failed (said to the notice
  // handler). Any other counts as senderOf says. Asked of the kernel once per receive call, for
  // every source of it at once (see setSenderWanted).
  //
  // Whether sockets of another account share a datagram's source port is learned from a listing
  // of the sockets at that port made after the datagram was read, beside this thread
  // (PortLister): a datagram from a local account's socket is held until that listing is done,
  // and so is every later datagram of its source, so that none overtakes another of its source;
  // the others are handed on at once. Held datagrams are bounded (32,768 datagrams, 8 MiB): past
  // that, the oldest is handed on without its listing, counted for "local uid unknown" and said
  // to the notice handler; so is what finishPending holds whose listing is not done within a
  // second of its start, and a source asked alone within it. Held datagrams are handed on from the
  // thread that drives the loop, within doEvents, after the batch handler.
  const std::string& sender();
  const std::string& lastError() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Accepts TCP connections on one local IPv4 port of every interface and hands each one's data
// on as it arrives. Connections are numbered from 1 in accept order.
class TcpServer {
 public:
  // Asked once per accepted connection before any of its data is read and before its owner is
  // asked for, also of one refused at a limit (whose data is then handed on before it closes);
  // false closes it unread, counted for no sender.
  using ConnectionRequestHandler = std::function<bool(
      int connectionId, const std::string& remoteHost, std::uint16_t remotePort)>;
  using DataInHandler = std::function<void(int connectionId, std::string_view data)>;
  // The peer closed the connection, it failed, or the server closed it (also one refused at a
  // limit). Not called for a connection that the request handler refused or when the server
  // stops listening.
  using DisconnectedHandler = std::function<void(int connectionId, const std::string& reason)>;
  // The sender a connection counts for (see config), told once per connection the request
  // handler took, before any of its data is handed on.
  using SenderHandler = std::function<void(int connectionId, const std::string& sender)>;

  // A line about the connections worth logging: a connection refused at a limit or one that
  // closes with bytes it had sent left unread beyond the reads before a close or for want of
  // room (`isRefusal`: what it sent is lost), one closed to make room for a newcomer, or one whose
  // local account could not be learned.
  using Notice = ServerNotice;
  using NoticeHandler = std::function<void(const Notice& notice)>;

  static constexpr int kDefaultMaxConnections = 256;
  // One eighth of the connections: one sender cannot take them all.
  static constexpr int kDefaultMaxConnectionsPerAddress = 32;
  static constexpr std::size_t kDefaultMaxLineLength = 2048;
  static constexpr std::chrono::milliseconds kDefaultMinIdleForTakeover{60'000};

  TcpServer(EventLoop& loop, ConnectionRequestHandler onConnectionRequest, DataInHandler onDataIn,
            DisconnectedHandler onDisconnected);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  bool isListening() const;
  std::uint16_t localPort() const;
  std::uint16_t boundPort() const;
  int setLocalPort(std::uint16_t port);
  // When on, closing a connection waits for unsent data up to the system's linger time.
  int setLinger(bool linger);
  // "Name=Value" settings: "MaxLineLength" (the most bytes of one connection that its reader
  // holds before it hands them on as a line, at least 1; the server itself passes data on as it
  // arrives), "MaxConnections" (open connections at once, at least 1; see below for a
  // connection beyond it) and "MaxConnectionsPerAddress" (open connections from one sender, at
  // least 1; beyond it a new connection may take over only an idle one of the same sender).
  // EINVAL for anything else.
  //
  // A sender is what senderOf makes of the peer's address, except for a connection whose other
  // end is a socket of this host (the kernel is asked about every connection): that one counts
  // for the local account that owns the connecting socket ("local uid N"), whatever family and
  // address it connected from (a loopback address, a v4-mapped one, or any address of the host)
  // and whatever device it is bound to, so one account's connections never fill another's
  // share. When the kernel names no owner (the connecting socket was closed before the
  // connection was accepted, or reset and gone, or the question failed; each reported as such),
  // a connection from a loopback address or found on this host counts for the one sender "local
  // uid unknown", a share no known account relies on; any other counts as senderOf says.
  //
  // At the connection limit, a new connection whose sender holds n takes one from the sender
  // that holds the most, when that one holds more than n + 1 (max-min fair shares: no sender
  // with few connections is locked out by one with many); the one it takes is that sender's
  // idlest, and what the system already received on it is handed on first. A connection refused
  // at a limit (see setMinIdleForTakeover) has what the system already received on it handed on
  // before it closes: a sender that wrote and closed learns of no refusal.
  int config(std::string_view setting);
  // At the connection limit, when no sender holds more than its fair share, a new connection
  // takes the place of the connection that has been idle longest (nothing received) when that
  // one has been idle at least this long; otherwise the new connection is closed at once. Both
  // are reported to the notice handler. At its sender's limit, the same holds among that
  // sender's connections.
  void setMinIdleForTakeover(std::chrono::milliseconds minIdle);
  void setNoticeHandler(NoticeHandler onNotice);
  void setSenderHandler(SenderHandler onSender);
  // Whether the receiver takes more data now. Asked before each read of what a connection that
  // closes at once still holds (one refused at a limit, or one closed to make room), which runs
  // within one handler: once it says no, the rest is left unread with the socket and said
  // (a notice of kind "what it had sent was left unread at its close"), so those connections
  // add to the receiver's backlog one read at most beyond its bound, as open ones do between
  // handlers. Without one, every such read is taken.
  using RoomCheck = std::function<bool()>;
  void setRoomCheck(RoomCheck hasRoom);
  std::size_t maxLineLength() const;
  // Stopping closes the listening socket and every connection.
  int setListening(bool listening);
  // Closes one connection; the disconnected handler runs for it.
  void disconnect(int connectionId);
  // Hands on, without waiting, what the system has already received on every open connection
  // (before a stop closes them), as far as the room check lets it: what is left is said when the
  // connections close.
  void readPending();
  std::size_t connectionCount() const;
  const std::string& lastError() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace brellix::network
