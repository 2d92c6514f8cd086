/*
 * Exercises the file log from the formatting of one line up to process exit: console and file
 * outputs, the pair of files it alternates between, the bounded queue and the shutdown. A file
 * test configures a log, names its base path, usually starts the writer thread, logs, and lets the
 * log go out of scope. The destructor writes what is still queued and adds a three-line end
 * banner, which explains the extra three in many expected counts. Lines pass through a queue, so a
 * test that looks at a file while its log is alive polls for the content or uses logNow.
 */
#include "servicecore/logging_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "foundation/paths.h"
#include "testsupport/file_text.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

extern char** environ;

namespace brellix::logging {
namespace {

constexpr std::int64_t kMegabyte = 1048576;
// Matches exactly 21 characters, such as "[2026.12.13 00:00:00]"; the tests that cut a line with
// substr(21) rely on that width.
const std::string kStamp = R"(\[\d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\])";

// A file that does not exist reads as an empty string, so a polling test may call this before the
// log has created the file.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The LF is removed and a final LF adds no empty entry: "a\nb\n" gives two lines. A CR would stay
// at the end of its line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The member root_ is constructed before SetUp and destroyed after TearDown, so both resets run
// while the temporary root exists.
class LoggingFileTest : public ::testing::Test {
 protected:
  void SetUp() override { paths::resetCorvaneRoot(); }
  void TearDown() override { paths::resetCorvaneRoot(); }

  // Builds the expected path from the paths module instead of asking the log, so a comparison with
  // currentFile() also checks how the log resolves kBase.
  std::filesystem::path logFile(int number) const {
    return paths::productLogFolder() / ("svc_" + std::to_string(number) + ".log");
  }
  static constexpr const char* kBase = "%SYSTEMROOT%\\SYSTEM32\\corvane\\logs\\svc";

  testsupport::TempRoot root_;
};

TEST(LogLine, FormatWithAndWithoutComponent) {
  // regex_match must cover the whole string, so this also proves that one LF ends the line and
  // nothing follows it.
  EXPECT_TRUE(std::regex_match(formatLogLine("QueueManager", "Add signal subscriber"),
                               std::regex(kStamp + R"(\[QueueManager\] Add signal subscriber\n)")))
      << formatLogLine("QueueManager", "Add signal subscriber");
  EXPECT_TRUE(std::regex_match(formatLogLine("", "plain"), std::regex(kStamp + " plain\n")))
      << formatLogLine("", "plain");
}

// A line's stamp is never a second before a time read just before it was made: a loss said
// before a kill is found in the log by the time it was noted (holdsLine), or said twice. Made
// across a change of the second, where a coarser clock lags.
TEST(LogLine, TheStampIsNeverBeforeATimeReadBeforeTheLine) {
  // Whole seconds are compared because the stamp has no fraction; a time of 10.9 s must count as
  // 10 here too.
  const auto secondOf = [](std::chrono::system_clock::time_point at) {
    return std::chrono::system_clock::to_time_t(at);
  };
  const std::time_t first = secondOf(std::chrono::system_clock::now());
  std::size_t afterTheChange = 0;
  std::size_t early = 0;
  // Only rounds after the second has changed are counted, so the loop is certain to run across a
  // change. Started at 10.4 s, it counts nothing until 11.0 s and then makes 200000 more lines.
  while (afterTheChange < 200000) {
    // Must be read before the line is made; the other way round, a correct stamp could be the
    // earlier of the two.
    const std::time_t before = secondOf(std::chrono::system_clock::now());
    const std::string line = formatLogLine("", "x");
    std::tm stamp{};
    ASSERT_EQ(std::sscanf(line.c_str(), "[%d.%d.%d %d:%d:%d]", &stamp.tm_year, &stamp.tm_mon,
                          &stamp.tm_mday, &stamp.tm_hour, &stamp.tm_min, &stamp.tm_sec),
              6)
        << line;
    // std::tm counts years from 1900 and months from 0, so "2026.12" becomes 126 and 11.
    stamp.tm_year -= 1900;
    stamp.tm_mon -= 1;
    // A negative value lets mktime work out whether daylight saving time applies; the stamp is
    // read as local time.
    stamp.tm_isdst = -1;
    if (std::mktime(&stamp) < before) ++early;
    if (before != first) ++afterTheChange;
  }
  EXPECT_EQ(early, 0u);
}

TEST_F(LoggingFileTest, LevelsOutputsAndLineVariantsOnTheConsole) {
  struct Case {
    const char* name;
    std::function<void(LoggingFile&)> act;
    // Has to match the complete output, stamp included, so an empty pattern passes only when
    // nothing was printed.
    std::string expected;  // pattern of the console output after the time stamp(s)
  };
  const std::vector<Case> cases = {
      {"level above the maximum is dropped", [](LoggingFile& log) { log.log("C", 3, "detailed"); },
       ""},
      {"level at the maximum is written", [](LoggingFile& log) { log.log("C", 2, "kept"); },
       kStamp + R"(\[C\] kept\n)"},
      {"detail", [](LoggingFile& log) { log.logDetail("C", 1, "text", "detail"); },
       kStamp + R"(\[C\] text: detail\n)"},
      {"number", [](LoggingFile& log) { log.logNumber("C", 1, "count", -42); },
       kStamp + R"(\[C\] count: -42\n)"},
      {"64-bit number without component",
       [](LoggingFile& log) { log.logNumber64(1, "bytes", 9000000000LL); },
       kStamp + R"( bytes: 9000000000\n)"},
      {"text", [](LoggingFile& log) { log.logText(2, "just text"); }, kStamp + R"( just text\n)"},
      {"Qt strings as UTF-8",
       [](LoggingFile& log) {
         // The literal is split before "e" because a hex escape takes every hex digit that
         // follows: "\x9fe" would be one escape, not a byte and a letter.
         log.logQString(QStringLiteral("Conf"), 1,
                        QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                                          "e"));
       },
       kStamp + "\\[Conf\\] Gr\xc3\xbc\xc3\x9f"
                "e\\n"},
      {"both outputs off: nothing",
       [](LoggingFile& log) {
         log.setConsoleOutput(false);
         log.log("C", 1, "lost");
       },
       ""},
      {"default output turns the console on",
       [](LoggingFile& log) {
         log.setConsoleOutput(false);
         log.enableDefaultOutput();
         log.log("C", 1, "back");
       },
       kStamp + R"(\[C\] back\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    {
      // A new log for each case keeps switched outputs from reaching the next one. The capture
      // ends before the log is destroyed, so only what the case itself logged is compared.
      LoggingFile log;
      log.setConsoleOutput(true);
      testing::internal::CaptureStdout();
      c.act(log);
      out = testing::internal::GetCapturedStdout();
    }
    EXPECT_TRUE(std::regex_match(out, std::regex(c.expected))) << out;
  }

  LoggingFile log;
  EXPECT_EQ(log.maximumLevel(), 2);
  EXPECT_TRUE(log.isLevelEnabled(2));
  EXPECT_FALSE(log.isLevelEnabled(3));
  log.setFileOutput(true);
  // The default output is a fallback: it turns the console on only when no output is active, and
  // here the file output already is.
  log.enableDefaultOutput();
  EXPECT_FALSE(log.isConsoleOutput()) << "file output alone is an output";
}

TEST_F(LoggingFileTest, BasePathWithOrWithoutLogSuffixGivesTheSamePair) {
  // The suffix has to come off before the number is added; otherwise the second base would give
  // "svc.log_1.log".
  for (std::string base : {std::string(kBase), std::string(kBase) + ".log"}) {
    SCOPED_TRACE(base);
    LoggingFile log;
    log.setLogFile(base);
    EXPECT_EQ(log.currentFile(), logFile(1).string());
  }
  LoggingFile qt;
  qt.setLogFile(QString::fromUtf8(kBase));
  EXPECT_EQ(qt.currentFile(), logFile(1).string());
}

TEST_F(LoggingFileTest, SessionBannersAndLinesReachTheFile) {
  {
    LoggingFile log;
    log.setFileOutput(true);
    // The default maximum is 2, so without this the level 4 line below would be dropped.
    log.setMaximumLevel(5);
    log.setLogFile(kBase);
    log.writer().start();
    log.logSessionStart();
    log.log("Main", 4, "running");
    // The writer thread writes the lines while the log is in use.
    ASSERT_TRUE(testsupport::waitFor([&] {
      return readFile(logFile(1)).find("running") != std::string::npos;
    })) << readFile(logFile(1));
    // Nothing waits for this line: it reaches the file only if the destructor writes the rest of
    // the queue before the end banner.
    log.log("Main", 1, "stopping");
  }
  auto written = lines(readFile(logFile(1)));
  // Four lines of start banner, two logged lines and three lines of end banner.
  ASSERT_EQ(written.size(), 9u) << readFile(logFile(1));
  const std::string rule(58, '=');
  EXPECT_TRUE(std::regex_match(written[0], std::regex(kStamp + " " + rule))) << written[0];
  EXPECT_TRUE(std::regex_match(written[1], std::regex(kStamp + " Session Log Start")));
  EXPECT_TRUE(std::regex_match(written[2], std::regex(kStamp + R"( [a-z0-9.\-]+)"))) << written[2];
  EXPECT_TRUE(std::regex_match(written[3], std::regex(kStamp + " " + rule)));
  EXPECT_TRUE(std::regex_match(written[4], std::regex(kStamp + R"(\[Main\] running)")));
  EXPECT_TRUE(std::regex_match(written[5], std::regex(kStamp + R"(\[Main\] stopping)")));
  // The end banner carries no time stamp.
  EXPECT_EQ(written[6], rule);
  EXPECT_EQ(written[7], "Session Log End");
  EXPECT_EQ(written[8], rule);
  EXPECT_EQ(readFile(logFile(1)).find('\r'), std::string::npos) << "lines end with LF";
}

TEST_F(LoggingFileTest, OutsideTextStaysOnItsLineInAPrivateFile) {
  // A file an older version left readable by all.
  std::filesystem::create_directories(logFile(1).parent_path());
  std::ofstream(logFile(1)) << "";
  // Set explicitly because the mode of a newly created file depends on the umask. The check for
  // 0640 at the end shows that the log narrows the mode of a file it finds.
  ASSERT_EQ(::chmod(logFile(1).c_str(), 0644), 0);
  {
    LoggingFile log;
    log.setFileOutput(true);
    log.setMaximumLevel(5);
    log.setLogFile(kBase);
    log.writer().start();
    // The length is given because the text begins with a NUL, where a plain C string would end. It
    // counts 4 bytes up to the LF, 21 for the false stamp, 6 for "[main]" and 3 for the rest.
    const std::string received("\0Z\r\n[2026.12.13 00:00:00][main] Z\x7f", 34);
    log.log("Snmp", 1, "refusing user " + received);
    log.log("bad\ncomponent", 1, "tab\tkept");
  }
  auto written = lines(readFile(logFile(1)));
  ASSERT_EQ(written.size(), 5u) << readFile(logFile(1));
  // Control characters come out as \x and two upper-case hex digits, so received text cannot begin
  // a line that looks like the log's own. The tab in the next line is the exception and stays.
  EXPECT_EQ(written[0].substr(21),
            "[Snmp] refusing user \\x00Z\\x0D\\x0A[2026.12.13 00:00:00][main] Z\\x7F");
  EXPECT_EQ(written[1].substr(21), "[bad\\x0Acomponent] tab\tkept");
  struct stat st {};
  ASSERT_EQ(::stat(logFile(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Lines of exactly 100 bytes: the stamp (21), "[T]" (3), a blank, 74 characters and LF.
std::string hundredByteText(int number) {
  std::string text = "line " + std::to_string(1000000 + number).substr(1) + " ";
  text.resize(74, '.');
  return text;
}

TEST_F(LoggingFileTest, ANewFileStartsWithTheHeaderAndAContinuedOneDoesNot) {
  const std::string header = "**** header ****\n";
  struct Case {
    const char* name;
    const char* before;  // what "_1" holds when the log starts; null when it does not exist
    bool isHeaderFirst;
  };
  const Case cases[] = {
      {"no file yet", nullptr, true},
      {"an empty file", "", true},
      {"a file of an earlier run", "earlier\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(paths::productLogFolder());
    std::filesystem::create_directories(paths::productLogFolder());
    // Writing "" still creates the file, which is what separates the empty-file case from the one
    // with no file.
    if (c.before != nullptr) std::ofstream(logFile(1), std::ios::binary) << c.before;
    {
      LoggingFile log;
      log.setFileOutput(true);
      log.setHeader(QString::fromStdString(header));
      log.setLogFile(kBase);
      log.writer().start();
      log.log("T", 1, "first line");
    }
    const std::string text = readFile(logFile(1));
    EXPECT_EQ(text.starts_with(header), c.isHeaderFirst) << text;
    EXPECT_EQ(testsupport::countOf(text, header), c.isHeaderFirst ? 1u : 0u) << text;
  }
}

TEST_F(LoggingFileTest, SwitchesBetweenTheTwoFilesWithTheHeader) {
  std::filesystem::create_directories(paths::productLogFolder());
  // "_1" starts over the limit of 1 MB, so the log continues in "_2" without emptying it.
  std::ofstream(logFile(1), std::ios::binary) << std::string(kMegabyte + 1, 'x');
  std::ofstream(logFile(2), std::ios::binary) << "old\n";
  const std::string header = "**** header ****\n";
  // The fewest lines that take "_1" past the limit after one line and the 17-byte header: 1048459
  // / 100 + 1 = 10485, giving 1048617 bytes against a limit of 1048576. One line fewer would stay
  // below it.
  const int fill = static_cast<int>((kMegabyte - 100 - header.size()) / 100) + 1;

  // Runs on across all calls, so each text is unique and a line's number tells which step wrote
  // it: 0 to 10485, then 10486, then 10487 onwards.
  int next = 0;
  auto logLines = [&](LoggingFile& log, int count) {
    for (int i = 0; i < count; ++i) log.log("T", 1, hundredByteText(next++));
  };
  auto expectLines = [](const std::vector<std::string>& got, std::size_t from, int first,
                        int count) {
    ASSERT_GE(got.size(), from + static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(got[from + i].find("] " + hundredByteText(first + i)) != std::string::npos)
          << "line " << from + i << ": " << got[from + i];
    }
  };
  {
    LoggingFile log;
    log.setSizeLimit(1);
    log.setFileOutput(true);
    log.setHeader(QString::fromStdString(header));
    log.setLogFile(kBase);
    // "_2" is already chosen before the writer starts, from the size "_1" has at that moment.
    ASSERT_EQ(log.currentFile(), logFile(2).string());
    log.writer().start();

    // "_2" grows to 4 + 10486 * 100 bytes, just past the limit.
    logLines(log, 10486);
    // 1048604 bytes are 28 over the limit. The line that crosses it still belongs to "_2"; only
    // the next one switches files.
    ASSERT_TRUE(testsupport::waitFor([&] {
      return std::filesystem::file_size(logFile(2)) == 4 + 10486 * 100;
    })) << std::filesystem::file_size(logFile(2));
    // The next line empties "_1" and goes there; the header follows it.
    logLines(log, 1);
    // The header is written after the line, so once the file ends with it both are there and the
    // size can be compared.
    ASSERT_TRUE(testsupport::waitFor([&] { return readFile(logFile(1)).ends_with(header); }));
    EXPECT_EQ(readFile(logFile(1)).size(), 100 + header.size());
    auto second = lines(readFile(logFile(2)));
    // "old" is still the first line and no header was added, as "_2" was continued and not begun
    // anew.
    ASSERT_EQ(second.size(), 1u + 10486);
    EXPECT_EQ(second[0], "old");
    expectLines(second, 1, 0, 10486);

    // Fill "_1" past the limit, then one more line switches back to "_2", emptied.
    logLines(log, fill);
    const auto full = 100 + header.size() + static_cast<std::size_t>(fill) * 100;
    ASSERT_TRUE(
        testsupport::waitFor([&] { return std::filesystem::file_size(logFile(1)) == full; }));
    logLines(log, 1);
    ASSERT_TRUE(testsupport::waitFor([&] { return readFile(logFile(2)).ends_with(header); }));
    auto first = lines(readFile(logFile(1)));
    ASSERT_EQ(first.size(), 2u + fill);
    expectLines(first, 0, 10486, 1);
    EXPECT_EQ(first[1] + "\n", header);
    expectLines(first, 2, 10487, fill);
  }
  auto second = lines(readFile(logFile(2)));
  // The line that caused the switch, the header and the end banner; the 10487 lines "_2" held
  // before are gone.
  ASSERT_EQ(second.size(), 5u);
  expectLines(second, 0, 10487 + fill, 1);
  EXPECT_EQ(second[1] + "\n", header);
  EXPECT_EQ(second[2], std::string(58, '='));
  EXPECT_EQ(second[3], "Session Log End");
}

TEST_F(LoggingFileTest, FullQueueDropsAndCountsLines) {
  {
    LoggingFile log;
    log.setFileOutput(true);
    log.setLogFile(kBase);
    // The limit is in bytes: ten lines of 100 fill it exactly, so 40 of the 50 are dropped and not
    // even a short line fits afterwards.
    log.writer().setQueueLimit(1000);
    // The writer is not started: the queue fills up.
    for (int i = 0; i < 50; ++i) log.log("T", 1, hundredByteText(i));
    EXPECT_EQ(log.writer().droppedLines(), 40u);
  }
  auto written = lines(readFile(logFile(1)));
  // The ten queued lines and the note about the loss. Its 43 is the 40 dropped lines plus the
  // three of the end banner. The destructor writes them although the writer was never started.
  ASSERT_EQ(written.size(), 11u) << readFile(logFile(1));
  EXPECT_NE(written[9].find(hundredByteText(9)), std::string::npos);
  // The end banner did not fit either.
  EXPECT_TRUE(std::regex_match(
      written[10],
      std::regex(kStamp + R"(\[LoggingFile\] 43 lines were dropped: the log queue was full)")))
      << written[10];
}

// A line that must be in the file (a loss said) is written at once, behind the queued lines,
// whatever the queue holds, and says whether the file took it.
TEST_F(LoggingFileTest, ALineWrittenNowIsInTheFileOrSaysItIsNot) {
  {
    LoggingFile log;
    log.setFileOutput(true);
    log.setLogFile(kBase);
    log.writer().setQueueLimit(1000);
    for (int i = 0; i < 20; ++i) log.log("T", 1, hundredByteText(i));
    // The writer is not running, yet the file can be read right after this returns: ten queued
    // lines come first, then the note on the ten dropped, then this line.
    EXPECT_TRUE(log.logNow("T", 1, "said now"));
    const auto written = lines(readFile(logFile(1)));
    ASSERT_EQ(written.size(), 12u) << readFile(logFile(1));
    EXPECT_NE(written[9].find(hundredByteText(9)), std::string::npos);
    EXPECT_NE(written[10].find("10 lines were dropped"), std::string::npos);
    EXPECT_NE(written[11].find("[T] said now"), std::string::npos);
  }
  LoggingFile unopened;
  unopened.setFileOutput(true);
  EXPECT_FALSE(unopened.logNow("T", 1, "no file to take it"));
  // Level 3 is above the default maximum of 2, so nothing had to be written; false is kept for a
  // line that was wanted and not stored.
  EXPECT_TRUE(unopened.logNow("T", 3, "below the level: not asked for"));
}

TEST_F(LoggingFileTest, LoggingDoesNotWaitWhileTheWriterIsBlocked) {
  // "_1" is a pipe that nobody reads for now, so the writer blocks in its write.
  std::filesystem::create_directories(paths::productLogFolder());
  ASSERT_EQ(::mkfifo(logFile(1).c_str(), 0644), 0);
  // O_NONBLOCK lets the open return although no writer has the pipe open yet; a blocking open for
  // reading would wait here for one.
  int reader = ::open(logFile(1).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string all;
  {
    auto log = std::make_unique<LoggingFile>();
    // The future of std::async waits in its destructor for the task. Being declared before drain,
    // it is destroyed after it, when the pipe has been emptied.
    std::future<void>
        more;  // ends after the drain below has unblocked a writer that holds up log()
    // However the test ends, the pipe is read until the log closes it, so the writer can end.
    struct Drain {
      std::unique_ptr<LoggingFile>& log;
      int reader;
      std::string& all;
      ~Drain() {
        // Clearing O_NONBLOCK makes read wait for data; otherwise an empty pipe would end the loop
        // with an error while the log still had lines to write.
        std::thread drainer([this] {
          ::fcntl(reader, F_SETFL, 0);
          char buffer[65536];
          ssize_t n;
          while ((n = ::read(reader, buffer, sizeof(buffer))) > 0) all.append(buffer, n);
        });
        // Must come before the join: read returns 0 only once the log has closed its end of the
        // pipe, so joining first would never finish.
        log.reset();
        drainer.join();
        ::close(reader);
      }
    } drain{log, reader, all};

    log->setFileOutput(true);
    log->setLogFile(kBase);
    log->writer().start();
    for (int i = 0; i < 2000; ++i) log->log("T", 1, hundredByteText(i));  // 200 KB
    // Writes of up to PIPE_BUF bytes wait for room for the whole write.
    const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    int pending = 0;
    // The writer can be stuck with the pipe not quite full, since a write that does not fit as a
    // whole waits. With a capacity of 65536 and a PIPE_BUF of 4096, more than 61440 unread bytes
    // count as full.
    ASSERT_TRUE(testsupport::waitFor([&] {
      return ::ioctl(reader, FIONREAD, &pending) == 0 && pending > capacity - PIPE_BUF;
    })) << "the writer did not fill the pipe: "
        << pending << " of " << capacity << " bytes";

    more = std::async(std::launch::async, [&] {
      for (int i = 0; i < 100; ++i) log->log("T", 1, "while blocked");
    });
    ASSERT_EQ(more.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "log() waited for the blocked writer";
  }
  // The 2000 lines, the 100 logged while the writer was blocked and the end banner: nothing was
  // dropped.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2000 + 100 + 3);
}

// A service holds its log as a static object; at exit its writer thread must end before the
// object goes, with every queued line written. The child half runs in a process of its own.
TEST_F(LoggingFileTest, StaticLogIsCompleteAfterExit) {
  testsupport::ScopedEnv child("CORVANE_LOGGINGFILE_EXIT_CHILD", "1");
  std::string self = "/proc/self/exe";
  // Limits the child to the one test that logs and exits, so it does not run this test again and
  // start further children.
  std::string filter = "--gtest_filter=LoggingFileExitChild.LogsAndExits";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so 0 is the success value. Passing environ hands
  // the child the variable set above.
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto written = lines(readFile(logFile(1)));
  ASSERT_EQ(written.size(), 1000u + 3) << readFile(logFile(1));
  EXPECT_NE(written[999].find("line 999"), std::string::npos);
  EXPECT_EQ(written[1001], "Session Log End");
}

TEST(LoggingFileExitChild, LogsAndExits) {
  // Without this guard an ordinary run of all tests would reach std::exit below and end the whole
  // test program.
  if (std::getenv("CORVANE_LOGGINGFILE_EXIT_CHILD") == nullptr) {
    GTEST_SKIP() << "runs only as a child of another test";
  }
  // std::exit destroys static objects but not local ones, so only a static log has its destructor
  // run here.
  static LoggingFile log;
  log.setFileOutput(true);
  log.setLogFile("%SYSTEMROOT%\\SYSTEM32\\corvane\\logs\\svc");
  log.writer().start();
  for (int i = 0; i < 1000; ++i) log.log("T", 1, "line " + std::to_string(i));
  // Called straight after the loop, when lines may still be queued; the parent's count of 1003
  // holds only if the destructor stores them all.
  std::exit(0);
}

}  // namespace
}  // namespace brellix::logging
