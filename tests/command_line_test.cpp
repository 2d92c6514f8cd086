// Every program and tool answers the same command-line conventions, in the same words.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/shell_word.h"
#include "platform/visible_text.h"
#include "servicecore/logging.h"
#include "testsupport/child_process.h"
#include "testsupport/mount_namespace.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace {

using namespace std::chrono_literals;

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

std::string pathOf(const std::string& name) {
  for (const Program& program : programs()) {
    if (name == program.name) return program.path;
  }
  ADD_FAILURE() << "no program " << name;
  return name;
}

// The program's command line as a user types it, for the trace.
std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const std::string& arg : args) line += " " + arg;
  return line;
}

// Runs the program named `program` with `args`.
testsupport::ChildProcess::Outcome runNamed(const std::string& program,
                                            const std::vector<std::string>& args) {
  std::vector<std::string> argv = {pathOf(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::ChildProcess::run(argv);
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
    // Every help names the options every program takes and what its exit statuses mean.
    for (const char* part : {"--help", "--version", "Exit status: 0 "}) {
      EXPECT_NE(help.out.find(part), std::string::npos) << part << " in " << help.out;
    }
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

TEST(CommandLine, EachKindOfErrorHasOneWordingInEveryProgram) {
  testsupport::TempRoot root;
  // The toolkit warns about a missing runtime folder as it starts: the programs' own report
  // must still come first.
  testsupport::ScopedEnv noRuntimeFolder("XDG_RUNTIME_DIR", "");
  testsupport::ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
  testsupport::ScopedEnv leaks("LSAN_OPTIONS",
                               "print_suppressions=0:suppressions=" CORVANE_SOURCE_DIR
                               "/tests/data/qt_offscreen_leaks.supp");
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int exitCode;
    std::string problem;  // after "<program>: "; a usage error ends with the hint to --help
  };
  const std::vector<Case> cases = {
      {"cvreg",
       {},
       2,
       "no command given (query, list, set, create, delete-value, delete-tree, "
       "import, protect or export)"},
      {"cvaccount", {}, 2, "no command given (logon, rights, grant or revoke)"},
      {"cvcred", {}, 2, "no command given (protect or check)"},
      {"cvsvc",
       {},
       2,
       "no command given (create, config, start, stop, restart, query, delete, "
       "list or shutdown)"},
      {"cvperf", {}, 2, "no command given (list, name or get)"},
      {"cvreg", {"frob"}, 2, "unknown command \"frob\""},
      {"cvaccount", {"frob"}, 2, "unknown command \"frob\""},
      {"cvcred", {"frob", "KEY", "NAME"}, 2, "unknown command \"frob\""},
      {"cvsvc", {"frob"}, 2, "unknown command \"frob\""},
      {"cvperf", {"frob"}, 2, "unknown command \"frob\""},
      {"corvane_hb_svc", {"frob"}, 2, "unknown command \"frob\""},
      {"cvreg", {"query"}, 2, "query takes KEY [NAME]"},
      {"cvcred", {"protect", "HKLM\\Software"}, 2, "protect takes KEY NAME"},
      {"cvaccount", {"rights", "nobody", "x"}, 2, "rights takes [ACCOUNT]"},
      {"cvperf", {"name"}, 2, "name takes INDEX [MACHINE]"},
      {"cvsvc", {"start"}, 2, "start takes a service NAME first"},
      {"cvsvc",
       {"start", "x", "--timeout", "soon"},
       2,
       "--timeout takes a number of seconds up to 86400, not \"soon\""},
      {"cvsvcd",
       {"--idle-seconds", "0"},
       2,
       "--idle-seconds takes a number of seconds from 1 to 86400, not \"0\""},
      {"cvperf",
       {"get", "--samples", "0", "x"},
       2,
       "--samples takes a number from 1 to 1000, not \"0\""},
      {"cvreg",
       {"--user", "me", "list", "HKLM"},
       2,
       "--user takes a numeric uid from 0 to 4294967294, not \"me\""},
      {"cvreg", {"--root"}, 2, "--root needs a directory"},
      // An empty account (a variable left unset) is no way to name root.
      {"cvsvc",
       {"create", "x", "--binpath", "/bin/true", "--account", ""},
       2,
       "--account takes a local user name, or LocalSystem for root, not \"\""},
      {"cvsvc",
       {"config", "x", "--account=.\\"},
       2,
       "--account takes a local user name, or LocalSystem for root, not \".\\\""},
      {"cvaccount", {"grant", ""}, 2, "ACCOUNT takes a local user name, not \"\""},
      {"cvaccount", {"logon", ""}, 2, "ACCOUNT takes a local user name, not \"\""},
      {"cveventlog", {"--put-back", ""}, 2, "--put-back takes an account or a uid, not \"\""},
      {"cveventlog", {"--data=1"}, 2, "--data takes no value"},
      {"cveventlog", {"-Z"}, 2, "unknown option -Z"},
      {"cvsvc", {"query", "x", "-Z"}, 2, "unknown option -Z"},
      {"corvane_hb_svc", {"-Z"}, 2, "unknown option -Z"},
      {"cvinfo", {"-Z"}, 2, "unknown option -Z"},
      {"cv_network_svc", {"-Z"}, 2, "unknown option -Z"},
      {"cv_config_assistant", {"-Z"}, 2, "unknown option -Z"},
      {"corvane_support", {"-Z"}, 2, "unknown option -Z"},
      {"cveventlog", {"stray"}, 2, "unexpected argument \"stray\""},
      {"cvsvcd", {"stray"}, 2, "unexpected argument \"stray\""},
      {"corvane_support", {"stray"}, 2, "unexpected argument \"stray\""},
      {"cv_config_assistant", {"/initdb"}, 2, "/initdb needs an ACTION"},
      {"cv_config_assistant", {"/initdb", "Action", "more"}, 2, "unexpected argument \"more\""},
      // After "--" every word is data, one that looks like an option too.
      {"cveventlog", {"--", "-h"}, 2, "unexpected argument \"-h\""},
      {"cvinfo", {"--", "--help"}, 2, "unexpected argument \"--help\""},
      {"cvsvcd", {"--", "--version"}, 2, "unexpected argument \"--version\""},
      {"corvane_hb_svc", {"--", "-h"}, 2, "unexpected argument \"-h\""},
      {"cvsvc", {"query", "x", "--", "-h"}, 2, "unexpected argument \"-h\""},
      {"cvreg", {"list", "HKLM", "--", "--help"}, 2, "list takes KEY"},
      // A failed step: the system's reason and one number, the code.
      // A missing file is a failure (1), not a missing key or value (3).
      {"cvreg", {"import", "/nonexistent.reg"}, 1, "No such file or directory (code 2)"},
      {"cvreg", {"import", ""}, 1, "\"\" names no file to read (code 123)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(commandLine(c.program, c.args));
    auto result = runNamed(c.program, c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    const std::string prefix = std::string(c.program) + ": ";
    EXPECT_TRUE(result.err.starts_with(prefix)) << result.err;
    if (c.exitCode == 2) {
      EXPECT_EQ(result.err, prefix + c.problem + "\nTry '" + c.program + " --help'.\n");
    } else {
      EXPECT_NE(result.err.find(c.problem), std::string::npos) << result.err;
      EXPECT_EQ(result.err.find("errno"), std::string::npos) << result.err;
    }
  }
}

// A word on a command line may be a name an account chose (a file, a service, a user), taken
// from a listing: wherever a program echoes it, in a refusal or a failed step, it is shown as
// escapes, never sent raw to root's terminal (a clipboard write, a cleared line, a return to the
// line's start that lets what follows pose as the program's own words).
TEST(CommandLine, AWordOfOutsideOriginIsEscapedWhereverAProgramEchoesIt) {
  testsupport::TempRoot root;
  testsupport::ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
  testsupport::ScopedEnv noRuntimeFolder("XDG_RUNTIME_DIR", "");
  testsupport::ScopedEnv connection("CVSCHEMA_CONNECTION", "DSN=none");
  testsupport::ScopedEnv leaks("LSAN_OPTIONS",
                               "print_suppressions=0:suppressions=" CORVANE_SOURCE_DIR
                               "/tests/data/qt_offscreen_leaks.supp");
  const std::string W = "w\x1b]52;c;aWQ=\x07\x1b[2K\rWarning: y\xe2\x80\x8d\xc2\xa0z";
  const std::string shown =
      "w\\x1B]52;c;aWQ=\\x07\\x1B[2K\\x0DWarning: y\\xE2\\x80\\x8D\\xC2\\xA0z";
  const std::string inFile = "/dev/null/" + W;  // a path below a file: no folder
  // How the word is shown: as escapes, or as a shell word where it names a path root may paste
  // (or not at all).
  enum class Shown { Escaped, ShellWord, NotEchoed };
  struct Case {
    const char* program;
    std::vector<std::string> args;
    Shown how = Shown::Escaped;
    bool fails = true;
    std::string alsoSaid = {};  // where the word stands in the text, when that matters
  };
  // A store that holds a key, so that a missing one is said by its name.
  ASSERT_EQ(runNamed("cvreg", {"create", "HKLM\\Software\\x"}).exitCode, 0);
  // A service whose program path holds a blank and the word, quoted from its middle on.
  ASSERT_EQ(
      runNamed("cvsvc", {"create", "echoed", "--binpath", "/opt/a\" b" + W + "\" -x"}).exitCode, 0);
  // A machine root named with the word.
  testsupport::TempDir folders;
  const std::string namedRoot = (folders.path() / W).string();
  std::filesystem::create_directory(namedRoot);
  const std::vector<Case> cases = {
      // An unknown command, an unexpected argument, an unknown option.
      {"cvreg", {W}},
      {"cvaccount", {W}},
      {"cvcred", {W, "KEY", "NAME"}},
      {"cvsvc", {W}},
      {"cvperf", {W}},
      {"corvane_hb_svc", {W}},
      {"cveventlog", {W}},
      {"cvsvcd", {W}},
      {"cvinfo", {W}},
      {"cv_network_svc", {W}},
      {"corvane_support", {W}},
      {"cv_config_assistant", {W}},
      {"cvschema", {"a", "b", "c", W}},
      {"cveventlog", {"--" + W}},
      {"cveventlog", {"-Z" + W}},
      {"cvsvc", {"query", "x", "--" + W}},
      {"corvane_hb_svc", {"/start", W}, Shown::NotEchoed},
      {"cv_config_assistant", {"/initdb", "a", W}},
      // An option's value.
      {"cveventlog", {"--output", W}},
      {"cveventlog", {"--id", W}},
      {"cveventlog", {"--type", W}},
      {"cveventlog", {"--lang", W}},
      {"cveventlog", {"--put-back", W}},
      {"cveventlog", {"--clear", W}},
      {"cvsvc", {"create", "x", "--binpath", "/bin/true", "--start", W}},
      {"cvsvc", {"create", "x", "--binpath", "/bin/true", "--account", W}},
      {"cvsvc", {"start", "x", "--timeout", W}},
      {"cvsvcd", {"--idle-seconds", W}},
      {"cvperf", {"get", "--format", W, "x"}},
      {"cvperf", {"get", "--samples", W, "x"}},
      {"cvreg", {"--user", W, "list", "HKLM"}},
      {"cvaccount", {"logon", "--type", W, "x"}},
      {"cvreg", {"--root", inFile, "list", "HKLM"}},
      {"cvaccount", {"--root", inFile, "rights", "root"}},
      {"cvcred", {"--root", inFile, "check", "HKLM\\x", "y"}},
      {"cvsvc", {"--root", inFile, "query", "x"}},
      {"cv_config_assistant", {"-platform", W}},
      // A second file.
      {"cveventlog", {"--show-set-aside", "a", W}},
      {"cveventlog", {"--remove-set-aside", "a", W}},
      // An account, a service, a key, a value, a counter, a file.
      {"cvaccount", {"grant", W}},
      {"cvaccount", {"rights", W}},
      {"cvsvc", {"query", W}},
      {"cvreg", {"query", W}},
      {"cvreg", {"query", "HKLM\\Software\\" + W}},
      {"cvreg", {"query", "HKLM\\Software", W}},
      {"cvreg", {"list", "HKLM\\Software\\" + W}},
      {"cvreg", {"set", "HKLM\\Software\\x", "n", "REG_DWORD", W}},
      {"cvreg", {"set", "HKLM\\Software\\x", "n", W, "1"}},
      {"cvreg", {"import", W}},
      {"cvreg", {"protect", "HKLM\\Software\\x", W}},
      {"cvcred", {"check", W, "NAME"}},
      {"cvcred", {"check", "HKLM\\Software\\" + W, "NAME"}},
      {"cvperf", {"name", W}},
      {"cvperf", {"name", "2", W}},
      {"cvperf", {"get", W}},
      {"cvperf", {"get", "\\Processor(_Total)\\" + W}},
      {"cvschema", {W}},
      {"cveventlog", {"--show-set-aside", W}, Shown::ShellWord},
      {"cveventlog", {"--remove-set-aside", W}, Shown::ShellWord},
      // What a tool reads back: a service's command line (in the quoted form the manager runs it
      // by), a machine root.
      {"cvsvc",
       {"query", "echoed"},
       Shown::Escaped,
       false,
       "Command line: \"/opt/a b" + shown + "\" -x\n"},
      {"cvsvc", {"--root", namedRoot, "shutdown"}, Shown::Escaped, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::escapeControlBytes(commandLine(c.program, c.args)));
    auto result = runNamed(c.program, c.args);
    const std::string said = result.out + result.err;
    EXPECT_EQ(result.exitCode != 0, c.fails) << platform::escapeControlBytes(said);
    EXPECT_NE(said.find(c.alsoSaid), std::string::npos) << platform::escapeControlBytes(said);
    for (char raw : {'\x1b', '\x07', '\r'}) {
      EXPECT_EQ(said.find(raw), std::string::npos) << platform::escapeControlBytes(said);
    }
    EXPECT_EQ(said.find("\xe2\x80\x8d"), std::string::npos) << platform::escapeControlBytes(said);
    if (c.how == Shown::Escaped) {
      EXPECT_NE(said.find(shown), std::string::npos) << platform::escapeControlBytes(said);
    } else if (c.how == Shown::ShellWord) {
      // Within a quoted path: the word's own quotes begin before the path's start.
      EXPECT_NE(said.find(platform::shellQuoted(W).substr(1)), std::string::npos)
          << platform::escapeControlBytes(said);
    }
  }
}

// "-h" and "--help" ask for the usage text only where a program takes no data: as a value, after
// "--", or where a command takes a free text they are stored as given.
TEST(CommandLine, HelpWordsWhereDataBelongsAreData) {
  testsupport::TempRoot root;
  const std::string cvreg = pathOf("cvreg");
  const std::string cvsvc = pathOf("cvsvc");
  const std::string key = "HKLM\\Software\\Test";
  struct Case {
    std::vector<std::string> argv;
    bool showsHelp;
  };
  const std::vector<Case> cases = {
      {{cvreg, "set", key, "short", "REG_SZ", "-h"}, false},
      {{cvreg, "set", key, "long", "REG_SZ", "--", "--help"}, false},
      {{cvreg, "set", key, "--", "--help", "REG_MULTI_SZ", "--stdin", "-h"}, false},
      {{cvreg, "set", key, "-h", "REG_SZ", "named"}, false},
      {{cvsvc, "create", "described", "--binpath", "/bin/true", "--description", "-h"}, false},
      {{cvsvc, "create", "helped", "--binpath", "/bin/true", "--description=--help"}, false},
      // Where the command takes no free text the words still ask for help.
      {{cvreg, "list", key, "-h"}, true},
      {{cvreg, "set", key, "name", "--help"}, true},
      {{cvreg, "-h", "set", key, "name", "REG_SZ", "x"}, true},
      {{cvsvc, "query", "described", "--help"}, true},
      {{cvsvc, "start", "-h"}, true},
  };
  for (const Case& c : cases) {
    std::string line;
    for (std::size_t i = 1; i < c.argv.size(); ++i) line += " " + c.argv[i];
    SCOPED_TRACE(line);
    auto result = testsupport::ChildProcess::run(c.argv);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.starts_with("Usage: "), c.showsHelp) << result.out;
  }
  auto values = testsupport::ChildProcess::run({cvreg, "query", key});
  for (const char* value :
       {"short    REG_SZ    -h\n", "long    REG_SZ    --help\n",
        "--help    REG_MULTI_SZ    --stdin\\0-h\n", "-h    REG_SZ    named\n"}) {
    EXPECT_NE(values.out.find(value), std::string::npos) << value << " in " << values.out;
  }
  for (const auto& [service, description] :
       {std::pair{"described", "-h"}, std::pair{"helped", "--help"}}) {
    auto query = testsupport::ChildProcess::run({cvsvc, "query", service});
    EXPECT_NE(query.out.find(std::string("Description: ") + description + "\n"), std::string::npos)
        << query.out << query.err;
  }
  EXPECT_EQ(testsupport::ChildProcess::run({cvsvc, "shutdown"}).exitCode, 0);

  // The dialogs take a value after their own options and the toolkit's: without a display they
  // go on to say so rather than showing help.
  testsupport::ScopedEnv noDisplay("DISPLAY", "");
  testsupport::ScopedEnv noPlatform("QT_QPA_PLATFORM", "");
  const std::vector<std::vector<std::string>> dialogs = {
      {pathOf("cv_config_assistant"), "/initdb", "-h"},
      {pathOf("corvane_support"), "-qwindowtitle", "--help"},
  };
  for (const auto& argv : dialogs) {
    SCOPED_TRACE(argv[1] + " " + argv[2]);
    auto result = testsupport::ChildProcess::run(argv);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_NE(result.err.find("no display"), std::string::npos) << result.err;
  }
}

// A dialog judges its command line before it looks for a display: a bad one is a usage error
// (2) with or without one, and "--" ends the options like everywhere else.
TEST(CommandLine, TheDialogsJudgeTheirCommandLineBeforeTheDisplay) {
  testsupport::TempRoot root;
  testsupport::ScopedEnv noDisplay("DISPLAY", "");
  testsupport::ScopedEnv noPlatform("QT_QPA_PLATFORM", "");
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string problem;  // empty: the command line is good, so the display is missed
  };
  const std::vector<Case> cases = {
      {"corvane_support", {"stray"}, "unexpected argument \"stray\""},
      {"corvane_support", {"-Z"}, "unknown option -Z"},
      {"corvane_support", {"--", "-h"}, "unexpected argument \"-h\""},
      {"corvane_support", {"-reverse", "--", "x"}, "unexpected argument \"x\""},
      {"corvane_support", {"-style"}, "-style needs a value"},
      {"corvane_support", {"/initdb", "Action"}, "unexpected argument \"/initdb\""},
      {"cv_config_assistant", {"stray"}, "unexpected argument \"stray\""},
      {"cv_config_assistant", {"/initdb"}, "/initdb needs an ACTION"},
      {"cv_config_assistant", {"/initdb", "Action", "more"}, "unexpected argument \"more\""},
      {"cv_config_assistant", {"/initdb", "A", "/INITDB", "B"}, "unexpected argument \"/INITDB\""},
      {"cv_config_assistant", {"-style=fusion", "-Z"}, "unknown option -Z"},
      {"corvane_support", {"--"}, ""},
      {"corvane_support", {"-reverse", "-style", "fusion", "-qmljsdebugger=port:1", "--"}, ""},
      {"cv_config_assistant", {"--"}, ""},
      {"cv_config_assistant", {"-platform", "xcb", "/InitDB", "Action", "--"}, ""},
      {"cv_config_assistant", {"/initdb", "--"}, ""},  // an action of that name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(commandLine(c.program, c.args));
    auto result = runNamed(c.program, c.args);
    if (c.problem.empty()) {
      EXPECT_EQ(result.exitCode, 1) << result.err;
      EXPECT_TRUE(result.err.starts_with(std::string(c.program) + ": no display: ")) << result.err;
    } else {
      EXPECT_EQ(result.exitCode, 2) << result.err;
      EXPECT_EQ(result.err,
                std::string(c.program) + ": " + c.problem + "\nTry '" + c.program + " --help'.\n");
    }
  }
}

// A toolkit platform this machine does not have is a bad command line, as any other word the
// dialogs do not take, where the toolkit would abort.
TEST(CommandLine, TheDialogsRefuseAToolkitPlatformTheyDoNotHave) {
  testsupport::TempRoot root;
  struct Case {
    std::vector<std::string> args;
    std::string platformVariable;
    std::string namedBy;
    std::string name;
  };
  const std::vector<Case> cases = {
      {{"-platform", "nosuch"}, "", "-platform", "nosuch"},
      {{}, "nosuch", "QT_QPA_PLATFORM", "nosuch"},
      // The toolkit's list form: none of them is there.
      {{"-platform", "NoSuch:size=1x1;other"}, "offscreen", "-platform", "NoSuch:size=1x1;other"},
  };
  for (const char* program : {"cv_config_assistant", "corvane_support"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(commandLine(program, c.args) + " QT_QPA_PLATFORM=" + c.platformVariable);
      testsupport::ScopedEnv platform("QT_QPA_PLATFORM", c.platformVariable);
      auto result = runNamed(program, c.args);
      EXPECT_EQ(result.exitCode, 2) << result.err;
      const std::string said =
          std::string(program) + ": " + c.namedBy + " takes a platform of the toolkit here (";
      EXPECT_TRUE(result.err.starts_with(said)) << result.err;
      EXPECT_NE(result.err.find("offscreen"), std::string::npos) << result.err;
      EXPECT_TRUE(
          result.err.ends_with("), not \"" + c.name + "\"\nTry '" + program + " --help'.\n"))
          << result.err;
    }
  }
}

// A command line that runs `argv` in the folder `folder` with a secret line on its standard
// input (for the tools that read one), ended after a minute should it serve for ever.
std::vector<std::string> inFolder(const std::filesystem::path& folder,
                                  const std::vector<std::string>& argv) {
  std::vector<std::string> line = {
      "/bin/sh", "-c", "cd \"$1\" && shift && echo secret | exec /usr/bin/timeout 60 \"$@\"", "sh",
      folder.string()};
  line.insert(line.end(), argv.begin(), argv.end());
  return line;
}

// What each tool is asked to write: a whole store, a protected value, a right, a service, a
// manager serving the root, and a reading of the event store.
struct WritingCommand {
  const char* program;
  std::string option;  // the option that names its folder
  std::vector<std::string> args;
};

const std::vector<WritingCommand>& writingCommands() {
  static const std::vector<WritingCommand> all = {
      {"cvreg", "--root", {"set", "HKLM\\Software\\Probe", "value", "REG_SZ", "written"}},
      {"cvcred", "--root", {"protect", "HKLM\\Software\\Probe", "secret"}},
      {"cvaccount", "--root", {"grant", "nobody"}},
      {"cvsvc", "--root", {"create", "Probe", "--binpath", "/bin/true"}},
      {"cvsvcd", "--root", {"--foreground"}},
      {"cveventlog", "--store", {"--no-pager"}},
  };
  return all;
}

// An empty root ("--root=$ROOT" with the variable unset) is refused by the option's name and
// writes nothing: not in the current folder, which it would make the machine root, nor in
// CORVANE_ROOT; nor in a root given after it, which would hide it.
TEST(CommandLine, AnEmptyRootOptionIsRefusedAndWritesNothing) {
  testsupport::TempRoot variableRoot;
  testsupport::TempDir folder("corvane-empty-root");
  testsupport::TempDir later("corvane-later-root");
  for (const WritingCommand& command : writingCommands()) {
    for (const std::vector<std::string>& given :
         {std::vector<std::string>{command.option, ""},
          {command.option + "="},
          {command.option, "", command.option, later.str()},
          {command.option + "=", command.option + "=" + later.str()}}) {
      std::vector<std::string> argv = {pathOf(command.program)};
      argv.insert(argv.end(), given.begin(), given.end());
      argv.insert(argv.end(), command.args.begin(), command.args.end());
      SCOPED_TRACE(commandLine(command.program, given));
      auto result = testsupport::ChildProcess::run(inFolder(folder.path(), argv));
      EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
      EXPECT_EQ(result.err, std::string(command.program) + ": " + command.option +
                                " takes a directory, not \"\"\nTry '" + command.program +
                                " --help'.\n");
      EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << "the current folder was written";
      EXPECT_TRUE(std::filesystem::is_empty(variableRoot.path())) << "CORVANE_ROOT was taken";
      EXPECT_TRUE(std::filesystem::is_empty(later.path())) << "the later root was taken";
    }
  }
}

// An empty CORVANE_ROOT is refused by every program that works on the machine root, rather than
// taken as /var/lib/corvane, which the test hides behind a file system of its own.
TEST(CommandLine, AnEmptyRootVariableIsRefusedAndTheMachinesRootIsLeftAlone) {
  if (testsupport::runInMountNamespace()) return;
  std::string error;
  auto hidden = testsupport::ScopedMount::tmpfs("/var/lib", "16m", error);
  ASSERT_NE(hidden, nullptr) << error;
  testsupport::TempDir folder("corvane-empty-root");
  testsupport::ScopedEnv emptyRoot("CORVANE_ROOT", "");
  testsupport::ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
  std::vector<std::pair<const char*, std::vector<std::string>>> commands = {
      {"cv_network_svc", {"--nodaemon"}},
      {"corvane_hb_svc", {"--nodaemon"}},
      {"cvinfo", {}},
      {"cv_config_assistant", {}},
      {"corvane_support", {}},
  };
  for (const WritingCommand& command : writingCommands()) {
    commands.emplace_back(command.program, command.args);
  }
  for (const auto& [program, args] : commands) {
    SCOPED_TRACE(commandLine(program, args));
    std::vector<std::string> argv = {pathOf(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = testsupport::ChildProcess::run(inFolder(folder.path(), argv));
    EXPECT_EQ(result.exitCode, 2) << result.out << result.err;
    EXPECT_EQ(result.err, std::string(program) +
                              ": CORVANE_ROOT is empty: set it to a directory, or unset it for "
                              "/var/lib/corvane\nTry '" +
                              program + " --help'.\n");
    EXPECT_TRUE(std::filesystem::is_empty("/var/lib")) << "the machine's root was written";
    EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << "the current folder was written";
  }
}

// A question, or a change the store refuses or finds done already, writes nothing to a fresh
// machine root: no store, no manager's lock, no folder.
TEST(CommandLine, AskingOfAFreshRootWritesNothing) {
  testsupport::TempRoot root;
  testsupport::TempDir scratch("corvane-files");
  std::ofstream(scratch.path() / "not.reg") << "no registry file\n";
  const std::string self = std::to_string(::geteuid());
  const std::string key = "HKLM\\Software\\Nothing";
  std::vector<std::pair<const char*, std::vector<std::string>>> commands = {
      {"cvreg", {"query", key}},
      {"cvreg", {"list", "HKLM"}},
      {"cvreg", {"delete-value", key, "none"}},
      {"cvreg", {"delete-tree", key}},
      // An import refused for its file opens no store first.
      {"cvreg", {"import", (scratch.path() / "missing.reg").string()}},
      {"cvreg", {"import", (scratch.path() / "not.reg").string()}},
      {"cvreg", {"import", ""}},
      {"cvcred", {"check", key, "none"}},
      {"cvaccount", {"rights", "nobody"}},
      {"cvaccount", {"rights"}},
      {"cvaccount", {"revoke", "nobody"}},
      {"cvaccount", {"revoke", "--uid", "65534"}},
      {"cvsvc", {"query", "Nothing"}},
      {"cvsvc", {"list"}},
      {"cvsvc", {"start", "Nothing"}},
      {"cvsvc", {"stop", "Nothing"}},
      {"cvsvc", {"restart", "Nothing"}},
      {"cvsvc", {"config", "Nothing", "--description", "none"}},
      {"cvsvc", {"delete", "Nothing"}},
      {"cvsvc", {"shutdown"}},
      {"cveventlog", {"--no-pager"}},
      {"cveventlog", {"--no-pager", "--put-back", self}},
      {"cveventlog", {"--no-pager", "--clear", "Application"}},
      {"cvinfo", {}},
  };
  for (const auto& [program, args] : commands) {
    SCOPED_TRACE(commandLine(program, args));
    const auto result = runNamed(program, args);
    EXPECT_NE(result.exitCode, 2) << result.err;
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
      written.push_back(entry.path().string());
    }
    EXPECT_TRUE(written.empty()) << "wrote " << written.front() << "\n" << result.out << result.err;
    for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
      std::filesystem::remove_all(entry.path());  // the next case starts from a fresh root
    }
  }
}

// Where a program's standard output goes in the table below.
enum class StandardOutput {
  Pipe,
  FullDevice,
  FileSizeLimit,
  Closed,
  ReaderGone,
  ReaderGoneBySignal,
  HeadUnderPipefail
};

// Runs `program` under the name `name` with `args`, its standard output as `output` says. SIGPIPE
// is ignored (as `trap '' PIPE` leaves it), so that a reader that went away is a failed write
// (EPIPE) the program sees rather than a signal that ends it; but at its default, as a shell
// leaves it, for ReaderGoneBySignal and HeadUnderPipefail (`set -o pipefail; ... | head -c1`).
testsupport::ChildProcess::Outcome runWithOutput(const std::string& program,
                                                 const std::string& name,
                                                 const std::vector<std::string>& args,
                                                 StandardOutput output) {
  // A pipe whose reader is gone before the program starts, so that its first write fails.
  platform::FileDescriptor readerGone;
  std::string redirection;
  std::string signals = "trap '' PIPE; ";
  // A scratch file for a limited output, which no other case writes to.
  const auto limited =
      std::filesystem::temp_directory_path() / ("cv-limited-output-" + std::to_string(::getpid()));
  switch (output) {
    case StandardOutput::Pipe:
      break;
    case StandardOutput::FullDevice:
      redirection = " >/dev/full";
      break;
    case StandardOutput::FileSizeLimit:
      // A file at its limit already (ulimit -f counts KiB), so that the first write fails.
      std::ofstream(limited) << std::string(1024, 'x');
      signals += "ulimit -f 1; ";
      redirection = " >>" + limited.string();
      break;
    case StandardOutput::Closed:
      redirection = " >&-";
      break;
    case StandardOutput::ReaderGone:
    case StandardOutput::ReaderGoneBySignal: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      ::close(ends[0]);
      readerGone.reset(ends[1]);
      ::fcntl(readerGone.get(), F_SETFD, 0);  // the shell hands it on as the program's output
      redirection = " >&" + std::to_string(readerGone.get());
      break;
    }
    case StandardOutput::HeadUnderPipefail:
      break;
  }
  // A shell cannot set a signal back to its default when it started with it ignored: env can.
  const std::string atDefault = "env --default-signal=PIPE bash -c 'exec -a \"$0\" \"$@\"' ";
  std::string script;
  if (output == StandardOutput::HeadUnderPipefail) {
    script =
        "set -o pipefail; name=$1; shift; " + atDefault + "\"$name\" \"$@\" | head -c1 >/dev/null";
  } else if (output == StandardOutput::ReaderGoneBySignal) {
    script = "name=$1; shift; exec " + atDefault + "\"$name\" \"$@\"" + redirection;
  } else {
    script = signals + "name=$1 program=$2; shift 2; exec -a \"$name\" \"$program\" \"$@\"" +
             redirection;
  }
  std::vector<std::string> argv = {"/bin/bash", "-c", script, "bash", name, program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto outcome = testsupport::ChildProcess::run(argv);
  std::filesystem::remove(limited);
  return outcome;
}

// What every program shows, its usage or its answer, is whole or failed: a full device, a file
// past its size limit or a closed standard output is said on standard error, with exit status 1
// where the program would have ended with 0, and its own failure status where it had one; a
// reader that went away before the first line (or after it, as `| head -c1` does) is no failure
// whether SIGPIPE was ignored or not, and nothing is said: a `set -o pipefail` script goes on.
TEST(CommandLine, AnAnswerThatStandardOutputCannotTakeFailsTheProgram) {
  testsupport::TempRoot root;
  testsupport::ScopedEnv noDisplay("DISPLAY", "");
  testsupport::ScopedEnv noPlatform("QT_QPA_PLATFORM", "");
  const std::string key = "HKLM\\Software\\Probe";
  // Something for each tool to show.
  ASSERT_EQ(runNamed("cvreg", {"set", key, "value", "REG_SZ", "shown"}).exitCode, 0);
  ASSERT_EQ(testsupport::ChildProcess::run({"/bin/sh", "-c",
                                            "echo secret | exec \"$0\" protect \"$1\" secret",
                                            pathOf("cvcred"), key})
                .exitCode,
            0);
  ASSERT_EQ(runNamed("cvaccount", {"grant", "nobody"}).exitCode, 0);
  {
    brellix::logging::Logging log(L"Corvane Network Services");
    ASSERT_TRUE(log.registerSource(L"/opt/corvane/cv_network_svc", L"/opt/corvane/cv_network_svc"));
    log.addString("Syslog");
    log.addString("50001");
    ASSERT_TRUE(log.report(1, 160, brellix::logging::ReportType::Error, 0));
  }

  std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"cvinfo", {}},
      {"cvreg", {"query", key}},
      {"cveventlog", {"--no-pager"}},
      {"cvsvc", {"list"}},
      {"cvsvcd", {"--version"}},
      {"cvcred", {"check", key, "secret"}},
      {"cvaccount", {"rights", "nobody"}},
      {"cvperf", {"list"}},
      {"cvschema", {"--version"}},
      {"cv_network_svc", {"--version"}},
      // The state of the service, which its bare name shows.
      {"corvane_hb_svc", {}},
      {"cv_config_assistant", {"--version"}},
      {"corvane_support", {"--version"}},
  };
  for (const Program& program : programs()) commands.push_back({program.name, {"--help"}});

  for (const auto& [name, args] : commands) {
    SCOPED_TRACE(commandLine(name, args));
    const auto shown = runWithOutput(pathOf(name), name, args, StandardOutput::Pipe);
    ASSERT_FALSE(shown.out.empty()) << "nothing to show: " << shown.err;
    const int failed = shown.exitCode == 0 ? 1 : shown.exitCode;
    struct Case {
      const char* what;
      StandardOutput output;
      int exitCode;
      std::string said;  // added on standard error to what the program says anyway
    };
    const Case cases[] = {
        {"a full device", StandardOutput::FullDevice, failed,
         name + ": write standard output: No space left on device (code 112); what it holds is "
                "incomplete\n"},
        {"past a file-size limit", StandardOutput::FileSizeLimit, failed,
         name + ": write standard output: File too large (code 112); what it holds is "
                "incomplete\n"},
        {"closed", StandardOutput::Closed, failed,
         name + ": standard output is closed; what " + name + " had to show is lost\n"},
        {"a reader gone", StandardOutput::ReaderGone, shown.exitCode, ""},
        {"a reader gone, SIGPIPE at its default", StandardOutput::ReaderGoneBySignal,
         shown.exitCode, ""},
        {"| head -c1 under pipefail", StandardOutput::HeadUnderPipefail, shown.exitCode, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const auto result = runWithOutput(pathOf(name), name, args, c.output);
      EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
      EXPECT_EQ(result.err, shown.err + c.said);
    }
  }
}

// A standard output that another program made non-blocking takes the whole answer: while its
// pipe is full the program waits for room, rather than dropping what did not fit.
TEST(CommandLine, ANonBlockingStandardOutputTakesTheWholeAnswer) {
  testsupport::TempRoot root;
  const std::string usage = runNamed("cveventlog", {"--help"}).out;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0) << std::strerror(errno);
  platform::FileDescriptor reader(ends[0]);
  platform::FileDescriptor writer(ends[1]);
  const int room = ::fcntl(writer.get(), F_SETPIPE_SZ, 4096);
  ASSERT_GT(room, 0) << std::strerror(errno);
  ASSERT_GT(usage.size(), static_cast<std::size_t>(room)) << "the usage fits the pipe";
  // The flag belongs to the pipe's end, which the program shares.
  ASSERT_EQ(::fcntl(writer.get(), F_SETFL, O_NONBLOCK), 0) << std::strerror(errno);
  ASSERT_EQ(::fcntl(writer.get(), F_SETFD, 0), 0) << std::strerror(errno);
  testsupport::ChildProcess child({"/bin/bash", "-c",
                                   "exec \"$0\" --help >&" + std::to_string(writer.get()),
                                   pathOf("cveventlog")});
  writer.reset();
  // Only once the pipe is full (or the program has ended) does the reader take from it.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        int held = 0;
        siginfo_t ended{};
        return (::ioctl(reader.get(), FIONREAD, &held) == 0 && held >= room) ||
               (::waitid(P_PID, static_cast<id_t>(child.pid()), &ended,
                         WEXITED | WNOHANG | WNOWAIT) == 0 &&
                ended.si_pid != 0);
      },
      120s));
  std::string taken;
  char buffer[4096];
  for (ssize_t got; (got = ::read(reader.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    ASSERT_GT(got, 0) << std::strerror(errno);
    taken.append(buffer, static_cast<std::size_t>(got));
  }
  const auto outcome = child.wait();
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(taken, usage);
}

// Whether the process has a handler of its own for `signal` (its SigCgt mask in /proc).
bool catchesSignal(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("SigCgt:")) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (signal - 1) & 1) != 0;
  }
  return false;
}

// A stop signal ends either dialog as its Close button does: the window's clean-up runs and the
// exit status is 0, not the signal's.
TEST(CommandLine, TheDialogsEndOnAStopSignalAsWhenClosed) {
  testsupport::TempRoot root;
  testsupport::ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
  testsupport::ScopedEnv noRuntimeFolder("XDG_RUNTIME_DIR", "");
  testsupport::ScopedEnv leaks("LSAN_OPTIONS",
                               "print_suppressions=0:suppressions=" CORVANE_SOURCE_DIR
                               "/tests/data/qt_offscreen_leaks.supp");
  for (const char* program : {"cv_config_assistant", "corvane_support"}) {
    for (int signal : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(program) + " signal " + std::to_string(signal));
      testsupport::RunningProgram dialog({pathOf(program), "--"});
      ASSERT_TRUE(testsupport::waitFor([&] { return catchesSignal(dialog.pid(), signal); }, 120s))
          << dialog.output();
      dialog.signal(signal);
      const auto result = dialog.wait(120s);
      EXPECT_EQ(result.exitCode, 0) << result.output;
    }
  }
}

TEST(CommandLine, TheDialogsWithoutADisplaySayHowToGetOne) {
  testsupport::TempRoot root;
  testsupport::ScopedEnv noDisplay("DISPLAY", "");
  testsupport::ScopedEnv noPlatform("QT_QPA_PLATFORM", "");
  for (const char* program : {"cv_config_assistant", "corvane_support"}) {
    SCOPED_TRACE(program);
    auto result = testsupport::ChildProcess::run({pathOf(program)});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_EQ(result.err, std::string(program) +
                              ": no display: DISPLAY is not set. Start it in a graphical session, "
                              "over \"ssh -X\", or under a virtual display (xvfb-run " +
                              program + ").\n");
  }
}

// A display that is named but cannot be reached: the toolkit would abort (status 134) and blame
// the installation; the programs say which display and what to do.
TEST(CommandLine, TheDialogsWithADisplayTheyCannotReachSaySo) {
  testsupport::TempRoot root;
  int number = 97;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  const std::string display = ":" + std::to_string(number);
  testsupport::ScopedEnv noPlatform("QT_QPA_PLATFORM", "");
  struct Case {
    std::string displayVariable;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {display, {}}, {":0", {"-display", display}}, {display, {"-platform", "xcb"}}};
  for (const char* program : {"cv_config_assistant", "corvane_support"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(program) + " DISPLAY=" + c.displayVariable +
                   (c.args.empty() ? "" : " " + c.args[0]));
      testsupport::ScopedEnv x("DISPLAY", c.displayVariable);
      std::vector<std::string> argv = {pathOf(program)};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      auto result = testsupport::ChildProcess::run(argv);
      EXPECT_EQ(result.exitCode, 1) << result.err;
      EXPECT_TRUE(
          result.err.starts_with(std::string(program) + ": open display \"" + display + "\": "))
          << result.err;
      EXPECT_NE(result.err.find("Check DISPLAY"), std::string::npos) << result.err;
      EXPECT_EQ(result.err.find("Reinstalling"), std::string::npos) << result.err;
    }
  }
}

// Every option that the README, the pages of docs/ or the systemd unit give a program is in its
// --help.
TEST(CommandLine, EveryOptionTheReadmeAndTheUnitUseIsInTheHelp) {
  std::map<std::string, std::string> helps;
  for (const Program& program : programs()) {
    helps[program.name] = testsupport::ChildProcess::run({program.path, "--help"}).out;
  }
  auto isOptionIn = [](const std::string& help, const std::string& option) {
    for (std::size_t at = help.find(option); at != std::string::npos;
         at = help.find(option, at + 1)) {
      const std::size_t end = at + option.size();
      const bool startsWord = at == 0 || (help[at - 1] != '-' && !std::isalnum(help[at - 1]));
      const bool endsWord = end == help.size() || (!std::isalnum(help[end]) && help[end] != '-');
      if (startsWord && endsWord) return true;
    }
    return false;
  };
  const std::filesystem::path source(CORVANE_SOURCE_DIR);
  std::vector<std::filesystem::path> files = {"README.md", "platform/tools/cvsvcd.service.in"};
  for (const auto& entry : std::filesystem::directory_iterator(source / "docs")) {
    if (entry.path().extension() == ".md") files.push_back(entry.path().lexically_relative(source));
  }
  ASSERT_GT(files.size(), 2u) << "no pages in docs/";
  std::size_t checked = 0;
  for (const std::filesystem::path& file : files) {
    std::ifstream in(source / file);
    ASSERT_TRUE(in) << file;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      for (const auto& [name, help] : helps) {
        for (std::size_t at = line.find(name); at != std::string::npos;
             at = line.find(name, at + 1)) {
          const std::size_t end = at + name.size();
          const bool isCommand = (at == 0 || line[at - 1] == ' ' || line[at - 1] == '/' ||
                                  line[at - 1] == '`' || line[at - 1] == '(') &&
                                 end < line.size() && line[end] == ' ';
          if (!isCommand) continue;
          // The words of this command line, up to the end of the shell command.
          std::istringstream words(line.substr(end, line.find_first_of("|;&`#)", end) - end));
          for (std::string word; words >> word;) {
            if (word.size() < 2 || word[0] != '-' || word == "--") continue;
            word = word.substr(0, word.find('='));
            std::vector<std::string> options = {word};
            if (word[1] != '-') {  // bundled letters
              options.clear();
              for (char letter : word.substr(1)) options.push_back(std::string("-") + letter);
            }
            for (const std::string& option : options) {
              EXPECT_TRUE(isOptionIn(help, option))
                  << file << ":" << number << ": " << name << " " << option << " not in\n"
                  << help;
              ++checked;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 10u);
}

}  // namespace
