#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/thread_wrapper.h"

namespace brellix::logging {
class LoggingFile;
}

namespace brellix::network::capture {

// The ARP monitor's memory: every MAC address seen, when it was last reported, the IP addresses
// each has been associated with, and the current owner of each IP address. Its own thread
// writes it to its file every save interval and once more when it is stopped; the monitor loads
// the file once at start.
//
// The file has one line per MAC in MAC order: the MAC text, ";", the last-seen time (signed
// decimal seconds since 1970), then ";" and each address, then CR LF. A save replaces the file
// whole (platform/file_io.h), so a kill never leaves it cut short.
//
// Memory is bounded: at most `maxMacs` MAC entries, `maxAddresses` owned IP addresses, and
// `maxAddressesPerMac` addresses in one MAC's list and `maxAssociations` in all lists together
// (an address stays in a former owner's list, so the lists can hold more than the owners). When
// the MAC entries are full, the MAC seen least recently (touch, setLastSeen) gives way to a new
// one, with the addresses it owned; a flood of forged MACs therefore cannot keep a station that
// is really on the network from being learned. Addresses that do not fit are not remembered
// (the calls that would add them return false). Both are counted. A file holding more MACs than
// fit loads the most recently reported ones.
//
// Threads: every operation locks the cache and may be called from any thread; the owner starts
// and stops the save thread. A sequence of calls that must see one state (the monitor's rules)
// needs a lock of the caller's own around it.
class MacCache : public ThreadWrapper {
 public:
  static constexpr std::chrono::seconds kDefaultSaveInterval{600};
  static constexpr std::size_t kDefaultMaxMacs = 50000;
  static constexpr std::size_t kDefaultMaxAddresses = 200000;
  // A router answering for a whole /24 fits; the joined list stays a few KB in an event.
  static constexpr std::size_t kDefaultMaxAddressesPerMac = 256;
  static constexpr std::size_t kDefaultMaxAssociations = 2 * kDefaultMaxAddresses;

  explicit MacCache(std::size_t maxMacs = kDefaultMaxMacs,
                    std::size_t maxAddresses = kDefaultMaxAddresses,
                    std::size_t maxAddressesPerMac = kDefaultMaxAddressesPerMac,
                    std::size_t maxAssociations = kDefaultMaxAssociations);
  ~MacCache() override;

  // Both before the thread starts.
  void setPath(std::filesystem::path path);
  void setSaveInterval(std::chrono::seconds interval);
  void setFileLogger(logging::LoggingFile* fileLogger);

  // Sets the MAC's last-seen time (adding it when new) and, when `ip` is not empty, associates
  // it. False when a new MAC or a new address did not fit.
  bool setLastSeen(const std::string& mac, std::int64_t time, const std::string& ip);
  // Adds `ip` to the MAC's list (adding the MAC with time 0 when new) and makes the MAC its
  // owner. False, and nothing changed, when a new MAC, a new owned address or a new entry of the
  // list did not fit.
  bool associate(const std::string& ip, const std::string& mac);
  bool contains(const std::string& mac) const;
  // Whether the MAC is known; a known MAC becomes the most recently seen.
  bool touch(const std::string& mac);
  // Forgets a MAC and the addresses it owns (a finding about it that was not passed on).
  void forget(const std::string& mac);
  // Takes `ip` out of the MAC's list, and out of the owners when the MAC owns it.
  void forgetAssociation(const std::string& mac, const std::string& ip);
  std::optional<std::int64_t> lastSeenOf(const std::string& mac) const;
  bool isAssociated(const std::string& mac, const std::string& ip) const;
  bool isClaimedByOther(const std::string& ip, const std::string& mac) const;
  std::string ownerOf(const std::string& ip) const;
  // Empties the whole address list of the IP's current owner; the owner map is unchanged.
  void clearAddressesOfOwner(const std::string& ip);
  // The addresses joined with ",", or empty.
  std::string addressesOf(const std::string& mac) const;
  std::string firstAddressOf(const std::string& mac) const;

  std::size_t macCount() const;
  std::size_t addressCount() const;
  // Entries of all the MACs' lists.
  std::size_t associationCount() const;
  // What was left out because the cache was full: new MACs, new owned addresses, and new list
  // entries (a MAC's list or all lists at their cap); and the MACs that gave way to new ones.
  std::uint64_t droppedMacs() const;
  std::uint64_t evictedMacs() const;
  std::uint64_t droppedAddresses() const;
  std::uint64_t droppedAssociations() const;

  // False when there is no path or the file cannot be read (the cache is unchanged then).
  bool load();
  // False when there is no path or the file cannot be written (logged).
  bool save();

  // The text a save writes.
  std::string fileText() const;

 protected:
  void doWork() override;

 private:
  struct Entry {
    Entry() = default;
    Entry(const Entry&) = delete;  // `addresses` points into `addressSet`
    Entry& operator=(const Entry&) = delete;

    std::int64_t lastSeen = 0;
    std::set<std::string, std::less<>> addressSet;
    std::vector<const std::string*> addresses;        // into addressSet, in the order added
    std::list<const std::string*>::iterator recency;  // its place in byRecency_
  };

  // All under mutex_.
  Entry* findLocked(const std::string& mac);
  const Entry* findLocked(const std::string& mac) const;
  Entry* findOrCreateLocked(const std::string& mac);
  bool associateLocked(const std::string& ip, const std::string& mac);
  void touchLocked(Entry& entry);
  void eraseLocked(std::map<std::string, Entry>::iterator it);
  void log(std::int32_t level, const std::string& text) const;

  const std::size_t maxMacs_;
  const std::size_t maxAddresses_;
  const std::size_t maxAddressesPerMac_;
  const std::size_t maxAssociations_;
  std::filesystem::path path_;
  std::chrono::seconds saveInterval_ = kDefaultSaveInterval;
  logging::LoggingFile* fileLogger_ = nullptr;

  // Serialises saves, so that an older snapshot never replaces a newer one.
  std::mutex saveMutex_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::map<std::string, Entry> macs_;
  std::list<const std::string*> byRecency_;  // the keys of macs_, least recently seen first
  std::map<std::string, std::string> owners_;
  std::size_t associationCount_ = 0;
  // Counted under mutex_, read without it: the capture thread looks at them for every frame.
  std::atomic<std::uint64_t> droppedMacs_{0};
  std::atomic<std::uint64_t> evictedMacs_{0};
  std::atomic<std::uint64_t> droppedAddresses_{0};
  std::atomic<std::uint64_t> droppedAssociations_{0};
};

}  // namespace brellix::network::capture
