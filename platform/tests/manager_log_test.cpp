/*
 * Checks the service manager's log by letting a forked child write it and then reading the
 * resulting files in the parent. A child reports trouble through its exit code, which inChild
 * turns into a test failure, while the log files in the shared temporary folder carry everything
 * else back. The tests cover the size bound with its single older generation, the counting of
 * repeated client lines, the escaping of control bytes and the choice between stamped and
 * unstamped lines on standard error. Counts still pending are written by flush, so tests that look
 * for sums call it before the child ends.
 */
#include "platform/services/manager_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "testsupport/temp_dir.h"

namespace platform::services {
namespace {

// Runs `body` in a forked child, whose standard error the log takes over, and waits for it.
void inChild(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    // _Exit neither unwinds the stack nor runs exit handlers, so the child's copy of the caller's
    // TempDir is not destroyed and the folder is still there for the parent to read.
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The printed status is the raw wait status: on Linux an exit code of 3 shows as 768. A fatal
  // assertion here leaves only this helper, so the caller still goes on to read its files.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search resumes one byte after each match, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A log file in a private folder of a fresh root, written by `body` in a child.
std::string logFileOf(const testsupport::TempDir& root,
                      const std::function<void(ManagerLog&)>& body) {
  inChild([&] {
    auto folder = PrivateFolder::open(root.path() / "services", 0755);
    if (!folder) std::_Exit(3);
    auto log = ManagerLog::toFile(std::move(folder).value(), "cvsvcd.log");
    if (!log) std::_Exit(4);
    body(**log);
  });
  return readAll(root.path() / "services" / "cvsvcd.log");
}

TEST(ManagerLog, FileStaysWithinItsBoundAndKeepsOneGeneration) {
  testsupport::TempDir root("manager-log");
  const std::string line(200, 'x');
  logFileOf(root, [&](ManagerLog& log) {
    // Each step counts 230 bytes for a 200-byte text, leaving 30 for what the log adds to a line.
    // Three times the bound is enough for more than one renewal, so a second older generation
    // would show up if one were kept.
    for (std::uintmax_t written = 0; written < 3 * ManagerLog::kMaxFileBytes; written += 230) {
      log.write(line);
    }
  });
  const auto folder = root.path() / "services";
  const auto current = std::filesystem::file_size(folder / "cvsvcd.log");
  const auto older = std::filesystem::file_size(folder / "cvsvcd.log.1");
  EXPECT_LE(current, ManagerLog::kMaxFileBytes + 300);
  EXPECT_LE(older, ManagerLog::kMaxFileBytes + 300);
  // The older file must lie above the bound, yet by no more than 300 bytes: a file is set aside
  // only once a write has carried it past the bound, and one line is all the excess allowed.
  EXPECT_GT(older, ManagerLog::kMaxFileBytes);
  EXPECT_FALSE(std::filesystem::exists(folder / "cvsvcd.log.2"));
  struct stat info {};
  ASSERT_EQ(::stat((folder / "cvsvcd.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST(ManagerLog, RepeatsAreCountedPerAccountAndReason) {
  testsupport::TempDir root("manager-log");
  const std::string text = logFileOf(root, [](ManagerLog& log) {
    // Two accounts alternate, so a counter that only compared a line with the one before it would
    // find no repeats. Of each account's 500 lines the first is written at once and the other 499
    // are counted.
    for (int i = 0; i < 500; ++i) {
      log.noteRepeated("uid 65534", "limit", "turning a client of uid 65534 away");
      log.noteRepeated("uid 60001", "limit", "turning a client of uid 60001 away");
    }
    log.noteRepeated("uid 65534", "time-out", "closing a connection of uid 65534");
    // Far more accounts than are counted apart.
    for (int uid = 0; uid < 1000; ++uid) {
      log.noteRepeated("uid " + std::to_string(100000 + uid), "limit", "flood");
    }
    log.flush();
  });
  struct Case {
    std::string part;
    std::size_t count;
  };
  // The line feed at the end of a part tells a first line from its sum, which goes on with "(and
  // 499 more". Three pairs are already in use when the flood begins, yet its limit is lowered by
  // only 2, so one flood line is written beyond the pairs left to it.
  const Case cases[] = {
      {"turning a client of uid 65534 away\n", 1},
      {"turning a client of uid 65534 away (and 499 more in the last 60 seconds)", 1},
      {"turning a client of uid 60001 away (and 499 more in the last 60 seconds)", 1},
      {"closing a connection of uid 65534\n", 1},
      {"flood\n", ManagerLog::kMaxCountedPairs - 2},
      {"more of other accounts in the last 60 seconds", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(countOf(text, c.part), c.count) << text.substr(0, 2000);
  }
  EXPECT_LT(text.size(), 64u * 1024) << "a flood of accounts filled the log";
}

// Lines that clients cause take a share of each file; beyond it they are counted, so the
// manager's own lines are pushed out by its own lines only.
TEST(ManagerLog, ClientLinesTakeAShareOfTheFileAndNeverPushTheManagersOut) {
  testsupport::TempDir root("manager-log");
  const std::string wide(2000, 'c');
  const std::string own(1000, 'r');
  const auto folder = root.path() / "services";
  // This child opens the log itself instead of using logFileOf, because the file has to be
  // examined midway, while the log is still open. Exit codes 5 to 7 tell which of those checks
  // failed.
  inChild([&] {
    auto opened = PrivateFolder::open(folder, 0755);
    if (!opened) std::_Exit(3);
    auto log = ManagerLog::toFile(std::move(opened).value(), "cvsvcd.log");
    if (!log) std::_Exit(4);
    (*log)->write("serving");
    // More accounts than are counted apart, each with a wide line: twice the share.
    for (int uid = 0; uid < 300; ++uid) {
      (*log)->noteRepeated("uid " + std::to_string(100000 + uid), "malformed frame", wide);
    }
    // Client lines alone must not have renewed the file, or "serving" would already have moved to
    // the older generation.
    if (std::filesystem::exists(folder / "cvsvcd.log.1")) std::_Exit(5);
    const std::string before = readAll(folder / "cvsvcd.log");
    if (before.find("]: serving\n") == std::string::npos) std::_Exit(6);
    // The 8192 bytes of allowance leave room for the lines that are not the clients' and for a
    // wide line that starts within the share and ends beyond it.
    if (before.size() > ManagerLog::kRepeatedShare + 2 * 4096) std::_Exit(7);
    // The manager's own lines renew the file; the new one has room for clients again.
    for (std::uintmax_t written = 0; written < ManagerLog::kMaxFileBytes; written += own.size()) {
      (*log)->write(own);
    }
    (*log)->noteRepeated("uid 99", "malformed frame", "after the renewal");
    (*log)->flush();
  });
  const std::string older = readAll(folder / "cvsvcd.log.1");
  const std::string current = readAll(folder / "cvsvcd.log");
  // Finding "serving" here also shows that the file was renewed just once; with one older
  // generation kept, a second renewal would have dropped it.
  EXPECT_NE(older.find("]: serving\n"), std::string::npos) << older.substr(0, 300);
  EXPECT_NE(older.find("further ones are counted, not written"), std::string::npos);
  // One line more than fits is accepted, for the line that crosses the limit: a share of 10000
  // bytes would allow 10000 / 2000 + 1 = 6.
  EXPECT_LE(countOf(older, wide), ManagerLog::kRepeatedShare / wide.size() + 1);
  EXPECT_NE(current.find(" lines that clients caused were counted, not written, in cvsvcd.log.1"),
            std::string::npos)
      << current.substr(0, 300);
  // Past the pairs counted apart, the new account is counted with the others; their sum is a
  // client's line again, in the new file.
  EXPECT_NE(current.find("more of other accounts in the last 60 seconds"), std::string::npos)
      << current.substr(0, 300);
}

TEST(ManagerLog, ControlBytesOfClientsAreShownNotObeyed) {
  testsupport::TempDir root("manager-log");
  const std::string text = logFileOf(root, [](ManagerLog& log) {
    // The text mixes escape sequences, a bell and a line feed with the two-byte UTF-8 form of
    // U+009B, a control character that some terminals treat like the escape character followed by
    // a bracket.
    log.write("unknown field \"\x1b]0;owned\x07\x1b[2J\"\nforged line \xc2\x9b");
  });
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  std::string folded = text;
  // Folding the case lets the check accept hexadecimal digits in either case, "\x1B" as well as
  // "\x1b".
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(folded.find("\\x1b]0;owned\\x07"), std::string::npos) << text;
  EXPECT_EQ(countOf(text, "\n"), 1u) << "a client's line feed began a line of its own: " << text;
}

TEST(ManagerLog, JournalLinesCarryNoTimeOfTheirOwn) {
  testsupport::TempDir root("manager-log");
  const auto errors = root.path() / "stderr";
  struct Case {
    std::string name;
    std::string invocation;  // INVOCATION_ID, when not empty
    bool isStreamOfStderr;   // JOURNAL_STREAM names standard error
    bool isOtherStream;      // JOURNAL_STREAM names another file
    bool isStamped;
  };
  const Case cases[] = {
      {"a terminal or a file", "", false, false, true},
      {"a unit", "0123456789abcdef", false, false, false},
      {"the journal's stream", "", true, false, false},
      {"a stream inherited, then redirected", "", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file keeps a child that fails early from being judged by the text of the case
    // before it.
    std::filesystem::remove(errors);
    inChild([&] {
      const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // The redirection happens in the child, so the test runner keeps its own standard error. It
      // and the environment must be in place before the log is constructed below.
      if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) std::_Exit(3);
      ::unsetenv("INVOCATION_ID");
      ::unsetenv("JOURNAL_STREAM");
      if (!c.invocation.empty()) ::setenv("INVOCATION_ID", c.invocation.c_str(), 1);
      struct stat info {};
      if (c.isStreamOfStderr || c.isOtherStream) {
        if (::stat(c.isOtherStream ? "/dev/null" : errors.c_str(), &info) != 0) std::_Exit(4);
        // The variable has the form device:inode. Taking the numbers of /dev/null gives a
        // well-formed value that does not match standard error, as after a redirection.
        const std::string stream = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
        ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
      }
      ManagerLog().write("serving");
    });
    const std::string text = readAll(errors);
    // rfind with position 0 matches only at the very start, so any other result means something
    // precedes "cvsvcd[". Empty text would pass as stamped too, which the next check rules out.
    EXPECT_EQ(text.rfind("cvsvcd[", 0) != 0, c.isStamped) << text;
    EXPECT_NE(text.find("]: serving\n"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace platform::services
