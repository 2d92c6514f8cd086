#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agentconfig/computer_records.h"
#include "agentconfig/config_key.h"
#include "agentconfig/health_package.h"
#include "agentconfig/maintenance_schedule.h"
#include "agentconfig/network_interfaces.h"
#include "agentconfig/notification_target.h"
#include "agentconfig/user_windows_account.h"
#include "foundation/registry.h"
#include "foundation/services_wrapper.h"
#include "platform/wipe.h"
#include "servicecore/user_account.h"

// The SNMP trap receiver's settings as the heartbeat monitor loads them (MIB files among them).
struct SnmpReceiverSettings {
  std::int32_t port = 0;
  std::int32_t incomingLimit = 0;
  std::int32_t incomingPeriod = 0;
  std::int32_t incomingPeriodScale = 0;
  std::int32_t allowAllIpNetworks = 0;
  std::vector<std::string> ipNetworks;
  std::vector<std::string> mibFiles;
  std::vector<std::string> communities;
  std::vector<brellix::snmp::SnmpUser> users;
  std::int32_t trapTargetNumber = 0;
  std::vector<std::string> trapTargetTexts;
  std::vector<std::uint16_t> trapTargets;
  std::int32_t eventlogEnable = 0;
  std::int16_t eventlogSeverity = 0;
  std::int32_t filterType = 0;
  std::vector<std::string> eventlogFilters;
};

// The values of the configuration's root key (and of the same key of the current user).
struct GlobalSettings {
  std::string remoteUpdateSource;
  std::int32_t bootSettings = 1;
  std::int32_t bootDelay = 120;
  std::int32_t bootDelayTargets = 0;
  std::int32_t hostnameDbType = 0;
  std::int32_t dbUseFqdn = 0;
  std::uint8_t useUtcTime = 0;
  std::int32_t debugLevel = 1;
  std::int32_t debugLevelHb = 1;
  std::int32_t debugLevelMaxSize = 30;
  std::string webInterface;
  std::int32_t maxTempfileSize = 32;
  std::int32_t versionGui = 0;
  std::int32_t autoupdateLastSkippedVersion = 0;
  std::int32_t heartbeatInterval = 60;
  std::int32_t heartbeatEventlogPositive = 2;
  std::int32_t heartbeatEventlogNegative = 2;
  std::int32_t hbRepeatAlerts = 1;
  std::int32_t hbMaxNotification = 12;
  std::int32_t hbMaxNotificationScale = 1;
  std::int32_t hbMaxNotificationSeconds = 12 * 3600;
  std::int32_t maxNotification = 24;
  std::int32_t maxNotificationScale = 1;
  std::int32_t maxNotificationSeconds = 24 * 3600;
  std::int32_t maintenanceAppliesToEmail = 0;
  std::int32_t maintenanceAppliesToPager = 0;
  std::int32_t hbAlertAgentStopped = 1;
  std::int32_t hbAlertAction = -1;  // no target
  std::int32_t hbThreadsDynamic = 1;
  std::int32_t hbThreadsCount = 50;
  std::int32_t remoteUpdateAuthPreference = 0;
  std::string globalCredentialsId;
  std::int32_t databaseSwitch = 0;
  std::int32_t databaseTarget = -1;  // no target
  std::int32_t snmpVersionForInventory = 1;
};

// What the reader knows of the machine it runs on.
struct PlatformDescription {
  std::int32_t known = 0;
  std::uint16_t level = 0;  // release level: 10 is the newest known
  std::string releaseName;
  std::string summary;
  std::string edition;
  std::int32_t serverFamily2012 = 0;
  std::int16_t servicePackMajor = 0;
  std::int16_t productType = 0;  // 1 workstation, 2 domain controller, 3 server
  std::string productTypeText;
  std::int32_t is64Bit = 0;
  std::int32_t terminalServer = 0;
  std::int32_t extendedProductInformation = 0;
  std::int32_t serverCore = 0;
  std::int32_t hyperVRole = 0;
};

// The heartbeat monitor's picture of the whole agent configuration: one object reads the
// configuration tree once, in a fixed order of readers, into tables of fixed capacity and then
// answers questions about it. The object is never updated: a reload builds a new one.
//
// Not synchronised: the owner loads, uses and destroys it under its own lock (the heartbeat
// monitor's cycle lock); after loading, any number of threads may read it while no load runs.
// Records handed out by reference stay valid while the object lives.
class CCorvaneRead : public CRegistry {
 public:
  // Reads the registry store of the current CORVANE_ROOT.
  CCorvaneRead();
  ~CCorvaneRead() override;
  CCorvaneRead(const CCorvaneRead&) = delete;
  CCorvaneRead& operator=(const CCorvaneRead&) = delete;

  // Where load warnings go besides warnings(): entries skipped beyond a capacity, values that
  // could not be written back, repaired identifiers.
  void setLogSink(std::function<void(const std::string&)> sink) { logSink_ = std::move(sink); }
  const std::vector<std::string>& warnings() const { return warnings_; }

  // The readers, in the order the heartbeat monitor calls them.
  void AllocateComputerTable(int mode);
  int ReadGlobalSettings();
  int ReadGroups(int addDefault);
  int ReadTargets();
  // The self-support utility's form: database targets stay in the table with their connection
  // settings. 0 when the targets key cannot be opened, has no subkeys or a target cannot be
  // stored. With `createMissingIdentifiers`, a target without "guid" or "uuid" gets a new one
  // written into its key, and `changed` (when given) is set to 1 if anything was written;
  // without it nothing is written.
  int ReadTargets(bool createMissingIdentifiers, std::int32_t* changed = nullptr);
  int ReadHeartbeatOptions();
  int ReadHealthPackages();
  int ReadSnmpSettings();
  int ReadComputers();
  // Frees every computer record and clears the groups' member lists.
  void FreeComputers();

  // Global settings and platform facts.
  const GlobalSettings& globals() const { return globals_; }
  const std::array<std::uint8_t, 512>& tempfileKey() const { return tempfileKey_; }
  const std::vector<std::string>& customEventLogs() const { return customEventLogs_; }
  const PlatformDescription& platformDescription() const { return platform_; }
  std::string machineName() const { return GetMachineName(); }
  const std::vector<brellix::network::NetworkAdapter>& localAdapters() const { return adapters_; }
  std::string fullyQualifiedMachineName() const { return GetFullyQualifiedMachineName(); }
  std::int32_t ansiCodePage() const { return ansiCodePage_; }
  std::string GetDatabaseHostname() const;
  bool IsLocalComputer(const std::string& name, const std::string& address) const;
  // The mail character-set name of the code page (with the reader's release level).
  std::string GetCharsetName() const;
  static std::string charsetNameOf(std::int32_t codePage, int level);

  // Groups, variables and computers.
  int groupCount() const { return static_cast<int>(groups_.size()); }
  const ComputerGroup& group(int index) const { return groups_[static_cast<std::size_t>(index)]; }
  int variableCount() const { return static_cast<int>(variables_.size()); }
  const GroupVariable& variable(int index) const {
    return variables_[static_cast<std::size_t>(index)];
  }
  int computerCount() const { return static_cast<int>(computers_.size()); }
  const ComputerEntry* computer(int index) const;
  std::map<std::string, std::string> GetVariables(int group, int member) const;
  static std::string DecodeNotes(const std::string& text);
  int FindComputer(const std::string& text) const;
  int FindGroupByComputerName(const std::string& text) const;
  int FindComputerPositionInGroup(const std::string& text) const;
  int GetGroupOfComputer(const std::string& text) const;

  // Maintenance windows: 1 when a window of the group is active, else 2 when one of the
  // computer's own is, else 0; `scheduleIndex` >= 0 tests only that schedule of each list.
  int IsInMaintenance(int group, const ComputerMaintenance* computer, int scheduleIndex) const;
  int IsInMaintenance(int group, const ComputerMaintenance* computer, int scheduleIndex,
                      std::int64_t now) const;
  static bool IsScheduleActive(const MaintenanceSchedule& schedule, const LocalMoment& now);

  // Notification targets.
  int targetCount() const { return static_cast<int>(targets_.size()); }
  NotificationTarget* target(int index);
  const NotificationTarget* target(int index) const;
  int AddTarget(const NotificationTarget& record, int position, int identifier);
  int RemoveTarget(int index, int replace, int replacement);
  int MakeTargetIdsUnique();
  int CountTargetsOfType(int type) const;
  bool IsTargetOfType(int index, int type) const;
  int CheckDatabaseTarget(std::int32_t& flag, std::int32_t& index) const;
  static std::string NewUuidText();
  static std::string NewGuidText();

  // Health packages.
  int healthPackageCount() const { return static_cast<int>(healthPackages_.size()); }
  const HealthPackage& healthPackage(int index) const {
    return healthPackages_[static_cast<std::size_t>(index)];
  }
  int PackageIndexById(int kind, int id) const;
  bool IsPackageGlobal(int id, int kind) const;
  bool IsPackageAssignedToGroup(int id, int group, int kind) const;
  bool IsPackageBlockedForComputer(int id, int group, int member, int kind) const;
  bool IsPackageAssigned(int id, int group, int member, int kind) const;
  bool PackageHasObject(int position, int objectType) const;
  bool HasSnmpMonitoredObjects(int group, int member) const;
  std::vector<int> GetPackagesWithObject(int group, int member, int objectType) const;

  // SNMP settings and stored credentials.
  const SnmpReceiverSettings* snmpSettings() const { return snmpSettings_.get(); }
  std::int32_t snmpEnabled() const { return snmpEnable_; }
  // Unprotects a stored blob into a buffer of `outSize` bytes; 0 or the Win32 number.
  static std::uint32_t UnprotectData(const std::uint8_t* data, std::size_t size, char* out,
                                     std::size_t outSize) {
    return brellix::unprotectData(data, size, out, outSize);
  }
  std::string GetLegacyAccountId(const std::string& userName, const std::string& password);
  bool HasAccount(const std::string& id) const;
  const brellix::UserAccount* FindAccount(const std::string& id) const;
  const brellix::UserWindowsAccount* GetWindowsAccount(const std::string& id) const;
  const brellix::snmp::SnmpUser* GetSnmpUser(const std::string& id) const;
  std::string GetAuthenticationId(int computer, int group) const;
  std::size_t accountCount() const { return accounts_.size(); }

  // This machine's services, to test whether a service is installed. Filled on first use.
  brellix::services::ServicesWrapper& servicesList() { return servicesList_; }

 private:
  void warn(const std::string& text);
  void warnOnce(int& counter, const std::string& text);
  ConfigKey openMachine(const std::string& path) const;
  ConfigKey openUser(const std::string& path) const;

  void DescribePlatform();
  void ReadCustomEventLogs();
  void ReadAccounts();
  bool ReadWindowsPassword(brellix::UserWindowsAccount& account) const;
  std::string readLegacyCredentials(const ConfigKey& credentials, const ConfigKey& group,
                                    const std::string& prefix);
  void ReadComputerSettings(const ConfigKey& key, int n, ComputerEntry& entry);
  // Computer `n` (named `name`) of a group's key; `userKey` holds the group's per-user settings.
  std::unique_ptr<ComputerEntry> ReadComputer(const ConfigKey& key, const ConfigKey& userKey,
                                              const ComputerGroup& group, int n,
                                              const std::string& name);
  void ReadSchedules(const ConfigKey& key, const std::string& prefix, int count,
                     std::vector<MaintenanceSchedule>& out) const;
  void ReadTarget(const ConfigKey& key, NotificationTarget& t) const;
  // Fills the target table from the subkeys of the targets key in "Position" order; 0 when a
  // target cannot be stored.
  int ReadTargetTable(const ConfigKey& targetsKey);
  std::string FindKeyNameById(int kind, int id, const std::string& keyPath) const;
  void ReadHealthPackage(const std::string& path, const std::string& name, HealthPackage& p);
  void ReadServiceObject(const ConfigKey& key, ServiceBlock& block) const;
  void ReadExternalProgramObject(const ConfigKey& key, ExternalProgramBlock& block) const;
  void ReadEventLogObject(const ConfigKey& key, EventLogBlock& block) const;
  void ReadProcessObject(const ConfigKey& key, ProcessBlock& block) const;
  void ReadDiskspaceObject(const ConfigKey& key, DiskspaceBlock& block) const;
  void ReadFileMonitorObject(const ConfigKey& key, FileMonitorBlock& block) const;
  void ReadAutorunObject(const ConfigKey& key, AutorunBlock& block) const;
  void ReadTimeSyncObject(const ConfigKey& key, TimeSyncBlock& block) const;
  void ReadPerfmonObject(const ConfigKey& key, const std::string& packageName,
                         PerfmonBlock& block) const;
  void ReadScheduledTasksObject(const ConfigKey& key, ScheduledTasksBlock& block) const;
  const ComputerEntry* memberComputer(int group, int member) const;
  // Whether the package at `index` (-1 for none) is assigned to `computer` of `group`.
  bool isPackageAssignedAt(int index, int group, const ComputerEntry* computer, int kind) const;
  // Whether the package at `index` (-1 for none) is global or assigned to `group`.
  bool isPackageAssignedToGroupAt(int index, int group, int kind) const;

  std::function<void(const std::string&)> logSink_;
  std::vector<std::string> warnings_;

  std::map<std::string, std::shared_ptr<brellix::UserAccount>> accounts_;
  std::map<std::string, std::string> legacyAccounts_;
  std::vector<brellix::network::NetworkAdapter> adapters_;
  GlobalSettings globals_;
  std::vector<std::string> customEventLogs_;
  std::unique_ptr<SnmpReceiverSettings> snmpSettings_;
  std::int32_t snmpEnable_ = 0;
  // A secret: wiped when the reader goes.
  platform::WipingBytes<512> tempfileKey_;
  std::vector<std::unique_ptr<ComputerEntry>> computers_;
  std::vector<ComputerGroup> groups_;
  std::vector<GroupVariable> variables_;
  std::vector<std::unique_ptr<NotificationTarget>> targets_;
  std::int32_t targetsChanged_ = 0;
  std::vector<HealthPackage> healthPackages_;
  // True when every package's id is its position, as the load orders them.
  bool packageIdsArePositions_ = true;
  std::int32_t ansiCodePage_ = 0;
  PlatformDescription platform_;
  std::string agentDirectory_;
  std::string agentExecutable_;
  brellix::services::ServicesImplLocal servicesList_;

  // Warnings about capacities are given once per load and table.
  int groupOverflow_ = 0;
  int computerOverflow_ = 0;
  int memberOverflow_ = 0;
  int targetOverflow_ = 0;
  int packageOverflow_ = 0;
  int eventLogOverflow_ = 0;
};
