// cvreg against a real store, run as root and as an unprivileged user.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/paths.h"
#include "foundation/registry_store.h"
#include "foundation/shared_constants.h"
#include "platform/package_data.h"
#include "platform/registry/encoding.h"
#include "testsupport/child_process.h"
#include "testsupport/reachable_copy.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace {

const std::string kCvreg = CVREG_PATH;
const std::filesystem::path kData =
    std::filesystem::path(CORVANE_SOURCE_DIR) / "platform" / "tests" / "data";
constexpr const char* kProduct = "HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane";
constexpr unsigned kNobody = 65534;

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A process of another account that opens files while it may and holds them, as a user can
// before root changes who may read them. It answers each request with one line: at its start,
// the names of the files it opened; "lock": how many read locks it took on byte 120 (SQLite's
// write lock) of the "-shm" files it holds; "find TEXT": the names of the files it holds that
// show TEXT, as bytes or as UTF-16; "run PROGRAM": "running" once it holds a read lock on a far
// byte of the first file, and then runs PROGRAM with every file still open and locked, its
// standard input the pipe of requests (so it waits there, however long the test likes);
// "write": "1" once it holds the first file read-write through SQLite in a read transaction, as
// a writer that is still running does.
class DescriptorHolder {
 public:
  DescriptorHolder(uid_t uid, const std::vector<gid_t>& groups,
                   const std::vector<std::filesystem::path>& files) {
    int requests[2];
    int answers[2];
    if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(requests[1]);
      ::close(answers[0]);
      serve(requests[0], answers[1], uid, groups, files);
      ::_exit(0);
    }
    ::close(requests[0]);
    ::close(answers[1]);
    requests_ = requests[1];
    answers_ = answers[0];
    opened_ = readLine(answers_);
  }
  ~DescriptorHolder() {
    if (requests_ >= 0) ::close(requests_);
    if (answers_ >= 0) ::close(answers_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  DescriptorHolder(const DescriptorHolder&) = delete;
  DescriptorHolder& operator=(const DescriptorHolder&) = delete;

  const std::string& opened() const { return opened_; }
  pid_t pid() const { return pid_; }
  std::string ask(const std::string& request) {
    const std::string line = request + "\n";
    if (::write(requests_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return "no holder";
    }
    return readLine(answers_);
  }

 private:
  static std::string readLine(int fd) {
    std::string line;
    char ch;
    while (::read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
    return line;
  }

  static void answer(int fd, const std::string& text) {
    const std::string line = text + "\n";
    (void)!::write(fd, line.data(), line.size());  // a lost answer fails the caller's check
  }

  static void serve(int in, int out, uid_t uid, const std::vector<gid_t>& groups,
                    const std::vector<std::filesystem::path>& files) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(uid) != 0 ||
        ::setuid(uid) != 0) {
      answer(out, "cannot become uid " + std::to_string(uid));
      return;
    }
    std::vector<std::pair<std::string, int>> held;
    std::string names;
    for (const auto& file : files) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      held.emplace_back(file.filename().string(), fd);
      names += (names.empty() ? "" : " ") + file.filename().string();
    }
    answer(out, names);
    sqlite3* writer = nullptr;
    for (std::string request; !(request = readLine(in)).empty();) {
      if (request.starts_with("run ") && !held.empty()) {
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0x40000000;  // SQLite's lock page, far beyond the data
        lock.l_len = 1;
        if (::fcntl(held.front().second, F_SETLK, &lock) != 0) {
          answer(out, std::string("cannot lock: ") + std::strerror(errno));
          continue;
        }
        for (const auto& [name, fd] : held) ::fcntl(fd, F_SETFD, 0);
        const std::string program = request.substr(4);
        answer(out, "running");
        ::dup2(in, STDIN_FILENO);
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // its prompt
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
        ::execl(program.c_str(), program.c_str(), nullptr);
        return;
      } else if (request == "write" && !files.empty()) {
        const bool isHeld = sqlite3_open_v2(files.front().c_str(), &writer, SQLITE_OPEN_READWRITE,
                                            nullptr) == SQLITE_OK &&
                            sqlite3_exec(writer, "BEGIN; SELECT count(*) FROM sqlite_master;",
                                         nullptr, nullptr, nullptr) == SQLITE_OK;
        answer(out, isHeld ? "1" : sqlite3_errmsg(writer));
      } else if (request == "lock") {
        int locks = 0;
        for (const auto& [name, fd] : held) {
          if (!name.ends_with("-shm")) continue;
          struct flock lock {};
          lock.l_type = F_RDLCK;
          lock.l_whence = SEEK_SET;
          lock.l_start = 120;
          lock.l_len = 1;
          if (::fcntl(fd, F_SETLK, &lock) == 0) ++locks;
        }
        answer(out, std::to_string(locks));
      } else if (request.starts_with("find ")) {
        const std::string text = request.substr(5);
        std::string wide;
        for (char ch : text) wide += std::string{ch, '\0'};
        std::string found;
        for (const auto& [name, fd] : held) {
          std::string content;
          char buffer[65536];
          for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, content.size())) > 0;) {
            content.append(buffer, static_cast<std::size_t>(n));
          }
          if (content.find(text) != std::string::npos || content.find(wide) != std::string::npos) {
            found += (found.empty() ? "" : " ") + name;
          }
        }
        answer(out, found);
      }
    }
  }

  pid_t pid_ = -1;
  int requests_ = -1;
  int answers_ = -1;
  std::string opened_;
};

class Cvreg : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unprivileged user must reach the store below the temporary root.
    std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  }

  testsupport::ChildProcess::Outcome cvreg(std::vector<std::string> args,
                                           const std::string& root = "") {
    args.insert(args.begin(), {kCvreg, "--root", root.empty() ? root_.str() : root});
    return testsupport::ChildProcess::run(args);
  }

  // As nobody, a member of `groups` only.
  testsupport::ChildProcess::Outcome cvregAsNobody(std::vector<std::string> args,
                                                   const std::vector<gid_t>& groups = {}) {
    std::string groupList;
    for (const gid_t group : groups) {
      groupList += (groupList.empty() ? "" : ",") + std::to_string(group);
    }
    std::vector<std::string> argv = {"setpriv",
                                     "--reuid=" + std::to_string(kNobody),
                                     "--regid=" + std::to_string(kNobody),
                                     groups.empty() ? "--clear-groups" : "--groups=" + groupList,
                                     cvregForNobody_.str(),
                                     "--root",
                                     root_.str()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::ChildProcess::run(argv);
  }

  // A machine store as an older version left it: files every user may open (0644), the last
  // writes still in the log, `secret` as the product key's password in machine.db, no protection
  // recorded and no copy for readers.
  void makeOlderStore(const std::string& secret) {
    const std::filesystem::path store = root_.path() / "registry";
    std::filesystem::remove_all(store);
    ASSERT_EQ(cvreg({"set", "HKLM\\Software\\Other", "x", "REG_SZ", "y"}).exitCode, 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((store / "machine.db").c_str(), &db), SQLITE_OK);
    // As a writer that is still running leaves it.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    std::string hex;
    for (unsigned char ch : platform::registry::encodeString(secret)) {
      char buffer[3];
      std::snprintf(buffer, sizeof buffer, "%02X", ch);
      hex += buffer;
    }
    const std::string sql =
        "INSERT INTO keys(parent, name, fold) SELECT id, 'brellix', 'BRELLIX' FROM keys "
        "WHERE parent = 1 AND fold = 'SOFTWARE';"
        "INSERT INTO keys(parent, name, fold) SELECT id, 'Corvane', 'CORVANE' FROM keys "
        "WHERE fold = 'BRELLIX';"
        "INSERT INTO keys(parent, name, fold) SELECT id, 'smtp', 'SMTP' FROM keys "
        "WHERE fold = 'CORVANE';"
        "INSERT INTO vals(key, fold, seq, name, type, data) SELECT id, 'PASSWORD', 1, "
        "'password', 1, x'" +
        hex + "' FROM keys WHERE fold = 'SMTP';";
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
    for (const char* name :
         {"protected.db", "protected.db-wal", "protected.db-shm", "protected-readers.db",
          "protected-readers.gen", "machine-readers.db", "machine-readers.gen"}) {
      std::filesystem::remove(store / name);
    }
    for (const char* name : {"machine.db", "machine.db-wal", "machine.db-shm"}) {
      ASSERT_EQ(::chmod((store / name).c_str(), 0644), 0) << name;
    }
  }

  testsupport::TempRoot root_;
  // nobody may not reach the build tree (a clone in a 0700 folder).
  testsupport::ReachableCopy cvregForNobody_{kCvreg};
};

TEST_F(Cvreg, FixtureImportExportRoundTrip) {
  auto imported = cvreg({"import", (kData / "every_syntax.reg").string()});
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  EXPECT_NE(imported.out.find("Imported"), std::string::npos);

  std::filesystem::path first = root_.path() / "first.reg";
  auto exported = cvreg({"export", kProduct, first.string()});
  ASSERT_EQ(exported.exitCode, 0) << exported.err;
  EXPECT_EQ(readFile(first), readFile(kData / "every_syntax.expected.reg"));

  testsupport::TempDir other;
  auto again = cvreg({"import", first.string()}, other.str());
  ASSERT_EQ(again.exitCode, 0) << again.err;
  auto second = cvreg({"export", kProduct}, other.str());
  ASSERT_EQ(second.exitCode, 0) << second.err;
  std::vector<std::uint8_t> firstBytes = readFile(first);
  EXPECT_EQ(second.out, std::string(firstBytes.begin(), firstBytes.end()));
}

// An export replaces only a file: a device, FIFO, folder or link named as its FILE (a user's
// /dev/null or /dev/stdout, here copies in a folder of the test's) is refused and stays as it
// was, where the export's rename would have put a file in its place.
TEST_F(Cvreg, AnExportReplacesOnlyAFile) {
  ASSERT_EQ(cvreg({"set", "HKLM\\Software\\A", "v", "REG_SZ", "x"}).exitCode, 0);
  testsupport::TempDir dir;
  const std::filesystem::path target = dir.path() / "target.reg";
  std::ofstream(target) << "kept";
  struct Case {
    std::string name;
    std::string kind;
    std::function<bool(const std::filesystem::path&)> make;
    std::function<bool(const std::filesystem::path&)> isStill;
  };
  const std::vector<Case> cases = {
      {"fifo", "a FIFO", [](const auto& p) { return ::mkfifo(p.c_str(), 0644) == 0; },
       [](const auto& p) { return std::filesystem::is_fifo(std::filesystem::symlink_status(p)); }},
      {"link", "a link", [&](const auto& p) { return ::symlink(target.c_str(), p.c_str()) == 0; },
       [&](const auto& p) {
         return std::filesystem::is_symlink(p) && readFile(target) == readFile(dir.path() / "kept");
       }},
      {"folder", "a folder", [](const auto& p) { return std::filesystem::create_directory(p); },
       [](const auto& p) { return std::filesystem::is_directory(p); }},
      // The null device's numbers, made where only root may make a device.
      {"null", "a character device",
       [](const auto& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0; },
       [](const auto& p) {
         return std::filesystem::is_character_file(std::filesystem::symlink_status(p));
       }},
  };
  std::ofstream(dir.path() / "kept") << "kept";
  std::vector<std::string> made = {"kept", "target.reg"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path named = dir.path() / c.name;
    if (!c.make(named)) {
      ASSERT_NE(::geteuid(), 0u) << "cannot make " << c.kind << ": " << std::strerror(errno);
      continue;
    }
    made.push_back(c.name);
    auto exported = cvreg({"export", "HKLM\\Software\\A", named.string()});
    EXPECT_EQ(exported.exitCode, 1) << exported.err;
    EXPECT_NE(
        exported.err.find(named.string() + " is " + c.kind + ", not a file: it is not replaced"),
        std::string::npos)
        << exported.err;
    EXPECT_TRUE(c.isStill(named));
  }
  // Nothing of the export is left beside them.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(left, made);
}

TEST_F(Cvreg, ValueWrittenInOneCaseIsReadInAnother) {
  ASSERT_EQ(
      cvreg({"set", "HKLM\\Software\\brellix\\Corvane\\syslog", "PORT_UDP", "REG_DWORD", "514"})
          .exitCode,
      0);
  auto query = cvreg({"query", "HKLM\\software\\brellix\\corvane\\Syslog", "port_udp"});
  ASSERT_EQ(query.exitCode, 0) << query.err;
  EXPECT_EQ(query.out,
            "HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\syslog\n"
            "    PORT_UDP    REG_DWORD    0x202 (514)\n");
  auto list = cvreg({"list", "hklm\\SOFTWARE\\BRELLIX\\CORVANE"});
  EXPECT_EQ(list.out, "syslog\n");
}

TEST_F(Cvreg, SetsEveryTypeAndQueriesRecursively) {
  const std::string key = "HKCU\\Software\\Types";
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {{"sz", "REG_SZ", "text"}, "    sz    REG_SZ    text\n"},
      {{"", "REG_SZ", "default"}, "    (Default)    REG_SZ    default\n"},
      {{"ex", "REG_EXPAND_SZ", "%PATH%"}, "    ex    REG_EXPAND_SZ    %PATH%\n"},
      {{"multi", "REG_MULTI_SZ", "a", "b"}, "    multi    REG_MULTI_SZ    a\\0b\n"},
      {{"dw", "reg_dword", "0x10"}, "    dw    REG_DWORD    0x10 (16)\n"},
      // A leading zero is decimal, as the usage says: no octal.
      {{"zero", "REG_DWORD", "010"}, "    zero    REG_DWORD    0xa (10)\n"},
      {{"qw", "REG_QWORD", "4294967296"}, "    qw    REG_QWORD    0x100000000 (4294967296)\n"},
      {{"bin", "REG_BINARY", "01,ff", "02"}, "    bin    REG_BINARY    01FF02\n"},
      {{"raw", "0x12345", "abcd"}, "    raw    0x12345    ABCD\n"},
  };
  std::string expected = "HKEY_CURRENT_USER\\Software\\Types\n";
  for (const Case& c : cases) {
    std::vector<std::string> args = {"set", key};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto set = cvreg(args);
    ASSERT_EQ(set.exitCode, 0) << c.args[0] << ": " << set.err;
    expected += c.shown;
  }
  ASSERT_EQ(cvreg({"create", key + "\\Child\\Grandchild"}).exitCode, 0);
  expected +=
      "\nHKEY_CURRENT_USER\\Software\\Types\\Child\n\n"
      "HKEY_CURRENT_USER\\Software\\Types\\Child\\Grandchild\n\n";
  auto query = cvreg({"query", key});
  ASSERT_EQ(query.exitCode, 0) << query.err;
  EXPECT_EQ(query.out, expected);
}

TEST_F(Cvreg, ClearErrorsAndExitCodes) {
  ASSERT_EQ(cvreg({"set", "HKLM\\Software\\A", "v", "REG_DWORD", "1"}).exitCode, 0);
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"query", "HKLM\\Software\\Missing"}, 3, "does not exist (code 2)"},
      {{"query", "HKLM\\Software\\A", "missing"}, 3, "does not exist (code 2)"},
      {{"delete-value", "HKLM\\Software\\A", "missing"}, 3, "(code 2)"},
      // A number too large is said as such; only what is no number is called so.
      {{"set", "HKLM\\Software\\A", "v", "REG_DWORD", "4294967296"},
       2,
       "\"4294967296\" is out of range for REG_DWORD, which holds 0 to 4294967295 (0xFFFFFFFF)"},
      {{"set", "HKLM\\Software\\A", "v", "REG_QWORD", "0x10000000000000000"}, 2, "out of range"},
      {{"set", "HKLM\\Software\\A", "v", "0x100000000", "00"}, 2, "out of range"},
      {{"set", "HKLM\\Software\\A", "v", "REG_DWORD", "12x"}, 2, "\"12x\" is not a number"},
      {{"set", "HKLM\\Software\\A", "v", "REG_DWORD", "-1"}, 2, "is not a number"},
      {{"--user", "4294967295", "query", "HKCU"},
       2,
       "--user takes a numeric uid from 0 to 4294967294, not \"4294967295\""},
      {{"set", "HKLM\\Software\\A", "v", "REG_WHAT", "1"}, 2, "unknown value type"},
      {{"set", "HKLM\\Software\\A", "v", "REG_BINARY", "0g"}, 2, "hex bytes"},
      {{"query", "HKEY_USERS\\x"}, 2, "does not start with"},
      {{"delete-tree", "HKLM"}, 2, "whole root"},
      {{"frobnicate"}, 2, "unknown command"},
      // A missing file is a failure: 3 means a missing key or value.
      {{"import", (kData / "missing.reg").string()}, 1, "missing.reg"},
      {{"export", "HKLM\\Software\\A", "/nonexistent/folder/out.reg"}, 1, "(code 2)"},
      // A folder named as the file: an error, not an uncaught exception.
      {{"import", kData.string()}, 1, "Is a directory"},
      {{}, 2, "no command"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& arg : c.args) trace += arg + " ";
    SCOPED_TRACE(trace.empty() ? "(none)" : trace);
    auto outcome = cvreg(c.args);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
  }
  auto help = cvreg({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("delete-tree KEY"), std::string::npos);
}

TEST_F(Cvreg, AWritePastTheFileSizeLimitIsReportedAsAFullDisk) {
  // Under "ulimit -f" or a unit's LimitFSIZE: the write fails and says so, where SIGXFSZ would
  // end the program without a word. The limit leaves room for the store (about 50 KiB, with its
  // 32 KiB shared-memory file), not for the export of its 40 KiB value (240 KiB of UTF-16 text)
  // nor for a new value of 160 KiB.
  constexpr const char* kLimit = "--fsize=131072";
  auto hexData = [](std::size_t kib, char digit) {
    return std::vector<std::string>(kib / 20, std::string(40960, digit));
  };
  std::vector<std::string> set = {"set", "HKLM\\Software\\Big", "blob", "REG_BINARY"};
  for (const std::string& part : hexData(40, 'a')) set.push_back(part);
  ASSERT_EQ(cvreg(set).exitCode, 0);
  std::vector<std::string> setMore = {"set", "HKLM\\Software\\Big", "more", "REG_BINARY"};
  for (const std::string& part : hexData(160, 'b')) setMore.push_back(part);
  struct Case {
    std::vector<std::string> args;
    std::string start;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"export", "HKLM\\Software", (root_.path() / "big.reg").string()},
       "cvreg: write ",
       "File too large (code 112)"},
      // SQLite keeps no errno for a failed write of its write-ahead log; its own words stand.
      {setMore, "cvreg: commit in HKEY_LOCAL_MACHINE store ", "(code "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {"prlimit", kLimit, "--", kCvreg, "--root", root_.str()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto limited = testsupport::ChildProcess::run(argv);
    EXPECT_EQ(limited.exitCode, 1) << "a signal ends it with -1: " << limited.err;
    EXPECT_TRUE(limited.err.starts_with(c.start)) << limited.err;
    EXPECT_NE(limited.err.find(c.reason), std::string::npos) << limited.err;
  }
  // The store is whole, and the value that did not fit is not in it.
  EXPECT_EQ(cvreg({"query", "HKLM\\Software\\Big", "blob"}).exitCode, 0);
  EXPECT_EQ(cvreg({"query", "HKLM\\Software\\Big", "more"}).exitCode, 3);
}

TEST_F(Cvreg, DeleteTreeAndRestrictedImport) {
  ASSERT_EQ(
      cvreg({"set", std::string(kProduct) + "\\Targets\\a\\b", "v", "REG_DWORD", "1"}).exitCode, 0);
  ASSERT_EQ(cvreg({"set", "HKLM\\Software\\Other", "keep", "REG_SZ", "yes"}).exitCode, 0);

  // The file touches a key outside the product key on line 6: nothing of it is imported.
  std::filesystem::path file = root_.path() / "drop.reg";
  std::ofstream(file) << "REGEDIT4\r\n\r\n[" << kProduct
                      << "\\Targets]\r\n\"new\"=dword:1\r\n\r\n"
                         "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"keep\"=\"no\"\r\n";
  auto refused = cvreg({"import", file.string(), "--below", kProduct});
  EXPECT_EQ(refused.exitCode, 4) << refused.err;
  EXPECT_NE(refused.err.find("line 6: "), std::string::npos) << refused.err;
  EXPECT_EQ(cvreg({"query", std::string(kProduct) + "\\Targets", "new"}).exitCode, 3);
  EXPECT_NE(cvreg({"query", "HKLM\\Software\\Other", "keep"}).out.find("yes"), std::string::npos);

  auto deleted = cvreg({"delete-tree", std::string(kProduct) + "\\targets"});
  ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
  EXPECT_EQ(cvreg({"query", std::string(kProduct) + "\\Targets"}).exitCode, 3);
  EXPECT_EQ(cvreg({"list", kProduct}).out, "");
}

TEST_F(Cvreg, UnprivilegedUserReadsButCannotWriteMachineStore) {
  // Outside the protected product key, which nobody may not read.
  const std::string openKey = "HKEY_LOCAL_MACHINE\\Software\\Other";
  ASSERT_EQ(cvreg({"set", openKey + "\\syslog", "PORT_UDP", "REG_DWORD", "514"}).exitCode, 0);
  auto read = cvregAsNobody({"query", openKey + "\\syslog", "PORT_UDP"});
  ASSERT_EQ(read.exitCode, 0) << read.err;
  EXPECT_NE(read.out.find("0x202 (514)"), std::string::npos);
  auto exported = cvregAsNobody({"export", openKey});
  EXPECT_EQ(exported.exitCode, 0) << exported.err;

  std::filesystem::path file = root_.path() / "nobody.reg";
  std::ofstream(file) << "REGEDIT4\r\n\r\n[" << openKey << "]\r\n\"x\"=dword:1\r\n";
  const std::vector<std::vector<std::string>> writes = {
      {"set", openKey + "\\syslog", "PORT_UDP", "REG_DWORD", "1"},
      {"set", openKey + "\\new", "v", "REG_DWORD", "1"},
      {"create", openKey + "\\new"},
      {"delete-value", openKey + "\\syslog", "PORT_UDP"},
      {"delete-tree", openKey + "\\syslog"},
      {"import", file.string()},
  };
  for (const auto& args : writes) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto outcome = cvregAsNobody(args);
    EXPECT_EQ(outcome.exitCode, 4) << outcome.err;
    EXPECT_NE(outcome.err.find("(code 5)"), std::string::npos) << outcome.err;
  }
  auto after = cvreg({"query", openKey + "\\syslog", "PORT_UDP"});
  EXPECT_NE(after.out.find("0x202 (514)"), std::string::npos) << "a refused write changed data";

  // A root that does not exist and cannot be made is said to be missing.
  const std::string absent = "/corvane-absent-root-" + std::to_string(::getpid());
  auto list =
      testsupport::ChildProcess::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      cvregForNobody_.str(), "--root", absent, "list", "HKLM"});
  EXPECT_EQ(list.exitCode, 3) << list.err;
  EXPECT_NE(list.err.find("does not exist"), std::string::npos) << list.err;
  EXPECT_FALSE(std::filesystem::exists(absent));

  // The user's own settings live in a file of its own, in a folder only root may make for it.
  auto early = cvregAsNobody({"set", "HKCU\\Software\\brellix\\Corvane", "mine", "REG_SZ", "yes"});
  EXPECT_EQ(early.exitCode, 4) << early.err;
  EXPECT_NE(early.err.find("does not exist yet, and only root may create it"), std::string::npos)
      << early.err;
  ASSERT_EQ(cvreg({"--user", std::to_string(kNobody), "create", "HKCU\\Software"}).exitCode, 0);
  auto own = cvregAsNobody({"set", "HKCU\\Software\\brellix\\Corvane", "mine", "REG_SZ", "yes"});
  ASSERT_EQ(own.exitCode, 0) << own.err;
  std::filesystem::path userFile = root_.path() / "registry" / "users" / "65534" / "user.db";
  struct stat st {};
  ASSERT_EQ(::stat(userFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(cvregAsNobody({"query", "HKCU\\Software\\brellix\\Corvane", "mine"}).out.find("yes"),
            std::string::npos);
  EXPECT_EQ(cvreg({"query", "HKCU\\Software\\brellix\\Corvane", "mine"}).exitCode, 3);
}

// A user's store holds that user's words; root lists them with `cvreg --user UID query` on a
// terminal, which must show the sequences in key names, value names and data (bidirectional
// controls too), never obey them, and cut a line as long as the user likes.
TEST_F(Cvreg, AUsersNamesAndDataReachRootsTerminalAsText) {
  const std::string user = std::to_string(kNobody);
  const std::string key = "HKCU\\Software\\t\x1b]0;owned\x07";
  ASSERT_EQ(cvreg({"--user", user, "set", key, "n\x1b[2J", "REG_SZ",
                   "d\x1b[8m\xc2\x9b"
                   "1m\xc3\xa4"})
                .exitCode,
            0);
  ASSERT_EQ(cvreg({"--user", user, "set", key, "multi", "REG_MULTI_SZ", "a\x7f", "b\rc"}).exitCode,
            0);
  const std::string longData = "\xe2\x80\xae" + std::string(100000, 'z');
  ASSERT_EQ(cvreg({"--user", user, "set", key, "long", "REG_SZ", longData}).exitCode, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"query", "HKCU\\Software"},
        std::vector<std::string>{"query", key, "n\x1b[2J"},
        std::vector<std::string>{"list", "HKCU\\Software"}}) {
    SCOPED_TRACE(args[0] + " " + std::to_string(args.size()));
    std::vector<std::string> argv = {kCvreg, "--root", root_.str(), "--user", user};
    argv.insert(argv.end(), args.begin(), args.end());
    auto shown =
        testsupport::ChildProcess::run(argv, {}, testsupport::ChildProcess::Output::Terminal);
    ASSERT_EQ(shown.exitCode, 0) << shown.out;
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("\xc2\x9b"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("\xe2\x80\xae"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("t\\x1B]0;owned\\x07"), std::string::npos) << shown.out;
    if (args[0] == "list") continue;
    EXPECT_NE(shown.out.find("n\\x1B[2J    REG_SZ    d\\x1B[8m\\xC2\\x9B1m\xc3\xa4\r\n"),
              std::string::npos)
        << shown.out;
    if (args.size() == 3) continue;
    const std::string shownStart = "    long    REG_SZ    \\xE2\\x80\\xAE";
    EXPECT_NE(shown.out.find(shownStart + std::string(4096 - shownStart.size(), 'z') + " [... " +
                             std::to_string(100000 - (4096 - shownStart.size())) +
                             " more bytes of this line not shown]\r\n"),
              std::string::npos)
        << shown.out;
  }
  auto tree = cvreg({"--user", user, "query", "HKCU\\Software"});
  EXPECT_NE(tree.out.find("multi    REG_MULTI_SZ    a\\x7F\\0b\\x0Dc\n"), std::string::npos)
      << tree.out;
  EXPECT_NE(tree.out.find("long    REG_SZ    \\xE2\\x80\\xAE" + std::string(100000, 'z') + "\n"),
            std::string::npos)
      << "a pipe gets every byte";
}

// A user's key data reaches root's terminal only through the escape rule: an export goes to a
// file (which keeps every byte) and is refused on a terminal; error lines quote names escaped.
TEST_F(Cvreg, AUsersKeyDataReachesRootsTerminalOnlyEscaped) {
  const std::string user = std::to_string(kNobody);
  const std::string key = "HKCU\\Software\\e\x1b]0;t\x07";
  const std::string data = "d\x1b[2J\x07\xc2\x9b";
  ASSERT_EQ(cvreg({"--user", user, "set", key, "v", "REG_SZ", data}).exitCode, 0);
  auto onTerminal = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kCvreg, "--root", root_.str(), "--user", user};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::ChildProcess::run(argv, {}, testsupport::ChildProcess::Output::Terminal);
  };
  auto isObeyable = [](const std::string& text) {
    return text.find_first_of("\x1b\x07") != std::string::npos ||
           text.find("\xc2\x9b") != std::string::npos;
  };
  const std::vector<std::uint8_t> utf16 = platform::registry::encodeString(data);
  const std::string wide(utf16.begin(), utf16.end() - 2);  // without its NUL
  struct Case {
    std::vector<std::string> options;
  };
  for (const Case& c : {Case{{}}, Case{{"--regedit4"}}}) {
    SCOPED_TRACE(c.options.empty() ? "version 5" : "REGEDIT4");
    for (const std::vector<std::string>& target :
         {std::vector<std::string>{}, std::vector<std::string>{"-"}}) {
      std::vector<std::string> args = {"export", key};
      args.insert(args.end(), target.begin(), target.end());
      args.insert(args.end(), c.options.begin(), c.options.end());
      auto shown = onTerminal(args);
      EXPECT_NE(shown.exitCode, 0) << shown.out;
      EXPECT_FALSE(isObeyable(shown.out)) << shown.out;
      EXPECT_NE(shown.out.find("give a FILE"), std::string::npos) << shown.out;
    }
    const std::filesystem::path file = root_.path() / "user.reg";
    std::vector<std::string> args = {"export", key, file.string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto written = onTerminal(args);
    ASSERT_EQ(written.exitCode, 0) << written.out;
    const std::vector<std::uint8_t> bytes = readFile(file);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find(c.options.empty() ? wide : data), std::string::npos) << "kept as it is";
  }

  // A value name with a line feed cannot be exported; the error names the key, escaped.
  ASSERT_EQ(cvreg({"--user", user, "set", key, "a\nb\x1b[8m", "REG_SZ", "x"}).exitCode, 0);
  auto refused = onTerminal({"export", key, (root_.path() / "refused.reg").string()});
  EXPECT_NE(refused.exitCode, 0) << refused.out;
  EXPECT_FALSE(isObeyable(refused.out)) << refused.out;
  EXPECT_NE(refused.out.find("e\\x1B]0;t\\x07"), std::string::npos) << refused.out;
  auto missing = onTerminal({"query", key, "a\nb\x1b[8m\x07"});
  EXPECT_EQ(missing.exitCode, 3) << missing.out;
  EXPECT_FALSE(isObeyable(missing.out)) << missing.out;
  EXPECT_EQ(missing.out.find("a\nb"), std::string::npos) << missing.out;
}

TEST_F(Cvreg, ProductKeyIsReadByRootAndTheServicesOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run cvreg as another user";
  // The store as any program of the product leaves it once it has opened it as root.
  brellix::paths::resetCorvaneRoot();
  ASSERT_NE(brellix::registryStore(), nullptr);
  const std::filesystem::path demo = std::filesystem::path(CORVANE_SOURCE_DIR) / "networkservices" /
                                     "demo" / "cv_network_svc_snmp_demo.reg";
  auto imported = cvreg({"import", demo.string()});
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  const std::string user = "HKLM\\Software\\brellix\\Corvane\\snmp\\users\\demo";
  auto asRoot = cvreg({"query", user});
  EXPECT_EQ(asRoot.exitCode, 0) << asRoot.err;
  EXPECT_NE(asRoot.out.find("demoauth1"), std::string::npos) << asRoot.out;

  auto outsider = cvregAsNobody({"query", user});
  EXPECT_NE(outsider.exitCode, 0);
  EXPECT_NE(outsider.err.find("may be read by root and the group"), std::string::npos)
      << outsider.err;
  for (const char* secret : {"demoauth1", "demopriv1"}) {
    EXPECT_EQ((outsider.out + outsider.err).find(secret), std::string::npos) << secret;
  }
  // The rest of the machine root stays readable, and names the product key.
  auto maker = cvregAsNobody({"list", "HKLM\\Software\\brellix"});
  EXPECT_EQ(maker.exitCode, 0) << maker.err;
  EXPECT_NE(maker.out.find("Corvane"), std::string::npos) << maker.out;
  brellix::paths::resetCorvaneRoot();
}

TEST_F(Cvreg, ProtectedKeyNeverPassesThroughTheSharedStore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run cvreg as another user";
  // On a new root the store protects the subtree installed with the programs at the first write
  // below it; `cvreg protect` may name it (and another group) first.
  const struct group* services = ::getgrnam(brellix::constants::kServicesGroup);
  constexpr gid_t kNamedReaders = 60011;
  struct Case {
    const char* name;
    bool protectFirst;
    gid_t readers;
  };
  for (const Case& c : {Case{"installed", false, services ? services->gr_gid : ::getegid()},
                        Case{"named first", true, kNamedReaders}}) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path store = root_.path() / "registry";
    std::filesystem::remove_all(store);
    if (c.protectFirst) {
      auto named = cvreg({"protect", kProduct, std::to_string(c.readers)});
      ASSERT_EQ(named.exitCode, 0) << named.err;
    }
    const std::filesystem::path demo = std::filesystem::path(CORVANE_SOURCE_DIR) /
                                       "networkservices" / "demo" / "cv_network_svc_snmp_demo.reg";
    auto imported = cvreg({"import", demo.string()});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    const std::string smtp = std::string(kProduct) + "\\smtp";
    auto set = cvreg({"set", smtp, "password", "REG_SZ", "s3cretSmtp9"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    // The live files for root alone, the copy its readers open for the group.
    for (const char* name :
         {"protected.db", "protected.db-wal", "protected.db-shm", "protected-readers.db"}) {
      SCOPED_TRACE(name);
      struct stat st {};
      ASSERT_EQ(::stat((store / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, std::string(name) == "protected-readers.db" ? 0640u : 0600u);
      EXPECT_EQ(st.st_gid, c.readers);
    }

    const std::vector<std::string> secrets = {"demoauth1", "demopriv1", "s3cretSmtp9"};
    for (const auto& [key, name] : std::vector<std::pair<std::string, std::string>>{
             {std::string(kProduct) + "\\snmp\\users\\demo", ""}, {smtp, "password"}}) {
      SCOPED_TRACE(key);
      auto asRoot = cvreg({"query", key});
      EXPECT_EQ(asRoot.exitCode, 0) << asRoot.err;
      std::vector<std::string> args = {"query", key};
      if (!name.empty()) args.push_back(name);
      auto outsider = cvregAsNobody(args);
      EXPECT_EQ(outsider.exitCode, 4) << outsider.out << outsider.err;
      for (const auto& secret : secrets) {
        EXPECT_EQ((outsider.out + outsider.err).find(secret), std::string::npos) << secret;
      }
    }
    // Neither the shared store nor its side files ever held the bytes, in either encoding.
    for (const char* name :
         {"machine.db", "machine.db-wal", "machine.db-shm", "machine-readers.db"}) {
      const std::filesystem::path file = store / name;
      SCOPED_TRACE(file.string());
      const std::vector<std::uint8_t> bytes = readFile(file);
      const std::string text(bytes.begin(), bytes.end());
      for (const auto& secret : secrets) {
        std::string wide;
        for (char ch : secret) wide += std::string{ch, '\0'};
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        EXPECT_EQ(text.find(wide), std::string::npos) << secret << " (UTF-16)";
      }
    }
  }
}

// A machine store as an older version left it: the product key's password in machine.db (0644),
// no protection recorded, no copy for readers. Every root opener brings it to today's rules
// before it publishes anything: nobody never reads the password.
TEST_F(Cvreg, RootOpenersProtectAnOlderStoreBeforePublishing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run cvreg as another user";
  const std::filesystem::path store = root_.path() / "registry";
  const std::string secret = "s3cretOld7";
  const std::string other = "HKLM\\Software\\Other";
  const std::vector<std::uint8_t> utf16 = platform::registry::encodeString(secret);
  const std::string wide(utf16.begin(), utf16.end() - 2);  // without its NUL
  const std::string kCvsvc = CVSVC_PATH;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"query of another key", {kCvreg, "--root", root_.str(), "query", other, "x"}},
      {"set elsewhere", {kCvreg, "--root", root_.str(), "set", other, "z", "REG_SZ", "1"}},
      {"service manager start", {kCvsvc, "--root", root_.str(), "list"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(makeOlderStore(secret));
    auto opened = testsupport::ChildProcess::run(c.argv);
    EXPECT_EQ(opened.exitCode, 0) << opened.out << opened.err;
    if (c.argv[0] == kCvsvc) {
      auto ended = testsupport::ChildProcess::run({kCvsvc, "--root", root_.str(), "shutdown"});
      EXPECT_EQ(ended.exitCode, 0) << ended.out << ended.err;
    }
    struct stat st {};
    ASSERT_EQ(::stat((store / "machine.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::vector<std::uint8_t> bytes = readFile(store / "machine-readers.db");
    EXPECT_FALSE(bytes.empty()) << "the copy for readers was published";
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find(wide), std::string::npos) << "(UTF-16)";
    auto outsider = cvregAsNobody({"query", std::string(kProduct) + "\\smtp", "password"});
    EXPECT_EQ(outsider.exitCode, 4) << outsider.out << outsider.err;
    EXPECT_EQ((outsider.out + outsider.err).find(secret), std::string::npos);
    auto asRoot = cvreg({"query", std::string(kProduct) + "\\smtp", "password"});
    EXPECT_NE(asRoot.out.find(secret), std::string::npos) << asRoot.out << asRoot.err;
  }
}

// Root's writes keep the copy other users read in place, once per change: a reader holding it
// open through any number of writes keeps no older copy on disk; a publish that broke off, and
// what earlier versions left of theirs, are mended by the next open of a writer.
TEST_F(Cvreg, ReadersCopyIsKeptInPlaceOncePerChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run cvreg as another user";
  const std::filesystem::path store = root_.path() / "registry";
  const std::filesystem::path copy = store / "machine-readers.db";
  const std::string key = "HKLM\\Software\\Other";
  ASSERT_EQ(cvreg({"set", key, "v", "REG_DWORD", "0"}).exitCode, 0);
  auto identity = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(copy.c_str(), &st), 0);
    return std::tuple(st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  auto seenByNobody = [&](int expected) {
    auto seen = cvregAsNobody({"query", key, "v"});
    EXPECT_EQ(seen.exitCode, 0) << seen.err;
    EXPECT_NE(seen.out.find("(" + std::to_string(expected) + ")"), std::string::npos)
        << seen.out << seen.err;
  };
  const int held = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const auto first = std::get<0>(identity());
  for (int i = 1; i <= 8; ++i) {
    SCOPED_TRACE(i);
    // A key of its own each time, so that the store grows.
    ASSERT_EQ(cvreg({"set", key + "\\k" + std::to_string(i), "d", "REG_SZ", std::string(3000, 'x')})
                  .exitCode,
              0);
    ASSERT_EQ(cvreg({"set", key, "v", "REG_DWORD", std::to_string(i)}).exitCode, 0);
    EXPECT_EQ(std::get<0>(identity()), first) << "a new copy";
    seenByNobody(i);
  }
  struct stat st {};
  ASSERT_EQ(::fstat(held, &st), 0);
  EXPECT_EQ(st.st_nlink, 1u) << "the copy held open is no longer the copy";
  ::close(held);

  // A write that changes nothing publishes nothing.
  const auto before = identity();
  ASSERT_EQ(cvreg({"create", key}).exitCode, 0);
  EXPECT_EQ(identity(), before);

  // A writer killed in the middle of a publish: the count odd, a commit pending, pages torn;
  // and a half-made copy of an earlier version's publish.
  std::ofstream(copy, std::ios::binary | std::ios::in | std::ios::out)
      .seekp(4096)
      .write(std::string(4096, '\0').data(), 4096);
  const std::uint64_t broken[2] = {7, 1};
  std::ofstream(store / "machine-readers.gen", std::ios::binary | std::ios::in | std::ios::out)
      .write(reinterpret_cast<const char*>(broken), sizeof broken);
  const std::filesystem::path leftover = store / ".machine-readers.db.Ab12Cd";
  std::ofstream(leftover) << std::string(4096, 'x');
  ASSERT_EQ(cvreg({"query", key, "v"}).exitCode, 0);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  seenByNobody(8);
  auto listed = cvregAsNobody({"list", key});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("k8"), std::string::npos) << listed.out;
}

// A group that loses the protected part (to root's own group or to another) reads nothing
// written after, neither with cvreg nor through a descriptor its member opened before.
TEST_F(Cvreg, AProtectionGroupChangeShutsTheOldGroupOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run cvreg as another user";
  const std::filesystem::path store = root_.path() / "registry";
  const std::string smtp = std::string(kProduct) + "\\smtp";
  constexpr gid_t kOldReaders = 60011;
  struct Case {
    const char* group;
    gid_t gid;
  };
  for (const Case& c : {Case{"root", 0}, Case{"60012", 60012}}) {
    SCOPED_TRACE(c.group);
    std::filesystem::remove_all(store);
    ASSERT_EQ(cvreg({"protect", kProduct, std::to_string(kOldReaders)}).exitCode, 0);
    ASSERT_EQ(cvreg({"set", smtp, "password", "REG_SZ", "s3cretBefore1"}).exitCode, 0);
    const std::vector<std::filesystem::path> files = {
        store / "protected-readers.db", store / "protected-readers.gen", store / "protected.db",
        store / "protected.db-wal", store / "protected.db-shm"};
    DescriptorHolder holder(kNobody, {kOldReaders}, files);
    ASSERT_EQ(holder.opened(), "protected-readers.db protected-readers.gen");
    EXPECT_NE(holder.ask("find s3cretBefore1"), "") << "the holder reads the copy";

    auto changed = cvreg({"protect", kProduct, c.group});
    ASSERT_EQ(changed.exitCode, 0) << changed.err;
    auto set = cvreg({"set", smtp, "password", "REG_SZ", "s3cretAfter2"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    for (const char* name : {"protected-readers.db", "protected-readers.gen"}) {
      SCOPED_TRACE(name);
      struct stat st {};
      ASSERT_EQ(::stat((store / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_gid, c.gid);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    EXPECT_EQ(holder.ask("find s3cretAfter2"), "");
    auto old = cvregAsNobody({"query", smtp, "password"}, {kOldReaders});
    EXPECT_EQ(old.exitCode, 4) << old.out << old.err;
    EXPECT_EQ((old.out + old.err).find("s3cretAfter2"), std::string::npos);
    if (c.gid != 0) {
      auto now = cvregAsNobody({"query", smtp, "password"}, {c.gid});
      EXPECT_EQ(now.exitCode, 0) << now.err;
      EXPECT_NE(now.out.find("s3cretAfter2"), std::string::npos) << now.out;
    }
  }
}

// A user who opened the live files of an older store while every user could (and may lock
// SQLite's write lock through them, before or after root's first open, or carry a lock into a
// set-uid program, whose process belongs to root) holds nothing of root's after the upgrade:
// root's writes and the service manager's start go on, and nothing written after shows through
// the old descriptors.
TEST_F(Cvreg, AnUpgradeLeavesOlderDescriptorsNothingOfRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run cvreg as another user";
  const std::filesystem::path store = root_.path() / "registry";
  const std::string other = "HKLM\\Software\\Other";
  const std::string kCvsvc = CVSVC_PATH;
  const std::string kSetUidProgram = "/usr/bin/passwd";  // waits for the old password
  struct Case {
    const char* name;
    const char* before;  // the holder's request before root's first open, if any
    const char* after;   // and after it
    const char* answer;  // what the holder says to it
  };
  const std::vector<Case> cases = {
      {"locked before the upgrade", "lock", nullptr, "1"},
      {"locked after the upgrade", nullptr, "lock", "1"},
      {"a lock carried into a set-uid program", "run /usr/bin/passwd", nullptr, "running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool isSetUid = c.before != nullptr && std::string_view(c.before).starts_with("run ");
    if (isSetUid) {
      struct stat program {};
      if (::stat(kSetUidProgram.c_str(), &program) != 0 || program.st_uid != 0 ||
          (program.st_mode & S_ISUID) == 0) {
        std::cout << "skipped: " << kSetUidProgram << " is no set-uid program of root's\n";
        continue;
      }
    }
    ASSERT_NO_FATAL_FAILURE(makeOlderStore("s3cretOld7"));
    const std::vector<std::filesystem::path> files = {
        store / "machine.db", store / "machine.db-wal", store / "machine.db-shm"};
    DescriptorHolder holder(kNobody, {}, files);
    ASSERT_EQ(holder.opened(), "machine.db machine.db-wal machine.db-shm");
    if (c.before) {
      ASSERT_EQ(holder.ask(c.before), c.answer);
    }
    if (isSetUid) {
      // Root's by its effective uid once the program runs.
      const std::string running = "Uid:\t" + std::to_string(kNobody) + "\t0\t";
      ASSERT_TRUE(testsupport::waitFor([&] {
        std::ifstream status("/proc/" + std::to_string(holder.pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
          if (line.starts_with("Uid:")) return line.starts_with(running);
        }
        return false;
      })) << "the set-uid program did not start";
      struct stat entry {};
      ASSERT_EQ(::stat(("/proc/" + std::to_string(holder.pid())).c_str(), &entry), 0);
      EXPECT_EQ(entry.st_uid, 0u) << "its /proc entry is root's, as an older root writer's is";
    }
    auto upgraded = cvreg({"query", other, "x"});
    EXPECT_EQ(upgraded.exitCode, 0) << upgraded.err;
    if (c.after) {
      ASSERT_EQ(holder.ask(c.after), c.answer);
    }

    auto set = cvreg({"set", other, "marker", "REG_SZ", "writtenAfter3"});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    auto listed = testsupport::ChildProcess::run({kCvsvc, "--root", root_.str(), "list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.out << listed.err;
    auto ended = testsupport::ChildProcess::run({kCvsvc, "--root", root_.str(), "shutdown"});
    EXPECT_EQ(ended.exitCode, 0) << ended.out << ended.err;
    auto password = cvreg({"query", std::string(kProduct) + "\\smtp", "password"});
    EXPECT_NE(password.out.find("s3cretOld7"), std::string::npos) << "the log was merged";

    for (const auto& file : files) {
      SCOPED_TRACE(file.string());
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    if (isSetUid) {
      // The program answers nothing: none of the files it holds is one root writes now.
      const std::string fds = "/proc/" + std::to_string(holder.pid()) + "/fd";
      for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        struct stat held {};
        if (::stat(entry.path().c_str(), &held) != 0) continue;
        for (const auto& file : files) {
          struct stat now {};
          if (::stat(file.c_str(), &now) != 0) continue;
          EXPECT_FALSE(held.st_dev == now.st_dev && held.st_ino == now.st_ino)
              << "it holds " << file;
        }
      }
    } else {
      EXPECT_EQ(holder.ask("find writtenAfter3"), "");
    }
    auto seen = cvregAsNobody({"query", other, "marker"});
    EXPECT_NE(seen.out.find("writtenAfter3"), std::string::npos) << seen.out << seen.err;
  }
}

// A writer of an older version that still runs (root's, holding the store read-write) holds the
// upgrade back and is named, since its later commits would go to files no one reads; once it
// has ended, the next writer upgrades the store.
TEST_F(Cvreg, AnOlderWriterStillRunningHoldsTheUpgradeBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run cvreg as another user";
  const std::filesystem::path store = root_.path() / "registry";
  const std::string other = "HKLM\\Software\\Other";
  ASSERT_NO_FATAL_FAILURE(makeOlderStore("s3cretOld7"));
  {
    DescriptorHolder writer(0, {}, {store / "machine.db"});
    ASSERT_EQ(writer.ask("write"), "1");
    auto refused = cvreg({"set", other, "marker", "REG_SZ", "v"});
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_NE(refused.err.find("process " + std::to_string(writer.pid()) +
                               " of this user, of an older version"),
              std::string::npos)
        << refused.err;
  }
  auto set = cvreg({"set", other, "marker", "REG_SZ", "v"});
  EXPECT_EQ(set.exitCode, 0) << set.err;
  struct stat st {};
  ASSERT_EQ(::stat((store / "machine.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Cvreg, ReadingANewRootCreatesNothing) {
  const std::filesystem::path fresh = root_.path() / "fresh";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", "HKLM\\Software"},
        std::vector<std::string>{"query", "HKLM\\Software\\brellix", "x"},
        std::vector<std::string>{"query", "HKCU\\Software"},
        std::vector<std::string>{"export", "HKLM\\Software", "-"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto read = cvreg(args, fresh.string());
    EXPECT_EQ(read.exitCode, 3) << read.err;
    EXPECT_NE(read.err.find("does not exist"), std::string::npos) << read.err;
    EXPECT_FALSE(std::filesystem::exists(fresh)) << "a read created machine state";
  }
  // The first write makes the store.
  auto created = cvreg({"create", "HKLM\\Software\\x"}, fresh.string());
  EXPECT_EQ(created.exitCode, 0) << created.err;
  EXPECT_TRUE(std::filesystem::exists(fresh / "registry" / "machine.db"));
  auto listed = cvreg({"list", "HKLM\\Software"}, fresh.string());
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out, "x\n");
}

// What each store file holds and when it last changed, by name. The -shm files are SQLite's
// index of the log, which the first connection to a store rebuilds in any case.
using FileStates =
    std::map<std::string, std::tuple<std::int64_t, std::int64_t, std::vector<std::uint8_t>>>;

FileStates storeFileStates(const std::filesystem::path& store) {
  FileStates states;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(store)) {
    const std::string name = entry.path().lexically_relative(store).string();
    if (!entry.is_regular_file() || name.ends_with("-shm")) continue;
    struct stat st {};
    EXPECT_EQ(::stat(entry.path().c_str(), &st), 0) << name;
    states[name] = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, readFile(entry.path())};
  }
  return states;
}

std::string changedFiles(const FileStates& before, const FileStates& after) {
  std::string changed;
  for (const auto& [name, state] : after) {
    const auto was = before.find(name);
    if (was == before.end() || was->second != state) changed += " " + name;
  }
  for (const auto& [name, state] : before) {
    if (!after.contains(name)) changed += " " + name + " (removed)";
  }
  return changed;
}

// Asking is not writing: each read, the first after the writes included, leaves every file of
// the machine store, its protected part and a user's store as it was.
TEST_F(Cvreg, ReadingAStoreWritesNothing) {
  const std::string smtp = std::string(kProduct) + "\\smtp";
  // The protected part first: moving a subtree there empties the machine store's log.
  ASSERT_EQ(cvreg({"set", smtp, "password", "REG_SZ", "y"}).exitCode, 0);
  ASSERT_EQ(cvreg({"set", "HKLM\\Software\\Other", "v", "REG_SZ", "x"}).exitCode, 0);
  ASSERT_EQ(cvreg({"set", "HKCU\\Software\\Mine", "v", "REG_DWORD", "1"}).exitCode, 0);
  const std::filesystem::path store = root_.path() / "registry";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"query", "HKLM\\Software"},
        std::vector<std::string>{"query", smtp, "password"},
        std::vector<std::string>{"list", "HKLM\\Software"},
        std::vector<std::string>{"export", "HKLM\\Software", "-"},
        std::vector<std::string>{"query", "HKCU\\Software"},
        std::vector<std::string>{"query", "HKLM\\Software\\Missing"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const FileStates before = storeFileStates(store);
    auto read = cvreg(args);
    EXPECT_EQ(read.exitCode, args[1].ends_with("Missing") ? 3 : 0) << read.err;
    EXPECT_EQ(changedFiles(before, storeFileStates(store)), "");
  }
  // Writes go on landing, and are read back.
  ASSERT_EQ(cvreg({"set", smtp, "password", "REG_SZ", "z"}).exitCode, 0);
  auto read = cvreg({"query", smtp, "password"});
  EXPECT_NE(read.out.find("REG_SZ    z"), std::string::npos) << read.out << read.err;
}

// A subtree protected before anything was written below it has no key yet. Earlier versions
// left its top key standing in the machine store alone: every read and delete sees that one as
// there and empty, and a delete takes the top key from both stores.
TEST_F(Cvreg, AnEmptyProtectedKeyNeverFailsAListing) {
  const std::string product = kProduct;
  ASSERT_EQ(cvreg({"set", "HKLM\\Software\\Other", "v", "REG_SZ", "x"}).exitCode, 0);
  ASSERT_EQ(cvreg({"protect", product}).exitCode, 0);
  auto listed = cvreg({"list", "HKLM\\Software"});
  EXPECT_EQ(listed.out, "Other\n") << listed.err;
  EXPECT_EQ(cvreg({"query", product}).exitCode, 3);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root_.path() / "registry" / "machine.db").c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db,
                         "INSERT INTO keys(parent, name, fold) SELECT id, 'brellix', 'BRELLIX' "
                         "FROM keys WHERE parent = 1 AND fold = 'SOFTWARE';"
                         "INSERT INTO keys(parent, name, fold) SELECT id, 'Corvane', 'CORVANE' "
                         "FROM keys WHERE fold = 'BRELLIX';",
                         nullptr, nullptr, &error),
            SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {{"query", "HKLM\\Software"},
       0,
       "HKEY_LOCAL_MACHINE\\Software\n\nHKEY_LOCAL_MACHINE\\Software\\brellix\n\n" + product +
           "\n\nHKEY_LOCAL_MACHINE\\Software\\Other\n    v    REG_SZ    x\n\n"},
      {{"query", product}, 0, product + "\n\n"},
      {{"list", "HKLM\\Software\\brellix"}, 0, "Corvane\n"},
      {{"list", product}, 0, ""},
      {{"export", "HKLM\\Software", "-"}, 0, std::nullopt},
      {{"query", product, "password"}, 3, std::nullopt},
      {{"query", product + "\\smtp"}, 3, std::nullopt},
      {{"delete-tree", product}, 0, ""},
      {{"list", "HKLM\\Software\\brellix"}, 0, ""},
      {{"query", product}, 3, std::nullopt},
      // Once written below, the top key goes from both stores at its delete.
      {{"set", product + "\\smtp", "password", "REG_SZ", "y"}, 0, ""},
      {{"delete-tree", product}, 0, ""},
      {{"list", "HKLM\\Software\\brellix"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    auto run = cvreg(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    if (c.out) {
      EXPECT_EQ(run.out, *c.out);
    }
    if (c.exitCode == 3) {
      // The missing key or value is named, not a key above it that is there.
      EXPECT_EQ(run.err.find("key HKEY_LOCAL_MACHINE\\Software does not exist"), std::string::npos)
          << run.err;
    }
  }
}

TEST_F(Cvreg, ProvisioningAUserNeverHandsItARootFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::filesystem::path victim = root_.path() / "victim";
  const std::string content = "root's own\n";
  std::ofstream(victim) << content;
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  const std::filesystem::path folder = root_.path() / "registry" / "users" / "65534";

  // nobody swaps the store's files in its own folder for links to root's file as soon as they
  // appear, while root provisions it; shared counters tell how often a swap met a running cvreg.
  struct Shared {
    std::atomic<bool> isRunning{false};
    std::atomic<bool> isDone{false};
    std::atomic<int> swapsDuringRuns{0};
  };
  void* memory =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* shared = new (memory) Shared;
  const pid_t attacker = ::fork();
  if (attacker == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(1);
    }
    const std::string planted = (root_.path() / "registry" / "users" / "65534" / ".l").string();
    while (!shared->isDone) {
      for (const char* name : {"user.db-shm", "user.db-wal", "user.db"}) {
        const std::string path = (folder / name).string();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::symlink(victim.c_str(), planted.c_str()) == 0 &&
            ::rename(planted.c_str(), path.c_str()) == 0 && shared->isRunning) {
          ++shared->swapsDuringRuns;
        }
        ::unlink(planted.c_str());
      }
    }
    ::_exit(0);
  }
  ASSERT_GT(attacker, 0);
  constexpr int kWins = 30;
  int rounds = 0;
  for (; rounds < 2000 && shared->swapsDuringRuns < kWins; ++rounds) {
    // Every other round the store is made afresh, else root opens the one nobody tampered with.
    if (rounds % 2 == 0) std::filesystem::remove_all(folder);
    shared->isRunning = true;
    cvreg({"--user", std::to_string(kNobody), "set", "HKCU\\Software\\x", "v", "REG_SZ",
           std::to_string(rounds)});
    shared->isRunning = false;
  }
  shared->isDone = true;
  int status = 0;
  ::waitpid(attacker, &status, 0);
  const int swaps = shared->swapsDuringRuns;
  ::munmap(memory, sizeof(Shared));
  EXPECT_GE(swaps, kWins) << "the race was not run often enough in " << rounds << " rounds";

  struct stat st {};
  ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::vector<std::uint8_t> after = readFile(victim);
  EXPECT_EQ(std::string(after.begin(), after.end()), content);
  std::cout << swaps << " swaps during " << rounds << " provisioning runs\n";
}

TEST_F(Cvreg, ExportOfAProtectedKeyIsForItsReadersOnly) {
  const std::filesystem::path demo = std::filesystem::path(CORVANE_SOURCE_DIR) / "networkservices" /
                                     "demo" / "cv_network_svc_snmp_demo.reg";
  ASSERT_EQ(cvreg({"protect", kProduct, std::to_string(::getegid())}).exitCode, 0);
  auto imported = cvreg({"import", demo.string()});
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  ASSERT_EQ(cvreg({"create", "HKLM\\Software\\Other"}).exitCode, 0);
  const mode_t shared = ::getegid() == 0 ? 0600 : 0640;  // no group to share with root's
  const mode_t umask = ::umask(0);
  ::umask(umask);
  struct Case {
    const char* key;
    mode_t mode;
  };
  for (const Case& c : {Case{kProduct, shared}, Case{"HKLM\\Software", shared},
                        Case{"HKLM\\Software\\Other", 0644}}) {
    SCOPED_TRACE(c.key);
    const std::filesystem::path file = root_.path() / "export.reg";
    std::filesystem::remove(file);
    auto exported = cvreg({"export", c.key, file.string()});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode & ~umask);
    EXPECT_EQ(st.st_gid, ::getegid());
  }
}

TEST_F(Cvreg, SetTakesDataFromStandardInput) {
  const std::filesystem::path input = root_.path() / "input";
  auto setFromInput = [&](const std::string& text, const std::vector<std::string>& args) {
    std::ofstream(input, std::ios::trunc) << text;
    std::vector<std::string> argv = {
        "sh", "-c", "exec \"$0\" \"$@\" < " + input.string(), kCvreg, "--root", root_.str(), "set"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::ChildProcess::run(argv);
  };
  const std::string key = "HKLM\\Software\\Other";
  struct Case {
    const char* input;
    std::vector<std::string> args;
    int exitCode;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"s3cret pass\n", {key, "pw", "REG_SZ", "--stdin"}, 0, "REG_SZ    s3cret pass"},
      {"no line end", {key, "pw", "REG_SZ", "--stdin"}, 0, "REG_SZ    no line end"},
      {"one\r\ntwo\n", {key, "list", "REG_MULTI_SZ", "--stdin"}, 0, "one\\0two"},
      {"0x2a\n", {key, "n", "REG_DWORD", "--stdin"}, 0, "0x2a (42)"},
      {"a\nb\n", {key, "pw", "REG_SZ", "--stdin"}, 2, nullptr},
      {"x\n", {key, "pw", "REG_SZ", "--stdin", "y"}, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto set = setFromInput(c.input, c.args);
    EXPECT_EQ(set.exitCode, c.exitCode) << set.err;
    if (c.shown == nullptr) continue;
    auto query = cvreg({"query", key, c.args[1]});
    EXPECT_NE(query.out.find(c.shown), std::string::npos) << query.out << query.err;
  }
}

TEST_F(Cvreg, RootWritesNothingWithoutTheProtectionList) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root writer must know the list";
  // A copy of cvreg with no installed data beside it or where the build installs it.
  const testsupport::ReachableCopy lonely(kCvreg);
  for (const auto& folder : platform::packageDataFolders(lonely.path())) {
    if (std::filesystem::exists(folder / "registry-protected")) {
      GTEST_SKIP() << "a list is installed in " << folder;
    }
  }
  auto refused = testsupport::ChildProcess::run({lonely.str(), "--root", root_.str(), "set",
                                                 std::string(kProduct) + "\\smtp", "password",
                                                 "REG_SZ", "s3cretSmtp9"});
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE(refused.err.find("registry-protected"), std::string::npos) << refused.err;
  EXPECT_EQ(cvreg({"query", std::string(kProduct) + "\\smtp", "password"}).exitCode, 3);

  // Once the store protects its subtree, the list is no longer needed.
  ASSERT_EQ(cvreg({"protect", kProduct}).exitCode, 0);
  auto written = testsupport::ChildProcess::run({lonely.str(), "--root", root_.str(), "set",
                                                 std::string(kProduct) + "\\smtp", "password",
                                                 "REG_SZ", "s3cretSmtp9"});
  EXPECT_EQ(written.exitCode, 0) << written.err;
}

}  // namespace
