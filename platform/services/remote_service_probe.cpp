#include "platform/services/remote_service_probe.h"

#include <libssh/libssh.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file_io.h"
#include "platform/name_lookup.h"
#include "platform/wipe.h"

namespace platform::services {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kAccessDenied = win32::kAccessDenied;
constexpr std::uint32_t kUnavailable = win32::kRpcServerUnavailable;
constexpr std::uint32_t kNoSuchService = win32::kServiceDoesNotExist;
// How often a wait looks at the stop.
constexpr auto kStopSlice = std::chrono::milliseconds(200);
// The most the goodbye of a given-up command (signal and close) may take.
constexpr auto kCloseTime = std::chrono::seconds(1);

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)ssh_init(); });
}

// What a remote command printed and how it ended.
struct CommandOutput {
  std::string out;
  std::string err;
  int exitStatus = -1;
};

std::chrono::milliseconds until(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return std::chrono::milliseconds::max();
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// A stop during a blocking libssh call shuts the session's socket down, so the call fails at
// once. The descriptor stays open until the session is freed.
struct ShutDownSocket {
  int fd;
  void operator()() const noexcept { (void)::shutdown(fd, SHUT_RDWR); }
};

}  // namespace

struct RemoteServiceProbe::Impl {
  ~Impl() {
    if (session != nullptr) {
      if (ssh_is_connected(session) != 0) {
        (void)setStepTimeout(kCloseTime);
        ssh_disconnect(session);
      }
      ssh_free(session);
    }
    // Closed unless libssh closed it on an error path and the number went to another file.
    struct stat now {};
    if (socketFd >= 0 && ::fstat(socketFd, &now) == 0 && now.st_ino == socketInode &&
        now.st_dev == socketDevice) {
      ::close(socketFd);
    }
  }

  Status error(std::uint32_t code, const std::string& what) const {
    return Status::error(code, what + " " + host + ": " + ssh_get_error(session));
  }

  bool isStopped() const { return stop.stop_requested(); }

  // Why a wait ended early, or none.
  std::optional<Status> limitReached(const std::string& what) const {
    if (isStopped()) return Status::error(kUnavailable, what + " " + host + ": stopped");
    if (Clock::now() >= deadline) {
      return Status::error(kUnavailable, what + " " + host + ": the check's time is up");
    }
    return std::nullopt;
  }

  // The next blocking call waits at most `step`, and never past the deadline.
  std::chrono::milliseconds setStepTimeout(std::chrono::milliseconds step) const {
    const std::chrono::milliseconds wait =
        std::max(std::chrono::milliseconds(1), std::min(step, until(deadline)));
    const long seconds = static_cast<long>(wait.count() / 1000);
    const long micros = static_cast<long>((wait.count() % 1000) * 1000);
    (void)ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &seconds);
    (void)ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &micros);
    return wait;
  }

  // A blocking libssh call that waited its time-out for the server returns SSH_AGAIN and
  // leaves no error text; one cut short by a stop or the deadline says so.
  Status callError(int rc, const std::string& what) const {
    if (auto limit = limitReached(what)) return *limit;
    if (rc == SSH_AGAIN) {
      return Status::error(kUnavailable, what + " " + host + ": no answer within " +
                                             std::to_string(sessionTimeout.count()) + " ms");
    }
    return error(kUnavailable, what);
  }

  // A TCP connection of our own, so that a stop can end every later wait on it; each address of
  // the host in turn, each within the connect time-out and the deadline.
  Result<int> openSocket(std::uint16_t port) const {
    NameLookupRequest request;
    request.host = host;
    request.service = std::to_string(port);
    request.socketType = SOCK_STREAM;
    request.flags = AI_NUMERICSERV;
    // A silent name server holds the lookup no longer than the check's own deadline.
    const NameLookupResult found = lookUpName(request, deadline, stop);
    if (!found.ok()) {
      if (auto limit = limitReached("ssh_connect to")) return *limit;
      return Status::error(kUnavailable, "ssh_connect to " + host + ": " + found.error);
    }
    std::string why = "no address";
    for (const NameLookupAddress& at : found.addresses) {
      const int fd = ::socket(at.family, at.socketType | SOCK_NONBLOCK | SOCK_CLOEXEC, at.protocol);
      if (fd < 0) {
        why = std::strerror(errno);
        continue;
      }
      const auto giveUp = std::min(deadline, Clock::now() + sessionTimeout);
      int rc = ::connect(fd, at.address(), at.length);
      int failure = rc == 0 ? 0 : errno;
      while (failure == EINPROGRESS && !isStopped() && Clock::now() < giveUp) {
        pollfd pfd{fd, POLLOUT, 0};
        const auto wait = std::min<std::chrono::milliseconds>(kStopSlice, until(giveUp));
        rc = ::poll(&pfd, 1, static_cast<int>(wait.count()));
        if (rc < 0 && errno != EINTR) {
          failure = errno;
        } else if (rc > 0) {
          socklen_t size = sizeof(failure);
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
        }
      }
      if (failure == 0) return fd;
      ::close(fd);
      if (auto limit = limitReached("ssh_connect to")) return *limit;
      why = failure == EINPROGRESS
                ? "no connection within " + std::to_string(sessionTimeout.count()) + " ms"
                : std::string(std::strerror(failure));
    }
    return Status::error(kUnavailable, "ssh_connect to " + host + ": " + why);
  }

  std::stop_callback<ShutDownSocket> abortOnStop() const {
    return std::stop_callback<ShutDownSocket>(stop, ShutDownSocket{socketFd});
  }

  // Ends a command that is still running: it is signalled before its channel closes, since
  // the SSH server leaves a command without a terminal running when only the channel goes.
  void endCommand(ssh_channel channel, bool isRunning) const {
    (void)setStepTimeout(kCloseTime);
    if (isRunning && ssh_channel_is_open(channel) != 0) {
      (void)ssh_channel_request_send_signal(channel, "TERM");
    }
    ssh_channel_close(channel);
    ssh_channel_free(channel);
  }

  Result<CommandOutput> run(const std::string& command) {
    if (auto limit = limitReached("\"" + command + "\" on")) return *limit;
    const auto guard = abortOnStop();
    ssh_channel channel = ssh_channel_new(session);
    if (channel == nullptr) return error(kUnavailable, "ssh_channel_new");
    struct Closer {
      const Impl& impl;
      ssh_channel c;
      bool isRunning = false;
      ~Closer() { impl.endCommand(c, isRunning); }
    } closer{*this, channel};
    (void)setStepTimeout(sessionTimeout);
    if (const int rc = ssh_channel_open_session(channel); rc != SSH_OK) {
      return callError(rc, "ssh_channel_open_session");
    }
    const std::string bounded = RemoteServiceProbe::boundedCommand(command, commandTimeout);
    (void)setStepTimeout(sessionTimeout);
    if (const int rc = ssh_channel_request_exec(channel, bounded.c_str()); rc != SSH_OK) {
      return callError(rc, "ssh_channel_request_exec");
    }
    closer.isRunning = true;
    CommandOutput output;
    const auto commandDeadline = std::min(deadline, Clock::now() + commandTimeout);
    auto tooLong = [&] {
      return Status::error(win32::kInvalidData, "the answer of \"" + command + "\" on " + host +
                                                    " passed " + std::to_string(kAnswerLimit) +
                                                    " bytes and was not understood");
    };
    char buffer[4096];
    while (ssh_channel_is_eof(channel) == 0) {
      if (isStopped()) return *limitReached("\"" + command + "\" on");
      const auto left = until(commandDeadline);
      if (left.count() <= 0) {
        return Status::error(kUnavailable, "\"" + command + "\" on " + host + " timed out");
      }
      const auto slice = std::min<std::chrono::milliseconds>(left, kStopSlice);
      const int got = ssh_channel_read_timeout(channel, buffer, sizeof(buffer), 0,
                                               static_cast<int>(slice.count()));
      if (got == SSH_ERROR) return callError(got, "ssh_channel_read");
      if (got > 0) output.out.append(buffer, static_cast<std::size_t>(got));
      const int gotErr = ssh_channel_read_nonblocking(channel, buffer, sizeof(buffer), 1);
      if (gotErr > 0) output.err.append(buffer, static_cast<std::size_t>(gotErr));
      if (output.out.size() > kAnswerLimit || output.err.size() > kAnswerLimit) return tooLong();
    }
    for (int isStderr = 0; isStderr < 2; ++isStderr) {
      std::string& into = isStderr != 0 ? output.err : output.out;
      int got = 0;
      while ((got = ssh_channel_read_nonblocking(channel, buffer, sizeof(buffer), isStderr)) > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
        if (into.size() > kAnswerLimit) return tooLong();
      }
    }
    closer.isRunning = false;
    output.exitStatus = ssh_channel_get_exit_status(channel);
    return output;
  }

  ssh_session session = nullptr;
  std::string host;
  std::chrono::milliseconds commandTimeout{};
  std::chrono::milliseconds sessionTimeout{};
  std::stop_token stop;
  Clock::time_point deadline = Clock::time_point::max();
  int socketFd = -1;  // ours: libssh does not close a descriptor it was given
  ino_t socketInode = 0;
  dev_t socketDevice = 0;
};

RemoteServiceProbe::RemoteServiceProbe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RemoteServiceProbe::~RemoteServiceProbe() = default;

std::string RemoteServiceProbe::boundedCommand(const std::string& command,
                                               std::chrono::milliseconds timeout) {
  // The server refuses the signal to some sessions (those of root), so the command itself is
  // bounded by the time we wait for it as well.
  const auto seconds =
      std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(timeout).count());
  return "timeout -k 1 " + std::to_string(seconds) + " " + command;
}

std::string RemoteServiceProbe::stateCommand(std::string_view service) {
  return "cvsvc query " + std::string(service);
}

bool RemoteServiceProbe::isSafeName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '-') return false;
  for (char c : name) {
    const bool isAllowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!isAllowed) return false;
  }
  return true;
}

void RemoteServiceProbe::setLimits(std::stop_token stop,
                                   std::chrono::steady_clock::time_point deadline) {
  impl_->stop = std::move(stop);
  impl_->deadline = deadline;
}

Result<std::unique_ptr<RemoteServiceProbe>> RemoteServiceProbe::connect(
    const RemoteProbeOptions& options, std::string_view password) {
  initOnce();
  // libssh would take "name@host" as a login as "name", whatever account is given.
  if (options.host.empty() || options.host.find('@') != std::string::npos) {
    return Status::error(
        win32::kInvalidParameter,
        "the address \"" + options.host + "\" is not used: it names an account (\"@\") or nothing");
  }
  if (options.user.empty()) {
    return Status::error(win32::kInvalidParameter, "no account to log in to " + options.host);
  }
  auto impl = std::make_unique<Impl>();
  impl->host = options.host;
  impl->commandTimeout = options.commandTimeout;
  impl->sessionTimeout = options.connectTimeout;
  impl->stop = options.stop;
  impl->deadline = options.deadline;
  impl->session = ssh_new();
  if (impl->session == nullptr) return Status::error(kUnavailable, "ssh_new failed");
  ssh_session s = impl->session;
  const int port = options.port;
  const int noConfig = 0;
  const std::string knownHosts = options.knownHostsFile.string();
  // Only our own known-hosts file and key: no user configuration, agent or default keys.
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &noConfig) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOST, options.host.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, options.user.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, knownHosts.c_str()) != SSH_OK) {
    return impl->error(kUnavailable, "ssh_options_set for");
  }
  auto fd = impl->openSocket(options.port);
  if (!fd) return fd.status();
  // libssh leaves a descriptor it was given open: it is ours to close, after the session.
  impl->socketFd = *fd;
  struct stat made {};
  if (::fstat(*fd, &made) == 0) {
    impl->socketInode = made.st_ino;
    impl->socketDevice = made.st_dev;
  }
  if (ssh_options_set(s, SSH_OPTIONS_FD, &*fd) != SSH_OK) {
    return Status::error(kUnavailable, "ssh_options_set(SSH_OPTIONS_FD) for " + options.host);
  }
  const auto guard = impl->abortOnStop();
  (void)impl->setStepTimeout(options.connectTimeout);
  if (const int rc = ssh_connect(s); rc != SSH_OK) return impl->callError(rc, "ssh_connect to");
  const ssh_known_hosts_e known = ssh_session_is_known_server(s);
  if (known != SSH_KNOWN_HOSTS_OK) {
    const char* why = known == SSH_KNOWN_HOSTS_CHANGED ? "has changed"
                      : known == SSH_KNOWN_HOSTS_OTHER ? "is of another type than the known one"
                                                       : "is not known";
    return Status::error(kAccessDenied,
                         "the host key of " + options.host + " " + why + " (" + knownHosts + ")");
  }
  int auth = SSH_AUTH_ERROR;
  (void)impl->setStepTimeout(options.connectTimeout);
  if (!password.empty()) {
    std::string secret(password);
    auth = ssh_userauth_password(s, nullptr, secret.c_str());
    platform::wipeChars(secret.data(), secret.size(), '\0');
  } else {
    // Read from one descriptor that follows no link, not handed to libssh by name.
    auto text = readFileNoFollow(options.identityFile);
    ssh_key key = nullptr;
    const bool isRead = text && ssh_pki_import_privkey_base64(text->c_str(), nullptr, nullptr,
                                                              nullptr, &key) == SSH_OK;
    if (text) platform::wipeChars(text->data(), text->size(), '\0');
    if (!isRead) {
      return Status::error(kAccessDenied, "cannot read the key " + options.identityFile.string());
    }
    auth = ssh_userauth_publickey(s, nullptr, key);
    ssh_key_free(key);
  }
  if (auth != SSH_AUTH_SUCCESS) {
    if (auto limit = impl->limitReached("login to")) return *limit;
    return Status::error(kAccessDenied, "login refused by " + options.host + " for the account \"" +
                                            options.user + "\": " + ssh_get_error(s));
  }
  return std::unique_ptr<RemoteServiceProbe>(new RemoteServiceProbe(std::move(impl)));
}

Result<std::uint32_t> RemoteServiceProbe::queryServiceState(std::string_view service) {
  if (!isSafeName(service)) {
    return Status::error(win32::kInvalidParameter,
                         "not a service name: \"" + std::string(service) + "\"");
  }
  auto output = impl_->run(stateCommand(service));
  if (!output) return output.status();
  if (output->exitStatus == 0) {
    const std::size_t at = output->out.find("State: ");
    if (at != std::string::npos) {
      const unsigned long state = std::strtoul(output->out.c_str() + at + 7, nullptr, 10);
      if (state >= 1 && state <= 7) return static_cast<std::uint32_t>(state);
    }
    return Status::error(kUnavailable, "no state in the answer of " + impl_->host);
  }
  // "cvsvc: <why> (code N)"; "(error N)" from the cvsvc of an older installation.
  std::size_t at = output->err.rfind("(code ");
  if (at != std::string::npos) {
    at += 6;
  } else if (at = output->err.rfind("(error "); at != std::string::npos) {
    at += 7;
  }
  if (at != std::string::npos) {
    const unsigned long code = std::strtoul(output->err.c_str() + at, nullptr, 10);
    if (code == kNoSuchService) return static_cast<std::uint32_t>(kNoSuchService);
    if (code != 0) {
      return Status::error(static_cast<std::uint32_t>(code),
                           impl_->host + ": " + output->err.substr(0, output->err.find('\n')));
    }
  }
  return Status::error(kUnavailable, "cvsvc query on " + impl_->host + " failed (exit " +
                                         std::to_string(output->exitStatus) + ")");
}

Result<bool> RemoteServiceProbe::isProcessSuspended(std::string_view process) {
  if (!isSafeName(process)) {
    return Status::error(win32::kInvalidParameter,
                         "not a process name: \"" + std::string(process) + "\"");
  }
  const std::string command = "ps -L -C " + std::string(process) + " -o stat=";
  auto output = impl_->run(command);
  if (!output) return output.status();
  // ps exits with 1 and says nothing when no process matches: nothing is suspended then. Any
  // other end (no ps at all, options it refuses) is no answer.
  if (output->exitStatus == 1 && output->out.empty() && output->err.empty()) return false;
  if (output->exitStatus != 0) {
    const std::string why = output->err.substr(0, output->err.find('\n'));
    return Status::error(win32::kNotSupported, "\"" + command + "\" on " + impl_->host +
                                                   " failed (exit " +
                                                   std::to_string(output->exitStatus) + ")" +
                                                   (why.empty() ? "" : ": " + why));
  }
  std::size_t begin = 0;
  const std::string& text = output->out;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::size_t first = text.find_first_not_of(' ', begin);
    if (first < end && text[first] == 'T') return true;
    begin = end + 1;
  }
  return false;
}

}  // namespace platform::services
