#include "platform/services/remote_service_probe.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/wipe.h"

namespace platform::services {

namespace {

constexpr std::uint32_t kAccessDenied = win32::kAccessDenied;
constexpr std::uint32_t kUnavailable = win32::kRpcServerUnavailable;
constexpr std::uint32_t kNoSuchService = win32::kServiceDoesNotExist;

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

}  // namespace

struct RemoteServiceProbe::Impl {
  ~Impl() {
    if (session != nullptr) {
      if (ssh_is_connected(session) != 0) ssh_disconnect(session);
      ssh_free(session);
    }
  }

  Status error(std::uint32_t code, const std::string& what) const {
    return Status::error(code, what + " " + host + ": " + ssh_get_error(session));
  }

  // A blocking libssh call that waited its session time-out for the server returns SSH_AGAIN
  // and leaves no error text.
  Status callError(int rc, const std::string& what) const {
    if (rc == SSH_AGAIN) {
      return Status::error(kUnavailable, what + " " + host + ": no answer within " +
                                             std::to_string(sessionTimeout.count()) + " ms");
    }
    return error(kUnavailable, what);
  }

  Result<CommandOutput> run(const std::string& command) {
    ssh_channel channel = ssh_channel_new(session);
    if (channel == nullptr) return error(kUnavailable, "ssh_channel_new");
    struct Closer {
      ssh_channel c;
      ~Closer() {
        ssh_channel_close(c);
        ssh_channel_free(c);
      }
    } closer{channel};
    if (const int rc = ssh_channel_open_session(channel); rc != SSH_OK) {
      return callError(rc, "ssh_channel_open_session");
    }
    if (const int rc = ssh_channel_request_exec(channel, command.c_str()); rc != SSH_OK) {
      return callError(rc, "ssh_channel_request_exec");
    }
    CommandOutput output;
    const auto deadline = std::chrono::steady_clock::now() + commandTimeout;
    char buffer[4096];
    while (ssh_channel_is_eof(channel) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Status::error(kUnavailable, "\"" + command + "\" on " + host + " timed out");
      }
      const int got =
          ssh_channel_read_timeout(channel, buffer, sizeof(buffer), 0,
                                   static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (got == SSH_ERROR) return error(kUnavailable, "ssh_channel_read");
      if (got > 0) output.out.append(buffer, static_cast<std::size_t>(got));
      const int gotErr = ssh_channel_read_nonblocking(channel, buffer, sizeof(buffer), 1);
      if (gotErr > 0) output.err.append(buffer, static_cast<std::size_t>(gotErr));
    }
    for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
      int got = 0;
      while ((got = ssh_channel_read_nonblocking(channel, buffer, sizeof(buffer), is_stderr)) > 0) {
        (is_stderr != 0 ? output.err : output.out).append(buffer, static_cast<std::size_t>(got));
      }
    }
    output.exitStatus = ssh_channel_get_exit_status(channel);
    return output;
  }

  ssh_session session = nullptr;
  std::string host;
  std::chrono::milliseconds commandTimeout{};
  std::chrono::milliseconds sessionTimeout{};
};

RemoteServiceProbe::RemoteServiceProbe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RemoteServiceProbe::~RemoteServiceProbe() = default;

bool RemoteServiceProbe::isSafeName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '-') return false;
  for (char c : name) {
    const bool isAllowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!isAllowed) return false;
  }
  return true;
}

Result<std::unique_ptr<RemoteServiceProbe>> RemoteServiceProbe::connect(
    const RemoteProbeOptions& options, std::string_view password) {
  initOnce();
  auto impl = std::make_unique<Impl>();
  impl->host = options.host;
  impl->commandTimeout = options.commandTimeout;
  impl->sessionTimeout = options.connectTimeout;
  impl->session = ssh_new();
  if (impl->session == nullptr) return Status::error(kUnavailable, "ssh_new failed");
  ssh_session s = impl->session;
  const int port = options.port;
  const long seconds = static_cast<long>(options.connectTimeout.count() / 1000);
  const long micros = static_cast<long>((options.connectTimeout.count() % 1000) * 1000);
  const int noConfig = 0;
  const std::string knownHosts = options.knownHostsFile.string();
  // Only our own known-hosts file and key: no user configuration, agent or default keys.
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &noConfig) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOST, options.host.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      (!options.user.empty() &&
       ssh_options_set(s, SSH_OPTIONS_USER, options.user.c_str()) != SSH_OK) ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &seconds) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &micros) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, knownHosts.c_str()) != SSH_OK) {
    return impl->error(kUnavailable, "ssh_options_set for");
  }
  if (ssh_connect(s) != SSH_OK) return impl->error(kUnavailable, "ssh_connect to");
  const ssh_known_hosts_e known = ssh_session_is_known_server(s);
  if (known != SSH_KNOWN_HOSTS_OK) {
    const char* why = known == SSH_KNOWN_HOSTS_CHANGED ? "has changed"
                      : known == SSH_KNOWN_HOSTS_OTHER ? "is of another type than the known one"
                                                       : "is not known";
    return Status::error(kAccessDenied,
                         "the host key of " + options.host + " " + why + " (" + knownHosts + ")");
  }
  int auth = SSH_AUTH_ERROR;
  if (!password.empty()) {
    std::string secret(password);
    auth = ssh_userauth_password(s, nullptr, secret.c_str());
    platform::wipeChars(secret.data(), secret.size(), '\0');
  } else {
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_file(options.identityFile.c_str(), nullptr, nullptr, nullptr,
                                    &key) != SSH_OK) {
      return Status::error(kAccessDenied, "cannot read the key " + options.identityFile.string());
    }
    auth = ssh_userauth_publickey(s, nullptr, key);
    ssh_key_free(key);
  }
  if (auth != SSH_AUTH_SUCCESS) {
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
  auto output = impl_->run("cvsvc query " + std::string(service));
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
