/*
 * Converts a disk-space limit to megabytes and decides from a package's loaded values whether a
 * given monitoring object has anything to do.
 */
#include "agentconfig/health_package.h"

std::int64_t DiskspaceSettings::GetAbsoluteLimitInMB() const {
  // Widened before multiplying: 3000000 gigabytes make 3072000000 megabytes, more than 32 bits
  // with a sign can hold. Units other than 1 count as megabytes.
  return absoluteLimitUnit == 1 ? static_cast<std::int64_t>(absoluteLimit) * 1024 : absoluteLimit;
}

bool HealthPackageSettings::hasObject(int objectType) const {
  switch (objectType) {
    case kObjectService:
      // Something must be monitored, and there must be services to apply it to; numbered entries
      // are enough whatever the type.
      return (service.monitorStatus != 0 || service.monitorScm != 0 ||
              service.monitorDrivers != 0) &&
             (service.type == 0 || (service.type == 1 && !service.services.empty()) ||
              !service.numberedEntries.empty());
    case kObjectExternalProgram:
      return !externalProgram.schedules.empty();
    case kObjectEventLog:
      return !eventLog.schedules.empty() || eventLog.fullDetect != 0;
    case kObjectProcess:
      return !process.processes.empty();
    case kObjectDiskSpace:
      return diskspace.monitorAll != 0 || diskspace.drives != 0 || !diskspace.folders.empty();
    case kObjectAutorun:
      return autorun.applications != 0 || autorun.registry != 0 || autorun.files != 0;
    case kObjectPerfmon:
      return !perfmon.counters.empty();
    case kObjectFileMonitor:
      return !fileMonitor.entries.empty();
    case kObjectTimeSync:
      return !timeSync.servers.empty() && timeSync.interval > 0;
    case kObjectScheduledTasks:
      return scheduledTasks.interval > 0;
    default:
      return false;
  }
}
