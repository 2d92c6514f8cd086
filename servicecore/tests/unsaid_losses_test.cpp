#include "servicecore/unsaid_losses.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/file_text.h"
#include "testsupport/temp_dir.h"

namespace brellix::logging {
namespace {

namespace fs = std::filesystem;

class UnsaidLossesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_.path() / "folder";
    fs::create_directories(folder_);
    ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  }

  // An empty folder again, with one file of `name`, for the next case of a table.
  void startAfreshWith(const std::string& name) {
    fs::remove_all(folder_);
    ASSERT_NO_FATAL_FAILURE(SetUp());
    ASSERT_NO_FATAL_FAILURE(makeFile(name));
  }

  // A file of the folder that a step will remove or rename.
  void makeFile(const std::string& name) {
    std::ofstream(folder_ / name) << "records";
    ASSERT_EQ(::chmod((folder_ / name).c_str(), 0600), 0);
  }

  // The folder's names, but for the file of locks (which holds no loss).
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (entry.path().filename() == "buffer.losses-held") continue;
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  std::unique_ptr<UnsaidLosses> ledger() {
    return std::make_unique<UnsaidLosses>(folder_, "buffer.losses");
  }

  testsupport::TempRoot root_;
  fs::path folder_;
};

// Each state a process can end in, and what the next process takes up: a loss whose step was
// taken (said or not) is taken and held until forgotten; one whose step was never taken goes.
TEST_F(UnsaidLossesTest, TheNextProcessTakesEveryLossWhoseStepWasTaken) {
  struct Case {
    const char* what;
    bool isStepTaken;
    bool isSaid;
    bool isTaken;
  } cases[] = {
      {"noted, the step never taken", false, false, false},
      {"noted, the file removed", true, false, true},
      {"noted, the file removed, said", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(startAfreshWith("f.xml"));
    {
      auto ended = ledger();
      std::string entry;
      const platform::Status noted = ended->note("f.xml", {7, "7 records are lost", false}, entry);
      ASSERT_TRUE(noted) << noted.toString();
      if (c.isStepTaken) fs::remove(folder_ / "f.xml");
      if (c.isSaid) ended->said(entry);
      // Ended without forget(): killed before its stop counted the loss.
    }
    auto next = ledger();
    std::vector<std::string> problems;
    const auto left = next->takeLeft(&problems);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    ASSERT_EQ(left.size(), c.isTaken ? 1u : 0u);
    if (c.isTaken) {
      EXPECT_EQ(left[0].second.count, 7u);
      EXPECT_EQ(left[0].second.line, "7 records are lost");
      EXPECT_EQ(left[0].second.isSaid, c.isSaid);
      // Held by this process: another one takes nothing while it lives.
      EXPECT_TRUE(ledger()->takeLeft().empty());
      // Said by this start, as a start does with what it takes unsaid.
      if (!c.isSaid) next->said(left[0].first);
    }
    next->forget();
    const std::vector<std::string> expected =
        c.isStepTaken ? std::vector<std::string>{} : std::vector<std::string>{"f.xml"};
    EXPECT_EQ(names(), expected);
    EXPECT_TRUE(ledger()->takeLeft().empty());
  }
}

// A file put again under the removed one's name is another file: the step counts as taken, also
// for a file that may grow (a journal), whose appends are not a step. A new file under the name
// may get the freed inode number back: its birth time tells it apart, where the file system
// keeps one.
TEST_F(UnsaidLossesTest, AFileAgainUnderTheNameIsNotTheOneNoted) {
  struct Case {
    const char* what;
    UnsaidLosses::Subject kind;
    bool isReplaced;
    bool isTaken;
  } cases[] = {
      {"removed, another made", UnsaidLosses::Subject::Unchanged, true, true},
      {"a growing file removed, another made", UnsaidLosses::Subject::Appended, true, true},
      {"a growing file appended to", UnsaidLosses::Subject::Appended, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(startAfreshWith("f.xml"));
    {
      auto ended = ledger();
      std::string entry;
      ASSERT_TRUE(ended->note("f.xml", {3, "3 lost", false}, entry, c.kind));
      if (c.isReplaced) {
        fs::remove(folder_ / "f.xml");
        ASSERT_NO_FATAL_FAILURE(makeFile("f.xml"));
      } else {
        std::ofstream(folder_ / "f.xml", std::ios::app) << "more records";
      }
    }
    EXPECT_EQ(ledger()->takeLeft().size(), c.isTaken ? 1u : 0u);
  }
}

// What the next process cannot use: an entry cut off while written (removed), a damaged entry
// (said, held and forgotten), a missing subject (nothing noted).
TEST_F(UnsaidLossesTest, DamagedAndHalfWrittenEntriesAreNeverCounted) {
  std::ofstream(folder_ / "buffer.losses-1.begin") << "corvane-unsaid";
  std::ofstream(folder_ / "buffer.losses-2.loss") << "corvane-unsaid-loss 1\ncount 99\n";
  for (const char* name : {"buffer.losses-1.begin", "buffer.losses-2.loss"}) {
    ASSERT_EQ(::chmod((folder_ / name).c_str(), 0600), 0);
  }
  auto next = ledger();
  std::vector<std::string> problems;
  EXPECT_TRUE(next->takeLeft(&problems).empty());
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("buffer.losses-2.loss"), std::string::npos) << problems[0];
  std::string entry;
  EXPECT_FALSE(next->note("missing.xml", {1, "1 lost", false}, entry));
  next->forget();
  EXPECT_TRUE(names().empty()) << ::testing::PrintToString(names());
}

// A stop counts a loss whose line the text log did not take (its folder full or read-only): the
// entry stays, counted, and each later start says it (with nothing left to count) until its text
// log takes the line.
TEST_F(UnsaidLossesTest, ALossCountedUnsaidIsSaidByALaterStartAndCountedNoMore) {
  ASSERT_NO_FATAL_FAILURE(makeFile("f.xml"));
  {
    auto stopped = ledger();
    std::string entry;
    const platform::Status noted = stopped->note("f.xml", {7, "7 records are lost", false}, entry);
    ASSERT_TRUE(noted) << noted.toString();
    fs::remove(folder_ / "f.xml");
    // Its line not taken: never said; its stop's line counted it.
    stopped->forget();
  }
  ASSERT_EQ(names().size(), 1u);
  EXPECT_TRUE(names()[0].ends_with(".counted")) << names()[0];
  // A start whose text log takes the line no more than the last one did.
  for (const bool isLineTaken : {false, true}) {
    SCOPED_TRACE(isLineTaken ? "said" : "not said again");
    auto next = ledger();
    const auto left = next->takeLeft();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].second.count, 0u);
    EXPECT_TRUE(left[0].second.isCounted);
    EXPECT_FALSE(left[0].second.isSaid);
    EXPECT_EQ(left[0].second.line, "7 records are lost");
    if (isLineTaken) next->said(left[0].first);
    next->forget();
  }
  EXPECT_TRUE(names().empty()) << ::testing::PrintToString(names());
  EXPECT_TRUE(ledger()->takeLeft().empty());
}

// However many entries a process holds until its stop, it keeps one descriptor open for them;
// another process (here another object, with a descriptor of its own) takes none of them.
TEST_F(UnsaidLossesTest, EntriesHeldUntilTheStopKeepOneDescriptorOpen) {
  const auto descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  auto live = ledger();
  const auto before = descriptors();
  constexpr int kEntries = 200;
  for (int i = 0; i < kEntries; ++i) {
    const std::string file = "f" + std::to_string(i) + ".xml";
    ASSERT_NO_FATAL_FAILURE(makeFile(file));
    std::string entry;
    const platform::Status noted = live->note(file, {1, "1 record is lost", false}, entry);
    ASSERT_TRUE(noted) << noted.toString();
    fs::remove(folder_ / file);
    if (i % 2 == 0) live->said(entry);
  }
  EXPECT_LE(descriptors(), before + 1);
  EXPECT_TRUE(ledger()->takeLeft().empty());
  live.reset();  // killed before its stop: each entry is left to the next process
  auto next = ledger();
  EXPECT_EQ(next->takeLeft().size(), static_cast<std::size_t>(kEntries));
}

}  // namespace
}  // namespace brellix::logging
