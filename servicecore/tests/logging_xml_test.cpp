#include "servicecore/logging_xml.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "foundation/paths.h"
#include "servicecore/buffer_record_reader.h"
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
const QString kSyslog = QStringLiteral("<networkservices><syslog>");
const QString kSnmp = QStringLiteral("<networkservices><snmp>");

std::vector<LoggingXml::Record> records(std::size_t count, const std::string& text = kRecordA,
                                        const QString& path = kSyslog) {
  return std::vector<LoggingXml::Record>(count, LoggingXml::Record{path, text, {}});
}

// Writes `batch` and expects all of it to go in.
void writeAll(LoggingXml& writer, const std::vector<LoggingXml::Record>& batch) {
  platform::Status status;
  EXPECT_EQ(writer.write(batch, status), batch.size()) << status.toString();
}

// The records a reader gives of the file, with their numbers and identities, and what it lost.
struct ReadBack {
  std::vector<std::uint64_t> numbers;
  std::vector<std::string> identities;
  std::vector<std::string> texts;
  std::uint64_t lost = 0;
  bool isDamaged = false;
};
ReadBack readBack(const fs::path& file) {
  BufferFile opened;
  EXPECT_TRUE(opened.openForReading(file.string())) << opened.lastError();
  BufferRecordReader reader(opened, {QStringLiteral("<networkservices><syslog><message>"),
                                     QStringLiteral("<networkservices><snmp><trap>")});
  std::vector<BufferRecordReader::Record> read;
  EXPECT_EQ(reader.read(SIZE_MAX, read), BufferRecordReader::Step::End) << reader.readError();
  ReadBack back;
  for (const auto& [number, fields] : read) {
    back.numbers.push_back(number);
    back.identities.push_back(buffer_record::identityField(fields).text());
    back.texts.push_back(buffer_record::text(fields, "messageText_0") +
                         buffer_record::text(fields, "id_0"));
  }
  back.lost = reader.lost();
  back.isDamaged = reader.isDamaged();
  return back;
}

// The file a writer writes now: its name carries its document's salt.
fs::path written(const LoggingXml& writer) { return writer.currentFileName().toStdString(); }

// The one document in `folder` whose name carries a salt (a writer in another process wrote it).
fs::path saltedDocumentIn(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (buffer_record::saltOfName(entry.path().string())) found.push_back(entry.path());
  }
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? fs::path() : found.front();
}

// The salt of a file, as its head line names it.
std::uint64_t saltOf(const fs::path& file) {
  const auto head = buffer_record::parseHeadLine(
      readFile(file).substr(LoggingXml::headLineOffset(), buffer_record::kHeadLineBytes));
  EXPECT_TRUE(head.has_value());
  return head ? head->salt : 0;
}

TEST_F(LoggingXmlTest, EachBatchLeavesACompleteDocumentOfFramedRecords) {
  LoggingXml writer(kSyslog, fileName(), nullptr);
  EXPECT_TRUE(fs::exists(path())) << "the file is created with the writer";
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const auto kept = platform::eventlog::RecordIdentity::of(7, 9);
  writeAll(writer, records(1));
  writeAll(writer, {{kSyslog, kRecordB, kept}, {kSnmp, kTrap, {}}});
  // The document's salt is in its name from its first record on.
  const fs::path file = written(writer);
  const std::uint64_t salt = saltOf(file);
  EXPECT_EQ(file, buffer_record::saltedName(path().string(), salt));
  EXPECT_FALSE(fs::exists(path()));
  const std::string content = readFile(file);
  const ReadBack back = readBack(file);
  ASSERT_EQ(back.identities.size(), 3u);
  // Each record is framed with its number, its identity and its check, in one document.
  const auto identity = [&](std::size_t i) {
    return *platform::eventlog::RecordIdentity::fromText(back.identities[i]);
  };
  const std::string expected = LoggingXml::documentHead(kSyslog, {salt, 3}) +
                               LoggingXml::framedRecord(salt, 0, identity(0), kSyslog, kRecordA) +
                               LoggingXml::framedRecord(salt, 1, kept, kSyslog, kRecordB) +
                               LoggingXml::framedRecord(salt, 2, identity(2), kSnmp, kTrap) +
                               LoggingXml::documentTail(kSyslog, {salt, 3});
  EXPECT_EQ(content, expected);
  EXPECT_TRUE(content.starts_with("<?xml version=\"1.0\" ?>\r\n<?cvbuffer 2 ")) << content;
  EXPECT_NE(content.find("<syslog>\r\n" + kRecordA + "\r\n</syslog>\r\n"), std::string::npos);
  EXPECT_EQ(back.numbers, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(back.texts, (std::vector<std::string>{"a", "b", "t"}));
  EXPECT_EQ(back.lost, 0u);
  EXPECT_FALSE(back.isDamaged);
  // A record that brings its identity keeps it; the others get identities of their own.
  EXPECT_EQ(identity(1), kept);
  EXPECT_TRUE(identity(0).isSet());
  EXPECT_NE(identity(0), identity(2));

  auto lint = testsupport::runProgram({"/usr/bin/xmllint", "--noout", file.string()});
  EXPECT_EQ(lint.exitCode, 0) << lint.output;
}

TEST_F(LoggingXmlTest, AForeignOlderOrCutFileIsMovedAsideNotDeleted) {
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"foreign header", "<?xml version=\"1.0\" ?>\r\n<other>\r\n</other>\r\n"},
      {"not xml", "keep me\n"},
      {"the older layout, without frames",
       "<?xml version=\"1.0\" ?>\r\n<networkservices>\r\n<syslog>\r\n" + kRecordA +
           "\r\n</syslog>\r\n</networkservices>\r\n"},
      {"cut after a record",
       LoggingXml::documentHead(kSyslog, {5, 1}) +
           LoggingXml::framedRecord(5, 0, platform::eventlog::RecordIdentity::of(1, 1), kSyslog,
                                    kRecordA)},
      {"a whole document under a name without its salt, as the version before left it",
       LoggingXml::documentHead(kSyslog, {5, 1}) +
           LoggingXml::framedRecord(5, 0, platform::eventlog::RecordIdentity::of(1, 1), kSyslog,
                                    kRecordA) +
           LoggingXml::documentTail(kSyslog, {5, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "buffer.xml";
    writeFile(file, c.content);
    fs::path document;
    {
      LoggingXml writer(kSyslog, QString::fromStdString(file.string()), nullptr);
      writeAll(writer, records(1, kRecordB));
      document = written(writer);
    }
    const ReadBack back = readBack(document);
    EXPECT_EQ(back.texts, std::vector<std::string>{"b"}) << "a new document begins";
    EXPECT_FALSE(back.isDamaged);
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

TEST_F(LoggingXmlTest, ABatchTheFileCannotTakeIsRefusedAndSaysWhy) {
  // A folder others may write is no place for records.
  const fs::path folder = dir_.path() / "shared";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::all);
  const QString name = QString::fromStdString((folder / "buffer.xml").string());
  LoggingXml writer(kSyslog, name, nullptr);
  platform::Status status;
  EXPECT_EQ(writer.write(records(2), status), 0u);
  EXPECT_FALSE(status);
  EXPECT_NE(status.toString().find("buffer.xml"), std::string::npos) << status.toString();

  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  writeAll(writer, records(1, kRecordB));
  EXPECT_EQ(readBack(written(writer)).texts, std::vector<std::string>{"b"});
}

// Batches written one after another are said once a second, not once each.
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
  fs::path file;
  {
    LoggingXml writer(kSyslog, fileName(), textLog.get());
    for (int i = 1; i <= kRecords; ++i) writeAll(writer, records(1));
    file = written(writer);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  textLog.reset();
  paths::resetCorvaneRoot();
  EXPECT_EQ(readBack(file).texts.size(), static_cast<std::size_t>(kRecords));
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

TEST_F(LoggingXmlTest, HoldFileKeepsBatchesAway) {
  LoggingXml writer(kSyslog, fileName(), nullptr);
  std::future<std::size_t> written;
  {
    auto hold = writer.holdFile();
    written = std::async(std::launch::async, [&] {
      platform::Status status;
      return writer.write(records(1), status);
    });
    // The owner takes the file away meanwhile: a batch that ran now would go with it.
    fs::remove(path());
    writer.closeFile();
  }
  EXPECT_EQ(written.get(), 1u);
  EXPECT_EQ(readBack(saltedDocumentIn(dir_.path())).texts, std::vector<std::string>{"a"})
      << "the batch waited, and opened a new document";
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
// write short): the records that went in whole stay, numbered and counted as given, the
// document is closed after them, and the caller hears how many went in.
TEST_F(LoggingXmlTest, ABatchThatDoesNotFitKeepsTheRecordsThatWentIn) {
  constexpr int kRecords = 200;
  const std::size_t head = LoggingXml::documentHead(kSyslog, {}).size();
  const std::size_t perRecord =
      LoggingXml::framedRecord(0, 100, platform::eventlog::RecordIdentity::of(1, 1), kSyslog,
                               kRecordA)
          .size();
  const std::size_t limit = head + 50 * perRecord + perRecord / 2;
  const int written = runInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit size{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &size) != 0) return 255;
    LoggingXml writer(kSyslog, fileName(), nullptr);
    platform::Status status;
    const std::size_t first = writer.write(records(kRecords), status);
    // Refused whole while the file stays at its limit.
    const std::size_t second = writer.write(records(1), status);
    return second == 0 && !status ? static_cast<int>(first) : 254;
  });
  ASSERT_GE(written, 48) << "what fits is written";
  ASSERT_LT(written, kRecords);
  const fs::path file = saltedDocumentIn(dir_.path());
  const ReadBack back = readBack(file);
  EXPECT_EQ(back.texts.size(), static_cast<std::size_t>(written));
  EXPECT_EQ(back.lost, 0u) << "the file counts what it was given, not what was refused";
  EXPECT_FALSE(back.isDamaged);
  const std::string content = readFile(file);
  auto lint = testsupport::runProgram({"/usr/bin/xmllint", "--noout", file.string()});
  EXPECT_EQ(lint.exitCode, 0) << lint.output << content.substr(content.size() - 200);
}

// On a disk that keeps room for others (here the room below a file size limit), a batch takes
// only the records that leave it free, whether it begins the file or adds to it: the file holds
// them whole and counts them, the kept room stays free, and the rest is refused as on a full
// disk until the room comes back.
TEST_F(LoggingXmlTest, ABatchLeavesTheRoomKeptForOthers) {
  const std::size_t head = LoggingXml::documentHead(kSyslog, {}).size();
  const std::size_t tail = LoggingXml::documentTail(kSyslog, {}).size();
  const std::size_t perRecord =
      LoggingXml::framedRecord(0, 100, platform::eventlog::RecordIdentity::of(1, 1), kSyslog,
                               kRecordA)
          .size();
  const std::size_t limit = head + 100 * perRecord + tail;
  const std::size_t kept = 50 * perRecord;
  for (const std::size_t before : {std::size_t{0}, std::size_t{10}}) {
    SCOPED_TRACE(before == 0 ? "the first batch of a file" : "a batch added to a file");
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    const int written = runInChild([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit size{};
      if (::getrlimit(RLIMIT_FSIZE, &size) != 0) return 255;
      const rlimit lowered{limit, size.rlim_max};
      if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) return 255;
      LoggingXml writer(kSyslog, fileName(), nullptr);
      writer.setRoomKept(kept);
      platform::Status status;
      if (before > 0 && writer.write(records(before), status) != before) return 253;
      const std::size_t cut = writer.write(records(200), status);
      if (status.code() != platform::win32::kDiskFull) return 254;
      // Refused whole while the room stays kept.
      if (writer.write(records(1), status) != 0 || status.code() != platform::win32::kDiskFull) {
        return 252;
      }
      const std::size_t total = before + cut;
      // The room came back: the next batch goes in whole.
      if (::setrlimit(RLIMIT_FSIZE, &size) != 0) return 255;
      if (writer.write(records(1, kRecordB), status) != 1) return 251;
      return static_cast<int>(total);
    });
    ASSERT_GT(written, 40) << "the records above the kept room are written";
    ASSERT_LT(written, 60);
    const fs::path file = saltedDocumentIn(dir_.path());
    const ReadBack back = readBack(file);
    ASSERT_EQ(back.texts.size(), static_cast<std::size_t>(written) + 1);
    EXPECT_EQ(back.texts.back(), "b");
    EXPECT_EQ(back.lost, 0u);
    EXPECT_FALSE(back.isDamaged);
    EXPECT_LE(written * perRecord + head + tail, limit - kept) << "the kept room stayed free";
    auto lint = testsupport::runProgram({"/usr/bin/xmllint", "--noout", file.string()});
    EXPECT_EQ(lint.exitCode, 0) << lint.output;
  }
}

// A file that a batch brings to its bound goes to the owner after the batch, whole and with its
// lock let go, and the next batch begins a new file with a salt, and so a name, of its own; a
// file the owner does not take takes the next batches as before.
TEST_F(LoggingXmlTest, AFileAtItsBoundIsHandedOnAndTheNextBatchBeginsANewOne) {
  const std::size_t perRecord =
      LoggingXml::framedRecord(0, 1, platform::eventlog::RecordIdentity::of(1, 1), kSyslog,
                               kRecordA)
          .size();
  LoggingXml writer(kSyslog, fileName(), nullptr);
  std::vector<fs::path> handed;
  bool isTaken = true;
  writer.setFileBound(LoggingXml::documentHead(kSyslog, {}).size() + 5 * perRecord,
                      [&](BufferFile& file) {
                        if (!isTaken) return false;
                        // Its name carries its salt: no later file of the writer's takes it.
                        handed.push_back(file.path());
                        return true;
                      });
  writeAll(writer, records(3));
  EXPECT_TRUE(handed.empty());
  writeAll(writer, records(3));
  ASSERT_EQ(handed.size(), 1u);
  BufferFile taken;
  EXPECT_TRUE(taken.openLocked(handed[0].string(), false)) << taken.lastError();
  taken.close();
  const ReadBack full = readBack(handed[0]);
  EXPECT_EQ(full.numbers, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(full.lost, 0u);
  EXPECT_FALSE(full.isDamaged);

  writeAll(writer, records(2, kRecordB));
  const fs::path nextFile = written(writer);
  EXPECT_NE(nextFile, handed[0]);
  const ReadBack next = readBack(nextFile);
  EXPECT_EQ(next.numbers, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(next.texts, (std::vector<std::string>{"b", "b"}));
  EXPECT_NE(saltOf(nextFile), saltOf(handed[0]));

  isTaken = false;
  writeAll(writer, records(4));
  writeAll(writer, records(1));
  EXPECT_EQ(written(writer), nextFile);
  EXPECT_EQ(readBack(nextFile).numbers.size(), 7u);
  EXPECT_EQ(handed.size(), 1u);
}

// While batches fail (here a file size limit), the failure is said once, and its end is said
// with how many batches failed meanwhile.
TEST_F(LoggingXmlTest, AFailureIsSaidOnceUntilItPasses) {
  const testsupport::TempRoot root;
  paths::resetCorvaneRoot();
  // The text log's writer thread does not cross a fork: the child makes a log of its own.
  const auto openLog = [] {
    auto textLog = std::make_unique<LoggingFile>();
    textLog->setFileOutput(true);
    textLog->setMaximumLevel(2);
    textLog->setLogFile("%SYSTEMROOT%\\SYSTEM32\\corvane\\logs\\buffer");
    return textLog;
  };
  const std::string logFile = openLog()->currentFile();
  const std::size_t limit = LoggingXml::documentHead(kSyslog, {}).size() + 4096;
  const int status = runInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    auto textLog = openLog();
    rlimit size{};
    if (::getrlimit(RLIMIT_FSIZE, &size) != 0) return 255;
    const rlimit lowered{limit, size.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) return 255;
    std::size_t last = 0;
    {
      LoggingXml writer(kSyslog, fileName(), textLog.get());
      platform::Status written;
      for (int i = 0; i < 5; ++i) (void)writer.write(records(100), written);
      if (::setrlimit(RLIMIT_FSIZE, &size) != 0) return 255;
      last = writer.write(records(100), written);
    }
    textLog.reset();
    return last == 100 ? 0 : 254;
  });
  paths::resetCorvaneRoot();
  ASSERT_EQ(status, 0);
  const std::string text = readFile(logFile);
  EXPECT_EQ(testsupport::countOf(text, "Unable to write to backup file"), 1u) << text;
  EXPECT_NE(text.find("is written again; 4 more batches had failed meanwhile"), std::string::npos)
      << text;
}

// A writer holds its file's lock: a second writer of the same name (another process, or one
// left from before) writes under the other name it is given, never into the first's file.
TEST_F(LoggingXmlTest, AFileAnotherWriterHoldsIsNotWrittenInto) {
  LoggingXml first(kSyslog, fileName(), nullptr);
  LoggingXml second(kSyslog, fileName(), nullptr, [this] { return fileName("other.xml"); });
  EXPECT_EQ(second.currentFileName(), fileName("other.xml"));
  writeAll(first, records(1));
  writeAll(second, records(1, kRecordB));
  first.finish();
  second.finish();
  EXPECT_EQ(readBack(written(first)).texts, std::vector<std::string>{"a"});
  EXPECT_EQ(readBack(written(second)).texts, std::vector<std::string>{"b"});
  EXPECT_EQ(buffer_record::unsaltedName(written(second).string()), path("other.xml"));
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
