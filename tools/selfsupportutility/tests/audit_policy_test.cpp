/*
 * Tests how an audit policy is judged from three kinds of input: rules files, rule text and the
 * kernel's binary rule records. The file cases switch the kernel query off, so they do not depend
 * on the rules of the machine that runs them. One test does ask the running kernel and skips
 * itself where it gets no answer. The last part builds records in memory and passes them straight
 * to judgeKernelRule, so no rule has to be loaded.
 */
#include "tools/selfsupportutility/audit_policy.h"

#include <gtest/gtest.h>
#include <libaudit.h>
#include <linux/audit.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "tools/selfsupportutility/tests/self_support_fixture.h"

namespace {

using selfsupporttest::dataFile;

selfsupport::AuditPolicySource rulesFile(const std::filesystem::path& path) {
  selfsupport::AuditPolicySource source;
  source.askKernel = false;
  source.rulesFile = path;
  return source;
}

TEST(AuditPolicy, RulesFilesDecideProcessAndLogonTracking) {
  struct Case {
    const char* file;
    bool tracksProcesses;
    bool tracksLogons;
  };
  const Case cases[] = {
      {"audit_full.rules", true, true},
      // The global switch counts: rules of a disabled audit system record nothing.
      {"audit_disabled.rules", false, false},
      {"audit_none.rules", false, false},
      {"audit_near_misses.rules", false, false},
      {"audit_path_rules.rules", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string errorText;
    EXPECT_EQ(isAuditEnabled(kAuditProcessTracking, errorText, rulesFile(dataFile(c.file))),
              c.tracksProcesses);
    EXPECT_EQ(isAuditEnabled(kAuditLogon, errorText, rulesFile(dataFile(c.file))), c.tracksLogons);
    // The first case tracks both kinds and still expects false here, so an unknown category must
    // match neither of them.
    EXPECT_EQ(isAuditEnabled(7, errorText, rulesFile(dataFile(c.file))), false);
    // A file that cannot be read also gives false; the empty text shows that a false above came
    // from the rules.
    EXPECT_EQ(errorText, "");
  }
}

TEST(AuditPolicy, UnreadableRulesNameTheFileAndTheReason) {
  const auto missing = dataFile("no_such.rules");
  std::string errorText = "left alone on success";
  EXPECT_FALSE(isAuditEnabled(kAuditLogon, errorText, rulesFile(missing)));
  // Win32 error 2 means that the file was not found. Its text is looked up, so the test follows
  // the wording of win32ErrorText.
  EXPECT_NE(errorText.find(platform::win32ErrorText(2)), std::string::npos) << errorText;
  EXPECT_NE(errorText.find(missing.string()), std::string::npos) << errorText;

  // On Linux a folder can often be opened but not read, so a reader that checks only the open
  // would take it for an empty rules file.
  auto directory = selfsupport::readAuditPolicy(rulesFile(dataFile("")));
  EXPECT_FALSE(directory) << "a folder read as rules";
}

TEST(AuditPolicy, LaterSwitchLinesWin) {
  EXPECT_FALSE(selfsupport::parseAuditRules("-e 1\n-e 0\n").isEnabled);
  EXPECT_TRUE(selfsupport::parseAuditRules("-e 0\n-e 1\n").isEnabled);
  EXPECT_TRUE(selfsupport::parseAuditRules("").isEnabled);
  // Extra blanks, tabs between words and a missing final line break must not matter, nor must the
  // order in "exit,always".
  const auto policy =
      selfsupport::parseAuditRules("   -w    /var/log/lastlog   \n\t-a\texit,always\t-S\texecve");
  EXPECT_TRUE(policy.tracksLogons);
  EXPECT_TRUE(policy.tracksProgramStarts);
}

// The kernel's own answer, where this process may ask it: auditing that is switched off
// records nothing whatever rules are loaded. Nothing here changes the kernel's rules.
TEST(AuditPolicy, KernelPolicyIsReadWhenPermitted) {
  selfsupport::AuditPolicySource source;
  // This file does not exist, so a policy can only have come from the kernel.
  source.rulesFile = dataFile("no_such.rules");
  auto policy = selfsupport::readAuditPolicy(source);
  // Listing the kernel's rules needs a privilege that ordinary users and many containers lack.
  if (!policy)
    GTEST_SKIP() << "the kernel's audit rules cannot be read here: " << policy.status().toString();
  EXPECT_EQ(policy->origin, "kernel");
  std::string errorText;
  const bool tracksProcesses = isAuditEnabled(kAuditProcessTracking, errorText, source);
  EXPECT_EQ(errorText, "");
  // With auditing on, the answer depends on the rules loaded here, so only the switched-off state
  // has a known result.
  if (!policy->isEnabled) {
    EXPECT_FALSE(tracksProcesses);
  }
}

}  // namespace

namespace {

// A rule record as the kernel lists it: the fixed part, then the string fields in field order.
class RuleRecord {
 public:
  RuleRecord(std::uint32_t action = AUDIT_ALWAYS) : action_(action) {}
  RuleRecord& syscall(int number) {
    // The mask is a row of 32-bit words: number 59 sets bit 27 of word 1, as 59 / 32 = 1 and 59 %
    // 32 = 27.
    mask_[static_cast<std::size_t>(number / 32)] |= 1u << (number % 32);
    return *this;
  }
  RuleRecord& everySyscall() {
    // This sets execve's bit too, so the watch cases show that a full mask alone does not count as
    // covering execve.
    mask_.fill(~0u);
    return *this;
  }
  RuleRecord& number(std::uint32_t field, std::uint32_t value) {
    fields_.push_back({field, value});
    return *this;
  }
  RuleRecord& text(std::uint32_t field, const std::string& value) {
    // A string field's value is its length; the characters follow one another without terminators.
    // A string's start is the sum of the lengths before it, so both lists must grow in the same
    // order.
    fields_.push_back({field, static_cast<std::uint32_t>(value.size())});
    strings_ += value;
    return *this;
  }
  // The record's bytes, and the size received (`cut` bytes fewer than the whole).
  selfsupport::KernelRule judge(std::size_t cut = 0) {
    const std::size_t size = sizeof(audit_rule_data) + strings_.size();
    // 64-bit words keep the record aligned. The division rounds down, hence the extra word: 20
    // bytes would need 20 / 8 + 1 = 3 words. The zeros also clear what an earlier call left.
    buffer_.assign(size / sizeof(std::uint64_t) + 1, 0);
    auto* rule = reinterpret_cast<audit_rule_data*>(buffer_.data());
    rule->flags = AUDIT_FILTER_EXIT;
    rule->action = action_;
    rule->field_count = static_cast<std::uint32_t>(fields_.size());
    std::copy(mask_.begin(), mask_.end(), rule->mask);
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      rule->fields[i] = fields_[i].first;
      rule->values[i] = fields_[i].second;
    }
    rule->buflen = static_cast<std::uint32_t>(strings_.size());
    std::copy(strings_.begin(), strings_.end(), rule->buf);
    // Only the reported size shrinks; the record itself stays whole. A cut of the full size
    // reports 0 bytes.
    return selfsupport::judgeKernelRule(*rule, size - cut);
  }

 private:
  std::uint32_t action_;
  std::array<std::uint32_t, AUDIT_BITMASK_SIZE> mask_{};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fields_;
  std::string strings_;
  std::vector<std::uint64_t> buffer_;
};

TEST(AuditPolicy, KernelRulesAreJudgedByFilterSyscallsAndWatches) {
  const int native = audit_name_to_syscall("execve", audit_detect_machine());
  const int i386 = audit_name_to_syscall("execve", audit_elf_to_machine(AUDIT_ARCH_I386));
  // A failed lookup gives -1, which syscall() would turn into a negative shift.
  ASSERT_GE(native, 0);
  ASSERT_GE(i386, 0);
  // Equal numbers would make the case of the native number under the 32-bit architecture
  // contradict the one before it. On x86-64 they are 59 and 11.
  ASSERT_NE(native, i386);
  struct Case {
    const char* what;
    RuleRecord record;
    std::size_t cut;
    bool coversExecve;
    bool watchesLogons;
  };
  // The cut of 3 leaves 13 of the path's 16 characters while its field still says 16. In the
  // faillock case the one-letter key comes first, so the folder's name starts at offset 1.
  std::vector<Case> cases = {
      {"execve on the exit filter", RuleRecord().syscall(native), 0, true, false},
      {"execve, never", RuleRecord(AUDIT_NEVER).syscall(native), 0, false, false},
      {"32-bit execve", RuleRecord().number(AUDIT_ARCH, AUDIT_ARCH_I386).syscall(i386), 0, true,
       false},
      {"the native number under the 32-bit architecture",
       RuleRecord().number(AUDIT_ARCH, AUDIT_ARCH_I386).syscall(native), 0, false, false},
      {"a watch on lastlog",
       RuleRecord()
           .everySyscall()
           .text(AUDIT_WATCH, "/var/log/lastlog")
           .number(AUDIT_PERM, 6)
           .text(AUDIT_FILTERKEY, "logins"),
       0, false, true},
      {"a key before the faillock folder",
       RuleRecord().everySyscall().text(AUDIT_FILTERKEY, "k").text(AUDIT_DIR, "/var/run/faillock/"),
       0, false, true},
      {"a watch of another file", RuleRecord().everySyscall().text(AUDIT_WATCH, "/etc/passwd"), 0,
       false, false},
      {"a watch cut short in transit",
       RuleRecord().everySyscall().text(AUDIT_WATCH, "/var/log/lastlog"), 3, false, false},
      {"a record shorter than its fixed part", RuleRecord().syscall(native),
       sizeof(audit_rule_data), false, false},
  };
  // Not const, because judge() writes into the record's own buffer.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const selfsupport::KernelRule rule = c.record.judge(c.cut);
    EXPECT_EQ(rule.coversExecve, c.coversExecve);
    EXPECT_EQ(rule.watchesLogons, c.watchesLogons);
  }
}

}  // namespace
