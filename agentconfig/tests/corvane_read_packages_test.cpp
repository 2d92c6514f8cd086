/*
 * Imports registry configurations, loads them through CCorvaneRead and compares the package object
 * blocks it fills with the expected numbers and texts. The PackageObjects tests share a fixture
 * that imports and loads the small configuration anew for each test; they set a package with
 * values against one with empty keys and, for two objects, against one with no key at all. The
 * last two tests build their own state on ReaderTest: one keeps the database target, the other
 * writes a configuration with oversized counts and empty lists. Most numbers go through
 * expectFields, which labels each mismatch with its registry value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "agentconfig/corvane_read.h"
#include "agentconfig/tests/reader_fixture.h"
#include "foundation/unix_time.h"

namespace {

using readertest::ReaderTest;

// One value of an object block: the registry value it comes from, what the reader stored and
// what it should have stored.
struct Field {
  // Used only as a label in failure messages. Derived results have no registry value of their own
  // and carry a description instead, such as "repeat seconds".
  const char* value;
  // Sixty-four bits wide so that flags, 16-bit and 32-bit fields and list sizes fit the same
  // table.
  std::int64_t actual;
  std::int64_t expected;
};

// Compares a block field by field. EXPECT_EQ does not stop at a mismatch, so one run reports each
// wrong field, and the trace adds the block and value name, for example "set service_type",
// because the failing line is the same for the whole table.
void expectFields(const std::string& block, const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    SCOPED_TRACE(block + " " + f.value);
    EXPECT_EQ(f.actual, f.expected);
  }
}

// The small configuration: package "Base" sets every value of its SERVICE, 3RDPARTY, EVENTLOG,
// FILEMON, NTP and TASKS objects, package "All" holds those objects without a value, package
// "Web" has none of them.
class PackageObjects : public ReaderTest {
 protected:
  // The import must come before load(), which reads what was imported. The count is asserted here
  // because settings() indexes packages 0 to 2 without a check; a fatal failure in SetUp keeps the
  // test body from running.
  void SetUp() override {
    importFile(readertest::dataFile("small_config.reg"));
    // The clock is read on both sides of the load, so a time stamped during it must lie between
    // the two values.
    loadStarted_ = brellix::secondsSince1970();
    reader_ = load();
    loadEnded_ = brellix::secondsSince1970();
    ASSERT_EQ(reader_->healthPackageCount(), 3);
  }
  // The reference points into data reached through reader_, so it is good only while the fixture
  // keeps that reader.
  const HealthPackageSettings& settings(int position) const {
    return *reader_->healthPackage(position).settings;
  }
  // The reader lists the packages as Base, Web and All, so the positions are 0, 1 and 2. Adding a
  // package to the configuration file can shift them and also breaks the count asserted in SetUp.
  const HealthPackageSettings& base() const { return settings(0); }
  const HealthPackageSettings& web() const { return settings(1); }
  const HealthPackageSettings& all() const { return settings(2); }

  std::int64_t loadStarted_ = 0;
  std::int64_t loadEnded_ = 0;
  // Owns the reader for the length of one test; the blocks the tests refer to go with it.
  std::unique_ptr<CCorvaneRead> reader_;
};

// Checks the service block in three states: values set, key present but empty, and no key. The set
// case uses values that differ from the defaults where it can, so a value that was not read shows
// up. The repeat interval is 5 with scale 1, minutes, which must give 5 x 60 = 300 seconds.
TEST_F(PackageObjects, ServiceValuesAndDefaults) {
  const ServiceBlock& set = base().service;
  // No database target is left when the heartbeat monitor reads packages, so "service_odbc"
  // and "service_target" are not read; "service_monitor_scm" 2 is not a set flag.
  expectFields("set", {{"service_type", set.type, 0},
                       {"service_monitor_interval", set.monitorInterval, 5},
                       {"service_monitor_scale", set.monitorScale, 1},
                       {"service_monitor_start", set.monitorStart, 3},
                       {"service_checkallonstartup", set.checkAllOnStartup, 1},
                       {"service_monitor_dynamic", set.monitorDynamic, 1},
                       {"service_monitor_status", set.monitorStatus, 1},
                       {"service_monitor_scm", set.monitorScm, 0},
                       {"service_monitor_drivers", set.monitorDrivers, 1},
                       {"service_log_status_change", set.logStatusChange, 4},
                       {"service_log_scm_change", set.logScmChange, 6},
                       {"service_stopped_repeat_alerts", set.stoppedRepeatAlerts, 0},
                       {"service_repeat_alerts_interval", set.repeatAlertsInterval, 5},
                       {"service_repeat_alerts_interval_scale", set.repeatAlertsScale, 1},
                       {"repeat seconds", set.repeatAlertsSeconds, 300},
                       {"service_odbc", set.targetFlag, 0},
                       {"service_target", set.target, 0},
                       {"service_log_status_control", set.logStatusControl, 7}});
  // Three names expected, two stored: the list ends at the empty string.
  EXPECT_EQ(set.services, (std::vector<std::string>{"Spooler", "W32Time"}));
  // Entry 1 is missing and left out; entry 2 has no "##" and stays empty.
  ASSERT_EQ(set.numberedEntries.size(), 2u);
  // The size is asserted first because these lines index the list. Leaving out entry 1 closes the
  // gap, so index 1 here holds entry 2 of the registry.
  EXPECT_EQ(set.numberedEntries[0].name, "Spooler");
  EXPECT_EQ(set.numberedEntries[0].number, 2);
  EXPECT_EQ(set.numberedEntries[1].name, "");
  EXPECT_EQ(set.numberedEntries[1].number, 0);
  EXPECT_TRUE(base().hasObject(kObjectService));

  // An empty key and a missing key must give the same service block, so one table serves both. The
  // tuples hold pointers to the blocks, which avoids copying them. The expected type is 1 in both
  // cases, while the Base package sets 0; the type is thus the one field here whose default is not
  // 0.
  for (const auto& [name, block, type] :
       {std::tuple{"empty key", &all().service, 1}, std::tuple{"no key", &web().service, 1}}) {
    // The list sizes are cast because an unsigned size_t in a braced initialiser of a signed
    // 64-bit field would be a narrowing conversion, which does not compile.
    expectFields(
        name, {{"service_type", block->type, type},
               {"service_monitor_interval", block->monitorInterval, 0},
               {"service_monitor_scale", block->monitorScale, 0},
               {"service_monitor_start", block->monitorStart, 0},
               {"service_checkallonstartup", block->checkAllOnStartup, 0},
               {"service_monitor_dynamic", block->monitorDynamic, 0},
               {"service_monitor_status", block->monitorStatus, 0},
               {"service_monitor_scm", block->monitorScm, 0},
               {"service_monitor_drivers", block->monitorDrivers, 0},
               {"service_log_status_change", block->logStatusChange, 0},
               {"service_log_scm_change", block->logScmChange, 0},
               {"service_stopped_repeat_alerts", block->stoppedRepeatAlerts, 0},
               {"service_repeat_alerts_interval", block->repeatAlertsInterval, 0},
               {"service_repeat_alerts_interval_scale", block->repeatAlertsScale, 0},
               {"repeat seconds", block->repeatAlertsSeconds, 0},
               {"service_odbc", block->targetFlag, 0},
               {"service_target", block->target, 0},
               {"service_services", static_cast<std::int64_t>(block->services.size()), 0},
               {"service_services_sc", static_cast<std::int64_t>(block->numberedEntries.size()), 0},
               {"service_log_status_control", block->logStatusControl, 0}});
  }
}

// Checks the program schedules of one daily, one recurring and one entry without a command, then
// the defaults of the block.
TEST_F(PackageObjects, ExternalProgramValuesAndDefaults) {
  // Both log flags are expected to be 0 here because an empty key gives 1; a 0 therefore shows
  // that the stored value was read and did not fall back to the default.
  const ExternalProgramBlock& set = base().externalProgram;
  expectFields("set", {{"3rdparty_log_ok", set.logOk, 0}, {"3rdparty_log_error", set.logError, 0}});
  // Fatal on purpose: the references below index the three schedules.
  ASSERT_EQ(set.schedules.size(), 3u);
  const auto& daily = set.schedules[0];
  const auto& recurring = set.schedules[1];
  const auto& noCommand = set.schedules[2];
  EXPECT_EQ(daily.executable, "check.sh --all");
  EXPECT_EQ(recurring.executable, "poll.sh");
  EXPECT_EQ(noCommand.executable, "");  // only a missing first executable empties the table
  // A daily schedule reads its time and not its recurrence, a recurring one the opposite;
  // "7:30" is not five characters and gives no time.
  expectFields("daily", {{"kind", daily.kind, 0},
                         {"_timeout", daily.timeout, 30},
                         {"_isolation", daily.isolation, 2},
                         {"_terminate_children", daily.terminateChildren, 1},
                         {"_days_week", daily.daysWeek, 5},
                         {"_days_calendar", daily.daysCalendar, 0},
                         {"_time hour", daily.hour, 7},
                         {"_time minute", daily.minute, 45},
                         {"_recur_interval", daily.recurInterval, 0},
                         {"recur seconds", daily.recurSeconds, 0}});
  // Two units of scale 2, hours, give 2 x 3600 = 7200 seconds. The restriction runs from 8:15 to
  // 17:30 and is held as four separate numbers. The hour stays 0 because this kind does not read
  // its time.
  expectFields("recurring", {{"kind", recurring.kind, 1},
                             {"_timeout", recurring.timeout, 10},
                             {"_isolation", recurring.isolation, 0},
                             {"_terminate_children", recurring.terminateChildren, 0},
                             {"_time hour", recurring.hour, 0},
                             {"_recur_interval", recurring.recurInterval, 2},
                             {"_recur_interval_scale", recurring.recurScale, 2},
                             {"recur seconds", recurring.recurSeconds, 7200},
                             {"_recur_restrict", recurring.restrict, 1},
                             {"_recur_start_hour", recurring.startHour, 8},
                             {"_recur_start_min", recurring.startMinute, 15},
                             {"_recur_end_hour", recurring.endHour, 17},
                             {"_recur_end_min", recurring.endMinute, 30}});
  // The rejected time leaves hour and minute at 0, while the calendar days of the same schedule
  // are still read as 4. A bad time does not discard the entry.
  expectFields("short time", {{"kind", noCommand.kind, 0},
                              {"_days_calendar", noCommand.daysCalendar, 4},
                              {"_time hour", noCommand.hour, 0},
                              {"_time minute", noCommand.minute, 0}});
  // The reader stamps a new schedule with the time of loading instead of 0. Both bounds are
  // inclusive, since a quick load can start and end within the same second.
  for (const auto& s : set.schedules) {
    EXPECT_GE(s.lastRun, loadStarted_);
    EXPECT_LE(s.lastRun, loadEnded_);
  }
  EXPECT_TRUE(base().hasObject(kObjectExternalProgram));

  // Here an empty key and a missing key differ: with the key present the log flags default to 1,
  // and without it they stay 0. Code that merges the two cases would break one of these tables.
  const ExternalProgramBlock& empty = all().externalProgram;
  const ExternalProgramBlock& none = web().externalProgram;
  expectFields("empty key", {{"3rdparty_log_ok", empty.logOk, 1},
                             {"3rdparty_log_error", empty.logError, 1},
                             {"3rdparty_schedules_count",
                              static_cast<std::int64_t>(empty.schedules.size()), 0}});
  expectFields("no key",
               {{"3rdparty_log_ok", none.logOk, 0},
                {"3rdparty_log_error", none.logError, 0},
                {"3rdparty_schedules_count", static_cast<std::int64_t>(none.schedules.size()), 0}});
}

// Checks a fully filled dump schedule next to one that holds little more than a log name, then the
// defaults for an empty key.
TEST_F(PackageObjects, EventLogValuesAndDefaults) {
  const EventLogBlock& set = base().eventLog;
  expectFields("set", {{"eventlog_fulldetect", set.fullDetect, 1},
                       {"eventlog_fulldetect_interval", set.fullDetectInterval, 3},
                       {"eventlog_fulldetect_scale", set.fullDetectScale, 1},
                       {"eventlog_fulldetect_target", set.fullDetectTarget, 2}});
  ASSERT_EQ(set.schedules.size(), 2u);
  const auto& full = set.schedules[0];
  const auto& bare = set.schedules[1];
  // The stored marker for all logs is replaced by a display text, while an ordinary name such as
  // "Security" is kept as it is.
  EXPECT_EQ(full.logName, "All Event Logs");  // "____all____" in any case
  EXPECT_EQ(full.file, "C:\\dump.evt");
  EXPECT_EQ(bare.logName, "Security");
  EXPECT_EQ(bare.file, "");
  // The time 23:05 is split into hour 23 and minute 5. The remaining numbers differ from 0, so a
  // value that was not read would show.
  expectFields("schedule 0", {{"_time hour", full.hour, 23},
                              {"_time minute", full.minute, 5},
                              {"_days_week", full.daysWeek, 2},
                              {"_days_calendar", full.daysCalendar, 8},
                              {"_compress", full.compress, 1},
                              {"_clearlog", full.clearLog, 1},
                              {"_logaction", full.logAction, 3}});
  // Values left out of a schedule are 0, and the schedule still counts as an entry.
  expectFields("schedule 1", {{"_time hour", bare.hour, 0},
                              {"_time minute", bare.minute, 0},
                              {"_days_week", bare.daysWeek, 0},
                              {"_days_calendar", bare.daysCalendar, 0},
                              {"_compress", bare.compress, 0},
                              {"_clearlog", bare.clearLog, 0},
                              {"_logaction", bare.logAction, 0}});
  EXPECT_TRUE(base().hasObject(kObjectEventLog));

  const EventLogBlock& empty = all().eventLog;
  expectFields("empty key", {{"eventlog_fulldetect", empty.fullDetect, 0},
                             {"eventlog_fulldetect_interval", empty.fullDetectInterval, 0},
                             {"eventlog_fulldetect_scale", empty.fullDetectScale, 0},
                             {"eventlog_fulldetect_target", empty.fullDetectTarget, 0},
                             {"eventlog_schedules_count",
                              static_cast<std::int64_t>(empty.schedules.size()), 0}});
  // The key exists in this package but holds no values, and the object is then not marked as
  // present. Base, whose key is filled, has the mark.
  EXPECT_FALSE(all().hasObject(kObjectEventLog));
}

// Checks the block-wide file monitor values, the options of two entries and the defaults. The
// frequency of 5 with scale 1 must give 300 seconds.
TEST_F(PackageObjects, FileMonitorValuesAndDefaults) {
  const FileMonitorBlock& set = base().fileMonitor;
  expectFields("set", {{"filemon_target", set.target, 3},
                       {"filemon_mon_realtime", set.realtime, 1},
                       {"filemon_mon_interval", set.interval, 15},
                       {"filemon_mon_frequency", set.frequency, 5},
                       {"filemon_mon_scale", set.scale, 1},
                       {"frequency seconds", set.frequencySeconds, 300},
                       {"filemon_optimize_usefilewritetime", set.useFileWriteTime, 1},
                       {"filemon_optimize_usefilesizechange", set.useFileSizeChange, 1},
                       {"filemon_optimize_ignorelargefiles", set.ignoreLargeFiles, 1},
                       {"filemon_optimize_ignorelargefiles_mb", set.ignoreLargeFilesMb, 100},
                       {"filemon_ignore_64bit_redirection", set.ignore64BitRedirection, 1}});
  ASSERT_EQ(set.entries.size(), 2u);
  const auto& logs = set.entries[0];
  const auto& shortOptions = set.entries[1];
  EXPECT_EQ(logs.path, "C:\\Logs");
  // The fallback text turns a missing filter into an ordinary mismatch instead of reading an empty
  // optional. The expected filter is in lower case, although the path of the same entry keeps its
  // capitals.
  EXPECT_EQ(logs.filter.value_or("(none)"), "c:\\logs\\*.log");
  // Option 9 needs a database target, and none is left in the heartbeat monitor.
  EXPECT_EQ(logs.options, (std::array<std::int32_t, 11>{1, 2, 3, 4, 5, 6, 7, 8, 0, 10, 11}));
  // The entry carries the same realtime flag and interval, 1 and 15, as the block-wide values
  // checked above.
  EXPECT_EQ(logs.realtime, 1);
  EXPECT_EQ(logs.interval, 15);
  EXPECT_EQ(shortOptions.path, "D:\\x");
  // No filter is a state of its own, distinct from an empty filter text.
  EXPECT_FALSE(shortOptions.filter.has_value());
  // "4|5||7": the numbers stop at the first missing one.
  EXPECT_EQ(shortOptions.options, (std::array<std::int32_t, 11>{4, 5}));
  EXPECT_TRUE(base().hasObject(kObjectFileMonitor));

  // An empty key gives zeros and no entries, and the derived frequency in seconds is 0 as well.
  const FileMonitorBlock& empty = all().fileMonitor;
  expectFields("empty key",
               {{"filemon_target", empty.target, 0},
                {"filemon_mon_realtime", empty.realtime, 0},
                {"filemon_mon_interval", empty.interval, 0},
                {"filemon_mon_frequency", empty.frequency, 0},
                {"filemon_mon_scale", empty.scale, 0},
                {"frequency seconds", empty.frequencySeconds, 0},
                {"filemon_optimize_usefilewritetime", empty.useFileWriteTime, 0},
                {"filemon_optimize_usefilesizechange", empty.useFileSizeChange, 0},
                {"filemon_optimize_ignorelargefiles", empty.ignoreLargeFiles, 0},
                {"filemon_optimize_ignorelargefiles_mb", empty.ignoreLargeFilesMb, 0},
                {"filemon_ignore_64bit_redirection", empty.ignore64BitRedirection, 0},
                {"filemon_entries", static_cast<std::int64_t>(empty.entries.size()), 0}});
}

// Checks the time servers, both intervals with their seconds, and the defaults. The first interval
// gives 2 x 3600 = 7200 seconds. The second keeps its value 3 and its scale 5 as stored, although
// no seconds can be derived from them.
TEST_F(PackageObjects, TimeSyncValuesAndDefaults) {
  const TimeSyncBlock& set = base().timeSync;
  EXPECT_EQ(set.servers, "pool.example time.example");
  // Scale 2 is hours; scale 5 is no scale and leaves the seconds at 0.
  expectFields("set", {{"ntp_tolerance", set.tolerance, 30},
                       {"ntp_tolerance_eventlog", set.toleranceEventlog, 2},
                       {"ntp_interval", set.interval, 2},
                       {"ntp_interval_scale", set.intervalScale, 2},
                       {"interval seconds", set.intervalSeconds, 7200},
                       {"ntp_recurring_enable", set.recurringEnable, 1},
                       {"ntp_interval_recurring", set.recurringInterval, 3},
                       {"ntp_interval_recurring_scale", set.recurringScale, 5},
                       {"recurring seconds", set.recurringSeconds, 0},
                       {"ntp_adjust_localtime", set.adjustLocalTime, 1}});
  EXPECT_TRUE(base().hasObject(kObjectTimeSync));

  const TimeSyncBlock& empty = all().timeSync;
  EXPECT_EQ(empty.servers, "");
  expectFields("empty key", {{"ntp_tolerance", empty.tolerance, 0},
                             {"ntp_tolerance_eventlog", empty.toleranceEventlog, 0},
                             {"ntp_interval", empty.interval, 0},
                             {"ntp_interval_scale", empty.intervalScale, 0},
                             {"interval seconds", empty.intervalSeconds, 0},
                             {"ntp_recurring_enable", empty.recurringEnable, 0},
                             {"ntp_interval_recurring", empty.recurringInterval, 0},
                             {"ntp_interval_recurring_scale", empty.recurringScale, 0},
                             {"recurring seconds", empty.recurringSeconds, 0},
                             {"ntp_adjust_localtime", empty.adjustLocalTime, 0}});
  // As with the event log object, a key without values does not mark the object as present.
  EXPECT_FALSE(all().hasObject(kObjectTimeSync));
}

// Checks the task block with values and with an empty key. The interval of 10 with scale 1 must
// give 10 x 60 = 600 seconds, and 65537, which is 0x10001, must come out as 1.
TEST_F(PackageObjects, ScheduledTaskValuesAndDefaults) {
  const ScheduledTasksBlock& set = base().scheduledTasks;
  // "scheduledtasks_log_change" 65537 keeps its low 16 bits.
  expectFields("set", {{"scheduledtasks_interval", set.interval, 10},
                       {"scheduledtasks_interval_scale", set.intervalScale, 1},
                       {"interval seconds", set.intervalSeconds, 600},
                       {"scheduledtasks_log_change", set.logChange, 1},
                       {"scheduledtasks_log_addremove", set.logAddRemove, 2},
                       {"scheduledtasks_ignore_lastresult", set.ignoreLastResult, 0},
                       {"scheduledtasks_ignore_timetrigger", set.ignoreTimeTrigger, 0},
                       {"filter_type", set.filterType, 1}});
  // Actions 0 and 1 name a mail and a syslog target once the database target is gone.
  EXPECT_TRUE(set.databaseTargets.empty());
  // The order of the filters is part of the check, and the backslashes are single ones in the
  // stored text.
  EXPECT_EQ(set.filters, (std::vector<std::string>{"Backup*", "\\Maintenance\\*"}));
  EXPECT_TRUE(base().hasObject(kObjectScheduledTasks));

  // Both ignore flags default to 1 when the key is empty, unlike the other numbers of this block.
  // That is why Base sets them to 0: the two tables together tell a stored value from a default.
  const ScheduledTasksBlock& empty = all().scheduledTasks;
  expectFields("empty key",
               {{"scheduledtasks_interval", empty.interval, 0},
                {"scheduledtasks_interval_scale", empty.intervalScale, 0},
                {"interval seconds", empty.intervalSeconds, 0},
                {"scheduledtasks_log_change", empty.logChange, 0},
                {"scheduledtasks_log_addremove", empty.logAddRemove, 0},
                {"scheduledtasks_ignore_lastresult", empty.ignoreLastResult, 1},
                {"scheduledtasks_ignore_timetrigger", empty.ignoreTimeTrigger, 1},
                {"odbc_action_count", static_cast<std::int64_t>(empty.databaseTargets.size()), 0},
                {"filter_count", static_cast<std::int64_t>(empty.filters.size()), 0},
                {"filter_type", empty.filterType, 0}});
  EXPECT_FALSE(all().hasObject(kObjectScheduledTasks));
}

// The self-support dialog keeps database targets: then the values that only a database target
// makes meaningful are read.
TEST_F(ReaderTest, DatabaseTargetValuesAreReadWhileADatabaseTargetExists) {
  importFile(readertest::dataFile("small_config.reg"));
  // This test drives the reader itself instead of calling load(), because it needs the targets
  // read in a different mode.
  CCorvaneRead reader;
  // Targets must be read before the packages, since the package values checked below depend on
  // whether a database target exists. With false the one database target stays and takes number 1,
  // which the next assertion confirms.
  ASSERT_EQ(reader.ReadTargets(false), 1);
  ASSERT_TRUE(reader.IsTargetOfType(1, kTargetDatabase));
  ASSERT_EQ(reader.ReadHealthPackages(), 1);
  ASSERT_GE(reader.healthPackageCount(), 1);
  const HealthPackageSettings& base = *reader.healthPackage(0).settings;
  // The same configuration gives 0 for both fields in ServiceValuesAndDefaults, where no database
  // target is left.
  EXPECT_EQ(base.service.targetFlag, 1);
  EXPECT_EQ(base.service.target, 1);
  ASSERT_EQ(base.fileMonitor.entries.size(), 2u);
  // Index 8 is option 9, the one that comes out as 0 without a database target.
  EXPECT_EQ(base.fileMonitor.entries[0].options[8], 9);
  EXPECT_EQ(base.scheduledTasks.databaseTargets, (std::vector<std::int32_t>{1}));  // not the mail
}

// Counts beyond the limits, a missing first command and an empty service list, each in a
// package of its own.
TEST_F(ReaderTest, PackageObjectLimitsAndEmptyLists) {
  // The prefix stops inside the key name, so each use below appends the package, an optional
  // subkey and the closing bracket.
  const std::string packages =
      "[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane\\Packages\\"
      "HealthPackages\\";
  // The counts are hexadecimal: 64 is 100 schedules and 46 is 70 file entries, both above the
  // limit of 64. "Limits" gives its first schedule a command, because a missing one would empty
  // the table and hide the limit. "Empty" does the opposite, with a command only for schedule 1.
  // The service list claims three names but holds just the closing zero.
  const std::string text =
      "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\brellix\\Corvane]\r\n\r\n" + packages +
      "Limits]\r\n\"id\"=dword:00000000\r\n\r\n" + packages +
      "Limits\\3RDPARTY]\r\n\"3rdparty_schedules_count\"=dword:00000064\r\n"
      "\"3rdparty_sched_0_executable\"=\"run.sh\"\r\n\r\n" +
      packages + "Limits\\EVENTLOG]\r\n\"eventlog_schedules_count\"=dword:00000064\r\n\r\n" +
      packages +
      "Limits\\FILEMON]\r\n\"filemon_entries\"=dword:00000046\r\n"
      "\"filemon_mon_frequency\"=dword:00000005\r\n\"filemon_mon_scale\"=dword:00000002\r\n\r\n" +
      packages + "Limits\\SERVICE]\r\n\"service_services_count\"=dword:00000003\r\n" +
      "\"service_services\"=hex(7):00\r\n\r\n" + packages +
      "Empty]\r\n\"id\"=dword:00000001\r\n\r\n" + packages +
      "Empty\\3RDPARTY]\r\n\"3rdparty_schedules_count\"=dword:00000002\r\n"
      "\"3rdparty_sched_1_executable\"=\"second.sh\"\r\n\r\n";
  const std::filesystem::path file = root_.path() / "limits.reg";
  // Binary mode keeps the CR LF pairs as written on each platform. The stream is a temporary that
  // closes at the end of this statement, so the file is complete before importFile reads it.
  std::ofstream(file, std::ios::binary) << text;
  importFile(file);
  auto reader = load();
  // Package "Limits" has id 0 and "Empty" id 1; the lines below find them at positions 0 and 1.
  ASSERT_EQ(reader->healthPackageCount(), 2);
  const HealthPackageSettings& limits = *reader->healthPackage(0).settings;
  const HealthPackageSettings& empty = *reader->healthPackage(1).settings;
  // Counts of 100 and 70 are cut to 64, and entries without any values of their own still fill the
  // lists. The frequency of 5 with scale 2 stays at 5 seconds: the file monitor does not treat
  // this scale as hours, which would give 18000. In "Empty" the missing first command removes
  // schedule 1 too, although that one has a command.
  expectFields(
      "limits",
      {{"3rdparty_schedules_count",
        static_cast<std::int64_t>(limits.externalProgram.schedules.size()), 64},
       {"eventlog_schedules_count", static_cast<std::int64_t>(limits.eventLog.schedules.size()),
        64},
       {"filemon_entries", static_cast<std::int64_t>(limits.fileMonitor.entries.size()), 64},
       {"frequency seconds (scale 2)", limits.fileMonitor.frequencySeconds, 5},
       {"service_services (empty)", static_cast<std::int64_t>(limits.service.services.size()), 0},
       {"3rdparty without schedule 0",
        static_cast<std::int64_t>(empty.externalProgram.schedules.size()), 0}});
}

}  // namespace
