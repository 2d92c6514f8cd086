/*
 * Remembers which MAC addresses were seen, when, and with which IP addresses, within fixed limits,
 * and keeps a copy in a text file. macs_ holds the entries, byRecency_ orders them for eviction,
 * owners_ maps an IP address to the MAC last associated with it, and associationCount_ totals the
 * listed addresses. One mutex guards all four, and the methods ending in Locked expect it to be
 * held already. load fills the cache through the public methods, while doWork saves it at
 * intervals and once more at its end.
 */
#include "networkservices/mac_cache.h"

#include <algorithm>
#include <charconv>

#include "platform/file_io.h"
#include "servicecore/logging_file.h"
#include "servicecore/network_services_timing.h"

namespace brellix::network::capture {
namespace {

constexpr char kComponent[] = "MacCache";

// A signed decimal number at the start of `text`; 0 when there is none.
std::int64_t leadingNumber(std::string_view text) {
  std::int64_t value = 0;
  // from_chars skips no blanks and accepts no plus sign, so " 5" and "+5" give 0 while "12ab"
  // gives 12. A number too large for 64 bits sets the error and also gives 0.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;  // text after the number is ignored
  return error == std::errc() ? value : 0;
}

// The addresses joined by the separator, as the cache writes them.
std::string joinAddresses(const std::vector<const std::string*>& addresses, char separator) {
  std::string joined;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i != 0) joined.push_back(separator);
    joined += *addresses[i];
  }
  return joined;
}

}  // namespace

MacCache::MacCache(std::size_t maxMacs, std::size_t maxAddresses, std::size_t maxAddressesPerMac,
                   std::size_t maxAssociations)
    : maxMacs_(maxMacs),
      maxAddresses_(maxAddresses),
      maxAddressesPerMac_(maxAddressesPerMac),
      maxAssociations_(maxAssociations) {}

MacCache::~MacCache() {
  if (!stop()) waitForEnd();
}

void MacCache::setPath(std::filesystem::path path) { path_ = std::move(path); }
// doWork reads this once at its start, so a later change does not reach a running worker.
void MacCache::setSaveInterval(std::chrono::seconds interval) { saveInterval_ = interval; }
void MacCache::setFileLogger(logging::LoggingFile* fileLogger) { fileLogger_ = fileLogger; }

void MacCache::log(std::int32_t level, const std::string& text) const {
  if (fileLogger_ != nullptr) fileLogger_->log(kComponent, level, text);
}

MacCache::Entry* MacCache::findLocked(const std::string& mac) {
  auto it = macs_.find(mac);
  return it == macs_.end() ? nullptr : &it->second;
}

const MacCache::Entry* MacCache::findLocked(const std::string& mac) const {
  auto it = macs_.find(mac);
  return it == macs_.end() ? nullptr : &it->second;
}

MacCache::Entry* MacCache::findOrCreateLocked(const std::string& mac) {
  if (Entry* entry = findLocked(mac)) return entry;
  if (maxMacs_ == 0) {
    ++droppedMacs_;
    return nullptr;
  }
  if (macs_.size() >= maxMacs_) {
    // The front is the entry untouched for longest. With room for two, adding A and B, touching A
    // and then adding C removes B. An Entry pointer taken before this call may be the one that
    // goes.
    eraseLocked(macs_.find(*byRecency_.front()));
    ++evictedMacs_;
  }
  auto [it, isNew] = macs_.try_emplace(mac);
  (void)isNew;  // not found above
  // Points at the map's own key, which stays in place while other entries come and go, so the list
  // needs no copy of the MAC.
  it->second.recency = byRecency_.insert(byRecency_.end(), &it->first);
  return &it->second;
}

void MacCache::touchLocked(Entry& entry) {
  byRecency_.splice(byRecency_.end(), byRecency_, entry.recency);
}

void MacCache::eraseLocked(std::map<std::string, Entry>::iterator it) {
  for (const std::string* ip : it->second.addresses) {
    // Another MAC may have claimed the address since, and its ownership must survive.
    if (auto owner = owners_.find(*ip); owner != owners_.end() && owner->second == it->first) {
      owners_.erase(owner);
    }
  }
  associationCount_ -= it->second.addresses.size();
  byRecency_.erase(it->second.recency);
  // Comes last, because the steps above still read the addresses, the key and the list position
  // inside this node.
  macs_.erase(it);
}

bool MacCache::associateLocked(const std::string& ip, const std::string& mac) {
  // An address that already has an owner may change hands even when the table is full.
  if (!owners_.contains(ip) && owners_.size() >= maxAddresses_) {
    ++droppedAddresses_;
    return false;
  }
  // The list's caps are checked before a new MAC is made, so a refusal changes nothing.
  const Entry* known = findLocked(mac);
  const bool isListed = known != nullptr && known->addressSet.contains(ip);
  // An address already listed passes both limits, as it adds nothing. With two addresses allowed
  // for a MAC, a third is refused while either of the first two can be associated again.
  if (!isListed && ((known != nullptr && known->addresses.size() >= maxAddressesPerMac_) ||
                    associationCount_ >= maxAssociations_)) {
    ++droppedAssociations_;
    return false;
  }
  Entry* entry = findOrCreateLocked(mac);
  if (entry == nullptr) return false;
  if (!isListed) {
    // The set owns the string and the vector points to it, which gives lookup and order of arrival
    // without a second copy. This relies on set elements staying in place.
    entry->addresses.push_back(&*entry->addressSet.insert(ip).first);
    ++associationCount_;
  }
  // Looked up again: making room for a new MAC may have removed the address's old owner, and
  // its entry with it.
  owners_.insert_or_assign(ip, mac);
  return true;
}

// False does not mean that nothing was kept: when only the address is refused, the MAC and its
// time stay. The time replaces the old one even if it is earlier, and an empty address updates the
// MAC alone.
bool MacCache::setLastSeen(const std::string& mac, std::int64_t time, const std::string& ip) {
  std::scoped_lock lock(mutex_);
  Entry* entry = findOrCreateLocked(mac);
  if (entry == nullptr) return false;
  entry->lastSeen = time;
  touchLocked(*entry);
  return ip.empty() || associateLocked(ip, mac);
}

// Puts off a known MAC's eviction without changing its last-seen time; an unknown one is not
// created.
bool MacCache::touch(const std::string& mac) {
  std::scoped_lock lock(mutex_);
  Entry* entry = findLocked(mac);
  if (entry == nullptr) return false;
  touchLocked(*entry);
  return true;
}

void MacCache::forget(const std::string& mac) {
  std::scoped_lock lock(mutex_);
  if (auto it = macs_.find(mac); it != macs_.end()) eraseLocked(it);
}

void MacCache::forgetAssociation(const std::string& mac, const std::string& ip) {
  std::scoped_lock lock(mutex_);
  Entry* entry = findLocked(mac);
  if (entry == nullptr) return;
  auto listed = entry->addressSet.find(ip);
  if (listed == entry->addressSet.end()) return;
  // Must precede the set's erase, which destroys the string this pointer refers to.
  std::erase(entry->addresses, &*listed);
  entry->addressSet.erase(listed);
  --associationCount_;
  if (auto owner = owners_.find(ip); owner != owners_.end() && owner->second == mac) {
    owners_.erase(owner);
  }
}

bool MacCache::associate(const std::string& ip, const std::string& mac) {
  std::scoped_lock lock(mutex_);
  return associateLocked(ip, mac);
}

bool MacCache::contains(const std::string& mac) const {
  std::scoped_lock lock(mutex_);
  return findLocked(mac) != nullptr;
}

std::optional<std::int64_t> MacCache::lastSeenOf(const std::string& mac) const {
  std::scoped_lock lock(mutex_);
  const Entry* entry = findLocked(mac);
  if (entry == nullptr) return std::nullopt;
  return entry->lastSeen;
}

bool MacCache::isAssociated(const std::string& mac, const std::string& ip) const {
  std::scoped_lock lock(mutex_);
  const Entry* entry = findLocked(mac);
  return entry != nullptr && entry->addressSet.contains(ip);
}

bool MacCache::isClaimedByOther(const std::string& ip, const std::string& mac) const {
  std::scoped_lock lock(mutex_);
  auto owner = owners_.find(ip);
  return owner != owners_.end() && owner->second != mac;
}

std::string MacCache::ownerOf(const std::string& ip) const {
  std::scoped_lock lock(mutex_);
  auto owner = owners_.find(ip);
  return owner == owners_.end() ? std::string() : owner->second;
}

void MacCache::clearAddressesOfOwner(const std::string& ip) {
  std::scoped_lock lock(mutex_);
  auto owner = owners_.find(ip);
  if (owner == owners_.end()) return;
  // The entry keeps its time and its place in the eviction order. owners_ is not touched, so
  // ownerOf still gives this MAC.
  if (Entry* entry = findLocked(owner->second)) {
    associationCount_ -= entry->addresses.size();
    entry->addresses.clear();
    entry->addressSet.clear();
  }
}

std::string MacCache::addressesOf(const std::string& mac) const {
  std::scoped_lock lock(mutex_);
  const Entry* entry = findLocked(mac);
  return entry == nullptr ? std::string() : joinAddresses(entry->addresses, ',');
}

std::string MacCache::firstAddressOf(const std::string& mac) const {
  std::scoped_lock lock(mutex_);
  const Entry* entry = findLocked(mac);
  return entry == nullptr || entry->addresses.empty() ? std::string() : *entry->addresses.front();
}

std::size_t MacCache::macCount() const {
  std::scoped_lock lock(mutex_);
  return macs_.size();
}

std::size_t MacCache::addressCount() const {
  std::scoped_lock lock(mutex_);
  return owners_.size();
}

std::size_t MacCache::associationCount() const {
  std::scoped_lock lock(mutex_);
  return associationCount_;
}

std::uint64_t MacCache::droppedMacs() const { return droppedMacs_.load(); }

std::uint64_t MacCache::evictedMacs() const { return evictedMacs_.load(); }

std::uint64_t MacCache::droppedAddresses() const { return droppedAddresses_.load(); }

std::uint64_t MacCache::droppedAssociations() const { return droppedAssociations_.load(); }

// Writes a line such as "M;100;ip1;ip2" for a MAC M last seen at 100. Lines follow the map's key
// order, so the eviction order is not stored; load rebuilds it from the times.
std::string MacCache::fileText() const {
  std::scoped_lock lock(mutex_);
  std::string text;
  text.reserve(macs_.size() * 48);
  for (const auto& [mac, entry] : macs_) {
    text += mac;
    text.push_back(';');
    text += std::to_string(entry.lastSeen);
    text.push_back(';');
    text += joinAddresses(entry.addresses, ';');
    text += "\r\n";
  }
  return text;
}

bool MacCache::save() {
  if (path_.empty()) return false;
  // Taken before the snapshot, so that when two saves overlap, the one that writes last also has
  // the later snapshot.
  std::scoped_lock saving(saveMutex_);
  // The snapshot is taken under the cache lock; the file is written without it.
  const platform::Status status = platform::writeFileAtomically(path_, fileText());
  if (!status) {
    log(1, "Unable to save the MAC cache: " + status.toString());
    return false;
  }
  return true;
}

// Adds to what the cache already holds instead of replacing it. A missing file returns false
// without a log line; other read failures are logged.
bool MacCache::load() {
  if (path_.empty()) return false;
  auto content = platform::readFileNoFollow(path_);
  if (!content) {
    if (content.status().code() != platform::win32::kFileNotFound) {
      log(1, "Unable to load the MAC cache: " + content.status().toString());
    }
    return false;
  }
  const auto droppedTotal = [this] {
    return droppedMacs_.load() + droppedAddresses_.load() + droppedAssociations_.load();
  };
  const std::uint64_t droppedBefore = droppedTotal();
  std::vector<std::vector<std::string>> lines;
  std::string_view rest = *content;
  while (!rest.empty()) {
    std::size_t end = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, end);
    if (end == std::string_view::npos) {
      rest = {};
    } else {
      // One line ending: CR LF, CR or LF.
      std::size_t next = end + 1;
      if (rest[end] == '\r' && next < rest.size() && rest[next] == '\n') ++next;
      rest.remove_prefix(next);
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty fields are skipped: "M;7;;x" gives M, 7 and x. After the last field, start is one past
    // the line's size, which ends the loop.
    while (start <= line.size()) {
      std::size_t semicolon = line.find(';', start);
      if (semicolon == std::string_view::npos) semicolon = line.size();
      if (semicolon > start) parts.emplace_back(line.substr(start, semicolon - start));
      start = semicolon + 1;
    }
    if (parts.size() < 2) continue;
    lines.push_back(std::move(parts));
  }
  // Oldest first: when the file holds more than fits, the most recently reported MACs stay,
  // and the order of giving way continues from the file's times.
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
    // Equal times keep the file's order, and a time that is not a number counts as 0.
    return leadingNumber(a[1]) < leadingNumber(b[1]);
  });
  const std::uint64_t evictedBefore = evictedMacs();
  for (const std::vector<std::string>& parts : lines) {
    setLastSeen(parts[0], leadingNumber(parts[1]), {});
    // As lines come in order of time, an address listed under several MACs goes to the latest one
    // that is accepted: with times 5 and 9, the MAC seen at 9.
    for (std::size_t i = 2; i < parts.size(); ++i) associate(parts[i], parts[0]);
  }
  if (const std::uint64_t left = droppedTotal() - droppedBefore + evictedMacs() - evictedBefore;
      left > 0) {
    log(1, "The MAC cache file holds more than the cache keeps; entries left out: " +
               std::to_string(left));
  }
  return true;
}

void MacCache::doWork() {
  const auto interval =
      corvane::timing::scaled(std::chrono::duration_cast<std::chrono::milliseconds>(saveInterval_));
  while (!isStopRequested()) {
    waitForSignal(interval);
    // Leaves the saving to the code after the loop, so a stop during the wait writes the file
    // once, not twice.
    if (isStopRequested()) break;
    if (!path_.empty()) save();
  }
  // The last save, also when the stop came while the thread was starting or saving.
  if (!path_.empty()) save();
}

}  // namespace brellix::network::capture
