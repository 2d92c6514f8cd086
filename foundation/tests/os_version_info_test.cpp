/*
 * Checks that version queries report a fixed Windows Server identity while the system facts come
 * from the real machine. The fixture gives each of its tests a temporary state root, and tests
 * pass a hand-written os-release file or a path where none exists to the constructor. Two table
 * tests at the end call the os-release parser and the 64-bit check directly, without any fixture.
 */
#include "foundation/os_version_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <fstream>

#include "foundation/paths.h"
#include "testsupport/temp_dir.h"

namespace brellix::osversion {
namespace {

class OsVersionInfoTest : public ::testing::Test {
 protected:
  // The reset has to come after root_ is constructed, because the root is cached once read and
  // would otherwise still name an earlier folder.
  void SetUp() override { paths::resetCorvaneRoot(); }
  void TearDown() override { paths::resetCorvaneRoot(); }

  std::filesystem::path writeOsRelease(const std::string& text) {
    std::filesystem::path path = root_.path() / "os-release";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller hands the path to OsVersionInfo.
    std::ofstream(path) << text;
    return path;
  }

  testsupport::TempRoot root_;
};

TEST_F(OsVersionInfoTest, ReportsTheNewestServerReleaseOnThisMachine) {
  OsVersionInfo info(writeOsRelease("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"));
  const VersionRecord version = info.getVersion();
  // The Windows identity does not depend on the os-release text: Debian is written above and the
  // server release still comes back.
  EXPECT_EQ(version.productName, "Windows Server 2012 R2");
  EXPECT_EQ(version.edition, "Standard");
  EXPECT_EQ(version.versionText, "");
  EXPECT_EQ(version.servicePackMajor, 0);
  EXPECT_EQ(version.osLevel, kLevelWindowsServer2012R2);
  EXPECT_TRUE(info.isAtLeast(kLevelWindowsVista));
  EXPECT_TRUE(info.isAtLeast(kLevelWindowsServer2012R2));
  // One above the reported level must fail, which together with the line before pins isAtLeast to
  // an inclusive comparison.
  EXPECT_FALSE(info.isAtLeast(kLevelWindowsServer2012R2 + 1));

  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  const PlatformRecord platform = info.getPlatform();
  // The expectation is computed from uname rather than written down, so the test holds on 32-bit
  // and 64-bit machines alike.
  EXPECT_EQ(platform.is64Bit, isMachine64Bit(names.machine));
  EXPECT_EQ(platform.productType, kProductTypeServer);
  EXPECT_FALSE(platform.isServerCore);
  EXPECT_FALSE(platform.isTerminalServer);
  EXPECT_FALSE(platform.isHyperVHost);

  const SystemFacts& facts = info.getSystemFacts();
  EXPECT_EQ(facts.kernelName, names.sysname);
  EXPECT_EQ(facts.machine, names.machine);
  EXPECT_EQ(facts.osRelease.at("PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(facts.osRelease.at("ID"), "debian");
}

TEST_F(OsVersionInfoTest, MissingOsReleaseLeavesTheFactsEmpty) {
  // An unreadable path is no error for the constructor; the recorded path and the map stay empty
  // and the version is still answered.
  OsVersionInfo info(root_.path() / "no-such-file");
  EXPECT_EQ(info.getSystemFacts().osReleasePath, "");
  EXPECT_TRUE(info.getSystemFacts().osRelease.empty());
  EXPECT_EQ(info.getVersion().osLevel, kLevelWindowsServer2012R2);
}

TEST_F(OsVersionInfoTest, HyperVHostWhenItsProgramIsInTheWindowsFolder) {
  std::filesystem::create_directories(paths::windowsFolder() / "system32");
  // An empty file is enough, since the check rests on the presence of vmms.exe and not on its
  // content.
  std::ofstream(paths::windowsFolder() / "system32" / "vmms.exe") << "";
  OsVersionInfo info(root_.path() / "no-such-file");
  EXPECT_TRUE(info.getPlatform().isHyperVHost);
}

TEST_F(OsVersionInfoTest, SystemOsReleaseIsRead) {
  OsVersionInfo info;
  EXPECT_FALSE(info.getSystemFacts().kernelName.empty());
  // The expectation applies just where the system has one of these files, as minimal containers
  // may have neither.
  if (std::filesystem::exists("/etc/os-release") ||
      std::filesystem::exists("/usr/lib/os-release")) {
    EXPECT_FALSE(info.getSystemFacts().osRelease.empty());
  }
}

TEST(ParseOsRelease, Table) {
  using Fields = std::map<std::string, std::string>;
  struct Case {
    std::string text;
    Fields expected;
  };
  // Rows cover comments, blank lines, CRLF ends, both quote styles and bad lines. A line that
  // cannot be parsed is dropped alone: after the unclosed quote of BROKEN, GOOD=1 is still read.
  // For a repeated key the later line wins.
  const std::vector<Case> cases = {
      {"NAME=Debian\nVERSION_ID=\"12\"\n", {{"NAME", "Debian"}, {"VERSION_ID", "12"}}},
      {"# comment\n\n  ID=debian  \r\n", {{"ID", "debian"}}},
      {"A='single $quoted'\nB=\"with \\\"escape\\\" and \\\\\"\n",
       {{"A", "single $quoted"}, {"B", "with \"escape\" and \\"}}},
      {"BROKEN=\"no end\nGOOD=1\n", {{"GOOD", "1"}}},
      {"=novalue\nBAD KEY=x\nNOEQUALS\nEMPTY=\n", {{"EMPTY", ""}}},
      {"LAST=wins\nLAST=again", {{"LAST", "again"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseOsRelease(c.text), c.expected);
  }
}

TEST(IsMachine64Bit, Table) {
  // The name s390x carries no "64" and differs from the 32-bit s390 by its last letter, so a plain
  // search for "64" would not pass this table.
  for (const char* machine : {"x86_64", "aarch64", "ppc64le", "s390x", "riscv64", "mips64"}) {
    EXPECT_TRUE(isMachine64Bit(machine)) << machine;
  }
  for (const char* machine : {"i686", "armv7l", "s390", "ppc", ""}) {
    EXPECT_FALSE(isMachine64Bit(machine)) << machine;
  }
}

}  // namespace
}  // namespace brellix::osversion
