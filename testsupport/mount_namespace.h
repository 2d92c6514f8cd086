#pragma once

// Tests that need a file system of their own (a small one that fills, or one that keeps whole
// seconds) run again in a child process in a mount namespace of its own: what they mount there
// goes when the child ends, however it ends, and a loop device mounted with "-o loop" is detached
// with its last mount. Needs root.
//
//   TEST_F(Suite, Case) {
//     if (testsupport::runInMountNamespace()) return;  // the parent: the child's outcome is judged
//     std::string error;
//     auto mounted = testsupport::ScopedMount::coarse(image, folder, 256, error);
//     ASSERT_NE(mounted, nullptr) << error;
//     ...
//   }
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/child_process.h"

namespace testsupport {

// Set in the child that runs a test in a mount namespace of its own.
inline constexpr const char* kMountChildVariable = "CORVANE_MOUNT_CHILD";

// In the test's own process: runs the current test again in a child in a mount namespace of its
// own and judges its outcome (a skip without root), then true: the caller returns. In that child:
// false, and the test goes on.
inline bool runInMountNamespace() {
  if (std::getenv(kMountChildVariable) != nullptr) return false;
  if (::geteuid() != 0) {
    [] { GTEST_SKIP() << "needs root to mount a file system of its own"; }();
    return true;
  }
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name();
  auto child = ChildProcess::run({"/usr/bin/unshare", "--mount", "--propagation", "private",
                                  "/usr/bin/env", std::string(kMountChildVariable) + "=1",
                                  selfExecutable(), "--gtest_filter=" + name});
  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
  // A filter that matched nothing passes silently: demand the one test.
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
  return true;
}

// A file system mounted at a folder for as long as the object lives (in the child of
// runInMountNamespace only); its destructor unmounts it, so the test's own folders go as usual.
class ScopedMount {
 public:
  // A tmpfs of `size` (as mount's option gives it: "4m") at `where`, made when missing; null
  // with the reason in `error` when it cannot be mounted.
  static std::unique_ptr<ScopedMount> tmpfs(const std::filesystem::path& where,
                                            const std::string& size, std::string& error) {
    if (!isMountChild(error)) return nullptr;
    std::filesystem::create_directories(where);
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error = "mount tmpfs on " + where.string() + ": " + std::strerror(errno);
      return nullptr;
    }
    return std::unique_ptr<ScopedMount>(new ScopedMount(where));
  }

  // An ext4 file system with 128-byte inodes at `where`, which keeps whole seconds of every time
  // stamp (as ext2, ext3 and FAT do, and what mke2fs makes below 512 MB), made in the file
  // `image` of `megabytes` (sparse).
  static std::unique_ptr<ScopedMount> coarse(const std::filesystem::path& image,
                                             const std::filesystem::path& where, int megabytes,
                                             std::string& error) {
    if (!isMountChild(error)) return nullptr;
    std::filesystem::create_directories(where);
    std::filesystem::create_directories(image.parent_path());
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"/usr/bin/truncate", "-s", std::to_string(megabytes) + "M",
                                   image.string()},
          {"/usr/sbin/mkfs.ext4", "-q", "-F", "-I", "128", image.string()},
          // With "-o loop" the loop device goes with the last mount of it.
          {"/usr/bin/mount", "-o", "loop,nosuid,nodev", image.string(), where.string()}}) {
      const auto done = ChildProcess::run(step);
      if (done.exitCode != 0) {
        error = step[0] + " failed: " + done.out + done.err;
        return nullptr;
      }
    }
    auto mounted = std::unique_ptr<ScopedMount>(new ScopedMount(where));
    std::error_code ignored;
    std::filesystem::remove(where / "lost+found", ignored);  // nothing of the tests'
    std::filesystem::permissions(
        where,
        std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
            std::filesystem::perms::others_exec,
        ignored);
    return mounted;
  }

  ~ScopedMount() { (void)::umount2(where_.c_str(), MNT_DETACH); }  // the namespace goes anyway
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

 private:
  explicit ScopedMount(std::filesystem::path where) : where_(std::move(where)) {}

  static bool isMountChild(std::string& error) {
    if (std::getenv(kMountChildVariable) != nullptr) return true;
    error = "only in the mount namespace of runInMountNamespace";
    return false;
  }

  std::filesystem::path where_;
};

}  // namespace testsupport
