/*
 * Reads a host's system data, disks, interfaces, processes, virtual machines and bridge table over
 * SNMP and keeps the last readings with a state and a failure count. refresh() drives it: it
 * resumes the session, then runs the readers asked for, which take single values from getOid() and
 * table columns from walk() and join the columns by row index. Both report each outcome to the
 * poll and turn a failure into empty text or a shorter list, so callers judge by emptiness.
 * detectSnmpVersion() sets the version that later sessions use.
 */
#include "performance/snmp_inventory.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <unordered_map>

#include "foundation/string_helpers.h"
#include "foundation/string_utilities.h"
#include "foundation/unix_time.h"
#include "performance/os_version_info_snmp.h"
#include "servicecore/logging_file.h"

namespace brellix::snmp {

using system::performance::kSnmpTimeoutError;
using system::performance::snmpErrorStatusName;
using system::performance::SnmpResponse;

namespace {

// Needs at least six bytes; walk() calls it for exactly six. The text is 17 characters plus the
// terminator. Reading the bytes as unsigned makes 171 print as AB; a negative char would be
// widened to FFFFFFAB.
std::string macText(const std::string& bytes) {
  char text[18];
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", b[0], b[1], b[2], b[3], b[4],
                b[5]);
  return text;
}

// Whole paths are compared, so "/dev" is refused while "/dev/shm" passes.
bool isAcceptedPath(const std::string& path) {
  return path != "/dev" && path != "/run" && path != "/var/run" && path != "/var/dhcpd/dev";
}

// Unlike operator[], this adds no entry for a missing key; an absent table cell reads as empty
// text.
std::string valueOf(const std::map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

void SnmpInterface::updateCounters(std::uint64_t newIn, std::uint64_t newOut, std::int64_t now) {
  // The first sample has nothing to be compared with and is only stored. The time test also keeps
  // the divisor above zero.
  if (octetsIn > 0 && octetsOut > 0 && speed > 0 && now > sampleTime) {
    std::uint64_t before = octetsIn + octetsOut;
    std::uint64_t after = newIn + newOut;
    if (after > before) {
      double delta = static_cast<double>(after - before);
      // Percent of the capacity of both directions together, hence the factor 2. With a speed of
      // 100000000 bit/s, 25000000 more octets in 10 seconds give 25000000 * 8 * 100 / (2 *
      // 100000000 * 10) = 10.
      utilisation = delta * 8 * 100 /
                    (2.0 * static_cast<double>(speed) * static_cast<double>(now - sampleTime));
    }
  }
  octetsIn = newIn;
  octetsOut = newOut;
  sampleTime = now;
}

void SnmpInterface::assignFrom(const SnmpInterface& fresh, std::int64_t now) {
  description = fresh.description;
  speed = fresh.speed;
  macAddress = fresh.macAddress;
  ipAddress = fresh.ipAddress;
  isOperational = fresh.isOperational;
  // The counters go through updateCounters() because it needs the stored octets and sample time as
  // the previous sample; copying them like the fields above would lose the interval.
  updateCounters(fresh.octetsIn, fresh.octetsOut, now);
}

SnmpInventory::SnmpInventory(const SnmpUser& credentials, const std::string& host,
                             std::int32_t version)
    : host_(host), version_(version), credentials_(credentials) {}

// Only the settings are copied. The copy starts without readings or a poll, so it opens its own
// session at its first request instead of sharing this one.
SnmpInventory::SnmpInventory(const SnmpInventory& other)
    : logger_(other.logger_),
      host_(other.host_),
      version_(other.version_),
      credentials_(other.credentials_),
      timeout_(other.timeout_),
      clock_(other.clock_) {}

SnmpInventory& SnmpInventory::operator=(const SnmpInventory& other) {
  if (this == &other) return *this;
  host_ = other.host_;
  version_ = other.version_;
  logger_ = other.logger_;
  credentials_ = other.credentials_;
  // The poll was made for the former host and credentials; without it the next request opens a new
  // one.
  poll_.reset();
  return *this;
}

SnmpInventory::~SnmpInventory() = default;

std::int64_t SnmpInventory::now() const { return clock_ ? clock_() : brellix::secondsSince1970(); }

// Every line of the inventory may carry a value the agent sent: each is cut to its first bytes.
void SnmpInventory::log(std::int32_t level, const std::string& text) const {
  if (logger_ != nullptr) logger_->log(host_, level, system::performance::snmpValueForLog(text));
}

void SnmpInventory::log(std::int32_t level, const std::string& component,
                        const std::string& text) const {
  if (logger_ != nullptr) {
    logger_->log(component, level, system::performance::snmpValueForLog(text));
  }
}

void SnmpInventory::openSession() {
  poll_.reset();
  log(5, "Init SNMP engine");
  poll_ =
      std::make_shared<system::performance::SnmpHostPoll>(host_, version_, credentials_, timeout_);
  // The failure is only recorded here: requests can still be sent, and detectSnmpVersion() reads
  // the flag to pass over version 3.
  hasV3Failed_ = !poll_->beginRefresh();
  if (hasV3Failed_) log(4, "V3 Authentication Error occurred");
}

void SnmpInventory::resumeSession() {
  // A changed host, version or credential needs a new poll. Otherwise the existing one stays, and
  // with it the session, unless beginRefresh() finds it failed.
  if (!poll_ || !poll_->serves(host_, version_, credentials_)) {
    openSession();
    return;
  }
  hasV3Failed_ = !poll_->beginRefresh();
  if (hasV3Failed_) log(4, "V3 Authentication Error occurred");
}

void SnmpInventory::closeSession() { poll_.reset(); }

// Empty text stands for a failed request, an error status, an answer for another OID or a text
// holding "error:". Callers that must tell a silent host from a missing object look at
// isLastGetUnanswered_ before the next call overwrites it.
std::string SnmpInventory::getOid(const std::string& oid) {
  if (!poll_) openSession();
  SnmpResponse r = poll_->session().get(oid);
  // The request goes straight to the session, past the poll's own get(), so its outcome has to be
  // reported by hand.
  poll_->noteAnswer(r.isOk, r.errorCode);
  isLastGetUnanswered_ = !r.isOk && r.errorCode == kSnmpTimeoutError;
  if (!r.isOk) {
    if (logger_ != nullptr)
      logger_->logNumber(host_, 5, "Unable to get OID due to error", r.errorCode);
    log(5, oid);
    return "";
  }
  // The agent did answer here, for example that it has no such object, so the session is not
  // marked as failed.
  if (r.errorStatus != 0) return "";
  // The returned OID is compared without a leading dot, so a request for ".1.3.6" still matches
  // "1.3.6".
  std::string requested = !oid.empty() && oid[0] == '.' ? oid.substr(1) : oid;
  if (toLowerCopy(r.oid) != toLowerCopy(requested)) {
    log(4, "Returned OID does not match requested OID", requested + " != " + r.oid);
    return "";
  }
  if (r.text.find("error:") != std::string::npos) return "";
  return r.text;
}

// Returns the accepted rows in the agent's order. A failure ends the walk but keeps the rows read
// so far, so a short result does not prove a short table. The limit counts requests, including
// repeated ones and those whose row is rejected.
std::vector<std::pair<std::string, std::string>> SnmpInventory::walk(const std::string& baseOid,
                                                                     int limit,
                                                                     bool acceptZeroBytes,
                                                                     bool asMacAddress,
                                                                     bool keepWholeOid) {
  std::vector<std::pair<std::string, std::string>> rows;
  if (!poll_) openSession();
  // As text, a base ending in ".1" would also match the column ending in ".10"; as components the
  // two differ.
  const std::vector<std::uint32_t> base = system::performance::oidComponents(baseOid);
  std::vector<std::uint32_t> previous;
  std::string request = !baseOid.empty() && baseOid[0] == '.' ? baseOid.substr(1) : baseOid;
  int lastStatus = 0;
  int timeouts = 0;
  for (int sent = 0; sent < limit; ++sent) {
    SnmpResponse r = poll_->session().getNext(request);
    poll_->noteAnswer(r.isOk, r.errorCode);
    if (!r.isOk) {
      if (logger_ != nullptr)
        logger_->logNumber(host_, 1, "SendGetNextRequest returned", r.errorCode);
      // A time-out repeats the same request: three in a row are retried and the fourth ends the
      // walk. Any answer sets the count back to zero, and other errors end the walk at once.
      if (r.errorCode == kSnmpTimeoutError && ++timeouts <= 3) continue;
      if (logger_ != nullptr) {
        logger_->logNumber(host_, 1, snmpErrorStatusName(lastStatus), r.errorCode);
      }
      return rows;
    }
    timeouts = 0;
    lastStatus = r.errorStatus;
    std::vector<std::uint32_t> current = system::performance::oidComponents(r.oid);
    // The walk ends when the answer leaves the subtree (compared by components) or stops
    // moving forward.
    bool isInside =
        current.size() > base.size() && std::equal(base.begin(), base.end(), current.begin());
    // The order is by number, component by component, so index 10 follows 9, which a text
    // comparison would take for a step back. Without this test an agent that repeats an OID would
    // keep the walk going until its limit.
    if (!isInside || (!previous.empty() && current <= previous) || r.isEndOfView ||
        r.errorStatus != 0) {
      return rows;
    }
    bool isAccepted = !r.text.empty() && r.text.find("error:") == std::string::npos;
    // Raw bytes are enough for these callers, even when the text is empty or contains "error:". A
    // row with neither text nor bytes is still left out.
    if (acceptZeroBytes && !r.bytes.empty()) isAccepted = true;
    if (isAccepted) {
      std::string value = r.text;
      // Values of another length keep their text form.
      if (asMacAddress && r.bytes.size() == 6) value = macText(r.bytes);
      rows.emplace_back(
          keepWholeOid ? r.oid : system::performance::indexAfter(current, base.size()), value);
    }
    previous = current;
    // The walk continues from the returned OID even when its row was rejected, so one unusable
    // value does not end it.
    request = r.oid;
  }
  // A table longer than the limit is cut: say so rather than pretend it was complete.
  if (logger_ != nullptr) {
    logger_->logNumber(host_, 2, "Walk of " + baseOid + " cut at its request limit", limit);
  }
  return rows;
}

std::map<std::string, std::string> SnmpInventory::walkTable(const std::string& baseOid,
                                                            bool keyByIndex) {
  std::map<std::string, std::string> result;
  // Keying by index lets the columns of one table be joined; the whole OID is kept for callers
  // that read data from it. The map sorts keys as text, so row "10" comes before "2".
  for (auto& [key, value] : walk(baseOid, kTableRequestLimit, false, false, !keyByIndex)) {
    result[key] = value;
  }
  return result;
}

// Only the values are kept. A rejected row leaves no gap, so equal positions in two columns need
// not belong to the same row.
std::vector<std::string> SnmpInventory::walkColumn(const std::string& baseOid, bool asMacAddress) {
  std::vector<std::string> result;
  for (auto& row : walk(baseOid, kColumnRequestLimit, true, asMacAddress, false)) {
    result.push_back(row.second);
  }
  return result;
}

// Tries versions 3, 2 and 1 and returns the first that yields a system description, or 0 when none
// does. version_ stays at the last one tried, and the description read is kept in hardware_.
std::int32_t SnmpInventory::detectSnmpVersion() {
  constexpr char kDescr[] = "1.3.6.1.2.1.1.1.0";
  version_ = 3;
  openSession();
  if (!hasV3Failed_) {
    hardware_.systemDescription = getOid(kDescr);
    if (!hardware_.systemDescription.empty()) return 3;
    log(3, "Host does not support SNMP v3");
  }
  version_ = 2;
  openSession();
  hardware_.systemDescription = getOid(kDescr);
  if (!hardware_.systemDescription.empty()) return 2;
  log(3, "Host does not support SNMP v2c");
  version_ = 1;
  openSession();
  hardware_.systemDescription = getOid(kDescr);
  if (!hardware_.systemDescription.empty()) return 1;
  if (logger_ != nullptr) logger_->logNumber(host_, 3, "Host does not support SNMP", state_);
  state_ = kStateFailing;
  // Eight failures are the threshold at which refresh() treats a failing host as disabled, so the
  // next refresh starts with the single probe.
  failureCount_ = 8;
  return 0;
}

// Works on the stored description, so one must have been read before; with an empty one the answer
// is false. Both marks are required, as in "Software: Windows Version 6.3 (Build 9600
// Multiprocessor Free)".
bool SnmpInventory::isWindowsHost() const {
  std::string text = toLowerCopy(hardware_.systemDescription);
  return text.find("software: windows version") != std::string::npos &&
         text.find("(build") != std::string::npos;
}

SnmpHardwareInfo SnmpInventory::getHardwareSystemInfo() {
  constexpr char kComponent[] = "brellix::snmp::SnmpInventory::getHardwareSystemInfo";
  SnmpHardwareInfo info;
  info.systemDescription = getOid("1.3.6.1.2.1.1.1.0");
  if (info.systemDescription.empty()) {
    if (logger_ != nullptr) logger_->logDetail("", 1, kComponent, "System Information is empty!");
    // Returning here leaves the product and platform members at their earlier values, while the
    // caller stores the empty result in hardware_.
    return info;
  }
  osversion::OsVersionInfoSnmp os(info.systemDescription);
  auto version = os.getVersion();
  auto platform = os.getPlatform();
  productName_ = version.productName;
  versionText_ = version.versionText;
  edition_ = version.edition;
  servicePackMajor_ = version.servicePackMajor;
  osLevel_ = version.osLevel;
  is64Bit_ = platform.is64Bit;
  productType_ = platform.productType;
  architecture_ = platform.architecture;

  info.cpuDescription = getOid("1.3.6.1.2.1.25.3.2.1.3.768");
  if (info.cpuDescription.empty()) info.cpuDescription = getOid("1.3.6.1.2.1.25.3.2.1.3.196608");
  // Counts consecutive rows and stops at the first empty answer: rows 768 to 771 give 4. Each row
  // costs one request, and the bound of 128 limits them.
  for (int i = 0; i < 128; ++i) {
    if (getOid("1.3.6.1.2.1.25.3.2.1.3." + std::to_string(768 + i)).empty()) break;
    ++info.processorCount;
  }
  log(5, kComponent, kComponent);
  if (logger_ != nullptr) {
    logger_->logDetail("", 5, "cpuDescription",
                       system::performance::snmpValueForLog(info.cpuDescription));
  }
  // The agent reports kilobytes, so 8388608 becomes 8192 MB.
  info.memoryMb =
      static_cast<std::int32_t>(stringToUInt64(getOid("1.3.6.1.4.1.2021.4.5.0")) / 1024);
  // The first OID with a value wins: the standard entity table is asked before the vendor-specific
  // objects.
  for (const char* oid : {"1.3.6.1.2.1.47.1.1.1.1.11.1", "1.3.6.1.4.1.318.1.1.1.1.2.3.0",
                          "1.3.6.1.4.1.674.10895.3000.1.2.100.8.1.4", "1.3.6.1.4.1.3224.7.1.5.0"}) {
    info.serialNumber = getOid(oid);
    if (!info.serialNumber.empty()) break;
  }
  return info;
}

// Parts not asked for keep their last readings. False means that a disabled host stayed silent,
// that a host not yet in the answering state gave no system description, or that disks and
// interfaces were both asked for and neither list has an entry.
bool SnmpInventory::refresh(bool uptime, bool systemInfo, bool disks, bool interfaces,
                            bool processes, bool virtualMachines, bool bridgeTable) {
  if (state_ == kStateFailing && failureCount_ >= 8) {
    // A disabled host gets one cheap probe per refresh, so it comes back once it answers.
    resumeSession();
    if (getOid("1.3.6.1.2.1.1.3.0").empty()) return false;
    log(2, "Host answers SNMP again");
    // The probe only lifts the block; the readings below decide whether the host counts as
    // answering.
    state_ = kStateUnknown;
    failureCount_ = 0;
  }
  resumeSession();
  if (uptime) {
    std::string text = getOid("1.3.6.1.2.1.25.1.1.0");
    // sysUpTime is for hosts that answer without hrSystemUptime; a host that did not answer at
    // all would only make the refresh wait out a second time-out.
    if (text.empty() && !isLastGetUnanswered_) text = getOid("1.3.6.1.2.1.1.3.0");
    if (text.empty()) {
      // A missing uptime is counted but does not stop the refresh, and a later reading can still
      // set the state back to answering.
      ++failureCount_;
      state_ = kStateFailing;
    } else {
      // SNMP time ticks are hundredths of a second: 8640000 becomes 86400 seconds, one day.
      upTime_ = stringToUInt(text) / 100;
    }
  }
  if (systemInfo) {
    hardware_ = getHardwareSystemInfo();
    // A host already answering may miss one description without a failure being counted, and its
    // other readings go on. In any other state an empty description ends the refresh before the
    // slow table walks.
    if (state_ != kStateAnswering) {
      if (hardware_.systemDescription.empty()) {
        ++failureCount_;
        state_ = kStateFailing;
        return false;
      }
      state_ = kStateAnswering;
      failureCount_ = 0;
    } else if (!hardware_.systemDescription.empty()) {
      failureCount_ = 0;
    }
  }
  if (disks) {
    disks_ = readDisks();
    // Taken before the cut, so it still tells how many disks the host reported.
    reportedDisks_ = disks_.size();
    if (disks_.size() > kMaxTableRows) {
      log(1, "Disks cut at the limit of rows a host may report", std::to_string(reportedDisks_));
      disks_.resize(kMaxTableRows);
    }
  }
  // A reading that got no interface at all (the host did not answer) keeps the last list.
  std::vector<SnmpInterface> fresh;
  if (interfaces) fresh = readInterfaces();
  if (!fresh.empty()) {
    if (fresh.size() > kMaxTableRows) {
      log(1, "Interfaces cut at the limit of rows a host may report", std::to_string(fresh.size()));
      fresh.resize(kMaxTableRows);
    }
    // The list is the host's current one, so an agent that renames its interfaces cannot grow
    // it; an interface reported again keeps its samples.
    std::unordered_map<std::string, std::size_t> before;
    for (std::size_t i = 0; i < interfaces_.size(); ++i) {
      // emplace() keeps the first of several interfaces with the same description.
      before.emplace(interfaces_[i].description, i);
    }
    // One time for the whole list, taken after the walks, so all merged interfaces get the same
    // sample time.
    const std::int64_t t = now();
    for (SnmpInterface& entry : fresh) {
      auto stored = before.find(entry.description);
      if (stored == before.end()) continue;
      // The stored entry is taken out, brought up to date and put in place of the fresh one,
      // because only it holds the previous sample that the utilisation is computed from.
      SnmpInterface kept = std::move(interfaces_[stored->second]);
      kept.assignFrom(entry, t);
      entry = std::move(kept);
      // The stored entry has been moved from, so a second fresh interface of the same description
      // must not find it; that one stays as read.
      before.erase(stored);
    }
    interfaces_ = std::move(fresh);
  }
  if (processes) readProcesses();
  if (virtualMachines) virtualMachines_ = readVirtualMachines();
  if (bridgeTable) bridgeEntries_ = readBridgeTable();
  if (!hardware_.systemDescription.empty() && !disks_.empty() && !interfaces_.empty()) {
    state_ = kStateAnswering;
    failureCount_ = 0;
  }
  // One non-empty list is enough for success, and a refresh that did not ask for both is not
  // judged here.
  return !(disks && interfaces && disks_.empty() && interfaces_.empty());
}

// Two sources are tried: the agent's own disk table, then the standard storage table. The second
// is read whenever the first yields no usable disk, even if it had rows that were all filtered
// out.
std::vector<SnmpDiskSpace> SnmpInventory::readDisks() {
  std::vector<SnmpDiskSpace> result;
  log(4, "Retrieve disk space information V1");
  auto paths = walkTable("1.3.6.1.4.1.2021.9.1.2", true);
  if (paths.empty()) {
    log(4, "No disk space information available");
  } else {
    auto devices = walkTable("1.3.6.1.4.1.2021.9.1.3", true);
    auto totals = walkTable("1.3.6.1.4.1.2021.9.1.6", true);
    auto available = walkTable("1.3.6.1.4.1.2021.9.1.7", true);
    // Unequal columns are only logged; the check of each row below decides what can be used.
    if (devices.size() != paths.size() || totals.size() != paths.size() ||
        available.size() != paths.size()) {
      log(2, "Devices, total and avail space arrays do not match size");
    }
    for (const auto& [index, path] : paths) {
      log(5, "Analyzing mountpoint");
      log(5, path);
      // This also keeps the operator[] lookups below from adding empty cells.
      if (!devices.contains(index) || !totals.contains(index) || !available.contains(index)) {
        log(2, "Mount point does not have enough info available");
        log(2, path);
        continue;
      }
      const std::string& device = devices[index];
      const std::string& total = totals[index];
      if (device == "none" || !isAcceptedPath(path) || total == "0") continue;
      log(5, "Mountpoint", path);
      log(5, "Device", device);
      log(5, "Space Total", total);
      log(5, "Space Avail", available[index]);
      // These columns are in kilobytes: 20971520 becomes 20480 MB. A disk under 1024 kilobytes
      // becomes 0 and is dropped below.
      SnmpDiskSpace disk{path, device, static_cast<std::int32_t>(stringToUInt64(total) / 1024),
                         static_cast<std::int32_t>(stringToUInt64(available[index]) / 1024)};
      if (disk.totalMb > 0) result.push_back(disk);
    }
  }
  if (!result.empty()) return result;

  log(4, "Retrieve disk space information V2");
  auto descriptions = walkTable("1.3.6.1.2.1.25.2.3.1.3", true);
  if (descriptions.empty()) {
    log(4, "No disk space information available");
    return result;
  }
  auto types = walkTable("1.3.6.1.2.1.25.2.3.1.2", true);
  auto units = walkTable("1.3.6.1.2.1.25.2.3.1.4", true);
  auto sizes = walkTable("1.3.6.1.2.1.25.2.3.1.5", true);
  auto used = walkTable("1.3.6.1.2.1.25.2.3.1.6", true);
  if (types.size() != descriptions.size() || units.size() != descriptions.size() ||
      sizes.size() != descriptions.size()) {
    log(2, "Devices, total and avail space arrays do not match size");
  }
  for (const auto& [index, description] : descriptions) {
    if (!types.contains(index) || !units.contains(index) || !sizes.contains(index) ||
        !used.contains(index)) {
      log(2, "Mount point does not have enough info available");
      log(2, description);
      continue;
    }
    // This is the type of fixed disks; memory, swap and removable media share the table under
    // other types.
    if (types[index] != "1.3.6.1.2.1.25.2.1.4") continue;
    log(5, "Analyzing mountpoint");
    log(5, description);
    if (sizes[index] == "0" || !isAcceptedPath(description)) continue;
    log(5, "Mountpoint", description);
    log(5, "Space Total", sizes[index]);
    log(5, "Space Used", used[index]);
    std::int64_t unit = stringToInt64(units[index]);
    // Sizes are counts of allocation units. Multiplying comes first, in 64 bits: 4096 * 2621440 /
    // 1048576 = 10240 MB, whereas 4096 / 1048576 alone would be 0.
    std::int64_t totalMb = unit * static_cast<std::int64_t>(stringToUInt64(sizes[index])) / 1048576;
    std::int64_t usedMb = static_cast<std::int64_t>(stringToUInt64(used[index])) * unit / 1048576;
    // The table reports used space, so free space is the difference: 10240 MB less 2560 MB used
    // leaves 7680. It has no device column here, so the device stays empty.
    SnmpDiskSpace disk{description, "", static_cast<std::int32_t>(totalMb),
                       static_cast<std::int32_t>(totalMb - usedMb)};
    if (disk.totalMb > 0) result.push_back(disk);
  }
  return result;
}

std::vector<SnmpInterface> SnmpInventory::readInterfaces() {
  // Every column is keyed by its row index (ifIndex), so a row an agent leaves out of one
  // column cannot shift the values of the others.
  auto column = [this](const std::string& oid, bool asMac = false) {
    std::map<std::string, std::string> map;
    for (auto& [index, value] : walk(oid, kColumnRequestLimit, true, asMac, false)) {
      map[index] = value;
    }
    return map;
  };
  std::map<std::string, std::string> addressByIfIndex;
  auto addresses = column("1.3.6.1.2.1.4.20.1.1");
  // The address table is indexed by IP address, so it is turned round to be looked up by
  // interface. When an interface has several addresses, the last row in key order wins.
  for (const auto& [row, ifIndex] : column("1.3.6.1.2.1.4.20.1.2")) {
    if (addresses.contains(row)) addressByIfIndex[ifIndex] = addresses[row];
  }
  auto names = column("1.3.6.1.2.1.31.1.1.1.1");
  auto descriptions = column("1.3.6.1.2.1.2.2.1.2");
  bool isHighCapacity = !names.empty();
  std::map<std::string, std::string> in;
  std::map<std::string, std::string> out;
  std::map<std::string, std::string> speeds;
  if (isHighCapacity) {
    in = column("1.3.6.1.2.1.31.1.1.1.6");
    out = column("1.3.6.1.2.1.31.1.1.1.10");
    speeds = column("1.3.6.1.2.1.31.1.1.1.15");
  }
  auto macs = column("1.3.6.1.2.1.2.2.1.6", true);
  auto states = column("1.3.6.1.2.1.2.2.1.8");
  // Without 64-bit output counters, speeds and both directions are read again from the older
  // table, so the three come from one source. Clearing the flag also keeps the speed from being
  // scaled below.
  if (out.empty()) {
    isHighCapacity = false;
    if (!descriptions.empty()) {
      speeds = column("1.3.6.1.2.1.2.2.1.5");
      in = column("1.3.6.1.2.1.2.2.1.10");
      out = column("1.3.6.1.2.1.2.2.1.16");
    }
  }
  std::vector<SnmpInterface> result;
  const std::int64_t t = now();
  for (const auto& [index, description] : descriptions) {
    // Tests only the start of the text, so every description beginning with lower-case "lo" is
    // left out, the loopback interface among them.
    if (description.rfind("lo", 0) == 0) continue;
    SnmpInterface entry;
    entry.description = description;
    entry.macAddress = valueOf(macs, index);
    entry.speed = stringToInt64(valueOf(speeds, index));
    // The high-capacity table gives megabits per second and the older one bits per second: 1000
    // becomes 1000000000.
    if (isHighCapacity) entry.speed *= 1000000;
    entry.isOperational = valueOf(states, index) == "1";
    entry.ipAddress = valueOf(addressByIfIndex, index);
    if (!in.contains(index) || !out.contains(index)) continue;
    // An interface without a known speed is kept only when it is up and has counted traffic in
    // both directions.
    if (entry.speed > 0 || (entry.isOperational && in[index] != "0" && out[index] != "0")) {
      // On a new entry this only stores the sample; the utilisation comes when refresh() merges
      // the entry into the one it kept.
      entry.updateCounters(stringToUInt64(in[index]), stringToUInt64(out[index]), t);
      result.push_back(entry);
    }
  }
  return result;
}

void SnmpInventory::readProcesses() {
  // Cleared before the walk, so a host that does not answer leaves an empty list rather than the
  // old one.
  processes_.clear();
  auto names = walkTable("1.3.6.1.2.1.25.4.2.1.2", true);
  auto parameters = walkTable("1.3.6.1.2.1.25.4.2.1.5", true);
  for (const auto& [index, name] : names) {
    // The row index of this table is the process number. A process without a parameter row gets
    // empty parameters.
    processes_.push_back({name, valueOf(parameters, index), stringToInt(index)});
  }
}

std::vector<SnmpVirtualMachine> SnmpInventory::readVirtualMachines() {
  std::vector<SnmpVirtualMachine> result;
  std::string product = getOid("1.3.6.1.4.1.6876.1.1.0");
  std::string version = getOid("1.3.6.1.4.1.6876.1.2.0");
  std::string build = getOid("1.3.6.1.4.1.6876.1.4.0");
  auto names = walkTable("1.3.6.1.4.1.6876.2.1.1.2", true);
  // Without names there are no rows to join, and the six walks below are saved.
  if (names.empty()) return result;
  auto files = walkTable("1.3.6.1.4.1.6876.2.1.1.3", true);
  auto guests = walkTable("1.3.6.1.4.1.6876.2.1.1.4", true);
  auto memory = walkTable("1.3.6.1.4.1.6876.2.1.1.5", true);
  auto states = walkTable("1.3.6.1.4.1.6876.2.1.1.6", true);
  auto cpus = walkTable("1.3.6.1.4.1.6876.2.1.1.9", true);
  auto uuids = walkTable("1.3.6.1.4.1.6876.2.1.1.10", true);
  for (const auto& [index, name] : names) {
    std::string state = valueOf(states, index);
    std::string lower = toLowerCopy(state);
    // Agents write the state with or without a space; both forms end up as "powered on" or
    // "powered off", and any other state is passed on as received.
    if (lower == "poweredon") state = "powered on";
    if (lower == "poweredoff") state = "powered off";
    SnmpVirtualMachine vm;
    vm.productName = product;
    vm.productVersion = version;
    vm.productBuild = build;
    vm.displayName = name;
    vm.configurationFile = valueOf(files, index);
    // The guest system is reported only for a running machine; otherwise it is left empty.
    vm.guestSystem = toLowerCopy(state) == "powered on" ? valueOf(guests, index) : "";
    vm.memorySize = stringToInt(valueOf(memory, index));
    vm.cpuCount = stringToInt(valueOf(cpus, index));
    vm.state = state;
    vm.uuid = valueOf(uuids, index);
    result.push_back(vm);
  }
  return result;
}

std::vector<SnmpBridgeEntry> SnmpInventory::readBridgeTable() {
  std::vector<SnmpBridgeEntry> result;
  if (bridgeState_ == 2) return result;
  // The hardware address is not a value of this column but the last six components of each row's
  // OID, so the whole OID is needed as key.
  for (const auto& [oid, port] : walkTable("1.3.6.1.2.1.17.4.3.1.2", false)) {
    std::vector<std::string> parts = tokenize(oid, ".");
    if (parts.size() < 6) continue;
    std::string mac;
    bool isValid = true;
    for (std::size_t i = parts.size() - 6; i < parts.size(); ++i) {
      // The length is checked before the conversion, so a long run of digits is refused first. The
      // bound of 255 keeps each part at two hex digits, which with dash and terminator fill the
      // four characters of pair.
      if (parts[i].size() > 3 || !isInteger(parts[i]) || stringToInt(parts[i]) > 255 ||
          stringToInt(parts[i]) < 0) {
        isValid = false;
        break;
      }
      char pair[4];
      std::snprintf(pair, sizeof pair, "%02X-", stringToInt(parts[i]));
      mac += pair;
    }
    if (!isValid) continue;
    // Six parts of three characters make 18, and the cut to 17 drops the last dash. Component 26,
    // for example, contributes "1A-".
    result.push_back({mac.substr(0, 17), stringToInt(port)});
  }
  // Fewer than four entries set the state that makes later calls return an empty list at the top
  // without a walk.
  bridgeState_ = result.size() < 4 ? 2 : 1;
  return result;
}

}  // namespace brellix::snmp
