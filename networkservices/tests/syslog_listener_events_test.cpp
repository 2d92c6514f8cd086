/*
 * Runs reportListenerResult over a table of listener outcomes and reads the event store back after
 * each one to compare the newest record. The cases share one writer and one store under a
 * temporary root, so records add up and the order of the table matters. The -1 case has to come
 * first, because it expects that no store can be opened yet. The result picks the event: 0 gives
 * 112 when the listener is enabled and 114 when it is not, and EADDRINUSE gives 111 with the error
 * number among its strings.
 */
#include "networkservices/syslog_listener_events.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "platform/eventlog/event_store.h"
#include "servicecore/logging.h"
#include "servicecore/network_services_constants.h"
#include "testsupport/temp_dir.h"

namespace brellix::corvane::syslog {
namespace {

namespace el = platform::eventlog;

TEST(SyslogListenerEvents, WritesTheEventEachResultCallsFor) {
  testsupport::TempRoot root;
  paths::resetCorvaneRoot();
  logging::Logging writer(L"Corvane Network Services");

  struct Case {
    std::string protocol;
    bool isEnabled;
    int result;
    std::uint32_t eventId;  // 0: no record
    std::uint16_t type;
    std::vector<std::string> strings;
  };
  const std::vector<Case> cases = {
      {"UDP", true, -1, 0, 0, {}},
      {"UDP", true, 0, 112, el::event_type::kInformation, {"UDP", "Syslog", "5514"}},
      {"TCP", false, 0, 114, el::event_type::kInformation, {"TCP", "Syslog", "5514"}},
      {"TCP",
       true,
       EADDRINUSE,
       111,
       el::event_type::kError,
       {"TCP", "5514", std::to_string(EADDRINUSE), constants::kPortBindFailureText, "Syslog"}},
  };
  std::size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + " " + std::to_string(c.result));
    ASSERT_TRUE(reportListenerResult(writer, 1, c.protocol, 5514, c.isEnabled, c.result));
    auto store = el::EventStore::open(paths::eventLogStoreFolder(), el::kApplicationLog,
                                      el::Access::kReadOnly);
    if (c.eventId == 0) {
      EXPECT_FALSE(store.isOk());
      continue;
    }
    ASSERT_TRUE(store.isOk()) << store.status().toString();
    auto records = (*store)->read({});
    ASSERT_TRUE(records.isOk());
    // The count goes 1, 2, 3 over the cases that write, so back() is this case's record.
    ASSERT_EQ(records->size(), ++expected);
    const el::EventRecord& r = records->back();
    EXPECT_EQ(r.eventId, c.eventId);
    EXPECT_EQ(r.eventType, c.type);
    EXPECT_EQ(r.category, 1);
    EXPECT_EQ(r.source, "Corvane Network Services");
    EXPECT_EQ(r.strings, c.strings);
  }
}

}  // namespace
}  // namespace brellix::corvane::syslog
