#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace brellix::network {

// The datagrams the kernel dropped on a socket because its receive buffer was full: the socket's
// own drop counter, read without a datagram (SO_MEMINFO). 0 when the descriptor is not a socket.
std::uint32_t socketDropCount(int descriptor);

// Reads and throws away, without waiting, what the datagram socket `descriptor` still holds, at
// most `maxDatagrams`; returns how many it took. A close would drop them unseen.
std::size_t discardQueued(int descriptor, std::size_t maxDatagrams);

// Turns a socket's drop counter into log lines: the datagrams dropped since the last line, at
// most one line an interval, so a flood that lasts gives one line a second rather than one a
// datagram. The owner calls restart when it opens a socket: the new socket counts from 0.
//
// Threads: used by the one thread that reads the socket.
class DropReport {
 public:
  static constexpr std::chrono::seconds kInterval{1};

  // `datagrams` names what the socket receives in the line ("syslog datagrams").
  explicit DropReport(std::string datagrams) : datagrams_(std::move(datagrams)) {}

  // The line to log for the socket's counter `dropped`, when it rose since the last line and the
  // interval has passed since then, or at once when `isFinal` (the socket closes); else nothing.
  // The kernel's counter is 32 bits wide and wraps.
  std::optional<std::string> take(std::uint32_t dropped, bool isFinal = false);
  // Whether take could give a line now: callers read the counter (a system call) only then, not
  // on every pass of their receive loop.
  bool isDue(bool isFinal) const {
    return isFinal || std::chrono::steady_clock::now() - lastLine_ >= kInterval;
  }
  // The line for `unread` datagrams the socket still held when it closed; nothing when none.
  std::optional<std::string> unreadAtClose(std::size_t unread) const;
  // A new socket: its counter starts from 0.
  void restart() { reported_ = 0; }

 private:
  const std::string datagrams_;
  std::uint32_t reported_ = 0;
  std::chrono::steady_clock::time_point lastLine_{};
};

}  // namespace brellix::network
