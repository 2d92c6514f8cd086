/*
 * These tests run a RotatingFile against real files, most of them in a fresh temporary folder, and
 * compare what it reports with what is on disk. setFiles comes first: it takes the two paths and a
 * limit in bytes and chooses the file to go on with. Each write then says whether the line was
 * written and whether it caused a switch, while size follows the current file. The later tests
 * cover files that cannot or must not be opened, where a write has to report failure and leave the
 * disk as it was.
 */
#include "servicecore/rotating_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testsupport/temp_dir.h"

namespace brellix::logging {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(RotatingFile, StartsWithTheFirstFileUnlessItIsOverTheLimit) {
  struct Case {
    const char* name;
    // nullopt leaves the file out altogether, which is a different start from a file that exists
    // with 0 bytes.
    std::optional<std::size_t> firstSize;
    std::string secondContent;
    bool isSecondExpected;
    std::int64_t expectedSize;
  };
  const Case cases[] = {
      {"no files yet", std::nullopt, "", false, 0},
      {"first below the limit", 10, "xx", false, 10},
      {"first exactly at the limit", 100, "xx", false, 100},
      {"first over the limit: second, appended", 101, "kept\n", true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto first = dir.path() / "log_1.log";
    auto second = dir.path() / "log_2.log";
    if (c.firstSize) writeFile(first, std::string(*c.firstSize, 'a'));
    if (!c.secondContent.empty()) writeFile(second, c.secondContent);
    RotatingFile file;
    file.setFiles(first.string(), second.string(), 100);
    EXPECT_EQ(file.currentPath(), (c.isSecondExpected ? second : first).string());
    EXPECT_EQ(file.size(), c.expectedSize);
    // Choosing the second file must not empty it: its 5 bytes "kept\n" are still there and already
    // count towards the size.
    if (c.isSecondExpected) {
      EXPECT_EQ(readFile(second), c.secondContent);
    }
  }
}

TEST(RotatingFile, SwitchesWhenPastTheLimitAndEmptiesTheOtherFile) {
  testsupport::TempDir dir;
  auto first = dir.path() / "log_1.log";
  auto second = dir.path() / "log_2.log";
  writeFile(second, "old content\n");
  RotatingFile file;
  file.setFiles(first.string(), second.string(), 10);

  struct Step {
    std::string line;
    bool isSwitchExpected;
    std::int64_t sizeAfter;
  };
  // The limit of 10 is compared with the size before a line is added, so a file may end up past
  // it. At 6 bytes the second line still fits the rule and makes 12; the third line finds 12 and
  // switches. In the same way 4 + 8 = 12 stays in the second file, and "x\n" goes back to the
  // first.
  const Step steps[] = {
      {"12345\n", false, 6},    {"67890\n", false, 12},  // now past the limit
      {"abc\n", true, 4},                                // into the second file, emptied first
      {"defghij\n", false, 12}, {"x\n", true, 2},        // back to the first file, emptied
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    auto result = file.write(step.line);
    EXPECT_TRUE(result.isWritten);
    EXPECT_EQ(result.isSwitched, step.isSwitchExpected);
    EXPECT_EQ(file.size(), step.sizeAfter);
  }
  file.close();
  EXPECT_EQ(readFile(first), "x\n");
  EXPECT_EQ(readFile(second), "abc\ndefghij\n");
}

TEST(RotatingFile, CountsOnlyBytesActuallyWritten) {
  // Every write to /dev/full fails, so the size must not grow and no switch may follow.
  RotatingFile full;
  // The line has 11 bytes and the limit is 4, so counting even one failed write would make the
  // next one switch to /dev/null, where writing succeeds and isWritten would turn true.
  full.setFiles("/dev/full", "/dev/null", 4);
  for (int i = 0; i < 3; ++i) {
    auto result = full.write("0123456789\n");
    EXPECT_FALSE(result.isWritten);
    EXPECT_FALSE(result.isSwitched);
  }
  EXPECT_EQ(full.size(), 0);

  testsupport::TempDir dir;
  // Nothing creates the folder "missing": setFiles still returns, and the failure shows in the
  // result of write.
  RotatingFile missingFolder;
  auto first = dir.path() / "missing" / "log_1.log";
  missingFolder.setFiles(first.string(), (dir.path() / "missing" / "log_2.log").string(), 4);
  auto result = missingFolder.write("line\n");
  EXPECT_FALSE(result.isWritten);
  EXPECT_EQ(missingFolder.size(), 0);
}

// The text log is where a service says what goes wrong; when it cannot be opened, standard error
// (which the service manager keeps) says why, once per reason rather than per line.
TEST(RotatingFile, AFileThatCannotBeOpenedIsSaidOnStandardErrorOnce) {
  testsupport::TempDir dir;
  const auto linked = dir.path() / "linked";
  std::filesystem::create_directories(linked);
  // The link points to a name that does not exist, so a plain open that creates files would follow
  // it and succeed.
  std::filesystem::create_symlink(dir.path() / "elsewhere", linked / "log_1.log");
  struct Case {
    std::filesystem::path folder;
    std::string reason;
  };
  for (const Case& c :
       {Case{dir.path() / "missing", "does not exist"}, Case{linked, "log_1.log"}}) {
    SCOPED_TRACE(c.folder);
    RotatingFile file;
    // Capturing starts before setFiles, so a message counts whether it comes from there or from
    // the first write.
    testing::internal::CaptureStderr();
    file.setFiles((c.folder / "log_1.log").string(), (c.folder / "log_2.log").string(), 1024);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(file.write("line\n").isWritten);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("text log: "), std::string::npos) << said;
    EXPECT_NE(said.find(c.folder.string()), std::string::npos) << said;
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    // The first and the last place of the prefix are the same only if it occurs once; that it
    // occurs at all was checked above.
    EXPECT_EQ(said.find("text log: "), said.rfind("text log: ")) << "said more than once: " << said;
  }
}

TEST(RotatingFile, LogThroughAPlantedLinkOrInAFolderOpenToAllIsNotWritten) {
  testsupport::TempDir dir;
  const auto victim = dir.path() / "victim";
  std::ofstream(victim) << "keep";
  const auto logs = dir.path() / "logs";
  std::filesystem::create_directories(logs);
  std::filesystem::create_symlink(victim, logs / "log_1.log");
  RotatingFile linked;
  linked.setFiles((logs / "log_1.log").string(), (logs / "log_2.log").string(), 1024);
  EXPECT_FALSE(linked.write("line\n").isWritten);
  EXPECT_EQ(std::filesystem::file_size(victim), 4u) << "the log went where the link points";

  const auto open = dir.path() / "open";
  std::filesystem::create_directories(open);
  // perms::all lets every user write to the folder. The refusal must come before a file is
  // created, which is why the folder is expected to be empty afterwards.
  std::filesystem::permissions(open, std::filesystem::perms::all);
  RotatingFile shared;
  shared.setFiles((open / "log_1.log").string(), (open / "log_2.log").string(), 1024);
  EXPECT_FALSE(shared.write("line\n").isWritten);
  EXPECT_TRUE(std::filesystem::is_empty(open));
}

}  // namespace
}  // namespace brellix::logging
