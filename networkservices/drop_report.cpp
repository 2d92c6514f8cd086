#include "networkservices/drop_report.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace brellix::network {

std::uint32_t socketDropCount(int descriptor) {
  std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
  socklen_t length = sizeof info;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_MEMINFO, info.data(), &length) != 0 ||
      length <= SK_MEMINFO_DROPS * sizeof(std::uint32_t)) {
    return 0;
  }
  return info[SK_MEMINFO_DROPS];
}

std::size_t discardQueued(int descriptor, std::size_t maxDatagrams) {
  std::size_t taken = 0;
  // Each try takes a datagram or reports an error; the bound holds either way.
  for (std::size_t tries = 0; tries < maxDatagrams; ++tries) {
    char byte;
    if (::recv(descriptor, &byte, sizeof byte, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
      ++taken;
      continue;
    }
    // EAGAIN: nothing is left. Another error is one an earlier send left on the socket (an
    // ICMP report); it takes no datagram with it, and the next try goes on.
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
  }
  return taken;
}

std::optional<std::string> DropReport::unreadAtClose(std::size_t unread) const {
  if (unread == 0) return std::nullopt;
  return "The UDP socket still held " + std::to_string(unread) + " " + datagrams_ +
         " when it closed: they were not read";
}

std::optional<std::string> DropReport::take(std::uint32_t dropped, bool isFinal) {
  // Unsigned: a counter that wrapped still gives the datagrams dropped since the last line.
  const std::uint32_t fresh = dropped - reported_;
  if (fresh == 0) return std::nullopt;
  if (!isDue(isFinal)) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  std::string line = "The UDP socket dropped " + std::to_string(fresh) + " " + datagrams_ +
                     ": its receive buffer was full";
  reported_ = dropped;
  lastLine_ = now;
  return line;
}

}  // namespace brellix::network
