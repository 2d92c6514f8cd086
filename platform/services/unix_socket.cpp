/*
 * Checks the text of a local socket address and builds the sockaddr_un and length the kernel
 * expects.
 */
#include "platform/services/unix_socket.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace platform::services {

Result<UnixAddress> UnixAddress::parse(std::string_view text) {
  UnixAddress address;
  address.address_.sun_family = AF_UNIX;
  const bool isAbstract = !text.empty() && text.front() == '@';
  if (text.empty() || (!isAbstract && text.front() != '/')) {
    return Status::error(win32::kBadPathname,
                         "socket address \"" + std::string(text) +
                             "\" is neither an absolute path nor an abstract name");
  }
  // One byte stays free for the terminating null that the length of a path counts.
  if (text.size() >= sizeof(address.address_.sun_path)) {
    return Status::error(win32::kFilenameExcedRange,
                         "socket address \"" + std::string(text) + "\" is longer than " +
                             std::to_string(sizeof(address.address_.sun_path) - 1) + " bytes");
  }
  std::memcpy(address.address_.sun_path, text.data(), text.size());
  if (isAbstract) {
    address.address_.sun_path[0] = '\0';
    // An abstract name is exactly the bytes its length covers, so no null is counted: "@ab" adds
    // 3.
    address.length_ = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + text.size());
  } else {
    // The null counted here comes from the zero-initialized address_: "/ab" adds 4.
    address.length_ =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + text.size() + 1);
  }
  return address;
}

}  // namespace platform::services
