/*
 * Gives reader tests a registry store in a temporary root and one call that runs the readers over
 * it. A test first fills the machine and user halves, with importFile or through machineKey and
 * userKey, and then calls load(). The helpers all open the store through registryDir(), so they
 * work on the same data.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agentconfig/corvane_read.h"
#include "foundation/paths.h"
#include "platform/registry/reg_file.h"
#include "platform/registry/registry.h"
#include "testsupport/temp_dir.h"

namespace readertest {

// Built from the source directory set at compile time, so the tests find their data from any
// working directory.
inline std::filesystem::path dataFile(const std::string& name) {
  return std::filesystem::path(CORVANE_SOURCE_DIR) / "agentconfig/tests/data" / name;
}

// A fresh CORVANE_ROOT with a registry store that tests fill from .reg files or by hand.
class ReaderTest : public ::testing::Test {
 protected:
  ReaderTest() { brellix::paths::resetCorvaneRoot(); }
  ~ReaderTest() override { brellix::paths::resetCorvaneRoot(); }

  std::filesystem::path registryDir() const { return root_.path() / "registry"; }

  // A failed ASSERT leaves only this function, not the calling test, which goes on with the store
  // as it is. Both hives are passed on, so one file can fill the machine and the user half.
  void importFile(const std::filesystem::path& file) {
    auto machine = platform::registry::Hive::openMachine(registryDir());
    ASSERT_TRUE(machine) << machine.status().toString();
    auto user = platform::registry::Hive::openCurrentUser(registryDir());
    ASSERT_TRUE(user) << user.status().toString();
    auto summary = platform::registry::importRegFile(file, {machine.value(), user.value()});
    ASSERT_TRUE(summary) << summary.status().toString();
  }

  // Creates the key if needed. ASSERT cannot be used in a function that returns a value, so a
  // failure is recorded with EXPECT and an empty Key is returned.
  platform::registry::Key machineKey(const std::string& path) {
    platform::registry::Registry registry(registryDir());
    auto key = registry.createKey(platform::registry::Root::LocalMachine, path);
    EXPECT_TRUE(key) << key.status().toString();
    return key ? key.value() : platform::registry::Key();
  }

  platform::registry::Key userKey(const std::string& path) {
    platform::registry::Registry registry(registryDir());
    auto key = registry.createKey(platform::registry::Root::CurrentUser, path);
    EXPECT_TRUE(key) << key.status().toString();
    return key ? key.value() : platform::registry::Key();
  }

  // Runs the readers in the heartbeat monitor's order; every reader must succeed.
  std::unique_ptr<CCorvaneRead> load() {
    // The checks are EXPECTs, so the remaining readers still run after one fails and the caller
    // gets a reader in any case. The caller owns it.
    auto reader = std::make_unique<CCorvaneRead>();
    reader->AllocateComputerTable(0);
    EXPECT_EQ(reader->ReadGlobalSettings(), 1);
    EXPECT_EQ(reader->ReadGroups(1), 1);
    EXPECT_EQ(reader->ReadTargets(), 1);
    EXPECT_EQ(reader->ReadHeartbeatOptions(), 1);
    EXPECT_EQ(reader->ReadHealthPackages(), 1);
    EXPECT_EQ(reader->ReadSnmpSettings(), 1);
    reader->ReadComputers();
    return reader;
  }

  testsupport::TempRoot root_;
};

}  // namespace readertest
