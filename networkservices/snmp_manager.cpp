#include "networkservices/snmp_manager.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>
// clang-format on

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "foundation/unix_time.h"
#include "networkservices/drop_report.h"
#include "networkservices/network_servers.h"
#include "networkservices/refusal_summary.h"
#include "networkservices/snmp_message_header.h"
#include "networkservices/socket_owner.h"
#include "platform/wake_event.h"
#include "platform/wipe.h"
#include "servicecore/net_snmp_library.h"
#include "servicecore/text_utilities.h"

namespace brellix::snmp {
namespace {

using network::DatagramHold;

constexpr char kProcessTrapObjects[] = "brellix::snmp::SnmpManager::processTrapObjects";
constexpr platform::FixedText kProcessTrapObjectsKind =
    "brellix::snmp::SnmpManager::processTrapObjects";
constexpr char kSysUpTimeInstance[] = "1.3.6.1.2.1.1.3.0";
constexpr char kSnmpTrapOidInstance[] = "1.3.6.1.6.3.1.1.4.1.0";
// The most datagrams one doEvents call takes before it returns to the component's loop.
constexpr int kMaxDatagramsPerCall = 256;
// The most datagrams a stop still reads: a flood cannot hold the stop up.
constexpr int kMaxDatagramsAtStop = 20000;
constexpr platform::FixedText kNotAuthorised = "the address is not authorised";
// Datagrams one receive call takes, and the most bytes one holds (an SNMP message over UDP).
constexpr std::size_t kBatch = 32;
constexpr std::size_t kDatagramBytes = 65536;

// A buffer of key material, overwritten when it is destroyed or replaced.
class KeyBytes {
 public:
  KeyBytes() = default;
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  ~KeyBytes() { wipe(); }
  void wipe() {
    platform::wipeBytes(bytes_.data(), bytes_.size());
    length_ = 0;
  }
  u_char* data() { return bytes_.data(); }
  const u_char* data() const { return bytes_.data(); }
  std::size_t capacity() const { return bytes_.size(); }
  std::size_t length() const { return length_; }
  void setLength(std::size_t length) { length_ = length; }
  bool empty() const { return length_ == 0; }

 private:
  std::array<u_char, SNMP_MAXBUF_SMALL> bytes_{};
  std::size_t length_ = 0;
};

std::string oidText(const oid* name, std::size_t length) {
  std::string text;
  text.reserve(length * 4);
  for (std::size_t i = 0; i < length; ++i) {
    if (i > 0) text += '.';
    text += std::to_string(name[i]);
  }
  return text;
}

std::string typeName(u_char type) {
  switch (type) {
    case ASN_INTEGER:
      return "INTEGER";
    case ASN_OCTET_STR:
      return "OCTET STRING";
    case ASN_OBJECT_ID:
      return "OBJECT IDENTIFIER";
    case ASN_NULL:
      return "NULL";
    case ASN_IPADDRESS:
      return "IpAddress";
    case ASN_COUNTER:
      return "Counter32";
    case ASN_GAUGE:
      return "Gauge32";
    case ASN_TIMETICKS:
      return "TimeTicks";
    case ASN_OPAQUE:
      return "Opaque";
    case ASN_COUNTER64:
      return "Counter64";
    case ASN_UINTEGER:
      return "UInteger32";
    case SNMP_NOSUCHOBJECT:
      return "noSuchObject";
    case SNMP_NOSUCHINSTANCE:
      return "noSuchInstance";
    case SNMP_ENDOFMIBVIEW:
      return "endOfMibView";
    default:
      return "type " + std::to_string(type);
  }
}

// The value as net-snmp decoded it, as text: numbers in decimal, addresses dotted, OIDs
// numeric, strings as their bytes, opaque data in hexadecimal.
std::string rawValueText(const netsnmp_variable_list& variable) {
  switch (variable.type) {
    case ASN_INTEGER:
      return variable.val.integer ? std::to_string(*variable.val.integer) : std::string();
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
      return variable.val.integer
                 ? std::to_string(static_cast<unsigned long>(*variable.val.integer) & 0xFFFFFFFFul)
                 : std::string();
    case ASN_IPADDRESS:
      if (variable.val.string == nullptr || variable.val_len != 4) return {};
      return std::to_string(variable.val.string[0]) + "." + std::to_string(variable.val.string[1]) +
             "." + std::to_string(variable.val.string[2]) + "." +
             std::to_string(variable.val.string[3]);
    case ASN_OCTET_STR:
      if (variable.val.string == nullptr) return {};
      return std::string(reinterpret_cast<const char*>(variable.val.string), variable.val_len);
    case ASN_OBJECT_ID:
      if (variable.val.objid == nullptr) return {};
      return oidText(variable.val.objid, variable.val_len / sizeof(oid));
    case ASN_COUNTER64:
      if (variable.val.counter64 == nullptr) return {};
      return std::to_string((static_cast<std::uint64_t>(variable.val.counter64->high) << 32) |
                            (variable.val.counter64->low & 0xFFFFFFFFu));
    case ASN_OPAQUE:
      if (variable.val.string == nullptr) return {};
      return toHexString(variable.val.string, variable.val_len);
    default:
      return {};
  }
}

// Text that reads as text: valid UTF-8 without control characters other than tab, carriage
// return and line feed (a zero byte counts as one).
bool isPrintableText(const std::string& bytes) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t' && byte != '\r' && byte != '\n') || byte == 0x7F) {
      return false;
    }
  }
  return isValidUtf8(bytes.c_str());
}

int versionNumber(long version) {
  switch (version) {
    case SNMP_VERSION_1:
      return 1;
    case SNMP_VERSION_2c:
      return 2;
    case SNMP_VERSION_3:
      return 3;
    default:
      return static_cast<int>(version) + 1;
  }
}

const char* securityLevelText(int level) {
  switch (level) {
    case SNMP_SEC_LEVEL_NOAUTH:
      return "noAuthNoPriv";
    case SNMP_SEC_LEVEL_AUTHNOPRIV:
      return "authNoPriv";
    case SNMP_SEC_LEVEL_AUTHPRIV:
      return "authPriv";
    default:
      return "an unknown level";
  }
}

// Why the library dropped a message, read from its counters: the counter, the library error it
// stands for and what it tells the operator.
struct DropReason {
  int statistic;
  int error;
  platform::FixedText explanation;
};

constexpr std::array<DropReason, 9> kDropReasons = {{
    {STAT_SNMPINASNPARSEERRS, SNMPERR_ASN_PARSE_ERR, "not a well-formed SNMP message"},
    {STAT_SNMPINBADVERSIONS, SNMPERR_BAD_VERSION, "an SNMP version that is not received"},
    {STAT_SNMPUNKNOWNSECURITYMODELS, SNMPERR_UNKNOWN_SEC_MODEL, "an unknown security model"},
    {STAT_USMSTATSUNKNOWNUSERNAMES, SNMPERR_USM_UNKNOWNSECURITYNAME,
     "an SNMPv3 user that is not configured for the sender's engine"},
    {STAT_USMSTATSUNKNOWNENGINEIDS, SNMPERR_USM_UNKNOWNENGINEID,
     "an SNMPv3 engine ID that no configured user accepts"},
    {STAT_USMSTATSWRONGDIGESTS, SNMPERR_USM_AUTHENTICATIONFAILURE,
     "a wrong authentication digest (the authentication password or algorithm does not match)"},
    {STAT_USMSTATSDECRYPTIONERRORS, SNMPERR_USM_DECRYPTIONERROR,
     "a message that cannot be decrypted (the privacy password or algorithm does not match)"},
    {STAT_USMSTATSNOTINTIMEWINDOWS, SNMPERR_USM_NOTINTIMEWINDOW,
     "an SNMPv3 message outside the time window"},
    {STAT_USMSTATSUNSUPPORTEDSECLEVELS, SNMPERR_USM_UNSUPPORTEDSECURITYLEVEL,
     "a security level the user does not support"},
}};

constexpr DropReason kUndecryptable = {
    STAT_USMSTATSDECRYPTIONERRORS, SNMPERR_USM_DECRYPTIONERROR,
    "a message that cannot be decrypted (the privacy password or algorithm does not match)"};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct SnmpManager::Impl {
  // One configured SNMPv3 user and its entries in net-snmp's user table.
  struct User {
    std::string name;
    bool isAnyEngine = false;
    std::string engineId;  // bytes, when not any engine
    int requiredLevel = SNMP_SEC_LEVEL_AUTHNOPRIV;
    const oid* authProtocol = nullptr;
    std::size_t authProtocolLength = 0;
    const oid* privProtocol = nullptr;
    std::size_t privProtocolLength = 0;
    KeyBytes authKu;
    KeyBytes privKu;
    std::vector<std::string> engines;
    std::vector<usmUser*> entries;
    bool isCapLogged = false;
  };

  Impl(SnmpManager& owner, Options options)
      : owner_(owner),
        options_(std::move(options)),
        filter_(std::make_shared<ipaddressfilter::IpAddressFilterImpl>()) {
    if (!options_.clock) options_.clock = &brellix::secondsSince1970;
    // Without a wake event a wake-up waits for the end of doEvents' time-out.
    if (auto wake = platform::WakeEvent::create()) wake_.emplace(std::move(*wake));
    names_ = std::make_unique<network::ReverseLookupPool>(options_.resolver, [this] { wake(); });
    (void)NetSnmpLibrary::instance();  // net-snmp is set up before the first session
  }

  ~Impl() {
    names_.reset();  // its workers wake through wake_
    close();
    clearUsers();
  }

  void wake() {
    if (wake_) wake_->signal();
  }

  void log(std::int32_t level, const std::string& text) const {
    if (log_.write && (!log_.isLevelEnabled || log_.isLevelEnabled(level))) log_.write(level, text);
  }
  bool isLogged(std::int32_t level) const {
    return log_.write && (!log_.isLevelEnabled || log_.isLevelEnabled(level));
  }
  // Lines made while the library lock is held are written after it is released.
  void deferLog(std::int32_t level, std::string text) {
    if (isLogged(level)) deferredLines_.emplace_back(level, std::move(text));
  }
  // A refusal is written at once only the first time in a minute for its sender and reason;
  // the rest are summed up when the minute ends. Said at every level: `level` is the one at
  // which its senders are told apart.
  void deferRefusal(std::int32_t level, const std::string& sender, platform::FixedText reason,
                    const std::string& firstLine) {
    if (!log_.write) return;
    deferLines(refusals_.note(sender, reason, level, firstLine, options_.clock()));
  }
  // A line about one received message (or part of one): the first few of its kind a minute are
  // written, the others counted, so that traffic floods the log at no level.
  void deferTrace(std::int32_t level, platform::FixedText kind, const std::string& text) {
    if (isLogged(level)) deferLines(traced_.note({}, kind, level, text, options_.clock()));
  }
  void writeLines(const std::vector<network::RefusalSummary::Line>& lines) const {
    for (const network::RefusalSummary::Line& line : lines) log(line.level, line.text);
  }
  void deferLines(std::vector<network::RefusalSummary::Line> lines) {
    for (network::RefusalSummary::Line& line : lines) {
      deferredLines_.emplace_back(line.level, std::move(line.text));
    }
  }
  void flushDeferredLog() {
    for (auto& [level, text] : deferredLines_) log(level, text);
    deferredLines_.clear();
  }

  // --- Socket and session.

  int open(std::uint16_t port) {
    // The port is bound here first so that a failure has its errno; net-snmp's own bind only
    // logs. The probe is closed before net-snmp binds the same port.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return errno;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      ::close(probe);
      lastError_ = "bind 0.0.0.0:" + std::to_string(port) + ": " + std::strerror(error) +
                   " (errno " + std::to_string(error) + ")";
      return error;
    }
    ::close(probe);

    NetSnmpLock held = NetSnmpLibrary::instance().lock();
    NetSnmpLibrary::MessageCapture capture;
    const std::string spec = "udp:0.0.0.0:" + std::to_string(port);
    netsnmp_transport* transport = netsnmp_transport_open_server("snmptrap", spec.c_str());
    if (transport == nullptr) {
      lastError_ = "netsnmp_transport_open_server " + spec + ": " + capture.text();
      return EADDRINUSE;
    }
    if (options_.udpReceiveBufferBytes > 0) {
      // Above the system's limit only a privileged process gets the size it asks for; others
      // keep what SO_RCVBUF grants, which only drops more in a burst.
      const int size = options_.udpReceiveBufferBytes;
      if (::setsockopt(transport->sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        (void)::setsockopt(transport->sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      }
    }
    netsnmp_session session;
    snmp_sess_init(&session);
    session.peername = nullptr;
    session.version = SNMP_DEFAULT_VERSION;  // every version
    session.callback = &Impl::onMessage;
    session.callback_magic = this;
    session.isAuthoritative = SNMP_SESS_UNKNOWNAUTH;  // informs: this engine; traps: the sender
    session_ = snmp_sess_add_ex(&session, transport, &Impl::onPreParse, &Impl::onParse, nullptr,
                                nullptr, nullptr, nullptr, nullptr);
    if (session_ == nullptr) {
      // snmp_sess_add_ex closes the transport when it fails.
      lastError_ = "snmp_sess_add_ex " + spec + ": " + capture.text();
      return EIO;
    }
    // The library parses what this receiver read and held (replayReceive), never reading the
    // socket itself: the hook finds this receiver after the transport's own data (the library
    // reads that only when data_length says it is there, and frees it with the transport).
    const bool hasOwnData = transport->data != nullptr;
    if (hasOwnData &&
        transport->data_length != static_cast<int>(sizeof(netsnmp_indexed_addr_pair))) {
      snmp_sess_close(session_);
      session_ = nullptr;
      lastError_ = "net-snmp's UDP transport " + spec + " keeps data of an unknown form (" +
                   std::to_string(transport->data_length) + " bytes)";
      return EPROTO;
    }
    void* data = hasOwnData ? std::realloc(transport->data, sizeof(ReplayData))
                            : std::calloc(1, sizeof(ReplayData));
    if (data == nullptr) {
      snmp_sess_close(session_);
      session_ = nullptr;
      lastError_ = "allocate for the transport " + spec + ": " + std::strerror(ENOMEM);
      return ENOMEM;
    }
    transport->data = data;
    static_cast<ReplayData*>(data)->self = this;
    transport->f_recv = &Impl::replayReceive;
    socket_ = transport->sock;
    drops_.restart();
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    boundPort_ = ::getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length) == 0
                     ? ntohs(bound.sin_port)
                     : port;
    return 0;
  }

  void close() {
    if (session_ == nullptr) return;
    hold_.clear();
    NetSnmpLock held = NetSnmpLibrary::instance().lock();
    snmp_sess_close(session_);
    session_ = nullptr;
    socket_ = -1;
    boundPort_ = 0;
  }

  void doEvents(std::chrono::milliseconds maxWait) {
    if (session_ == nullptr) {
      // Nothing to read, but traps held from before the socket closed still get their names
      // or reach the end of their wait.
      pollfd wakeOnly{wakeDescriptor(), POLLIN, 0};
      (void)::poll(&wakeOnly, 1, static_cast<int>(awaiting_.boundedWait(maxWait).count()));
      drainWake();
      awaiting_.releaseReady(*names_, std::chrono::steady_clock::now(), handOver_);
      return;
    }
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeDescriptor(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(awaiting_.boundedWait(maxWait).count()));
    writeLines(refusals_.expire(options_.clock()));
    writeLines(ownerNotes_.expire(options_.clock()));
    writeLines(traced_.expire(options_.clock()));
    if (ready > 0) {
      if (fds[1].revents != 0) drainWake();
      releaseListed();
      readPending(kMaxDatagramsPerCall);
    }
    reportDrops(false);
    awaiting_.releaseReady(*names_, std::chrono::steady_clock::now(), handOver_);
  }

  // Logs the datagrams the socket dropped since the last report, at most once a second, or at
  // once when `isFinal` (the socket closes).
  void reportDrops(bool isFinal) {
    if (socket_ < 0 || !drops_.isDue(isFinal)) return;
    // Lost datagrams are said at every level, as refusals are.
    if (std::optional<std::string> line = drops_.take(network::socketDropCount(socket_), isFinal)) {
      log(network::RefusalSummary::kAlwaysWritten, *line);
    }
  }

  // Reads up to `maxDatagrams` of what the socket holds, a batch per call; a datagram from a
  // local account's socket is held until its port is listed (see lookUp). At a stop
  // (`isFinishing`) no loop turn hands on the listed ones: they go between batches.
  void readPending(int maxDatagrams, bool isFinishing = false) {
    for (int read = 0; read < maxDatagrams && session_ != nullptr;) {
      const int count = receiveBatch(
          std::min<std::size_t>(kBatch, static_cast<std::size_t>(maxDatagrams - read)));
      if (count <= 0) break;
      read += count;
      if (isFinishing) (void)hold_.releaseListed([this] { return session_ != nullptr; });
    }
  }

  // At a stop: what the socket already holds, read as the loop reads it (its ports listed beside
  // this thread, each trap held behind the earlier ones of its source, those listed handed on
  // between batches), the held traps once listed or at the stop's deadline, then every trap
  // awaiting its sender's name.
  void finishReceived() {
    const auto deadline = DatagramHold::Clock::now() + DatagramHold::kCloseWait;
    readPending(kMaxDatagramsAtStop, true);
    releaseAllHeld(deadline);
    awaiting_.releaseAll(*names_, handOver_);
  }

  // A long backlog goes in turns, as the socket's datagrams do, so that the socket is read
  // between them.
  void releaseListed() {
    if (hold_.releaseListed([this] { return session_ != nullptr; }, {},
                            static_cast<std::size_t>(kMaxDatagramsPerCall))) {
      wake();
    }
  }

  // Never waits on a listing past `deadline`: a trap not listed by then counts for no account.
  void releaseAllHeld(DatagramHold::Clock::time_point deadline) {
    hold_.releaseAll(
        "the receiver closes its socket", [this] { return session_ != nullptr; }, deadline);
  }

  // One recvmmsg call; each datagram is handed to the library or held. Returns how many were
  // read.
  int receiveBatch(std::size_t most) {
    if (!buffers_) {
      // Not zeroed: only the pages datagrams are written into become resident.
      buffers_.reset(new char[kBatch * kDatagramBytes]);
      headers_.resize(kBatch);
      vectors_.resize(kBatch);
      sources_.resize(kBatch);
      controls_.resize(kBatch);
    }
    for (std::size_t i = 0; i < most; ++i) {
      vectors_[i] = {buffers_.get() + i * kDatagramBytes, kDatagramBytes};
      msghdr& header = headers_[i].msg_hdr;
      header = {};
      header.msg_name = &sources_[i];
      header.msg_namelen = sizeof(sockaddr_in);
      header.msg_iov = &vectors_[i];
      header.msg_iovlen = 1;
      header.msg_control = controls_[i].data();
      header.msg_controllen = controls_[i].size();
      headers_[i].msg_len = 0;
    }
    const int count =
        ::recvmmsg(socket_, headers_.data(), static_cast<unsigned>(most), MSG_DONTWAIT, nullptr);
    if (count <= 0) return 0;  // nothing waiting, or a datagram error (an earlier send's ICMP)
    std::vector<DatagramHold::Datagram> batch(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      DatagramHold::Datagram& datagram = batch[i];
      datagram.data.assign(buffers_.get() + i * kDatagramBytes, headers_[i].msg_len);
      datagram.from = sources_[i];
      datagram.destination.sin_family = AF_INET;
      datagram.destination.sin_addr.s_addr = htonl(INADDR_ANY);
      datagram.destination.sin_port = htons(boundPort_);
      msghdr& header = headers_[i].msg_hdr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          datagram.destination.sin_addr = info.ipi_addr;
          datagram.device = info.ipi_ifindex;
        }
      }
    }
    lookUp(batch);
    for (DatagramHold::Datagram& datagram : batch) {
      if (session_ == nullptr) break;
      if (datagram.ticket != 0 || hold_.isHolding(datagram.from)) {
        hold_.hold(std::move(datagram), [this] { return session_ != nullptr; });
      } else {
        deliver(datagram, datagram.lookedUp);
      }
    }
    return count;
  }

  // Asks the kernel, in one request, for the sockets the sources of a batch sent from (those
  // whose addresses pass the filter), and for a listing of the ports of local accounts'
  // sockets beside this thread.
  void lookUp(std::vector<DatagramHold::Datagram>& batch) {
    std::vector<network::SocketOwnerQuery::DatagramEnds> ends;
    std::vector<std::size_t> asked;  // the first datagram of each source asked for
    std::vector<std::size_t> askedAs(batch.size(), SIZE_MAX);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const sockaddr_in& from = batch[i].from;
      for (std::size_t k = 0; k < asked.size() && askedAs[i] == SIZE_MAX; ++k) {
        const sockaddr_in& other = batch[asked[k]].from;
        if (other.sin_addr.s_addr == from.sin_addr.s_addr && other.sin_port == from.sin_port) {
          askedAs[i] = k;
        }
      }
      if (askedAs[i] != SIZE_MAX) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      if (!filter_->isAllowed(text)) continue;  // refused unparsed: no sender is asked for
      askedAs[i] = asked.size();
      asked.push_back(i);
      ends.push_back({reinterpret_cast<const sockaddr*>(&batch[i].from),
                      reinterpret_cast<const sockaddr*>(&batch[i].destination)});
    }
    if (ends.empty()) return;
    std::vector<network::SocketOwnerQuery::Answer> answers;
    std::vector<std::uint64_t> tickets(asked.size(), 0);
    std::vector<std::size_t> indexes(asked.size(), 0);
    network::SocketOwnerQuery::Lookups lookups = owners_.lookUpDatagrams(ends);
    answers = std::move(lookups.answers);
    std::vector<network::SharedPort> toList;
    for (std::size_t k = 0; k < asked.size(); ++k) {
      if (lookups.ports[k].port == 0) continue;
      indexes[k] = toList.size();
      toList.push_back(std::move(lookups.ports[k]));
    }
    if (!toList.empty()) {
      // Listed within this call while listings are cheap; else beside this thread, and the
      // traps wait for it in the hold.
      const DatagramHold::Listing listing = hold_.list(std::move(toList));
      for (std::size_t k = 0; k < asked.size(); ++k) {
        if (lookups.ports[k].port == 0) continue;
        if (listing.ticket == 0) {
          answers[k] = network::SocketOwnerQuery::settle(
              answers[k], listing.result.found[indexes[k]], listing.result.error);
        } else {
          tickets[k] = listing.ticket;
        }
      }
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (askedAs[i] == SIZE_MAX) continue;
      batch[i].lookedUp = answers[askedAs[i]];
      batch[i].ticket = tickets[askedAs[i]];
      batch[i].index = indexes[askedAs[i]];
    }
  }

  // Hands one datagram to the library (which reads it through replayReceive), counted for what
  // `answer` says of its sender; said when that could not be learned.
  void deliver(const DatagramHold::Datagram& datagram,
               const network::SocketOwnerQuery::Answer& answer) {
    network::DatagramSender named =
        network::senderOfDatagram(answer, datagram.from, datagram.destination);
    if (!named.failure.empty() && log_.write) {
      writeLines(
          ownerNotes_.note(named.sender, named.failureKind, 1, named.failure, options_.clock()));
    }
    {
      NetSnmpLock held = NetSnmpLibrary::instance().lock();
      NetSnmpLibrary::MessageCapture capture;
      const std::array<u_int, kDropReasons.size()> before = dropCounters();
      replaying_ = &datagram;
      replayedSender_ = std::move(named.sender);
      netsnmp_large_fd_set fds;
      netsnmp_large_fd_set_init(&fds, socket_ + 1);
      NETSNMP_LARGE_FD_SET(socket_, &fds);
      const int result = snmp_sess_read2(session_, &fds);
      netsnmp_large_fd_set_cleanup(&fds);
      replaying_ = nullptr;
      replayedSender_.reset();
      if (result != 0) noteDrop(before);
      deferLibraryMessages(capture);
    }
    finishMessage();
  }

  // The transport's data as the library made it, then this receiver.
  struct ReplayData {
    netsnmp_indexed_addr_pair transportAddresses;
    Impl* self;
  };

  // The transport's receive (library lock held): the datagram being delivered, as the library's
  // own would have read it (with the address and device IP_PKTINFO gave); nothing otherwise.
  static int replayReceive(netsnmp_transport* transport, void* buffer, int size, void** opaque,
                           int* opaqueLength) {
    Impl* self = static_cast<ReplayData*>(transport->data)->self;
    const DatagramHold::Datagram* datagram = self->replaying_;
    self->replaying_ = nullptr;  // read once
    if (datagram == nullptr || size < 0) {
      errno = EAGAIN;
      return -1;
    }
    auto* addresses =
        static_cast<netsnmp_indexed_addr_pair*>(std::calloc(1, sizeof(netsnmp_indexed_addr_pair)));
    if (addresses == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    addresses->remote_addr.sin = datagram->from;
    addresses->local_addr.sin = datagram->destination;
    addresses->local_addr.sin.sin_port = 0;
    addresses->if_index = datagram->device;
    *opaque = addresses;
    *opaqueLength = sizeof(netsnmp_indexed_addr_pair);
    const std::size_t length = std::min(datagram->data.size(), static_cast<std::size_t>(size));
    std::memcpy(buffer, datagram->data.data(), length);
    return static_cast<int>(length);
  }

  int wakeDescriptor() const { return wake_ ? wake_->descriptor() : -1; }
  void drainWake() {
    if (wake_) wake_->clear();
  }

  void processDatagram(const std::uint8_t* data, std::size_t size, const std::string& ip,
                       std::uint16_t port) {
    if (session_ == nullptr) return;
    {
      NetSnmpLock held = NetSnmpLibrary::instance().lock();
      NetSnmpLibrary::MessageCapture capture;
      senderIP_ = ip;
      senderPort_ = port;
      hasTrap_ = false;
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_port = htons(port);
      if (::inet_pton(AF_INET, ip.c_str(), &from.sin_addr) != 1) from.sin_addr.s_addr = 0;
      setSender(from, in_addr{htonl(INADDR_ANY)});
      if (!filter_->isAllowed(ip)) {
        deferRefusal(4, ip, kNotAuthorised,
                     "Refused a message from " + ip + ": " + kNotAuthorised.str());
      } else {
        const std::array<u_int, kDropReasons.size()> before = dropCounters();
        netsnmp_pdu* pdu = static_cast<netsnmp_pdu*>(calloc(1, sizeof(netsnmp_pdu)));
        netsnmp_session* session = snmp_sess_session(session_);
        std::vector<u_char> copy(data, data + size);
        if (onParse(session, pdu, copy.data(), copy.size()) == SNMP_ERR_NOERROR) {
          handleMessage(*pdu, /*isAnswerable=*/false);
        } else {
          noteDrop(before);
        }
        snmp_free_pdu(pdu);
      }
      deferLibraryMessages(capture);
    }
    finishMessage();
    awaiting_.releaseReady(*names_, std::chrono::steady_clock::now(), handOver_);
  }

  // What the library said while it received (user names at most, never keys).
  void deferLibraryMessages(const NetSnmpLibrary::MessageCapture& capture) {
    for (const NetSnmpLibrary::MessageCapture::Message& message : capture.messages()) {
      deferTrace(4, "net-snmp", "net-snmp: " + message.text);
    }
  }

  std::array<u_int, kDropReasons.size()> dropCounters() const {
    std::array<u_int, kDropReasons.size()> counters{};
    for (std::size_t i = 0; i < kDropReasons.size(); ++i) {
      counters[i] = snmp_get_statistic(kDropReasons[i].statistic);
    }
    return counters;
  }

  void noteDrop(const std::array<u_int, kDropReasons.size()>& before) {
    const std::array<u_int, kDropReasons.size()> after = dropCounters();
    for (std::size_t i = 0; i < kDropReasons.size(); ++i) {
      if (after[i] == before[i]) continue;
      // An encrypted part that does not decode was decrypted with the wrong key: DES and AES
      // have no check of their own.
      const DropReason& reason =
          kDropReasons[i].statistic == STAT_SNMPINASNPARSEERRS && isEncrypted_ ? kUndecryptable
                                                                               : kDropReasons[i];
      deferRefusal(2, senderIP_, reason.explanation,
                   "A bad packet was received: " + senderIP_ + ": " + reason.explanation.str() +
                       " (" + std::to_string(reason.error) + ")");
      return;
    }
  }

  // After the library lock is released: the log lines, the sender's name and the hand-over.
  void finishMessage() {
    flushDeferredLog();
    if (!hasTrap_) return;
    hasTrap_ = false;
    deferTrace(4, "Trap has been parsed", "Trap has been parsed");
    flushDeferredLog();
    if (awaiting_.empty()) {
      if (std::optional<std::string> name = names_->tryName(trap_.senderIP)) {
        handOver(trap_, *name);
        return;
      }
    }
    awaiting_.add(*names_, trap_.senderIP, trap_, handOver_);
  }

  void handOver(SnmpTrap& trap, const std::string& senderHostname) {
    trap.senderHostname = senderHostname;
    if (!owner_.handOverTrap(trap)) {
      deferRefusal(1, trap.senderIP, "the trap could not be handed over",
                   "Unable to hand over a trap from " + trap.senderIP);
      flushDeferredLog();
    }
  }

  // --- net-snmp hooks (library lock held).

  static Impl* of(netsnmp_session* session) {
    return session != nullptr ? static_cast<Impl*>(session->callback_magic) : nullptr;
  }

  // Before the library parses a datagram: an unauthorised sender is dropped here, unanswered.
  static int onPreParse(netsnmp_session* session, netsnmp_transport*, void* data, int length) {
    Impl* self = of(session);
    if (self == nullptr) return 0;
    self->hasTrap_ = false;
    self->senderIP_.clear();
    self->senderPort_ = 0;
    if (data != nullptr && length >= static_cast<int>(sizeof(netsnmp_indexed_addr_pair))) {
      const auto* pair = static_cast<const netsnmp_indexed_addr_pair*>(data);
      if (pair->remote_addr.sa.sa_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &pair->remote_addr.sin.sin_addr, text, sizeof text);
        self->senderIP_ = text;
        self->senderPort_ = ntohs(pair->remote_addr.sin.sin_port);
        // The library reads the address the datagram was sent to with IP_PKTINFO.
        const in_addr to = pair->local_addr.sa.sa_family == AF_INET ? pair->local_addr.sin.sin_addr
                                                                    : in_addr{htonl(INADDR_ANY)};
        self->setSender(pair->remote_addr.sin, to);
      }
    }
    if (self->senderIP_.empty() || !self->filter_->isAllowed(self->senderIP_)) {
      const std::string sender =
          self->senderIP_.empty() ? std::string("an unknown sender") : self->senderIP_;
      self->deferRefusal(4, sender, kNotAuthorised,
                         "Refused a message from " + sender + ": " + kNotAuthorised.str());
      return 0;
    }
    return 1;
  }

  void setSender(const sockaddr_in& source, in_addr destination) {
    senderSource_ = source;
    senderDestination_ = {};
    senderDestination_.sin_family = AF_INET;
    senderDestination_.sin_addr = destination;
    senderDestination_.sin_port = htons(boundPort_);
    senderShare_.clear();
  }

  // The library's parse, after the users of a "*" engine ID have been entered for the sender's
  // engine.
  static int onParse(netsnmp_session* session, netsnmp_pdu* pdu, u_char* data, size_t length) {
    Impl* self = of(session);
    if (self == nullptr) return SNMPERR_GENERR;
    self->isEncrypted_ = false;
    std::vector<User*> trial;
    std::string trialEngine;
    if (const std::optional<SnmpV3MessageHeader> header = parseSnmpV3MessageHeader(data, length)) {
      self->isEncrypted_ = header->isEncrypted;
      trial = self->tryEngine(*header);
      trialEngine = header->engineId;
    } else if (isSnmpV3Message(data, length)) {
      // net-snmp 5.9 reads the USM parameters without checking them against the datagram's
      // length; a malformed SNMPv3 header never reaches it.
      snmp_increment_statistic(STAT_SNMPINASNPARSEERRS);
      return SNMPERR_ASN_PARSE_ERR;
    }
    const int result =
        snmp_parse(static_cast<struct session_list*>(self->session_), session, pdu, data, length);
    if (!trial.empty()) {
      // The header is not authenticated: anyone can name a user and an engine. An engine is
      // kept only once a message from it passed the user's digest.
      const bool isAuthentic = result == SNMPERR_SUCCESS &&
                               pdu->securityLevel >= SNMP_SEC_LEVEL_AUTHNOPRIV &&
                               pdu->securityEngineID != nullptr &&
                               std::string(reinterpret_cast<const char*>(pdu->securityEngineID),
                                           pdu->securityEngineIDLen) == trialEngine;
      self->settleEngine(trial, trialEngine, isAuthentic);
    }
    return result;
  }

  static int onMessage(int operation, netsnmp_session* session, int, netsnmp_pdu* pdu, void*) {
    Impl* self = of(session);
    if (self != nullptr && pdu != nullptr && operation == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE) {
      self->handleMessage(*pdu, /*isAnswerable=*/true);
    }
    return 1;
  }

  // Enters each "*" user that the header names for the header's engine, on trial: the users
  // entered, to be settled once the message has been authenticated or refused.
  std::vector<User*> tryEngine(const SnmpV3MessageHeader& header) {
    std::vector<User*> trial;
    if (header.engineId.empty() || header.engineId == localEngine()) return trial;
    for (const std::unique_ptr<User>& user : users_) {
      if (!user->isAnyEngine || user->name != header.userName) continue;
      if (std::find(user->engines.begin(), user->engines.end(), header.engineId) !=
          user->engines.end()) {
        continue;
      }
      const std::size_t learned = learnedEngineCount(*user);
      if (learned >= options_.maxEnginesPerUser) {
        if (!user->isCapLogged) {
          deferLog(2, "SNMPv3 user " + user->name + " already has " + std::to_string(learned) +
                          " learned engines: engine " + engineIdText(header.engineId) +
                          " is not accepted");
          user->isCapLogged = true;
        }
        continue;
      }
      std::string why;
      if (provision(*user, header.engineId, why)) {
        trial.push_back(user.get());
      } else {
        deferTrace(1, "Unable to accept engine",
                   "Unable to accept engine " + engineIdText(header.engineId) +
                       " for SNMPv3 user " + user->name + ": " + why);
      }
    }
    return trial;
  }

  // The senders' engines kept for a "*" user; its entry for this engine (informs) is not one.
  static std::size_t learnedEngineCount(const User& user) {
    return static_cast<std::size_t>(
        std::count_if(user.engines.begin(), user.engines.end(),
                      [](const std::string& engine) { return engine != localEngine(); }));
  }

  void settleEngine(const std::vector<User*>& trial, const std::string& engine, bool isAuthentic) {
    for (User* user : trial) {
      if (isAuthentic) {
        deferLog(3, "Learned engine " + engineIdText(engine) + " for SNMPv3 user " + user->name +
                        " from " + senderIP_);
      } else {
        removeLastEntry(*user);
      }
    }
  }

  // Why a message is refused: the class refusals are counted by, and the line's detail (which
  // may name what the sender sent, such as its user name).
  struct Refusal {
    platform::FixedText reason;
    std::string detail;
    bool isOfSender = false;  // counted for the sender's share rather than for its address
  };

  // The checks after the library accepted a message; a refusal when it is refused. Only a
  // message whose community or user is accepted counts against the flood limit, so traps with
  // a wrong community cannot crowd out the authorised ones.
  std::optional<Refusal> refusalOf(const netsnmp_pdu& pdu, int version) {
    if (std::optional<Refusal> refusal = credentialRefusal(pdu, version)) return refusal;
    const std::string& sender = senderShare();
    if (!floodWindow_.admit(options_.clock(), sender, network::isLocalAccount(sender))) {
      return Refusal{"the flood limit is reached", "the flood limit is reached", true};
    }
    return std::nullopt;
  }

  // The sender the flood limit counts the message being received for (see
  // network::senderOfDatagram), asked of the kernel only when the limit needs it.
  const std::string& senderShare() {
    if (senderShare_.empty() && replayedSender_) senderShare_ = *replayedSender_;
    if (senderShare_.empty()) {
      // Only a message that was not read from the socket (processDatagram) is asked for here.
      network::DatagramSender named =
          network::senderOfDatagram(owners_, senderSource_, senderDestination_);
      if (!named.failure.empty() && log_.write) {
        deferLines(
            ownerNotes_.note(named.sender, named.failureKind, 1, named.failure, options_.clock()));
      }
      senderShare_ = std::move(named.sender);
    }
    return senderShare_;
  }

  std::optional<Refusal> credentialRefusal(const netsnmp_pdu& pdu, int version) const {
    if (version < 3) {
      const std::string community(reinterpret_cast<const char*>(pdu.community),
                                  pdu.community != nullptr ? pdu.community_len : 0);
      if (std::find(communities_.begin(), communities_.end(), community) == communities_.end()) {
        return Refusal{"the community is not authorised", "the community is not authorised"};
      }
      return std::nullopt;
    }
    const std::string name(pdu.securityName != nullptr ? pdu.securityName : "",
                           pdu.securityName != nullptr ? pdu.securityNameLen : 0);
    const std::string engine(reinterpret_cast<const char*>(pdu.securityEngineID),
                             pdu.securityEngineID != nullptr ? pdu.securityEngineIDLen : 0);
    const User* match = nullptr;
    for (const std::unique_ptr<User>& user : users_) {
      if (user->name != name) continue;
      if (user->isAnyEngine || user->engineId == engine) {
        match = user.get();
        break;
      }
    }
    if (match == nullptr) {
      return Refusal{"the SNMPv3 user is not configured for this engine",
                     "SNMPv3 user " + name + " is not configured for this engine"};
    }
    if (pdu.securityLevel < match->requiredLevel) {
      return Refusal{"the security level is below the SNMPv3 user's",
                     std::string("security level ") + securityLevelText(pdu.securityLevel) +
                         " is below the " + securityLevelText(match->requiredLevel) +
                         " of SNMPv3 user " + name};
    }
    return std::nullopt;
  }

  void handleMessage(netsnmp_pdu& pdu, bool isAnswerable) {
    if (pdu.command != SNMP_MSG_TRAP && pdu.command != SNMP_MSG_TRAP2 &&
        pdu.command != SNMP_MSG_INFORM) {
      deferRefusal(4, senderIP_, "the message is no trap",
                   "Ignored a message that is no trap from " + senderIP_);
      return;
    }
    const int version = versionNumber(pdu.version);
    deferTrace(5, "Incoming trap received",
               "Incoming trap received: " + std::to_string(senderPort_));
    if (const std::optional<Refusal> refusal = refusalOf(pdu, version)) {
      // A refusal for what the sender sent counts by its address; one of the flood limit for
      // the sender it counts for there, named when that is not the address's range.
      const std::string& sender = refusal->isOfSender ? senderShare() : senderIP_;
      const std::string named = refusal->isOfSender && sender != network::senderOf(senderIP_)
                                    ? " (" + sender + ")"
                                    : std::string();
      deferRefusal(2, sender, refusal->reason,
                   "Refused a trap from " + senderIP_ + named + ": " + refusal->detail);
      return;
    }
    deferTrace(4, "Incoming trap is from trusted IP source",
               "Incoming trap is from trusted IP source");
    if (pdu.command == SNMP_MSG_INFORM && isAnswerable) answer(pdu);

    trap_.clear();
    trap_.version = version;
    trap_.timestamp = options_.clock();
    trap_.senderIP = senderIP_;
    if (version < 3) {
      trap_.community.assign(reinterpret_cast<const char*>(pdu.community),
                             pdu.community != nullptr ? pdu.community_len : 0);
    } else {
      trap_.community.assign(pdu.securityName != nullptr ? pdu.securityName : "",
                             pdu.securityName != nullptr ? pdu.securityNameLen : 0);
      // net-snmp numbers the levels 1 to 3.
      trap_.security.numSecurityLevel = pdu.securityLevel - 1;
      trap_.security.securityLevel = securityLevelName(trap_.security.numSecurityLevel);
      trap_.security.engineID =
          engineIdText(std::string(reinterpret_cast<const char*>(pdu.securityEngineID),
                                   pdu.securityEngineID != nullptr ? pdu.securityEngineIDLen : 0));
    }
    if (pdu.command == SNMP_MSG_TRAP) {
      parseV1Trap(pdu);
    } else {
      parseV2V3Trap(pdu);
    }
    hasTrap_ = true;
  }

  void answer(netsnmp_pdu& pdu) {
    netsnmp_pdu* reply = snmp_clone_pdu(&pdu);
    if (reply == nullptr) {
      deferTrace(1, "Unable to answer an inform",
                 "Unable to answer an inform from " + senderIP_ + ": snmp_clone_pdu failed");
      return;
    }
    reply->command = SNMP_MSG_RESPONSE;
    reply->errstat = 0;
    reply->errindex = 0;
    if (snmp_sess_send(session_, reply) == 0) {
      int libraryError = 0;
      int snmpError = 0;
      char* text = nullptr;
      snmp_sess_error(session_, &libraryError, &snmpError, &text);
      deferTrace(1, "Unable to answer an inform",
                 "Unable to answer an inform from " + senderIP_ +
                     ": snmp_sess_send: " + (text != nullptr ? text : "unknown error"));
      free(text);
      snmp_free_pdu(reply);
    }
  }

  void parseV1Trap(const netsnmp_pdu& pdu) {
    deferTrace(5, "parseV1Trap start", "parseV1Trap start");
    trap_.oid = oidText(pdu.enterprise, pdu.enterprise != nullptr ? pdu.enterprise_length : 0) +
                "." + std::to_string(pdu.trap_type) + "." + std::to_string(pdu.specific_type);
    trap_.id = translator_.translateV1Trap(trap_.oid);
    processTrapObjects(pdu.variables, 0);
    deferTrace(5, "parseV1Trap end", "parseV1Trap end");
  }

  void parseV2V3Trap(const netsnmp_pdu& pdu) {
    deferTrace(5, "parseV2V3Trap start", "parseV2V3Trap start");
    const netsnmp_variable_list* first = pdu.variables;
    const netsnmp_variable_list* second = first != nullptr ? first->next_variable : nullptr;
    const std::string firstOid =
        first != nullptr ? oidText(first->name, first->name_length) : std::string();
    const std::string secondOid =
        second != nullptr ? oidText(second->name, second->name_length) : std::string();
    bool isWellFormed = true;
    if (firstOid.find(kSysUpTimeInstance) == std::string::npos) {
      deferTrace(2, "WARNING: Invalid v2/v3 trap received (sysUpTime)",
                 "WARNING: Invalid v2/v3 trap received (sysUpTime)");
      isWellFormed = false;
    }
    if (secondOid.find(kSnmpTrapOidInstance) == std::string::npos) {
      deferTrace(2, "WARNING: Invalid v2/v3 trap received (TrapOID)",
                 "WARNING: Invalid v2/v3 trap received (TrapOID)");
      isWellFormed = false;
    }
    trap_.oid = second != nullptr ? rawValueText(*second) : std::string();
    deferTrace(5, "Trap OID", "Trap OID: " + trap_.oid);
    trap_.id = translator_.translateTrapOid(trap_.oid);
    processTrapObjects(pdu.variables, isWellFormed ? 2 : 0);
    deferTrace(5, "parseV2V3Trap end", "parseV2V3Trap end");
  }

  void processTrapObjects(const netsnmp_variable_list* variables, std::size_t first) {
    const bool isTraced = isLogged(5);
    std::size_t index = 0;
    for (const netsnmp_variable_list* variable = variables; variable != nullptr;
         variable = variable->next_variable, ++index) {
      if (index < first) continue;
      SnmpTrapBinding binding;
      binding.nodeLabelNumeric = oidText(variable->name, variable->name_length);
      binding.nodeLabelText = translator_.translateBindingName(binding.nodeLabelNumeric);
      binding.strValueType = typeName(variable->type);
      const std::string raw = rawValueText(*variable);
      std::string treatment;
      if (variable->type == ASN_OCTET_STR) {
        // Never cut at a zero byte: text that reads as text stays text, anything else is
        // written whole in hexadecimal.
        if (isPrintableText(raw)) {
          treatment = "Treat value as string (default)";
          binding.value = raw;
        } else {
          treatment = "Treat value as binary";
          binding.value =
              toHexString(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
        }
      } else if (variable->type == ASN_OBJECT_ID) {
        if (isNumericOid(raw)) {
          treatment = "Treat value as SNMP OID";
          (void)translator_.selectNode(raw);  // a numeric OID always selects a node
          binding.value = translator_.selectedLabel();
        } else {
          binding.value = raw;
        }
      } else {
        treatment = "Treat value as enum";
        binding.value = translator_.resolveEnum(raw, binding.nodeLabelNumeric, true);
      }
      if (isTraced) {
        deferTrace(5, kProcessTrapObjectsKind,
                   std::string(kProcessTrapObjects) + ": " + binding.nodeLabelNumeric + " " +
                       binding.strValueType + " " + treatment);
      }
      trap_.bindings.push_back(std::move(binding));
    }
  }

  // --- Users.

  static const std::string& localEngine() {
    static const std::string engine = [] {
      NetSnmpLock held = NetSnmpLibrary::instance().lock();
      std::array<u_char, 64> buffer{};
      const std::size_t length = snmpv3_get_engineID(buffer.data(), buffer.size());
      return std::string(reinterpret_cast<const char*>(buffer.data()), length);
    }();
    return engine;
  }

  bool addUser(const SnmpUser& configured, std::string& why) {
    auto user = std::make_unique<User>();
    user->name = configured.community;
    if (user->name.empty()) {
      why = "it has no user name";
      return false;
    }
    if (configured.authPassword.empty()) {
      why = configured.privPassword.empty() ? "it has no password"
                                            : "a privacy password needs an authentication password";
      return false;
    }
    if (configured.engineId == "*") {
      user->isAnyEngine = true;
    } else if (std::optional<std::string> engine = engineIdFromText(configured.engineId)) {
      user->engineId = std::move(*engine);
    } else {
      why = "the engine ID is neither * nor 5 to 32 bytes in hexadecimal";
      return false;
    }
    if (configured.authAlgorithm == 0) {
      user->authProtocol = usmHMACMD5AuthProtocol;
      user->authProtocolLength = OID_LENGTH(usmHMACMD5AuthProtocol);
    } else {
      user->authProtocol = usmHMACSHA1AuthProtocol;
      user->authProtocolLength = OID_LENGTH(usmHMACSHA1AuthProtocol);
    }
    if (!configured.privPassword.empty()) {
      user->requiredLevel = SNMP_SEC_LEVEL_AUTHPRIV;
      if (configured.privAlgorithm == 0) {
        user->privProtocol = usmDESPrivProtocol;
        user->privProtocolLength = OID_LENGTH(usmDESPrivProtocol);
      } else if (configured.privAlgorithm == 1) {
        user->privProtocol = usmAESPrivProtocol;
        user->privProtocolLength = OID_LENGTH(usmAESPrivProtocol);
      } else {
        why = "privacy algorithm " + std::to_string(configured.privAlgorithm) +
              " is not offered (0 DES and 1 AES are)";
        return false;
      }
    }
    NetSnmpLock held = NetSnmpLibrary::instance().lock();
    if (!deriveKu(*user, configured.authPassword, user->authKu, why)) return false;
    if (user->privProtocol != nullptr &&
        !deriveKu(*user, configured.privPassword, user->privKu, why)) {
      return false;
    }
    // Informs are addressed to this engine; traps come with their sender's.
    if (user->isAnyEngine || user->engineId == localEngine()) {
      if (!provision(*user, localEngine(), why)) return false;
    }
    if (!user->isAnyEngine && !provision(*user, user->engineId, why)) {
      removeEntries(*user);
      return false;
    }
    users_.push_back(std::move(user));
    return true;
  }

  static bool deriveKu(const User& user, const SecretString& password, KeyBytes& key,
                       std::string& why) {
    NetSnmpLibrary::MessageCapture quiet;  // its complaint is in `why`
    std::size_t length = key.capacity();
    // net-snmp refuses passwords shorter than 8 characters here.
    const int result = generate_Ku(user.authProtocol, static_cast<u_int>(user.authProtocolLength),
                                   reinterpret_cast<const u_char*>(password.c_str()),
                                   password.size(), key.data(), &length);
    if (result != SNMPERR_SUCCESS) {
      why = std::string("generate_Ku: ") + snmp_api_errstring(result) +
            (password.size() < 8 ? " (a password needs at least 8 characters)" : "");
      return false;
    }
    key.setLength(length);
    return true;
  }

  // Enters the user into net-snmp's user table for one engine (library lock held).
  bool provision(User& user, const std::string& engine, std::string& why) {
    usmUser* entry = usm_create_user();
    if (entry == nullptr) {
      why = "usm_create_user failed";
      return false;
    }
    entry->name = strdup(user.name.c_str());
    entry->secName = strdup(user.name.c_str());
    entry->engineID = static_cast<u_char*>(malloc(engine.size()));
    if (entry->name == nullptr || entry->secName == nullptr || entry->engineID == nullptr) {
      usm_free_user(entry);
      why = "out of memory";
      return false;
    }
    std::memcpy(entry->engineID, engine.data(), engine.size());
    entry->engineIDLen = engine.size();
    entry->userStorageType = ST_READONLY;
    entry->userStatus = RS_ACTIVE;
    SNMP_FREE(entry->authProtocol);
    entry->authProtocol = snmp_duplicate_objid(user.authProtocol, user.authProtocolLength);
    entry->authProtocolLen = user.authProtocolLength;
    KeyBytes localized;
    std::size_t length = localized.capacity();
    int result = generate_kul(user.authProtocol, static_cast<u_int>(user.authProtocolLength),
                              reinterpret_cast<const u_char*>(engine.data()), engine.size(),
                              user.authKu.data(), user.authKu.length(), localized.data(), &length);
    if (result != SNMPERR_SUCCESS) {
      usm_free_user(entry);
      why = std::string("generate_kul: ") + snmp_api_errstring(result);
      return false;
    }
    entry->authKey = static_cast<u_char*>(malloc(length));
    std::memcpy(entry->authKey, localized.data(), length);
    entry->authKeyLen = length;
    SNMP_FREE(entry->privProtocol);
    if (user.privProtocol != nullptr) {
      entry->privProtocol = snmp_duplicate_objid(user.privProtocol, user.privProtocolLength);
      entry->privProtocolLen = user.privProtocolLength;
      length = localized.capacity();
      result = generate_kul(user.authProtocol, static_cast<u_int>(user.authProtocolLength),
                            reinterpret_cast<const u_char*>(engine.data()), engine.size(),
                            user.privKu.data(), user.privKu.length(), localized.data(), &length);
      int proper =
          sc_get_proper_priv_length(user.privProtocol, static_cast<u_int>(user.privProtocolLength));
      // DES keeps its pre-IV after the key: the localized key is twice the key length.
      if (user.privProtocol == usmDESPrivProtocol) proper *= 2;
      if (result != SNMPERR_SUCCESS || proper <= 0 || static_cast<std::size_t>(proper) > length) {
        usm_free_user(entry);
        why = "generate_kul (privacy key) failed";
        return false;
      }
      entry->privKey = static_cast<u_char*>(malloc(static_cast<std::size_t>(proper)));
      std::memcpy(entry->privKey, localized.data(), static_cast<std::size_t>(proper));
      entry->privKeyLen = static_cast<std::size_t>(proper);
    } else {
      entry->privProtocol = snmp_duplicate_objid(usmNoPrivProtocol, OID_LENGTH(usmNoPrivProtocol));
      entry->privProtocolLen = OID_LENGTH(usmNoPrivProtocol);
    }
    usm_add_user(entry);
    user.entries.push_back(entry);
    user.engines.push_back(engine);
    return true;
  }

  void removeEntries(User& user) {
    for (usmUser* entry : user.entries) {
      usm_remove_user(entry);
      wipeKeys(*entry);
      usm_free_user(entry);
    }
    user.entries.clear();
    user.engines.clear();
  }

  // The entry that provision added last.
  static void removeLastEntry(User& user) {
    if (user.entries.empty()) return;
    usmUser* entry = user.entries.back();
    usm_remove_user(entry);
    wipeKeys(*entry);
    usm_free_user(entry);
    user.entries.pop_back();
    user.engines.pop_back();
  }

  static void wipeKeys(usmUser& entry) {
    // usm_free_user frees the keys; they are overwritten first.
    if (entry.authKey != nullptr) platform::wipeBytes(entry.authKey, entry.authKeyLen);
    if (entry.privKey != nullptr) platform::wipeBytes(entry.privKey, entry.privKeyLen);
  }

  void clearUsers() {
    if (users_.empty()) return;
    NetSnmpLock held = NetSnmpLibrary::instance().lock();
    for (const std::unique_ptr<User>& user : users_) removeEntries(*user);
    users_.clear();
  }

  SnmpManager& owner_;
  Options options_;
  Log log_;
  std::optional<platform::WakeEvent> wake_;
  void* session_ = nullptr;
  int socket_ = -1;
  std::uint16_t boundPort_ = 0;
  std::uint16_t configuredPort_ = 0;
  bool isShuttingDown_ = false;
  std::string lastError_;

  std::unique_ptr<network::ReverseLookupPool> names_;
  // Traps waiting for their sender's name.
  network::AwaitingNames<SnmpTrap> awaiting_;
  const network::AwaitingNames<SnmpTrap>::Release handOver_ =
      [this](SnmpTrap& trap, const std::string& name) { handOver(trap, name); };
  std::shared_ptr<ipaddressfilter::IpAddressFilterImpl> filter_;
  brellix::syslog::MessageRateWindow floodWindow_;
  std::vector<std::string> communities_;
  std::vector<std::unique_ptr<User>> users_;
  std::vector<std::string> mibFiles_;
  bool hidePrefix_ = true;
  bool fullPaths_ = true;
  bool stripInstances_ = false;
  SnmpMibClassImpl translator_;

  // The message being received (library lock held while it is set).
  std::string senderIP_;
  std::uint16_t senderPort_ = 0;
  sockaddr_in senderSource_{};
  sockaddr_in senderDestination_{};
  std::string senderShare_;  // asked for once per message, when the flood limit needs it
  network::SocketOwnerQuery owners_;
  // The datagram the library is reading (replayReceive), and the sender it counts for.
  const DatagramHold::Datagram* replaying_ = nullptr;
  std::optional<std::string> replayedSender_;
  bool isEncrypted_ = false;
  SnmpTrap trap_;
  bool hasTrap_ = false;
  std::vector<std::pair<std::int32_t, std::string>> deferredLines_;
  network::RefusalSummary refusals_;
  // Messages whose local account the kernel could not be asked about.
  network::RefusalSummary ownerNotes_{{.verb = "Noted"}};
  network::RefusalSummary traced_{network::RefusalSummary::tracedLines()};
  network::DropReport drops_{"SNMP trap datagrams"};

  // Receive space, made at the first read and kept.
  std::unique_ptr<char[]> buffers_;
  std::vector<mmsghdr> headers_;
  std::vector<iovec> vectors_;
  std::vector<sockaddr_in> sources_;
  std::vector<std::array<char, CMSG_SPACE(sizeof(in_pktinfo))>> controls_;
  // Traps from local accounts' sockets, held until their ports are listed; last, so that its
  // lister stops before what it wakes goes.
  DatagramHold hold_{
      [this] { wake(); },
      [this](const DatagramHold::Datagram& datagram,
             const network::SocketOwnerQuery::Answer& answer) { deliver(datagram, answer); }};
};

// ---------------------------------------------------------------------------------------------

SnmpManager::SnmpManager() : SnmpManager(Options{}) {}

SnmpManager::SnmpManager(Options options)
    : impl_(std::make_unique<Impl>(*this, std::move(options))) {}

SnmpManager::~SnmpManager() = default;

int SnmpManager::setActive(std::uint16_t port, bool on) {
  Impl& impl = *impl_;
  // The socket's state, not the last request: a port that could not be bound is tried again.
  const bool isListening = impl.session_ != nullptr;
  if (!isListening && !on) return -1;
  if (isListening && on && port == impl.configuredPort_) return -1;
  // The drops of the socket that closes, and what it still held, are said before a new one
  // counts from 0.
  if (isListening) {
    // What was read is handed on, listed or not.
    impl.releaseAllHeld(DatagramHold::Clock::now() + DatagramHold::kCloseWait);
    const std::size_t unread = network::discardQueued(impl.socket_, kMaxDatagramsAtStop);
    if (std::optional<std::string> line = impl.drops_.unreadAtClose(unread)) {
      impl.log(network::RefusalSummary::kAlwaysWritten, *line);
    }
  }
  impl.reportDrops(true);
  if (!on) {
    impl.close();
    return 0;
  }
  impl.close();
  impl.configuredPort_ = port;
  const int error = impl.open(port);
  if (error != 0) {
    impl.log(1, "Unable to set local UDP port " + std::to_string(port) + " due to error " +
                    std::to_string(error) + ": " + impl.lastError_);
    return error;
  }
  return 0;
}

void SnmpManager::shutdown() {
  impl_->isShuttingDown_ = true;
  impl_->finishReceived();
  (void)setActive(0, false);  // -1 when it was not listening
  impl_->writeLines(impl_->refusals_.flush());
  impl_->writeLines(impl_->ownerNotes_.flush());
  impl_->writeLines(impl_->traced_.flush());
  impl_->log(1, "Shutdown tasks complete");
}

void SnmpManager::doEvents(std::chrono::milliseconds maxWait) { impl_->doEvents(maxWait); }

void SnmpManager::wake() { impl_->wake(); }

bool SnmpManager::isActive() const { return impl_->session_ != nullptr; }
bool SnmpManager::isShuttingDown() const { return impl_->isShuttingDown_; }
std::uint16_t SnmpManager::boundPort() const { return impl_->boundPort_; }
std::size_t SnmpManager::heldTrapCount() const {
  return impl_->awaiting_.size() + impl_->hold_.size();
}

ipaddressfilter::IpAddressFilterImpl& SnmpManager::addressFilter() { return *impl_->filter_; }
brellix::syslog::MessageRateWindow& SnmpManager::floodWindow() { return impl_->floodWindow_; }

void SnmpManager::setCommunities(std::vector<std::string> communities) {
  impl_->communities_ = std::move(communities);
}

void SnmpManager::clearUsers() { impl_->clearUsers(); }

bool SnmpManager::addUser(const SnmpUser& user, std::string& why) {
  return impl_->addUser(user, why);
}

std::size_t SnmpManager::userCount() const { return impl_->users_.size(); }

void SnmpManager::setMibFiles(std::vector<std::string> paths) {
  impl_->mibFiles_ = std::move(paths);
}

const std::vector<std::string>& SnmpManager::mibFiles() const { return impl_->mibFiles_; }

void SnmpManager::loadMibFiles() {
  Impl& impl = *impl_;
  impl.translator_.unloadAllMibs();
  impl.translator_.setTranslateOption1(impl.hidePrefix_);
  impl.translator_.setTranslateOption2(impl.fullPaths_);
  impl.translator_.setTranslateOption3(impl.stripInstances_);
  (void)impl.translator_.loadMibFiles(impl.mibFiles_);  // the caller checked that each opens
}

void SnmpManager::setTranslateOptions(bool hidePrefix, bool fullPaths, bool stripInstances) {
  impl_->hidePrefix_ = hidePrefix;
  impl_->fullPaths_ = fullPaths;
  impl_->stripInstances_ = stripInstances;
}

SnmpMibClassImpl& SnmpManager::translator() { return impl_->translator_; }
void SnmpManager::setLog(Log log) {
  impl_->refusals_.setLevelCheck(log.isLevelEnabled);
  impl_->ownerNotes_.setLevelCheck(log.isLevelEnabled);
  impl_->log_ = std::move(log);
}
SnmpTrap& SnmpManager::trapUnderConstruction() { return impl_->trap_; }
std::string SnmpManager::localEngineId() { return engineIdText(Impl::localEngine()); }

void SnmpManager::processDatagram(const std::uint8_t* data, std::size_t size,
                                  const std::string& senderIP, std::uint16_t senderPort) {
  impl_->processDatagram(data, size, senderIP, senderPort);
}

}  // namespace brellix::snmp
