#include "platform/tools/tool_args.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

namespace platform::tools {
namespace {

// Parses `words` as the command line of the tool "cvx", which also takes "--user UID", with
// standard output and error captured.
struct Parsed {
  std::optional<int> exitStatus;
  ToolArgs args;
  std::optional<unsigned> user;
  std::string out;
  std::string err;
};

Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "cvx");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  Parsed parsed;
  const ValueOption userOption{
      "--user", "a uid", [&](const std::string& value) -> std::optional<std::string> {
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
          return "--user needs a numeric uid";
        }
        parsed.user = static_cast<unsigned>(std::stoul(value));
        return std::nullopt;
      }};
  std::ostringstream out;
  std::ostringstream err;
  std::streambuf* oldOut = std::cout.rdbuf(out.rdbuf());
  std::streambuf* oldErr = std::cerr.rdbuf(err.rdbuf());
  parsed.exitStatus = parseToolArgs(static_cast<int>(words.size()), argv.data(), ToolReport("cvx"),
                                    "Usage: cvx\n", parsed.args, {userOption});
  std::cout.rdbuf(oldOut);
  std::cerr.rdbuf(oldErr);
  parsed.out = out.str();
  parsed.err = err.str();
  return parsed;
}

TEST(ToolArgs, HelpAndBadOptionsEndTheToolWithTheirStatus) {
  struct Case {
    std::vector<std::string> words;
    int exitStatus;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--help"}, kExitOk, "Usage: cvx\n", ""},
      {{"list", "KEY", "-h"}, kExitOk, "Usage: cvx\n", ""},
      {{"--root"}, kExitUsage, "", "cvx: --root needs a directory\nTry 'cvx --help'.\n"},
      {{"--frob", "list"}, kExitUsage, "", "cvx: unknown option --frob\nTry 'cvx --help'.\n"},
      {{"--user"}, kExitUsage, "", "cvx: --user needs a uid\nTry 'cvx --help'.\n"},
      {{"--version"}, kExitOk, "cvx " + std::string(command_line::buildVersion()) + "\n", ""},
      {{"--user=me", "list"},
       kExitUsage,
       "",
       "cvx: --user needs a numeric uid\nTry 'cvx --help'.\n"},
      {{"--user", "me", "list"},
       kExitUsage,
       "",
       "cvx: --user needs a numeric uid\nTry 'cvx --help'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
    Parsed parsed = parse(c.words);
    ASSERT_TRUE(parsed.exitStatus.has_value()) << "the tool would go on";
    EXPECT_EQ(*parsed.exitStatus, c.exitStatus);
    EXPECT_EQ(parsed.out, c.out);
    EXPECT_EQ(parsed.err, c.err);
  }
}

TEST(ToolArgs, OptionsComeBeforeTheCommandAndRootFallsBack) {
  Parsed parsed = parse({"--user", "7", "--root=/r", "set", "--root", "x"});
  ASSERT_FALSE(parsed.exitStatus) << parsed.err;
  EXPECT_EQ(parsed.args.root, "/r");
  EXPECT_EQ(parsed.args.words, (std::vector<std::string>{"set", "--root", "x"}));
  EXPECT_EQ(parsed.user, 7u);

  struct Case {
    std::optional<std::string> environment;  // unset when missing
    std::filesystem::path root;
  };
  const std::vector<Case> cases = {
      {"/from/env", "/from/env"},
      {"/from/env/", "/from/env"},
      {std::nullopt, "/var/lib/corvane"},
      {"relative", std::filesystem::current_path() / "relative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment.value_or("(unset)"));
    testsupport::ScopedEnv env("CORVANE_ROOT", c.environment.value_or(""));
    if (!c.environment) ::unsetenv("CORVANE_ROOT");
    parsed = parse({"list"});
    ASSERT_FALSE(parsed.exitStatus) << parsed.err;
    EXPECT_EQ(parsed.args.root, c.root);
    EXPECT_EQ(parsed.args.words, std::vector<std::string>{"list"});
  }
}

// An empty root, given or in CORVANE_ROOT, is a bad command line that names where it came from:
// the current folder would otherwise become the machine root, or the machine's own be taken.
TEST(ToolArgs, AnEmptyRootIsRefusedByName) {
  testsupport::ScopedEnv env("CORVANE_ROOT", "");
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--root", "", "list"}, "cvx: --root takes a directory, not \"\"\n"},
      {{"--root=", "list"}, "cvx: --root takes a directory, not \"\"\n"},
      {{"list"},
       "cvx: CORVANE_ROOT is empty: set it to a directory, or unset it for /var/lib/corvane\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    Parsed parsed = parse(c.words);
    EXPECT_EQ(parsed.exitStatus, kExitUsage);
    EXPECT_EQ(parsed.err, c.err + "Try 'cvx --help'.\n");
  }
  // A root given in full needs no variable.
  Parsed given = parse({"--root", "/r", "list"});
  ASSERT_FALSE(given.exitStatus) << given.err;
  EXPECT_EQ(given.args.root, "/r");
}

// A root that is there but no folder (a file, or below one) is said to be so, where the tool
// would read it as a root that holds nothing; a missing one is a fresh root.
TEST(ToolArgs, ARootThatIsNoFolderIsRefused) {
  testsupport::TempDir dir;
  const std::filesystem::path file = dir.path() / "file";
  std::ofstream(file) << "no folder";
  for (const std::filesystem::path& root : {file, file / "below"}) {
    SCOPED_TRACE(root.string());
    Parsed parsed = parse({"--root", root.string(), "list"});
    EXPECT_EQ(parsed.exitStatus, kExitFailed);
    EXPECT_EQ(parsed.err, "cvx: --root: " + root.string() + " is no folder (code 3)\n");
  }
  Parsed fresh = parse({"--root", (dir.path() / "fresh").string(), "list"});
  ASSERT_FALSE(fresh.exitStatus) << fresh.err;
  EXPECT_EQ(fresh.args.root, dir.path() / "fresh");
}

}  // namespace
}  // namespace platform::tools
