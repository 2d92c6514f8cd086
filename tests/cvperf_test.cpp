// cvperf as an operator runs it: names, values and errors of the performance counters.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "testsupport/child_process.h"
#include "testsupport/wait_for.h"

namespace {

// Runs the built cvperf as a child process and checks its exit codes, output and error text. One
// test compares a counter with the kernel's own uptime, one walks a table of failing calls, and
// the last gives a live process a name full of control bytes and looks at what a terminal
// receives.
const std::string kCvperf = CVPERF_PATH;

testsupport::ChildProcess::Outcome cvperf(std::vector<std::string> args) {
  args.insert(args.begin(), kCvperf);
  return testsupport::ChildProcess::run(args);
}

TEST(Cvperf, NamesAndValues) {
  auto name = cvperf({"name", "674"});
  EXPECT_EQ(name.exitCode, 0) << name.err;
  EXPECT_EQ(name.out, "System Up Time\n");

  auto list = cvperf({"list"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("510\tNetwork Interface"), std::string::npos) << list.out;

  // Read before cvperf runs, so the counter's reading is the later of the two.
  double before = 0;
  std::ifstream("/proc/uptime") >> before;
  auto value = cvperf({"get", "--format", "large", "\\System\\System Up Time"});
  ASSERT_EQ(value.exitCode, 0) << value.err;
  // PATH <tab> instance (none) <tab> value
  std::string seconds = value.out.substr(value.out.rfind('\t') + 1);
  // One second of slack covers rounding: an uptime of 5000.73 is cut to 5000, so 4999 or more
  // passes.
  EXPECT_GE(std::stol(seconds), static_cast<long>(before) - 1) << value.out;
}

TEST(Cvperf, ErrorsSayWhy) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* text;  // in stderr
  } cases[] = {
      {{"name", "99999"}, 1, "has no name"},
      {{"name", "2", "srv01.example.invalid"}, 1, "0x800007d0"},
      {{"get", "\\Nothing\\Counter"}, 1, "no object"},
      {{"get", "no backslash"}, 1, "not valid"},
      {{"get"},
       2,
       "get takes [--format long|large|double] [--samples N] [--interval-ms MS] PATH...\nTry "
       "'cvperf --help'."},
      {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{"get", "--samples=0", "\\X\\Y"}, 2, "--samples takes a number from 1 to 1000"},
      {{"list", "--format", "long"}, 2, "--format belongs to the command get"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto outcome = cvperf(c.args);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
    EXPECT_NE(outcome.err.find(c.text), std::string::npos) << outcome.err;
  }
}

// A process of any user names itself as it likes: root's terminal shows its name, never obeys
// it (a window title, a reordered line).
TEST(Cvperf, AProcessNameReachesTheTerminalEscaped) {
  // prctl 15 is PR_SET_NAME, which keeps at most 15 bytes; this name takes 12, so it arrives
  // uncut. The sleep keeps the process alive while cvperf lists it.
  testsupport::ChildProcess named(
      {"/usr/bin/python3", "-c",
       "import ctypes, sys, time\n"
       "ctypes.CDLL(None).prctl(15, b'n\\x1b]0;t\\x07\\xe2\\x80\\xaeab', 0, 0, 0)\n"
       "print('named', flush=True)\n"
       "time.sleep(60)\n"});
  std::string said;
  // The line is printed only after the rename, so waiting for it keeps cvperf from seeing the old
  // name.
  ASSERT_TRUE(testsupport::waitFor([&] {
    named.readSome(said, std::chrono::milliseconds(50));
    return said == "named\n";
  })) << said;
  const auto shown =
      testsupport::ChildProcess::run({kCvperf, "get", "\\Process(*)\\Thread Count"}, {},
                                     testsupport::ChildProcess::Output::Terminal);
  EXPECT_EQ(shown.exitCode, 0) << shown.out;
  EXPECT_NE(shown.out.find("\tn\\x1B]0;t\\x07\\xE2\\x80\\xAEab"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find_first_of("\x1b\x07"), std::string::npos) << shown.out;
  // These bytes are U+202E, the right-to-left override, which the search for single control bytes
  // above would miss.
  EXPECT_EQ(shown.out.find("\xe2\x80\xae"), std::string::npos) << shown.out;
}

}  // namespace
