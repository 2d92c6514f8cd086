/*
 * Holds a Unix domain socket address that can be had only through a check of its text, so that
 * callers handle a bad address before any socket call.
 */
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_descriptor.h"
#include "platform/status.h"

namespace platform::services {

using platform::FileDescriptor;

// An AF_UNIX address: a path, or "@name" in the abstract namespace.
class UnixAddress {
 public:
  static Result<UnixAddress> parse(std::string_view text);
  static Result<UnixAddress> forPath(const std::filesystem::path& path) {
    return parse(path.string());
  }

  const struct sockaddr* sockaddr() const {
    return reinterpret_cast<const struct sockaddr*>(&address_);
  }
  // Pass this, not the structure's size: trailing zero bytes would become part of an abstract
  // name.
  socklen_t length() const { return length_; }

 private:
  struct sockaddr_un address_ {};
  socklen_t length_ = 0;
};

}  // namespace platform::services
