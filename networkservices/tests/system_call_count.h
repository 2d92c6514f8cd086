#pragma once

#include <cstddef>

namespace brellix::network::testing {

// What the calling thread asked of the kernel while counting: sockets made, device look-ups
// (if_nametoindex, a socket and an ioctl of its own), ioctls, requests sent on netlink sockets,
// binds, and receive calls that brought datagrams. Counted by stand-ins for those calls in
// this test program (system_call_count.cpp), for the thread between begin and end only.
struct SystemCallCount {
  std::size_t sockets = 0;
  std::size_t deviceLookups = 0;
  std::size_t ioctls = 0;
  std::size_t netlinkRequests = 0;
  std::size_t binds = 0;
  std::size_t receiveCalls = 0;
};

// Counts the calling thread's calls from construction on; count() tells them so far.
class CountedSystemCalls {
 public:
  CountedSystemCalls();
  ~CountedSystemCalls();
  CountedSystemCalls(const CountedSystemCalls&) = delete;
  CountedSystemCalls& operator=(const CountedSystemCalls&) = delete;

  SystemCallCount count() const;
};

}  // namespace brellix::network::testing
