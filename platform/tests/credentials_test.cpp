/*
 * Checks that DataProtector makes blobs that only the user who protected them can read back, and
 * that it creates, keeps or refuses its key folders according to their owner and mode. The fixture
 * gives each test a fresh root with no key in it, so the first protect call in a test is also the
 * one that creates the key. Tests about two users run as root and act as the second user in a
 * child process over the same folder; without root they are skipped. The last test lets several
 * processes race for the first key.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/credentials/data_protector.h"
#include "testsupport/as_other_user.h"
#include "testsupport/temp_dir.h"

namespace platform::credentials {
namespace {

constexpr uid_t kOtherUid = 65534;  // nobody

// lstat describes a symbolic link itself and not its target. The mask keeps the sticky, setuid and
// setgid bits beside the permissions, so 01777 and 0777 stay distinct.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs `body` in a child process as another user and returns what it returned.
template <typename Body>
std::string runAsOtherUser(Body body) {
  // The body runs in another process, so what it assigns to captured variables is lost when that
  // process ends. Only the returned string comes back, which is why the bodies below pack a code,
  // a text and a message into one string.
  return testsupport::runAsUser(kOtherUid, kOtherUid, {}, body);
}

// The members are initialised in the order of their declaration, and each needs the one before it:
// the root, the folder inside it, then the protector over that folder.
class DataProtectorTest : public ::testing::Test {
 protected:
  testsupport::TempRoot root_;
  std::filesystem::path secure_ = root_.path() / "secure";
  DataProtector protector_{secure_};
};

TEST_F(DataProtectorTest, RoundTripsTextsOfAnySize) {
  // The explicit length 10 (three letters, the zero byte, six letters) keeps the zero byte and
  // what follows; built from the literal alone, the string would end after "nul".
  const std::vector<std::string> cases = {"", "a", "secret password", std::string(1000, 'x'),
                                          std::string("nul\0inside", 10)};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.size());
    auto blob = protector_.protect(text);
    ASSERT_TRUE(blob) << blob.status().toString();
    EXPECT_EQ(blob->size(), text.size() + DataProtector::kOverhead);
    // Filled beforehand so that the empty text proves something: unprotect must replace the old
    // contents, not merely leave the string as it was.
    std::string back = "stale";
    Status s = protector_.unprotect(*blob, back);
    ASSERT_TRUE(s) << s.toString();
    EXPECT_EQ(back, text);
  }
}

TEST_F(DataProtectorTest, CreatesPrivateKeyOnFirstUse) {
  // Constructing the protector leaves the disk alone; the key file appears with the first protect.
  EXPECT_FALSE(std::filesystem::exists(protector_.keyFilePath()));
  auto blob = protector_.protect("x");
  ASSERT_TRUE(blob) << blob.status().toString();
  // The key and its folder are closed to everyone but their owner, while "keys" above them stays
  // open for passing through, since each user's folder lies inside it.
  EXPECT_EQ(modeOf(protector_.keyFilePath()), 0600u);
  EXPECT_EQ(modeOf(protector_.keyFilePath().parent_path()), 0700u);
  EXPECT_EQ(modeOf(secure_ / "keys"), 0755u);
  EXPECT_EQ(std::filesystem::file_size(protector_.keyFilePath()), 32u);
  // The key stays: a second blob is readable with the same key, and the two blobs differ.
  auto again = protector_.protect("x");
  ASSERT_TRUE(again);
  EXPECT_NE(*blob, *again);
  std::string back;
  EXPECT_TRUE(protector_.unprotect(*blob, back));
}

TEST_F(DataProtectorTest, AnyChangedByteIsAnError) {
  auto blob = protector_.protect("password");
  ASSERT_TRUE(blob);
  // One bit is flipped in one byte at a time, so header, payload and check data are all covered.
  // The code is left open here, but a failure must carry a message and must hand out no part of
  // the text.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::uint8_t> changed = *blob;
    changed[i] ^= 0x01;
    std::string back;
    Status s = protector_.unprotect(changed, back);
    EXPECT_FALSE(s);
    EXPECT_FALSE(s.message().empty());
    EXPECT_TRUE(back.empty());
  }
}

TEST_F(DataProtectorTest, RejectsForeignAndShortData) {
  const std::vector<std::vector<std::uint8_t>> cases = {
      {}, {1, 2, 3}, std::vector<std::uint8_t>(100, 0xAB)};
  // Data that is no blob at all gives kInvalidData, in contrast to a well-formed blob without its
  // key, which gives kDecryptionFailed in the next test.
  for (const auto& data : cases) {
    SCOPED_TRACE(data.size());
    std::string back;
    Status s = protector_.unprotect(data, back);
    EXPECT_EQ(s.code(), win32::kInvalidData) << s.toString();
  }
}

TEST_F(DataProtectorTest, MissingKeyIsAnError) {
  auto blob = protector_.protect("x");
  ASSERT_TRUE(blob);
  // The blob itself is intact, so the failure comes from the missing key alone.
  std::filesystem::remove(protector_.keyFilePath());
  std::string back;
  Status s = protector_.unprotect(*blob, back);
  EXPECT_EQ(s.code(), win32::kDecryptionFailed) << s.toString();
}

TEST_F(DataProtectorTest, RefusesKeyFolderOpenToOthers) {
  ASSERT_TRUE(protector_.protect("x"));
  // The first protect left the folder at 0700. Once others may list it, protect refuses to go on
  // with the key inside, though the key file has not changed.
  std::filesystem::permissions(protector_.keyFilePath().parent_path(),
                               std::filesystem::perms(0755));
  auto blob = protector_.protect("x");
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.status().code(), win32::kAccessDenied) << blob.status().toString();
}

TEST_F(DataProtectorTest, AnotherUserCannotReadTheBlob) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  // The second user has to pass through the root folder to reach the key folders; otherwise its
  // failures would come from the path and not from the protector.
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  auto blob = protector_.protect("only for root");
  ASSERT_TRUE(blob) << blob.status().toString();

  std::string answer = runAsOtherUser([&] {
    std::string back;
    Status s = protector_.unprotect(*blob, back);
    return std::to_string(s.code()) + "|" + back + "|" + s.message();
  });
  // rfind with position 0 tests for a prefix. The two bars side by side show that the text between
  // them, the unprotected result, is empty.
  EXPECT_EQ(answer.rfind(std::to_string(win32::kDecryptionFailed) + "||", 0), 0u) << answer;

  // The second user has a key of its own once root has made its folder, and reads back what it
  // protects.
  answer = runAsOtherUser([&] {
    auto own = protector_.protect("for nobody");
    return own ? std::string("protected") : own.status().toString();
  });
  EXPECT_NE(answer.find("only root may create it (code 5)"), std::string::npos) << answer;
  // Called in the parent, which is still root: "keys" is not writable for the second user, so it
  // cannot make its own folder there.
  ASSERT_TRUE(protector_.prepareUserFolder(kOtherUid));
  answer = runAsOtherUser([&] {
    auto own = protector_.protect("for nobody");
    if (!own) return "protect: " + own.status().toString();
    std::string back;
    Status s = protector_.unprotect(*own, back);
    return s ? back : "unprotect: " + s.toString();
  });
  EXPECT_EQ(answer, "for nobody");

  // Even with the uid in the header changed to the reader's, the other key fails the check.
  std::vector<std::uint8_t> relabelled = *blob;
  // The uid lies in bytes 8 to 11, lowest byte first: 65534 is 0xFFFE, so the bytes become FE FF
  // 00 00.
  for (int i = 0; i < 4; ++i) relabelled[8 + i] = static_cast<std::uint8_t>(kOtherUid >> (8 * i));
  answer = runAsOtherUser([&] {
    std::string back;
    Status s = protector_.unprotect(relabelled, back);
    return std::to_string(s.code()) + "|" + back;
  });
  EXPECT_EQ(answer, std::to_string(win32::kDecryptionFailed) + "|");
}

TEST_F(DataProtectorTest, PlantedKeyFolderIsMovedAsideByRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  // This also creates "keys" with its normal mode, so the attempt below meets the folder as root
  // leaves it.
  ASSERT_TRUE(protector_.prepareUserFolder(kOtherUid));
  const auto keys = secure_ / "keys";
  // "0" is the name of root's own key folder, as folders are named by uid. With "keys" at 0755 the
  // second user cannot create it.
  EXPECT_EQ(runAsOtherUser([&] {
              return ::mkdir((keys / "0").c_str(), 0700) == 0 ? std::string("planted")
                                                              : std::string(std::strerror(errno));
            }),
            std::strerror(EACCES));

  // A key folder made when "keys" was world-writable: another user planted root's folder.
  ASSERT_EQ(::chmod(keys.c_str(), 01777), 0);
  EXPECT_EQ(runAsOtherUser([&] {
              return ::mkdir((keys / "0").c_str(), 0700) == 0 ? std::string("planted")
                                                              : std::string(std::strerror(errno));
            }),
            "planted");
  // Root now finds its folder owned by someone else. It must still succeed, with a folder of its
  // own, and put the mode of "keys" back from 01777 to 0755.
  auto blob = protector_.protect("root's secret");
  ASSERT_TRUE(blob) << blob.status().toString();
  EXPECT_EQ(modeOf(keys), 0755u);
  // The planted folder is renamed and kept, not deleted, so exactly one entry with this prefix is
  // left.
  std::size_t aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(keys)) {
    if (entry.path().filename().string().rfind("0.planted-", 0) == 0) ++aside;
  }
  EXPECT_EQ(aside, 1u);
}

TEST_F(DataProtectorTest, ForeignOrOpenKeyFoldersAreRefusedUnchanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  ASSERT_TRUE(protector_.prepareUserFolder(kOtherUid));
  const auto keys = secure_ / "keys";
  // A folder the user made for itself while "keys" was open, readable by all.
  ASSERT_TRUE(std::filesystem::remove(keys / std::to_string(kOtherUid)));
  ASSERT_EQ(::chmod(keys.c_str(), 01777), 0);
  EXPECT_EQ(runAsOtherUser([&] {
              const auto own = keys / std::to_string(kOtherUid);
              // The mode given to mkdir is reduced by the umask; the chmod makes it 0755 whatever
              // the umask is.
              return ::mkdir(own.c_str(), 0755) == 0 && ::chmod(own.c_str(), 0755) == 0
                         ? std::string("made")
                         : std::string(std::strerror(errno));
            }),
            "made");
  auto prepared = protector_.prepareUserFolder(kOtherUid);
  EXPECT_EQ(prepared.code(), win32::kAccessDenied) << prepared.toString();
  EXPECT_NE(prepared.message().find("lets other users read it"), std::string::npos)
      << prepared.toString();
  // Refusing means leaving things as found: the mode is not tightened to 0700 on the way, since
  // whatever was in the folder could already have been read.
  EXPECT_EQ(modeOf(keys / std::to_string(kOtherUid)), 0755u);

  // Another user's "keys" is refused as it stands.
  ASSERT_EQ(::chown(keys.c_str(), kOtherUid, kOtherUid), 0);
  ASSERT_EQ(::chmod(keys.c_str(), 0777), 0);
  // Unlike the case where root owned "keys" and only its mode was too open, a "keys" that belongs
  // to another user is not repaired, even by root.
  auto blob = protector_.protect("root's secret");
  EXPECT_FALSE(blob);
  EXPECT_EQ(blob.status().code(), win32::kAccessDenied) << blob.status().toString();
  EXPECT_EQ(modeOf(keys), 0777u) << "a refused folder was changed";
}

TEST_F(DataProtectorTest, ConcurrentFirstUseAgreesOnOneKey) {
  constexpr int kProcesses = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    // No key exists yet, because the parent has not called protect. Each child has its own copy of
    // the protector, so the only thing they can agree through is the disk.
    pid_t pid = ::fork();
    if (pid == 0) {
      auto blob = protector_.protect("p" + std::to_string(i));
      // A child leaves with _exit so that it never runs on into the rest of the test or the
      // fixture's cleanup, which belong to the parent.
      if (!blob) ::_exit(1);
      std::ofstream out(root_.path() / ("blob" + std::to_string(i)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(blob->data()),
                static_cast<std::streamsize>(blob->size()));
      out.close();  // _exit skips destructors
      ::_exit(out ? 0 : 2);
    }
    children.push_back(pid);
  }
  // The blobs are read only after each child has ended with 0, so the files are complete.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kProcesses; ++i) {
    std::ifstream in(root_.path() / ("blob" + std::to_string(i)), std::ios::binary);
    // The extra parentheses round the first iterator keep this line from being parsed as the
    // declaration of a function.
    std::vector<std::uint8_t> blob((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    std::string back;
    // The parent uses the one key that ended up on disk. A child that had gone on with a different
    // key would have written a blob that fails here.
    Status s = protector_.unprotect(blob, back);
    EXPECT_TRUE(s) << s.toString();
    EXPECT_EQ(back, "p" + std::to_string(i));
  }
}

}  // namespace
}  // namespace platform::credentials
