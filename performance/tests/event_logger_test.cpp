/*
 * Builds alert records, has an EventLogger write them to the event store under a temporary root,
 * and reads the stored events back to compare ID, insertion strings and chart data. Most tests go
 * through the fixture's write(), which derives the event ID from the record, logs the record and
 * returns the strings of the newest event with that ID. The ID mapping and the chart link are also
 * tested directly, without a store. The stored message texts are rendered with the strings of a
 * written event, so templates and string order are checked against each other.
 */
#include "performance/event_logger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "foundation/paths.h"
#include "performance/performance_counter_collection.h"
#include "servicecore/logging.h"
#include "testsupport/event_records.h"
#include "testsupport/temp_dir.h"

namespace brellix::corvane::performance {
namespace {

using system::performance::PerformanceDataUnion;

// Stores x as a double or, with isDouble false, as an unsigned 64-bit integer. The cast drops the
// fraction and has no defined result for x of -1 or less, so negative samples have to stay
// doubles.
PerformanceDataUnion number(double x, bool isDouble = true) {
  PerformanceDataUnion value;
  if (isDouble) {
    value.setDouble(x);
  } else {
    value.setUInt64(static_cast<std::uint64_t>(x));
  }
  return value;
}

// The instance name decides the shape of the record: an empty one gives a plain OID path and no
// top instances, a filled one a wildcard path, the instances flag and two top instances.
// Thresholds, minimum, average and maximum all differ (10, 90, 80.5, 92.25, 99), so two swapped
// insertion strings show up in a comparison.
PerformanceAlertData thresholdRecord(std::int32_t state, std::int16_t alertType,
                                     const std::wstring& instance) {
  PerformanceAlertData record;
  record.state = state;
  record.kind = PerformanceAlertData::kThreshold;
  record.instance = instance;
  record.identity.package = "Health";
  record.identity.name = "CPU";
  record.identity.path = instance.empty() ? "1.3.6.1.4.1.2021.11.9.0" : "Processor(*)\\Busy";
  record.identity.instanceFilter = "filter";
  record.identity.hasInstancesFlag = !instance.empty();
  record.alertSettings.alertType = alertType;
  record.alertSettings.highThreshold = number(90);
  record.alertSettings.lowThreshold = number(10);
  record.alertSettings.embedChart = false;
  record.alertSettings.severity = 1;
  record.isFloat = true;
  record.minimum = number(80.5);
  record.average = number(92.25);
  record.maximum = number(99);
  record.snmpComputer = "web01";
  record.monitoringInterval.setSeconds(60);
  if (!instance.empty()) {
    record.topInstances = {{L"a", number(99)}, {L"b", number(95.5)}};
  }
  return record;
}

class EventLoggerTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so the root is reset with root_ already in
  // place. The destructor body in turn runs while root_ still exists.
  EventLoggerTest() { paths::resetCorvaneRoot(); }
  ~EventLoggerTest() override { paths::resetCorvaneRoot(); }

  // Declared before logger_, so the temporary root is there before the logger is built and goes
  // away after it.
  testsupport::TempRoot root_;
  EventLogger logger_{"LOCALHOST", "http://reports"};

  // Logs the record and returns the strings of the last stored event with its ID. Taking the last
  // one lets a test write several records with the same ID and still see the newest.
  std::vector<std::string> write(const PerformanceAlertData& record) {
    const std::uint32_t id = EventLogger::getEventId(
        record.state, record.kind, record.identity.hasInstances(), record.alertSettings.alertType);
    EXPECT_TRUE(logger_.logAlert(id, record));
    auto events = testsupport::readEvents({id});
    EXPECT_FALSE(events.empty()) << id;
    // ASSERT macros need a function returning void, so the empty case is left by hand before
    // back() is called on an empty vector.
    if (events.empty()) return {};
    EXPECT_EQ(events.back().source, "Corvane");
    EXPECT_EQ(events.back().category, 15);
    return events.back().strings;
  }
};

// A raised threshold ID is a base per alert type, plus 1 with instances, plus 50 once cleared:
// type 2 cleared with instances is 12104 + 1 + 50 = 12155. Leaks ignore the alert type, as type 3
// still gives 12175. An unknown type (9) or kind (7) maps to 0.
TEST(EventLoggerIds, MapStateKindInstancesAndTypeToEventIds) {
  struct Case {
    std::int32_t state;
    std::int16_t kind;
    bool instances;
    std::int16_t type;
    std::uint32_t id;
  };
  const std::vector<Case> cases = {
      {1, 0, false, 0, 12100}, {1, 0, true, 0, 12101},  {1, 0, false, 1, 12102},
      {1, 0, true, 2, 12105},  {1, 0, false, 3, 12120}, {1, 0, true, 4, 12123},
      {2, 0, false, 0, 12150}, {2, 0, true, 2, 12155},  {2, 0, true, 4, 12173},
      {3, 0, true, 2, 12156},  {1, 1, false, 0, 12174}, {1, 1, true, 3, 12175},
      {2, 1, false, 0, 12176}, {2, 1, true, 0, 12177},  {1, 0, true, 9, 0},
      {1, 7, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(EventLogger::getEventId(c.state, c.kind, c.instances, c.type), c.id);
  }
}

// Whole vectors are compared, so the count and the order of the strings both matter. The order is
// not the same across layouts: a raised "above" alert has the link before the counter name, its
// cleared form has the name first.
TEST_F(EventLoggerTest, WritesInsertionStringsInEachLayoutsOrder) {
  const std::string link =
      "<a href=\"http://reports/corvane_performancecharts.asp?COMPUTER=web01&amp;COUNTER=CPU"
      "&amp;searchbutton=Display&amp;Y_AXIS_RANGE=dynamic&amp;DETAIL_LEVEL=average&amp;"
      "AnchorSize=2&amp;MAX_RECORDS=250&amp;TIMELIMIT=172800\">http://reports</a>";
  // The instance parameter belongs at the end of the URL, inside the href value. The first quote
  // followed by a closing angle bracket marks that place, since the opening quote is followed by
  // the URL.
  const std::string instanceLink =
      link.substr(0, link.find("\">")) + "&amp;INSTANCE=cpu0" + link.substr(link.find("\">"));
  const std::string path = "1.3.6.1.4.1.2021.11.9.0";
  const std::string ipath = "Processor(*)\\Busy";

  struct Case {
    const char* label;
    PerformanceAlertData record;
    std::vector<std::string> strings;
  };
  PerformanceAlertData gone = thresholdRecord(3, 2, L"cpu0");
  PerformanceAlertData leak = thresholdRecord(1, 0, L"cpu0");
  leak.kind = PerformanceAlertData::kLeak;
  leak.leakWindow = 48;
  leak.firstPeriodAverage = 100;
  leak.lastPeriodAverage = 150.5;
  leak.growthPerPeriod = 1.25;
  leak.risingPeriods = 40;
  leak.risingShare = 83.3333;
  // Copied after all leak figures are set, so the two records differ in their state alone. A field
  // set on leak further down would be missing here.
  PerformanceAlertData leakCleared = leak;
  leakCleared.state = 2;
  // A raised alert with an instance also carries the number of top instances and their list, one
  // CRLF-ended line each; the cleared layout leaves both out. The IDs in the labels are only trace
  // text, as write() works out the real one.
  const std::vector<Case> cases = {
      {"above, no instance (12104)",
       thresholdRecord(1, 2, L""),
       {path, "90", "92.25", link, "Health\\CPU", "80.5", "99", "filter", "web01"}},
      {"below with instance (12101)",
       thresholdRecord(1, 0, L"cpu0"),
       {ipath, "cpu0", "90", "92.25", instanceLink, "Health\\CPU", "80.5", "99", "2",
        "a (99)\r\nb (95.5)\r\n", "filter", "web01"}},
      {"above cleared with instance (12155)",
       thresholdRecord(2, 2, L"cpu0"),
       {ipath, "cpu0", "90", "92.25", "Health\\CPU", instanceLink, "80.5", "99", "filter",
        "web01"}},
      {"equal (12102)",
       thresholdRecord(1, 1, L""),
       {path, "90", link, "Health\\CPU", "filter", "web01"}},
      {"outside the range (12122)",
       thresholdRecord(1, 4, L""),
       {path, "10", "90", "92.25", link, "Health\\CPU", "80.5", "99", "filter", "web01"}},
      {"inside cleared (12170)",
       thresholdRecord(2, 3, L""),
       {path, "10", "90", "92.25", "Health\\CPU", "80.5", "99", link, "filter", "web01"}},
      {"gone (12156)", gone, {ipath, "cpu0", "Health\\CPU", "web01"}},
      {"leak with instance (12175)",
       leak,
       {"Health\\CPU", ipath, "48", "100", "150.5", "1.25", "40", "83.3333", "92.25", "80.5", "99",
        instanceLink, "cpu0", "filter"}},
      {"leak cleared with instance (12177)",
       leakCleared,
       {"Health\\CPU", ipath, "48", "40", "92.25", "80.5", "99", instanceLink, "filter", "cpu0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(write(c.record), c.strings);
  }
}

// A record the store refuses is not lost in silence: the writer a program hands in says it in
// that program's text log.
TEST_F(EventLoggerTest, ARefusedRecordIsSaidThroughTheWriterHandedIn) {
  // Declared ahead of the logger because the callback holds a reference to it: locals are
  // destroyed in reverse order, so the vector outlives the writer.
  std::vector<std::string> lines;
  auto writer = std::make_unique<logging::Logging>(L"Corvane", EventLogger::kCategory);
  // Has to be set before the writer is moved into the logger, after which this pointer is null.
  writer->setFailureLog([&](const std::string& line) { lines.push_back(line); });
  EventLogger logger("LOCALHOST", "http://reports", std::move(writer));
  // A file where the store's folder belongs: every open fails, also for root.
  { std::ofstream(paths::eventLogStoreFolder()) << "not a folder"; }
  const PerformanceAlertData record = thresholdRecord(PerformanceAlertData::kRaised, 0, L"");
  const std::uint32_t id = EventLogger::getEventId(
      record.state, record.kind, record.identity.hasInstances(), record.alertSettings.alertType);
  EXPECT_FALSE(logger.logAlert(id, record));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Unable to write to the event log"), std::string::npos) << lines[0];
}

TEST_F(EventLoggerTest, ShowsValuesAsTheyAre) {
  PerformanceAlertData record = thresholdRecord(1, 2, L"");
  record.alertSettings.highThreshold = number(0.4);
  record.average = number(41.6);
  EXPECT_EQ(write(record)[1], "0.4");

  // With isFloat off the values are shown as whole numbers: 2.5 becomes 3, 41.6 becomes 42 and
  // -3.2 becomes -3, while the integer 77 stays as it is. The indexes follow the 12104 layout,
  // with the threshold at 1, the average at 2, the minimum at 5 and the maximum at 6.
  record.isFloat = false;
  record.alertSettings.highThreshold = number(2.5);
  record.average = number(41.6);
  record.minimum = number(-3.2);
  record.maximum = number(77, false);
  const auto strings = write(record);
  EXPECT_EQ(strings[1], "3");
  EXPECT_EQ(strings[2], "42");
  EXPECT_EQ(strings[5], "-3");
  EXPECT_EQ(strings[6], "77");
}

TEST_F(EventLoggerTest, LinkKeepsNamesInsideIt) {
  const std::string link = logger_.buildChartLink("C\"PU", L"\"><script>x</script>", "");
  EXPECT_EQ(link.find("<script>"), std::string::npos) << link;
  // The opening tag up to and including its quote takes nine characters, so the search starts at
  // the first character of the URL. The next quote has to be the one closing the href; a raw quote
  // from the counter name would be found earlier.
  EXPECT_EQ(link.find("\"", 9), link.find("\">")) << link;
  // The empty computer argument falls back to the name the logger was built with.
  EXPECT_NE(link.find("COMPUTER=LOCALHOST"), std::string::npos);
  EXPECT_NE(link.find("COUNTER=C%22PU"), std::string::npos);
  EXPECT_NE(link.find("INSTANCE=%22%3E%3Cscript%3Ex%3C%2Fscript%3E"), std::string::npos);
  EXPECT_EQ(logger_.buildChartLink("CPU", L"", "h").find("INSTANCE"), std::string::npos);
}

TEST_F(EventLoggerTest, EmbedsAChartOnlyWithHistory) {
  PerformanceAlertData record = thresholdRecord(1, 2, L"");
  record.alertSettings.embedChart = true;
  write(record);
  EXPECT_TRUE(testsupport::readEvents({12104}).back().data.empty());

  for (int i = 0; i < 48; ++i) record.history.push_back(50 + i % 7);
  write(record);
  const auto data = testsupport::readEvents({12104}).back().data;
  // Guards the header reads below, which go up to byte 23.
  ASSERT_GT(data.size(), 24u);
  EXPECT_EQ(std::memcmp(data.data(), "\x89PNG", 4), 0);
  // IHDR: width and height, big-endian, at bytes 16 and 20.
  auto be32 = [&](std::size_t at) {
    // The most significant byte comes first: a width of 600 is stored as 0, 0, 2, 88, and 2 * 256
    // + 88 = 600.
    return (data[at] << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3];
  };
  EXPECT_EQ(be32(16), 600);
  EXPECT_EQ(be32(20), 310);
  EXPECT_LT(data.size(), 60u * 1024);
}

TEST_F(EventLoggerTest, ReadersRenderThePublishedTexts) {
  write(thresholdRecord(1, 0, L"cpu0"));
  namespace el = platform::eventlog;
  auto store = el::EventStore::open(paths::eventLogStoreFolder(), el::kApplicationLog,
                                    el::Access::kReadOnly);
  ASSERT_TRUE(store.isOk()) << store.status().message();
  const auto record = testsupport::readEvents({12101}).back();
  for (std::uint16_t language : {el::language::kEnglish, el::language::kGerman}) {
    auto text = (*store)->findMessage("Corvane", 12101, language);
    ASSERT_TRUE(text.isOk()) << text.status().message();
    // A lookup can succeed and still hold no text, so the status and the optional are checked
    // separately before the double dereference.
    ASSERT_TRUE(text->has_value());
    const std::string rendered = el::formatMessage(**text, record.strings);
    EXPECT_NE(rendered.find("Processor(*)\\Busy (cpu0)"), std::string::npos) << rendered;
    EXPECT_NE(rendered.find("web01"), std::string::npos) << rendered;
    // None of the strings of this record contains a percent sign, so one left in the output would
    // be a placeholder that was not filled.
    EXPECT_EQ(rendered.find('%'), std::string::npos) << rendered;
  }
}

TEST_F(EventLoggerTest, FlushWritesNothingForAnEmptyCollection) {
  PerformanceCounterCVCollection collection(0, nullptr, nullptr);
  logger_.flushAlerts(collection, 0);
  EXPECT_TRUE(testsupport::readEvents().empty());
}

}  // namespace
}  // namespace brellix::corvane::performance
