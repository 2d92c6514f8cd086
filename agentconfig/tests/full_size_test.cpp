/*
 * Loads generated configurations into CCorvaneRead, once at the expected table sizes and once
 * above them. The text is written to a file and imported through the ReaderTest fixture, after
 * which the reader fills its tables from the imported settings. The first test checks counts and
 * entries at the end of the tables, twice over; the second checks that surplus entries are dropped
 * with one warning per kind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agentconfig/corvane_read.h"
#include "agentconfig/tests/config_generator.h"
#include "agentconfig/tests/reader_fixture.h"

namespace {

using readertest::ReaderTest;

class GeneratedConfig : public ReaderTest {
 protected:
  // Returns void because the ASSERT macros need that. A failed ASSERT leaves just this function,
  // so the calling test carries on and fails later on its counts.
  void importConfig(const readertest::ConfigSize& size) {
    const std::string text = readertest::generateConfig(size);
    const std::filesystem::path file = root_.path() / "generated.reg";
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
    importFile(file);
  }
  // Counts the warnings that contain the given part, so the tests do not depend on the full
  // wording.
  static int countWarnings(const CCorvaneRead& r, const std::string& part) {
    return static_cast<int>(
        std::count_if(r.warnings().begin(), r.warnings().end(),
                      [&part](const std::string& w) { return w.find(part) != std::string::npos; }));
  }
};

TEST_F(GeneratedConfig, FullSizeLoadsCompletelyAndReloads) {
  importConfig(readertest::ConfigSize{});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto reader = load();
    EXPECT_EQ(reader->groupCount(), 384);
    EXPECT_EQ(reader->computerCount(), 11000);
    EXPECT_EQ(reader->targetCount(), 128);
    EXPECT_EQ(reader->healthPackageCount(), 96);
    EXPECT_EQ(reader->variableCount(), 32);
    EXPECT_EQ(reader->customEventLogs().size(), 30u);
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(reader->warnings().empty()) << reader->warnings().front();
    int members = 0;
    for (int g = 0; g < reader->groupCount(); ++g) members += reader->group(g).memberCount();
    EXPECT_EQ(members, 11000);
    // Hosts are numbered from 0, so host10999 is the last of 11000; finding it shows that the
    // table was filled to its end.
    const int last = reader->FindComputer("host10999");
    ASSERT_GE(last, 0);
    EXPECT_EQ(reader->computer(last)->notes.value_or(""), "rack 27\r\nrow Group0383");
    EXPECT_EQ(reader->GetPackagesWithObject(383, 0, kObjectPerfmon).size(), 1u);
    EXPECT_EQ(reader->healthPackage(95).settings->perfmon.counters.size(), 3u);
    EXPECT_EQ(reader->target(127)->keyName, "Target127");
    // The lookup goes by group and position in the group, while the expected value carries the
    // number stored at that position. The two agree only if membership and the computer's own
    // variable were both read correctly.
    EXPECT_EQ(reader->GetVariables(5, 4)["$VARBA"],
              "own" + std::to_string(reader->group(5).members[4]));
    // The reader is destroyed here and built again: nothing of the first may be left.
  }
}

TEST_F(GeneratedConfig, OverCapacityEntriesAreSkippedAndLoggedOnce) {
  // Each kind is set above the count expected below, for example 12000 computers against 11000, so
  // 1000 must be skipped with a single warning.
  readertest::ConfigSize size;
  size.groups = 400;
  size.computers = 12000;
  size.targets = 140;
  size.packages = 100;
  size.variables = 40;
  size.customEventLogs = 35;
  importConfig(size);
  std::vector<std::string> logged;
  auto reader = std::make_unique<CCorvaneRead>();
  // The sink is set before the first read step, so that it receives the warnings of all the steps;
  // the last check needs this.
  reader->setLogSink([&logged](const std::string& line) { logged.push_back(line); });
  reader->AllocateComputerTable(0);
  EXPECT_EQ(reader->ReadGlobalSettings(), 1);
  EXPECT_EQ(reader->ReadGroups(1), 1);
  EXPECT_EQ(reader->ReadTargets(), 1);
  EXPECT_EQ(reader->ReadHeartbeatOptions(), 1);
  EXPECT_EQ(reader->ReadHealthPackages(), 1);
  EXPECT_EQ(reader->ReadSnmpSettings(), 1);
  reader->ReadComputers();

  EXPECT_EQ(reader->groupCount(), 384);
  EXPECT_EQ(reader->computerCount(), 11000);
  EXPECT_EQ(reader->targetCount(), 128);
  EXPECT_EQ(reader->healthPackageCount(), 96);
  EXPECT_EQ(reader->variableCount(), 32);
  EXPECT_EQ(reader->customEventLogs().size(), 30u);
  EXPECT_EQ(countWarnings(*reader, "groups configured"), 1);
  EXPECT_EQ(countWarnings(*reader, "computers configured"), 1);
  EXPECT_EQ(countWarnings(*reader, "targets configured"), 1);
  EXPECT_EQ(countWarnings(*reader, "health packages configured"), 1);
  EXPECT_EQ(countWarnings(*reader, "custom event logs"), 1);
  // Compares text and order: each warning must reach the sink exactly once, in the order in which
  // it was stored.
  EXPECT_EQ(logged, reader->warnings());
}

}  // namespace
