#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentconfig/maintenance_schedule.h"

// Capacities of the configuration reader's tables; a reader never stores more.
inline constexpr int kMaxGroups = 384;
inline constexpr int kMaxComputers = 11000;
inline constexpr int kMaxTargets = 128;
inline constexpr int kMaxVariables = 32;
inline constexpr int kMaxHealthPackages = 96;
inline constexpr int kMaxCustomEventLogs = 30;

// Package kinds as the assignment queries name them.
inline constexpr int kPackageKindFilter = 5;
inline constexpr int kPackageKindHealth = 6;
inline constexpr int kPackageKindTracking = 7;
inline constexpr int kPackageKindFlatFile = 9;

// Capacities of the package lists of a group or computer, by kind.
inline constexpr std::size_t kFilterListCapacity = 128;
inline constexpr std::size_t kFlatFileListCapacity = 64;
inline constexpr std::size_t kHealthListCapacity = 96;
inline constexpr std::size_t kTrackingListCapacity = 32;

// The packages assigned to (or blocked for) a group or computer: one byte per package, the
// package's position in the table of its kind.
struct PackageLists {
  std::vector<std::uint8_t> filter;
  std::vector<std::uint8_t> flatFile;
  std::vector<std::uint8_t> health;
  std::vector<std::uint8_t> tracking;

  // The list of a kind (5, 6, 7, 9); null for any other kind.
  const std::vector<std::uint8_t>* ofKind(int kind) const;
  void clear();
};

// One group of computers: its members, packages, heartbeat settings and router.
struct ComputerGroup {
  std::int32_t groupType = 1;  // 0: heartbeat settings not read, members not monitored
  std::int32_t activeDirectoryLink = 0;
  std::int32_t activeDirectoryType = 0;
  std::int32_t activeDirectoryIncludeSub = 0;
  std::int32_t activeDirectoryIncludeDisabled = 0;
  std::int32_t autosort = 1;
  std::int32_t extensiveNetworkCheck = 1;
  std::string activeDirectoryPath;
  std::string name;                   // at most 196 characters
  std::string credentialsId;          // empty for none
  std::vector<std::int32_t> members;  // positions in the computer table, at most 11,000
  PackageLists packages;
  ComputerMaintenance heartbeat;
  std::string routerName;  // at most 254 characters, empty for none
  std::int32_t routerValid = 0;

  std::int32_t memberCount() const { return static_cast<std::int32_t>(members.size()); }
};

// A configured variable: "$" + name in texts, with a default and per-group values.
struct GroupVariable {
  std::string name;          // without the "$", at most 196 characters
  std::string defaultValue;  // at most 255 characters
  // One entry per position in the group table; empty when the group gives no value.
  std::vector<std::optional<std::string>> groupValues =
      std::vector<std::optional<std::string>>(kMaxGroups);
};

// One configured computer, owned by the computer table.
struct ComputerEntry {
  std::string name;                  // at most 255 characters
  std::string address;               // at most 40 characters
  std::optional<std::string> notes;  // at most 2047 characters, "^^^^" decoded to CR LF
  std::string deployedFiles;         // at most 255 characters
  std::string credentialsId;         // empty for none
  std::int32_t heartbeatCustomize = 0;
  std::uint8_t snmpError = 0;
  std::unique_ptr<ComputerMaintenance> heartbeatOverride;
  std::optional<std::string> routerName;
  std::uint8_t routerFlag = 0;
  PackageLists assigned;
  PackageLists blocked;
  // The computer's own variable values by variable position; present once a value was read,
  // and then an entry (possibly empty) per variable that had one.
  std::unique_ptr<std::array<std::optional<std::string>, kMaxVariables>> variableValues;
};
