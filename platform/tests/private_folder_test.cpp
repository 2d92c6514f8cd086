#include "platform/private_folder.h"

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
      {"open to all", 0700,
       [](const fs::path& f) { fs::create_directories(f), fs::permissions(f, fs::perms::all); },
       true, 0700},
      {"readable by all where that is wanted", 0755,
       [](const fs::path& f) { fs::create_directories(f), fs::permissions(f, fs::perms::all); },
       true, 0755},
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
      EXPECT_NE(status.message().find(folder.string()), std::string::npos) << status.toString();
    }
    if (c.after != 0) {
      EXPECT_EQ(modeOf(folder), c.after);
    }
  }
}

}  // namespace
}  // namespace platform
