/*
 * Defines functions with the names of C library calls, so that calls from this program reach them
 * first, count while counting is on, and pass on to the next definition. CountedSystemCalls clears
 * the counters and turns counting on for its lifetime. The flag and the counters belong to the
 * thread, so calls made by other threads are forwarded without being counted here.
 */
#include "networkservices/tests/system_call_count.h"

#include <dlfcn.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdarg>

namespace brellix::network::testing {
namespace {

// CountedSystemCalls holds no state of its own. A second object on the same thread clears the
// first one's counts, and destroying either ends counting for both.
thread_local bool isCounting = false;
thread_local SystemCallCount counted;

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// A descriptor that is no socket makes getsockopt fail and counts as not netlink.
bool isNetlink(int fd) {
  int domain = 0;
  socklen_t length = sizeof domain;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_NETLINK;
}

}  // namespace

CountedSystemCalls::CountedSystemCalls() {
  counted = {};
  isCounting = true;
}

CountedSystemCalls::~CountedSystemCalls() { isCounting = false; }

SystemCallCount CountedSystemCalls::count() const { return counted; }

}  // namespace brellix::network::testing

using brellix::network::testing::counted;
using brellix::network::testing::isCounting;
using brellix::network::testing::isNetlink;
using brellix::network::testing::real;

// The stand-ins: each counts and hands the call on to the next definition (the sanitizer's or
// the C library's).
extern "C" int socket(int domain, int type, int protocol) {
  static const auto next = real<int (*)(int, int, int)>("socket");
  if (isCounting) ++counted.sockets;
  return next(domain, type, protocol);
}

extern "C" unsigned if_nametoindex(const char* name) {
  static const auto next = real<unsigned (*)(const char*)>("if_nametoindex");
  if (isCounting) ++counted.deviceLookups;
  return next(name);
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
  static const auto next = real<int (*)(int, unsigned long, void*)>("ioctl");
  va_list arguments;
  va_start(arguments, request);
  // ioctl is variadic, so its third argument is fetched as a pointer and forwarded whatever the
  // request is.
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (isCounting) ++counted.ioctls;
  return next(fd, request, argument);
}

extern "C" ssize_t sendto(int fd, const void* data, size_t size, int flags, const sockaddr* to,
                          socklen_t length) {
  static const auto next =
      real<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
  // Ordinary datagrams pass uncounted. The count goes up before the call, so a request that fails
  // is included.
  if (isCounting && isNetlink(fd)) ++counted.netlinkRequests;
  return next(fd, data, size, flags, to, length);
}

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  static const auto next = real<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
  if (isCounting && isNetlink(fd)) ++counted.netlinkRequests;
  return next(fd, message, flags);
}

extern "C" int bind(int fd, const sockaddr* address, socklen_t length) {
  static const auto next = real<int (*)(int, const sockaddr*, socklen_t)>("bind");
  if (isCounting) ++counted.binds;
  return next(fd, address, length);
}

extern "C" int recvmmsg(int fd, mmsghdr* messages, unsigned count, int flags, timespec* timeout) {
  static const auto next = real<int (*)(int, mmsghdr*, unsigned, int, timespec*)>("recvmmsg");
  const int received = next(fd, messages, count, flags, timeout);
  // One call counts once however many datagrams it brings. The socket is examined only after a
  // successful receive, so the errno of a failed one reaches the caller unchanged.
  if (isCounting && received > 0 && !isNetlink(fd)) ++counted.receiveCalls;
  return received;
}
