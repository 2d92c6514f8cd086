/*
 * Runs the cvcred program as a child process and checks what it stores, what it prints and how it
 * exits. The secret goes in through standard input, and the collected output is searched to show
 * that the secret is not repeated there. What protect stored is then read through the registry and
 * DataProtector directly, over the same temporary root, so the tool's own check command is not the
 * only witness.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/credentials/data_protector.h"
#include "platform/registry/registry.h"
#include "testsupport/temp_dir.h"

namespace {

struct Outcome {
  int exitCode = -1;
  std::string output;
};

std::filesystem::path toolPath() {
  // The link names the running test binary, so the tool is found beside it whatever the current
  // folder is.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "cvcred";
}

// Runs cvcred with `input` on standard input; returns its exit code and standard output.
Outcome runTool(const std::vector<std::string>& args, const std::string& input) {
  int in[2], out[2];
  // The default exit code of -1 equals none of the codes the tests expect, so a failed pipe shows
  // up as a failed check.
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(in[1]);
    ::close(out[0]);
    std::vector<char*> argv;
    std::string tool = toolPath().string();
    argv.push_back(tool.data());
    // execv wants writable strings, and argv points into these copies, so the vector must stay
    // unchanged from here to the call.
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // All input is written before any output is read. That works for the few bytes used here, which
  // fit into the pipe's buffer.
  ssize_t written = ::write(in[1], input.data(), input.size());
  (void)written;  // a short write shows up as a failed check below
  ::close(in[1]);
  Outcome result;
  std::array<char, 256> buf;
  // The loop ends when the last write end is closed, so the parent has to close its own copy first
  // or it would wait for ever. Waiting for the child comes after it, as a child blocked on a full
  // pipe would not end.
  for (ssize_t n; (n = ::read(out[0], buf.data(), buf.size())) > 0;) {
    result.output.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1; a tool that could not be executed gives 127.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

constexpr const char* kKey = "HKCU\\Software\\Example\\Accounts\\a1";

TEST(Cvcred, StoresASecretThatReadsBack) {
  testsupport::TempRoot root;
  // The newline only ends the input line: the secret read back below is "S3cret!" without it.
  Outcome stored = runTool({"--root", root.str(), "protect", kKey, "password"}, "S3cret!\n");
  ASSERT_EQ(stored.exitCode, 0) << stored.output;
  EXPECT_EQ(stored.output.find("S3cret"), std::string::npos);

  platform::registry::Registry registry(root.path() / "registry");
  auto key = registry.openKey(platform::registry::Root::CurrentUser,
                              "Software\\Example\\Accounts\\a1", platform::registry::Access::Read);
  ASSERT_TRUE(key) << key.status().toString();
  auto value = key->getValue("password");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, platform::registry::kTypeBinary);
  std::string plain;
  platform::credentials::DataProtector protector(root.path() / "credentials");
  ASSERT_TRUE(protector.unprotect(value->data, plain));
  EXPECT_EQ(plain, "S3cret!");

  Outcome checked = runTool({"--root", root.str(), "check", kKey, "password"}, "");
  EXPECT_EQ(checked.exitCode, 0);
  EXPECT_EQ(checked.output.find("S3cret"), std::string::npos);
}

TEST(Cvcred, ReportsErrors) {
  testsupport::TempRoot root;
  // Exit code 2 is for a command that makes no sense (an unknown root key, an unknown verb), 1 for
  // a proper command that fails (a value that is not there, no secret on standard input).
  EXPECT_EQ(runTool({"--root", root.str(), "protect", "HKXX\\a", "v"}, "x\n").exitCode, 2);
  EXPECT_EQ(runTool({"--root", root.str(), "rotate", kKey, "v"}, "").exitCode, 2);
  EXPECT_EQ(runTool({"--root", root.str(), "check", kKey, "missing"}, "").exitCode, 1);
  EXPECT_EQ(runTool({"--root", root.str(), "protect", kKey, "v"}, "").exitCode, 1);
}

}  // namespace
