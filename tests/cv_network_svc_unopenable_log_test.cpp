// cv_network_svc whose event log cannot be opened (a damaged file, a folder of another account):
// what it received is kept in its buffer file at the stop, the stop ends promptly and says so in
// its exit status and text log, and the next start with a usable log stores it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/paths.h"
#include "networkservices/tests/loopback_socket.h"
#include "platform/services/event_relay.h"
#include "testsupport/child_process.h"
#include "testsupport/event_records.h"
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
using Socket = testsupport::LoopbackSocket;

void cvreg(std::vector<std::string> args) {
  args.insert(args.begin(), CVREG_PATH);
  const auto result = testsupport::runProgram(args);
  ASSERT_EQ(result.exitCode, 0) << result.output;
}

void setDword(const std::string& key, const std::string& name, int value) {
  cvreg(
      {"set", "HKLM\\Software\\brellix\\Corvane" + key, name, "REG_DWORD", std::to_string(value)});
}

std::string bufferFilesText() {
  std::string text;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(brellix::paths::productTempFolder(), error)) {
    if (entry.path().filename().string().rfind("cv_networkservices_backup_", 0) == 0) {
      text += testsupport::readFile(entry.path());
    }
  }
  return text;
}

// The files of kept event records, one after the other.
std::string keptRecordsText() {
  std::string text;
  std::error_code error;
  for (const auto& entry :
       fs::directory_iterator(platform::services::keptRecordsFolder(
                                  brellix::paths::eventLogStoreFolder(), ::geteuid()),
                              error)) {
    text += testsupport::readFile(entry.path());
  }
  return text;
}

// Holds the log's write lock from another process, as a reader of the log's group may, until
// it is destroyed.
std::unique_ptr<testsupport::ChildProcess> holdTheLog(const fs::path& root) {
  auto holder = testsupport::holdLogWriteLock(
      brellix::paths::eventLogStoreFolder() / "Application.evtlog", root / "held");
  EXPECT_TRUE(holder) << "the log's write lock could not be taken";
  return holder;
}

// The demo configuration with syslog over TCP and UDP on a free port, each reception a line of
// the text log.
void configureSyslog(std::uint16_t& port) {
  const std::string demo = std::string(CORVANE_SOURCE_DIR) + "/networkservices/demo/";
  ASSERT_NO_FATAL_FAILURE(cvreg({"import", demo + "cv_network_svc_demo.reg"}));
  port = static_cast<std::uint16_t>(testsupport::freePort());
  ASSERT_NO_FATAL_FAILURE(setDword("", "debuglevel_ns", 4));
  ASSERT_NO_FATAL_FAILURE(setDword("\\syslog", "daemon_tcp", 1));
  ASSERT_NO_FATAL_FAILURE(setDword("\\syslog", "port_udp", port));
  ASSERT_NO_FATAL_FAILURE(setDword("\\syslog", "port_tcp", port));
}

// Connects to the running service once its log exists, has another process hold the log
// (`holder`) and sends `count` messages "<prefix><i>", until the service's queue holds them all.
void receiveWhileHeld(const std::function<std::string()>& console, std::uint16_t port,
                      const fs::path& root, const std::string& prefix, int count,
                      std::unique_ptr<testsupport::ChildProcess>& holder) {
  std::unique_ptr<Socket> sender;
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        sender = std::make_unique<Socket>(SOCK_STREAM, "127.0.0.1");
        return sender->connect(port);
      },
      60s))
      << console();
  ASSERT_TRUE(testsupport::waitFor([] { return !testsupport::readEvents({112}).empty(); }, 60s))
      << console();
  holder = holdTheLog(root);
  ASSERT_TRUE(holder);
  for (int i = 0; i < count; ++i) sender->send("<13>" + prefix + std::to_string(i) + "\n");
  // The queue's cycle counts them, or the worker has written them to its buffer file.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        return console().find("We have " + std::to_string(count) + " items in SYSLOG queue") !=
                   std::string::npos ||
               testsupport::countOf(bufferFilesText(), prefix) == static_cast<std::size_t>(count);
      },
      60s))
      << console();
}

// How many of the texts "<prefix><i>" (i below count) the log holds at least once.
int storedOf(const std::string& prefix, int count) {
  std::vector<bool> isStored(static_cast<std::size_t>(count));
  for (const auto& record : testsupport::readEvents({500})) {
    for (const std::string& text : record.strings) {
      const auto at = text.find(prefix);
      if (at == std::string::npos) continue;
      const int i = std::atoi(text.c_str() + at + prefix.size());
      if (i >= 0 && i < count) isStored[static_cast<std::size_t>(i)] = true;
    }
  }
  return static_cast<int>(std::count(isStored.begin(), isStored.end(), true));
}

TEST(NetworkServicesUnopenableLog, ReceivedRecordsWaitInTheBufferFileForTheNextStart) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& store)> spoil;
    std::function<void(const fs::path& store)> mend;
  };
  const std::vector<Case> cases = {
      {"a damaged log file",
       [](const fs::path& store) {
         std::mt19937 random(48);
         std::string bytes(20000, '\0');
         for (char& c : bytes) c = static_cast<char>(random());
         std::ofstream(store / "Application.evtlog", std::ios::binary) << bytes;
       },
       [](const fs::path& store) { fs::remove(store / "Application.evtlog"); }},
      {"a folder of another account",
       [](const fs::path& store) { ASSERT_EQ(::chown(store.c_str(), 65534, 65534), 0); },
       [](const fs::path& store) { ASSERT_EQ(::chown(store.c_str(), 0, 0), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "a folder of another account" && ::geteuid() != 0) continue;
    testsupport::TempRoot root;
    brellix::paths::resetCorvaneRoot();
    const std::string demo = std::string(CORVANE_SOURCE_DIR) + "/networkservices/demo/";
    ASSERT_NO_FATAL_FAILURE(cvreg({"import", demo + "cv_network_svc_demo.reg"}));
    const auto port = static_cast<std::uint16_t>(testsupport::freePort());
    ASSERT_NO_FATAL_FAILURE(setDword("", "debuglevel_ns", 4));  // each reception is a line
    ASSERT_NO_FATAL_FAILURE(setDword("\\syslog", "daemon_tcp", 1));
    ASSERT_NO_FATAL_FAILURE(setDword("\\syslog", "port_udp", port));
    ASSERT_NO_FATAL_FAILURE(setDword("\\syslog", "port_tcp", port));
    const fs::path store = brellix::paths::eventLogStoreFolder();
    fs::create_directories(store);
    ASSERT_NO_FATAL_FAILURE(c.spoil(store));

    const fs::path output = root.path() / "service.out";
    const auto console = [&] { return testsupport::readFile(output); };
    {
      testsupport::ServiceProcess service(CV_NETWORK_SVC_PATH, output);
      std::unique_ptr<Socket> sender;
      ASSERT_TRUE(testsupport::waitFor(
          [&] {
            sender = std::make_unique<Socket>(SOCK_STREAM, "127.0.0.1");
            return sender->connect(port);
          },
          60s))
          << console();
      sender->send("<13>kept while the log is unusable\n");
      ASSERT_TRUE(testsupport::waitFor(
          [&] { return testsupport::countOf(console(), "TCP syslog ok") == 1; }, 60s))
          << console();
      // Records had to be buffered, and the service's own events, which the log did not take,
      // are counted as lost.
      EXPECT_EQ(service.stop(), 3) << console();
    }
    const std::string text = console();
    EXPECT_EQ(text.find("left behind"), std::string::npos) << text;
    EXPECT_NE(text.find("1 received records could not be written to the event log"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Stopped with 1 received records waiting in backup files"),
              std::string::npos)
        << text;
    EXPECT_EQ(testsupport::countOf(bufferFilesText(), "kept while the log is unusable"), 1u)
        << text;

    ASSERT_NO_FATAL_FAILURE(c.mend(store));
    {
      testsupport::ServiceProcess service(CV_NETWORK_SVC_PATH, output);
      ASSERT_TRUE(testsupport::waitFor(
          [] {
            for (const auto& record : testsupport::readEvents({500})) {
              for (const std::string& text : record.strings) {
                if (text.find("kept while the log is unusable") != std::string::npos) return true;
              }
            }
            return false;
          },
          60s))
          << console();
      ASSERT_TRUE(testsupport::waitFor([] { return bufferFilesText().empty(); }, 60s)) << console();
      EXPECT_EQ(service.stop(), 0) << console();
    }
    brellix::paths::resetCorvaneRoot();
  }
}

// A second process holds the log's write lock (a reader of the log's group may take it) while
// the service receives: nothing is lost or left to a buffer file once it lets go.
TEST(NetworkServicesUnopenableLog, ALogHeldByAnotherProcessLosesNothingOnceItIsLetGo) {
  constexpr int kCount = 50;
  testsupport::TempRoot root;
  brellix::paths::resetCorvaneRoot();
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(configureSyslog(port));
  const fs::path output = root.path() / "service.out";
  const auto console = [&] { return testsupport::readFile(output); };
  testsupport::ServiceProcess service(CV_NETWORK_SVC_PATH, output);
  std::unique_ptr<Socket> sender;
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        sender = std::make_unique<Socket>(SOCK_STREAM, "127.0.0.1");
        return sender->connect(port);
      },
      60s))
      << console();
  // The log exists (the listener's start is in it) before another process opens it.
  ASSERT_TRUE(testsupport::waitFor([] { return !testsupport::readEvents({112}).empty(); }, 60s))
      << console();

  auto holder = holdTheLog(root.path());
  for (int i = 0; i < kCount; ++i) sender->send("<13>while held " + std::to_string(i) + "\n");
  // The service has met the lock (at once, or after the store's busy time-out).
  ASSERT_TRUE(testsupport::waitFor(
      [&] { return console().find("Unable to write to the event log") != std::string::npos; }, 60s))
      << console();
  EXPECT_TRUE(testsupport::readEvents({500}).empty()) << "the lock is held";
  holder.reset();

  ASSERT_TRUE(
      testsupport::waitFor([] { return testsupport::readEvents({500}).size() == kCount; }, 120s))
      << testsupport::readEvents({500}).size() << " records\n"
      << console();
  EXPECT_EQ(service.stop(), 0) << console();
  EXPECT_TRUE(bufferFilesText().empty());
  brellix::paths::resetCorvaneRoot();
}

// Records buffered by one run are read back by the next while the log is still held, and that
// run is killed: the buffer file is removed only once its records are stored, so the run after
// stores every one of them.
TEST(NetworkServicesUnopenableLog, AKillDuringTheReadBackOfABufferFileLosesNothing) {
  constexpr int kCount = 300;
  const std::string prefix = "read back then killed ";
  testsupport::TempRoot root;
  brellix::paths::resetCorvaneRoot();
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(configureSyslog(port));
  std::unique_ptr<testsupport::ChildProcess> holder;
  {
    const fs::path output = root.path() / "first.out";
    const auto console = [&] { return testsupport::readFile(output); };
    testsupport::ServiceProcess service(CV_NETWORK_SVC_PATH, output);
    ASSERT_NO_FATAL_FAILURE(receiveWhileHeld(console, port, root.path(), prefix, kCount, holder));
    EXPECT_EQ(service.stop(), 2) << "records had to be buffered\n" << console();
  }
  ASSERT_EQ(testsupport::countOf(bufferFilesText(), prefix), static_cast<std::size_t>(kCount));
  {
    const fs::path output = root.path() / "second.out";
    const auto console = [&] { return testsupport::readFile(output); };
    testsupport::ServiceProcess service(CV_NETWORK_SVC_PATH, output);
    // The file's records are in the queue; the held log takes none of them.
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return console().find(" are handed on") != std::string::npos; }, 60s))
        << console();
    EXPECT_EQ(storedOf(prefix, kCount), 0);
    // The listeners' start events (112, UDP and TCP) wait in the process's journal of kept
    // records.
    ASSERT_TRUE(testsupport::waitFor([] {
      const std::string kept = keptRecordsText();
      return kept.find("UDP") != std::string::npos && kept.find("TCP") != std::string::npos;
    })) << console();
  }  // killed
  EXPECT_GE(testsupport::countOf(bufferFilesText(), prefix), static_cast<std::size_t>(kCount))
      << "the records read back are still on disk";
  holder.reset();
  {
    const fs::path output = root.path() / "third.out";
    const auto console = [&] { return testsupport::readFile(output); };
    testsupport::ServiceProcess service(CV_NETWORK_SVC_PATH, output);
    ASSERT_TRUE(testsupport::waitFor([&] { return storedOf(prefix, kCount) == kCount; }, 120s))
        << storedOf(prefix, kCount) << " of " << kCount << " stored\n"
        << console();
    ASSERT_TRUE(testsupport::waitFor([] { return bufferFilesText().empty(); }, 60s)) << console();
    ASSERT_TRUE(testsupport::waitFor([] { return keptRecordsText().empty(); }, 60s)) << console();
    EXPECT_EQ(service.stop(), 0) << console();
  }
  EXPECT_EQ(testsupport::readEvents({112}).size(), 6u) << "two of each run, the killed one's too";
  brellix::paths::resetCorvaneRoot();
}

// A stop while a reader holds the log, and goes on holding it 15 s after the stop request: the
// stop ends well inside the service manager's kill deadline with everything received in the
// buffer file and the stop event (115) in a file of kept records, and the next start stores all
// of it.
TEST(NetworkServicesUnopenableLog, AStopWithAHeldLogKeepsWhatItReceivedAndItsStopEvent) {
  constexpr int kCount = 500;
  // The service manager kills a service that has not stopped by then.
  constexpr auto kKillDeadline = 20s;
  const std::string prefix = "received before a held stop ";
  testsupport::TempRoot root;
  brellix::paths::resetCorvaneRoot();
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(configureSyslog(port));
  std::unique_ptr<testsupport::ChildProcess> holder;
  {
    const fs::path output = root.path() / "first.out";
    const auto console = [&] { return testsupport::readFile(output); };
    testsupport::ServiceProcess service(CV_NETWORK_SVC_PATH, output);
    ASSERT_NO_FATAL_FAILURE(receiveWhileHeld(console, port, root.path(), prefix, kCount, holder));
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(service.stop(kKillDeadline), 2) << "stopped in time, records buffered\n" << console();
    std::printf("stop with a held log: %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count());
    EXPECT_EQ(console().find("are lost"), std::string::npos) << console();
    EXPECT_TRUE(testsupport::readEvents({115}).empty()) << "the log is held";
    // The reader's hold is the scenario, not a wait for the service.
    std::this_thread::sleep_until(stopped + 15s);
  }
  holder.reset();
  {
    const fs::path output = root.path() / "second.out";
    const auto console = [&] { return testsupport::readFile(output); };
    testsupport::ServiceProcess service(CV_NETWORK_SVC_PATH, output);
    ASSERT_TRUE(testsupport::waitFor([] { return !testsupport::readEvents({115}).empty(); }, 60s))
        << "the first run's stop event\n"
        << console();
    ASSERT_TRUE(testsupport::waitFor([&] { return storedOf(prefix, kCount) == kCount; }, 120s))
        << storedOf(prefix, kCount) << " of " << kCount << " stored\n"
        << console();
    EXPECT_EQ(service.stop(), 0) << console();
  }
  EXPECT_EQ(testsupport::readEvents({115}).size(), 2u);
  brellix::paths::resetCorvaneRoot();
}

}  // namespace
