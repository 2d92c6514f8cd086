#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

// Process-wide set-up of net-snmp and the one lock around its global state.
//
// net-snmp keeps process-wide state without locking of its own (the MIB tree, the USM user
// table, the list of sessions, its configuration store). Every user of the library in this
// process (the MIB translator, the trap receiver, the SNMP requests of the heartbeat) takes the
// recursive lock of NetSnmpLibrary around every net-snmp call, including session open, read and
// close, MIB reading and look-ups and USM user changes.
//
// The first call of instance() initialises the library once (thread-safe): configuration files
// are not read, persistent state is neither loaded nor saved, the MIB search path and the
// default MIB list are empty (the MIB tree holds only what the translators load), and the few
// files net-snmp insists on creating go below "<product temp folder>/net-snmp", never under the
// user's home.
//
// Log messages of the library go to the innermost MessageCapture of the calling thread, when
// there is one, else to standard error prefixed with "net-snmp: ".
namespace brellix::snmp {

using NetSnmpLock = std::unique_lock<std::recursive_mutex>;

class NetSnmpLibrary {
 public:
  // The initialised library. Any thread may call it.
  static NetSnmpLibrary& instance();

  // Holds the library lock until the returned object is destroyed.
  [[nodiscard]] NetSnmpLock lock() { return NetSnmpLock(mutex_); }
  std::recursive_mutex& mutex() { return mutex_; }

  // The folder given to net-snmp as its persistent and configuration folder.
  const std::filesystem::path& stateFolder() const { return stateFolder_; }

  // Which MIB translator's modules the process-wide MIB tree holds (null: none known). Read and
  // set with the lock held; used by SnmpMibClassImpl to rebuild the tree when another
  // translator used it last.
  const void* mibTreeOwner() const { return mibTreeOwner_; }
  void setMibTreeOwner(const void* owner) { mibTreeOwner_ = owner; }

  // Collects the library's log messages on the constructing thread until destroyed (captures
  // nest; the innermost one collects). Each message keeps net-snmp's priority (a syslog level,
  // 0 emergency to 7 debug) and loses its trailing line feed.
  class MessageCapture {
   public:
    struct Message {
      int priority = 0;
      std::string text;
    };

    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    const std::vector<Message>& messages() const { return messages_; }
    // The messages at `priority` or more important, joined by "; ".
    std::string text(int priority = 7) const;
    void clear() { messages_.clear(); }

   private:
    friend class NetSnmpLibrary;
    std::vector<Message> messages_;
    MessageCapture* outer_ = nullptr;
  };

  NetSnmpLibrary(const NetSnmpLibrary&) = delete;
  NetSnmpLibrary& operator=(const NetSnmpLibrary&) = delete;

 private:
  NetSnmpLibrary();
  ~NetSnmpLibrary() = default;

  static int onLogMessage(int majorId, int minorId, void* serverArgument, void* clientArgument);

  std::recursive_mutex mutex_;
  std::filesystem::path stateFolder_;
  // Guarded by mutex_.
  const void* mibTreeOwner_ = nullptr;
};

}  // namespace brellix::snmp
