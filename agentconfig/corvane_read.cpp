/*
 * Loads the agent configuration from the registry into tables of settings, accounts, groups,
 * variables and computers, and answers lookups on them. ReadGlobalSettings also loads the stored
 * accounts, which the credential checks of ReadComputers depend on. ReadGroups must precede
 * ReadHeartbeatOptions and ReadComputers, since both walk the group table and computers read one
 * value per known variable. Groups refer to computers by position in the shared computer table, so
 * the two have to be rebuilt or emptied together. Problems are collected as warnings, and most
 * missing values fall back to a default.
 */
#include "agentconfig/corvane_read.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/os_version_info.h"
#include "foundation/paths.h"
#include "foundation/string_utilities.h"
#include "foundation/unix_time.h"
#include "platform/registry/registry.h"
#include "platform/visible_text.h"

namespace {

using platform::registry::Root;

constexpr const char* kRootKey = "Software\\brellix\\Corvane";
constexpr const char* kFiltergroupsKey = "Software\\brellix\\Corvane\\Filtergroups";
constexpr const char* kCustomEventLogsKey = "Software\\brellix\\Corvane\\CustomEventLogs";
constexpr const char* kAuthenticationKey = "Software\\brellix\\Corvane\\Authentication";
constexpr const char* kSnmpKey = "Software\\brellix\\Corvane\\Snmp";

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts matter too: tolower is undefined for negative char values, which UTF-8 bytes can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Decimal text to integer the way atoi reads it: leading blanks, a sign, leading digits.
std::int64_t leadingNumber(const std::string& text) {
  // Text without leading digits gives 0 and "12abc" gives 12. Base 10 is fixed, so "010" is 10 and
  // not octal.
  return std::strtoll(text.c_str(), nullptr, 10);
}

// Clamps instead of wrapping: 3000000000 becomes 2147483647, so a large number never turns
// negative.
std::int32_t toInt32Saturated(std::int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

// The parts of a text between separators; consecutive separators count as one.
std::vector<std::string> splitSkipEmpty(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : text) {
    if (c == separator) {
      if (!current.empty()) parts.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it is cleared before it collects the
      // next part. "a::b:" yields a and b.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

}  // namespace

CCorvaneRead::CCorvaneRead() {
  // The adapters are taken once at construction, and IsLocalComputer compares against this copy.
  // An address the machine gains afterwards is not recognised by this object.
  adapters_ = brellix::network::NetworkInterfaces().getInterfaces(false);
  // The agent's own installation, in the product folder of this machine.
  agentDirectory_ = brellix::paths::productFolder().string();
  agentExecutable_ = agentDirectory_ + "/corvane_svc.exe";
  DescribePlatform();
}

CCorvaneRead::~CCorvaneRead() = default;

// Keeps the text in warnings_ whether or not a sink is set, so problems found before a sink exists
// are not lost.
void CCorvaneRead::warn(const std::string& text) {
  warnings_.push_back(text);
  if (logSink_) logSink_(text);
}

void CCorvaneRead::warnOnce(int& counter, const std::string& text) {
  // The counter rises on every call and the warning is given only when it was 0. A reader that
  // reloads its configuration therefore reports the same overflow once, while the counter still
  // tells how often it occurred.
  if (counter++ == 0) warn(text);
}

// The reason for a failed open is not passed on. Callers test isOpen, or rely on every getter
// failing for a key that is not open.
ConfigKey CCorvaneRead::openMachine(const std::string& path) const {
  return ConfigKey::open(Root::LocalMachine, path);
}

ConfigKey CCorvaneRead::openUser(const std::string& path) const {
  return ConfigKey::open(Root::CurrentUser, path);
}

void CCorvaneRead::DescribePlatform() {
  // The machine describes itself as the newest release this reader's levels know (level 10,
  // Windows Server 2012 R2), a 64-bit server, so every comparison of levels takes its current
  // path.
  brellix::osversion::OsVersionInfo os;
  const brellix::osversion::VersionRecord version = os.getVersion();
  const brellix::osversion::PlatformRecord facts = os.getPlatform();
  platform_ = PlatformDescription{};
  platform_.known = 1;
  platform_.level = 10;
  platform_.serverFamily2012 = 1;
  platform_.productType = 3;
  platform_.productTypeText = "SRV";
  platform_.extendedProductInformation = 1;
  platform_.releaseName = platform::utf8Prefix(version.productName, 47);
  platform_.edition = platform::utf8Prefix(version.edition, 127);
  platform_.servicePackMajor = static_cast<std::int16_t>(version.servicePackMajor);
  platform_.is64Bit = facts.is64Bit ? 1 : 0;
  platform_.serverCore = facts.isServerCore ? 1 : 0;
  platform_.hyperVRole = facts.isHyperVHost ? 1 : 0;
  platform_.terminalServer = facts.isTerminalServer ? 1 : 0;
  // Parts that do not parse stay 0. A kernel release "5.15.0-91-generic" gives 5, 15 and 0, so the
  // summary reads "<release> (5/15), Build 0, ".
  int major = 0, minor = 0, build = 0;
  std::sscanf(os.getSystemFacts().kernelRelease.c_str(), "%d.%d.%d", &major, &minor, &build);
  platform_.summary = platform_.releaseName + " (" + std::to_string(major) + "/" +
                      std::to_string(minor) + "), Build " + std::to_string(build) + ", ";

  // Narrow texts are UTF-8 throughout this system, whatever the locale says.
  ansiCodePage_ = 65001;
}

std::string CCorvaneRead::charsetNameOf(std::int32_t codePage, int level) {
  // Several code pages share one name, for example 932 and 50220 to 50222. Only code page 850
  // depends on the level: "CP-850" up to level 2, "CP850" above. A code page without a case gets
  // "us-ascii".
  switch (codePage) {
    case 850:
      return level <= 2 ? "CP-850" : "CP850";
    case 862:
    case 1255:
    case 20424:
      return "Windows-1255";
    case 932:
    case 50220:
    case 50221:
    case 50222:
      return "ISO-2022-JP";
    case 936:
    case 10008:
    case 20936:
    case 50227:
    case 50935:
    case 50936:
    case 51936:
    case 52936:
    case 54936:
      return "EUC-CN";
    case 949:
    case 51949:
      return "EUC-KR";
    case 950:
    case 10002:
    case 50229:
    case 50937:
    case 51950:
      return "BIG5";
    case 1252:
      return "ISO-8859-1";
    case 10001:
    case 50930:
    case 50931:
    case 50939:
    case 51932:
      return "EUC-JP";
    case 10005:
      return "MacHebrew";
    case 28598:
    case 38598:
      return "ISO-8859-8";
    case 50225:
      return "ISO-2022-KR";
    case 65001:
      return "UTF-8";
    default:
      return "us-ascii";
  }
}

std::string CCorvaneRead::GetCharsetName() const {
  return charsetNameOf(ansiCodePage_, platform_.level);
}

std::string CCorvaneRead::GetDatabaseHostname() const {
  // Removes a leading pair of backslashes, so "\\HOST" becomes "HOST"; other names pass through
  // unchanged.
  auto strip = [](const std::string& n) { return n.rfind("\\\\", 0) == 0 ? n.substr(2) : n; };
  const std::string host = strip(GetMachineName());
  std::string chosen;
  if (globals_.hostnameDbType == 1) {
    chosen = strip(GetFullyQualifiedMachineName());
  } else if (globals_.hostnameDbType == 2) {
    chosen = GetConfiguredLocalName();
  } else {
    chosen = host;
  }
  // An empty fully qualified or configured name falls back to the plain host name.
  return chosen.empty() ? host : chosen;
}

bool CCorvaneRead::IsLocalComputer(const std::string& name, const std::string& address) const {
  // Both names are expected to carry a two-character prefix, which is cut off here. substr throws
  // when a name is shorter than that.
  const std::string host = machineName().substr(2);
  const std::string fqdn = fullyQualifiedMachineName().substr(2);
  // The name and the address are each compared with both forms of the host name, because a host
  // name may be configured in the address field. Empty fields are skipped, so they cannot match an
  // empty host name.
  for (const std::string& candidate : {name, address}) {
    if (candidate.empty()) continue;
    if (equalsIgnoreCase(candidate, host) || equalsIgnoreCase(candidate, fqdn)) return true;
  }
  if (address.empty()) return false;
  // Adapter addresses are compared as exact text, so another spelling of the same address does not
  // match.
  for (const brellix::network::NetworkAdapter& adapter : adapters_) {
    if (adapter.address == address) return true;
    const auto& more = adapter.furtherAddresses;
    if (std::find(more.begin(), more.end(), address) != more.end()) return true;
  }
  return false;
}

// ----- Global settings -----

int CCorvaneRead::ReadGlobalSettings() {
  // Returns 0 when the product key cannot be opened, with the web interface text already emptied
  // and the other settings as they were. Otherwise it returns 1, even if single values were
  // missing or could not be decrypted.
  GlobalSettings& g = globals_;
  g.webInterface.clear();
  ConfigKey root = openMachine(kRootKey);
  if (!root.isOpen()) return 0;

  root.getText("remote_update_source", 19, g.remoteUpdateSource);
  std::int32_t includeBoot = 0;
  if (root.getFlag("include_boot_messages", includeBoot)) {
    // The old switch had two states and maps onto the newer numbering: on becomes 1, off becomes
    // 2. When it is present, boot_settings is not looked at.
    g.bootSettings = includeBoot != 0 ? 1 : 2;
    // The obsolete value is removed once converted; a reader without write rights leaves it.
    if (DeleteValue(kRootKey, "include_boot_messages") == 0) {
      warn(std::string("CCorvaneRead::ReadGlobalSettings: the obsolete value "
                       "include_boot_messages was left in place: ") +
           GetLastErrorText());
    }
  } else {
    g.bootSettings = 1;
    root.getInt("boot_settings", g.bootSettings);
  }
  // Any number outside 1 to 3 falls back to 1. This must come before the test for 3, which alone
  // makes the two delay values be read.
  if (g.bootSettings < 1 || g.bootSettings > 3) g.bootSettings = 1;
  if (g.bootSettings == 3) {
    g.bootDelay = 120;
    g.bootDelayTargets = 0;
    root.getInt("boot_delay", g.bootDelay);
    root.getInt("boot_delay_targets", g.bootDelayTargets);
  } else {
    g.bootDelay = 120;
    g.bootDelayTargets = 0;
  }

  // Two settings describe the same choice and are brought into line here. A stored hostnameDbType
  // decides, and its value 1 also switches dbUseFqdn on. Without it the type is derived from
  // db_use_fqdn: nonzero gives 1, zero or missing gives 0.
  if (root.getInt("hostnameDbType", g.hostnameDbType)) {
    if (g.hostnameDbType == 1) g.dbUseFqdn = 1;
  } else {
    g.dbUseFqdn = 0;
    root.getInt("db_use_fqdn", g.dbUseFqdn);
    g.hostnameDbType = g.dbUseFqdn != 0 ? 1 : 0;
  }
  std::int32_t utc = 0;
  if (root.getFlag("use_utc_time", utc)) g.useUtcTime = static_cast<std::uint8_t>(utc);
  root.getInt("debuglevel", g.debugLevel);
  root.getInt("debuglevel_hb", g.debugLevelHb);
  root.getInt("debuglevel_max_size", g.debugLevelMaxSize);
  root.getText("webinterface", 256, g.webInterface);
  root.getInt("MaxTempfileSize", g.maxTempfileSize);
  root.getInt("version_gui", g.versionGui);
  root.getInt("autoupdate_last_skipped_version", g.autoupdateLastSkippedVersion);
  root.getInt("HeartbeatInterval", g.heartbeatInterval);
  root.getInt("HeartbeatEventlogPositive", g.heartbeatEventlogPositive);
  root.getInt("HeartbeatEventlogNegative", g.heartbeatEventlogNegative);
  root.getFlag("hb_repeat_alerts", g.hbRepeatAlerts);

  // Reads a limit as a number plus a scale and derives the seconds. A missing number brings the
  // default in hours: 12 gives 43200 seconds and 24 gives 86400, whatever scale is stored. A
  // stored 90 with scale 0 gives 5400. When the number is stored without a scale, the scale keeps
  // the value it had before the call.
  auto notificationLimit = [&root](const char* number, const char* scaleName, std::int32_t& value,
                                   std::int32_t& scale, std::int32_t& seconds, std::int32_t dflt) {
    if (!root.getInt(number, value)) {
      value = dflt;
      scale = 1;
    } else {
      root.getInt(scaleName, scale);
    }
    // A stored scale other than minutes or hours sets no limit.
    seconds = scale == 0 ? value * 60 : scale == 1 ? value * 3600 : 0;
  };
  notificationLimit("hb_max_notification", "hb_max_notification_scale", g.hbMaxNotification,
                    g.hbMaxNotificationScale, g.hbMaxNotificationSeconds, 12);
  notificationLimit("max_notification", "max_notification_scale", g.maxNotification,
                    g.maxNotificationScale, g.maxNotificationSeconds, 24);
  root.getFlag("maintenance_appliesto_email", g.maintenanceAppliesToEmail);
  root.getFlag("maintenance_appliesto_pager", g.maintenanceAppliesToPager);
  root.getFlag("hb_alert_agent_stopped", g.hbAlertAgentStopped);
  // The action is read only while the alert is switched on; otherwise hbAlertAction keeps its
  // earlier value.
  if (g.hbAlertAgentStopped != 0) root.getInt("hb_alert_action", g.hbAlertAction);
  root.getFlag("hb_threads_dynamic", g.hbThreadsDynamic);
  root.getInt("hb_threads_count", g.hbThreadsCount);
  root.getInt("remote_update_authpreference", g.remoteUpdateAuthPreference);
  g.databaseSwitch = 0;

  tempfileKey_.fill(0);
  std::vector<std::uint8_t> blob;
  if (root.getBinary("tempfile_key", 1024, blob)) {
    char key[512] = {};
    if (UnprotectData(blob.data(), blob.size(), key, sizeof key) == 0) {
      std::memcpy(tempfileKey_.data(), key, sizeof key);
    } else {
      warn("CCorvaneRead::ReadGlobalSettings: the temporary-file key cannot be unprotected");
    }
    // The plain key is wiped from the stack on both paths, after the copy has been made.
    platform::wipeBytes(key, sizeof key);
  }

  // Must run before the global credentials are settled below, as HasAccount can only confirm an id
  // once the accounts are loaded.
  ReadAccounts();

  // A user name and password stored for the current user come first and are turned into an
  // account. The machine-wide auth_global_id is consulted only while no credentials id is set, and
  // is accepted only if it names a loaded account.
  ConfigKey user = openUser(kRootKey);
  if (user.isOpen()) {
    std::string userName;
    if (user.getText("auth_global_username", 273, userName) && !userName.empty() &&
        user.getBinary("auth_global_password", 1024, blob)) {
      brellix::DecryptedString password = brellix::decryptData(blob.data(), blob.size());
      if (!password.ok) {
        warn("CCorvaneRead::ReadGlobalSettings: the global password cannot be unprotected: " +
             password.errorText);
      }
      g.globalCredentialsId = GetLegacyAccountId(userName, password.text);
    }
  }
  if (g.globalCredentialsId.empty()) {
    std::string id;
    if (root.getText("auth_global_id", 41, id) && !id.empty() && HasAccount(id)) {
      g.globalCredentialsId = id;
    }
  }
  return 1;
}

void CCorvaneRead::ReadCustomEventLogs() {
  customEventLogs_.clear();
  ConfigKey key = openMachine(kCustomEventLogsKey);
  std::int32_t total = 0;
  // A missing or non-positive total leaves the list empty.
  if (!key.getInt("total", total) || total <= 0) return;
  if (total > kMaxCustomEventLogs) {
    warnOnce(eventLogOverflow_, "CCorvaneRead::ReadGroups: " + std::to_string(total) +
                                    " custom event logs configured; only the first " +
                                    std::to_string(kMaxCustomEventLogs) + " are read");
  }
  const int count = std::min(total, kMaxCustomEventLogs);
  // The list is sized before reading so that each name keeps its configured position; a missing or
  // overlong name stays as an empty entry.
  customEventLogs_.resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    key.getText(std::to_string(i), 128, customEventLogs_[static_cast<std::size_t>(i)]);
  }
}

// ----- Groups and variables -----

int CCorvaneRead::ReadGroups(int addDefault) {
  // Rebuilds the log names, the variables and the group table from scratch. The new groups have no
  // members until ReadComputers runs, and their heartbeat settings come from ReadHeartbeatOptions.
  ReadCustomEventLogs();
  variables_.clear();
  groups_.clear();
  ConfigKey groupsKey = openMachine(kFiltergroupsKey);
  if (groupsKey.isOpen()) {
    std::int32_t count = 0;
    groupsKey.getInt("variables", count);
    // Bounding the count keeps each variable position valid as an index into a computer's fixed
    // array of kMaxVariables values.
    count = std::clamp(count, 0, kMaxVariables);
    variables_.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      GroupVariable& v = variables_[static_cast<std::size_t>(i)];
      groupsKey.getText("var_" + std::to_string(i) + "_name", 197, v.name);
      groupsKey.getText("var_" + std::to_string(i) + "_value", 256, v.defaultValue);
    }

    // One name more than fits is requested, which is what makes an overflow visible: 385 names
    // returned means at least one group is left out. The extra name is then cut off.
    std::vector<std::string> names = groupsKey.subkeyNames(kMaxGroups + 1);
    if (names.size() > static_cast<std::size_t>(kMaxGroups)) {
      warnOnce(groupOverflow_, "CCorvaneRead::ReadGroups: more than " + std::to_string(kMaxGroups) +
                                   " groups configured; the groups after " + names[kMaxGroups - 1] +
                                   " are not read");
      names.resize(kMaxGroups);
    }
    for (const std::string& name : names) {
      // A name longer than the group record holds ends the enumeration.
      if (name.size() > 195) break;
      // Taken before the group is appended, so n is the position of the new group. The variable
      // values below are filed under the same position, which is how GetVariables finds them.
      const std::size_t n = groups_.size();
      ComputerGroup& g = groups_.emplace_back();
      g.extensiveNetworkCheck = 0;
      ConfigKey key = openMachine(std::string(kFiltergroupsKey) + "\\" + name);
      for (int i = 0; i < count; ++i) {
        std::string value;
        // An empty text counts as no value, so the group falls back to the variable's default.
        if (key.getText("var_" + std::to_string(i) + "_value", 256, value) && !value.empty()) {
          variables_[static_cast<std::size_t>(i)].groupValues[n] = std::move(value);
        }
      }
      std::vector<std::uint8_t> list;
      if (key.getRaw("package_assignment_filter", kFilterListCapacity, list)) {
        g.packages.filter = list;
      }
      if (key.getRaw("package_assignment_flatfile", kFlatFileListCapacity, list)) {
        g.packages.flatFile = list;
      }
      if (key.getRaw("package_assignment_health", kHealthListCapacity, list)) {
        g.packages.health = list;
      }
      if (key.getRaw("package_assignment_tracking", kTrackingListCapacity, list)) {
        g.packages.tracking = list;
      }
      key.getFlag("autosort", g.autosort);
      g.extensiveNetworkCheck = 1;
      key.getFlag("extensive_network_check", g.extensiveNetworkCheck);
      if (key.getText("router", 255, g.routerName)) {
        // Provisional: it says only that a router is named. ReadComputers later checks that the
        // name belongs to a loaded computer.
        g.routerValid = g.routerName.empty() ? 0 : 1;
      } else {
        g.routerName.clear();
        g.routerValid = 0;
      }
      g.name = name;
    }
  }
  // Gives the caller one usable group when nothing was loaded. Its heartbeat values are set here
  // because ReadHeartbeatOptions skips a group whose key does not open, and these values then stay
  // in force.
  if (addDefault != 0 && groups_.empty()) {
    ComputerGroup& g = groups_.emplace_back();
    g.name = "Default Group";
    g.groupType = 1;
    g.autosort = 1;
    g.extensiveNetworkCheck = 0;
    g.heartbeat.agentCheck = 1;
    g.heartbeat.ping = 1;
    g.heartbeat.pingPackets = 4;
    g.heartbeat.pingPacketSize = 32;
    g.heartbeat.pingSuccessRate = 75;
    g.heartbeat.pingReplyTimeLimit = 500;
    g.heartbeat.requiredErrorCount = 1;
  }
  return 1;
}

// Resolves each variable in the order computer, group, default. A computer value counts even when
// it is an empty text, while ReadGroups never stores an empty group value. A member that does not
// exist simply drops the computer step, so -1 gives the values of the group itself. An unknown
// group gives an empty map.
std::map<std::string, std::string> CCorvaneRead::GetVariables(int group, int member) const {
  std::map<std::string, std::string> result;
  if (group < 0 || group >= groupCount()) return result;
  const ComputerEntry* computer = memberComputer(group, member);
  for (std::size_t i = 0; i < variables_.size(); ++i) {
    const GroupVariable& v = variables_[i];
    std::string value = v.defaultValue;
    if (computer != nullptr && computer->variableValues && (*computer->variableValues)[i]) {
      value = *(*computer->variableValues)[i];
    } else if (v.groupValues[static_cast<std::size_t>(group)]) {
      value = *v.groupValues[static_cast<std::size_t>(group)];
    }
    // The keys include the "$" as it appears in texts. If two variables share a name, the one with
    // the higher position wins.
    result["$" + v.name] = std::move(value);
  }
  return result;
}

// ----- Heartbeat options -----

void CCorvaneRead::ReadSchedules(const ConfigKey& key, const std::string& prefix, int count,
                                 std::vector<MaintenanceSchedule>& out) const {
  // Appends the schedules stored under numbered names, such as "maint_schedule_0_type" for a group
  // or "3_maint_schedule_0_type" for computer 3. Fixed windows that have ended are left out, so a
  // position in the result can be lower than the stored number.
  const std::uint64_t now = localFiletime(brellix::secondsSince1970());
  for (int k = 0; k < count; ++k) {
    const std::string base = prefix + "maint_schedule_" + std::to_string(k) + "_";
    MaintenanceSchedule s;
    key.getInt(base + "type", s.type);
    if (s.type == 0) {
      std::string low, high;
      key.getText(base + "fixed_low", 128, low);
      key.getText(base + "fixed_high", 128, high);
      // Each text holds a start half and an end half separated by a colon: fixed_low "5:9" gives
      // fixedStartLow 5 and fixedEndLow 9. A missing part leaves its field at the default.
      auto halves = [](const std::string& text, std::int32_t& first, std::int32_t& second) {
        const std::vector<std::string> parts = splitSkipEmpty(text, ':');
        if (!parts.empty()) first = toInt32Saturated(leadingNumber(parts[0]));
        if (parts.size() > 1) second = toInt32Saturated(leadingNumber(parts[1]));
      };
      halves(low, s.fixedStartLow, s.fixedEndLow);
      halves(high, s.fixedStartHigh, s.fixedEndHigh);
      // A window that has already ended is of no use until the next load.
      if (now > s.fixedEnd()) continue;
    } else {
      std::int32_t start = 0;
      key.getInt(base + "daysweek", s.daysOfWeek);
      key.getInt(base + "daysmonth", s.daysOfMonth);
      key.getInt(base + "timestart", start);
      // The end starts out equal to the start, so a schedule without a stored end gets an end time
      // equal to its start.
      std::int32_t end = start;
      key.getInt(base + "timeend", end);
      key.getInt(base + "nthWeekdayOfMonth", s.nthWeekdayOfMonth);
      // Times are stored as seconds since midnight. For 81000 the hour is 81000 / 3600 = 22, the
      // remainder of 1800 seconds gives minute 30, and the second is 0.
      s.startHour = start / 3600;
      s.startMinute = start % 3600 / 60;
      s.startSecond = start % 60;
      s.endHour = end / 3600;
      s.endMinute = end % 3600 / 60;
      s.endSecond = end % 60;
    }
    out.push_back(s);
  }
}

int CCorvaneRead::ReadHeartbeatOptions() {
  // Fills the heartbeat settings of the groups already loaded. Each setting gets its default
  // before the read, because the getters leave a variable untouched when the value is missing.
  for (ComputerGroup& g : groups_) {
    ConfigKey key = openMachine(std::string(kFiltergroupsKey) + "\\" + g.name);
    if (!key.isOpen()) continue;
    g.groupType = 2;
    key.getInt("GroupType", g.groupType);
    // Type 0 stops here, so the group's remaining heartbeat settings and its schedules are not
    // read.
    if (g.groupType == 0) continue;
    ComputerMaintenance& h = g.heartbeat;
    h.agentCheck = 1;
    key.getFlag("AgentEnable", h.agentCheck);
    if (h.agentCheck != 0) h.agentSuspensionCheck = 1;
    h.ping = 1;
    key.getFlag("PingEnable", h.ping);
    if (h.ping != 0) {
      h.pingToDatabase = 0;
      h.pingPackets = 2;
      h.pingPacketSize = 32;
      h.pingSuccessRate = 50;
      h.pingReplyTimeLimit = 250;
      key.getFlag("PingDB", h.pingToDatabase);
      key.getInt("PingPacketcount", h.pingPackets);
      key.getInt("PingPacketsize", h.pingPacketSize);
      key.getInt("PingSuccessrate", h.pingSuccessRate);
      key.getInt("PingRoundtrip", h.pingReplyTimeLimit);
    }
    h.tcpCheck = 0;
    key.getFlag("TcpEnable", h.tcpCheck);
    if (h.tcpCheck != 0) {
      std::string ports;
      key.getText("TcpPorts", 384, ports);
      for (const std::string& part : splitSkipEmpty(ports, ':')) {
        // Only the low 16 bits are kept and a result of 0 is dropped, which also discards parts
        // that are not numbers. "80:x:443" yields 80 and 443.
        const auto port = static_cast<std::uint16_t>(leadingNumber(part) & 0xFFFF);
        if (port != 0) h.tcpPorts.push_back(port);
      }
    }
    h.tcpTimeout = 500;
    key.getInt("TcpTimeout", h.tcpTimeout);
    h.pingRequired = 1;
    key.getFlag("RequirePing", h.pingRequired);
    h.requiredErrorCount = 1;
    key.getInt("RequiredErrorCount", h.requiredErrorCount);
    h.repeatFailed = 0;
    key.getFlag("RepeatFailed", h.repeatFailed);
    std::int32_t schedules = 0;
    key.getInt("maint_schedules", schedules);
    ReadSchedules(key, "", schedules, h.schedules);
    // A count below 1 is raised to 1, so at least one error is required.
    if (h.requiredErrorCount < 1) h.requiredErrorCount = 1;
    // Decided after the ports are parsed: a TCP check without any port to try is switched off.
    if (h.tcpPorts.empty()) h.tcpCheck = 0;
  }
  return 1;
}

void CCorvaneRead::ReadComputerSettings(const ConfigKey& key, int n, ComputerEntry& entry) {
  const std::string prefix = std::to_string(n) + "_";
  // The override object is created for a customised computer here, or further down for one that
  // merely has its own schedules. A non-null heartbeatOverride therefore does not prove that the
  // heartbeat was customised; heartbeatCustomize tells that.
  if (entry.heartbeatCustomize == 1) {
    entry.heartbeatOverride = std::make_unique<ComputerMaintenance>();
    ComputerMaintenance& h = *entry.heartbeatOverride;
    std::string options;
    key.getText(prefix + "hb_options", 512, options);
    const std::vector<std::string> parts = splitSkipEmpty(options, ':');
    // The order of this array is the storage format of hb_options: the first part is agentCheck,
    // the second ping, and so on. Reordering it would assign stored numbers to the wrong settings.
    // A text with fewer parts leaves the later fields at their defaults, and extra parts are
    // ignored. With "1:0:4", agentCheck is 1, ping is 0 and pingPackets is 4.
    std::int32_t* fields[] = {&h.agentCheck,      &h.ping,
                              &h.pingPackets,     &h.pingPacketSize,
                              &h.pingSuccessRate, &h.pingReplyTimeLimit,
                              &h.tcpCheck,        &h.tcpTimeout,
                              &h.pingRequired,    &h.requiredErrorCount,
                              &h.repeatFailed,    &h.pingToDatabase};
    for (std::size_t i = 0; i < parts.size() && i < std::size(fields); ++i) {
      *fields[i] = toInt32Saturated(leadingNumber(parts[i]));
    }
    if (h.requiredErrorCount < 1) h.requiredErrorCount = 1;
    std::string ports;
    // Comes after the options, because a port list that is missing or too long has to override the
    // tcpCheck they may have set.
    if (!key.getText(prefix + "hb_ports", 384, ports)) {
      h.tcpCheck = 0;
    } else {
      for (const std::string& part : splitSkipEmpty(ports, ':')) {
        // At most 64 ports are kept for a computer; the rest of the list is dropped without a
        // warning.
        if (h.tcpPorts.size() >= 64) break;
        h.tcpPorts.push_back(static_cast<std::uint16_t>(leadingNumber(part) & 0xFFFF));
      }
    }
  }
  std::int32_t schedules = 0;
  key.getInt(prefix + "maint_schedules", schedules);
  if (schedules > 0) {
    if (!entry.heartbeatOverride) entry.heartbeatOverride = std::make_unique<ComputerMaintenance>();
    ReadSchedules(key, prefix, schedules, entry.heartbeatOverride->schedules);
  }
}

int CCorvaneRead::IsInMaintenance(int group, const ComputerMaintenance* computer,
                                  int scheduleIndex) const {
  // Uses the current time. The overload below takes the time as an argument, so a caller can ask
  // about any moment.
  return IsInMaintenance(group, computer, scheduleIndex, brellix::secondsSince1970());
}

int CCorvaneRead::IsInMaintenance(int group, const ComputerMaintenance* computer, int scheduleIndex,
                                  std::int64_t now) const {
  const LocalMoment moment = LocalMoment::fromTime(now);
  // A negative scheduleIndex tests the whole list, otherwise only the schedule at that position
  // counts. The same index is applied to the group's list and to the computer's, and one beyond
  // the end of a list matches nothing there.
  auto anyActive = [&](const std::vector<MaintenanceSchedule>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (scheduleIndex >= 0 && static_cast<std::size_t>(scheduleIndex) != i) continue;
      if (IsScheduleActive(list[i], moment)) return true;
    }
    return false;
  };
  // The group is asked first, so 1 is returned even when the computer's own schedule is active as
  // well. 2 means only the computer's own schedule applies, 0 means neither. An invalid group or a
  // null computer just skips its step.
  if (group >= 0 && group < groupCount() &&
      anyActive(groups_[static_cast<std::size_t>(group)].heartbeat.schedules)) {
    return 1;
  }
  if (computer != nullptr && anyActive(computer->schedules)) return 2;
  return 0;
}

bool CCorvaneRead::IsScheduleActive(const MaintenanceSchedule& schedule, const LocalMoment& now) {
  // Calls the free function isScheduleActive; the names differ only in the first letter, so this
  // is not a recursion.
  return isScheduleActive(schedule, now);
}

// ----- Computers -----

void CCorvaneRead::AllocateComputerTable(int /*mode*/) {
  computers_.clear();
  // This is only a starting capacity. The table grows beyond 1024 entries, and ReadComputers stops
  // it at kMaxComputers.
  computers_.reserve(1024);
}

void CCorvaneRead::FreeComputers() {
  computers_.clear();
  // Members are positions in the computer table, so they must go with it. Left in place, they
  // would refer to whatever computers are loaded next.
  for (ComputerGroup& g : groups_) g.members.clear();
}

const ComputerEntry* CCorvaneRead::computer(int index) const {
  // Out-of-range positions, including the -1 that the Find methods return, give null. The entry
  // belongs to the table, so the pointer must not be kept across a reload or FreeComputers.
  if (index < 0 || index >= computerCount()) return nullptr;
  return computers_[static_cast<std::size_t>(index)].get();
}

// Goes through two tables: the member number selects a position in the group's list, and that
// position selects the computer. Either step gives null when its index is out of range.
const ComputerEntry* CCorvaneRead::memberComputer(int group, int member) const {
  if (group < 0 || group >= groupCount()) return nullptr;
  const ComputerGroup& g = groups_[static_cast<std::size_t>(group)];
  if (member < 0 || member >= g.memberCount()) return nullptr;
  return computer(g.members[static_cast<std::size_t>(member)]);
}

std::string CCorvaneRead::DecodeNotes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Near the end of the text compare sees fewer than four characters and reports a difference,
    // so a short run of carets is copied as it is. "a^^^^b" becomes a, CR LF, b, and of five
    // carets the fifth stays.
    if (text.compare(i, 4, "^^^^") == 0) {
      out += "\r\n";
      i += 4;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string CCorvaneRead::readLegacyCredentials(const ConfigKey& credentials,
                                                const ConfigKey& group, const std::string& prefix) {
  // A group stores its login under "username" and "password", a computer under its position:
  // prefix "3_" gives "3_user" and "3_pwd".
  const std::string userValue = prefix.empty() ? "username" : prefix + "user";
  const std::string passwordValue = prefix.empty() ? "password" : prefix + "pwd";
  std::string userName;
  // A stored user name settles the matter: without a readable password value the result is empty,
  // and auth_id is not tried. Only when the name is missing or too long does the lookup go on to
  // auth_id.
  if (credentials.getText(userValue, 273, userName)) {
    std::vector<std::uint8_t> blob;
    if (!credentials.getBinary(passwordValue, 1024, blob)) return std::string();
    brellix::DecryptedString password = brellix::decryptData(blob.data(), blob.size());
    if (!password.ok) {
      warn("CCorvaneRead::ReadComputers: the password of " + userName + " under " +
           credentials.path() + " cannot be unprotected: " + password.errorText);
    }
    return GetLegacyAccountId(userName, password.text);
  }
  std::string id;
  // An id counts only if the account is already loaded, so the accounts must have been read before
  // the groups' computers are.
  if (group.getText(prefix + "auth_id", 273, id) && !id.empty() && HasAccount(id)) return id;
  return std::string();
}

std::unique_ptr<ComputerEntry> CCorvaneRead::ReadComputer(const ConfigKey& key,
                                                          const ConfigKey& userKey,
                                                          const ComputerGroup& group, int n,
                                                          const std::string& name) {
  // A group's key holds the values of all its computers side by side, each name starting with the
  // computer's position: for n = 3, "3_ip", "3_notes" and so on. Apart from the name, which the
  // caller has already read, a missing value leaves the entry's default.
  const std::string pos = std::to_string(n);
  auto entry = std::make_unique<ComputerEntry>();
  entry->name = name;
  key.getText(pos + "_ip", 42, entry->address);
  // Marks the computer that acts as its own group's router. The match is on the name, ignoring
  // case.
  if (!group.routerName.empty() && equalsIgnoreCase(group.routerName, name)) entry->routerFlag = 1;
  std::string notes;
  if (key.getText(pos + "_notes", 2048, notes)) {
    notes = DecodeNotes(notes);
    entry->notes = platform::utf8Prefix(notes, 2047);
  }
  key.getText(pos + "_deployed_files", 256, entry->deployedFiles);

  std::vector<std::uint8_t> list;
  auto readList = [&](const char* suffix, std::size_t capacity, std::vector<std::uint8_t>& target) {
    // Copies the bytes only on success, so a list that is missing or longer than its capacity
    // leaves the target empty.
    if (key.getRaw(pos + suffix, capacity, list)) target = list;
  };
  readList("_pkg_filters", kFilterListCapacity, entry->assigned.filter);
  readList("_pkg_flatfiles", kFlatFileListCapacity, entry->assigned.flatFile);
  readList("_pkg_health", kHealthListCapacity, entry->assigned.health);
  readList("_pkg_tracking", kTrackingListCapacity, entry->assigned.tracking);
  readList("_pkg_block_filters", kFilterListCapacity, entry->blocked.filter);
  readList("_pkg_block_flatfiles", kFlatFileListCapacity, entry->blocked.flatFile);
  readList("_pkg_block_health", kHealthListCapacity, entry->blocked.health);
  readList("_pkg_block_tracking", kTrackingListCapacity, entry->blocked.tracking);

  // Covers the variables loaded by ReadGroups, so that has to come first. The array is allocated
  // at the first value found and costs nothing for a computer without values. An empty text is
  // stored too, and overrides the group's value in GetVariables.
  for (std::size_t v = 0; v < variables_.size(); ++v) {
    std::string value;
    if (key.getText(pos + "_var_" + std::to_string(v) + "_value", 255, value)) {
      if (!entry->variableValues) {
        entry->variableValues =
            std::make_unique<std::array<std::optional<std::string>, kMaxVariables>>();
      }
      (*entry->variableValues)[v] = std::move(value);
    }
  }

  // Login and password come from the current user's copy of the group key when that one opens,
  // otherwise from the machine's. The auth_id fallback reads the machine key in either case.
  const ConfigKey& credentials = userKey.isOpen() ? userKey : key;
  entry->credentialsId = readLegacyCredentials(credentials, key, pos + "_");

  entry->snmpError = key.hasValue(pos + "_snmp_error") ? 1 : 0;
  std::string router;
  if (key.getText(pos + "_hb_router", 512, router) && !router.empty()) {
    entry->routerName = std::move(router);
  }
  // Has to be read before ReadComputerSettings, which decides by this flag whether to read the
  // computer's own heartbeat options.
  key.getFlag(pos + "_hb_customize", entry->heartbeatCustomize);
  ReadComputerSettings(key, n, *entry);
  return entry;
}

// Rebuilds the computer table group by group, emptying each member list first. Returns 3 if the
// key of at least one group did not open and 0 otherwise; a group that fails does not stop those
// after it.
int CCorvaneRead::ReadComputers() {
  AllocateComputerTable(0);
  int result = 0;
  for (std::size_t gi = 0; gi < groups_.size(); ++gi) {
    ComputerGroup& g = groups_[gi];
    g.members.clear();
    const std::string path = std::string(kFiltergroupsKey) + "\\" + g.name;
    ConfigKey key = openMachine(path);
    ConfigKey userKey;
    if (key.isOpen()) {
      userKey = openUser(path);
      const ConfigKey& credentials = userKey.isOpen() ? userKey : key;
      g.credentialsId = readLegacyCredentials(credentials, key, "");

      g.activeDirectoryLink = 0;
      key.getInt("activedirectory_link", g.activeDirectoryLink);
      if (g.activeDirectoryLink != 0) {
        key.getInt("activedirectory_type", g.activeDirectoryType);
        key.getInt("activedirectory_includesub", g.activeDirectoryIncludeSub);
        key.getInt("activedirectory_includedisabled", g.activeDirectoryIncludeDisabled);
        // A directory link is of no use without its path, so a missing or overlong path switches
        // the link off.
        if (!key.getText("activedirectory_path", 512, g.activeDirectoryPath)) {
          g.activeDirectoryLink = 0;
        }
      }
      std::int32_t total = 0;
      if (!key.getInt("total", total)) continue;
      for (int n = 0; n < total; ++n) {
        const std::string pos = std::to_string(n);
        std::string name;
        if (!key.getText(pos, 256, name)) {
          // The writer never leaves gaps, so the list ends here; but never without a word, as
          // every host after it goes unwatched.
          std::string why = "it is missing";
          // getText fails alike for a missing and for an overlong name. Checking for the value
          // separates the two, so that the warning can give the actual length.
          if (key.hasValue(pos)) {
            std::string whole;
            (void)key.getString(pos, whole);  // a value that exists always reads whole
            why = "its name is " + std::to_string(whole.size()) +
                  " characters long (at most 255 are read)";
          }
          warn("CCorvaneRead::ReadComputers: group " + g.name + ": computer position " + pos +
               " cannot be read (" + why + "); the " + std::to_string(total - n) +
               " listed positions from it on are not read");
          break;
        }
        // Tested before the limit of the whole table, so a single group that fills the table on
        // its own gets the warning that names that group and its total. Both limits end the
        // reading of this group.
        if (g.members.size() >= static_cast<std::size_t>(kMaxComputers)) {
          warnOnce(memberOverflow_, "CCorvaneRead::ReadComputers: group " + g.name + " lists " +
                                        std::to_string(total) + " computers; only " +
                                        std::to_string(kMaxComputers) + " are read");
          break;
        }
        if (computers_.size() >= static_cast<std::size_t>(kMaxComputers)) {
          warnOnce(computerOverflow_, "CCorvaneRead::ReadComputers: more than " +
                                          std::to_string(kMaxComputers) +
                                          " computers configured; the computers from " + name +
                                          " in group " + g.name + " on are not read");
          break;
        }
        // The size before the append is the position the new computer will take: with 40 computers
        // loaded, 40 is stored and the entry lands at index 40. Nothing may be added to the table
        // between these two statements.
        g.members.push_back(static_cast<std::int32_t>(computers_.size()));
        computers_.push_back(ReadComputer(key, userKey, g, n, name));
      }
    } else {
      result = 3;
    }
    if (!g.routerName.empty()) {
      // Runs after the group's own computers are in the table, so a router that is a member of the
      // group is found. The search covers the computers loaded up to this point. A name without a
      // match is cleared, which turns routing through it off.
      if (FindComputer(g.routerName) >= 0) {
        g.routerValid = 1;
      } else {
        g.routerValid = 0;
        g.routerName.clear();
      }
    }
  }
  return result;
}

// Returns a position in the computer table, not in a group. The name or the address may match,
// ignoring case, and the first entry in loading order wins. Each call scans the table from the
// start.
int CCorvaneRead::FindComputer(const std::string& text) const {
  for (std::size_t i = 0; i < computers_.size(); ++i) {
    const ComputerEntry& c = *computers_[i];
    if (equalsIgnoreCase(c.name, text) || equalsIgnoreCase(c.address, text)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int CCorvaneRead::FindGroupByComputerName(const std::string& textIn) const {
  std::string text = textIn;
  // Two characters are cut off when the text starts with a backslash, so "\\HOST" is searched as
  // "HOST". A lone backslash leaves nothing and gives -1.
  if (!text.empty() && text[0] == '\\') text = text.size() >= 2 ? text.substr(2) : std::string();
  if (text.empty()) return -1;
  for (std::size_t gi = 0; gi < groups_.size(); ++gi) {
    for (std::int32_t member : groups_[gi].members) {
      const ComputerEntry* c = computer(member);
      // The address must match exactly here, while the name ignores case.
      if (c != nullptr && (equalsIgnoreCase(c->name, text) || c->address == text)) {
        return static_cast<int>(gi);
      }
    }
  }
  return -1;
}

// Gives the member number inside the first group that holds the computer, the kind of number
// memberComputer expects. It does not tell which group that is; GetGroupOfComputer answers that.
// The search in the table comes first, so an unknown computer is settled without walking the
// groups.
int CCorvaneRead::FindComputerPositionInGroup(const std::string& text) const {
  if (FindComputer(text) < 0) return -1;
  for (const ComputerGroup& g : groups_) {
    for (std::size_t m = 0; m < g.members.size(); ++m) {
      const ComputerEntry* c = computer(g.members[m]);
      if (c != nullptr && (equalsIgnoreCase(c->name, text) || equalsIgnoreCase(c->address, text))) {
        return static_cast<int>(m);
      }
    }
  }
  return -1;
}

int CCorvaneRead::GetGroupOfComputer(const std::string& text) const {
  const int position = FindComputer(text);
  if (position < 0) return -1;
  for (std::size_t gi = 0; gi < groups_.size(); ++gi) {
    const auto& members = groups_[gi].members;
    // Compares table positions rather than names, so it finds the group holding exactly the entry
    // that FindComputer chose, even if another computer has the same name.
    if (std::find(members.begin(), members.end(), position) != members.end()) {
      return static_cast<int>(gi);
    }
  }
  return -1;
}

// ----- SNMP settings and stored credentials -----

int CCorvaneRead::ReadSnmpSettings() {
  // Replaces any earlier settings object and destroys the old one, so pointers to it must not be
  // kept across this call.
  snmpSettings_ = std::make_unique<SnmpReceiverSettings>();
  SnmpReceiverSettings& s = *snmpSettings_;
  ConfigKey key = openMachine(kSnmpKey);
  if (!key.isOpen()) {
    // Without the key the receiver is off, but the settings still get complete values, so a caller
    // need not treat this case separately.
    snmpEnable_ = 0;
    s.port = 162;
    s.incomingLimit = 1000;
    s.incomingPeriod = 24;
    s.incomingPeriodScale = 1;
    s.allowAllIpNetworks = 1;
    s.eventlogEnable = 1;
    s.eventlogSeverity = 1;
    s.filterType = 0;
  } else {
    snmpEnable_ = 0;
    key.getFlag("snmp_enable", snmpEnable_);
    s.port = 162;
    key.getInt("snmp_port", s.port);
    // With the key present a missing limit defaults to 10000, not to the 1000 used without the
    // key.
    s.incomingLimit = 10000;
    key.getInt("incoming_limit", s.incomingLimit);
    s.incomingPeriod = 24;
    key.getInt("incoming_time_period", s.incomingPeriod);
    s.incomingPeriodScale = 1;
    key.getInt("incoming_time_scale", s.incomingPeriodScale);
    // Missing switches take the values used when the whole key is missing.
    s.allowAllIpNetworks = 1;
    key.getFlag("allow_all_ip_networks", s.allowAllIpNetworks);
    auto texts = [this](const std::string& sub, int highest, std::vector<std::string>& out) {
      // The loop runs over a vector of its own that stringValues returned, so it does not depend
      // on the temporary key. The minus one turns a count into the inclusive index expected there:
      // 255 reads positions 0 to 254.
      for (auto& [name, text] :
           openMachine(std::string(kSnmpKey) + "\\" + sub).stringValues("", highest - 1)) {
        out.push_back(std::move(text));
      }
    };
    texts("IPNetworks", 255, s.ipNetworks);
    texts("Mibs", 127, s.mibFiles);
    texts("Communities", 255, s.communities);
    ConfigKey users = openMachine(std::string(kSnmpKey) + "\\Users");
    for (const std::string& sub : users.subkeyNames(255)) {
      ConfigKey u = openMachine(std::string(kSnmpKey) + "\\Users\\" + sub);
      brellix::snmp::SnmpUser user;
      std::string text;
      u.getText("username", 1024, text);
      // The one stored name fills both the user name and the community.
      user.name = text;
      user.community = text;
      u.getText("engineid", 1024, user.engineId);
      u.getText("auth_password", 1024, text);
      user.authPassword = text;
      // The same variable carries each password in turn, so it is wiped as soon as the user object
      // has taken it.
      brellix::wipeString(text);
      u.getInt("auth_algorithm", user.authAlgorithm);
      u.getText("crypto_password", 1024, text);
      user.privPassword = text;
      brellix::wipeString(text);
      u.getInt("crypto_algorithm", user.privAlgorithm);
      s.users.push_back(user);
    }
    ConfigKey eventLog = openMachine(std::string(kSnmpKey) + "\\EventLog");
    s.eventlogEnable = 1;
    eventLog.getFlag("eventlog_enable", s.eventlogEnable);
    std::int32_t severity = 1;
    eventLog.getInt("eventlog_severity", severity);
    s.eventlogSeverity = static_cast<std::int16_t>(severity & 0xFFFF);
    s.filterType = 0;
    eventLog.getInt("filter_type", s.filterType);
    texts("EventLog\\Filters", 255, s.eventlogFilters);
  }
  // Limit and period only make sense together. If either is below 1, the limit, the period and its
  // scale are all reset, which covers stored zeros and negative numbers.
  if (s.incomingLimit < 1 || s.incomingPeriod < 1) {
    s.incomingLimit = 1000;
    s.incomingPeriod = 24;
    s.incomingPeriodScale = 1;
  }
  return 1;
}

bool CCorvaneRead::ReadWindowsPassword(brellix::UserWindowsAccount& account) const {
  // Account descriptions are stored for the machine, the Windows password under the same id for
  // the current user. A key that does not open needs no separate test, because getBinary then
  // fails.
  ConfigKey key = openUser(std::string(kAuthenticationKey) + "\\" + account.id);
  std::vector<std::uint8_t> blob;
  if (!key.getBinary("windows_password", 1024, blob) || blob.empty()) return false;
  // The bytes are handed over still protected; nothing is decrypted here.
  account.setProtectedPassword(std::move(blob));
  return true;
}

void CCorvaneRead::ReadAccounts() {
  ConfigKey auth = openMachine(kAuthenticationKey);
  if (!auth.isOpen()) return;
  // The subkey name is the account id that groups and computers refer to. At most 128 subkeys are
  // looked at. One without a type is skipped, and a type other than 0 or 1 adds no account.
  for (const std::string& id : auth.subkeyNames(128)) {
    ConfigKey key = openMachine(std::string(kAuthenticationKey) + "\\" + id);
    if (!key.isOpen()) continue;
    std::int32_t type = 0;
    if (!key.getInt("type", type)) continue;
    std::string name;
    key.getText("name", 512, name);
    if (type == 0) {
      std::string login;
      key.getText("windows_login", 512, login);
      auto account = std::make_shared<brellix::UserWindowsAccount>(login, "", name, id);
      // The result is deliberately not needed: an account without a password for the current user
      // is still listed, so references to its id stay valid.
      ReadWindowsPassword(*account);
      accounts_[id] = std::move(account);
    } else if (type == 1) {
      auto user = std::make_shared<brellix::snmp::SnmpUser>();
      std::string login, password;
      key.getText("snmp_login", 512, login);
      user->community = login;
      user->authAlgorithm = 0;
      user->privAlgorithm = 0;
      key.getInt("snmp_auth_algorithm", user->authAlgorithm);
      key.getText("snmp_auth_password", 128, password);
      user->authPassword = password;
      brellix::wipeString(password);
      key.getInt("snmp_crypto_algorithm", user->privAlgorithm);
      key.getText("snmp_crypto_password", 128, password);
      user->privPassword = password;
      brellix::wipeString(password);
      user->engineId.clear();
      // The login stands in when no display name is stored.
      user->name = name.empty() ? login : name;
      user->id = id;
      accounts_[id] = std::move(user);
    }
  }
}

// Turns a user name and password stored the old way into an account and returns its id. The same
// pair always leads to the same account, so computers sharing a login share one entry in
// accounts_.
std::string CCorvaneRead::GetLegacyAccountId(const std::string& userName,
                                             const std::string& password) {
  // The user name's length goes in front, so that no two different pairs share a key.
  std::string joined = std::to_string(userName.size()) + ":" + userName + password;
  // The map is keyed by the hash, so it holds no password. The joined text does, and is wiped once
  // the hash exists.
  const std::string key = brellix::sha256OfString(joined);
  brellix::wipeString(joined);
  auto it = legacyAccounts_.find(key);
  if (it != legacyAccounts_.end()) return it->second;
  auto account = std::make_shared<brellix::UserWindowsAccount>(userName, password, "", "");
  if (!account->lastError.empty()) warn("CCorvaneRead: " + account->lastError);
  // The id is copied out first, because `account` is empty after the move into the table.
  const std::string id = account->id;
  accounts_[id] = std::move(account);
  legacyAccounts_[key] = id;
  return id;
}

bool CCorvaneRead::HasAccount(const std::string& id) const { return accounts_.count(id) != 0; }

// The account stays owned by accounts_; the pointer ends with the entry, for instance when a later
// ReadAccounts stores a new account under the same id.
const brellix::UserAccount* CCorvaneRead::FindAccount(const std::string& id) const {
  auto it = accounts_.find(id);
  return it == accounts_.end() ? nullptr : it->second.get();
}

const brellix::UserWindowsAccount* CCorvaneRead::GetWindowsAccount(const std::string& id) const {
  const brellix::UserAccount* a = id.empty() ? nullptr : FindAccount(id);
  // An id that belongs to the other kind of account is treated like an unknown one and gives null,
  // so callers need to check only for that.
  if (a == nullptr || a->kind != brellix::UserAccount::kWindowsAccount) return nullptr;
  return dynamic_cast<const brellix::UserWindowsAccount*>(a);
}

const brellix::snmp::SnmpUser* CCorvaneRead::GetSnmpUser(const std::string& id) const {
  const brellix::UserAccount* a = id.empty() ? nullptr : FindAccount(id);
  if (a == nullptr || a->kind != brellix::UserAccount::kSnmpCredentials) return nullptr;
  return dynamic_cast<const brellix::snmp::SnmpUser*>(a);
}

// The most specific credentials win: the computer's own, then the group's, then the global ones.
// Indexes out of range skip their step, so -1 for both asks for the global id. The result may be
// empty when none is configured.
std::string CCorvaneRead::GetAuthenticationId(int computerIndex, int groupIndex) const {
  const ComputerEntry* c = computer(computerIndex);
  if (c != nullptr && !c->credentialsId.empty()) return c->credentialsId;
  if (groupIndex >= 0 && groupIndex < groupCount() &&
      !groups_[static_cast<std::size_t>(groupIndex)].credentialsId.empty()) {
    return groups_[static_cast<std::size_t>(groupIndex)].credentialsId;
  }
  return globals_.globalCredentialsId;
}
