#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/paths.h"
#include "platform/registry/registry.h"
#include "platform/services/service_manager_client.h"
#include "testsupport/registry_writer.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace {

constexpr char kStagingKey[] = "Software\\brellix\\Corvane\\staging";

// Whether process `pid` has a handler for `sig` (its SigCgt mask in /proc).
bool catchesSignal(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
    }
  }
  return false;
}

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
    // The wizard catches the signals before it builds its window; a signal then ends it through
    // the window's destructor.
    ASSERT_TRUE(testsupport::waitFor([&] { return catchesSignal(wizard.pid(), sig); }))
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
