#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/paths.h"
#include "servicecore/file_based_xml_buffer.h"
#include "servicecore/network_services_timing.h"
#include "servicecore/queue_manager.h"
#include "servicecore/text_utilities.h"
#include "servicecore/thread_event_log.h"
#include "testsupport/buffer_files.h"
#include "testsupport/file_text.h"
#include "testsupport/net_namespace.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane {

// The road of received items that the event-log output does not take in time, shared by the
// syslog and trap tests: the test re-runs itself inside a network namespace whose hosts file
// names one sender with markup; there the output exists but takes nothing, so the queue moves
// its overdue items to the output's buffer file; once the output starts taking, the records it
// writes must equal those it would have written at once. Outside the namespace the fixture only
// runs the child (isOuterRun()).
class BufferRoad : public ::testing::Test {
 protected:
  // 127.0.0.2 has a name that no resolver answer may carry; 127.0.0.3 an ordinary one.
  static constexpr const char* kHosts =
      "127.0.0.1 localhost\n"
      "127.0.0.2 evil<b>&amp;\"name'\n"
      "127.0.0.3 good-name.example\n";

  void SetUp() override {
    if (!testsupport::isNamespaceChild()) {
      isOuterRun_ = true;
      if (auto why = testsupport::namespaceSupport(); !why.empty()) GTEST_SKIP() << why;
      const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
      testsupport::NetNamespace ns;
      ns.useOwnHostsFile(kHosts);
      auto child = ns.runSelf(std::string(test->test_suite_name()) + "." + test->name());
      EXPECT_EQ(child.exitCode, 0) << child.output;
      return;
    }
    root_.emplace();
    paths::resetCorvaneRoot();
    timing::setTimeDivisor(300);  // items are overdue after one second
    queue_ = std::make_shared<QueueManager>();
    queue_->buffer().setBackupFolder(QString::fromStdString(paths::productTempFolder().string()));
    queue_->buffer().setBaseName("cv_networkservices_backup");
    ASSERT_TRUE(queue_->buffer().verifyBackupDirectory());
    // The output exists but takes nothing yet: its overdue items wait in its file.
    queue_->buffer().enterReceiver(output_, 0);
  }

  void TearDown() override {
    if (!queue_) return;
    queue_->shutdown();
    timing::setTimeDivisor(0);
    paths::resetCorvaneRoot();
  }

  // True outside the namespace, where the child has run the test already.
  bool isOuterRun() const { return isOuterRun_; }

  // The output's buffer files (their names carry their salts).
  std::vector<std::filesystem::path> bufferFiles() const {
    return testsupport::bufferFilesOf(paths::productTempFolder(),
                                      toUtf8String(uuidToQString(output_)));
  }

  // Waits until the output's buffer file holds `count` items opened by `itemTag`, checks that
  // it is well-formed XML and returns its text in `xml`.
  ::testing::AssertionResult bufferFileHolds(std::string_view itemTag, std::size_t count,
                                             std::string& xml) const {
    using namespace std::chrono_literals;
    const std::string receiver = toUtf8String(uuidToQString(output_));
    const bool isFilled = testsupport::waitFor(
        [&] {
          const auto files = bufferFiles();
          return files.size() == 1 && testsupport::countOf(testsupport::readFile(files.front()),
                                                           std::string(itemTag)) == count;
        },
        60s);
    if (!isFilled) {
      return ::testing::AssertionFailure()
             << "no " << count << " items " << itemTag << " in one buffer file: "
             << testsupport::bufferContentOf(paths::productTempFolder(), receiver);
    }
    const std::filesystem::path file = bufferFiles().front();
    xml = testsupport::readFile(file);
    auto lint = testsupport::runProgram({"/usr/bin/xmllint", "--noout", file.string()});
    if (lint.exitCode != 0) {
      return ::testing::AssertionFailure() << lint.output << "\n" << xml;
    }
    return ::testing::AssertionSuccess();
  }

  // The output starts taking: the queue hands the buffered items back to it through a `Logic`
  // writing to the event log. Expects the records `written` reads to equal `expected`, and the
  // buffer file to go.
  template <typename Item, typename Logic, typename Settings, typename Records, typename Written>
  void expectOutputTakesThemBack(Written written, const Records& expected) {
    using namespace std::chrono_literals;
    Logic logic;
    Settings settings;
    settings.enabled = true;
    settings.receiverId = output_;
    settings.filter.mode = 2;
    logic.setEventLogSettings(settings);
    ThreadEventLog<Item> worker(
        queue_, output_, [&](const Item& item) { return logic.processEventLog(item); }, nullptr,
        "worker");
    worker.start();
    ASSERT_TRUE(testsupport::waitFor([&] { return written().size() >= expected.size(); }, 120s))
        << written().size() << " of " << expected.size();
    EXPECT_EQ(written(), expected);
    EXPECT_TRUE(testsupport::waitFor([&] { return bufferFiles().empty(); }, 60s));
    worker.stop();
  }

  std::shared_ptr<QueueManager> queue_;
  const ReceiverId output_ = newUuid();

 private:
  bool isOuterRun_ = false;
  std::optional<testsupport::TempRoot> root_;
};

}  // namespace brellix::corvane
