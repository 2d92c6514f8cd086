#include "servicecore/logging_xml.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <chrono>
#include <filesystem>
#include <regex>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/paths.h"
#include "servicecore/logging_file.h"
#include "servicecore/network_services_timing.h"
#include "testsupport/file_text.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::logging {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class LoggingXmlTest : public ::testing::Test {
 protected:
  LoggingXmlTest() { corvane::timing::setTimeDivisor(100); }
  ~LoggingXmlTest() override { corvane::timing::setTimeDivisor(0); }

  QString fileName(const std::string& name = "buffer.xml") const {
    return QString::fromStdString((dir_.path() / name).string());
  }
  fs::path path(const std::string& name = "buffer.xml") const { return dir_.path() / name; }

  // Waits until the file holds exactly `content`.
  bool waitForContent(const std::string& content, const std::string& name = "buffer.xml") {
    return testsupport::waitFor([&] { return readFile(path(name)) == content; });
  }

  testsupport::TempDir dir_;
};

const std::string kRecordA = "<message>\r\n  <messageText>a</messageText>\r\n</message>\r\n";
const std::string kRecordB = "<message>\r\n  <messageText>b</messageText>\r\n</message>\r\n";
const std::string kTrap = "<trap>\r\n  <id>t</id>\r\n</trap>\r\n";

TEST_F(LoggingXmlTest, EachBatchLeavesACompleteDocument) {
  LoggingXml writer("<networkservices><syslog>", fileName(), nullptr);
  EXPECT_TRUE(fs::exists(path())) << "the file is created with the writer";
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  writer.append("<networkservices><syslog>", kRecordA);
  const std::string first = "<?xml version=\"1.0\" ?>\r\n<networkservices>\r\n<syslog>\r\n" +
                            kRecordA + "\r\n</syslog>\r\n</networkservices>\r\n";
  ASSERT_TRUE(waitForContent(first)) << readFile(path());

  writer.append("<networkservices><syslog>", kRecordB);
  writer.append("<networkservices><snmp>", kTrap);
  const std::string second = "<?xml version=\"1.0\" ?>\r\n<networkservices>\r\n<syslog>\r\n" +
                             kRecordA + "\r\n</syslog>\r\n<syslog>\r\n" + kRecordB +
                             "\r\n</syslog>\r\n<snmp>\r\n" + kTrap +
                             "\r\n</snmp>\r\n</networkservices>\r\n";
  ASSERT_TRUE(waitForContent(second)) << readFile(path());

  auto lint = testsupport::runProgram({"/usr/bin/xmllint", "--noout", path().string()});
  EXPECT_EQ(lint.exitCode, 0) << lint.output;
}

TEST_F(LoggingXmlTest, AForeignOrCutFileIsMovedAsideNotDeleted) {
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"foreign header", "<?xml version=\"1.0\" ?>\r\n<other>\r\n</other>\r\n"},
      {"not xml", "keep me\n"},
      {"cut after a record",
       "<?xml version=\"1.0\" ?>\r\n<networkservices>\r\n<syslog>\r\n" + kRecordA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "buffer.xml";
    writeFile(file, c.content);
    {
      LoggingXml writer("<networkservices><syslog>", QString::fromStdString(file.string()),
                        nullptr);
      writer.append("<networkservices><syslog>", kRecordB);
    }
    EXPECT_EQ(readFile(file), "<?xml version=\"1.0\" ?>\r\n<networkservices>\r\n<syslog>\r\n" +
                                  kRecordB + "\r\n</syslog>\r\n</networkservices>\r\n");
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().rfind("buffer.xml.damaged-", 0) == 0) {
        aside.push_back(entry.path());
      }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0]), c.content);
  }
}

TEST_F(LoggingXmlTest, RecordsWaitWhileTheFileCannotBeOpened) {
  const fs::path folder = dir_.path() / "later";
  const QString name = QString::fromStdString((folder / "buffer.xml").string());
  LoggingXml writer("<networkservices><arp>", name, nullptr);
  writer.append("<networkservices><arp>", "<packet>\r\n</packet>\r\n");
  ASSERT_TRUE(testsupport::waitFor([&] { return writer.isThreadRunning(); }));
  EXPECT_EQ(writer.pendingRecords(), 1u);

  fs::create_directory(folder);
  // A record leaves the pending list when its batch is taken, before the batch is written.
  ASSERT_TRUE(testsupport::waitFor([&] {
    return readFile(folder / "buffer.xml").find("<packet>") != std::string::npos;
  })) << readFile(folder / "buffer.xml");
  EXPECT_EQ(writer.pendingRecords(), 0u);
}

TEST_F(LoggingXmlTest, TheThreadEndsWhenIdleAndStartsAgain) {
  LoggingXml writer("<networkservices><syslog>", fileName(), nullptr);
  writer.append("<networkservices><syslog>", kRecordA);
  ASSERT_TRUE(testsupport::waitFor([&] { return !writer.isThreadRunning(); }));
  EXPECT_NE(readFile(path()).find("<messageText>a<"), std::string::npos);
  writer.append("<networkservices><syslog>", kRecordB);
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return readFile(path()).find("<messageText>b<") != std::string::npos; }));
}

// Records that wake the writer one by one are written at once, but said once a check interval.
TEST_F(LoggingXmlTest, RecordsWrittenOneByOneAreSaidOnceAnInterval) {
  corvane::timing::setTimeDivisor(1);
  const testsupport::TempRoot root;
  paths::resetCorvaneRoot();
  auto textLog = std::make_unique<LoggingFile>();
  textLog->setFileOutput(true);
  textLog->setMaximumLevel(5);
  textLog->setLogFile("%SYSTEMROOT%\\SYSTEM32\\corvane\\logs\\buffer");
  const std::string logFile = textLog->currentFile();
  constexpr int kRecords = 300;
  const auto started = std::chrono::steady_clock::now();
  {
    LoggingXml writer("<networkservices><syslog>", fileName(), textLog.get());
    for (int i = 1; i <= kRecords; ++i) {
      writer.append("<networkservices><syslog>", kRecordA);
      ASSERT_TRUE(testsupport::waitFor([&] {
        return testsupport::countOf(readFile(path()), kRecordA) == static_cast<std::size_t>(i);
      }));
    }
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  textLog.reset();
  paths::resetCorvaneRoot();
  const std::string text = readFile(logFile);
  const std::regex said("Entries appended to file: (\\d+)");
  std::size_t lines = 0;
  long appended = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), said); it != std::sregex_iterator();
       ++it) {
    ++lines;
    appended += std::stol((*it)[1]);
  }
  EXPECT_EQ(appended, kRecords) << text;
  EXPECT_LE(lines, static_cast<std::size_t>(seconds.count()) + 3) << text;
}

TEST_F(LoggingXmlTest, TheDestructorWritesWhatIsPending) {
  corvane::timing::setTimeDivisor(1);
  {
    LoggingXml writer("<networkservices><syslog>", fileName(), nullptr);
    for (int i = 0; i < 50; ++i) writer.append("<networkservices><syslog>", kRecordA);
  }
  EXPECT_EQ(testsupport::countOf(readFile(path()), kRecordA), 50u);
}

TEST_F(LoggingXmlTest, HoldFileKeepsBatchesAway) {
  LoggingXml writer("<networkservices><syslog>", fileName(), nullptr);
  {
    auto hold = writer.holdFile();
    writer.closeFile();
    writer.append("<networkservices><syslog>", kRecordA);
    ASSERT_TRUE(testsupport::waitFor([&] { return writer.isThreadRunning(); }));
    fs::remove(path());
    EXPECT_EQ(writer.pendingRecords(), 1u) << "no batch while the file is held";
  }
  // The batch leaves the pending list before its bytes reach the file: wait for the file.
  const std::string expected = "<?xml version=\"1.0\" ?>\r\n<networkservices>\r\n<syslog>\r\n" +
                               std::string(kRecordA) + "\r\n</syslog>\r\n</networkservices>\r\n";
  EXPECT_TRUE(testsupport::waitFor([&] { return readFile(path()) == expected; }))
      << readFile(path()) << "\nthe next batch opens a new document";
}

// The exit code of `body` run in a child process of its own (so that a limit it sets stays
// there), or -1 when the child did not exit.
int runInChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A disk that fills in the middle of a batch (here a file size limit, as a full disk cuts a
// write short): the records that went in whole stay, the document is closed after them, and
// the others wait; what still does not fit at the end is counted as not written.
TEST_F(LoggingXmlTest, ABatchThatDoesNotFitKeepsTheRecordsThatWentIn) {
  constexpr int kRecords = 200;
  const std::string header = "<?xml version=\"1.0\" ?>\r\n<networkservices>\r\n";
  const std::size_t perRecord = ("<syslog>\r\n" + kRecordA + "\r\n</syslog>\r\n").size();
  const std::size_t limit = header.size() + 50 * perRecord + perRecord / 2;
  const int lost = runInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit size{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &size) != 0) return 255;
    LoggingXml writer("<networkservices><syslog>", fileName(), nullptr);
    for (int i = 0; i < kRecords; ++i) {
      if (!writer.tryAppend("<networkservices><syslog>", kRecordA)) return 254;
    }
    return static_cast<int>(writer.finish());
  });
  const std::string content = readFile(path());
  const std::size_t written = testsupport::countOf(content, kRecordA);
  EXPECT_GE(written, 49u) << "what fits is written";
  EXPECT_EQ(static_cast<int>(written) + lost, kRecords) << "the rest is counted";
  auto lint = testsupport::runProgram({"/usr/bin/xmllint", "--noout", path().string()});
  EXPECT_EQ(lint.exitCode, 0) << lint.output << content.substr(content.size() - 200);
}

// At most kMaxPending records wait in the writer's memory: past them a record is refused and
// stays with its caller.
TEST_F(LoggingXmlTest, NoMoreThanItsBoundWaitsInMemory) {
  LoggingXml writer("<networkservices><syslog>", fileName(), nullptr);
  {
    // No batch while the file is held: every record waits.
    auto hold = writer.holdFile();
    for (std::size_t i = 0; i < LoggingXml::kMaxPending; ++i) {
      ASSERT_TRUE(writer.tryAppend("<networkservices><syslog>", kRecordA)) << i;
    }
    const platform::Status refused = writer.tryAppend("<networkservices><syslog>", kRecordB);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.code(), platform::win32::kBusy) << refused.toString();
    EXPECT_FALSE(writer.append("<networkservices><syslog>", kRecordB));
    EXPECT_EQ(writer.pendingRecords(), LoggingXml::kMaxPending);
  }
  EXPECT_EQ(writer.finish(), 0u);
  EXPECT_EQ(testsupport::countOf(readFile(path()), kRecordA), LoggingXml::kMaxPending);
  EXPECT_EQ(testsupport::countOf(readFile(path()), kRecordB), 0u);
}

// A writer holds its file's lock: a second writer of the same name (another process, or one
// left from before) writes under the other name it is given, never into the first's file.
TEST_F(LoggingXmlTest, AFileAnotherWriterHoldsIsNotWrittenInto) {
  LoggingXml first("<networkservices><syslog>", fileName(), nullptr);
  LoggingXml second("<networkservices><syslog>", fileName(), nullptr,
                    [this] { return fileName("other.xml"); });
  EXPECT_EQ(second.currentFileName(), fileName("other.xml"));
  ASSERT_TRUE(first.tryAppend("<networkservices><syslog>", kRecordA));
  ASSERT_TRUE(second.tryAppend("<networkservices><syslog>", kRecordB));
  EXPECT_EQ(first.finish(), 0u);
  EXPECT_EQ(second.finish(), 0u);
  EXPECT_EQ(testsupport::countOf(readFile(path()), kRecordA), 1u);
  EXPECT_EQ(testsupport::countOf(readFile(path()), kRecordB), 0u);
  EXPECT_EQ(testsupport::countOf(readFile(path("other.xml")), kRecordB), 1u);
}

TEST(LoggingXmlTags, OpeningAndClosingTagsOfAnElementPath) {
  EXPECT_EQ(LoggingXml::openingTags("<networkservices><snmp>"),
            (QStringList{"<networkservices>", "<snmp>"}));
  EXPECT_EQ(LoggingXml::closingTags("<networkservices><snmp>"),
            (QStringList{"</snmp>", "</networkservices>"}));
  EXPECT_EQ(LoggingXml::openingTags("</a/><b>"), (QStringList{"<a>", "<b>"}));
}

}  // namespace
}  // namespace brellix::logging
