#include "platform/eventlog/event_source.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "platform/registry/registry.h"
#include "testsupport/temp_dir.h"

namespace platform::eventlog {
namespace {

TEST(EventSource, FindsTheLogThatHoldsTheSourceRegistration) {
  testsupport::TempDir dir;
  registry::Registry reg(dir.path());
  EXPECT_EQ(findSourceLog(reg, "Net Source"), "Application") << "no registrations at all";

  for (const char* path : {"Application\\Other Source", "Custom\\Net Source", "System"}) {
    auto key =
        reg.createKey(registry::Root::LocalMachine, std::string(kRegistrationKey) + "\\" + path);
    ASSERT_TRUE(key.isOk()) << key.status().toString();
  }
  struct Case {
    const char* source;
    const char* log;
  };
  const Case cases[] = {
      {"Net Source", "Custom"},
      {"NET SOURCE", "Custom"},
      {"Other Source", "Application"},
      {"Unregistered", "Application"},
      {"Custom\\Net Source", "Application"},  // not a source name
      {"", "Application"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(findSourceLog(reg, c.source), c.log);
  }
}

// A sink that keeps what it is given and refuses the record with id 13.
class RecordingSink : public EventSink {
 public:
  Result<std::uint64_t> append(const NewEvent& event) override {
    if (event.eventId == 13) return Status::error(win32::kAccessDenied, "refused");
    records.push_back(
        {event.source, event.computer, event.eventId, event.strings, event.timeGenerated});
    return records.size();
  }
  Result<std::uint64_t> appendBatch(std::span<const NewEvent> events) override {
    ++batches;
    std::uint64_t first = 0;
    for (const NewEvent& event : events) {
      auto number = append(event);
      if (!number) return number.status();
      if (first == 0) first = *number;
    }
    return first;
  }
  Status publishMessageTable(std::string_view source, const MessageTable& table) override {
    published.emplace_back(source, table);
    return Status::ok();
  }

  struct Record {
    std::string source, computer;
    std::uint32_t eventId;
    std::vector<std::string> strings;
    std::int64_t time;
  };
  std::vector<Record> records;
  int batches = 0;
  std::vector<std::pair<std::string, MessageTable>> published;
};

TEST(EventSource, WritesIntoTheSinkItsOwnerGives) {
  auto sink = std::make_shared<RecordingSink>();
  EXPECT_FALSE(EventSource::open(sink, kApplicationLog, "")) << "a source needs a name";
  auto source = EventSource::open(sink, kApplicationLog, "Sink Source");
  ASSERT_TRUE(source) << source.status().toString();
  EXPECT_EQ((*source)->logName(), kApplicationLog);

  const auto before = std::time(nullptr);
  auto first = (*source)->report(event_type::kWarning, 0, 7, {"one"}, {});
  ASSERT_TRUE(first) << first.status().toString();
  std::vector<EventSource::Report> batch(3);
  batch[0].eventId = 8;
  batch[1].eventId = 13;
  batch[2].eventId = 9;
  for (auto& report : batch) report.strings = {"in a batch"};
  auto refused = (*source)->reportBatch(batch);
  EXPECT_EQ(refused.status().code(), win32::kAccessDenied) << refused.status().toString();
  EXPECT_EQ(batch[1].strings, std::vector<std::string>{"in a batch"}) << "strings handed back";
  ASSERT_TRUE((*source)->publishMessageTable({{9, {{7, "text"}}}}));

  EXPECT_EQ(sink->batches, 1);
  ASSERT_EQ(sink->records.size(), 2u);  // the sink's own rule: those before the refusal
  for (const auto& record : sink->records) {
    SCOPED_TRACE(record.eventId);
    EXPECT_EQ(record.source, "Sink Source");
    EXPECT_FALSE(record.computer.empty());
    EXPECT_GE(record.time, before);
  }
  EXPECT_EQ(sink->records[1].eventId, 8u);
  ASSERT_EQ(sink->published.size(), 1u);
  EXPECT_EQ(sink->published[0].first, "Sink Source");
}

}  // namespace
}  // namespace platform::eventlog
