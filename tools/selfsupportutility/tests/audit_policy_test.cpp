#include "tools/selfsupportutility/audit_policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
    EXPECT_EQ(isAuditEnabled(7, errorText, rulesFile(dataFile(c.file))), false);
    EXPECT_EQ(errorText, "");
  }
}

TEST(AuditPolicy, UnreadableRulesNameTheFileAndTheReason) {
  const auto missing = dataFile("no_such.rules");
  std::string errorText = "left alone on success";
  EXPECT_FALSE(isAuditEnabled(kAuditLogon, errorText, rulesFile(missing)));
  EXPECT_NE(errorText.find(platform::win32ErrorText(2)), std::string::npos) << errorText;
  EXPECT_NE(errorText.find(missing.string()), std::string::npos) << errorText;

  auto directory = selfsupport::readAuditPolicy(rulesFile(dataFile("")));
  EXPECT_FALSE(directory) << "a folder read as rules";
}

TEST(AuditPolicy, LaterSwitchLinesWin) {
  EXPECT_FALSE(selfsupport::parseAuditRules("-e 1\n-e 0\n").isEnabled);
  EXPECT_TRUE(selfsupport::parseAuditRules("-e 0\n-e 1\n").isEnabled);
  EXPECT_TRUE(selfsupport::parseAuditRules("").isEnabled);
  const auto policy =
      selfsupport::parseAuditRules("   -w    /var/log/lastlog   \n\t-a\texit,always\t-S\texecve");
  EXPECT_TRUE(policy.tracksLogons);
  EXPECT_TRUE(policy.tracksProgramStarts);
}

// The kernel's own answer, where this process may ask it: auditing that is switched off
// records nothing whatever rules are loaded. Nothing here changes the kernel's rules.
TEST(AuditPolicy, KernelPolicyIsReadWhenPermitted) {
  selfsupport::AuditPolicySource source;
  source.rulesFile = dataFile("no_such.rules");
  auto policy = selfsupport::readAuditPolicy(source);
  if (!policy)
    GTEST_SKIP() << "the kernel's audit rules cannot be read here: " << policy.status().toString();
  EXPECT_EQ(policy->origin, "kernel");
  std::string errorText;
  const bool tracksProcesses = isAuditEnabled(kAuditProcessTracking, errorText, source);
  EXPECT_EQ(errorText, "");
  if (!policy->isEnabled) {
    EXPECT_FALSE(tracksProcesses);
  }
}

}  // namespace
