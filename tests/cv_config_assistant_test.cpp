#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "foundation/paths.h"
#include "platform/registry/registry.h"
#include "platform/services/service_manager_client.h"
#include "testsupport/registry_writer.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace {

constexpr char kStagingKey[] = "Software\\brellix\\Corvane\\staging";

// A termination signal ends the wizard through its window's destructor, so the values the agent's
// setup staged (a database password among them) are gone afterwards.
TEST(CvConfigAssistant, TerminationSignalsStillRemoveTheStagedValues) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    testsupport::TempRoot root;
    brellix::paths::resetCorvaneRoot();
    {
      testsupport::RegistryWriter registry;
      registry.setString(kStagingKey, "postgresql_password", "staged-secret");
      registry.setDword(kStagingKey, "postgresql_port", 5433);
      registry.setString(kStagingKey, "postgresql_datadir", "/srv/pgdata");
    }
    testsupport::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    testsupport::ScopedEnv leaks(
        "LSAN_OPTIONS", "suppressions=" CORVANE_SOURCE_DIR "/tests/data/qt_offscreen_leaks.supp");
    testsupport::RunningProgram wizard({CV_CONFIG_ASSISTANT_PATH});
    // The wizard state asks the service manager for the installed services while it is built.
    const auto socket = root.path() / "services" / "cvsvcd.sock";
    ASSERT_TRUE(testsupport::waitFor([&] { return std::filesystem::exists(socket); }))
        << wizard.output();
    wizard.signal(sig);
    const auto ended = wizard.wait();
    EXPECT_EQ(ended.exitCode, 0) << ended.output;

    platform::registry::Registry registry(root.path() / "registry");
    auto key = registry.openKey(platform::registry::Root::LocalMachine, kStagingKey,
                                platform::registry::Access::Read);
    ASSERT_TRUE(key) << key.status().toString();
    auto values = key->values();
    ASSERT_TRUE(values);
    EXPECT_TRUE(values->empty()) << values->size() << " staged values left";
    (void)platform::services::ServiceManagerClient::shutdownManager(root.path());
    brellix::paths::resetCorvaneRoot();
  }
}

}  // namespace
