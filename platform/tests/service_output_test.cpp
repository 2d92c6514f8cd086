#include "platform/services/service_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "platform/file_io.h"
#include "platform/services/manager_folders.h"
#include "testsupport/child_process.h"
#include "testsupport/file_text.h"
#include "testsupport/temp_dir.h"

namespace platform::services {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPeriod = std::chrono::seconds(20);

// A service's output keeper fed by the test through a real pipe, on a clock the test moves.
class PacedOutput {
 public:
  PacedOutput() : paths_(root_.path()) {
    auto folders = ManagerFolders::open(paths_);
    if (!folders) throw std::runtime_error(folders.status().toString());
    folders_ = std::make_unique<ManagerFolders>(std::move(*folders));
    auto file = folders_->openOutput("paced");
    if (!file) throw std::runtime_error(file.status().toString());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
    writeEnd_ = FileDescriptor(fds[1]);
    OutputPace pace;
    pace.period = kPeriod;
    pace.now = [this] { return now_; };
    pace.cutReadInterval = std::chrono::milliseconds(0);
    output_ = std::make_unique<ServiceOutput>(*folders_, "paced", std::move(file).value(),
                                              FileDescriptor(fds[0]), pace);
  }

  // Writes `bytes` of numbered lines, a pipe's worth at a time, each taken by the keeper.
  void write(std::size_t bytes) {
    std::string lines;
    while (lines.size() < bytes) {
      std::string line = "line " + std::to_string(lines_++) + " ";
      line.resize(99, '.');
      lines += line + '\n';
    }
    lines.resize(bytes);
    written_ += lines;
    for (std::size_t at = 0; at < lines.size(); at += ServiceOutput::kChunkBytes) {
      const std::string_view chunk = std::string_view(lines).substr(at, ServiceOutput::kChunkBytes);
      ASSERT_TRUE(writeAll(writeEnd_.get(), chunk, "the pipe"));
      ASSERT_TRUE(output_->take());
    }
  }
  void pass(std::chrono::milliseconds time) { now_ += time; }
  // The service's end: the keeper reads the pipe to its end and finishes.
  void end() {
    writeEnd_.reset();
    while (output_->take()) {
    }
    output_->finish();
  }

  const ServiceOutput& output() const { return *output_; }
  const std::string& written() const { return written_; }
  std::string file(const char* suffix = "") const {
    return testsupport::readFile(paths_.output / ("paced.log" + std::string(suffix)));
  }

 private:
  testsupport::TempDir root_;
  ManagerPaths paths_;
  std::unique_ptr<ManagerFolders> folders_;
  FileDescriptor writeEnd_;
  std::unique_ptr<ServiceOutput> output_;
  Clock::time_point now_ = Clock::now();
  std::string written_;
  std::size_t lines_ = 0;
};

// The counts in the keeper's lines "cvsvcd: N bytes of output were cut here".
std::uint64_t cutHere(const std::string& text) {
  static const std::regex kLine(
      "cvsvcd: ([0-9]+) bytes of output were cut here: it came faster "
      "than 2097152 bytes each 20 seconds");
  std::uint64_t sum = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), kLine), end; it != end; ++it) {
    sum += std::stoull((*it)[1].str());
  }
  return sum;
}

// A service that writes far faster than the disk should take: the keeper writes its bound's
// worth at once and then as much each period as the period allows, no more; it cuts the rest,
// counts it where it goes on, and keeps the last bytes before the end, which tell how a stop
// went.
TEST(ServiceOutput, WritesAtMostItsBoundEachPeriodAndCountsWhatItCuts) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  PacedOutput paced;
  paced.write(10 * kMiB);  // at once
  paced.pass(kPeriod / 2);
  paced.write(4 * kMiB);
  paced.end();

  const ServiceOutput& output = paced.output();
  const std::uint64_t total = paced.written().size();
  const std::uint64_t kept = total - output.pacedBytes();
  // The bound at once, half of it for half a period, the tail at the end; the keeper's own
  // lines come out of the same allowance.
  EXPECT_LE(kept, ServiceOutput::kBudgetBytes * 3 / 2 + ServiceOutput::kTailBytes);
  EXPECT_GE(kept, ServiceOutput::kBudgetBytes * 3 / 2 + ServiceOutput::kTailBytes - 1024);
  EXPECT_EQ(output.cutBytes(), output.renewedBytes() + output.pacedBytes());

  const std::string current = paced.file();
  const std::string older = paced.file(".1");
  EXPECT_LE(current.size(), ServiceOutput::kMaxFileBytes);
  EXPECT_LE(older.size(), ServiceOutput::kMaxFileBytes);
  // Every byte cut is counted where the output goes on; the tail that was written after all is
  // in the last count.
  EXPECT_EQ(cutHere(older + current), output.pacedBytes() + ServiceOutput::kTailBytes);
  const std::string tail = paced.written().substr(total - ServiceOutput::kTailBytes);
  EXPECT_TRUE(current.ends_with("; the last 4096 bytes before its end follow\n" + tail))
      << current.substr(current.size() - std::min<std::size_t>(current.size(), 5000));
  // What was kept is the service's own, as it wrote it.
  EXPECT_NE(paced.written().find(older.substr(older.find('\n') + 1, 1000)), std::string::npos);
}

// A renewal in the piece that spends the last of the allowance leaves the keeper owing its
// line: that debt is no allowance, and the pace holds from there on.
TEST(ServiceOutput, ALastPieceThatCrossesARenewalKeepsThePace) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  std::uint64_t allowed = 0;
  {
    PacedOutput probe;
    probe.write(3 * kMiB);
    allowed = probe.written().size() - probe.output().pacedBytes();
  }
  PacedOutput paced;
  // Its last piece crosses the second renewal and leaves less than the renewal's line.
  paced.write(allowed - 8);
  paced.write(2 * kMiB);
  paced.end();
  const std::uint64_t kept = paced.written().size() - paced.output().pacedBytes();
  EXPECT_LE(kept, ServiceOutput::kBudgetBytes + ServiceOutput::kTailBytes);
  EXPECT_EQ(paced.output().cutBytes(), paced.output().renewedBytes() + paced.output().pacedBytes());
}

TEST(ServiceOutput, OutputWithinItsPaceIsKeptWhole) {
  PacedOutput paced;
  for (int i = 0; i < 4; ++i) {
    paced.write(ServiceOutput::kBudgetBytes / 2);
    paced.pass(kPeriod / 2);
  }
  paced.end();
  EXPECT_EQ(paced.output().pacedBytes(), 0u);
  EXPECT_EQ(cutHere(paced.file(".1") + paced.file()), 0u);
  EXPECT_TRUE(paced.file().ends_with(paced.written().substr(paced.written().size() - 1000)));
}

// The help of cvsvcd gives the keeper's command line as the keeper takes it.
TEST(ServiceOutput, CvsvcdHelpGivesTheKeepersCommandLineAsItTakesIt) {
  const auto help = testsupport::ChildProcess::run({CVSVCD_PATH, "--help"});
  std::smatch form;
  ASSERT_TRUE(std::regex_search(help.out, form, std::regex("cvsvcd --keep-output ([A-Z -]+?)  ")))
      << help.out;
  const auto refused = testsupport::ChildProcess::run({CVSVCD_PATH, "--keep-output", "x"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("--keep-output takes " + form[1].str() + " ("), std::string::npos)
      << refused.err << "\nthe help gives: " << form[1].str();
}

// The keeper started by hand, with descriptors the manager did not pass (none open, or not a
// pipe and a file) or a root not given in full, is refused and makes and writes nothing.
TEST(ServiceOutput, AKeeperStartedByHandWithoutItsDescriptorsWritesNothing) {
  testsupport::TempDir dir;
  ASSERT_TRUE(writeFileAtomically(dir.path() / "output.log", "", {}));
  // The redirections that give the keeper its descriptors 3 and 4, and the root it names.
  struct Case {
    const char* what;
    std::string redirections;
    std::string root;
  };
  const std::string root = (dir.path() / "root").string();
  const std::vector<Case> cases = {
      {"descriptors that are not open", "", root},
      {"a file where the pipe belongs", "3<output.log 4>>output.log", root},
      {"a pipe where the file belongs", "3< <(:) 4> >(cat)", root},
      {"a root not given in full", "3< <(:) 4>>output.log", "root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string script =
        "cd \"$1\" && exec " + c.redirections + " \"$0\" --keep-output \"$2\" k 3 4 1000";
    const auto refused =
        testsupport::ChildProcess::run({"/bin/bash", "-c", script, CVSVCD_PATH, dir.str(), c.root});
    EXPECT_EQ(refused.exitCode, 2) << refused.err;
    EXPECT_NE(refused.err.find("--keep-output takes ROOT KEY PIPE FILE"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(std::filesystem::exists(root)) << "the keeper made the root";
    EXPECT_EQ(testsupport::readFile(dir.path() / "output.log"), "");
  }
}

}  // namespace
}  // namespace platform::services
