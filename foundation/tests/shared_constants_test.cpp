/*
 * Pins the shared string constants to their expected composition, so that a change to one part
 * shows up in the names joined from it. Folder constants are also expanded and compared with what
 * the path functions return under a temporary root. The style sheet is checked by its rule count,
 * its start, one seam between rules and its end.
 */
#include "foundation/shared_constants.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/paths.h"
#include "foundation/string_helpers.h"
#include "testsupport/temp_dir.h"

namespace brellix::constants {
namespace {

TEST(SharedConstants, JoinedNamesAreBuiltFromTheirParts) {
  const std::string folder = kProductFolder;
  EXPECT_EQ(std::string(kProductRegistryKey), std::string(kMakerRegistryRoot) + "\\corvane");
  EXPECT_EQ(std::string(kTempFolder), folder + "\\temp");
  EXPECT_EQ(std::string(kLogFolder), folder + "\\logs");
  EXPECT_EQ(std::string(kSecureFolder), folder + "\\secure");
  for (const char* key :
       {kStagingKey, kDatabaseConsolidationPackageKey, kSyslogKey, kSyslogNetworksKey, kSnmpKey,
        kSnmpDatabaseKey, kSnmpDatabaseActionsKey}) {
    SCOPED_TRACE(key);
    // A match of rfind() at position 0 is a starts-with test. The added backslash rejects a
    // sibling key that merely shares the prefix.
    EXPECT_EQ(std::string(key).rfind(std::string(kConfigurationKey) + "\\", 0), 0u);
  }
}

TEST(SharedConstants, FoldersAreUnexpandedAndExpandIntoTheProductFolder) {
  EXPECT_STREQ(kLogFolder, "%SYSTEMROOT%\\SYSTEM32\\corvane\\logs");
  testsupport::TempRoot root;
  // The root is reset after TempRoot exists and again at the end, so a path worked out under
  // another root is not used here.
  paths::resetCorvaneRoot();
  EXPECT_EQ(expandEnvironmentString(kLogFolder), paths::productLogFolder().string());
  EXPECT_EQ(expandEnvironmentString(kTempFolder), paths::productTempFolder().string());
  EXPECT_EQ(expandEnvironmentString(kSecureFolder), paths::productSecureFolder().string());
  paths::resetCorvaneRoot();
}

TEST(SharedConstants, StyleSheetHoldsItsSevenRules) {
  const std::string sheet = kWizardStyleSheet;
  std::size_t rules = 0;
  // The comparison yields 0 or 1, so the sum counts closing braces, one for each rule.
  for (char c : sheet) rules += c == '}';
  EXPECT_EQ(rules, 7u);
  EXPECT_EQ(sheet.rfind("QLabel,QPushButton,", 0), 0u);
  EXPECT_NE(sheet.find("}QLabel#header { font-weight: bold; font-size: 14pt; }QLabel#label_small "),
            std::string::npos);
  // The last rule is 44 characters long, so this also proves that nothing follows it.
  EXPECT_EQ(sheet.substr(sheet.size() - 44), "QRadioButton#radioMinimalOptIn { font: 9pt }");
}

}  // namespace
}  // namespace brellix::constants
