#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentconfig/perfmon_counter_definition.h"

// Object types of a health package, in the order of their subkeys.
enum HealthObjectType : int {
  kObjectService = 0,
  kObjectExternalProgram = 1,
  kObjectEventLog = 2,
  kObjectProcess = 3,
  kObjectDiskSpace = 4,
  kObjectAutorun = 5,
  kObjectPerfmon = 6,
  kObjectFileMonitor = 7,
  kObjectTimeSync = 8,
  kObjectScheduledTasks = 9,
};

// Service monitoring ("SERVICE").
struct ServiceBlock {
  struct NumberedEntry {
    std::string name;  // at most 256 characters
    std::int32_t number = 0;
  };
  std::int32_t type = 0;  // 0 all services, 1 the listed ones
  std::int32_t monitorInterval = 0;
  std::int32_t monitorScale = 0;
  std::int32_t monitorStart = 0;
  std::int32_t checkAllOnStartup = 0;
  std::int32_t monitorDynamic = 0;
  std::int32_t monitorStatus = 0;
  std::int32_t monitorScm = 0;
  std::int32_t monitorDrivers = 0;
  std::int32_t logStatusChange = 0;
  std::int32_t logScmChange = 0;
  std::int32_t stoppedRepeatAlerts = 0;
  std::int32_t repeatAlertsInterval = 0;
  std::int32_t repeatAlertsScale = 0;
  std::int32_t repeatAlertsSeconds = 0;
  std::int32_t targetFlag = 0;
  std::int32_t target = 0;
  std::int32_t logStatusControl = 0;
  std::vector<std::string> services;
  std::vector<NumberedEntry> numberedEntries;
};

// Scheduled runs of external programs ("3RDPARTY").
struct ExternalProgramBlock {
  struct Schedule {
    std::int32_t kind = 0;  // 0 daily at a time on the marked days, 1 recurring
    std::string name;
    std::string executable;  // at most 1023 characters
    std::int32_t daysWeek = 0;
    std::int32_t daysCalendar = 0;
    std::int32_t hour = 0;
    std::int32_t minute = 0;
    std::int32_t recurInterval = 0;
    std::int32_t recurScale = 0;
    std::int32_t recurSeconds = 0;
    std::int32_t restrict = 0;
    std::int32_t startHour = 0;
    std::int32_t startMinute = 0;
    std::int32_t endHour = 0;
    std::int32_t endMinute = 0;
    std::int32_t isolation = 0;
    std::int32_t timeout = 0;
    std::int32_t terminateChildren = 0;
    std::int64_t lastRun = 0;
  };
  std::int32_t logOk = 0;
  std::int32_t logError = 0;
  std::vector<Schedule> schedules;  // at most 64
};

// Event-log maintenance ("EVENTLOG").
struct EventLogBlock {
  struct Schedule {
    std::int32_t compress = 0;
    std::int32_t clearLog = 0;
    std::int32_t logAction = 0;
    std::string logName;  // at most 128 characters
    std::string file;     // at most 260 characters
    std::int32_t hour = 0;
    std::int32_t minute = 0;
    std::int32_t daysWeek = 0;
    std::int32_t daysCalendar = 0;
  };
  std::int32_t fullDetect = 0;
  std::int32_t fullDetectInterval = 0;
  std::int32_t fullDetectScale = 0;
  std::int32_t fullDetectTarget = 0;
  std::vector<Schedule> schedules;  // at most 64
};

// One required process of a process-monitoring object.
struct ProcessEntry {
  std::string name;
  std::string commandLine;
  std::int32_t count = 0;
};

// Process monitoring ("PSMEM").
struct ProcessBlock {
  std::int64_t lastCheck = 0;
  std::int32_t bootDelay = 0;
  std::int32_t checkInterval = 0;
  std::int32_t alertMax = 0;
  std::int32_t alertScale = 0;
  std::int32_t alertSeconds = 0;
  std::int32_t eventlog = 0;
  std::vector<ProcessEntry> processes;
};

// The limits of a disk-space object, copied to the disk-space checker.
struct DiskspaceSettings {
  std::array<std::int32_t, 4> checkerFields{};
  std::int32_t percentLimitOn = 0;
  std::int32_t percentLimit = 0;
  std::int16_t percentLimitLog = 0;
  std::int32_t absoluteLimitOn = 0;
  std::uint64_t absoluteLimitBytes = 0;
  std::int32_t absoluteLimit = 0;
  std::int16_t absoluteLimitUnit = 0;  // 0 megabytes, 1 gigabytes
  std::int16_t absoluteLimitLog = 0;
  std::int32_t trendLimitOn = 0;
  std::int32_t trendNoWeekends = 0;
  std::int32_t trendLimit = 0;
  std::int16_t trendLog = 0;
  std::array<std::int32_t, 10> checkerState{};

  // The absolute limit in megabytes.
  std::int64_t GetAbsoluteLimitInMB() const;
};

// Disk space ("DISKSPACE").
struct DiskspaceBlock {
  struct Folder {
    std::string path;  // at most 259 characters
    std::array<std::int32_t, 9> options{};
    std::uint64_t sizeBytes = 0;
    std::int32_t percentage = 0;
    std::int32_t seconds = 0;
  };
  std::int32_t monitorAll = 0;
  std::int32_t drives = 0;
  std::int32_t intervalTiny = 0;
  std::int32_t intervalSmall = 0;
  std::int32_t intervalLarge = 0;
  DiskspaceSettings limits;
  std::int32_t trendPeriod = 0;
  std::int32_t trendPeriodUnit = 0;  // 0 minutes, 1 hours
  std::int32_t trendPeriodSeconds = 0;
  std::int32_t targetFlag = 0;
  std::int32_t target = 0;
  std::vector<Folder> folders;
};

// File monitoring ("FILEMON").
struct FileMonitorBlock {
  struct Entry {
    std::string path;  // at most 259 characters
    std::array<std::int32_t, 11> options{};
    std::int32_t realtime = 0;
    std::int32_t interval = 0;
    std::optional<std::string> filter;  // lower case
  };
  std::int32_t target = 0;
  std::int32_t realtime = 0;
  std::int32_t interval = 0;
  std::int32_t frequency = 0;
  std::int32_t scale = 0;
  std::int32_t frequencySeconds = 0;
  std::int32_t useFileWriteTime = 0;
  std::int32_t useFileSizeChange = 0;
  std::int32_t ignoreLargeFiles = 0;
  std::int32_t ignoreLargeFilesMb = 0;
  std::int32_t ignore64BitRedirection = 0;
  std::vector<Entry> entries;  // at most 64
};

// Autorun tracking ("AUTORUN").
struct AutorunBlock {
  std::int32_t applications = 0;
  std::int32_t applicationsLog = 0;
  std::int32_t registry = 0;
  std::int32_t registryLog = 0;
  std::int32_t files = 0;
  std::int32_t filesLog = 0;
  std::int32_t targetFlag = 0;
  std::int32_t target = 0;
};

// Time synchronisation ("NTP").
struct TimeSyncBlock {
  std::int32_t tolerance = 0;
  std::int32_t toleranceEventlog = 0;
  std::int32_t interval = 0;
  std::int32_t intervalScale = 0;
  std::int32_t intervalSeconds = 0;
  std::string servers;  // at most 1023 characters
  std::int32_t recurringEnable = 0;
  std::int32_t recurringInterval = 0;
  std::int32_t recurringScale = 0;
  std::int32_t recurringSeconds = 0;
  std::int32_t adjustLocalTime = 0;
};

// Performance counters ("PERFMON").
struct PerfmonBlock {
  std::int32_t delay = 0;
  std::vector<PerfmonCounterDefinition> counters;  // at most 96
  std::vector<PerfmonCounterGroup> groups;
};

// Scheduled tasks ("TASKS").
struct ScheduledTasksBlock {
  std::int32_t interval = 0;
  std::int32_t intervalScale = 0;
  std::int32_t intervalSeconds = 0;
  std::int16_t logChange = 0;
  std::int16_t logAddRemove = 0;
  std::int32_t ignoreLastResult = 0;
  std::int32_t ignoreTimeTrigger = 0;
  std::vector<std::int32_t> databaseTargets;
  std::vector<std::string> filters;
  std::int32_t filterType = 0;
};

// The ten monitoring objects of one health package. A new record is all zero and empty; the
// object readers apply the defaults of the values they read, so an object whose subkey is
// missing stays off.
struct HealthPackageSettings {
  ServiceBlock service;
  ExternalProgramBlock externalProgram;
  EventLogBlock eventLog;
  ProcessBlock process;
  DiskspaceBlock diskspace;
  AutorunBlock autorun;
  PerfmonBlock perfmon;
  FileMonitorBlock fileMonitor;
  TimeSyncBlock timeSync;
  ScheduledTasksBlock scheduledTasks;

  // Whether the settings carry the object of the given type.
  bool hasObject(int objectType) const;
};

// One health package as loaded, in load (= id) order.
struct HealthPackage {
  std::int32_t id = 0;
  std::int32_t order = 0;
  std::int32_t enable = 0;
  std::int32_t hide = 0;
  std::int32_t loaded = 0;
  std::int32_t changed = 0;
  std::string name;  // the subkey name, at most 195 characters
  std::optional<std::string> description;
  std::int32_t global = 0;
  std::int32_t overrideTargets = 0;
  std::int16_t overrideTargetCount = 0;
  std::vector<std::uint16_t> overrideTargetList;  // at most 128
  std::int32_t autoassign = 0;
  std::string autoassignService;
  std::int32_t autoassignOsEvalType = 0;
  std::int32_t autoassignOs = 0;
  std::int32_t autoassignOsPlatform = 0;
  std::unique_ptr<HealthPackageSettings> settings;
};
