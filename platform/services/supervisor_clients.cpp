#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/services/supervisor_impl.h"

namespace platform::services {
namespace {

using Clock = std::chrono::steady_clock;
using Connection = ServiceSupervisor::Impl::Connection;

// Clients beyond this many are turned away, so that local users cannot exhaust the manager.
constexpr std::size_t kMaxConnections = 256;
// No user other than root, and no service, holds more than this many, so that one user cannot
// crowd out another, and no other process of a service's account the service.
constexpr std::size_t kMaxConnectionsPerUser = 32;
// A client's input is taken this much at a time until a frame's length prefix is whole; then
// exactly what the frame announces is reserved, never grown by doubling.
constexpr std::size_t kPrefixRead = 4096;
// The most unhandled input held for one share (an account other than root's and the manager's
// own, or one service): two frames of the largest size, however many connections it has.
constexpr std::size_t kMaxInputPerShare = 2 * (4 + wire::kMaxFrameBytes);

std::string seconds(std::chrono::milliseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

}  // namespace

bool ServiceSupervisor::Impl::isPrivileged(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

bool ServiceSupervisor::Impl::isQuiet(const Connection& c) const {
  // Another user's client keeps nothing, whatever it has sent, left in its buffer or not taken:
  // each of those is its own to prolong. Its deadlines end the connection itself.
  if (hasRequestDeadline(c)) return true;
  if (!isPrivileged(c.peerUid) || c.hasAskedForChange) return false;
  // A privileged reader (a state query) keeps the manager while its request is in hand, and
  // while a request it has not sent yet may be one that changes something.
  return !isHeld(c) && c.input.empty() && c.output.empty() &&
         Clock::now() >= firstRequestDeadline(c);
}

Clock::time_point ServiceSupervisor::Impl::firstRequestDeadline(const Connection& c) const {
  if (c.hasRequested || c.isClosing || !isPrivileged(c.peerUid)) return Clock::time_point::min();
  return c.quietSince + options.requestTimeout;
}

Clock::time_point ServiceSupervisor::Impl::connectionDeadline(const Connection& c) const {
  if (c.isClosing) return Clock::time_point::max();
  if (!c.output.empty()) return c.outputSince + options.writeTimeout;
  if (!isHeld(c) && hasRequestDeadline(c)) return c.quietSince + options.requestTimeout;
  return Clock::time_point::max();
}

void ServiceSupervisor::Impl::closeLateConnections(Clock::time_point now) {
  for (auto& connection : connections) {
    if (now < connectionDeadline(connection)) continue;
    const std::string closing = "closing a connection of uid " + std::to_string(connection.peerUid);
    if (!connection.output.empty()) {
      logRepeated(connection.peerUid, "answer not taken",
                  closing + ": it took no answer within " + seconds(options.writeTimeout) +
                      " seconds (" + std::to_string(connection.output.size()) +
                      " bytes undelivered)");
    } else {
      logRepeated(
          connection.peerUid, "request time-out",
          closing + ": no whole request within " + seconds(options.requestTimeout) + " seconds");
    }
    close(connection);
  }
}

void ServiceSupervisor::Impl::noteActivity(const Connection& c) {
  // What another user's client or a reader does keeps no manager, just as their connections do
  // not: a query every few seconds must not hold an on-demand manager for ever.
  if (hasRequestDeadline(c) || (isPrivileged(c.peerUid) && !c.hasAskedForChange)) return;
  lastActivity = Clock::now();
  // The grace for the client that started the manager ends with that client, not another's.
  hasHadClient = true;
}

void ServiceSupervisor::Impl::removeClosedConnections() {
  connections.remove_if([&](Connection& c) {
    const bool done = c.isClosing && c.output.empty();
    if (done) {
      uncharge(c);
      noteActivity(c);
    }
    if (done && c.isRelayPending) relay->abandon(c.serial);
    return done;
  });
}

void ServiceSupervisor::Impl::accept() {
  for (;;) {
    FileDescriptor fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        log->noteRepeated("the listener", "accept", std::string("accept: ") + std::strerror(errno));
      }
      return;
    }
    struct ucred credentials {};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
      log->noteRepeated("the listener", "SO_PEERCRED",
                        std::string("SO_PEERCRED: ") + std::strerror(errno));
      continue;
    }
    const bool isPrivilegedPeer = isPrivileged(credentials.uid);
    const std::uint64_t serial = nextConnectionSerial;
    const std::string* service = serviceOfPeer(credentials.pid, credentials.uid, serial);
    const std::string share =
        service != nullptr ? "service " + *service : "uid " + std::to_string(credentials.uid);
    const std::string who = service != nullptr
                                ? "a connection of service " + *service + " (uid " +
                                      std::to_string(credentials.uid) + ")"
                                : "a client of uid " + std::to_string(credentials.uid);
    std::size_t open = 0;
    std::size_t ofShare = 0;
    for (const auto& connection : connections) {
      if (connection.isClosing) continue;
      ++open;
      if (connection.share == share) ++ofShare;
    }
    if (!isPrivilegedPeer && ofShare >= kMaxConnectionsPerUser) {
      logRepeated(credentials.uid, "connection limit",
                  "turning " + who + " away: it holds " + std::to_string(ofShare) + " connections");
      continue;
    }
    if (open >= kMaxConnections &&
        !((isPrivilegedPeer || service != nullptr) && evictForPrivileged())) {
      logRepeated(
          credentials.uid, "manager full",
          "turning " + who + " away: " + std::to_string(kMaxConnections) + " are connected");
      continue;
    }
    Connection& connection = connections.emplace_back();
    connection.fd = std::move(fd);
    connection.peerUid = credentials.uid;
    connection.peerPid = credentials.pid;
    connection.serial = nextConnectionSerial++;
    connection.share = share;
    connection.quietSince = Clock::now();
    noteActivity(connection);
  }
}

bool ServiceSupervisor::Impl::evictForPrivileged() {
  // Only users' shares give room: a service's connections are its own.
  std::map<std::string, std::size_t> counts;
  for (const auto& connection : connections) {
    if (!connection.isClosing && !isPrivileged(connection.peerUid) &&
        !connection.share.starts_with("service ")) {
      ++counts[connection.share];
    }
  }
  if (counts.empty()) return false;
  const std::string busiest =
      std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      })->first;
  // The oldest connection of the user that holds the most.
  for (auto& connection : connections) {
    if (connection.isClosing || connection.share != busiest) continue;
    logRepeated(connection.peerUid, "evicted",
                "closing a connection of uid " + std::to_string(connection.peerUid) +
                    " to make room for root or a service");
    close(connection);
    return true;
  }
  return false;
}

void ServiceSupervisor::Impl::send(Connection& connection, const wire::Message& message) {
  if (connection.output.empty()) connection.outputSince = Clock::now();
  connection.output += message.encode();
  writeOutput(connection);
}

void ServiceSupervisor::Impl::writeTo(Connection& connection) {
  writeOutput(connection);
  // Requests held back while the answer was pending.
  if (connection.output.empty() && !connection.input.empty()) handleInput(connection);
}

void ServiceSupervisor::Impl::writeOutput(Connection& connection) {
  while (!connection.output.empty()) {
    const ssize_t sent = ::send(connection.fd.get(), connection.output.data(),
                                connection.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) close(connection);
      return;
    }
    connection.output.erase(0, static_cast<std::size_t>(sent));
  }
  connection.quietSince = Clock::now();
}

std::size_t ServiceSupervisor::Impl::inputWanted(const Connection& c) {
  std::size_t frame = wire::announcedFrameBytes(c.input);
  if (frame > 4 + wire::kMaxFrameBytes) frame = 0;
  return std::max({kPrefixRead, frame, c.input.size()});
}

std::size_t ServiceSupervisor::Impl::roomFor(const Connection& c) const {
  const std::size_t wanted = inputWanted(c);
  if (c.input.size() >= wanted) return 0;
  if (!isPrivileged(c.peerUid) && wanted > c.chargedInput) {
    auto held = inputByShare.find(c.share);
    const std::size_t others = held == inputByShare.end() ? 0 : held->second - c.chargedInput;
    if (others + wanted > kMaxInputPerShare) return 0;
  }
  return wanted - c.input.size();
}

void ServiceSupervisor::Impl::fitInput(Connection& c) {
  const std::size_t wanted = inputWanted(c);
  if (c.input.capacity() != wanted) {
    // A fresh string reserves exactly; growing the old one would double its capacity.
    std::string fitted;
    fitted.reserve(wanted);
    fitted.append(c.input);
    c.input.swap(fitted);
  }
  if (isPrivileged(c.peerUid)) return;
  std::size_t& held = inputByShare[c.share];
  held = held - c.chargedInput + c.input.capacity();
  c.chargedInput = c.input.capacity();
}

void ServiceSupervisor::Impl::uncharge(Connection& c) {
  auto held = inputByShare.find(c.share);
  if (held == inputByShare.end()) return;
  held->second -= c.chargedInput;
  c.chargedInput = 0;
  if (held->second == 0) inputByShare.erase(held);
}

void ServiceSupervisor::Impl::readFrom(Connection& connection) {
  char buffer[65536];
  const std::size_t room = std::min(sizeof(buffer), roomFor(connection));
  if (room == 0) {
    // Polled for a hang-up only: a peer gone needs no answer.
    close(connection);
    return;
  }
  const ssize_t got = ::recv(connection.fd.get(), buffer, room, MSG_DONTWAIT);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
    close(connection);
    return;
  }
  if (got < 0) return;
  // Reserved once bytes came (a peer that only connects and closes costs nothing), and before
  // they are appended, so that appending never reallocates.
  fitInput(connection);
  connection.input.append(buffer, static_cast<std::size_t>(got));
  noteActivity(connection);
  handleInput(connection);
}

void ServiceSupervisor::Impl::handleInput(Connection& connection) {
  // One request at a time: a pending wait or shutdown, or an answer the client has not taken
  // yet, holds the rest back, so that a client that does not read cannot pile answers up here.
  std::size_t used = 0;
  while (!isHeld(connection) && !connection.isClosing && connection.output.empty()) {
    std::size_t frameBytes = 0;
    auto frame = wire::decodeFrame(std::string_view(connection.input).substr(used), frameBytes,
                                   wire::kMaxRequestFields);
    if (!frame) {
      logRepeated(connection.peerUid, "malformed frame",
                  "closing a connection of uid " + std::to_string(connection.peerUid) + ": " +
                      frame.status().message());
      send(connection, wire::answer(frame.status()));
      connection.isClosing = true;
      connection.input.clear();
      return;
    }
    if (!frame->has_value()) break;
    used += frameBytes;
    const wire::Message& request = **frame;
    const std::string op = request.getOr("op");
    connection.hasRequested = true;
    if (op != wire::kOpStatus && op != wire::kOpQueryConfig && op != wire::kOpList &&
        op != wire::kOpWait && !connection.hasAskedForChange) {
      connection.hasAskedForChange = true;
      noteActivity(connection);
    }
    if (op == wire::kOpWait) {
      if (auto reply = wait(connection, request)) send(connection, *reply);
    } else if (op == wire::kOpStop && request.getOr("wait") == "1") {
      if (auto reply = stopAndWait(connection, request)) send(connection, *reply);
    } else if (op == wire::kOpReportEvent || op == wire::kOpPublishMessages) {
      // Services stopping at the shutdown still report their stop.
      if (auto reply = relayEvent(connection, request)) send(connection, *reply);
    } else if (op == wire::kOpShutdown) {
      wire::Message reply = handle(connection, request);
      if (wire::statusOf(reply)) {
        connection.isWaitingForShutdown = true;
        beginShutdown("asked by uid " + std::to_string(connection.peerUid));
      } else {
        send(connection, reply);
      }
    } else {
      send(connection, handle(connection, request));
    }
  }
  connection.input.erase(0, used);
  // A large frame's room is given back once it is handled.
  if (connection.input.capacity() > inputWanted(connection)) fitInput(connection);
}

}  // namespace platform::services
