#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agentconfig/ip_address_filter.h"
#include "networkservices/message_rate_window.h"
#include "networkservices/receiver_settings.h"
#include "networkservices/reverse_lookup_pool.h"
#include "servicecore/snmp_mib_translator.h"
#include "servicecore/snmp_trap.h"
#include "servicecore/user_account.h"

namespace brellix::snmp {

// Receives SNMP traps and informs (SNMPv1, SNMPv2c, SNMPv3 with the user-based security model)
// on one UDP port through net-snmp, decides whether each one is trusted, fills the trap under
// construction with the sender, the trap's name and its variable bindings (translated by the MIB
// translator) and hands it over (handOverTrap). An inform is answered once it is trusted; for
// SNMPv3 informs this engine is the authoritative one, for SNMPv3 traps the sender is.
//
// Trust, in this order: the sender's address must pass the address filter (checked before the
// library parses the message, so an unauthorised sender gets no answer, not even to an engine
// discovery, and provisions nothing); SNMPv1 and SNMPv2c messages must carry one of the
// communities exactly; SNMPv3 messages must come from a configured user whose engine ID matches
// ("*" matches any) with at least the security level the user's passwords call for (an
// authentication password asks for authNoPriv, a privacy password for authPriv); then the flood
// window must admit the message (only messages that passed the checks before count, and those
// it refuses still count). A refused message is logged with the reason and never with a
// community or password, at every log level: the first of a minute per sender and reason, the
// others counted (below the refusal's own level per reason alone). The lines of each received
// message (levels 4 and 5, and the warnings about a malformed trap) are bounded the same way.
//
// A user with the engine ID "*" is entered into net-snmp's user table for this engine (informs)
// at once, and for a sender's engine (traps) while a message of that engine naming the user is
// checked; the engine is kept only when that message authenticated, at most
// Options::maxEnginesPerUser sender engines per user. Forged headers therefore use up nothing.
//
// The listener component drives it: doEvents receives, and the configuration step sets the
// filter, the flood window, the communities, the users, the MIB files and the log between two
// calls. Every net-snmp call is made under NetSnmpLibrary's lock; the hand-over and the log
// lines happen after the lock is released. Senders are named by a ReverseLookupPool off this
// thread: a trap whose sender's name is not known yet is held (in arrival order) until the name
// comes or Options::resolver.maxWait has passed, and shutdown hands on every trap held and every
// datagram the socket already received.
//
// The datagrams are read here, up to 32 a call, and net-snmp parses each one as its own read
// would have. A datagram from a local account's socket counts for that account (the flood limit's
// sender) only when a listing of its source port made after it was read finds no other
// account's socket there: the listing runs beside this thread, and the datagram, with every later
// one of its source, is held until it is done (network::DatagramHold, bounded; past the bound the
// oldest goes on as "local uid unknown", said in the log).
//
// Threads: one thread (the component's) makes every call; wake() may come from any thread.
class SnmpManager {
 public:
  // Diagnostic lines; the component is "SnmpDaemon".
  using Log = network::ReceiverLog;
  // Seconds since 1970.
  using Clock = std::function<std::int64_t()>;

  struct Options {
    Clock clock;  // the system clock when empty
    // The senders' names: a trap waits for its sender's name at most resolver.maxWait and
    // then carries the address text.
    network::ReverseLookupPool::Options resolver;
    // Asked of the system for the UDP socket; bursts beyond it are dropped by the kernel.
    int udpReceiveBufferBytes = 8 * 1024 * 1024;
    // Authenticated sender engines kept for one "*" user (this engine, for informs, is not
    // counted); further engines of that user are refused (logged).
    std::size_t maxEnginesPerUser = 64;
  };

  SnmpManager();
  explicit SnmpManager(Options options);
  virtual ~SnmpManager();
  SnmpManager(const SnmpManager&) = delete;
  SnmpManager& operator=(const SnmpManager&) = delete;

  // Binds (on) or closes (off) the UDP port on every local IPv4 address: -1 when nothing had to
  // change, 0 on success, else the errno of the failed call (logged with the port).
  int setActive(std::uint16_t port, bool on);
  // Stops receiving and marks the manager as shutting down.
  void shutdown();

  // Receives for up to `maxWait` (returns at once after a burst of datagrams).
  void doEvents(std::chrono::milliseconds maxWait);
  // Ends a doEvents wait early. Safe from any thread.
  void wake();

  bool isActive() const;
  bool isShuttingDown() const;
  // The port the socket is bound to (0 when none); a configured port 0 picks a free one.
  std::uint16_t boundPort() const;
  // Traps held: datagrams until their source port is listed, and traps until their sender's
  // name is known (or the wait ends).
  std::size_t heldTrapCount() const;

  // --- Configuration step.

  ipaddressfilter::IpAddressFilterImpl& addressFilter();
  brellix::syslog::MessageRateWindow& floodWindow();
  // Replaces the authorised communities.
  void setCommunities(std::vector<std::string> communities);
  // Forgets every user (and takes them out of net-snmp's user table).
  void clearUsers();
  // Adds an SNMPv3 user when its settings suffice; otherwise false and the reason in `why`:
  // no user name, no authentication password (also with a privacy password), an engine ID that
  // is neither "*" nor 5 to 32 bytes in hexadecimal, a privacy algorithm net-snmp does not
  // offer (only 0 DES and 1 AES are), or keys net-snmp cannot derive.
  bool addUser(const SnmpUser& user, std::string& why);
  std::size_t userCount() const;
  // Replaces the MIB file list; loadMibFiles loads it into the translator.
  void setMibFiles(std::vector<std::string> paths);
  const std::vector<std::string>& mibFiles() const;
  void loadMibFiles();
  // Copied into the translator by loadMibFiles: prefix hiding, full paths, instance stripping.
  void setTranslateOptions(bool hidePrefix, bool fullPaths, bool stripInstances);
  SnmpMibClassImpl& translator();
  void setLog(Log log);
  // The trap every received trap is built in; its completion record holds the receivers.
  SnmpTrap& trapUnderConstruction();
  // This engine's ID as "0x..."; SNMPv3 informs are addressed to it.
  static std::string localEngineId();

  // The receive path without the socket: one datagram as if it had come from the sender, for
  // the fuzz target. Needs an active manager (for the library session).
  void processDatagram(const std::uint8_t* data, std::size_t size, const std::string& senderIP,
                       std::uint16_t senderPort);

 protected:
  // Takes over one trusted trap; false when it could not be taken (it is then lost, and
  // logged).
  virtual bool handOverTrap(const SnmpTrap& trap) = 0;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brellix::snmp
