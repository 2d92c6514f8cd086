/*
 * Checks how the state root is found and cached, how Windows-style paths are turned into native
 * ones below it, and how the product folders are created. A temporary root stands behind each
 * test, and the cached root is reset before and after it. The later tests work on the real file
 * system, with modes and symbolic links, to show when folder creation refuses to go on.
 */
#include "foundation/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "foundation/string_helpers.h"
#include "testsupport/temp_dir.h"

namespace brellix::paths {
namespace {

class PathsTest : public ::testing::Test {
 protected:
  // By now root_ has been constructed, so the next read of the root finds its folder instead of a
  // value cached by an earlier test.
  void SetUp() override { resetCorvaneRoot(); }
  void TearDown() override { resetCorvaneRoot(); }

  testsupport::TempRoot root_;
};

TEST_F(PathsTest, StateFoldersLieUnderTheRoot) {
  const std::filesystem::path root = root_.path();
  EXPECT_EQ(corvaneRoot(), root);
  // The product's own folders share the "corvane" subfolder, while the stores that stand in for
  // Windows facilities are its siblings directly under the root.
  EXPECT_EQ(productFolder(), root / "corvane");
  EXPECT_EQ(productTempFolder(), root / "corvane" / "temp");
  EXPECT_EQ(productLogFolder(), root / "corvane" / "logs");
  EXPECT_EQ(productSecureFolder(), root / "corvane" / "secure");
  EXPECT_EQ(windowsFolder(), root / "windows");
  EXPECT_EQ(registryStoreFolder(), root / "registry");
  EXPECT_EQ(eventLogStoreFolder(), root / "eventlog");
  EXPECT_EQ(serviceManagerFolder(), root / "services");
  EXPECT_EQ(credentialStoreFolder(), root / "credentials");
  EXPECT_EQ(namedLockFolder(), root / "locks");
}

TEST_F(PathsTest, RootIsReadOnceUntilReset) {
  // This first call fills the cache. The variable changed below therefore has no effect until
  // resetCorvaneRoot() drops the cached value.
  const std::filesystem::path first = corvaneRoot();
  testsupport::TempDir other;
  testsupport::ScopedEnv env(kRootVariable, other.str());
  EXPECT_EQ(corvaneRoot(), first);
  resetCorvaneRoot();
  EXPECT_EQ(corvaneRoot(), other.path());
}

TEST_F(PathsTest, RootDefaultsAndIsMadeAbsolute) {
  struct Case {
    const char* value;
    std::filesystem::path expected;
  };
  // A relative value is joined to the current directory, and a trailing slash is dropped, so
  // "/x/y/" compares equal to "/x/y".
  const std::vector<Case> cases = {
      {"", kDefaultRoot},
      {"relative/state", std::filesystem::current_path() / "relative" / "state"},
      {"/x/y/", "/x/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    testsupport::ScopedEnv env(kRootVariable, c.value);
    // The reset is needed in every round; without it the path cached in the round before would be
    // compared with the new expectation.
    resetCorvaneRoot();
    EXPECT_EQ(corvaneRoot(), c.expected);
  }
  ::unsetenv(kRootVariable);
  resetCorvaneRoot();
  EXPECT_EQ(corvaneRoot(), kDefaultRoot);
}

TEST_F(PathsTest, ProductFolderFormsLandInTheProductFolder) {
  const std::string product = productFolder().string();
  const std::string windows = windowsFolder().string();
  struct Case {
    std::string text;
    std::string expected;
  };
  // Both system32 and syswow64 followed by corvane map to the product folder, whatever the case of
  // the letters. The match needs a whole path component: corvaneX stays below the Windows folder.
  // An unknown variable and a lone percent sign are kept as text. In "%%SYSTEMROOT%" the first
  // sign stays literal and the second opens the name.
  const std::vector<Case> cases = {
      {"%SYSTEMROOT%\\SYSTEM32\\corvane", product},
      {"%SYSTEMROOT%\\SYSTEM32\\corvane\\logs", product + "/logs"},
      {"%systemroot%\\system32\\Corvane", product},
      {"%SystemRoot%\\System32\\CORVANE\\temp\\", product + "/temp/"},
      {"%SYSTEMROOT%\\syswow64\\corvane\\cv_network_svc.exe", product + "/cv_network_svc.exe"},
      {"%WINDIR%\\system32\\corvane\\corvane_svc.reg", product + "/corvane_svc.reg"},
      // Other paths below the Windows folder stay there.
      {"%SYSTEMROOT%\\system32\\vmms.exe", windows + "/system32/vmms.exe"},
      {"%SYSTEMROOT%\\SYSTEM32\\corvaneX\\a", windows + "/SYSTEM32/corvaneX/a"},
      {"%SYSTEMROOT%", windows},
      // Texts that are no Windows paths are only expanded.
      {"no variables here", "no variables here"},
      {"a %UNKNOWN_CORVANE_TEST_VAR% b", "a %UNKNOWN_CORVANE_TEST_VAR% b"},
      {"100%", "100%"},
      {"%%SYSTEMROOT%", "%" + windows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expandEnvironmentVariables(c.text), c.expected);
  }
}

TEST_F(PathsTest, EnvironmentNamesCompareWithoutCase) {
  // The variable is set in mixed case and asked for in three spellings. On Linux getenv
  // distinguishes case, so a direct lookup would find it for just one of them.
  testsupport::ScopedEnv env("Corvane_Test_Var", "value");
  EXPECT_EQ(expandEnvironmentVariables("<%CORVANE_TEST_VAR%>"), "<value>");
  EXPECT_EQ(expandEnvironmentVariables("<%Corvane_Test_Var%>"), "<value>");
  EXPECT_EQ(expandEnvironmentString("%corvane_test_var%"), "value");
}

TEST_F(PathsTest, NativePathJoinsWindowsSeparators) {
  const std::string product = productFolder().string();
  const std::string folder = expandEnvironmentVariables("%SYSTEMROOT%\\SYSTEM32\\corvane\\temp");
  // Callers append a Windows separator to a folder that is already expanded, which gives a mixed
  // path such as ".../corvane/temp\name". The conversion has to accept that mix.
  EXPECT_EQ(toNativePath(folder + "\\" + "cv_networkservices_backup_1.xml"),
            product + "/temp/cv_networkservices_backup_1.xml");
  // Converting twice must give the same result as once, so a caller need not know whether a path
  // is already native.
  EXPECT_EQ(toNativePath(toNativePath("%SYSTEMROOT%\\SYSTEM32\\corvane\\x")), product + "/x");
  EXPECT_EQ(toNativePath("relative\\file.txt"), "relative/file.txt");
}

TEST_F(PathsTest, CreateProductFoldersMakesTheTreeAndIsRepeatable) {
  // The second round finds the folders in place and must succeed as well.
  for (int round = 0; round < 2; ++round) {
    platform::Status status = createProductFolders();
    ASSERT_TRUE(status.isOk()) << status.toString();
  }
  EXPECT_TRUE(std::filesystem::is_directory(productTempFolder()));
  EXPECT_TRUE(std::filesystem::is_directory(productLogFolder()));
  struct stat info {};
  ASSERT_EQ(::stat(productSecureFolder().c_str(), &info), 0);
  // Masking with 0777 drops the file-type bits of st_mode; what is left must be owner access
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(PathsTest, CreateProductFoldersReportsAFileInTheWay) {
  std::filesystem::create_directories(productFolder());
  // A regular file takes the place of the log folder, and the message must name that path so the
  // obstacle can be found.
  std::ofstream(productLogFolder()) << "not a folder";
  platform::Status status = createProductFolders();
  EXPECT_FALSE(status.isOk());
  EXPECT_NE(status.message().find(productLogFolder().string()), std::string::npos)
      << status.message();
}

TEST_F(PathsTest, CreateProductFoldersFollowsNoLinkAndTrustsNoFolderOthersMayWrite) {
  namespace fs = std::filesystem;
  testsupport::TempDir elsewhere;
  struct Case {
    const char* what;
    std::function<void()> prepare;
    fs::path named;  // the folder the refusal names
  };
  // Each row prepares one obstacle and names the folder at which creation must stop. The links
  // lead to a folder outside the root, which shows whether anything was created through them.
  const std::vector<Case> cases = {
      {"a root others may write", [&] { fs::permissions(root_.path(), fs::perms(0777)); },
       root_.path()},
      {"a group-writable product folder",
       [&] {
         fs::create_directory(productFolder());
         fs::permissions(productFolder(), fs::perms(0775));
       },
       productFolder()},
      {"a link for the product folder",
       [&] { fs::create_directory_symlink(elsewhere.path(), productFolder()); }, productFolder()},
      {"a link for the log folder",
       [&] {
         fs::create_directory(productFolder());
         fs::create_directory_symlink(elsewhere.path(), productLogFolder());
       },
       productLogFolder()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the previous row. remove_all deletes a symbolic link itself and not what it leads to,
    // and the mode is put back to 0700 because the first row opens the root to everybody.
    fs::remove_all(productFolder());
    fs::permissions(root_.path(), fs::perms(0700));
    c.prepare();
    const platform::Status status = createProductFolders();
    EXPECT_EQ(status.code(), platform::win32::kAccessDenied) << status.toString();
    EXPECT_NE(status.message().find(c.named.string()), std::string::npos) << status.toString();
    // Getting the right error is not enough: a folder might have been made behind the link before
    // the refusal, so the target is checked too.
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "a folder was made through a link";
  }
}

}  // namespace
}  // namespace brellix::paths
