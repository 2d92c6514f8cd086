/*
 * Finds out whether this machine's audit rules record program starts and log-ons. isAuditEnabled
 * asks readAuditPolicy, which tries the rules loaded in the kernel over a netlink socket and falls
 * back to parsing the rules file. Both routes judge one rule at a time and or the verdicts into a
 * single AuditPolicy, so one matching rule is enough and a later rule cannot take it back. A
 * kernel answer that breaks off is dropped whole, never mixed with the file, so the two tracking
 * flags and the enabled flag share one source.
 */
#include "tools/selfsupportutility/audit_policy.h"

#include <libaudit.h>
#include <linux/audit.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

namespace selfsupport {
namespace {

using platform::Result;
using platform::Status;

// The limit for each single reply, not for the whole exchange: a long rule list may take longer in
// total as long as every reply arrives within it.
constexpr int kReplyTimeoutMs = 5000;

// The files whose watches show that log-ons are recorded ("/var/run" is "/run" here).
bool isLogonFile(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path == "/var/log/lastlog" || path == "/var/run/faillock" || path == "/run/faillock";
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    // When no separator is left, `end` is npos and the oversized count is cut at the end of the
    // text. Empty pieces are kept: "a,,b" gives three parts and an empty text gives one empty
    // part.
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// One "-a"/"-A" rule of a rules file.
struct RuleLine {
  // The flags gather over the whole line and are judged only at its end, so "-S execve -a
  // always,exit" counts the same as the usual order.
  bool isExitAlways = false;
  bool coversExecve = false;
  bool watchesLogons = false;
  bool watchesFiles = false;  // a path, folder or permission field: only those files count
};

// The list and action of "-a exit,always" (in either order).
bool isExitAlways(std::string_view listAndAction) {
  const auto parts = split(listAndAction, ',');
  return parts.size() == 2 && ((parts[0] == "exit" && parts[1] == "always") ||
                               (parts[0] == "always" && parts[1] == "exit"));
}

// ---- the kernel's rules ----------------------------------------------------------------------

// An audit netlink socket, closed on destruction.
class AuditSocket {
 public:
  AuditSocket() : fd_(audit_open()) {}
  ~AuditSocket() {
    if (fd_ >= 0) audit_close(fd_);
  }
  // A copy would close the same descriptor a second time.
  AuditSocket(const AuditSocket&) = delete;
  AuditSocket& operator=(const AuditSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits for the next reply; false when none comes in time or it cannot be read.
bool nextReply(int fd, audit_reply& reply) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, kReplyTimeoutMs) <= 0) return false;
  return audit_get_reply(fd, &reply, GET_REPLY_NONBLOCKING, 0) > 0;
}

bool isStringField(std::uint32_t field) {
  switch (field) {
    case AUDIT_SUBJ_USER:
    case AUDIT_SUBJ_ROLE:
    case AUDIT_SUBJ_TYPE:
    case AUDIT_SUBJ_SEN:
    case AUDIT_SUBJ_CLR:
    case AUDIT_OBJ_USER:
    case AUDIT_OBJ_ROLE:
    case AUDIT_OBJ_TYPE:
    case AUDIT_OBJ_LEV_LOW:
    case AUDIT_OBJ_LEV_HIGH:
    case AUDIT_WATCH:
    case AUDIT_DIR:
    case AUDIT_FILTERKEY:
    case AUDIT_EXE:
      return true;
    default:
      return false;
  }
}

// The policy from the kernel, or nothing when this process may not ask it.
std::optional<AuditPolicy> readKernelPolicy() {
  // The status is asked for and read before the rules are requested, because both answers arrive
  // on this one socket. Every early return closes it through the destructor.
  AuditSocket socket;
  if (socket.fd() < 0) return std::nullopt;
  if (audit_request_status(socket.fd()) < 0) return std::nullopt;
  AuditPolicy policy;
  policy.origin = "kernel";
  audit_reply reply{};
  bool hasStatus = false;
  while (!hasStatus && nextReply(socket.fd(), reply)) {
    // An error message with number 0 is an acknowledgement, so it is passed over and the wait goes
    // on; any other number is a refusal and sends the caller to the rules file.
    if (reply.type == NLMSG_ERROR && reply.error != nullptr && reply.error->error != 0) {
      return std::nullopt;
    }
    if (reply.type == AUDIT_GET && reply.status != nullptr) {
      policy.isEnabled = reply.status->enabled != 0;
      hasStatus = true;
    }
  }
  if (!hasStatus) return std::nullopt;
  if (audit_request_rules_list_data(socket.fd()) < 0) return std::nullopt;
  while (nextReply(socket.fd(), reply)) {
    if (reply.type == NLMSG_DONE) return policy;
    if (reply.type == NLMSG_ERROR && reply.error != nullptr && reply.error->error != 0) {
      return std::nullopt;
    }
    if (reply.type != AUDIT_LIST_RULES || reply.ruledata == nullptr) continue;
    // The payload is the message length without its header, capped at the receive buffer. The
    // comparison comes first because the subtraction is unsigned and would wrap for a shorter
    // message. With a 16-byte header, a length of 1072 leaves 1056 bytes.
    const std::size_t size =
        reply.nlh != nullptr && reply.nlh->nlmsg_len > NLMSG_HDRLEN
            ? std::min<std::size_t>(reply.nlh->nlmsg_len - NLMSG_HDRLEN, sizeof reply.msg.data)
            : 0;
    const KernelRule line = judgeKernelRule(*reply.ruledata, size);
    policy.tracksProgramStarts = policy.tracksProgramStarts || line.coversExecve;
    policy.tracksLogons = policy.tracksLogons || line.watchesLogons;
  }
  // The list did not end: the answer is incomplete, so the kernel is not a source.
  return std::nullopt;
}

}  // namespace

KernelRule judgeKernelRule(const audit_rule_data& rule, std::size_t size) {
  KernelRule line;
  // The size test must stay first: the flags and the action may be read only when the fixed part
  // arrived. The prepend flag is masked out since it says where a rule was inserted, not which
  // list it is on.
  if (size < sizeof rule || (rule.flags & ~AUDIT_FILTER_PREPEND) != AUDIT_FILTER_EXIT ||
      rule.action != AUDIT_ALWAYS) {
    return line;
  }
  const std::size_t fieldCount = std::min<std::size_t>(rule.field_count, AUDIT_MAX_FIELDS);
  const std::size_t bufferSize = std::min<std::size_t>(rule.buflen, size - sizeof rule);
  int machine = audit_detect_machine();
  bool watchesFiles = false;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < fieldCount; ++i) {
    const std::uint32_t field = rule.fields[i] & ~AUDIT_OPERATORS;
    // System call numbers differ by architecture, so a rule's own arch field replaces the running
    // machine before execve is looked up.
    if (field == AUDIT_ARCH) machine = audit_elf_to_machine(rule.values[i]);
    watchesFiles =
        watchesFiles || field == AUDIT_WATCH || field == AUDIT_DIR || field == AUDIT_PERM;
    if (!isStringField(field)) continue;
    // For a string field the value is its length, and the strings lie back to back in `buf` in
    // field order. A watch of 16 bytes followed by a key of 6 is read at offsets 0 and 16, so a
    // string field missing from isStringField would shift all later ones.
    const std::size_t length = rule.values[i];
    if (offset + length > bufferSize) break;  // a record cut short: judge what arrived
    if (field == AUDIT_WATCH || field == AUDIT_DIR) {
      line.watchesLogons =
          line.watchesLogons || isLogonFile(std::string(rule.buf + offset, length));
    }
    offset += length;
  }
  // A watch carries a mask of every call; it records access to its files, not program starts.
  const int execve = machine >= 0 ? audit_name_to_syscall("execve", machine) : -1;
  if (!watchesFiles && execve >= 0 && execve / 32 < AUDIT_BITMASK_SIZE) {
    // The mask holds 32 calls per word. On x86-64 execve is 59, which is bit 27 of word 1.
    line.coversExecve = (rule.mask[execve / 32] & (1u << (execve % 32))) != 0;
  }
  return line;
}

AuditPolicy parseAuditRules(std::string_view text) {
  AuditPolicy policy;
  policy.isEnabled = true;
  std::istringstream lines{std::string(text)};
  std::string lineText;
  while (std::getline(lines, lineText)) {
    std::istringstream words(lineText);
    std::vector<std::string> tokens{std::istream_iterator<std::string>(words),
                                    std::istream_iterator<std::string>()};
    if (tokens.empty() || tokens[0][0] == '#') continue;
    RuleLine rule;
    bool isRule = false;
    // Each word is tried as an option with the next word as its value, so a last word standing
    // alone, such as "-D", is never looked at as an option.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
      const std::string& option = tokens[i];
      const std::string& value = tokens[i + 1];
      if (option == "-e") {
        policy.isEnabled = value != "0";
      } else if (option == "-w") {
        policy.tracksLogons = policy.tracksLogons || isLogonFile(value);
      } else if (option == "-a" || option == "-A") {
        isRule = true;
        rule.isExitAlways = isExitAlways(value);
      } else if (option == "-S") {
        for (const std::string& name : split(value, ',')) {
          rule.coversExecve = rule.coversExecve || name == "execve" || name == "all";
        }
      } else if (option == "-F") {
        const std::size_t equals = value.find('=');
        const std::string field = value.substr(0, equals);
        if (equals != std::string::npos && (field == "path" || field == "dir")) {
          rule.watchesLogons = rule.watchesLogons || isLogonFile(value.substr(equals + 1));
        }
        rule.watchesFiles =
            rule.watchesFiles || field == "path" || field == "dir" || field == "perm";
      }
    }
    if (isRule && rule.isExitAlways) {
      policy.tracksProgramStarts =
          policy.tracksProgramStarts || (rule.coversExecve && !rule.watchesFiles);
      policy.tracksLogons = policy.tracksLogons || rule.watchesLogons;
    }
  }
  return policy;
}

Result<AuditPolicy> readAuditPolicy(const AuditPolicySource& source) {
  if (source.askKernel) {
    if (auto policy = readKernelPolicy()) return *policy;
  }
  std::error_code error;
  // Opening a directory for reading can succeed on Linux and fail only at the first read, so it is
  // refused here by name. A missing file makes this test false and is reported by the open below.
  if (std::filesystem::is_directory(source.rulesFile, error)) {
    return Status::fromErrno(EISDIR, "read the audit rules " + source.rulesFile.string());
  }
  std::ifstream file(source.rulesFile, std::ios::binary);
  if (!file) {
    return Status::fromErrno(errno, "read the audit rules " + source.rulesFile.string());
  }
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) {
    return Status::fromErrno(errno, "read the audit rules " + source.rulesFile.string());
  }
  AuditPolicy policy = parseAuditRules(text);
  policy.origin = source.rulesFile.string();
  return policy;
}

}  // namespace selfsupport

bool isAuditEnabled(int category, std::string& errorText,
                    const selfsupport::AuditPolicySource& source) {
  auto policy = selfsupport::readAuditPolicy(source);
  if (!policy) {
    errorText =
        platform::win32ErrorText(policy.status().code()) + " (" + policy.status().message() + ")";
    return false;
  }
  // Recording rules do nothing while auditing as a whole is off.
  if (!policy->isEnabled) return false;
  switch (category) {
    case kAuditProcessTracking:
      return policy->tracksProgramStarts;
    case kAuditLogon:
      return policy->tracksLogons;
    default:
      return false;
  }
}
