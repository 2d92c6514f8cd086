#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentconfig/ip_address_filter.h"
#include "networkservices/drop_report.h"
#include "networkservices/message_rate_window.h"
#include "networkservices/network_servers.h"
#include "networkservices/receiver_settings.h"
#include "networkservices/refusal_summary.h"
#include "networkservices/reverse_lookup_pool.h"
#include "networkservices/syslog_stream_framer.h"

namespace brellix::syslog {

// One message as the receiver parsed it, valid during the hand-over call.
struct ReceivedSyslogMessage {
  std::string_view senderIP;
  std::string_view senderHostname;
  std::int16_t severityNumber = 0;
  std::string_view severityName;
  std::string_view facilityName;
  std::string_view messageText;  // as received, after the priority
  std::int64_t timestamp = 0;    // seconds since 1970 at reception
};

// Receives syslog messages on a UDP port and a TCP port, accepts them only from authorised
// senders and up to a number of messages per time window, cuts TCP streams into messages (one
// framer per connection), parses each message's priority, names its sender by reverse lookup and
// hands it over (handOverMessage). The lookups run off this thread (ReverseLookupPool): a message
// whose sender's name is not known yet is held, in arrival order, until the name comes or
// Options::resolver.maxWait has passed, and a stop hands on every message held. The listener
// component drives it: doEvents runs the servers' handlers, and the configuration step sets the
// filter, the window and the log between two calls.
//
// TCP peers are checked when they connect and again with each piece of data, so a network
// removed from the configuration loses its open connections too. The number of connections and
// the bytes one connection may hold unframed are bounded (TcpServer's "MaxConnections" and
// "MaxLineLength"), and one sender (TcpServer::config: a remote address range, or the local
// account that owns a connection made on this host) holds at most "MaxConnectionsPerAddress"
// (32) of them, so a sender with many slow connections cannot lock the others out. When all are
// taken, a new sender takes one from the sender that holds the most; otherwise, at either limit,
// a new connection takes the place of one idle for at least Options::minIdleForTakeover (of its
// own sender at the sender's limit), or is refused once what it had sent by then is read (as far
// as the backlog has room, like any read; the rest is said as left unread): logged
// once a minute per sender and reason, and counted in one line at the minute's end (or at a
// stop). A message refused by the window, or a datagram from a sender outside the filter, is
// logged and counted the same way ("Refused a syslog message from ..."). Every refusal is said at
// every log level: below its own level per reason alone (network::RefusalSummary). The lines of
// each datagram, read or connection's end (levels 4 and 5) are bounded the same way: the first
// few of a kind a minute, then a count. A message longer than the unframed bound is handed over
// in pieces, each with the priority and sender of the first.
// At a stop, what the system already received on open connections is read and handed over, as
// far as the backlog has room (the rest is said as left unread), without waiting for names.
//
// A derived receiver may hold messages back while its backlog is full (hasRoom): the servers'
// handlers do not run meanwhile, so TCP senders are slowed by their connection's window and
// UDP datagrams wait in, or are dropped by, the socket, which is counted and logged.
//
// Threads: one thread (the component's) makes every call; wake() may come from any thread.
class SyslogManager {
 public:
  // Diagnostic lines; the component is "SyslogDaemon".
  using Log = network::ReceiverLog;
  // Seconds since 1970.
  using Clock = std::function<std::int64_t()>;

  struct Options {
    Clock clock;  // the system clock when empty
    // The senders' names: a message waits for its sender's name at most resolver.maxWait and
    // then carries the address text.
    network::ReverseLookupPool::Options resolver;
    // Asked of the system for the UDP socket; bursts beyond it are dropped by the kernel.
    int udpReceiveBufferBytes = 8 * 1024 * 1024;
    // At the connection limit, the least idle time of a connection that a new one may replace.
    std::chrono::milliseconds minIdleForTakeover = network::TcpServer::kDefaultMinIdleForTakeover;
  };

  SyslogManager();
  explicit SyslogManager(Options options);
  virtual ~SyslogManager();
  SyslogManager(const SyslogManager&) = delete;
  SyslogManager& operator=(const SyslogManager&) = delete;

  // Apply the listener settings: -1 when nothing had to change, 0 on success, else the socket
  // layer's errno. A listener that failed keeps its active flag as asked.
  int setUdpListener(std::uint16_t port, bool enable);
  int setTcpListener(std::uint16_t port, bool enable);
  // Stops both listeners (handing on what open TCP connections still held) and marks the
  // manager as shutting down.
  void shutdown();

  // Runs the servers' handlers for up to `maxWait` (returns at once after a burst of events),
  // then flushes what was handed over. While the backlog is full it waits up to `maxWait` for
  // room instead.
  void doEvents(std::chrono::milliseconds maxWait);
  // Ends a doEvents wait early. Safe from any thread.
  void wake();

  bool isUdpActive() const { return isUdpActive_; }
  bool isTcpActive() const { return isTcpActive_; }
  bool isShuttingDown() const { return isShuttingDown_; }
  // Ports the sockets are bound to (0 when not); a configured port 0 picks a free one.
  std::uint16_t udpBoundPort() const { return udp_.boundPort(); }
  std::uint16_t tcpBoundPort() const { return tcp_.boundPort(); }
  std::size_t tcpConnectionCount() const { return tcp_.connectionCount(); }
  // Messages waiting for their sender's name (or the end of their wait).
  std::size_t heldMessageCount() const { return held_.size(); }
  const std::string& udpLastError() const { return udp_.lastError(); }
  const std::string& tcpLastError() const { return tcp_.lastError(); }

  // Configuration step.
  ipaddressfilter::IpAddressFilterImpl& addressFilter() { return *filter_; }
  MessageRateWindow& rateWindow() { return rateWindow_; }
  void setLog(Log log);
  bool isLogLevelEnabled(std::int32_t level) const;
  void log(std::int32_t level, const std::string& text) const;

 protected:
  // Takes over one accepted message; false when it could not be taken (it is then lost, and
  // logged).
  virtual bool handOverMessage(const ReceivedSyslogMessage& message) = 0;
  // Passes on the messages handed over since the last call (after each round of events and
  // at a stop). By default nothing is held back.
  virtual void flushMessages() {}
  // Whether messages may be taken now; may wait up to `maxWait` for room. By default always.
  virtual bool hasRoom(std::chrono::milliseconds maxWait);
  // How many more messages the backlog takes now (none while hasRoom would say no); held
  // messages are handed over only up to it. By default no bound.
  virtual std::size_t backlogRoom();
  // A line about received traffic (a datagram, a read, a connection's end, a pause of reading)
  // at `level`, which the caller has found enabled: the first few of its kind a minute are
  // written, the others counted.
  void trace(std::int32_t level, platform::FixedText kind, const std::string& line);

 private:
  struct Connection {
    std::string remoteHost;
    std::uint16_t remotePort = 0;
    SyslogStreamFramer framer;
    // Of the message whose pieces are being handed over.
    std::int32_t priority = 0;
    // The sender its messages count for in the message window (TcpServer's), and where.
    std::string sender;
    MessageRateWindow::Ticket share;
  };

  // What the messages of one read (a TCP read or a batch of datagrams) share: the time they were
  // received and their sender's name, asked of the lookup pool once for the read rather than for
  // each message. Within one read a message is handed on directly only while nothing is held,
  // so a name that arrives midway cannot let a later message overtake an earlier one.
  class Reception {
   public:
    explicit Reception(std::int64_t timestamp) : timestamp_(timestamp) {}
    std::int64_t timestamp() const { return timestamp_; }
    // The name of `sender` as the pool knew it at the first question of this read; null when it
    // was not known (a lookup is then under way).
    const std::string* nameOf(network::ReverseLookupPool& names, const std::string& sender);

   private:
    std::int64_t timestamp_;
    std::string sender_;
    std::optional<std::string> name_;
    bool isAsked_ = false;
  };

  void onUdpBatch();
  void onUdpDataIn(std::string_view datagram, const std::string& sender, std::uint16_t port);
  bool onTcpConnectionRequest(int id, const std::string& host, std::uint16_t port);
  void onTcpDataIn(int id, std::string_view data);
  void onTcpDisconnected(int id, const std::string& reason);
  // Hands on what every open connection still holds (the listener stops).
  void finishConnections();
  void finishConnection(Connection& connection);
  bool isSenderRejected(const std::string& sender);
  // One framed piece of a connection's stream.
  void processPiece(Reception& reception, Connection& connection, std::string_view piece);
  void processMessage(Reception& reception, const std::string& sender, std::int32_t priority,
                      std::string_view text);
  // The most datagrams a close still reads: a flood cannot hold a stop up.
  static constexpr std::size_t kMaxDatagramsAtStop = 20000;
  // Reading pauses at kPauseHeldMessages; one read (256 datagrams or 8 KiB of a stream) adds
  // fewer than the room left above it, so no message loses its name to the bound.
  static constexpr std::size_t kPauseHeldMessages = 128;
  static constexpr std::size_t kMaxHeldMessages = kPauseHeldMessages + 8192;
  // One message waiting for its sender's name.
  struct HeldMessage {
    std::string sender;
    std::int32_t priority = 0;
    std::string text;
    std::int64_t timestamp = 0;
  };
  void handOver(const std::string& sender, const std::string& hostname, std::int32_t priority,
                std::string_view text, std::int64_t timestamp);
  void releaseHeld(bool isStopping);
  // Whether the servers may read more now: the backlog and the messages held for names have
  // room (what was handed over is flushed first, so that the backlog counts it).
  bool canReadMore();
  // Logs the datagrams the UDP socket dropped since the last report, at most once a second, or
  // at once when `isFinal` (the socket closes).
  void reportDrops(bool isFinal);
  // A refused connection is logged the first time in a minute for its sender and reason; the
  // rest are counted in one line when the minute ends. `level` is the level that tells its
  // senders apart; below it the refusal is still said and counted.
  void noteRefusal(std::int32_t level, const std::string& sender, platform::FixedText reason,
                   const std::string& firstLine);
  // Whether the window lets a message of `sender` (from `address`) pass; a refusal is said and
  // counted per sender.
  bool admitMessage(const std::string& address, const std::string& sender, std::string_view road,
                    MessageRateWindow::Ticket& share, std::int64_t timestamp);
  // A message refused by the filter (for its address: no `sender`) or the window (for its
  // `sender`, named beside the address when it is not the address's own range), said and
  // counted per sender (else address) and reason.
  void refuseMessage(std::int32_t level, const std::string& address, const std::string* sender,
                     std::string_view road, platform::FixedText reason, std::int64_t timestamp);
  void writeRefusals(const std::vector<network::RefusalSummary::Line>& lines) const;
  std::int64_t now() const;

  Options options_;
  // Declared before the servers: their handlers live in its queue.
  network::EventLoop loop_;
  network::UdpServer udp_;
  network::TcpServer tcp_;
  bool isUdpActive_ = false;
  bool isTcpActive_ = false;
  bool isShuttingDown_ = false;
  // The TCP connections close: what they hold is read as far as the backlog has room.
  bool isClosingConnections_ = false;
  std::map<int, Connection> connections_;
  // Of the datagrams of the current receive call.
  Reception udpReception_{0};
  // The place in the message window of the sender of the last datagram that reached it.
  std::string udpShareSender_;
  MessageRateWindow::Ticket udpShare_;
  network::DropReport drops_{"syslog datagrams"};
  std::unique_ptr<network::ReverseLookupPool> names_;
  // Counted with the backlog: reading pauses while it is full.
  network::AwaitingNames<HeldMessage> held_{kPauseHeldMessages, kMaxHeldMessages};
  MessageRateWindow rateWindow_;
  network::RefusalSummary refusals_{{.singular = "connection", .plural = "connections"}};
  network::RefusalSummary messageRefusals_;
  // Connections closed to make room, or whose local account is not known.
  network::RefusalSummary connectionNotes_{
      {.singular = "connection", .plural = "connections", .verb = "Noted"}};
  // Datagrams whose local account the kernel could not be asked about.
  network::RefusalSummary datagramNotes_{
      {.singular = "datagram", .plural = "datagrams", .verb = "Noted"}};
  network::RefusalSummary traced_{network::RefusalSummary::tracedLines()};
  std::shared_ptr<ipaddressfilter::IpAddressFilterImpl> filter_;
  Log log_;
};

}  // namespace brellix::syslog
