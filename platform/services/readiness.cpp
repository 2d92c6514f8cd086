/*
 * Tells the manager that started this process about its state, by datagrams to a Unix socket whose
 * address comes from the environment. fromEnvironment takes the address out of the environment
 * once and keeps it in the notifier; ready, stopping and status then build their fields with
 * withStatus and send them through notify.
 */
#include "platform/services/readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/services/unix_socket.h"

namespace platform::services {
namespace {

// Joins the status text to the fields on a line of its own: "READY=1" with "Listening" gives
// "READY=1\nSTATUS=Listening", and empty fields give the STATUS line alone.
std::string withStatus(std::string fields, std::string_view statusText) {
  if (!statusText.empty()) {
    if (!fields.empty()) fields += '\n';
    fields += "STATUS=";
    // A line break would start a field of the service's choosing.
    for (char c : statusText) fields += (c == '\n' || c == '\r') ? ' ' : c;
  }
  return fields;
}

}  // namespace

Result<ReadinessNotifier> ReadinessNotifier::fromEnvironment() {
  const std::string name(kEnvironmentVariable);
  if (!isOffered()) {
    return Status::error(win32::kFailedServiceControllerConnect,
                         "connect to the service manager: " + name +
                             " is not set, so this process was not started as a service");
  }
  // The value is copied into a string before unsetenv, which may invalidate the pointer getenv
  // returned. A second call in the same process finds nothing and fails with 1063.
  ReadinessNotifier notifier{std::string(std::getenv(name.c_str()))};
  ::unsetenv(name.c_str());
  return notifier;
}

bool ReadinessNotifier::isOffered() {
  const std::string name(kEnvironmentVariable);
  const char* value = std::getenv(name.c_str());
  return value != nullptr && *value != '\0';
}

// Each call parses the address and opens its own socket, so calls share nothing but the unchanging
// address.
Status ReadinessNotifier::notify(std::string_view fields) const {
  auto address = UnixAddress::parse(address_);
  if (!address) return address.status();
  FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return Status::fromErrno(errno, "socket for " + address_);
  ssize_t sent;
  // A signal may interrupt the send before anything has gone out, so it is repeated. A datagram
  // goes whole or not at all, which leaves no partial send to continue.
  do {
    sent = ::sendto(socket.get(), fields.data(), fields.size(), MSG_NOSIGNAL, address->sockaddr(),
                    address->length());
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Status::fromErrno(errno, "send to the service manager at " + address_);
  return Status::ok();
}

Status ReadinessNotifier::ready(std::string_view statusText) const {
  return notify(withStatus("READY=1", statusText));
}

Status ReadinessNotifier::stopping(std::string_view statusText) const {
  return notify(withStatus("STOPPING=1", statusText));
}

Status ReadinessNotifier::status(std::string_view statusText) const {
  return notify(withStatus("", statusText));
}

}  // namespace platform::services
