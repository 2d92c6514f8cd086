// cv_network_svc as a service under an account of its own, whose records reach the event log
// through the service manager's relay one at a time: a batch the log refuses part-way (a reader
// lets its write-ahead log reach its bound) is stored once, the rest kept in the buffer files.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "networkservices/tests/loopback_socket.h"
#include "tests/demo_configuration.h"
#include "testsupport/as_other_user.h"
#include "testsupport/event_records.h"
#include "testsupport/file_text.h"
#include "testsupport/log_holder.h"
#include "testsupport/reachable_copy.h"
#include "testsupport/run_program.h"
#include "testsupport/tcp_ports.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Socket = testsupport::LoopbackSocket;

constexpr std::uint32_t kSyslogRecord = 500;
constexpr char kService[] = "CorvaneNetworkServices";
constexpr char kServiceKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\CorvaneNetworkServices";

// "relay-<n>-end" and padding, so that few records fill the write-ahead log.
std::string messageText(int n) {
  return "relay-" + std::to_string(n) + "-end " + std::string(900, 'p');
}

// How often each message was stored.
std::map<int, int> storedCounts() {
  std::map<int, int> counts;
  static const std::regex number("relay-([0-9]+)-end");
  for (const auto& record : testsupport::readEvents({kSyslogRecord})) {
    for (const std::string& text : record.strings) {
      std::smatch match;
      if (std::regex_search(text, match, number)) ++counts[std::stoi(match[1].str())];
    }
  }
  return counts;
}

class NetworkServicesRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    brellix::paths::resetCorvaneRoot();
    port_ = static_cast<std::uint16_t>(testsupport::freePort());
  }
  void TearDown() override {
    if (isManaged_) {
      (void)cvsvc({"stop", kService});
      (void)cvsvc({"shutdown"});
    }
    brellix::paths::resetCorvaneRoot();
  }

  testsupport::ProgramResult cvsvc(std::vector<std::string> args) {
    return testsupport::runCvsvc(root_.str(), std::move(args));
  }
  static void cvreg(std::vector<std::string> args) { testsupport::runCvreg(std::move(args)); }

  // The demo configuration on a free port, with no message limit, as the README sets up a
  // service under an account of its own (here nobody's).
  // How root marked the service, if at all.
  enum class Mark { Dword, None, Sz };

  // `leftOut` names a folder of the account's set-up root did not make ("corvane/logs").
  void createServiceUnderNobody(Mark mark = Mark::Dword, bool hasEventSources = true,
                                std::string_view leftOut = {}) {
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0) << "the account must enter the root";
    ASSERT_NO_FATAL_FAILURE(testsupport::importDemoConfiguration(port_, root_.path()));
    for (const char* folder : {"corvane", "corvane/temp", "corvane/logs"}) {
      if (leftOut == folder) continue;
      const auto path = root_.path() / folder;
      fs::create_directory(path);
      ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
      if (std::string_view(folder) != "corvane") {
        ASSERT_EQ(::chown(path.c_str(), testsupport::kNobodyUid, testsupport::kNogroupGid), 0);
      }
    }
    ASSERT_EQ(
        cvsvc({"create", kService, "--binpath", program_.str(), "--account", "nobody"}).exitCode,
        0);
    isManaged_ = true;
    if (hasEventSources) {
      ASSERT_NO_FATAL_FAILURE(
          cvreg({"set", kServiceKey, "EventSources", "REG_MULTI_SZ", "Corvane Network Services"}));
    }
    // The product's service: it reads its configuration below the protected key.
    if (mark != Mark::None) {
      ASSERT_NO_FATAL_FAILURE(cvreg({"set", kServiceKey, "ReadsProtectedKeys",
                                     mark == Mark::Dword ? "REG_DWORD" : "REG_SZ", "1"}));
    }
    const auto granted = testsupport::runProgram({CVACCOUNT_PATH, "grant", "nobody"});
    ASSERT_EQ(granted.exitCode, 0) << granted.output;
  }

  // The service's output file and text log, whole.
  std::string allOutput() const {
    std::string all =
        testsupport::readFile(root_.path() / "services" / "output" / "corvanenetworkservices.log");
    for (const char* name : {"cv_network_svc_2.log", "cv_network_svc_1.log"}) {
      const fs::path file = root_.path() / "corvane" / "logs" / name;
      if (fs::exists(file))
        all += "\n--- " + std::string(name) + ":\n" + testsupport::readFile(file);
    }
    return all;
  }

  // Their last 8,000 characters, for failure texts.
  std::string output() const {
    const std::string all = allOutput();
    return all.substr(all.size() > 8000 ? all.size() - 8000 : 0);
  }

  testsupport::TempRoot root_;
  const testsupport::ReachableCopy program_{CV_NETWORK_SVC_PATH};
  std::uint16_t port_ = 0;
  bool isManaged_ = false;
};

// A reader keeps a read transaction open while messages arrive: the relayed batches go in one
// record at a time until the write-ahead log reaches its bound, so one batch is refused part-way.
// What went in before the refusal is not written again, and what did not waits in the buffer
// files: once the reader lets go, every message is in the log exactly once.
TEST_F(NetworkServicesRelay, ABatchTheLogRefusesPartWayIsStoredOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a service under another account needs root";
  ASSERT_NO_FATAL_FAILURE(createServiceUnderNobody());
  // The smallest bound of the write-ahead log (16 MiB), reached after a few thousand records.
  ASSERT_NO_FATAL_FAILURE(
      cvreg({"set", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application", "MaxSize",
             "REG_DWORD", std::to_string(4 << 20)}));
  const auto started = cvsvc({"start", kService});
  ASSERT_EQ(started.exitCode, 0) << started.output << output();
  Socket tcp(SOCK_STREAM);
  ASSERT_TRUE(tcp.connect(port_)) << std::strerror(errno);
  tcp.send("<13>" + messageText(0) + "\n");
  ASSERT_TRUE(testsupport::waitFor([] { return storedCounts().size() == 1; }, 60s)) << output();

  auto reader = testsupport::holdLogSnapshot(
      brellix::paths::eventLogStoreFolder() / "Application.evtlog", root_.path() / "reading");
  ASSERT_TRUE(reader) << "the reader could not begin its transaction";
  // Bursts until the log refuses: then one batch was cut by the bound.
  const std::string refusing = "The event log takes no records now";
  int sent = 1;
  for (int burst = 0; burst < 40 && allOutput().find(refusing) == std::string::npos; ++burst) {
    std::string messages;
    for (int i = 0; i < 1000; ++i) messages += "<13>" + messageText(sent++) + "\n";
    tcp.send(messages);
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          return allOutput().find(refusing) != std::string::npos ||
                 static_cast<int>(storedCounts().size()) >= sent - 50;
        },
        120s))
        << storedCounts().size() << " of " << sent << " stored\n"
        << output();
  }
  ASSERT_NE(allOutput().find(refusing), std::string::npos)
      << "the log took " << sent << " messages under the reader\n"
      << output();
  reader.reset();

  ASSERT_TRUE(
      testsupport::waitFor([&] { return static_cast<int>(storedCounts().size()) == sent; }, 180s))
      << storedCounts().size() << " of " << sent << " stored\n"
      << output();
  const auto stopped = cvsvc({"stop", kService});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.output << output();
  std::vector<int> twice;
  for (const auto& [n, times] : storedCounts()) {
    if (times != 1) twice.push_back(n);
  }
  EXPECT_TRUE(twice.empty()) << twice.size() << " messages stored more than once, from "
                             << twice.front() << " to " << twice.back();
}

// A service under an account of its own that root did not mark, or marked with a value of
// another type, is refused its configuration (error 5): it runs, receives nothing and says that
// the mark is what it lacks and how root sets it, not that a configuration should be imported;
// query shows a mark that marks nothing.
TEST_F(NetworkServicesRelay, AServiceRefusedItsConfigurationNamesTheMark) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a service under another account needs root";
  struct Case {
    const char* name;
    Mark mark;
    std::string said;
  };
  const std::string setting =
      std::string("cvreg set '") + kServiceKey + "' ReadsProtectedKeys REG_DWORD 1";
  const Case cases[] = {
      {"no mark", Mark::None,
       "the service is not marked as one that reads the protected keys: mark it as root with " +
           setting + ", then start the service again"},
      {"a REG_SZ mark", Mark::Sz,
       std::string("its mark ReadsProtectedKeys in ") + kServiceKey +
           " is REG_SZ, which marks nothing: only REG_DWORD 1 does (as root: " + setting +
           "), then start the service again"},
  };
  bool isCreated = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!isCreated) {
      ASSERT_NO_FATAL_FAILURE(createServiceUnderNobody(c.mark));
      isCreated = true;
    } else {
      ASSERT_NO_FATAL_FAILURE(cvreg({"set", kServiceKey, "ReadsProtectedKeys", "REG_SZ", "1"}));
    }
    const auto started = cvsvc({"start", kService});
    ASSERT_EQ(started.exitCode, 0) << started.output << output();
    const std::string status =
        "Status (from the service): \"Running, but it receives nothing: its configuration key "
        "HKLM\\Software\\brellix\\Corvane cannot be read (";
    EXPECT_NE(started.output.find(status), std::string::npos) << started.output;
    EXPECT_NE(started.output.find("(code 5)); " + c.said), std::string::npos) << started.output;
    EXPECT_EQ(started.output.find("cvreg import"), std::string::npos) << started.output;
    const auto queried = cvsvc({"query", kService});
    EXPECT_NE(queried.output.find(c.said), std::string::npos) << queried.output;
    if (c.mark == Mark::Sz) {
      for (const auto& shown : {started.output, queried.output}) {
        EXPECT_NE(shown.find("Reads protected keys: no: its ReadsProtectedKeys is REG_SZ"),
                  std::string::npos)
            << shown;
      }
    }
    EXPECT_EQ(cvsvc({"stop", kService}).exitCode, 0) << output();
  }
}

// A service whose source is not registered to it keeps what it receives in its buffer files for
// the whole run: its status says so while it runs, not only its stop.
TEST_F(NetworkServicesRelay, AServiceWhoseRecordsWaitInBufferFilesSaysSoWhileItRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a service under another account needs root";
  ASSERT_NO_FATAL_FAILURE(createServiceUnderNobody(Mark::Dword, false));
  const auto started = cvsvc({"start", kService});
  ASSERT_EQ(started.exitCode, 0) << started.output << output();
  const std::string said =
      "Status (from the service): \"Running, but what it receives waits in the buffer files of " +
      (root_.path() / "corvane" / "temp").string() + ", as the event log refuses it: ";
  EXPECT_NE(started.output.find(said), std::string::npos) << started.output;
  EXPECT_NE(started.output.find("Corvane Network Services"), std::string::npos) << started.output;
  EXPECT_NE(cvsvc({"query", kService}).output.find(said), std::string::npos);
}

// A service under an account of its own whose log folder or temp folder root did not make runs
// without its text log, or with nowhere for its records to wait while the event log refuses
// them. cvsvc start and query say so with its status, and name the folder and the step of the
// documentation that makes it, not only its output file or text log.
TEST_F(NetworkServicesRelay, AServiceWithoutItsFoldersSaysWhatItLacksWithTheStep) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a service under another account needs root";
  struct Case {
    const char* leftOut;
    std::string said;  // after "Status (from the service): \"Running, but "
  };
  const std::string logs = (root_.path() / "corvane" / "logs").string();
  const std::string temp = (root_.path() / "corvane" / "temp").string();
  const Case cases[] = {
      {"corvane/logs", "it keeps no text log: cannot open " + logs},
      {"corvane/temp",
       "its records have nowhere to wait while the event log refuses them: create folder " + temp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leftOut);
    std::error_code ignored;
    fs::remove_all(root_.path() / "corvane", ignored);
    if (isManaged_) {
      ASSERT_EQ(cvsvc({"delete", kService}).exitCode, 0);
    }
    ASSERT_NO_FATAL_FAILURE(createServiceUnderNobody(Mark::Dword, true, c.leftOut));
    const auto started = cvsvc({"start", kService});
    ASSERT_EQ(started.exitCode, 0) << started.output << output();
    const std::string step =
        "root makes it the service account's, as the step for corvane's temp and logs of 'A "
        "service under an account of its own' in docs/services.md does: install -d -o 65534 -g "
        "65534 -m 0755 " +
        (root_.path() / c.leftOut).string() + ", then start the service again";
    for (const auto& shown : {started.output, cvsvc({"query", kService}).output}) {
      EXPECT_NE(shown.find("Status (from the service): \"Running, but " + c.said),
                std::string::npos)
          << shown;
      EXPECT_NE(shown.find(step), std::string::npos) << shown;
    }
    ASSERT_EQ(cvsvc({"stop", kService}).exitCode, 0) << output();
  }
}

}  // namespace
