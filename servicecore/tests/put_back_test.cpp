/*
 * Follows one refused event record from refusal to the log. A first KeptRecords writer sets it
 * aside, putBackRefusedRecords makes it waiting again, and a second writer of the same source
 * writes it. The event store, opened read-only, must then hold it once, and the kept-records
 * folder must hold no entry.
 */
#include "platform/services/put_back.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "platform/eventlog/event_store.h"
#include "platform/services/event_relay.h"
#include "servicecore/kept_records.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::logging {
namespace {

namespace el = platform::eventlog;
namespace fs = std::filesystem;

// A record the log refused for good is set aside by its writer under the name the put-back
// looks for; once put back, the next writer of its source writes it, once.
TEST(PutBack, ARecordSetAsideGoesInAtTheNextStartOnceItIsPutBack) {
  testsupport::TempRoot root;
  paths::resetCorvaneRoot();
  const fs::path store = root.path() / "eventlog";
  {
    // The scope destroys this writer before the put-back runs, so the later write is the second
    // writer's.
    KeptRecords refusing(store, "Application", "PutBackSource");
    KeptRecords::Report report;
    report.eventType = el::event_type::kInformation;
    report.eventId = 7;
    report.timeGenerated = 1'700'000'000;
    report.strings = {"set aside"};
    const auto refusal = platform::Status::error(platform::win32::kInvalidParameter, "refused");
    ASSERT_TRUE(refusing.setAside({report}, refusal, nullptr, nullptr));
    // A record set aside is not counted in what finish returns.
    EXPECT_EQ(refusing.finish(), 0u);
  }
  auto outcome = platform::services::putBackRefusedRecords(store, ::geteuid());
  ASSERT_TRUE(outcome) << outcome.status().toString();
  ASSERT_EQ(outcome->putBack.size(), 1u);
  EXPECT_TRUE(outcome->passedOver.empty());

  KeptRecords next(store, "Application", "PutBackSource");
  ASSERT_TRUE(testsupport::waitFor([&] { return next.writeWaiting(); }));
  EXPECT_EQ(next.finish(), 0u);
  auto log = el::EventStore::open(store, el::kApplicationLog, el::Access::kReadOnly);
  ASSERT_TRUE(log) << log.status().toString();
  auto records = (*log)->read({});
  ASSERT_TRUE(records) << records.status().toString();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().strings, std::vector<std::string>{"set aside"});
  // The folder itself has to remain, since this iterator throws on a missing directory; only its
  // entries must be gone.
  for (const auto& entry :
       fs::directory_iterator(platform::services::keptRecordsFolder(store, ::geteuid()))) {
    ADD_FAILURE() << "left: " << entry.path();
  }
  paths::resetCorvaneRoot();
}

}  // namespace
}  // namespace brellix::logging
