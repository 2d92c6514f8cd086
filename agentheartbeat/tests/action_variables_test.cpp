/*
 * Checks that variables in a mail target's subject are replaced from the configuration and the
 * given host name. Each case writes a small configuration to a registry under a temporary root,
 * loads it through CCorvaneRead, resolves the variables and compares the subject.
 */
#include "agentheartbeat/action_variables.h"

#include <gtest/gtest.h>

#include "agentconfig/corvane_read.h"
#include "foundation/paths.h"
#include "testsupport/registry_writer.h"
#include "testsupport/temp_dir.h"

namespace brellix::corvane::heartbeat {
namespace {

TEST(ResolveAllActionVariables, MailTextsGetVariablesAndTheHostName) {
  struct Case {
    const char* what;
    const char* ownValue;  // the first computer's own value, or null
    const char* subject;
  };
  const std::vector<Case> cases = {
      {"the first computer's own value wins", "own", "Alert own from HB-HOST"},
      {"else the value of the group", nullptr, "Alert grp from HB-HOST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempRoot root;
    brellix::paths::resetCorvaneRoot();
    testsupport::RegistryWriter registry;
    const std::string groups = "Software\\brellix\\Corvane\\Filtergroups";
    registry.setDword("Software\\brellix\\Corvane", "HeartbeatInterval", 60);
    registry.setDword(groups, "variables", 1);
    registry.setString(groups, "var_0_name", "SITE");
    // Both cases also set a group value, so "default" must not show up in either subject.
    registry.setString(groups, "var_0_value", "default");
    registry.setDword(groups + "\\G", "total", 1);
    registry.setString(groups + "\\G", "var_0_value", "grp");
    registry.setString(groups + "\\G", "0", "pc1");
    // In "0_var_0_value" the first 0 is the computer "pc1" and the second the variable SITE. For
    // null the value is left out altogether, not written as empty text.
    if (c.ownValue != nullptr) registry.setString(groups + "\\G", "0_var_0_value", c.ownValue);
    const std::string mail = "Software\\brellix\\Corvane\\Targets\\Mail";
    registry.setDword(mail, "Position", 0);
    registry.setDword(mail, "type", 0);
    registry.setString(mail, "SmtpSubject", "Alert $SITE from $HOSTNAME");
    CCorvaneRead configuration;
    configuration.AllocateComputerTable(0);
    ASSERT_NE(configuration.ReadGlobalSettings(), 0);
    ASSERT_NE(configuration.ReadGroups(0), 0);
    ASSERT_NE(configuration.ReadTargets(), 0);
    (void)configuration.ReadComputers();
    // Runs after groups, computers and targets are loaded, since it needs the values as well as
    // the text to change.
    resolveAllActionVariables(configuration, "HB-HOST");
    // Stops the test before target(0) is dereferenced if no target was loaded.
    ASSERT_EQ(configuration.targetCount(), 1);
    EXPECT_EQ(configuration.target(0)->subject, c.subject);
    brellix::paths::resetCorvaneRoot();
  }
}

}  // namespace
}  // namespace brellix::corvane::heartbeat
