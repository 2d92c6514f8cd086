/*
 * Exercises atomic file writes and link-refusing reads against real files in a fresh temporary
 * folder for each test. A test writes through writeFileAtomically, then looks at the result from
 * outside with readAll, stat and a listing of the folder, so content, mode, owner and leftover
 * temporaries are judged independently of the write's own status. Writes go either by path or
 * through an opened PrivateFolder, which has to stay bound to the folder itself rather than to its
 * name. The remaining tests cover failures, keeping an existing file and writers racing for one
 * path.
 */
#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened also reads as an empty string, so the case with empty content
  // depends on the later stat to show that the file exists.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every name in `folder`, to see that no temporary is left.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

mode_t currentUmask() {
  // The mask can only be read by setting it, so it is zero until the next call puts it back. A
  // file created by another thread in between would get its mode unmasked.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(FileIo, WritesWholeContentWithItsModeAndLeavesNothingElse) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "state";
  struct Case {
    std::string content;
    std::uint32_t mode;
  } cases[] = {{"first", 0600}, {std::string(200000, 'x'), 0644}, {"", 0640}};
  // All cases write the same path, so the second and third replace a file: the mode must go from
  // 0600 to 0644 to 0640, and the empty content must leave nothing of the 200000 bytes before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    AtomicWriteOptions options;
    options.mode = c.mode;
    const Status status = writeFileAtomically(path, c.content, options);
    ASSERT_TRUE(status) << status.toString();
    EXPECT_EQ(readAll(path), c.content);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The requested mode is still subject to the process's umask: under 077, a request for 0644
    // gives 0600.
    EXPECT_EQ(info.st_mode & 0777, c.mode & ~currentUmask());
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"state"});
  }
}

TEST(FileIo, ReplacesALinkInsteadOfWritingThroughIt) {
  testsupport::TempDir dir;
  const fs::path victim = dir.path() / "victim";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the link to it is used.
  std::ofstream(victim) << "keep";
  const fs::path path = dir.path() / "state";
  fs::create_symlink(victim, path);
  EXPECT_FALSE(readFileNoFollow(path)) << "a link is not read";
  const Status status = writeFileAtomically(path, "new");
  ASSERT_TRUE(status) << status.toString();
  EXPECT_EQ(readAll(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(path));
  auto content = readFileNoFollow(path);
  ASSERT_TRUE(content) << content.status().toString();
  EXPECT_EQ(*content, "new");
}

TEST(FileIo, FailuresNameThePathAndLeaveNoTemporary) {
  testsupport::TempDir dir;
  fs::create_directory(dir.path() / "folder");
  struct Case {
    fs::path path;
    std::uint32_t code;
  } cases[] = {{dir.path() / "missing" / "state", win32::kFileNotFound},
               {dir.path() / "folder", win32::kInternalError}};  // rename over a folder
  // The first path fails because its parent folder does not exist, the second because a folder
  // already has the target name. Both must leave the listing as it was, so neither a parent folder
  // nor a temporary may appear.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const Status status = writeFileAtomically(c.path, "content");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.code(), c.code) << status.toString();
    EXPECT_NE(status.message().find(c.path.string()), std::string::npos) << status.toString();
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"folder"});
  }
  auto missing = readFileNoFollow(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.status().code(), win32::kFileNotFound) << missing.status().toString();
}

TEST(FileIo, AWriteInACheckedFolderStaysThereWhenItsPathIsTaken) {
  testsupport::TempDir dir;
  // Nothing named "state" exists yet, so opening the folder also creates it; the rename below
  // relies on that.
  auto folder = PrivateFolder::open(dir.path() / "state", 0700);
  ASSERT_TRUE(folder) << folder.status().toString();
  // Whatever now answers to the folder's name is not where the write goes.
  fs::rename(dir.path() / "state", dir.path() / "moved");
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "state");
  // A write that looked the path up again would follow the new link and land in "elsewhere".
  const Status status = writeFileAtomically(*folder, "file", "content");
  ASSERT_TRUE(status) << status.toString();
  EXPECT_EQ(readAll(dir.path() / "moved" / "file"), "content");
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  EXPECT_EQ(namesIn(dir.path() / "moved"), std::set<std::string>{"file"});

  auto read = readFileNoFollow(*folder, "file");
  ASSERT_TRUE(read) << read.status().toString();
  EXPECT_EQ(*read, "content");
  std::ofstream(dir.path() / "moved" / "shared") << "x";
  // The mode is set explicitly because the umask applies when the stream creates the file: under
  // 022 it would be 0644, which others cannot write.
  fs::permissions(dir.path() / "moved" / "shared", fs::perms(0666));
  const std::vector<std::pair<const char*, std::uint32_t>> refused = {
      {"missing", win32::kFileNotFound},
      {"shared", win32::kAccessDenied},  // others may write it
      {"../escape", win32::kInvalidName},
  };
  for (const auto& [name, code] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readFileNoFollow(*folder, name).status().code(), code);
  }
  EXPECT_EQ(writeFileAtomically(*folder, "../escape", "x").code(), win32::kInvalidName);
  // The opened folder now lies at "moved", so "../escape" would have come out directly under the
  // temporary root.
  EXPECT_FALSE(fs::exists(dir.path() / "escape"));
}

TEST(FileIo, KeepExistingLetsTheFirstWriterWin) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "key";
  AtomicWriteOptions options;
  options.keepExisting = true;
  ASSERT_TRUE(writeFileAtomically(path, "first", options));
  // Losing to an existing file counts as success, so a caller that needs the content in force has
  // to read it back.
  const Status second = writeFileAtomically(path, "second", options);
  ASSERT_TRUE(second) << second.toString();
  EXPECT_EQ(readAll(path), "first");
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"key"});
}

TEST(FileIo, GivesTheFileItsOwnerBeforeItAppears) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "owned";
  AtomicWriteOptions options;
  options.owner = FileOwner{65534, 65534};
  const Status status = writeFileAtomically(path, "x", options);
  ASSERT_TRUE(status) << status.toString();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(info.st_gid, 65534u);
}

TEST(FileIo, ConcurrentWritersLeaveOneWholeContent) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "shared";
  std::vector<std::string> contents;
  // The list is complete before a thread starts, since the writers hold references to its strings
  // and growth could move them. It holds eight contents, 'a' to 'h', of 100000 bytes each.
  for (char c = 'a'; c < 'i'; ++c) contents.emplace_back(100000, c);
  {
    // The enclosing block ends the life of this vector, and each jthread joins when destroyed, so
    // all 160 writes are over before the file is read.
    std::vector<std::jthread> writers;
    for (const std::string& content : contents) {
      writers.emplace_back([&path, &content] {
        for (int i = 0; i < 20; ++i) {
          const Status status = writeFileAtomically(path, content);
          EXPECT_TRUE(status) << status.toString();
        }
      });
    }
  }
  const std::string last = readAll(path);
  EXPECT_NE(std::find(contents.begin(), contents.end(), last), contents.end())
      << "the file holds a mix of writes (" << last.size() << " bytes)";
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"shared"});
}

}  // namespace
}  // namespace platform
