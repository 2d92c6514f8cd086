#include "agentheartbeat/status_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "agentconfig/corvane_read.h"
#include "agentheartbeat/host_list.h"
#include "foundation/paths.h"
#include "testsupport/registry_writer.h"
#include "testsupport/temp_dir.h"

namespace brellix::corvane::heartbeat {
namespace {

constexpr char kGroup[] = "Software\\brellix\\Corvane\\Filtergroups\\Edge";

class StatusFileTest : public ::testing::Test {
 protected:
  StatusFileTest() {
    brellix::paths::resetCorvaneRoot();
    testsupport::RegistryWriter registry;
    registry.setDword("Software\\brellix\\Corvane", "HeartbeatInterval", 60);
    registry.setDword(kGroup, "GroupType", 1);
    registry.setDword(kGroup, "TcpEnable", 1);
    registry.setString(kGroup, "TcpPorts", "443");
    const std::vector<std::string> names = {"fd00::1", "back\\slash", "Plain", "two\r\nlines"};
    registry.setDword(kGroup, "total", static_cast<std::uint32_t>(names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) {
      registry.setString(kGroup, std::to_string(i), names[i]);
    }
    configuration_ = std::make_shared<CCorvaneRead>();
    configuration_->AllocateComputerTable(0);
    EXPECT_NE(configuration_->ReadGlobalSettings(), 0);
    EXPECT_NE(configuration_->ReadGroups(0), 0);
    EXPECT_NE(configuration_->ReadHeartbeatOptions(), 0);
    (void)configuration_->ReadComputers();
  }
  ~StatusFileTest() override { brellix::paths::resetCorvaneRoot(); }

  std::filesystem::path path() const { return root_.path() / "status.tmp"; }

  testsupport::TempRoot root_;
  std::shared_ptr<CCorvaneRead> configuration_;
  std::int64_t now_ = 2000000000;
};

TEST_F(StatusFileTest, StatesSurviveARestartWithAwkwardNames) {
  HostList hosts;
  (void)hosts.configurationInitComputers(*configuration_, now_);
  ASSERT_EQ(hosts.size(), 4u);
  hosts.withHosts([&](std::vector<MonitoredHost>& list) {
    for (MonitoredHost& host : list) {
      host.checkResults.pingState.setResult(Ok, false, "fine", now_ - 10);
      host.checkResults.portState(443).setResult(Error, false, "refused", now_ - 10);
    }
  });
  {
    StatusFile file(path(), [&] { return now_; });
    ASSERT_TRUE(file.open());
    ASSERT_TRUE(file.update("all", hosts, *configuration_, true));
    // A change within the same second is held back; the end of the cycle writes anyway.
    ASSERT_TRUE(file.update("Plain", hosts, *configuration_, false));
    EXPECT_EQ(file.rewriteCount(), 1u);
  }
  struct stat info {};
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(path(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string t = std::to_string(now_ - 10);
  EXPECT_NE(text.find("fd00\\:\\:1:1:" + t + ":0:0:2\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("back\\\\slash:2:443:" + t + ":0:0:0\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("two\\x0D\\x0Alines:1:" + t + ":0:0:2\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("two\r"), std::string::npos) << "a line break in a name split its line";
  EXPECT_EQ(text.find(":0:" + t), std::string::npos) << "no agent line without a result";

  // Stale, short and unknown lines are skipped; the rest restores the states.
  std::ofstream(path(), std::ios::app) << "Plain:1:" << now_ - 2 * 86400 << ":0:0:0\r\n"
                                       << "Plain:2:" << now_ << ":0:0:0\r\n"
                                       << "Nobody:1:" << now_ << ":0:0:0\r\n";
  HostList restarted;
  (void)restarted.configurationInitComputers(*configuration_, now_);
  StatusFile file(path(), [&] { return now_; });
  ASSERT_TRUE(file.open());
  ASSERT_TRUE(file.read(restarted));
  for (const MonitoredHost& host : restarted.snapshot()) {
    SCOPED_TRACE(host.name);
    EXPECT_EQ(host.checkResults.pingState.status, Ok);
    EXPECT_EQ(host.checkResults.portStates.at(443).status, Error);
    EXPECT_TRUE(host.checkResults.portStates.at(443).alerted);
    EXPECT_EQ(host.checkResults.portStates.count(0), 0u) << "a port line without its port";
  }
}

TEST_F(StatusFileTest, PlantedLinksForTheLockAndStatusFilesAreNotFollowed) {
  const std::filesystem::path folder = root_.path() / "temp";
  const std::filesystem::path victim = root_.path() / "victim";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  std::ofstream(victim) << "keep";
  std::filesystem::permissions(victim, std::filesystem::perms(0644));
  for (const char* planted : {"status.tmp.lock", "status.tmp"}) {
    SCOPED_TRACE(planted);
    std::filesystem::remove(folder / "status.tmp.lock");
    std::filesystem::remove(folder / "status.tmp");
    std::filesystem::create_symlink(victim, folder / planted);
    StatusFile file(folder / "status.tmp", [&] { return now_; });
    EXPECT_FALSE(file.open());
    struct stat info {};
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u) << "a file the link names was changed";
    EXPECT_EQ(info.st_size, 4);
  }
  // A folder open to all is not narrowed and not used.
  std::filesystem::remove(folder / "status.tmp");
  std::filesystem::remove(folder / "status.tmp.lock");
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  StatusFile open(folder / "status.tmp", [&] { return now_; });
  EXPECT_FALSE(open.open());
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::all);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(StatusFileTest, FolderAnotherUserCanRedirectIsNotUsed) {
  const std::filesystem::path elsewhere = root_.path() / "elsewhere";
  const std::filesystem::path linked = root_.path() / "linked";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, linked);
  std::ofstream(elsewhere / "status.tmp") << "Plain:1:" << now_ << ":0:0:2\r\n";
  HostList hosts;
  (void)hosts.configurationInitComputers(*configuration_, now_);
  StatusFile file(linked / "status.tmp", [&] { return now_; });
  EXPECT_FALSE(file.open());
  EXPECT_FALSE(file.update("all", hosts, *configuration_, true));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere), {}), 1)
      << "a file was made in the folder the link names";
}

TEST_F(StatusFileTest, AFolderBelowOneOthersControlIsNotUsed) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    mode_t mode;
    bool isNobodys;
  };
  const std::vector<Case> cases = {{"a parent of another user", 0755, true},
                                   {"a group-writable parent", 0775, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.isNobodys && ::geteuid() != 0) continue;
    const fs::path parent = root_.path() / (c.isNobodys ? "nobodys" : "grouped");
    fs::create_directories(parent / "temp");
    ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0);
    if (c.isNobodys) {
      ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0);
    }
    HostList hosts;
    (void)hosts.configurationInitComputers(*configuration_, now_);
    StatusFile file(parent / "temp" / "status.tmp", [&] { return now_; });
    EXPECT_FALSE(file.open());
    EXPECT_FALSE(file.update("all", hosts, *configuration_, true));
    EXPECT_TRUE(fs::is_empty(parent / "temp"));
  }
}

TEST_F(StatusFileTest, ReloadKeepsSurvivorsAndMatchesNamesIgnoringCase) {
  HostList hosts;
  (void)hosts.configurationInitComputers(*configuration_, now_);
  const std::string uuid = hosts.snapshot()[2].uuid;
  hosts.withHosts([&](std::vector<MonitoredHost>& list) {
    list[2].checkResults.pingState.setResult(Error, false, "down", now_);
  });
  testsupport::RegistryWriter registry;
  registry.setString(kGroup, "2", "PLAIN");
  registry.setString(kGroup, "0", "renamed");
  CCorvaneRead reloaded;
  reloaded.AllocateComputerTable(0);
  (void)reloaded.ReadGlobalSettings();
  (void)reloaded.ReadGroups(0);
  (void)reloaded.ReadHeartbeatOptions();
  (void)reloaded.ReadComputers();
  const auto removed = hosts.configurationInitComputers(reloaded, now_);
  EXPECT_EQ(removed, std::vector<std::string>{"fd00::1"});
  const int plain = hosts.findHostIndexByName("plain");
  ASSERT_GE(plain, 0);
  const MonitoredHost kept = hosts.snapshot()[static_cast<std::size_t>(plain)];
  EXPECT_EQ(kept.uuid, uuid);
  EXPECT_EQ(kept.checkResults.pingState.status, Error);
  EXPECT_GE(hosts.findHostIndexByName("RENAMED"), 0);
}

TEST_F(StatusFileTest, AWriteReplacesALinkAndLeavesNoTemporary) {
  HostList hosts;
  (void)hosts.configurationInitComputers(*configuration_, now_);
  hosts.withHosts([&](std::vector<MonitoredHost>& list) {
    list[0].checkResults.pingState.setResult(Ok, false, "fine", now_);
  });
  StatusFile file(path(), [&] { return now_; });
  ASSERT_TRUE(file.open());
  const std::filesystem::path victim = root_.path() / "victim";
  std::ofstream(victim) << "keep";
  std::filesystem::remove(path());
  std::filesystem::create_symlink(victim, path());
  ASSERT_TRUE(file.update("all", hosts, *configuration_, true));
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(path()));
  for (const auto& entry : std::filesystem::directory_iterator(root_.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "status.tmp" || name == "status.tmp.lock" || name == "victim" ||
                entry.is_directory())
        << "left behind: " << name;
  }
}

}  // namespace
}  // namespace brellix::corvane::heartbeat
