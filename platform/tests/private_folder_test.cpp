#include "platform/private_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/as_other_user.h"
#include "testsupport/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(PrivateFolder, IsMadeOrNarrowedOrRefused) {
  struct Case {
    const char* what;
    mode_t mode;
    std::function<void(const fs::path&)> prepare;  // nothing: the folder is missing
    bool isUsable;
    mode_t after = 0;
    bool needsRoot = false;
  };
  const std::vector<Case> cases = {
      {"missing", 0700, {}, true, 0700},
      // What others may have put in it is not ours: it is neither narrowed nor used.
      {"open to all", 0700,
       [](const fs::path& f) { fs::create_directories(f), fs::permissions(f, fs::perms::all); },
       false, 0777},
      {"readable by all", 0700,
       [](const fs::path& f) { fs::create_directories(f), fs::permissions(f, fs::perms(0755)); },
       true, 0700},
      {"readable by all where that is wanted", 0755,
       [](const fs::path& f) { fs::create_directories(f), fs::permissions(f, fs::perms(0755)); },
       true, 0755},
      {"a link for its parent", 0700,
       [](const fs::path& f) {
         fs::rename(f.parent_path(), f.parent_path().string() + ".target");
         fs::create_directory_symlink(f.parent_path().string() + ".target", f.parent_path());
       },
       false},
      {"a parent open to all", 0700,
       [](const fs::path& f) { fs::permissions(f.parent_path(), fs::perms::all); }, false},
      {"a link", 0700,
       [](const fs::path& f) {
         fs::create_directories(f.string() + ".target");
         fs::create_directory_symlink(f.string() + ".target", f);
       },
       false},
      {"a file", 0700, [](const fs::path& f) { std::ofstream(f) << "x"; }, false},
      {"another user's folder", 0700,
       [](const fs::path& f) {
         fs::create_directories(f);
         fs::permissions(f, fs::perms::all);
         ASSERT_EQ(::chown(f.c_str(), testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
       },
       false, 0777, true},
      {"another user's folder, private", 0700,
       [](const fs::path& f) {
         fs::create_directories(f);
         fs::permissions(f, fs::perms(0700));
         ASSERT_EQ(::chown(f.c_str(), testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
       },
       false, 0700, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;
    testsupport::TempDir dir;
    const fs::path folder = dir.path() / "a" / "state";
    if (c.prepare) {
      fs::create_directories(folder.parent_path());
      c.prepare(folder);
    }
    const Status status = ensurePrivateFolder(folder, c.mode);
    EXPECT_EQ(static_cast<bool>(status), c.isUsable) << status.toString();
    if (!c.isUsable) {
      EXPECT_EQ(status.code(), 5u) << status.toString();
      EXPECT_NE(status.message().find(c.what == std::string("a link for its parent") ||
                                              c.what == std::string("a parent open to all")
                                          ? folder.parent_path().string()
                                          : folder.string()),
                std::string::npos)
          << status.toString();
    }
    if (c.after != 0) {
      EXPECT_EQ(modeOf(folder), c.after);
    }
  }
}

TEST(PrivateFolder, FilesAreOpenedInsideWithoutFollowingWhatOthersPlanted) {
  testsupport::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  std::ofstream(outside) << "keep";
  fs::permissions(outside, fs::perms(0644));
  auto folder = PrivateFolder::open(dir.path() / "state", 0700);
  ASSERT_TRUE(folder) << folder.status().toString();

  // A new file gets its mode whatever the umask; an older one is narrowed and may be truncated.
  auto made = folder->openFile("new", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(made) << made.status().toString();
  EXPECT_EQ(modeOf(dir.path() / "state" / "new"), 0600u);
  std::ofstream(dir.path() / "state" / "old") << "old text";
  fs::permissions(dir.path() / "state" / "old", fs::perms(0644));
  auto old = folder->openFile("old", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(old) << old.status().toString();
  EXPECT_EQ(modeOf(dir.path() / "state" / "old"), 0600u);
  EXPECT_EQ(fs::file_size(dir.path() / "state" / "old"), 0u);
  EXPECT_EQ(folder->openFile("missing", O_RDONLY).status().code(), 2u);

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"a link", [&](const fs::path& f) { fs::create_symlink(outside, f); }},
      {"a second name", [&](const fs::path& f) { fs::create_hard_link(outside, f); }},
      {"a file writable by others",
       [](const fs::path& f) {
         std::ofstream(f) << "x";
         fs::permissions(f, fs::perms(0666));
       }},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("planted ") + c.what;
    c.plant(dir.path() / "state" / name);
    auto opened = folder->openFile(name, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    EXPECT_FALSE(opened);
    EXPECT_NE(opened.status().message().find(name), std::string::npos)
        << opened.status().toString();
  }
  std::ifstream kept(outside);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep");
  EXPECT_EQ(modeOf(outside), 0644u);
}

}  // namespace
}  // namespace platform
