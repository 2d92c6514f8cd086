#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/accounts/account.h"
#include "platform/posix_acl.h"
#include "platform/services/image_path.h"
#include "platform/services/readiness.h"
#include "platform/services/unix_socket.h"
#include "testsupport/access_acl.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/temp_dir.h"

namespace platform::services {
namespace {

using platform::AclEntry;

TEST(ImagePath, SplitsLikeACommandLineWithoutAShell) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/prog", {"/usr/bin/prog"}},
      {"  /usr/bin/prog   --daemon\t-x ", {"/usr/bin/prog", "--daemon", "-x"}},
      {"\"/opt/my prog/bin\" \"a b\" c", {"/opt/my prog/bin", "a b", "c"}},
      {"/p \"say \\\"hi\\\"\" \"back\\\\slash\"", {"/p", "say \"hi\"", "back\\slash"}},
      {"/p a\\b", {"/p", "a\\b"}},
      {"/p \"\"", {"/p", ""}},
      {"/p $(reboot);x `id`", {"/p", "$(reboot);x", "`id`"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto words = splitImagePath(c.text);
    ASSERT_TRUE(words) << words.status().toString();
    EXPECT_EQ(*words, c.words);
  }
  const std::vector<std::pair<std::string, std::uint32_t>> bad = {
      {"", win32::kInvalidParameter},        {"   ", win32::kInvalidParameter},
      {"\"/p", win32::kInvalidParameter},    {"prog --daemon", win32::kBadPathname},
      {"C:\\prog.exe", win32::kBadPathname},
  };
  for (const auto& [text, code] : bad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(splitImagePath(text).status().code(), code);
  }
}

// A quoted program comes back as one word, whatever blanks, quotes and backslashes it holds.
TEST(ImagePath, AQuotedProgramIsOneWord) {
  for (const std::string program : {"/usr/bin/prog", "/opt/Corvane Tools/lib/prog", "/a  b\tc",
                                    "/say \"hi\"", "/back\\", "/x\\\"y", "/$(id) `id`;x"}) {
    SCOPED_TRACE(program);
    auto words = splitImagePath(quotedImagePath(program) + " --daemon");
    ASSERT_TRUE(words) << words.status().toString();
    EXPECT_EQ(*words, (std::vector<std::string>{program, "--daemon"}));
  }
}

// A program env runs is looked up as env does it, on the PATH the manager gives a service: with
// the first folder of that PATH nobody's (in a mount namespace of the test's own), each form that
// has env look a name up there is warned of, and the forms that keep env from it are not. Every
// other program that runs with that PATH may look names up there too, and is warned of.
TEST(ImagePath, EnvLooksItsProgramUpOnTheServicesPath) {
  if (testsupport::runInMountNamespace()) return;
  namespace fs = std::filesystem;
  const fs::path first = "/usr/local/sbin";
  std::string error;
  const auto mounted = testsupport::ScopedMount::tmpfs(first, "1m", error);
  ASSERT_NE(mounted, nullptr) << error;
  ASSERT_EQ(::chown(first.c_str(), 65534, 65534), 0);
  const std::string named = "the folder /usr/local/sbin (owned by uid 65534 (nobody))";
  testsupport::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // A root script with the #! line `line`.
  const auto script = [&](const std::string& name, const std::string& line) {
    const fs::path path = dir.path() / name;
    std::ofstream(path) << line << "\n";
    fs::permissions(path, fs::perms(0755));
    return path.string();
  };
  struct Case {
    std::string imagePath;
    bool isWarned;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/env python3", true},
      {"/bin/env python3 -u", true},
      {"/usr/bin/env -- python3", true},
      {"/usr/bin/env -u HOME -v --chdir=/ --debug LANG=C X=/usr/bin python3", true},
      {"/usr/bin/env -S \"LANG=C python3 -u\"", true},
      {"/usr/bin/env \"-vSLANG=C python3\"", true},
      {"/usr/bin/env --spl=\"-u HOME python3\" -u", true},
      {"/usr/bin/env --split-string \"'python3' \\_ # a comment\"", true},
      {"/usr/bin/env -C /usr LANG=C env python3", true},
      // python3 is found in /usr/bin, but runs with the service's PATH, as does any program env
      // runs by its path.
      {"/usr/bin/env -S \"PATH=/usr/bin:${PATH} /usr/bin/env python3\"", true},
      {"/usr/bin/env -S \"PATH=${PATH} env python3\"", true},
      {script("plain", "#!/usr/bin/env python3"), true},
      {script("split", "#!/usr/bin/env -S python3 -u"), true},
      {script("options", "#!/usr/bin/env -vS -u HOME LANG=C python3"), true},
      {script("crlf", "#!/usr/bin/env -S python3\r"), true},
      // env finds no program, or none on that PATH.
      {"/usr/bin/env -i python3", false},
      {"/usr/bin/env - python3", false},
      {"/usr/bin/env -u PATH python3", false},
      {"/usr/bin/env --unset=PATH python3", false},
      {"/usr/bin/env PATH=/usr/bin python3", false},
      {"/usr/bin/env /usr/bin/python3", true},
      {"/usr/bin/env --i python3", false},
      {"/usr/bin/env --help python3", false},
      {"/usr/bin/env -x python3", false},
      {"/usr/bin/env -S \"'python3\"", false},
      {script("blank", "#!/usr/bin/env -i python3"), false},
      {script("unset", "#!/usr/bin/env -S -i python3"), false},
      // Any other program may look a name up on the PATH it runs with: a shell's -c text, a
      // program that runs the rest of its command line, a script, or one that runs none.
      {"/usr/bin/nice svc", true},
      {"/usr/bin/nohup svc --run", true},
      {"/usr/bin/timeout 10 svc", true},
      {"/usr/bin/setpriv --reuid=0 svc", true},
      {"/usr/bin/xargs -a /dev/null svc", true},
      {"/bin/sh -c \"svc --run\"", true},
      {"/usr/bin/env LANG=C /usr/bin/nice svc", true},
      {"/usr/bin/true", true},
      {script("shell", "#!/bin/sh"), true},
      // ... but not where it has no PATH (execvp's default, /bin:/usr/bin) or another.
      {"/usr/bin/env -i /usr/bin/nice svc", false},
      {"/usr/bin/env -u PATH /bin/sh -c svc", false},
      {"/usr/bin/env PATH=/usr/bin:/bin /bin/sh -c svc", false},
      {script("cleared", "#!/usr/bin/env -S -i /bin/sh"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.imagePath);
    const std::string warning = programChangeWarning(c.imagePath, 0);
    if (c.isWarned) {
      EXPECT_NE(warning.find(named), std::string::npos) << warning;
    } else {
      EXPECT_EQ(warning, "");
    }
  }
  // The folder is the service's own account's.
  EXPECT_EQ(programChangeWarning("/usr/bin/nice svc", 65534), "");
  // Root's, but any account may add names to it; then root's alone.
  ASSERT_EQ(::chown(first.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(first.c_str(), 01777), 0);
  EXPECT_NE(programChangeWarning("/usr/bin/nice svc", 0)
                .find("the folder /usr/local/sbin (writable by every account: sticky"),
            std::string::npos);
  ASSERT_EQ(::chmod(first.c_str(), 0755), 0);
  EXPECT_EQ(programChangeWarning("/usr/bin/nice svc", 0), "");
  // A name looked up there leads to nobody's program in root's folder.
  const fs::path planted = first / "corvane-svc";
  std::ofstream(planted) << "#!/bin/sh\n";
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  fs::permissions(planted, fs::perms(0755));
  for (const char* image : {"/usr/bin/nice -n 1 corvane-svc", "/bin/sh -c \"exec corvane-svc\""}) {
    EXPECT_NE(programChangeWarning(image, 0).find(
                  "/usr/local/sbin/corvane-svc (owned by uid 65534 (nobody))"),
              std::string::npos)
        << image;
  }
}

// The ACL the kernel keeps in "system.posix_acl_access" is read as its entries, and the mask
// limits what a named user's or a group's entry grants.
TEST(PosixAcl, ReadsTheEntriesAndTheirMask) {
  const std::string withMask = testsupport::accessAclBytes({{AclEntry::kOwner, 7, 0},
                                                            {AclEntry::kUser, 7, 65534},
                                                            {AclEntry::kOwningGroup, 5, 0},
                                                            {AclEntry::kMask, 5, 0},
                                                            {AclEntry::kOther, 5, 0}});
  const auto acl = parseAccessAcl(withMask);
  ASSERT_EQ(acl.size(), 5u);
  EXPECT_EQ(acl[1].tag, AclEntry::kUser);
  EXPECT_EQ(acl[1].id, 65534u);
  EXPECT_EQ(acl[1].permissions, 7);
  EXPECT_EQ(effectivePermissions(acl, acl[1]), 5) << "the mask takes the write away";
  EXPECT_EQ(effectivePermissions(acl, acl[0]), 7) << "the owner's entry is not masked";
  for (const std::string& bad :
       {std::string(), withMask.substr(0, 7), "\x01" + withMask.substr(1)}) {
    EXPECT_TRUE(parseAccessAcl(bad).empty());
  }
}

TEST(Account, LogonNamesMapToLocalUsers) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  struct Case {
    std::string name;
    uid_t uid;
  };
  const std::vector<Case> cases = {
      {"LocalSystem", 0}, {"localsystem", 0},   {"", 0},
      {"nobody", 65534},  {".\\nobody", 65534}, {std::string(host) + "\\nobody", 65534},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto account = accounts::resolveAccount(c.name);
    ASSERT_TRUE(account) << account.status().toString();
    EXPECT_EQ(account->uid, c.uid);
  }
  for (const char* name : {"no_such_user_here", "NT AUTHORITY\\nobody", "\\\\x\\nobody"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(accounts::resolveAccount(name).status().code(), win32::kInvalidServiceAccount);
  }
}

TEST(ReadinessNotifier, WithoutAManagerTheProcessCannotBeAService) {
  testsupport::ScopedEnv unset("NOTIFY_SOCKET", "");
  auto notifier = ReadinessNotifier::fromEnvironment();
  ASSERT_FALSE(notifier);
  EXPECT_EQ(notifier.status().code(), win32::kFailedServiceControllerConnect);
}

TEST(ReadinessNotifier, SendsTheStandardFieldsToAPathOrAbstractSocket) {
  testsupport::TempDir dir;
  const std::vector<std::string> addresses = {
      (dir.path() / "notify").string(),
      "@corvane-test/" + std::to_string(::getpid()),
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    auto parsed = UnixAddress::parse(address);
    ASSERT_TRUE(parsed);
    FileDescriptor receiver(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(receiver);
    ASSERT_EQ(::bind(receiver.get(), parsed->sockaddr(), parsed->length()), 0);

    testsupport::ScopedEnv env("NOTIFY_SOCKET", address);
    auto notifier = ReadinessNotifier::fromEnvironment();
    ASSERT_TRUE(notifier) << notifier.status().toString();
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr) << "children would speak for the service";

    ASSERT_TRUE(notifier->ready("up\nREADY=1 injected"));
    ASSERT_TRUE(notifier->stopping());
    ASSERT_TRUE(notifier->status("busy"));
    std::vector<std::string> received;
    for (int i = 0; i < 3; ++i) {
      char buffer[512];
      const ssize_t got = ::recv(receiver.get(), buffer, sizeof(buffer), 0);
      ASSERT_GT(got, 0);
      received.emplace_back(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(received, (std::vector<std::string>{"READY=1\nSTATUS=up READY=1 injected",
                                                  "STOPPING=1", "STATUS=busy"}));
  }
  ReadinessNotifier nowhere("@corvane-test/nobody-listens/" + std::to_string(::getpid()));
  EXPECT_FALSE(nowhere.ready());
}

}  // namespace
}  // namespace platform::services
