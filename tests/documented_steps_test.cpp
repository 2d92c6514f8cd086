// The steps README.md and docs/ give root, run as root pastes them: on a terminal of root's.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/services/event_relay.h"
#include "testsupport/child_process.h"
#include "testsupport/file_text.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_account.h"

namespace {

using Clock = std::chrono::steady_clock;

// The code lines of README.md and docs/*.md that name an account's files, with its ACCOUNT and
// FILE: the steps root takes on what an account controls.
std::vector<std::string> stepsOnAccountsFiles() {
  const std::filesystem::path source(CORVANE_SOURCE_DIR);
  std::vector<std::filesystem::path> pages = {source / "README.md"};
  for (const auto& entry : std::filesystem::directory_iterator(source / "docs")) {
    if (entry.path().extension() == ".md") pages.push_back(entry.path());
  }
  static const std::regex kPlaceholder("\\b(ACCOUNT|FILE)\\b");
  std::vector<std::string> steps;
  for (const auto& page : pages) {
    std::istringstream lines(testsupport::readFile(page));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("    ") && std::regex_search(line, kPlaceholder)) {
        steps.push_back(line.substr(4));
      }
    }
  }
  return steps;
}

// What of the account `uid` holds the terminal `device` (`name`): its controlling terminal, or
// a descriptor open on it; one line a process.
std::vector<std::string> accountsHoldsOn(uid_t uid, dev_t device, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& process : testsupport::test_account::processesOf(uid)) {
    const std::string proc = "/proc/" + std::to_string(process.pid);
    const auto stat = testsupport::test_account::readSmallFile(proc + "/stat");
    if (!stat || stat->rfind(')') == std::string::npos) continue;
    std::istringstream fields(stat->substr(stat->rfind(')') + 2));
    std::string field;
    unsigned long long controlling = 0;
    for (int number = 3; number <= 7 && fields >> field; ++number) {
      if (number == 7) controlling = std::stoull(field);
    }
    std::string command =
        testsupport::test_account::readSmallFile(proc + "/cmdline").value_or(std::string());
    std::replace(command.begin(), command.end(), '\0', ' ');
    const std::string who = "pid " + std::to_string(process.pid) + " (" + command + ")";
    if (controlling == device) found.push_back(who + " has it as its controlling terminal");
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", error)) {
      std::error_code unreadable;
      if (std::filesystem::read_symlink(fd.path(), unreadable) == name) {
        found.push_back(who + " holds it on descriptor " + fd.path().filename().string());
      }
    }
  }
  return found;
}

// An account plants a FIFO and a read-only file under the names root's documented steps take
// (a step on a FIFO waits in its open; `rm` asks about a read-only file on its terminal). Each
// step, run under a terminal of its own as root runs it, ends without a word from the terminal,
// and no process of the account ever has that terminal: as its controlling terminal it could
// push input into root's shell (TIOCSTI), and on a descriptor read what root types.
TEST(DocumentedSteps, NoStepOnAnAccountsFilesGivesTheAccountRootsTerminal) {
  if (::geteuid() != 0) GTEST_SKIP() << "the steps are root's, on a test account's files";
  const auto steps = stepsOnAccountsFiles();
  ASSERT_FALSE(steps.empty()) << "the docs give no step on an account's files";
  const testsupport::TestAccount account("cvds");
  const testsupport::TempRoot root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const auto store = root.path() / "eventlog";
  ASSERT_TRUE(platform::services::prepareKeptRecordsFolder(store, account.uid()));
  const auto folder = platform::services::keptRecordsFolder(store, account.uid());
  const auto file = folder / "x.unreadable";
  const std::string path = "PATH=" + std::filesystem::path(CVEVENTLOG_PATH).parent_path().string() +
                           ":/usr/sbin:/usr/bin:/sbin:/bin";

  enum class Kind { Fifo, ReadOnlyFile };
  for (const Kind kind : {Kind::Fifo, Kind::ReadOnlyFile}) {
    for (const std::string& step : steps) {
      SCOPED_TRACE(std::string(kind == Kind::Fifo ? "a FIFO" : "a read-only file") + ": " + step);
      // The account's, under the names a step may take.
      for (const char* name : {"x.unreadable", "x.refused", "x.kept"}) {
        std::filesystem::remove(folder / name);
      }
      for (const char* name : {"x.unreadable", "x.refused"}) {
        const auto planted = folder / name;
        if (kind == Kind::Fifo) {
          ASSERT_EQ(::mkfifo(planted.c_str(), 0644), 0);
        } else {
          std::ofstream(planted) << "records\n";
          ASSERT_EQ(::chmod(planted.c_str(), 0444), 0);
        }
        ASSERT_EQ(::lchown(planted.c_str(), account.uid(), static_cast<gid_t>(-1)), 0);
      }
      std::string line = std::regex_replace(step, std::regex("\\bACCOUNT\\b"), account.name());
      line = std::regex_replace(line, std::regex("\\bFILE\\b"), file.string());

      testsupport::ChildProcess shell({"/bin/bash", "-c", line}, {path, "PAGER=cat"},
                                      testsupport::ChildProcess::Output::OwnTerminal);
      std::vector<std::string> holds;
      const auto ended = shell.waitUntil(Clock::now() + std::chrono::seconds(60), [&] {
        holds = accountsHoldsOn(account.uid(), shell.terminal(), shell.terminalName());
        return !holds.empty();
      });
      if (holds.empty()) {
        holds = accountsHoldsOn(account.uid(), shell.terminal(), shell.terminalName());
      }
      if (!holds.empty()) {
        ADD_FAILURE() << "the account has root's terminal:\n" << testing::PrintToString(holds);
      } else {
        EXPECT_TRUE(ended) << "the step did not end by itself within 60 s";
      }
    }
  }
  EXPECT_TRUE(testsupport::test_account::endProcesses(account.uid(),
                                                      Clock::now() + std::chrono::seconds(30)));
}

}  // namespace
