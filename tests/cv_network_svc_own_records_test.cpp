// cv_network_svc's own event records (its start and stop events) while the event log refuses
// them and the disk of its kept records is full: what no file takes is counted as lost where the
// operator looks, in the text log and the stop's exit status.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "platform/eventlog/event_source.h"
#include "platform/services/event_relay.h"
#include "servicecore/daemon_implementation.h"
#include "tests/demo_configuration.h"
#include "testsupport/file_text.h"
#include "testsupport/log_holder.h"
#include "testsupport/run_program.h"
#include "testsupport/service_process.h"
#include "testsupport/tcp_ports.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A tmpfs over `path` for the object's lifetime, mounted with `options`, which fill() fills to
// its last byte.
class SmallDisk {
 public:
  SmallDisk(fs::path path, const char* options) : path_(std::move(path)) {
    fs::create_directories(path_);
    isMounted_ = ::mount("a-kept-records-test", path_.c_str(), "tmpfs", 0, options) == 0;
    error_ = isMounted_ ? 0 : errno;
  }
  ~SmallDisk() {
    if (isMounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool isMounted() const { return isMounted_; }
  std::string error() const { return std::strerror(error_); }
  // Every free byte, in large pieces first.
  void fill() {
    {
      std::ofstream chunks(path_ / "filler-chunks", std::ios::binary);
      const std::string chunk(64 << 10, 'f');
      while (chunks.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
      }
    }
    std::ofstream filler(path_ / "filler", std::ios::binary);
    filler.rdbuf()->pubsetbuf(nullptr, 0);
    while (filler.put('f')) {
    }
  }

 private:
  fs::path path_;
  bool isMounted_ = false;
  int error_ = 0;
};

std::string textLog(const fs::path& root) {
  std::string all;
  for (const char* name : {"cv_network_svc_2.log", "cv_network_svc_1.log"}) {
    const fs::path file = root / "corvane" / "logs" / name;
    if (fs::exists(file)) all += testsupport::readFile(file);
  }
  return all;
}

// The log is held from before the start to after the stop, and the folder of root's kept
// records is a full disk: the service's start and stop events can be neither stored nor kept.
// The stop counts them in its text log (not only on standard error, which the service manager
// keeps for one run) and ends with the exit status of lost records, not that of records that
// wait.
TEST(NetworkServicesOwnRecords, RecordsNoFileTakesAreCountedAsLostAtTheStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
  testsupport::TempRoot root;
  brellix::paths::resetCorvaneRoot();
  const auto imported = testsupport::runProgram(
      {CVREG_PATH, "import",
       std::string(CORVANE_SOURCE_DIR) + "/networkservices/demo/cv_network_svc_demo.reg"});
  ASSERT_EQ(imported.exitCode, 0) << imported.output;
  const fs::path store = brellix::paths::eventLogStoreFolder();
  {
    auto source = platform::eventlog::EventSource::open(store, "Application", "Root Writer");
    ASSERT_TRUE(source) << source.status().toString();
    ASSERT_TRUE(
        (*source)->report(platform::eventlog::event_type::kInformation, 0, 1, {"first"}, {}));
  }
  ASSERT_TRUE(platform::services::prepareKeptRecordsFolder(store, 0));
  SmallDisk disk(platform::services::keptRecordsFolder(store, 0),
                 "size=64k,nr_inodes=64,mode=0700");
  ASSERT_TRUE(disk.isMounted()) << disk.error();
  disk.fill();
  auto holder = testsupport::holdLogWriteLock(store / "Application.evtlog", root.path() / "held");
  ASSERT_TRUE(holder) << "the log's write lock could not be taken";

  const fs::path output = root.path() / "service.out";
  int exitStatus = -1;
  {
    testsupport::ServiceProcess service(CV_NETWORK_SVC_PATH, output);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return textLog(root.path()).find("they wait in memory") != std::string::npos; }, 60s))
        << testsupport::readFile(output) << textLog(root.path());
    exitStatus = service.stop();
  }
  const std::string log = textLog(root.path());
  EXPECT_EQ(exitStatus, brellix::daemon::DaemonImplementation::kExitRecordsLost)
      << testsupport::readFile(output) << log;
  const std::regex counted(
      "([0-9]+) event records of the service's own could be written neither "
      "to the event log nor to a file and are lost");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(log, match, counted)) << log;
  EXPECT_GE(std::stoi(match[1].str()), 2) << "the start and the stop event at least";
  EXPECT_NE(log.find("nor kept in a file and are lost"), std::string::npos)
      << "the log and the reason, in the text log too\n"
      << log;
}

// The whole machine root is full while cv_network_svc runs as a service of the manager and a
// reader holds the log: its text log, its journal and its standard error (the output file the
// manager keeps) take nothing. What the stop lost still reaches the operator, as the service's
// last status: `cvsvc stop` and `cvsvc query` show it beside the exit status.
TEST(NetworkServicesOwnRecords, WithTheWholeRootFullTheStopsCountReachesCvsvc) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
  testsupport::TempDir base("corvane-full-root");
  const fs::path root = base.path() / "root";
  SmallDisk disk(root, "size=48m,mode=0755");
  ASSERT_TRUE(disk.isMounted()) << disk.error();
  testsupport::ScopedEnv env("CORVANE_ROOT", root.string());
  brellix::paths::resetCorvaneRoot();
  ASSERT_NO_FATAL_FAILURE(
      testsupport::importDemoConfiguration(testsupport::freePort(), base.path()));
  const fs::path store = brellix::paths::eventLogStoreFolder();
  {
    auto source = platform::eventlog::EventSource::open(store, "Application", "Root Writer");
    ASSERT_TRUE(source) << source.status().toString();
    ASSERT_TRUE(
        (*source)->report(platform::eventlog::event_type::kInformation, 0, 1, {"first"}, {}));
  }

  const auto cvsvc = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {CVSVC_PATH, "--root", root.string()});
    return testsupport::runProgram(arguments);
  };
  const auto created = cvsvc({"create", "cv_network_svc", "--binpath", CV_NETWORK_SVC_PATH});
  ASSERT_EQ(created.exitCode, 0) << created.output;
  const auto started = cvsvc({"start", "cv_network_svc"});
  ASSERT_EQ(started.exitCode, 0) << started.output;
  disk.fill();
  struct statvfs room {};
  ASSERT_EQ(::statvfs(root.c_str(), &room), 0);
  ASSERT_EQ(room.f_bavail, 0u);
  // The stop event can then be neither stored nor kept: the log refuses it, and its journal, not
  // begun yet, cannot be.
  auto holder = testsupport::holdLogWriteLock(store / "Application.evtlog", base.path() / "held");
  ASSERT_TRUE(holder) << "the log's write lock could not be taken";

  const auto stopped = cvsvc({"stop", "cv_network_svc"});
  const auto queried = cvsvc({"query", "cv_network_svc"});
  (void)cvsvc({"shutdown"});
  EXPECT_EQ(stopped.exitCode, 1) << stopped.output;
  const std::regex counted(
      "Stopped with [0-9]+ received records waiting in backup files and "
      "([0-9]+) records lost \\([0-9]+ received, ([0-9]+) of the service's "
      "own\\); exit status 3");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(stopped.output, match, counted)) << stopped.output;
  ASSERT_TRUE(std::regex_search(queried.output, match, counted)) << queried.output;
  EXPECT_GE(std::stoi(match[2].str()), 1) << "the stop event at least";
  EXPECT_NE(queried.output.find("Service exit code: 3"), std::string::npos) << queried.output;
}

}  // namespace
