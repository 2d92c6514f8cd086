// cvinfo as scripts/run starts it: a fresh CORVANE_ROOT, no arguments.

#include <gtest/gtest.h>

#include <string>

#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"

namespace {

// Starts the built cvinfo as a child process and judges it by exit code and printed text alone.
// One run gets a temporary root and must report paths below it; the others check a rejected option
// and the help text.
TEST(Cvinfo, PrintsTheSystemAndTheFoldersOfItsRoot) {
  // Must exist before the run: no argument names this root, yet the expected lines are built from
  // its path.
  testsupport::TempRoot root;
  const testsupport::ProgramResult result = testsupport::runProgram({CVINFO_PATH});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  for (const std::string& expected : {
           std::string("Windows Server 2012 R2"),
           "CORVANE_ROOT          " + root.str() + "\n",
           "Product folder        " + root.str() + "/corvane  (not created yet)\n",
           "Registry store        " + root.str() + "/registry",
           "\"%SYSTEMROOT%\\SYSTEM32\\corvane\\logs\" expands to\n  " + root.str() +
               "/corvane/logs\n",
       }) {
    EXPECT_NE(result.output.find(expected), std::string::npos) << expected << "\n" << result.output;
  }
}

TEST(Cvinfo, RefusesUnknownArguments) {
  const testsupport::ProgramResult bad = testsupport::runProgram({CVINFO_PATH, "--bogus"});
  EXPECT_EQ(bad.exitCode, 2);
  // The line break inside the text pins the hint to the line right after the error.
  EXPECT_NE(bad.output.find("unknown option --bogus\nTry 'cvinfo --help'."), std::string::npos)
      << bad.output;
  const testsupport::ProgramResult help = testsupport::runProgram({CVINFO_PATH, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("Usage: cvinfo"), std::string::npos) << help.output;
}

}  // namespace
