#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace platform::services {

// How to reach a monitored machine's service manager over SSH.
struct RemoteProbeOptions {
  std::string host;
  std::uint16_t port = 22;
  // The account to log in as; the key below is used when there is no password.
  std::string user;
  // The host keys accepted; a key that is missing or different refuses the connection.
  std::filesystem::path knownHostsFile;
  // Our own private key (mode 0600), used only when no password is given.
  std::filesystem::path identityFile;
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds commandTimeout = std::chrono::seconds(20);
  // The whole exchange (connect, login and every command) ends at this deadline or at a stop,
  // whichever comes first; the time-outs above still bound each step.
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// One SSH session to a monitored machine that runs this platform layer, asking two fixed
// commands: the state of a service ("cvsvc query NAME": 1-7, or 1060 when there is no such
// service) and whether a process of a name has a stopped thread ("ps -L -C NAME -o stat=").
// Names are limited to [A-Za-z0-9_.-], so nothing the caller passes is read by the remote shell.
//
// The account is always the one given: a host holding "@" (which would name another) is refused.
// A command whose output passes `kAnswerLimit` bytes, or that outlives its time, is signalled
// (TERM) and its channel closed; as OpenSSH refuses signals to root's sessions, each command
// also runs under "timeout" with the command time-out, so none keeps running on the machine.
//
// Errors: a refused, unreachable or silent host, a passed deadline or a stop give 1722; a failed
// login (its text names the account) or an unknown or changed host key gives 5; an answer past
// the bound gives 13; a "ps" that is missing or refuses the options gives 50 with the remote
// stderr; a host holding "@" gives 87. Not thread-safe: one thread uses a probe at a time.
class RemoteServiceProbe {
 public:
  // `password` is used for the login and not kept.
  static Result<std::unique_ptr<RemoteServiceProbe>> connect(const RemoteProbeOptions& options,
                                                             std::string_view password);
  ~RemoteServiceProbe();
  // Far above any answer of the two commands.
  static constexpr std::size_t kAnswerLimit = 64 * 1024;
  RemoteServiceProbe(const RemoteServiceProbe&) = delete;
  RemoteServiceProbe& operator=(const RemoteServiceProbe&) = delete;

  // The stop and deadline of a later check that takes up a kept session.
  void setLimits(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

  Result<std::uint32_t> queryServiceState(std::string_view service);
  Result<bool> isProcessSuspended(std::string_view process);

  // True for names that may go into a remote command.
  static bool isSafeName(std::string_view name);
  // The command a state query runs for `service` (a safe name): a state query, which starts no
  // service manager on the machine.
  static std::string stateCommand(std::string_view service);
  // `command` as it runs on the machine: under "timeout" with `timeout`, whole seconds.
  static std::string boundedCommand(const std::string& command, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  explicit RemoteServiceProbe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::services
