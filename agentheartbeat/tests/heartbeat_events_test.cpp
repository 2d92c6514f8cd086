/*
 * Checks that HeartbeatEvents reports a failing event store once and its recovery once, however
 * many writes meet the same state. The test blocks the store with a plain file, writes, removes
 * the file and writes again, then compares the stored records with the log text. The log is
 * installed through setHeartbeatLog before the first write and released before its file is read.
 */
#include "agentheartbeat/heartbeat_events.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "agentheartbeat/heartbeat_log.h"
#include "foundation/paths.h"
#include "servicecore/logging_file.h"
#include "testsupport/event_records.h"
#include "testsupport/file_text.h"
#include "testsupport/temp_dir.h"

namespace brellix::corvane::heartbeat {
namespace {

TEST(HeartbeatEvents, AStoreThatCannotBeOpenedIsLoggedOnceAndSoIsItsRecovery) {
  testsupport::TempRoot root;
  brellix::paths::resetCorvaneRoot();
  auto log = std::make_shared<brellix::logging::LoggingFile>();
  log->setFileOutput(true);
  log->setConsoleOutput(false);
  log->enableDefaultOutput();
  log->setMaximumLevel(5);
  log->setLogFile((root.path() / "logs" / "events").string());
  log->writer().start();
  setHeartbeatLog(log);

  HeartbeatEvents events;
  // A file where the store's folder belongs: every open fails, also for root.
  const std::filesystem::path store = brellix::paths::eventLogStoreFolder();
  { std::ofstream(store) << "not a folder"; }
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(events.write(kEventPingChange, kTypeError, {"host" + std::to_string(i)}));
  }
  std::filesystem::remove(store);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(events.write(kEventPingChange, kTypeError, {"back" + std::to_string(i)}));
  }
  // Only the two later writes are stored; the three that failed are not kept and written
  // afterwards.
  EXPECT_EQ(testsupport::readEvents({kEventPingChange}).size(), 2u);

  // Both references to the log are given up here, so that its output is complete before the file
  // is read.
  setHeartbeatLog(nullptr);
  log.reset();
  const std::string text = testsupport::readFile(root.path() / "logs" / "events_1.log");
  EXPECT_EQ(testsupport::countOf(text, "event 11000 was not written: "), 1u) << text;
  EXPECT_NE(text.find(store.string()), std::string::npos) << "the store's reason: " << text;
  EXPECT_EQ(testsupport::countOf(text, "event records are written again"), 1u) << text;
  brellix::paths::resetCorvaneRoot();
}

}  // namespace
}  // namespace brellix::corvane::heartbeat
