/*
 * Starts a real shell script through startDetached while the test process ignores SIGXFSZ, and has
 * the script record its own ignored signals from /proc. The signal must be set to ignored before
 * the start, because a child inherits that setting.
 */
#include "configassistant/user_prompts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The wizard ignores SIGXFSZ for itself; the console it starts at the end must not inherit that.
TEST(UserPrompts, ADetachedProgramGetsTheFileSizeSignalAtItsDefault) {
  const testsupport::TempDir scratch;
  const auto program = scratch.path() / "show-signals";
  const auto record = scratch.path() / "record";
  // Written under another name and then renamed, so the wait below cannot find a half-written
  // record.
  std::ofstream(program) << "#!/bin/sh\ngrep SigIgn /proc/self/status > " << record.string()
                         << ".new && mv " << record.string() << ".new " << record.string() << "\n";
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  brellix::wizard::UserPrompts prompts;
  const bool isStarted = prompts.startDetached(QString::fromStdString(program.string()));
  // One call reads the current handler and restores the saved one, ahead of the assertions that
  // could leave the test early.
  struct sigaction now {};
  ::sigaction(SIGXFSZ, &saved, &now);
  ASSERT_TRUE(isStarted);
  EXPECT_EQ(now.sa_handler, SIG_IGN) << "the wizard keeps ignoring it";

  ASSERT_TRUE(testsupport::waitFor([&] { return std::filesystem::exists(record); }));
  const std::string shown = readFile(record);
  std::smatch ignored;
  ASSERT_TRUE(std::regex_search(shown, ignored, std::regex("SigIgn:\\s*([0-9a-f]+)"))) << shown;
  // Signal n is bit n - 1 of the hex mask: where SIGXFSZ is 25, that is bit 24, or 0x1000000.
  EXPECT_EQ(std::stoull(ignored[1].str(), nullptr, 16) & (1ULL << (SIGXFSZ - 1)), 0u) << shown;
}

}  // namespace
