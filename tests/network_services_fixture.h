#pragma once

// cv_network_svc on the demo configuration (its syslog port a free one, no message limit) in a
// machine root of the test's own, with what the buffer tests share: holding the event log as a
// reader of the logs' group may, sending numbered messages over TCP, writing a buffer file an
// earlier run could have left, and counting the messages in the buffer files and in the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/paths.h"
#include "networkservices/tests/loopback_socket.h"
#include "platform/checksum.h"
#include "platform/eventlog/event_store.h"
#include "tests/demo_configuration.h"
#include "testsupport/event_records.h"
#include "testsupport/file_text.h"
#include "testsupport/log_holder.h"
#include "testsupport/run_program.h"
#include "testsupport/service_process.h"
#include "testsupport/tcp_ports.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace network_services_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::uint32_t kListenerStarted = 112;
inline constexpr std::uint32_t kSyslogRecord = 500;
inline constexpr const char* kBufferPrefix = "cv_networkservices_backup_";

// Each message text is "held-<n>-end", so that no text is part of another.
inline std::string messageText(int n) { return "held-" + std::to_string(n) + "-end"; }

inline std::map<std::string, int> countTexts(const std::string& text) {
  std::map<std::string, int> counts;
  for (std::size_t at = text.find("held-"); at != std::string::npos;
       at = text.find("held-", at + 5)) {
    const std::size_t end = text.find("-end", at + 5);
    if (end == std::string::npos) break;
    const std::string_view digits(text.data() + at + 5, end - at - 5);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      ++counts[text.substr(at, end + 4 - at)];
    }
  }
  return counts;
}

// How often any of `needles` occurs in `text`.
inline long occurrences(const std::string& text, const std::vector<std::string>& needles) {
  long count = 0;
  for (const std::string& needle : needles) {
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
      ++count;
    }
  }
  return count;
}

inline int highest(const std::map<std::string, int>& counts) {
  int most = 0;
  for (const auto& [text, times] : counts) most = std::max(most, times);
  return most;
}

// The number in the first "<number> <words>" of `text` that ends with `words`, summed over all.
inline long countIn(const std::string& text, const std::string& words) {
  long total = 0;
  const std::regex pattern("(\\d+) " + words);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    total += std::stol((*it)[1]);
  }
  return total;
}

// The records a buffer's text log says were lost: in damaged files, and by notes whose files are
// gone ("... it said N were waiting: no backup file holds them ...").
inline long lossesSaid(const std::string& log) {
  long byNotes = 0;
  const std::regex said("it said ([0-9]+) were waiting: no backup file holds them");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), said); it != std::sregex_iterator();
       ++it) {
    byNotes += std::stol((*it)[1].str());
  }
  return countIn(log, "records in the damage could not be read") + byNotes;
}

// The layouts of a buffer file, written here from the format itself: the checked one (a head
// line with the file's salt and count, each record framed with its number, length, check and
// identity, and the head line again at the end) as the service writes it, under a name that
// carries the salt and with a progress note that gives the count (Named), or as the version
// before left it, under the receiver's name alone (Checked); and the older one without frames
// that earlier versions left.
enum class Layout { Named, Checked, Older };

inline std::string hexText(std::uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

inline std::string headLine(std::uint64_t salt, std::uint64_t count) {
  char counted[24];
  std::snprintf(counted, sizeof counted, "%020llu", static_cast<unsigned long long>(count));
  const std::string body = "cvbuffer 2 " + hexText(salt, 16) + ' ' + counted;
  return "<?" + body + ' ' + hexText(platform::crc32c(body), 8) + "?>\r\n";
}

// The frame line of `record` as record `sequence` with the identity of `identity` (32 hex digits)
// in a file with `salt`.
inline std::string frameLine(std::uint64_t salt, std::uint64_t sequence,
                             const std::string& identity, const std::string& record) {
  const std::string fields =
      std::to_string(sequence) + ' ' + std::to_string(record.size()) + ' ' + identity;
  char key[8];
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(salt >> (8 * i));
  const std::uint32_t check = platform::crc32c(
      record, platform::crc32c(fields, platform::crc32c(std::string_view(key, sizeof key))));
  return "<?r " + std::to_string(sequence) + ' ' + std::to_string(record.size()) + ' ' +
         hexText(check, 8) + ' ' + identity + "?>\r\n";
}

// A syslog record of a buffer file for `receiver`, in the tags of its element path: what the
// service writes for the message "held-<n>-end" (or `text`, escaped as the service escapes).
inline std::string syslogRecord(const std::string& receiver, const std::string& text) {
  return "<syslog>\r\n<message>\r\n  <timestamp>1700000000</timestamp>\r\n"
         "  <senderIP>127.0.0.1</senderIP>\r\n  <senderHostname>localhost</senderHostname>\r\n"
         "  <facility>user</facility>\r\n  <severity_num>5</severity_num>\r\n"
         "  <severity_str>notice</severity_str>\r\n  <messageText>" +
         text + "</messageText>\r\n  <uuid>" + receiver +
         "</uuid>\r\n</message>\r\n\r\n</syslog>\r\n";
}

// A progress note's page: its line with its check sum, padded to one page.
inline std::string notePage(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  char check[24];
  std::snprintf(check, sizeof check, " ~%016llx\n", static_cast<unsigned long long>(hash));
  std::string note = text + check;
  note.resize(4096, ' ');
  return note;
}

// The bytes of a buffer file of the checked layout with `salt`, as the service writes it: the
// (escaped) message texts `texts` for `receiver`, each record's identity `stem`'s number i.
inline std::string checkedFileBytes(const std::vector<std::string>& texts,
                                    const std::string& receiver, std::uint64_t salt,
                                    std::uint64_t stem) {
  std::string xml =
      "<?xml version=\"1.0\" ?>\r\n" + headLine(salt, texts.size()) + "<networkservices>\r\n";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string record = syslogRecord(receiver, texts[i]);
    xml += frameLine(salt, i, hexText(stem, 16) + hexText(i, 16), record) + record;
  }
  return xml + headLine(salt, texts.size()) + "</networkservices>\r\n";
}

// The progress note its writer leaves beside a file with `salt` given `count` records, none
// stored yet.
inline std::string givenNote(std::uint64_t salt, std::uint64_t count) {
  return notePage("corvane-buffer-progress 2 " + hexText(salt, 16) + " G " + std::to_string(count) +
                  " S");
}

// The salt a checked buffer file names in its head line (0 when it names none).
inline std::uint64_t saltOf(const std::string& content) {
  const std::string at = "<?cvbuffer 2 ";
  const std::size_t head = content.find(at);
  return head == std::string::npos ? 0
                                   : std::stoull(content.substr(head + at.size(), 16), nullptr, 16);
}

class NetworkServicesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    brellix::paths::resetCorvaneRoot();
    port_ = testsupport::freePort();
    ASSERT_NO_FATAL_FAILURE(configureRoot());
  }

  void TearDown() override { brellix::paths::resetCorvaneRoot(); }

  // The demo configuration and the log's size in the machine root; again after a test mounted a
  // file system of its own over the root.
  void configureRoot() {
    ASSERT_NO_FATAL_FAILURE(testsupport::importDemoConfiguration(port_, root_.path()));
    // Room for every record the tests send: the log drops none of them for its size.
    const auto sized = testsupport::runProgram(
        {CVREG_PATH, "set", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application",
         "MaxSize", "REG_DWORD", "536870912"});
    ASSERT_EQ(sized.exitCode, 0) << sized.output;
  }

  // Each run's console output goes to a file of its own, kept for the failure texts.
  std::unique_ptr<testsupport::ServiceProcess> start() {
    outputFile_ = root_.path() / ("service-" + std::to_string(++runs_) + ".out");
    return std::make_unique<testsupport::ServiceProcess>(CV_NETWORK_SVC_PATH, outputFile_);
  }

  // Starts the service and waits until both listeners have said so in the (free) log.
  std::unique_ptr<testsupport::ServiceProcess> startAndWait() {
    const std::size_t before = testsupport::readEvents({kListenerStarted}).size();
    auto service = start();
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return testsupport::readEvents({kListenerStarted}).size() >= before + 2; }, 60s))
        << output();
    return service;
  }

  // Waits until the service's TCP port takes connections (while the log is held its start
  // events cannot be written).
  bool waitUntilListening(testsupport::ServiceProcess& service) {
    return testsupport::waitFor(
               [&] {
                 if (!service.isRunning()) return true;
                 testsupport::LoopbackSocket probe(SOCK_STREAM);
                 return probe.connect(port_);
               },
               60s) &&
           service.isRunning();
  }

  // The number of the newest record of the log, 0 when it has none.
  static std::uint64_t newestRecord() {
    namespace el = platform::eventlog;
    auto store = el::EventStore::open(brellix::paths::eventLogStoreFolder(), el::kApplicationLog,
                                      el::Access::kReadOnly);
    if (!store) return 0;
    auto newest = (*store)->newestRecordNumber();
    return newest ? *newest : 0;
  }

  std::unique_ptr<testsupport::ChildProcess> holdLog() {
    auto holder = testsupport::holdLogWriteLock(
        brellix::paths::eventLogStoreFolder() / "Application.evtlog", root_.path() / "held");
    EXPECT_NE(holder, nullptr);
    return holder;
  }

  // Sends the messages from .. from + count - 1 over one connection; with `isWaitedFor`, until
  // the service has read them all (it closes its end once it has read the sender's).
  void send(int from, int count, bool isWaitedFor = false) {
    int refused = 0;
    sendUnlessRefused(from, count, isWaitedFor, refused);
    ASSERT_EQ(refused, 0) << std::strerror(refused);
  }

  // send, where a connection that fails, or is reset during the burst, sets `refused` to its
  // errno (what was sent before a reset may or may not have been read): for a service that may
  // have ended.
  void sendUnlessRefused(int from, int count, bool isWaitedFor, int& refused) {
    testsupport::LoopbackSocket connection(SOCK_STREAM, "127.0.0.1");
    refused = connection.connect(port_) ? 0 : errno;
    if (refused != 0) return;
    std::string burst;
    for (int i = from; i < from + count; ++i) burst += "<13>" + messageText(i) + "\n";
    std::size_t sent = 0;
    while (sent < burst.size()) {
      const ssize_t n =
          ::send(connection.fd(), burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && (errno == ECONNRESET || errno == EPIPE)) {
        refused = errno;
        return;
      }
      ASSERT_GT(n, 0) << std::strerror(errno);
      sent += static_cast<std::size_t>(n);
    }
    if (!isWaitedFor) return;
    ::shutdown(connection.fd(), SHUT_WR);
    ASSERT_TRUE(testsupport::waitFor([&] { return connection.isClosedByPeer(); }, 120s))
        << "the service has not read all " << count << " messages\n"
        << output();
  }

  // Writes a buffer file as an earlier run leaves it, for a receiver this run does not know, with
  // the messages first .. first + count - 1 (their records' arrival times in the past), in
  // `layout`; an older file ends with `olderTail`.
  static fs::path writeBufferFile(
      int first, int count, const std::string& receiver, Layout layout = Layout::Checked,
      const std::string& olderTail = "</syslog>\r\n</networkservices>\r\n") {
    std::vector<std::string> texts;
    for (int i = first; i < first + count; ++i) texts.push_back(messageText(i));
    return writeBufferFile(texts, receiver, layout, olderTail);
  }

  // The same with the (escaped) message texts `texts`.
  static fs::path writeBufferFile(
      const std::vector<std::string>& texts, const std::string& receiver,
      Layout layout = Layout::Checked,
      const std::string& olderTail = "</syslog>\r\n</networkservices>\r\n") {
    fs::create_directories(brellix::paths::productTempFolder());
    std::mt19937_64 random(std::random_device{}());
    const std::uint64_t salt = random() | 1;
    const fs::path file = brellix::paths::productTempFolder() /
                          (kBufferPrefix + receiver +
                           (layout == Layout::Named ? "-k" + hexText(salt, 16) : "") + ".xml");
    std::string xml;
    if (layout != Layout::Older) {
      const std::uint64_t stem = random() | 1;
      xml = checkedFileBytes(texts, receiver, salt, stem);
    } else {
      xml = "<?xml version=\"1.0\" ?>\r\n<networkservices>\r\n";
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string record = syslogRecord(receiver, texts[i]);
        // The last record's closing tag comes with the tail.
        xml += i + 1 < texts.size() ? record : record.substr(0, record.rfind("</syslog>"));
      }
      xml += olderTail;
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << xml;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    if (layout == Layout::Named) {
      // Its writer notes the count beside it after each batch.
      const fs::path note = file.string() + ".progress";
      std::ofstream(note, std::ios::binary | std::ios::trunc) << givenNote(salt, texts.size());
      fs::permissions(note, fs::perms::owner_read | fs::perms::owner_write);
    }
    return file;
  }

  // Every message text in the buffer files, with how often it is there.
  static std::map<std::string, int> buffered() {
    return textsOfTempFiles([](const std::string& name) {
      return name.starts_with(kBufferPrefix) && name.ends_with(".xml");
    });
  }

  // The message texts in the product's temp files whose names `isWanted` takes, with their counts.
  // A file the service renames while the folder is listed may be in no listing at all (readdir
  // promises nothing for an entry renamed meanwhile): the files are read again until the listings
  // before and after the reads agree.
  static std::map<std::string, int> textsOfTempFiles(
      const std::function<bool(const std::string&)>& isWanted) {
    const fs::path folder = brellix::paths::productTempFolder();
    const auto names = [&] {
      std::set<std::string> found;
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (isWanted(entry.path().filename().string())) found.insert(entry.path().filename());
      }
      return found;
    };
    std::string all;
    for (int look = 0; look < 100; ++look) {
      const std::set<std::string> before = names();
      all.clear();
      for (const std::string& name : before) all += testsupport::readFile(folder / name);
      if (names() == before) break;
    }
    return countTexts(all);
  }

  // The message texts of the syslog records stored, each with how often it is there; each must
  // be one of `written` (nothing forged or altered) and be there once.
  static std::map<std::string, int> expectStoredOnceAsWritten(
      const std::set<std::string>& written) {
    std::map<std::string, int> stored;
    for (const auto& record : testsupport::readEvents({kSyslogRecord})) {
      ++stored[record.strings.size() > 3 ? record.strings[3] : std::string()];
    }
    for (const auto& [text, times] : stored) {
      EXPECT_TRUE(written.contains(text)) << "stored, never written: " << text.substr(0, 200);
      EXPECT_EQ(times, 1) << text.substr(0, 200);
    }
    return stored;
  }

  static std::map<std::string, int> logged() {
    std::map<std::string, int> counts;
    for (const auto& record : testsupport::readEvents({kSyslogRecord})) {
      for (const auto& string : record.strings) {
        for (const auto& [text, times] : countTexts(string)) counts[text] += times;
      }
    }
    return counts;
  }

  std::string textLog() const {
    std::string all;
    for (const char* name : {"cv_network_svc_2.log", "cv_network_svc_1.log"}) {
      const fs::path file = root_.path() / "corvane" / "logs" / name;
      if (fs::exists(file)) all += testsupport::readFile(file);
    }
    return all;
  }

  std::string output() const {
    const std::string log = textLog();
    return (outputFile_.empty() ? std::string() : testsupport::readFile(outputFile_)) +
           "\n--- text log tail:\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }

  // Starts the service, holds the log and sends `count` messages, until the buffer files hold
  // them all.
  void receiveIntoBufferFiles(int count, std::unique_ptr<testsupport::ServiceProcess>& service,
                              std::unique_ptr<testsupport::ChildProcess>& holder) {
    service = startAndWait();
    holder = holdLog();
    ASSERT_NE(holder, nullptr);
    send(0, count);
    ASSERT_TRUE(
        testsupport::waitFor([&] { return static_cast<int>(buffered().size()) == count; }, 60s))
        << buffered().size() << " of " << count << " in the buffer files\n"
        << output();
  }

  // After the reader lets go: the service stores every message, each at most `mostTimes` in
  // all, stops with exit status 0 and leaves no buffer file.
  void expectEachStoredAfterTheHold(std::unique_ptr<testsupport::ChildProcess> holder, int count,
                                    int mostTimes) {
    holder.reset();
    auto service = start();
    ASSERT_TRUE(
        testsupport::waitFor([&] { return static_cast<int>(logged().size()) == count; }, 120s))
        << logged().size() << " of " << count << "\n"
        << output();
    EXPECT_EQ(service->stop(), 0) << output();
    const auto stored = logged();
    EXPECT_LE(highest(stored), mostTimes);
    EXPECT_TRUE(buffered().empty()) << buffered().size();
  }

  testsupport::TempRoot root_;
  int port_ = 0;
  fs::path outputFile_;
  int runs_ = 0;
};

}  // namespace network_services_test
