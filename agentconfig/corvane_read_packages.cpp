/*
 * Loads the health packages from the machine's configuration keys and answers which of them apply
 * to a computer. ReadHealthPackages collects the subkeys, puts them in id order and hands them one
 * by one to ReadHealthPackage, which reads the general values and then one settings block per
 * object subkey. Where a default is set just before a read, it survives only if a failed read
 * leaves the variable alone. The assignment questions work on positions in healthPackages_, so
 * they need the load to have run first. A block on the computer outranks its own assignment, the
 * global flag and the group's list.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "agentconfig/corvane_read.h"
#include "agentconfig/protected_strings.h"
#include "foundation/unix_time.h"
#include "platform/visible_text.h"

namespace {

constexpr const char* kHealthPackagesKey = "Software\\brellix\\Corvane\\Packages\\HealthPackages";

std::string indexed(const char* prefix, int i, const char* suffix) {
  return prefix + std::to_string(i) + suffix;
}

// "HH:MM": only a text of exactly five characters gives a time.
void parseTime(const std::string& text, std::int32_t& hour, std::int32_t& minute) {
  // Any other length leaves hour and minute as the caller had them. The separator itself is not
  // looked at: "07:45" gives 7 and 45, and so would "07.45".
  if (text.size() != 5) return;
  hour = std::atoi(text.substr(0, 2).c_str());
  minute = std::atoi(text.substr(3).c_str());
}

void removeTrailingBackslash(std::string& path) {
  // Only one backslash goes, so "C:\Data\" becomes "C:\Data" and a drive root "C:\" becomes "C:".
  if (!path.empty() && path.back() == '\\') path.pop_back();
}

// Decimal numbers separated by "|", in text order, stopping at the first missing one.
std::vector<std::int32_t> splitOptions(const std::string& text) {
  // "5|0|12" gives 5, 0, 12, while "5||12" gives only 5, because the empty part ends the list.
  // Callers rely on the position of a number, so a gap must not move later numbers forward.
  std::vector<std::int32_t> numbers;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const std::size_t bar = text.find('|', start);
    // With no further bar the count is npos, which makes substr take the rest of the text.
    const std::string part = text.substr(start, bar == std::string::npos ? bar : bar - start);
    if (part.empty()) break;
    numbers.push_back(std::atoi(part.c_str()));
    if (bar == std::string::npos) break;
    // After a closing bar start equals text.size(), which substr still accepts; it then yields an
    // empty part and the loop ends.
    start = bar + 1;
  }
  return numbers;
}

bool equalsIgnoreCase(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

double readDouble(const ConfigKey& key, const std::string& name, double fallback) {
  std::vector<std::uint8_t> bytes;
  // The value is stored as the eight raw bytes of a double; a missing value or one of another
  // length gives the fallback instead of a partly filled number.
  if (!key.getRaw(name, 8, bytes) || bytes.size() != 8) return fallback;
  double value = 0;
  // Copying the bytes avoids reading a double through a pointer to a byte buffer, which would
  // break the alignment and aliasing rules.
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

}  // namespace

// Finds the subkey whose stored id equals the given one, by opening the subkeys in turn until one
// matches. The kind selects the parent key and the value to compare. An empty string means an
// unknown kind or no match, and with duplicate ids the first subkey in listing order wins.
std::string CCorvaneRead::FindKeyNameById(int kind, int id, const std::string& keyPath) const {
  std::string path;
  const char* idValue = "id";
  switch (kind) {
    case 1:
      path = "Software\\brellix\\Corvane\\Targets";
      break;
    case 5:
      path = "Software\\brellix\\Corvane\\Packages\\FilterPackages";
      break;
    case 6:
      path = kHealthPackagesKey;
      break;
    case 7:
      path = "Software\\brellix\\Corvane\\Packages\\TrackingPackages";
      break;
    case 8:
      // This kind has no fixed parent key; the caller supplies it in keyPath, which the other
      // kinds ignore.
      path = keyPath;
      break;
    case 9:
      path = "Software\\brellix\\Corvane\\Packages\\FlatFilePackages";
      break;
    case 10:
      // Here the name is the number itself, so nothing is looked up and the result does not show
      // that such a key exists.
      return std::to_string(id);
    case 11:
      path = "Software\\brellix\\Corvane\\FlatFiles\\Files";
      idValue = "Order";
      break;
    default:
      return std::string();
  }
  ConfigKey parent = openMachine(path);
  for (const std::string& name : parent.subkeyNames(8192)) {
    // ReadHealthPackages applies the same length limit, so a package that is skipped there cannot
    // be found by name here either.
    if (name.size() > 191) continue;
    ConfigKey key = openMachine(path + "\\" + name);
    std::int32_t value = 0;
    // For kind 1 "Position" takes precedence and "ID" counts only when "Position" cannot be read.
    // A key with Position 3 and ID 5 is found for 3 but not for 5.
    bool found = kind == 1 ? (key.getInt("Position", value) || key.getInt("ID", value))
                           : key.getInt(idValue, value);
    if (found && value == id) return name;
  }
  return std::string();
}

// Replaces the whole table. The result is 1 on both ways out, also when the key does not open and
// the table stays empty, so callers have to look at the package count instead.
int CCorvaneRead::ReadHealthPackages() {
  healthPackages_.clear();
  ConfigKey packages = openMachine(kHealthPackagesKey);
  if (!packages.isOpen()) return 1;
  // Packages load in the order of their "id" values 0, 1, 2...; the first missing id ends the
  // table. The names are collected once instead of searching the key for every id.
  std::vector<std::pair<std::int32_t, std::string>> byId;
  const std::vector<std::string> names = packages.subkeyNames(512);
  for (const std::string& name : names) {
    if (name.size() > 191) continue;
    std::int32_t id = 0;
    if (openMachine(std::string(kHealthPackagesKey) + "\\" + name).getInt("id", id)) {
      byId.emplace_back(id, name);
    }
  }
  // Ids without a gap cannot run past the number of subkeys, so names.size() is a sufficient
  // bound. With ids 0, 1 and 3 the loop loads two packages and stops at 2.
  for (int g = 0; g < static_cast<int>(names.size()); ++g) {
    // If two subkeys carry the same id, the one listed first is loaded and the other is passed
    // over.
    auto it = std::find_if(byId.begin(), byId.end(), [g](const auto& e) { return e.first == g; });
    if (it == byId.end()) break;
    // This is tested only after a package with this id was found, so the warning appears only when
    // there really is one beyond the limit, and it can name it.
    if (g >= kMaxHealthPackages) {
      warnOnce(packageOverflow_, "CCorvaneRead::ReadHealthPackages: more than " +
                                     std::to_string(kMaxHealthPackages) +
                                     " health packages configured; the packages from " +
                                     it->second + " on are not read");
      break;
    }
    // The entry has to be in the table before the call, because ReadHealthPackage takes its
    // position from the table's size. The reference stays valid as long as nothing is added to the
    // vector during the call.
    HealthPackage& p = healthPackages_.emplace_back();
    ReadHealthPackage(std::string(kHealthPackagesKey) + "\\" + it->second, it->second, p);
  }
  // ReadHealthPackage reads the id from the key a second time, so it can differ from the one used
  // for sorting. The check decides whether PackageIndexById may use an id directly as a position.
  packageIdsArePositions_ = true;
  for (std::size_t i = 0; i < healthPackages_.size(); ++i) {
    if (healthPackages_[i].id != static_cast<std::int32_t>(i)) packageIdsArePositions_ = false;
  }
  return 1;
}

void CCorvaneRead::ReadHealthPackage(const std::string& path, const std::string& name,
                                     HealthPackage& p) {
  // The package being filled is the last in the table, so this is its zero-based position.
  const int position = static_cast<int>(healthPackages_.size()) - 1;
  ConfigKey key = openMachine(path);
  p.name = platform::utf8Prefix(name, 195);
  // The fallbacks form a chain: the id defaults to the position and the order to the id that was
  // just read. Reading "order" before "id" would give it the wrong default.
  p.id = position;
  key.getInt("id", p.id);
  p.order = p.id;
  key.getInt("order", p.order);
  std::string description;
  if (key.getText("description", 512, description)) p.description = description;
  key.getFlag("enable", p.enable);
  key.getFlag("hide", p.hide);
  key.getFlag("global", p.global);
  key.getFlag("override_targets", p.overrideTargets);
  std::int32_t count = 0;
  key.getInt("override_targets_count", count);
  // Only target_0 is used, however large the count is. If it is not a database target the override
  // is switched off altogether, so the values from the object subkeys stay in force.
  if (count >= 1) {
    std::int32_t target = 0;
    key.getInt("target_0", target);
    if (IsTargetOfType(target, kTargetDatabase)) {
      p.overrideTargetCount = 1;
      p.overrideTargetList.assign(1, static_cast<std::uint16_t>(target));
    } else {
      p.overrideTargets = 0;
      p.overrideTargetCount = 0;
      p.overrideTargetList.clear();
    }
  }
  key.getFlag("autoassign", p.autoassign);
  if (p.autoassign != 0) key.getText("autoassign_service", 512, p.autoassignService);
  // The operating system value is meaningful only together with its evaluation type, so it is not
  // read when that type is missing.
  if (key.getInt("autoassign_os_evaltype", p.autoassignOsEvalType)) {
    key.getInt("autoassign_os", p.autoassignOs);
  }
  key.getInt("autoassign_os_platform", p.autoassignOsPlatform);

  // The settings exist even for a package without any object subkey; PackageHasObject tells the
  // two apart through hasObject.
  p.settings = std::make_unique<HealthPackageSettings>();
  HealthPackageSettings& s = *p.settings;
  auto object = [this, &path](const char* sub) { return openMachine(path + "\\" + sub); };
  if (ConfigKey k = object("SERVICE"); k.isOpen()) {
    ReadServiceObject(k, s.service);
  } else {
    // Gives the same default type that ReadServiceObject starts from, so the type is set whether
    // or not the subkey exists.
    s.service.type = 1;
  }
  if (ConfigKey k = object("3RDPARTY"); k.isOpen()) ReadExternalProgramObject(k, s.externalProgram);
  if (ConfigKey k = object("EVENTLOG"); k.isOpen()) ReadEventLogObject(k, s.eventLog);
  if (ConfigKey k = object("PSMEM"); k.isOpen()) ReadProcessObject(k, s.process);
  if (ConfigKey k = object("DISKSPACE"); k.isOpen()) ReadDiskspaceObject(k, s.diskspace);
  if (ConfigKey k = object("AUTORUN"); k.isOpen()) ReadAutorunObject(k, s.autorun);
  // The counters keep the package name as their own copy, so p.name must be set before this point.
  if (ConfigKey k = object("PERFMON"); k.isOpen()) ReadPerfmonObject(k, p.name, s.perfmon);
  if (ConfigKey k = object("FILEMON"); k.isOpen()) ReadFileMonitorObject(k, s.fileMonitor);
  if (ConfigKey k = object("NTP"); k.isOpen()) ReadTimeSyncObject(k, s.timeSync);
  if (ConfigKey k = object("TASKS"); k.isOpen()) ReadScheduledTasksObject(k, s.scheduledTasks);

  // The override has to come after the object readers, which write the same fields:
  // ReadAutorunObject, for instance, sets targetFlag to 0, and here it becomes 1. Both conditions
  // are needed, since the flag can be on with a target count below 1, which leaves the list empty
  // for front().
  if (p.overrideTargets != 0 && p.overrideTargetCount >= 1) {
    const std::int32_t t = p.overrideTargetList.front();
    s.service.targetFlag = 1;
    s.service.target = t;
    s.diskspace.targetFlag = 1;
    s.diskspace.target = t;
    s.autorun.targetFlag = 1;
    s.autorun.target = t;
    s.fileMonitor.target = t;
    for (PerfmonCounterDefinition& c : s.perfmon.counters) {
      // Replaces the list of each counter instead of adding to it.
      c.databaseTargets.assign(p.overrideTargetList.begin(), p.overrideTargetList.end());
    }
  }
  p.loaded = 1;
}

void CCorvaneRead::ReadServiceObject(const ConfigKey& key, ServiceBlock& b) const {
  b.type = 1;
  key.getInt("service_type", b.type);
  key.getInt("service_monitor_interval", b.monitorInterval);
  key.getInt("service_monitor_scale", b.monitorScale);
  key.getInt("service_monitor_start", b.monitorStart);
  key.getFlag("service_checkallonstartup", b.checkAllOnStartup);
  key.getFlag("service_monitor_dynamic", b.monitorDynamic);
  key.getFlag("service_monitor_status", b.monitorStatus);
  key.getFlag("service_monitor_scm", b.monitorScm);
  key.getFlag("service_monitor_drivers", b.monitorDrivers);
  key.getInt("service_log_status_change", b.logStatusChange);
  key.getInt("service_log_scm_change", b.logScmChange);
  // The interval and its scale are read only when the flag value itself exists; without it
  // repeating is off and repeatAlertsSeconds is not calculated.
  if (!key.getFlag("service_stopped_repeat_alerts", b.stoppedRepeatAlerts)) {
    b.stoppedRepeatAlerts = 0;
  } else {
    key.getInt("service_repeat_alerts_interval", b.repeatAlertsInterval);
    key.getInt("service_repeat_alerts_interval_scale", b.repeatAlertsScale);
    b.repeatAlertsSeconds = scaledSeconds(b.repeatAlertsInterval, b.repeatAlertsScale);
  }
  // Without a database target in the configuration the stored flag and target number are ignored
  // and the block keeps its initial values.
  if (CountTargetsOfType(kTargetDatabase) > 0) {
    key.getFlag("service_odbc", b.targetFlag);
    key.getInt("service_target", b.target);
  }
  std::int32_t count = 0;
  key.getInt("service_services_count", count);
  std::vector<std::string> names;
  if (count > 0 && key.getMultiString("service_services", names)) {
    for (std::string& n : names) {
      // The list ends at the announced count or at the first empty name, whichever comes first. A
      // count of 5 with three names gives three services.
      if (static_cast<std::int32_t>(b.services.size()) >= count || n.empty()) break;
      b.services.push_back(std::move(n));
    }
  }
  std::int32_t numbered = 0;
  key.getInt("service_services_sc_count", numbered);
  for (int i = 0; i < numbered; ++i) {
    std::string text;
    // A missing number is skipped without ending the loop, so later entries are still read.
    if (!key.getText(indexed("service_services_sc_", i, ""), 512, text)) continue;
    ServiceBlock::NumberedEntry entry;
    // "Spooler##3" gives the name "Spooler" and the number 3; the + 2 steps over the separator. A
    // text without "##" still adds an entry, with its initial name and number.
    const std::size_t sep = text.find("##");
    if (sep != std::string::npos) {
      entry.name = text.substr(0, std::min<std::size_t>(sep, 256));
      entry.number = std::atoi(text.c_str() + sep + 2);
    }
    b.numberedEntries.push_back(std::move(entry));
  }
  key.getInt("service_log_status_control", b.logStatusControl);
}

// Reads up to 64 program schedules. A schedule with weekdays or calendar days runs at a time of
// day (kind 0); one without either repeats at an interval (kind 1).
void CCorvaneRead::ReadExternalProgramObject(const ConfigKey& key, ExternalProgramBlock& b) const {
  b.logOk = 1;
  key.getFlag("3rdparty_log_ok", b.logOk);
  b.logError = 1;
  key.getFlag("3rdparty_log_error", b.logError);
  std::int32_t count = 0;
  key.getInt("3rdparty_schedules_count", count);
  if (count <= 0) return;
  count = std::min(count, 64);
  // Taken once before the loop so that all schedules of this block start from the same moment.
  const std::int64_t now = brellix::secondsSince1970();
  for (int i = 0; i < count; ++i) {
    ExternalProgramBlock::Schedule s;
    // A missing executable ends the reading only for the first schedule, which then leaves the
    // list empty. For a later one the loop goes on and the schedule is still added.
    if (!key.getText(indexed("3rdparty_sched_", i, "_executable"), 1024, s.executable) && i == 0) {
      b.schedules.clear();
      return;
    }
    s.timeout = 10;
    key.getInt(indexed("3rdparty_sched_", i, "_timeout"), s.timeout);
    key.getInt(indexed("3rdparty_sched_", i, "_isolation"), s.isolation);
    key.getFlag(indexed("3rdparty_sched_", i, "_terminate_children"), s.terminateChildren);
    key.getInt(indexed("3rdparty_sched_", i, "_days_week"), s.daysWeek);
    key.getInt(indexed("3rdparty_sched_", i, "_days_calendar"), s.daysCalendar);
    // One of the two day values is enough for kind 0, and the recurrence values are then not read
    // at all.
    if (s.daysWeek != 0 || s.daysCalendar != 0) {
      s.kind = 0;
      std::string time;
      if (key.getText(indexed("3rdparty_sched_", i, "_time"), 16, time)) {
        parseTime(time, s.hour, s.minute);
      }
    } else {
      s.kind = 1;
      key.getInt(indexed("3rdparty_sched_", i, "_recur_interval"), s.recurInterval);
      key.getInt(indexed("3rdparty_sched_", i, "_recur_interval_scale"), s.recurScale);
      key.getFlag(indexed("3rdparty_sched_", i, "_recur_restrict"), s.restrict);
      // The hours of the daily window are read only if the restriction is on; otherwise they keep
      // their initial values.
      if (s.restrict != 0) {
        key.getInt(indexed("3rdparty_sched_", i, "_recur_start_hour"), s.startHour);
        key.getInt(indexed("3rdparty_sched_", i, "_recur_start_min"), s.startMinute);
        key.getInt(indexed("3rdparty_sched_", i, "_recur_end_hour"), s.endHour);
        key.getInt(indexed("3rdparty_sched_", i, "_recur_end_min"), s.endMinute);
      }
      s.recurSeconds = scaledSeconds(s.recurInterval, s.recurScale);
    }
    // The load counts as the last run, so an interval is measured from now and not from a zero
    // time far in the past.
    s.lastRun = now;
    b.schedules.push_back(std::move(s));
  }
}

void CCorvaneRead::ReadEventLogObject(const ConfigKey& key, EventLogBlock& b) const {
  key.getInt("eventlog_fulldetect", b.fullDetect);
  key.getInt("eventlog_fulldetect_interval", b.fullDetectInterval);
  key.getInt("eventlog_fulldetect_scale", b.fullDetectScale);
  key.getInt("eventlog_fulldetect_target", b.fullDetectTarget);
  std::int32_t count = 0;
  key.getInt("eventlog_schedules_count", count);
  // The values for full detection are already stored at this point, so a block without schedules
  // still carries them.
  if (count < 1) return;
  count = std::min(count, 64);
  for (int i = 0; i < count; ++i) {
    EventLogBlock::Schedule s;
    std::string time;
    // Without a readable time the hour and minute keep the initial values of the schedule.
    if (key.getText(indexed("eventlog_sched_", i, "_time"), 16, time)) {
      parseTime(time, s.hour, s.minute);
    }
    key.getInt(indexed("eventlog_sched_", i, "_days_week"), s.daysWeek);
    key.getInt(indexed("eventlog_sched_", i, "_days_calendar"), s.daysCalendar);
    key.getText(indexed("eventlog_sched_", i, "_log"), 129, s.logName);
    // The marker for all logs is replaced by a readable text, in whatever case it was written.
    // Code that uses logName must therefore compare with this text and not with the marker.
    if (equalsIgnoreCase(s.logName, "____ALL____")) s.logName = "All Event Logs";
    key.getText(indexed("eventlog_sched_", i, "_file"), 261, s.file);
    key.getInt(indexed("eventlog_sched_", i, "_compress"), s.compress);
    key.getInt(indexed("eventlog_sched_", i, "_clearlog"), s.clearLog);
    key.getInt(indexed("eventlog_sched_", i, "_logaction"), s.logAction);
    b.schedules.push_back(std::move(s));
  }
}

void CCorvaneRead::ReadProcessObject(const ConfigKey& key, ProcessBlock& b) const {
  key.getInt("ps_bootdelay", b.bootDelay);
  b.checkInterval = 60;
  key.getInt("ps_inttiny", b.checkInterval);
  // A stored 0 is replaced as well as a missing value, so the interval is never 0 after this line.
  if (b.checkInterval == 0) b.checkInterval = 60;
  b.alertMax = 1;
  key.getInt("ps_alert_max", b.alertMax);
  b.alertScale = 2;
  key.getInt("ps_alert_scale", b.alertScale);
  b.alertSeconds = scaledSeconds(b.alertMax, b.alertScale);
  key.getInt("ps_processes_active_eventlog", b.eventlog);
  std::int32_t count = 0;
  // The mere presence of the count selects the plain name list. A stored count of 0 therefore
  // gives no processes and does not fall through to the RequiredProcesses subkey.
  if (key.getInt("ps_processes_active_count", count)) {
    std::vector<std::string> names;
    key.getMultiString("ps_processes_active", names);
    for (std::string& n : names) {
      if (n.empty() || static_cast<std::int32_t>(b.processes.size()) >= count) break;
      // The plain list has names only, so each process is required once and without a command
      // line.
      b.processes.push_back(ProcessEntry{std::move(n), std::string(), 1});
    }
    return;
  }
  ConfigKey required = openMachine(key.path() + "\\RequiredProcesses");
  // Names, counts and command lines are joined by position: the first name goes with the first
  // number and with "0_commandlineargs". The order in which the values are returned therefore
  // matters; a name with no number at its position gets a count of 1.
  const auto names = required.stringValues("*_name", 64);
  const auto counts = required.dwordValues(64);
  for (std::size_t i = 0; i < names.size(); ++i) {
    ProcessEntry e;
    e.name = names[i].second;
    e.count = i < counts.size() ? static_cast<std::int32_t>(counts[i].second) : 1;
    required.getText(std::to_string(i) + "_commandlineargs", 1024, e.commandLine);
    b.processes.push_back(std::move(e));
  }
}

void CCorvaneRead::ReadDiskspaceObject(const ConfigKey& key, DiskspaceBlock& b) const {
  b.monitorAll = 1;
  key.getFlag("diskspace_monitorall", b.monitorAll);
  key.getInt("diskspace_drives", b.drives);
  key.getInt("diskspace_inttiny", b.intervalTiny);
  key.getInt("diskspace_intsmall", b.intervalSmall);
  key.getInt("diskspace_intlarge", b.intervalLarge);
  // A stored 0 is treated like a missing value, so none of the three intervals ends up as 0.
  if (b.intervalTiny == 0) b.intervalTiny = 60;
  if (b.intervalSmall == 0) b.intervalSmall = 60;
  if (b.intervalLarge == 0) b.intervalLarge = 48;
  // The trend period is not read from the key. If it is still 0 it becomes 24 with unit 1, which
  // further down gives 24 * 3600 = 86400 seconds.
  if (b.trendPeriod == 0) {
    b.trendPeriod = 24;
    b.trendPeriodUnit = 1;
  }

  DiskspaceSettings d;
  d.percentLimitOn = 1;
  key.getFlag("diskspace_limitpercent", d.percentLimitOn);
  d.percentLimit = 10;
  key.getInt("diskspace_limitpercent_count", d.percentLimit);
  // Keeps the lower 16 bits of a DWORD, so 0x00010002 gives 2. The fallback applies only if the
  // value is missing, not if it is 0.
  auto low16 = [&key](const char* name, std::int16_t& out, std::int16_t fallback) {
    std::uint32_t v = 0;
    out = key.getDword(name, v) ? static_cast<std::int16_t>(v & 0xFFFF) : fallback;
  };
  low16("diskspace_limitpercent_log", d.percentLimitLog, 2);
  key.getFlag("diskspace_limitabsolute", d.absoluteLimitOn);
  key.getInt("diskspace_limitabsolute_count", d.absoluteLimit);
  low16("diskspace_limitabsolute_scale", d.absoluteLimitUnit, 0);
  low16("diskspace_limitabsolute_log", d.absoluteLimitLog, 0);
  d.trendLimitOn = 1;
  key.getFlag("diskspace_limittrend", d.trendLimitOn);
  d.trendNoWeekends = 1;
  key.getFlag("diskspace_limittrend_noweekends", d.trendNoWeekends);
  d.trendLimit = 250;
  key.getInt("diskspace_limittrend_count", d.trendLimit);
  low16("diskspace_limittrend_log", d.trendLog, 1);
  // The cast to 32 bits unsigned comes before the widening, so a number with the top bit set is
  // not sign-extended. Shifting in 64 bits leaves room for large limits: 5 with unit 1 gives
  // 5368709120 bytes, which 32 bits could not hold.
  const std::uint64_t limit = static_cast<std::uint32_t>(d.absoluteLimit);
  d.absoluteLimitBytes = d.absoluteLimitUnit == 0   ? limit << 20
                         : d.absoluteLimitUnit == 1 ? limit << 30
                                                    : limit;
  b.limits = d;
  // Unit 0 counts in minutes and any other unit in hours.
  b.trendPeriodSeconds = b.trendPeriod * (b.trendPeriodUnit == 0 ? 60 : 3600);

  std::int32_t count = 0;
  key.getInt("diskspace_folders_count", count);
  for (int i = 0; i < count; ++i) {
    DiskspaceBlock::Folder f;
    key.getText(indexed("diskspace_folder_", i, "_path"), 260, f.path);
    removeTrailingBackslash(f.path);
    std::string options;
    key.getText(indexed("diskspace_folder_", i, "_options"), 128, options);
    const std::vector<std::int32_t> o = splitOptions(options);
    // Both bounds are needed: surplus numbers in the text are dropped, and options it does not
    // give keep their initial values.
    for (std::size_t k = 0; k < o.size() && k < f.options.size(); ++k) f.options[k] = o[k];
    // Size and time are worked out only from a list of at least nine numbers.
    // "1|0|0|500|0|1|15|0|0" has size 500 with unit 1, so sizeBytes is 500 << 20 = 524288000, and
    // 15 minutes give 900 seconds. A shorter list leaves sizeBytes and seconds at their initial
    // values.
    if (o.size() >= 9) {
      const std::uint64_t size = static_cast<std::uint32_t>(f.options[3]);
      switch (f.options[5]) {
        case 0:
          f.sizeBytes = size << 10;
          break;
        case 1:
          f.sizeBytes = size << 20;
          break;
        case 2:
          f.sizeBytes = size << 30;
          break;
        // With this unit the number is a percentage; sizeBytes receives the same plain number,
        // unscaled.
        case 3:
          f.sizeBytes = size;
          f.percentage = f.options[3];
          break;
        default:
          break;
      }
      f.seconds = f.options[6] * 60;
      f.options[2] = 0;
    }
    b.folders.push_back(std::move(f));
  }
}

void CCorvaneRead::ReadFileMonitorObject(const ConfigKey& key, FileMonitorBlock& b) const {
  key.getInt("filemon_target", b.target);
  key.getInt("filemon_mon_realtime", b.realtime);
  key.getInt("filemon_mon_interval", b.interval);
  key.getInt("filemon_mon_frequency", b.frequency);
  key.getInt("filemon_mon_scale", b.scale);
  key.getFlag("filemon_optimize_usefilewritetime", b.useFileWriteTime);
  key.getFlag("filemon_optimize_usefilesizechange", b.useFileSizeChange);
  key.getFlag("filemon_optimize_ignorelargefiles", b.ignoreLargeFiles);
  key.getInt("filemon_optimize_ignorelargefiles_mb", b.ignoreLargeFilesMb);
  key.getInt("filemon_ignore_64bit_redirection", b.ignore64BitRedirection);
  // Scale 1 means minutes, so a frequency of 5 becomes 300 seconds; with any other scale the
  // number is taken as seconds.
  b.frequencySeconds = b.scale == 1 ? b.frequency * 60 : b.frequency;
  std::int32_t count = 0;
  key.getInt("filemon_entries", count);
  count = std::min(count, 64);
  // Asked once before the loop, since the answer is the same for all entries.
  const bool hasDatabaseTarget = CountTargetsOfType(kTargetDatabase) > 0;
  for (int i = 0; i < count; ++i) {
    FileMonitorBlock::Entry e;
    key.getText(indexed("filemon_", i, "_path"), 260, e.path);
    removeTrailingBackslash(e.path);
    std::string options, filter;
    key.getText(indexed("filemon_", i, "_options"), 128, options);
    if (key.getText(indexed("filemon_", i, "_filter"), 4096, filter)) {
      // The filter is stored in lower case, so a name compared with it has to be lowered too. The
      // cast protects tolower from negative char values.
      for (char& c : filter) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      e.filter = std::move(filter);
    }
    // Entries have no such values of their own and take those of the block, which must have been
    // read before the loop.
    e.realtime = b.realtime;
    e.interval = b.interval;
    const std::vector<std::int32_t> o = splitOptions(options);
    for (std::size_t k = 0; k < o.size() && k < e.options.size(); ++k) {
      // Option 8 is kept only with a database target. It is skipped, not treated as the end, so
      // the options after it still land in their own positions.
      if (k == 8 && !hasDatabaseTarget) continue;
      e.options[k] = o[k];
    }
    b.entries.push_back(std::move(e));
  }
}

void CCorvaneRead::ReadAutorunObject(const ConfigKey& key, AutorunBlock& b) const {
  b.applications = 1;
  key.getFlag("autorun_applications", b.applications);
  b.applicationsLog = 2;
  key.getInt("autorun_applications_log", b.applicationsLog);
  b.registry = 1;
  key.getFlag("autorun_registry", b.registry);
  b.registryLog = 2;
  key.getInt("autorun_registry_log", b.registryLog);
  b.files = 1;
  key.getFlag("autorun_files", b.files);
  b.filesLog = 2;
  key.getInt("autorun_files_log", b.filesLog);
  // No target is read from this key; a package-wide override in ReadHealthPackage sets the flag
  // and the target afterwards.
  b.targetFlag = 0;
}

void CCorvaneRead::ReadTimeSyncObject(const ConfigKey& key, TimeSyncBlock& b) const {
  key.getInt("ntp_tolerance", b.tolerance);
  key.getInt("ntp_tolerance_eventlog", b.toleranceEventlog);
  key.getInt("ntp_interval", b.interval);
  key.getInt("ntp_interval_scale", b.intervalScale);
  key.getText("ntp_servers", 1024, b.servers);
  key.getFlag("ntp_recurring_enable", b.recurringEnable);
  key.getInt("ntp_interval_recurring", b.recurringInterval);
  key.getInt("ntp_interval_recurring_scale", b.recurringScale);
  key.getFlag("ntp_adjust_localtime", b.adjustLocalTime);
  // The seconds are derived values and must be calculated after both the number and its scale have
  // been read.
  b.intervalSeconds = scaledSeconds(b.interval, b.intervalScale);
  b.recurringSeconds = scaledSeconds(b.recurringInterval, b.recurringScale);
}

void CCorvaneRead::ReadPerfmonObject(const ConfigKey& key, const std::string& packageName,
                                     PerfmonBlock& b) const {
  std::int32_t count = 0;
  key.getInt("perfmon_counters", count);
  // A negative count becomes 0 and anything above 96 is cut, so a damaged count cannot make the
  // loop open an unlimited number of keys.
  count = std::clamp(count, 0, 96);
  key.getInt("perfmon_delay", b.delay);
  for (int i = 0; i < count; ++i) {
    ConfigKey c = openMachine(key.path() + "\\perfmon_" + std::to_string(i));
    // A gap in the numbering is skipped, so a counter's position in the list can be lower than the
    // number in its key name.
    if (!c.isOpen()) continue;
    PerfmonCounterDefinition d;
    d.packageName = packageName;
    c.getText("counter", 2048, d.counter);
    c.getText("counterSnmp", 2048, d.snmpCounter);
    // The instance flag is read only for a counter with an SNMP part, and the instance text only
    // if that flag is on.
    if (!d.snmpCounter.empty()) c.getFlag("snmp_has_instances", d.snmpHasInstances);
    if (d.snmpHasInstances != 0) {
      c.getString("snmp_instance", d.snmpInstance);
    } else {
      d.snmpInstance.clear();
    }
    c.getString("counter2", d.secondaryCounter);
    c.getString("counter2Snmp", d.secondarySnmpCounter);
    // 0 means that there is no second counter. With either form of it present the combination
    // defaults to 1, which "counter2_type" can replace.
    if (d.secondaryCounter.empty() && d.secondarySnmpCounter.empty()) {
      d.secondaryCombination = 0;
    } else {
      d.secondaryCombination = 1;
      c.getInt("counter2_type", d.secondaryCombination);
    }
    c.getFlag("counter2_use_multiplier", d.useMultiplier);
    // The multiplier is read only when it is in use, and falls back to 1.0, which changes nothing
    // in a multiplication.
    if (d.useMultiplier != 0) d.multiplier = readDouble(c, "counter2_multiplier", 1.0);
    c.getString("name", d.name);
    c.getInt("severity", d.severity);
    c.getString("exclusions", d.exclusions);
    c.getString("exclusions_snmp", d.snmpExclusions);
    c.getInt("instances_type", d.instancesType);
    // Has to be read before the thresholds, because the threshold lambda uses it to choose between
    // the floating and the whole-number values.
    c.getFlag("data_is_float", d.dataIsFloat);
    c.getFlag("trend_enable", d.trendOn);
    c.getInt("trend_baseline_weeks", d.trendBaselineWeeks);
    c.getInt("trend_sensitivity", d.trendSensitivity);
    c.getInt("leak_detection", d.leakDetection);
    c.getFlag("alert", d.alertOn);
    // Number and scale count only as a pair; if one of them is missing the interval keeps its
    // initial value instead of mixing a stored number with an assumed scale.
    auto interval = [&c](const char* value, const char* scale, ScaledInterval& out) {
      std::int32_t v = 0, s = 0;
      if (c.getInt(value, v) && c.getInt(scale, s)) {
        out.set(static_cast<std::int16_t>(v), static_cast<std::int16_t>(s));
      }
    };
    interval("monitoring_interval", "monitoring_scale", d.monitoringInterval);
    auto threshold = [&](const char* number, const char* floating) {
      if (d.dataIsFloat != 0) return readDouble(c, floating, 0.0);
      // Read as unsigned, so a stored 0xFFFFFFFF gives a threshold of 4294967295.0 and not -1.
      std::uint32_t v = 0;
      return c.getDword(number, v) ? static_cast<double>(v) : 0.0;
    };
    d.upperThreshold = threshold("alert_threshold", "alert_threshold_float");
    d.lowerThreshold = threshold("alert_threshold_low", "alert_threshold_low_float");
    c.getInt("alert_type", d.alertType);
    interval("alert_interval", "alert_scale", d.alertInterval);
    c.getFlag("alert_embed_chart", d.embedChart);
    c.getFlag("alert_override", d.alertOverride);
    interval("override_interval", "override_scale", d.overrideInterval);
    // These two fields are fixed here and do not come from the key.
    d.furtherAlertSetting = 3;
    d.lastField = 0;
    b.counters.push_back(d);
  }
  std::int32_t groups = 0;
  key.getInt("perfmon_groups", groups);
  for (int i = 0; i < groups; ++i) {
    ConfigKey g = openMachine(key.path() + "\\perfmon_group_" + std::to_string(i));
    if (!g.isOpen()) continue;
    PerfmonCounterGroup group;
    g.getText("name", 196, group.name);
    g.getText("objects", 1024, group.objects);
    g.getInt("severity", group.severity);
    // A group needs both a name and objects; one that lacks either is dropped without a message.
    if (!group.name.empty() && !group.objects.empty()) b.groups.push_back(std::move(group));
  }
}

void CCorvaneRead::ReadScheduledTasksObject(const ConfigKey& key, ScheduledTasksBlock& b) const {
  key.getInt("scheduledtasks_interval", b.interval);
  key.getInt("scheduledtasks_interval_scale", b.intervalScale);
  b.intervalSeconds = scaledSeconds(b.interval, b.intervalScale);
  key.getWord("scheduledtasks_log_change", b.logChange);
  key.getWord("scheduledtasks_log_addremove", b.logAddRemove);
  b.ignoreLastResult = 1;
  key.getFlag("scheduledtasks_ignore_lastresult", b.ignoreLastResult);
  b.ignoreTimeTrigger = 1;
  key.getFlag("scheduledtasks_ignore_timetrigger", b.ignoreTimeTrigger);
  std::int32_t actions = 0;
  key.getInt("odbc_action_count", actions);
  for (int i = 0; i < actions; ++i) {
    std::int32_t target = 0;
    // The stored number is checked against the target type at load time, so numbers of other kinds
    // of targets never reach the list.
    if (key.getInt("odbc_action_" + std::to_string(i), target) &&
        IsTargetOfType(target, kTargetDatabase)) {
      b.databaseTargets.push_back(target);
    }
  }
  std::int32_t filters = 0;
  key.getInt("filter_count", filters);
  for (int i = 0; i < filters; ++i) {
    std::string filter;
    // A missing filter is skipped, so the list has no empty placeholders for gaps in the
    // numbering.
    if (key.getString("filter_" + std::to_string(i), filter))
      b.filters.push_back(std::move(filter));
  }
  key.getInt("filter_type", b.filterType);
}

// ----- Package assignment -----

int CCorvaneRead::PackageIndexById(int kind, int id) const {
  // The result is a position in healthPackages_, or -1 for an id that is not there. The package
  // lists of computers and groups hold such positions and not ids, so an id has to pass through
  // here before it is looked up in them.
  if (kind != kPackageKindHealth) return -1;  // the other kinds are not loaded here
  // The package questions ask this for every package and host; the walk is the fallback for a
  // table whose ids changed under the load.
  if (packageIdsArePositions_) return id >= 0 && id < healthPackageCount() ? id : -1;
  // If ids are duplicated, the first package with the id answers for all of them.
  for (std::size_t i = 0; i < healthPackages_.size(); ++i) {
    if (healthPackages_[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// Whether a package list (of positions) holds `index`; false for no list.
bool lists(const std::vector<std::uint8_t>* list, int index) {
  // The list elements are bytes and are compared as int, so an index of -1 matches nothing, and
  // neither would a position above 255.
  return list != nullptr && std::find(list->begin(), list->end(), index) != list->end();
}

}  // namespace

bool CCorvaneRead::IsPackageGlobal(int id, int kind) const {
  const int index = PackageIndexById(kind, id);
  return index >= 0 && healthPackages_[static_cast<std::size_t>(index)].global != 0;
}

bool CCorvaneRead::IsPackageAssignedToGroup(int id, int group, int kind) const {
  return isPackageAssignedToGroupAt(PackageIndexById(kind, id), group, kind);
}

// Looks only at the computer's own block list. An unknown computer or package counts as not
// blocked.
bool CCorvaneRead::IsPackageBlockedForComputer(int id, int group, int member, int kind) const {
  const ComputerEntry* c = memberComputer(group, member);
  const int index = PackageIndexById(kind, id);
  return c != nullptr && index >= 0 && lists(c->blocked.ofKind(kind), index);
}

bool CCorvaneRead::IsPackageAssigned(int id, int group, int member, int kind) const {
  return isPackageAssignedAt(PackageIndexById(kind, id), group, memberComputer(group, member),
                             kind);
}

bool CCorvaneRead::isPackageAssignedToGroupAt(int index, int group, int kind) const {
  // A negative index is how PackageIndexById reports an unknown package, so this test must come
  // before the index is used on the table.
  if (index < 0) return false;
  // Tested before the group, so a global package counts as assigned even when the group number is
  // out of range.
  if (healthPackages_[static_cast<std::size_t>(index)].global != 0) return true;
  return group >= 0 && group < groupCount() &&
         lists(groups_[static_cast<std::size_t>(group)].packages.ofKind(kind), index);
}

// Takes the computer as a pointer so that loops over packages look it up only once. Without a
// computer only the global flag and the group decide.
bool CCorvaneRead::isPackageAssignedAt(int index, int group, const ComputerEntry* computer,
                                       int kind) const {
  if (index < 0) return false;
  // Blocked for the computer, else assigned to it, to every group, or to its group.
  if (computer != nullptr && lists(computer->blocked.ofKind(kind), index)) return false;
  // This comes after the block list: a package that is both blocked and assigned for the same
  // computer, or blocked and global, is not assigned.
  if (computer != nullptr && lists(computer->assigned.ofKind(kind), index)) return true;
  return isPackageAssignedToGroupAt(index, group, kind);
}

bool CCorvaneRead::PackageHasObject(int position, int objectType) const {
  if (position < 0 || position >= healthPackageCount()) return false;
  const HealthPackage& p = healthPackages_[static_cast<std::size_t>(position)];
  return p.settings != nullptr && p.settings->hasObject(objectType);
}

// Returns positions in the table, in table order, not package ids. The result is empty if nothing
// matches.
std::vector<int> CCorvaneRead::GetPackagesWithObject(int group, int member, int objectType) const {
  std::vector<int> result;
  const ComputerEntry* computer = memberComputer(group, member);
  for (int i = 0; i < healthPackageCount(); ++i) {
    // The object test comes first and spares the assignment lookup for packages without the
    // object. The lookup goes through the package's id, so packages that share an id get the
    // answer of the first one.
    if (PackageHasObject(i, objectType) &&
        isPackageAssignedAt(
            PackageIndexById(kPackageKindHealth, healthPackages_[static_cast<std::size_t>(i)].id),
            group, computer, kPackageKindHealth)) {
      result.push_back(i);
    }
  }
  return result;
}

// Tells whether at least one assigned package has disk space, performance counter or autorun
// settings. It follows the same assignment rules as GetPackagesWithObject, but stops at the first
// hit and builds no list.
bool CCorvaneRead::HasSnmpMonitoredObjects(int group, int member) const {
  const ComputerEntry* computer = memberComputer(group, member);
  for (int i = 0; i < healthPackageCount(); ++i) {
    if (!PackageHasObject(i, kObjectDiskSpace) && !PackageHasObject(i, kObjectPerfmon) &&
        !PackageHasObject(i, kObjectAutorun)) {
      continue;
    }
    if (isPackageAssignedAt(
            PackageIndexById(kPackageKindHealth, healthPackages_[static_cast<std::size_t>(i)].id),
            group, computer, kPackageKindHealth)) {
      return true;
    }
  }
  return false;
}
