/*
 * Runs real child programs through the Process template and checks captured output, exit codes,
 * time-outs, error reporting and the cleaning up of ended children. A test constructs a Process,
 * usually builds its command line, calls execute with a working directory, a capture switch, a
 * time-out in seconds and creation flags, and then reads the results from the same object. Some
 * tests depend on real time passing, so their bounds are generous. The last test covers the
 * splitting and joining of argument strings on its own.
 */
#include "foundation/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "foundation/string_helpers.h"
#include "platform/status.h"
#include "testsupport/temp_dir.h"

namespace brellix::system::process {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Narrow = Process<std::string>;

// True once the process is gone from the process table: ended and reaped.
bool waitUntilReaped(std::uint32_t pid, std::chrono::seconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  // Signal 0 delivers nothing and just tests whether the process exists. A zombie still counts as
  // existing, so ESRCH shows that it was also waited for, not merely that it ended.
  while (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Process, CapturesBothStreamsAndTheExitCode) {
  Narrow p("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, false);
  p.buildCommandLine();
  ASSERT_TRUE(p.execute("", true, 10, 0)) << p.getErrorText();
  // Standard error lands in the same text as standard output, in the order written.
  EXPECT_EQ(p.getOutput(), "out\nerr\n");
  EXPECT_EQ(p.getExitCode(), 3);
  EXPECT_FALSE(p.isTimedOut());
  EXPECT_NE(p.getProcessId(), 0u);
  EXPECT_EQ(p.getLastError(), 0u);
  EXPECT_GT(p.getStartTime(), 0);
  EXPECT_TRUE(waitUntilReaped(p.getProcessId()));
}

TEST(Process, MissingOrUnrunnableProgramFailsWithItsWin32Error) {
  testsupport::TempDir dir;
  const std::string garbage = dir.str() + "/garbage";
  // The file is executable but has no "#!" line, so the kernel refuses its format; this must not
  // fall back to running it through a shell.
  std::ofstream(garbage) << "neither a program nor a script\n";
  ::chmod(garbage.c_str(), 0755);
  const std::string plain = dir.str() + "/plain";
  // A valid script without the execute bit, which has to give access denied rather than a format
  // error.
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);

  struct Case {
    std::string executable;
    std::uint32_t error;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/program", platform::win32::kFileNotFound},
      {"no-such-program-on-path-xyz", platform::win32::kFileNotFound},
      {garbage, platform::win32::kBadExeFormat},
      {plain, platform::win32::kAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    Narrow p(c.executable, std::string("-v"), false);
    p.buildCommandLine();
    EXPECT_FALSE(p.execute("", true, 5, 0));
    EXPECT_EQ(p.getLastError(), c.error);
    // A program that did not start has exit code -1, which keeps it apart from a child that ran
    // and returned 0.
    EXPECT_EQ(p.getExitCode(), -1);
    EXPECT_EQ(p.getOutput(), "");
    EXPECT_EQ(p.getErrorText(),
              "CreateProcess() failed with error \" " + platform::win32ErrorText(c.error) + "\"");
  }
}

TEST(Process, TimedOutChildIsNeverReportedAsExitCodeZeroAndIsReapedLater) {
  Narrow p("sleep", {"60"}, false);
  p.buildCommandLine();
  const auto begin = Clock::now();
  // A time-out is not a failure of execute: it returns true, and the caller has to ask
  // isTimedOut().
  ASSERT_TRUE(p.execute("", true, 2, 0)) << p.getErrorText();
  const auto waited = Clock::now() - begin;
  EXPECT_TRUE(p.isTimedOut());
  EXPECT_EQ(p.getExitCode(), kStillActive);
  EXPECT_EQ(p.getRunTime(), 0.0);
  // The time-out check after the 2-second deadline, then 10 seconds for an exit code.
  EXPECT_GE(waited, 12s);
  // The launcher never stops a child; once it ends, it must not stay a zombie.
  ASSERT_EQ(::kill(static_cast<pid_t>(p.getProcessId()), 0), 0) << "the child should still run";
  // Killing the child here lets the test see it reaped soon instead of waiting for the full 60
  // seconds of sleep.
  ASSERT_EQ(::kill(static_cast<pid_t>(p.getProcessId()), SIGKILL), 0);
  EXPECT_TRUE(waitUntilReaped(p.getProcessId()));
}

TEST(Process, UncapturedChildStillRunningIsReapedWhenItEnds) {
  Narrow p("/bin/sh", {"-c", "sleep 1"}, false);
  p.buildCommandLine();
  ASSERT_TRUE(p.execute("", false, 10, 0)) << p.getErrorText();
  // Without capture, execute returns while the child is still running, so there is no exit code
  // yet and this is not a time-out either.
  EXPECT_EQ(p.getExitCode(), kStillActive);
  EXPECT_FALSE(p.isTimedOut());
  EXPECT_TRUE(waitUntilReaped(p.getProcessId()));
}

TEST(Process, ReadsOutputWrittenJustBeforeTheEnd) {
  // The pause separates the two writes, and the last piece has no newline. All of it must arrive
  // although the child ends right after writing. The time-out of 0 does not cut the run of more
  // than a second short.
  Narrow p("/bin/sh", {"-c", "echo early; sleep 1.2; echo late; printf tail"}, false);
  p.buildCommandLine();
  ASSERT_TRUE(p.execute("", true, 0, 0)) << p.getErrorText();
  EXPECT_EQ(p.getOutput(), "early\nlate\ntail");
  EXPECT_EQ(p.getExitCode(), 0);
  // The lower bound sits a little under the 1.2 seconds of sleep to leave room for timer
  // differences.
  EXPECT_GE(p.getRunTime(), 1.1);
  EXPECT_LT(p.getRunTime(), 10.0);
}

TEST(Process, EndsWhenTheChildEndsEvenIfAGrandchildHoldsThePipe) {
  // The background sleep inherits the output pipe and keeps it open for 30 seconds, so waiting for
  // end of file would take that long. The shell prints the sleep's process id so that the test can
  // kill it afterwards.
  Narrow p("/bin/sh", {"-c", "sleep 30 & echo $!; exit 0"}, false);
  p.buildCommandLine();
  const auto begin = Clock::now();
  ASSERT_TRUE(p.execute("", true, 60, 0)) << p.getErrorText();
  EXPECT_LT(Clock::now() - begin, 10s);
  EXPECT_EQ(p.getExitCode(), 0);
  const int grandchild = std::atoi(p.getOutput().c_str());
  ASSERT_GT(grandchild, 0) << p.getOutput();
  ::kill(grandchild, SIGKILL);
}

TEST(Process, StandardInputIsEmpty) {
  // cat returns at once when its input is at end of file; with an inherited terminal it would
  // block until the time-out.
  Narrow p("/bin/sh", {"-c", "cat; echo done"}, false);
  p.buildCommandLine();
  ASSERT_TRUE(p.execute("", true, 10, 0)) << p.getErrorText();
  EXPECT_EQ(p.getOutput(), "done\n");
  EXPECT_EQ(p.getExitCode(), 0);
}

TEST(Process, Utf16OutputIsConvertedAndPlainOutputKept) {
  struct Case {
    const char* script;
    std::string expected;
  };
  // The first two rows write UTF-16LE bytes without a byte order mark, so the encoding must be
  // recognised from the bytes themselves. The third is already UTF-8 and must pass through
  // unchanged.
  const std::vector<Case> cases = {
      {"printf 'h\\000i\\000\\n\\000'", "hi\n"},
      {"printf '\\344\\000x\\000'", "\xc3\xa4x"},  // U+00E4 as UTF-16LE
      {"printf 'plain 8-bit \\303\\244'", "plain 8-bit \xc3\xa4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Narrow p("/bin/sh", {"-c", c.script}, false);
    ASSERT_TRUE(p.execute("", true, 10, 0)) << p.getErrorText();
    EXPECT_EQ(p.getOutput(), c.expected);
  }
}

TEST(Process, ExitBySignalAndWorkingDirectory) {
  Narrow killed("/bin/sh", {"-c", "kill -9 $$"}, false);
  ASSERT_TRUE(killed.execute("", true, 10, 0));
  // Death by a signal is reported as shells do it: 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(killed.getExitCode(), 128 + SIGKILL);

  testsupport::TempDir dir;
  Narrow pwd("pwd", std::string(), false);
  ASSERT_TRUE(pwd.execute(dir.str(), true, 10, 0)) << pwd.getErrorText();
  // The temporary folder may be reached through a symbolic link, while pwd can print the resolved
  // path, hence canonical().
  EXPECT_EQ(pwd.getOutput(), std::filesystem::canonical(dir.path()).string() + "\n");

  Narrow nowhere("pwd", std::string(), false);
  // A working directory that does not exist makes the start itself fail, although the program can
  // be found.
  EXPECT_FALSE(nowhere.execute(dir.str() + "/missing", true, 10, 0));
  EXPECT_EQ(nowhere.getLastError(), platform::win32::kFileNotFound);
}

TEST(Process, WideFormRunsAndConverts) {
  // For sh -c the word after the script becomes $0. The printf escapes check the conversion of
  // output to wide text, and the last argument checks the conversion from wide text on the way in.
  Process<std::wstring> p(L"/bin/sh", {L"-c", L"printf 'w\\303\\244 '; echo \"$0\"", L"\u00e4rg"},
                          false);
  p.buildCommandLine();
  // The program is quoted in any case, the arguments where they need it: the script has spaces and
  // its inner quotes are escaped, while the last word stays bare.
  EXPECT_EQ(p.getCommandLine(),
            L"\"/bin/sh\" -c \"printf 'w\\303\\244 '; echo \\\"$0\\\"\" \u00e4rg");
  ASSERT_TRUE(p.execute(L"", true, 10, 0)) << toNarrow(p.getErrorText());
  EXPECT_EQ(p.getOutput(), L"w\u00e4 \u00e4rg\n");

  Process<std::wstring> missing(L"/nonexistent", std::wstring(), false);
  EXPECT_FALSE(missing.execute(L"", false, 0, 0));
  EXPECT_EQ(missing.getErrorText().rfind(L"CreateProcess() failed with error \" ", 0), 0u);
}

TEST(Process, CommandLineAndCreationFlags) {
  struct Case {
    std::string executable;
    std::string arguments;
    std::string expected;
  };
  // A program that already comes in quotes does not get a second pair, and empty arguments leave
  // no trailing space.
  const std::vector<Case> cases = {
      {"C:\\Program Files\\x\\a.exe", "-v", "\"C:\\Program Files\\x\\a.exe\" -v"},
      {"\"C:\\x\\a.exe\"", "-v", "\"C:\\x\\a.exe\" -v"},
      {"regedit.exe", "", "\"regedit.exe\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    Narrow p(c.executable, c.arguments, false);
    p.buildCommandLine();
    EXPECT_EQ(p.getCommandLine(), c.expected);
  }

  Narrow hidden("true", std::string(), false);
  ASSERT_TRUE(hidden.execute("", true, 10, 0x10));
  // With the last constructor argument false, the no-window flag is added to the caller's flags
  // rather than replacing them.
  EXPECT_EQ(hidden.getCreationFlags(), 0x10u | kCreateNoWindow);
  Narrow shown("true", std::string(), true);
  ASSERT_TRUE(shown.execute("", true, 10, 0));
  EXPECT_EQ(shown.getCreationFlags(), 0u);
}

TEST(Arguments, SplitAndJoinRoundTrip) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string text;
    Words words;
  };
  // These rows follow the Windows rules for command lines, in which backslashes are special just
  // before a quote.
  const std::vector<Case> cases = {
      {"/s file.reg", {"/s", "file.reg"}},
      {"  a   b  ", {"a", "b"}},
      {"\"C:\\Program Files\\x\" -v", {"C:\\Program Files\\x", "-v"}},
      {"\"\"", {""}},
      {"a\\\\b", {"a\\\\b"}},                  // backslashes before no quote are literal
      {"\"a\\\"b\"", {"a\"b"}},                // an escaped quote
      {"\"a\\\\\" b", {"a\\", "b"}},           // two backslashes before a quote make one
      {"ab\"c d\"ef", {"abc def"}},            // quotes group inside a word
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},  // "" inside quotes is one quote
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitArguments(c.text), c.words);
    // The round trip compares words and not text, because joining may choose other quotes or
    // spacing than the original had.
    EXPECT_EQ(splitArguments(joinArguments(c.words)), c.words);
  }
  // Words that are hard to quote: a trailing backslash would escape the closing quote if it were
  // not doubled, and an empty word or a tab vanishes without quotes.
  const Words tricky = {"", "a b", "x\\", "q\"uote", "trail\\\\", "\\\"", "\t"};
  EXPECT_EQ(splitArguments(joinArguments(tricky)), tricky);
}

}  // namespace
}  // namespace brellix::system::process
