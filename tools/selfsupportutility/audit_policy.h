#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/status.h"

struct audit_rule_data;

// The local audit policy as far as the self-support checks need it: whether auditing is switched
// on, whether program starts are recorded (an "always" rule on the exit filter that covers
// execve) and whether log-ons are (a watch on "/var/log/lastlog" or "/var/run/faillock").
// Read only: nothing here changes a rule.
//
// The rules come from the kernel through libaudit when this process may list them (it needs
// CAP_AUDIT_CONTROL); otherwise from the audit rules file that is loaded at boot. Free functions,
// safe to call from any thread.
namespace selfsupport {

struct AuditPolicySource {
  // Ask the kernel first; tests turn this off to read a rules file of their own.
  bool askKernel = true;
  std::filesystem::path rulesFile = "/etc/audit/audit.rules";
};

struct AuditPolicy {
  bool isEnabled = false;
  bool tracksProgramStarts = false;
  bool tracksLogons = false;
  std::string origin;  // "kernel" or the rules file's path
};

// The policy from the kernel or, when it cannot be asked, from the rules file. Fails with the
// Win32 number and a text naming the file when the file cannot be read either.
platform::Result<AuditPolicy> readAuditPolicy(const AuditPolicySource& source);

// What one rule of the kernel's list records: program starts (an "always" rule on the exit
// filter whose syscall mask covers execve for the rule's architecture) or log-ons (a watch on
// one of the log-on files). `size` is the record's size as received, at least the fixed part;
// string fields beyond it are not read.
struct KernelRule {
  bool coversExecve = false;
  bool watchesLogons = false;
};
KernelRule judgeKernelRule(const audit_rule_data& rule, std::size_t size);

// The policy that a rules file in auditctl's syntax sets up. Auditing counts as enabled unless
// the file switches it off ("-e 0"): the audit daemon enables it when it loads the rules.
AuditPolicy parseAuditRules(std::string_view text);

}  // namespace selfsupport

// Audit categories of isAuditEnabled.
inline constexpr int kAuditProcessTracking = 0;
inline constexpr int kAuditLogon = 1;

// True when auditing is on and the category (process tracking or log-ons) is recorded. When the
// policy cannot be read, false with the reason in `errorText`; otherwise `errorText` is left as
// it was.
bool isAuditEnabled(int category, std::string& errorText,
                    const selfsupport::AuditPolicySource& source = {});
