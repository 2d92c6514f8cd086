/*
 * Checks a user name and password with PAM and, for a service logon, also against the rights
 * store. logonUser first refuses an empty user and a foreign domain, then starts a PAM transaction
 * under the logon type's service name, authenticates, and asks whether the account may be used.
 * The password reaches PAM through the converse callback, and the latest PAM result is kept in the
 * session object for closing the transaction. PAM results are turned into Win32 codes, with the
 * failing step named in the message.
 */
#include "platform/accounts/logon.h"

#include <security/pam_appl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/accounts/account_rights.h"
#include "platform/text_case.h"
#include "platform/wipe.h"

namespace platform::accounts {
namespace {

// Overwrites and frees a reply string handed to us or made by us.
void wipeAndFree(char* text) {
  if (text == nullptr) return;
  // The length has to be taken while the text is still intact, and the wipe done before free gives
  // the memory back.
  platform::wipeChars(text, std::strlen(text), '\0');
  std::free(text);
}

// Answers every prompt with the password; informational messages need no answer.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || responses == nullptr) return PAM_CONV_ERR;
  const auto* password = static_cast<const std::string*>(data);
  // On success PAM takes over the array and its strings and releases them with free(), so they
  // come from calloc and strdup, not new. calloc also leaves resp null for the messages that get
  // no reply.
  auto* replies = static_cast<pam_response*>(
      std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    if (style != PAM_PROMPT_ECHO_OFF && style != PAM_PROMPT_ECHO_ON) continue;
    replies[i].resp = ::strdup(password->c_str());
    if (replies[i].resp == nullptr) {
      // On failure PAM is given no array, so the copies made so far are released here. Entries
      // skipped as informational are null, which wipeAndFree accepts.
      for (int j = 0; j < i; ++j) wipeAndFree(replies[j].resp);
      std::free(replies);
      return PAM_BUF_ERR;
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

std::string logonTypeText(LogonType type) {
  switch (type) {
    case LogonType::Service:
      return "service";
    case LogonType::Interactive:
      return "interactive";
    case LogonType::Network:
      return "network";
  }
  return "unknown";
}

// PAM_PERM_DENIED is read by stage: during authentication it is a failed logon, during account
// management a logon type not granted. Codes not listed become kLogonFailure, so an unforeseen PAM
// result still refuses the logon.
std::uint32_t win32FromPam(int rc, bool inAccountCheck) {
  switch (rc) {
    case PAM_PERM_DENIED:
      return inAccountCheck ? win32::kLogonTypeNotGranted : win32::kLogonFailure;
    case PAM_MAXTRIES:
      return win32::kAccountDisabled;
    case PAM_ACCT_EXPIRED:
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_EXPIRED:
      return win32::kAccountExpired;
    default:
      return win32::kLogonFailure;
  }
}

// Ends the PAM transaction on every path.
class PamSession {
 public:
  PamSession() = default;
  ~PamSession() {
    // pam_end passes the last result on to the modules' cleanup functions, which is why the PAM
    // calls in logonUser go through remember(). The handle is null when no transaction was
    // started.
    if (handle_ != nullptr) ::pam_end(handle_, lastResult_);
  }
  PamSession(const PamSession&) = delete;
  PamSession& operator=(const PamSession&) = delete;

  pam_handle_t** out() { return &handle_; }
  pam_handle_t* get() const { return handle_; }
  int remember(int rc) { return lastResult_ = rc; }

 private:
  pam_handle_t* handle_ = nullptr;
  int lastResult_ = PAM_SUCCESS;
};

}  // namespace

std::string pamServiceName(LogonType type) { return "corvane-logon-" + logonTypeText(type); }

std::filesystem::path pamConfigFolder(const std::filesystem::path& root) {
  const std::filesystem::path folder = root / "pam.d";
  struct stat info {};
  // The empty path makes logonUser pass a null folder to PAM, which then uses the system's
  // configuration.
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  // A folder someone else may write would let that someone decide who logs on.
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) return {};
  // Mode 0755 passes, while 0775 is refused for its group write bit.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return {};
  return folder;
}

bool isLocalDomain(std::string_view domain) {
  if (domain.empty() || domain == ".") return true;
  char host[HOST_NAME_MAX + 1] = {};
  // Without a host name only the empty domain and "." count as local.
  if (::gethostname(host, sizeof(host) - 1) != 0) return false;
  std::string_view full(host);
  // For the host "box.lan" both "box.lan" and "box" are accepted. Without a dot, find gives npos
  // and the short name equals the full one.
  std::string_view shortName = full.substr(0, full.find('.'));
  return equalsIgnoringCase(full, domain) || equalsIgnoringCase(shortName, domain);
}

Status logonUser(std::string_view domain, std::string_view user, const std::string& password,
                 LogonType type, const std::filesystem::path& root) {
  const std::string account = std::string(domain) + "\\" + std::string(user);
  const std::string service = pamServiceName(type);
  const std::string context = "log on as \"" + account + "\" (" + logonTypeText(type) +
                              " logon, PAM service \"" + service + "\")";
  if (user.empty()) return Status::error(win32::kInvalidParameter, context + ": no user name");
  if (!isLocalDomain(domain)) {
    return Status::error(win32::kLogonFailure,
                         context + ": the domain \"" + std::string(domain) +
                             "\" is not this machine; only local accounts can log on");
  }
  const std::filesystem::path confdir = pamConfigFolder(root);
  // The password string outlives the session; PAM only sees copies made in `converse`.
  pam_conv conversation{&converse, const_cast<std::string*>(&password)};
  // Declared after the conversation and before the PAM start call, so that pam_end runs at each
  // return below while the conversation data still exists.
  PamSession session;
  const std::string userName(user);
  int rc = session.remember(::pam_start_confdir(service.c_str(), userName.c_str(), &conversation,
                                                confdir.empty() ? nullptr : confdir.c_str(),
                                                session.out()));
  if (rc != PAM_SUCCESS) {
    return Status::error(win32::kLogonFailure,
                         context + ": pam_start: " + ::pam_strerror(session.get(), rc));
  }
  rc = session.remember(::pam_authenticate(session.get(), PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK));
  if (rc != PAM_SUCCESS) {
    return Status::error(win32FromPam(rc, false),
                         context + ": pam_authenticate: " + ::pam_strerror(session.get(), rc));
  }
  // A correct password is not enough: this step can still refuse an account that has expired or is
  // barred.
  rc = session.remember(::pam_acct_mgmt(session.get(), PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK));
  if (rc != PAM_SUCCESS) {
    return Status::error(win32FromPam(rc, true),
                         context + ": pam_acct_mgmt: " + ::pam_strerror(session.get(), rc));
  }
  // Only a service logon goes on to the rights store; the other types are decided by PAM alone.
  if (type != LogonType::Service) return Status::ok();

  auto id = lookupAccount(account);
  if (!id) return Status::error(win32::kLogonFailure, context + ": " + id.status().message());
  auto granted = AccountRights(root / "registry").has(*id, kServiceLogonRight);
  // A store that cannot be read refuses the logon with the store's own code, so it can be told
  // from a right that was not granted.
  if (!granted)
    return Status::error(granted.status().code(), context + ": " + granted.status().message());
  if (!*granted) {
    return Status::error(win32::kLogonTypeNotGranted,
                         context +
                             ": the account has not been granted the right to log on as a "
                             "service (" +
                             std::string(kServiceLogonRight) + ")");
  }
  return Status::ok();
}

}  // namespace platform::accounts
