#pragma once

#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform::services {

// The service side of the readiness protocol: a service process tells the manager that started it
// (cvsvcd, or systemd with Type=notify) that it is ready, that it is stopping, or what it is doing,
// by datagrams of "KEY=VALUE" lines to the socket named in NOTIFY_SOCKET. The manager asks a
// service to stop with SIGTERM and sees it stopped when the process ends.
//
// Copyable; `notify` may be called from any thread.
class ReadinessNotifier {
 public:
  // The environment variable the manager sets.
  static constexpr std::string_view kEnvironmentVariable = "NOTIFY_SOCKET";

  // The notifier for the manager that started this process. Removes NOTIFY_SOCKET from the
  // environment so that the processes this one starts do not speak for it; call it before other
  // threads read the environment. Fails with 1063 when the process was not started by a manager.
  static Result<ReadinessNotifier> fromEnvironment();

  // Whether a manager started this process (NOTIFY_SOCKET set and not empty); leaves the
  // environment as it is, for the check a program makes before it starts as a service.
  static bool isOffered();

  // `address` is a socket path, or "@name" for a name in the abstract namespace.
  explicit ReadinessNotifier(std::string address) : address_(std::move(address)) {}

  // Sends one datagram of newline-separated fields, such as "READY=1\nSTATUS=Running".
  Status notify(std::string_view fields) const;

  Status ready(std::string_view statusText = {}) const;
  Status stopping(std::string_view statusText = {}) const;
  Status status(std::string_view statusText) const;

  const std::string& address() const { return address_; }

 private:
  std::string address_;
};

}  // namespace platform::services
