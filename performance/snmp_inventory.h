#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agentconfig/health_package.h"
#include "performance/snmp_host_poll.h"
#include "performance/snmp_session.h"
#include "servicecore/user_account.h"

namespace brellix::logging {
class LoggingFile;
}

// The heartbeat's picture of one host it watches over SNMP: the SNMP version the host answers,
// whether it is a Windows machine, and on request its up time, system description and remote
// operating system, disks (UCD-SNMP dskTable, else HOST-RESOURCES hrStorageTable), network
// interfaces with addresses, counters and utilisation, running processes, VMware guests and the
// bridge forwarding table. It counts failed refreshes, disables itself after repeated failures
// and, once disabled, comes back when a probe of the host is answered again.
//
// SNMP failures are never thrown: they become empty texts, missing rows, log lines and the
// failure count. One inventory is used by one thread at a time (the host's check thread).
namespace brellix::snmp {

struct SnmpHardwareInfo {
  std::string systemDescription;
  std::string serialNumber;
  std::string cpuDescription;
  std::int32_t processorCount = 0;
  std::int32_t memoryMb = 0;
};

class SnmpInterface {
 public:
  std::string description;
  std::string macAddress;
  std::string ipAddress;
  std::int64_t speed = 0;  // bit/s; 64 bits so links above 2 Gbit/s keep their speed
  bool isOperational = false;
  std::int64_t sampleTime = 0;
  double utilisation = 0;  // percent of twice the speed, over the last two samples
  std::uint64_t octetsIn = 0;
  std::uint64_t octetsOut = 0;

  // Stores a new counter sample and, from the second one on, the utilisation.
  void updateCounters(std::uint64_t newIn, std::uint64_t newOut, std::int64_t now);
  // Takes the description and speed of a fresh reading and feeds its counters in, keeping this
  // interface's sample history.
  void assignFrom(const SnmpInterface& fresh, std::int64_t now);
};

struct SnmpDiskSpace {
  std::string mountPoint;
  std::string device;  // empty for HOST-RESOURCES disks
  std::int32_t totalMb = 0;
  std::int32_t availableMb = 0;
};

struct SnmpVirtualMachine {
  std::string productName, productVersion, productBuild, displayName, configurationFile,
      guestSystem;
  std::int32_t memorySize = 0;
  std::int32_t cpuCount = 0;
  std::string state, uuid;
};

struct SnmpBridgeEntry {
  std::string macAddress;  // "00-11-22-33-44-55"
  std::int32_t port = 0;
};

class SnmpInventory {
 public:
  static constexpr std::int32_t kStateUnknown = 0;
  static constexpr std::int32_t kStateAnswering = 1;
  static constexpr std::int32_t kStateFailing = 2;
  static constexpr int kTableRequestLimit = 1024;
  static constexpr int kColumnRequestLimit = 128;
  // The most disks and interfaces one host contributes: an agent whose table never ends gives
  // this many rows, not one alert per row it made up.
  static constexpr std::size_t kMaxTableRows = 128;

  SnmpInventory(const SnmpUser& credentials, const std::string& host, std::int32_t version);
  SnmpInventory(const SnmpInventory& other);
  SnmpInventory& operator=(const SnmpInventory& other);
  ~SnmpInventory();

  // 3, 2 or 1: the first version that answers sysDescr, trying 3 first; 0 when none does (the
  // inventory is then disabled).
  std::int32_t detectSnmpVersion();
  bool isWindowsHost() const;
  bool isSnmpDisabled() const { return state_ == kStateFailing && failureCount_ > 7; }
  bool refresh(bool uptime, bool systemInfo, bool disks, bool interfaces, bool processes,
               bool virtualMachines, bool bridgeTable);
  SnmpHardwareInfo getHardwareSystemInfo();

  std::string getSystemDescription() const { return hardware_.systemDescription; }
  // At most kMaxTableRows disks; reportedDiskCount() says how many the host reported.
  std::vector<SnmpDiskSpace> getDiskSpace() const { return disks_; }
  std::size_t reportedDiskCount() const { return reportedDisks_; }
  std::vector<ProcessEntry> getProcesses() const { return processes_; }
  // The interfaces of the last reading (at most kMaxTableRows), each with its sample history
  // kept from the readings before under the same description.
  const std::vector<SnmpInterface>& interfaces() const { return interfaces_; }
  const std::vector<SnmpVirtualMachine>& virtualMachines() const { return virtualMachines_; }
  const std::vector<SnmpBridgeEntry>& bridgeEntries() const { return bridgeEntries_; }
  const SnmpHardwareInfo& hardware() const { return hardware_; }
  std::uint32_t upTimeSeconds() const { return upTime_; }
  std::int32_t version() const { return version_; }
  std::int32_t state() const { return state_; }
  std::int32_t failureCount() const { return failureCount_; }
  const std::string& productName() const { return productName_; }
  const std::string& kernelRelease() const { return versionText_; }
  bool is64Bit() const { return is64Bit_; }
  std::int32_t architecture() const { return architecture_; }

  void setLogger(logging::LoggingFile* logger) { logger_ = logger; }
  // For tests: the wait for each answer (5 s by default) and the clock of utilisation samples.
  void setRequestTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  void setClock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }

  // A new session for the current version (version detection opens one per version tried).
  void openSession();
  void closeSession();
  // The host's session, kept across refreshes with its discovered engine; the host's counters
  // send their requests through it too.
  std::shared_ptr<system::performance::SnmpHostPoll> hostPoll() const { return poll_; }
  std::string getOid(const std::string& oid);
  std::map<std::string, std::string> walkTable(const std::string& baseOid, bool keyByIndex);
  std::vector<std::string> walkColumn(const std::string& baseOid, bool asMacAddress);

 private:
  // Rows of a subtree in the order received: (index after baseOid, value text). Ends when the
  // answers leave the subtree or stop increasing, or after `limit` requests (logged).
  std::vector<std::pair<std::string, std::string>> walk(const std::string& baseOid, int limit,
                                                        bool acceptZeroBytes, bool asMacAddress,
                                                        bool keepWholeOid);
  // Starts a refresh on the kept session, or opens one.
  void resumeSession();
  std::vector<SnmpDiskSpace> readDisks();
  std::vector<SnmpInterface> readInterfaces();
  void readProcesses();
  std::vector<SnmpVirtualMachine> readVirtualMachines();
  std::vector<SnmpBridgeEntry> readBridgeTable();
  void log(std::int32_t level, const std::string& text) const;
  void log(std::int32_t level, const std::string& component, const std::string& text) const;
  std::int64_t now() const;

  std::shared_ptr<system::performance::SnmpHostPoll> poll_;
  logging::LoggingFile* logger_ = nullptr;  // not owned
  std::string host_;
  std::int32_t version_;
  SnmpUser credentials_;
  bool hasV3Failed_ = false;
  bool isLastGetUnanswered_ = false;  // the last getOid() timed out
  std::uint32_t upTime_ = 0;
  std::string productName_;
  std::string versionText_;
  std::string edition_;
  std::int32_t servicePackMajor_ = 0;
  std::int32_t osLevel_ = 0;
  bool is64Bit_ = false;
  std::int32_t productType_ = 0;
  std::int32_t architecture_ = 0;
  SnmpHardwareInfo hardware_;
  std::vector<SnmpInterface> interfaces_;
  std::vector<SnmpDiskSpace> disks_;
  std::size_t reportedDisks_ = 0;
  std::vector<ProcessEntry> processes_;
  std::vector<SnmpVirtualMachine> virtualMachines_;
  std::vector<SnmpBridgeEntry> bridgeEntries_;
  std::int32_t state_ = kStateUnknown;
  std::int32_t failureCount_ = 0;
  std::int32_t bridgeState_ = 0;
  std::chrono::milliseconds timeout_ = brellix::system::performance::kSnmpRequestTimeout;
  std::function<std::int64_t()> clock_;
};

}  // namespace brellix::snmp
