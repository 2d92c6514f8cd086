#include "platform/services/relay_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/eventlog/event_source.h"
#include "testsupport/log_holder.h"
#include "testsupport/temp_dir.h"

namespace platform::services {
namespace {

eventlog::NewEvent eventOf(const std::string& source, const std::string& text) {
  eventlog::NewEvent event;
  event.source = source;
  event.eventId = 1;
  event.eventType = eventlog::event_type::kInformation;
  event.strings = {text};
  return event;
}

// Owners fill their shares of the relay one after the other while a reader holds the log, so
// that every record stays in hand: each takes some, and an owner that comes after them all still
// finds room, as the shares promise.
TEST(RelayWriter, ANewcomerFindsRoomAfterEveryOwnerFilledItsShare) {
  for (const int owners : {3, 4}) {
    SCOPED_TRACE(std::to_string(owners) + " owners");
    testsupport::TempDir root("corvane-relay-shares");
    const auto storeDir = root.path() / "eventlog";
    auto source = eventlog::EventSource::open(storeDir, eventlog::kApplicationLog, "Root Writer");
    ASSERT_TRUE(source) << source.status().toString();
    ASSERT_TRUE((*source)->report(eventlog::event_type::kInformation, 0, 1, {"first"}, {}));
    auto writer = RelayWriter::start(storeDir, [](FixedText, const std::string&) {});
    ASSERT_TRUE(writer) << writer.status().toString();
    auto holder =
        testsupport::holdLogWriteLock(storeDir / "Application.evtlog", root.path() / "held");
    ASSERT_TRUE(holder) << "the log's write lock could not be taken";

    std::uint64_t ticket = 0;
    // Submits records of `owner` until the relay refuses one; how many it took.
    auto fill = [&](const std::string& owner) {
      std::size_t taken = 0;
      for (;;) {
        auto job = RelayWriter::jobFor(
            wire::eventRequest(eventlog::kApplicationLog, eventOf("Source", owner)), ++ticket,
            owner, nullptr, 0);
        EXPECT_TRUE(job) << job.status().toString();
        if (!job) return taken;
        Status submitted = (*writer)->submit(std::move(job).value());
        if (!submitted) {
          EXPECT_EQ(submitted.code(), win32::kBusy) << submitted.toString();
          return taken;
        }
        ++taken;
      }
    };
    std::size_t held = 0;
    for (int owner = 0; owner < owners; ++owner) {
      const std::size_t taken = fill("service " + std::to_string(owner));
      EXPECT_GT(taken, 0u) << "owner " << owner << " found no room";
      held += taken;
    }
    EXPECT_LT(held, RelayWriter::kMaxQueuedJobs) << "the owners took all of the relay";
    auto newcomer = RelayWriter::jobFor(
        wire::eventRequest(eventlog::kApplicationLog, eventOf("Source", "newcomer")), ++ticket,
        "service newcomer", nullptr, 0);
    ASSERT_TRUE(newcomer) << newcomer.status().toString();
    const Status submitted = (*writer)->submit(std::move(newcomer).value());
    EXPECT_TRUE(submitted) << submitted.toString();
    holder.reset();
    (void)(*writer)->takeAnswers();
    (void)(*writer)->finish(std::chrono::milliseconds(0));
  }
}

}  // namespace
}  // namespace platform::services
