#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "platform/services/supervisor_impl.h"

namespace platform::services {
namespace {

using Clock = std::chrono::steady_clock;
using Connection = ServiceSupervisor::Impl::Connection;
using std::chrono::milliseconds;

// What the relay may still write when the manager ends, once its services have stopped.
constexpr milliseconds kRelayDrainBudget = std::chrono::seconds(5);
// How long the manager's last answers may wait on clients, in all: a client that does not read
// (or a child of a service that holds its socket) must not hold the manager's end.
constexpr milliseconds kEndWriteBudget = std::chrono::seconds(2);

}  // namespace

Status ServiceSupervisor::Impl::finishServing() {
  // Let go of the socket and the lock before answering: a caller that starts a new manager as
  // soon as it has the answer must reach that one, not this one as it ends.
  if (listener) {
    (void)::unlink(paths.socket.c_str());
    listener.reset();
  }
  lockFile.reset();
  // Its services have ended: their cgroups and its own go before a caller hears of its end.
  for (auto& [key, runtime] : runtimes) runtime.group.reset();
  tracker.reset();
  // What services sent as they stopped goes in before their callers hear that all have ended.
  std::uint64_t lost = relay->finish(kRelayDrainBudget);
  // The relay's senders get most of the budget; the callers of a shutdown, who read at once,
  // the rest.
  const auto writesStart = Clock::now();
  lost += endRelay(writesStart + kEndWriteBudget * 3 / 4);
  Status ended = Status::ok();
  if (lost > 0) {
    ended = Status::error(win32::kWriteFault,
                          "the service manager ended with " + std::to_string(lost) +
                              " relayed records (event records or message tables) that the "
                              "event log did not take and no sender kept; they are lost");
    logLine(ended.message());
  }
  // A service that did not end cleanly fails the shutdown too, with its own code.
  if (Status services = shutdownEnds(); !services) {
    ended = ended ? Status::error(services.code(),
                                  "the service manager has ended, but " + services.message())
                  : Status::error(ended.code(), ended.message() + "; " + services.message());
  }
  log->flush();

  // Answer the callers that asked us to end only now, so that they know every service has ended.
  for (auto& connection : connections) {
    if (connection.isWaitingForShutdown && !connection.isClosing) {
      send(connection, wire::answer(ended));
    }
  }
  if (const auto late = flushUntil(writesStart + kEndWriteBudget); !late.empty()) {
    logLine("could not answer " + std::to_string(late.size()) +
            " callers of the shutdown: they took no answer within " +
            std::to_string(kEndWriteBudget.count()) + " ms");
  }
  logLine(ended ? "ended" : "ended with a failure");
  return ended;
}

Status ServiceSupervisor::Impl::shutdownEnds() const {
  std::uint32_t code = 0;
  std::size_t count = 0;
  std::string text;
  for (const auto& [key, runtime] : runtimes) {
    if (!runtime.isEndedByShutdown || isCleanEnd(runtime.status)) continue;
    // Its own end was clean, but not all it left could be ended.
    if (code == 0) code = uncleanEndCode(runtime.status);
    ++count;
    text += (count > 1 ? "; \"" : "\"") + runtime.name + "\": " + endText(runtime.status) +
            ", what it wrote is in " + (paths.output / ManagerPaths::outputFileName(key)).string();
  }
  if (count == 0) return Status::ok();
  return Status::error(code, std::to_string(count) + (count == 1 ? " service" : " services") +
                                 " it stopped did not end cleanly: " + text);
}

std::uint64_t ServiceSupervisor::Impl::endRelay(Clock::time_point deadline) {
  std::uint64_t lost = 0;
  std::map<const Connection*, std::uint64_t> refusedTo;
  for (auto& answer : relay->takeAnswers()) {
    Connection* sender = relaySender(answer.ticket);
    // A record its sender keeps in a file of its own is written at the sender's next start.
    const bool isLostUnheard = answer.refused && !RelayWriter::isKeptBySender(*answer.refused);
    if (sender == nullptr) {
      if (!isLostUnheard) continue;
      ++lost;
      logLine(
          "could not return a relayed record that the event log did not take to its sender: "
          "its sender has gone");
      continue;
    }
    if (sender->output.empty()) sender->outputSince = Clock::now();
    sender->output += answer.reply.encode();
    refusedTo[sender] += isLostUnheard ? 1 : 0;
  }
  std::size_t lateSenders = 0;
  std::uint64_t undelivered = 0;
  for (const Connection* connection : flushUntil(deadline)) {
    auto refused = refusedTo.find(connection);
    if (refused == refusedTo.end()) continue;
    ++lateSenders;
    undelivered += refused->second;
  }
  if (lateSenders > 0) {
    logLine("could not write the last answers of " + std::to_string(lateSenders) +
            " clients of the relay within " + std::to_string(kEndWriteBudget.count()) +
            " ms (the end's budget): they took none; " + std::to_string(undelivered) +
            " of the answers returned records that the event log did not take and their "
            "senders kept in no file");
  }
  return lost + undelivered;
}

std::vector<Connection*> ServiceSupervisor::Impl::flushUntil(Clock::time_point deadline) {
  std::vector<Connection*> pending;
  std::vector<Connection*> late;
  for (auto& connection : connections) {
    if (!connection.output.empty() && !connection.isClosing) pending.push_back(&connection);
  }
  std::vector<struct pollfd> fds;
  for (;;) {
    std::erase_if(pending, [&](Connection* c) {
      writeOutput(*c);
      // A peer that has gone took nothing more.
      if (c->isClosing) late.push_back(c);
      return c->output.empty();
    });
    const auto now = Clock::now();
    if (pending.empty() || now >= deadline) break;
    fds.clear();
    for (Connection* c : pending) fds.push_back({c->fd.get(), POLLOUT, 0});
    const auto left = std::chrono::ceil<milliseconds>(deadline - now);
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
      break;
    }
  }
  for (Connection* c : pending) {
    close(*c);
    late.push_back(c);
  }
  return late;
}

}  // namespace platform::services
