#include "networkservices/syslog_manager.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "foundation/unix_time.h"
#include "networkservices/syslog_priority.h"
#include "servicecore/syslog_message.h"

namespace brellix::syslog {
namespace {

constexpr platform::FixedText kNotAuthorised = "the address is not authorised";
constexpr platform::FixedText kLimitReached = "the message limit is reached";
constexpr platform::FixedText kNotQueued = "the message could not be queued";

}  // namespace

SyslogManager::SyslogManager() : SyslogManager(Options{}) {}

SyslogManager::SyslogManager(Options options)
    : options_(std::move(options)),
      udp_(loop_, [this](std::string_view datagram, const std::string& sender,
                         std::uint16_t port) { onUdpDataIn(datagram, sender, port); }),
      tcp_(
          loop_,
          [this](int id, const std::string& host, std::uint16_t port) {
            return onTcpConnectionRequest(id, host, port);
          },
          [this](int id, std::string_view data) { onTcpDataIn(id, data); },
          [this](int id, const std::string& reason) { onTcpDisconnected(id, reason); }),
      names_(std::make_unique<network::ReverseLookupPool>(options_.resolver,
                                                          [this] { loop_.wake(); })),
      filter_(std::make_shared<ipaddressfilter::IpAddressFilterImpl>()) {
  filter_->allowAll();
  udp_.setReceiveBufferSize(options_.udpReceiveBufferBytes);
  udp_.setBatchHandler([this] { onUdpBatch(); });
  // The datagrams refused for their address need no sender (see onUdpDataIn).
  udp_.setSenderWanted([this](const std::string& address) { return filter_->isAllowed(address); });
  tcp_.setMinIdleForTakeover(options_.minIdleForTakeover);
  // What a connection that closes at once still holds is read within one handler: it counts
  // against the backlog as the reads of open connections do between handlers.
  tcp_.setRoomCheck([this] { return canReadMore(); });
  tcp_.setSenderHandler([this](int id, const std::string& sender) {
    if (auto it = connections_.find(id); it != connections_.end()) it->second.sender = sender;
  });
  tcp_.setNoticeHandler([this](const network::TcpServer::Notice& notice) {
    if (notice.isRefusal) {
      noteRefusal(1, notice.sender, notice.reason, notice.text);
    } else if (log_.write) {
      writeRefusals(connectionNotes_.note(notice.sender, notice.reason, 1, notice.text, now()));
    }
  });
  udp_.setNoticeHandler([this](const network::ServerNotice& notice) {
    if (log_.write) {
      writeRefusals(datagramNotes_.note(notice.sender, notice.reason, 1, notice.text, now()));
    }
  });
}

SyslogManager::~SyslogManager() {
  names_.reset();  // its workers wake the loop
  // Handlers of the servers call back into this object: close them while it is whole.
  (void)udp_.setActive(false);  // closing reports nothing worth keeping at this point
  (void)tcp_.setListening(false);
}

std::int64_t SyslogManager::now() const {
  return options_.clock ? options_.clock() : brellix::secondsSince1970();
}

bool SyslogManager::isLogLevelEnabled(std::int32_t level) const {
  return log_.write && (!log_.isLevelEnabled || log_.isLevelEnabled(level));
}

void SyslogManager::log(std::int32_t level, const std::string& text) const {
  if (isLogLevelEnabled(level)) log_.write(level, text);
}

void SyslogManager::setLog(Log log) {
  refusals_.setLevelCheck(log.isLevelEnabled);
  messageRefusals_.setLevelCheck(log.isLevelEnabled);
  // A sender counted apart from its own share (its account not known) or a connection closed for
  // another's is said at every level, as refusals are.
  connectionNotes_.setLevelCheck(log.isLevelEnabled);
  datagramNotes_.setLevelCheck(log.isLevelEnabled);
  log_ = std::move(log);
}

void SyslogManager::trace(std::int32_t level, platform::FixedText kind, const std::string& line) {
  writeRefusals(traced_.note({}, kind, level, line, now()));
}

int SyslogManager::setUdpListener(std::uint16_t port, bool enable) {
  bool isActive = udp_.isActive();
  if ((!isActive && !enable) || (isActive && enable && udp_.localPort() == port)) return -1;
  isUdpActive_ = enable;
  // What the socket that closes holds is read first, and its drops are said before the next
  // one counts from 0.
  if (isActive) {
    const std::size_t unread = udp_.finishPending(kMaxDatagramsAtStop);
    flushMessages();
    if (std::optional<std::string> line = drops_.unreadAtClose(unread)) {
      log(network::RefusalSummary::kAlwaysWritten, *line);
    }
    reportDrops(true);
  }
  drops_.restart();
  if (enable) {
    if (isActive) (void)udp_.setActive(false);  // closing a socket has no error to act on
    if (int rc = udp_.setLocalPort(port); rc > 0) {
      log(1, "Unable to set local UDP port " + std::to_string(port) + " due to error " +
                 std::to_string(rc));
      log(1, udp_.lastError());
      return rc;
    }
    (void)udp_.setRemoteHost("255.255.255.255");  // kept only; the receiver never sends
  }
  if (int rc = udp_.setActive(enable); rc > 0) {
    log(1, "Unable to set UDP daemon active due to error " + std::to_string(rc));
    log(1, udp_.lastError());
    return rc;
  }
  return 0;
}

int SyslogManager::setTcpListener(std::uint16_t port, bool enable) {
  bool isListening = tcp_.isListening();
  if ((!isListening && !enable) || (isListening && enable && tcp_.localPort() == port)) return -1;
  isTcpActive_ = enable;
  if (isListening) {
    isClosingConnections_ = true;
    tcp_.readPending();
    isClosingConnections_ = false;
    finishConnections();
    flushMessages();
  }
  if (enable) {
    if (isListening) (void)tcp_.setListening(false);  // as above: nothing to act on
    if (int rc = tcp_.setLocalPort(port); rc > 0) {
      log(1, "Unable to set local TCP port " + std::to_string(port) + " due to error " +
                 std::to_string(rc));
      log(1, tcp_.lastError());
      return rc;
    }
    (void)tcp_.setLinger(false);
    if (int rc = tcp_.config("MaxLineLength=" +
                             std::to_string(network::TcpServer::kDefaultMaxLineLength));
        rc > 0) {
      log(1, tcp_.lastError());
      return rc;
    }
  }
  if (int rc = tcp_.setListening(enable); rc > 0) {
    log(1, "Unable to listen on TCP port " + std::to_string(port) + " due to error " +
               std::to_string(rc));
    log(1, tcp_.lastError());
    return rc;
  }
  return 0;
}

void SyslogManager::shutdown() {
  isShuttingDown_ = true;
  (void)setUdpListener(0, false);  // -1 or 0: stopping cannot fail in a way to report
  (void)setTcpListener(0, false);
  releaseHeld(true);
  writeRefusals(refusals_.flush());
  writeRefusals(messageRefusals_.flush());
  writeRefusals(connectionNotes_.flush());
  writeRefusals(datagramNotes_.flush());
  writeRefusals(traced_.flush());
  log(1, "Shutdown tasks complete");
}

bool SyslogManager::hasRoom(std::chrono::milliseconds) { return true; }

std::size_t SyslogManager::backlogRoom() { return std::numeric_limits<std::size_t>::max(); }

void SyslogManager::doEvents(std::chrono::milliseconds maxWait) {
  if (!hasRoom(maxWait)) return;
  if (held_.isFull()) {
    // Reading waits for names as it waits for room in the backlog.
    const std::uint64_t seen = names_->answerCount();
    releaseHeld(false);
    if (held_.isFull()) {
      // The backlog, not a name, holds them back now: the next call waits for its room.
      if (backlogRoom() == 0) return;
      (void)names_->waitForAnswer(seen, std::min(maxWait, names_->maxWait()));
      releaseHeld(false);
      if (held_.isFull()) return;
    }
  }
  // Between two handlers the backlog is looked at again, so a round overshoots it by the
  // messages of one read at most.
  loop_.doEvents(held_.boundedWait(maxWait), [this] { return canReadMore(); });
  releaseHeld(false);
  flushMessages();
  reportDrops(false);
  const std::int64_t at = now();
  writeRefusals(refusals_.expire(at));
  writeRefusals(messageRefusals_.expire(at));
  writeRefusals(connectionNotes_.expire(at));
  writeRefusals(datagramNotes_.expire(at));
  writeRefusals(traced_.expire(at));
}

bool SyslogManager::canReadMore() {
  // What the connections that close now still hold goes on without waiting for names, as a stop
  // hands on what is held: only the backlog's room bounds those reads.
  if (isClosingConnections_) releaseHeld(true);
  flushMessages();
  return hasRoom(std::chrono::milliseconds(0)) && !held_.isFull();
}

void SyslogManager::reportDrops(bool isFinal) {
  if (!drops_.isDue(isFinal)) return;
  // Lost datagrams are said at every level, as refusals are.
  if (std::optional<std::string> line = drops_.take(udp_.droppedDatagrams(), isFinal)) {
    log(network::RefusalSummary::kAlwaysWritten, *line);
  }
}

void SyslogManager::wake() { loop_.wake(); }

void SyslogManager::noteRefusal(std::int32_t level, const std::string& sender,
                                platform::FixedText reason, const std::string& firstLine) {
  if (log_.write) writeRefusals(refusals_.note(sender, reason, level, firstLine, now()));
}

bool SyslogManager::admitMessage(const std::string& address, const std::string& sender,
                                 std::string_view road, MessageRateWindow::Ticket& share,
                                 std::int64_t timestamp) {
  if (rateWindow_.admit(timestamp, sender, network::isLocalAccount(sender), share)) return true;
  refuseMessage(2, address, &sender, road, kLimitReached, timestamp);
  return false;
}

void SyslogManager::refuseMessage(std::int32_t level, const std::string& address,
                                  const std::string* sender, std::string_view road,
                                  platform::FixedText reason, std::int64_t timestamp) {
  if (!log_.write) return;
  std::string line = "Refused a syslog message from " + address + " (";
  line += road;
  if (sender != nullptr && *sender != network::senderOf(address)) line += ", " + *sender;
  line += "): ";
  line += reason.view();
  writeRefusals(
      messageRefusals_.note(sender != nullptr ? *sender : address, reason, level, line, timestamp));
}

void SyslogManager::writeRefusals(const std::vector<network::RefusalSummary::Line>& lines) const {
  for (const network::RefusalSummary::Line& line : lines) log(line.level, line.text);
}

const std::string* SyslogManager::Reception::nameOf(network::ReverseLookupPool& names,
                                                    const std::string& sender) {
  if (!isAsked_ || sender != sender_) {
    sender_ = sender;
    name_ = names.tryName(sender);
    isAsked_ = true;
  }
  return name_ ? &*name_ : nullptr;
}

void SyslogManager::onUdpBatch() { udpReception_ = Reception(now()); }

void SyslogManager::onUdpDataIn(std::string_view datagram, const std::string& sender,
                                std::uint16_t port) {
  if (isLogLevelEnabled(5)) trace(5, "UDP syslog", "UDP syslog: " + std::to_string(port));
  if (!filter_->isAllowed(sender)) {
    return refuseMessage(4, sender, nullptr, "UDP", kNotAuthorised, udpReception_.timestamp());
  }
  const std::string& share = udp_.sender();
  if (share != udpShareSender_) {
    udpShareSender_ = share;
    udpShare_ = {};
  }
  if (!admitMessage(sender, share, "UDP", udpShare_, udpReception_.timestamp())) return;
  if (isLogLevelEnabled(4)) trace(4, "UDP syslog ok", "UDP syslog ok");
  // A datagram is a C text: a zero byte ends it.
  const SplitMessage split = splitPriority(datagram.substr(0, datagram.find('\0')));
  processMessage(udpReception_, sender, split.priority, split.text);
}

bool SyslogManager::onTcpConnectionRequest(int id, const std::string& host, std::uint16_t port) {
  if (!filter_->isAllowed(host)) {
    noteRefusal(4, host, "not authorised",
                "TCP connection refused: " + host + ":" + std::to_string(port));
    return false;
  }
  connections_.insert_or_assign(
      id, Connection{host, port, SyslogStreamFramer(tcp_.maxLineLength()), 0, {}, {}});
  return true;
}

void SyslogManager::onTcpDataIn(int id, std::string_view data) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  const std::string sender = it->second.remoteHost;
  if (isLogLevelEnabled(5)) {
    trace(5, "TCP syslog", "TCP syslog: " + std::to_string(it->second.remotePort));
  }
  // The authorised networks may have changed since the peer connected.
  if (!filter_->isAllowed(sender)) {
    noteRefusal(4, sender, "no longer authorised",
                "TCP connection closed, sender no longer authorised: " + sender);
    connections_.erase(it);
    tcp_.disconnect(id);
    return;
  }
  if (isLogLevelEnabled(4)) trace(4, "TCP syslog ok", "TCP syslog ok");
  Connection& connection = it->second;
  Reception reception(now());
  connection.framer.append(data, [this, &reception, &connection](std::string_view piece) {
    processPiece(reception, connection, piece);
  });
}

void SyslogManager::onTcpDisconnected(int id, const std::string& reason) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  if (isLogLevelEnabled(5)) {
    trace(5, "TCP connection ended", "TCP connection " + std::to_string(id) + " ended: " + reason);
  }
  Connection connection = std::move(it->second);
  connections_.erase(it);
  finishConnection(connection);
}

void SyslogManager::finishConnections() {
  std::map<int, Connection> open;
  open.swap(connections_);
  for (auto& entry : open) finishConnection(entry.second);
}

void SyslogManager::finishConnection(Connection& connection) {
  Reception reception(now());
  connection.framer.finish([this, &reception, &connection](std::string_view piece) {
    processPiece(reception, connection, piece);
  });
}

void SyslogManager::processPiece(Reception& reception, Connection& connection,
                                 std::string_view piece) {
  // A continuation piece is the rest of a long message: it keeps the priority of the first.
  std::string_view text = piece;
  if (!connection.framer.isContinuation()) {
    const SplitMessage split = splitPriority(piece);
    connection.priority = split.priority;
    text = split.text;
  }
  if (!admitMessage(connection.remoteHost, connection.sender, "TCP", connection.share,
                    reception.timestamp())) {
    return;
  }
  processMessage(reception, connection.remoteHost, connection.priority, text);
}

void SyslogManager::processMessage(Reception& reception, const std::string& sender,
                                   std::int32_t priority, std::string_view text) {
  if (held_.empty()) {
    if (const std::string* hostname = reception.nameOf(*names_, sender)) {
      handOver(sender, *hostname, priority, text, reception.timestamp());
      return;
    }
  }
  held_.add(*names_, sender,
            HeldMessage{sender, priority, std::string(text), reception.timestamp()},
            [this](HeldMessage& held, const std::string& hostname) {
              handOver(held.sender, hostname, held.priority, held.text, held.timestamp);
            });
}

void SyslogManager::releaseHeld(bool isStopping) {
  const auto release = [this](HeldMessage& held, const std::string& hostname) {
    handOver(held.sender, hostname, held.priority, held.text, held.timestamp);
  };
  if (isStopping) {
    held_.releaseAll(*names_, release);
  } else if (!held_.empty()) {
    // Held messages go into the backlog only as far as it has room: they may be a pause's worth
    // plus a read, more than the one read the backlog's bound allows for.
    flushMessages();
    held_.releaseReady(*names_, std::chrono::steady_clock::now(), release, backlogRoom());
  }
  flushMessages();
}

void SyslogManager::handOver(const std::string& sender, const std::string& hostname,
                             std::int32_t priority, std::string_view text, std::int64_t timestamp) {
  ReceivedSyslogMessage message;
  message.senderIP = sender;
  message.senderHostname = hostname;
  message.timestamp = timestamp;
  message.severityNumber = severityOf(priority);
  message.severityName = SyslogMessage::severityNameOf(message.severityNumber);
  message.facilityName = SyslogMessage::facilityNameOf(facilityOf(priority));
  message.messageText = text;
  if (!handOverMessage(message) && log_.write) {
    writeRefusals(messageRefusals_.note(
        sender, kNotQueued, 1, "Unable to queue a syslog message from " + sender, timestamp));
  }
}

}  // namespace brellix::syslog
