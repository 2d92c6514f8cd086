// Every program and tool answers the same command-line conventions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/child_process.h"
#include "testsupport/temp_dir.h"

namespace {

struct Program {
  const char* name;
  const char* path;
};

const std::vector<Program>& programs() {
  static const std::vector<Program> all = {
      {"cvinfo", CVINFO_PATH},
      {"cvreg", CVREG_PATH},
      {"cveventlog", CVEVENTLOG_PATH},
      {"cvsvc", CVSVC_PATH},
      {"cvsvcd", CVSVCD_PATH},
      {"cvcred", CVCRED_PATH},
      {"cvaccount", CVACCOUNT_PATH},
      {"cvperf", CVPERF_PATH},
      {"cvschema", CVSCHEMA_PATH},
      {"cv_network_svc", CV_NETWORK_SVC_PATH},
      {"corvane_hb_svc", CORVANE_HB_SVC_PATH},
      {"cv_config_assistant", CV_CONFIG_ASSISTANT_PATH},
      {"corvane_support", CORVANE_SUPPORT_PATH},
  };
  return all;
}

TEST(CommandLine, EveryProgramAnswersHelpVersionAndABadOption) {
  // A machine root of its own, and no display: asking for help must not open a window.
  testsupport::TempRoot root;
  testsupport::ScopedEnv noDisplay("DISPLAY", "");
  testsupport::ScopedEnv noPlatform("QT_QPA_PLATFORM", "");
  for (const Program& program : programs()) {
    SCOPED_TRACE(program.name);
    auto help = testsupport::ChildProcess::run({program.path, "--help"});
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_NE(help.out.find("Usage: "), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    auto version = testsupport::ChildProcess::run({program.path, "--version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_TRUE(version.out.starts_with(std::string(program.name) + " ")) << version.out;

    auto bad = testsupport::ChildProcess::run({program.path, "--no-such-option=1"});
    EXPECT_EQ(bad.exitCode, 2) << bad.out << bad.err;
    EXPECT_NE(
        bad.err.find(std::string(program.name) + ": unknown option --no-such-option=1\nTry '" +
                     program.name + " --help'.\n"),
        std::string::npos)
        << bad.err;
  }
}

}  // namespace
