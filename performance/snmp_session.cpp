#include "performance/snmp_session.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/library/snmp_client.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/string_helpers.h"
#include "platform/visible_text.h"
#include "platform/wipe.h"
#include "servicecore/net_snmp_library.h"

// Exported by libnetsnmp but not declared in its public headers.
extern "C" int snmpv3_engineID_probe(struct session_list* slp, netsnmp_session* in_session);

namespace brellix::system::performance {
namespace {

// How often a request's wait looks at the stop of its thread.
constexpr int kStopLookMs = 200;

bool parseNumericOid(const std::string& text, std::vector<oid>& result) {
  result.clear();
  std::size_t i = !text.empty() && text[0] == '.' ? 1 : 0;
  if (i >= text.size()) return false;
  while (i < text.size()) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    unsigned long long value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      if (value > 0xFFFFFFFFull) return false;
      ++i;
    }
    result.push_back(static_cast<oid>(value));
    if (result.size() > MAX_OID_LEN) return false;
    if (i < text.size()) {
      if (text[i] != '.' || i + 1 == text.size()) return false;
      ++i;
    }
  }
  return true;
}

std::string oidToText(const oid* name, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    if (i > 0) text += '.';
    text += std::to_string(name[i]);
  }
  return text;
}

bool isPrintable(const std::string& bytes) {
  for (unsigned char c : bytes) {
    if (c < 32 && c != '\t' && c != '\r' && c != '\n') return false;
    if (c == 127) return false;
  }
  return true;
}

std::string hexText(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char c : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

// Text of a value: numbers in decimal, OIDs dotted, addresses dotted, strings as they are
// unless they hold control bytes (then upper-case hexadecimal pairs).
void renderValue(const netsnmp_variable_list* var, SnmpResponse& r) {
  r.asnTag = var->type;
  switch (var->type) {
    case ASN_INTEGER:
      r.text = std::to_string(*var->val.integer);
      break;
    case ASN_OCTET_STR:
    case ASN_OPAQUE:
      r.bytes.assign(reinterpret_cast<const char*>(var->val.string),
                     std::min<std::size_t>(var->val_len, kSnmpValueLimit));
      r.text = isPrintable(r.bytes) ? r.bytes : hexText(r.bytes);
      // Agents often end display strings with a zero byte.
      if (!r.bytes.empty() && r.bytes.back() == '\0' &&
          isPrintable(r.bytes.substr(0, r.bytes.size() - 1))) {
        r.text = r.bytes.substr(0, r.bytes.find('\0'));
      }
      break;
    case ASN_OBJECT_ID:
      r.text = oidToText(var->val.objid, var->val_len / sizeof(oid));
      break;
    case ASN_IPADDRESS:
      if (var->val_len == 4) {
        const unsigned char* b = var->val.string;
        r.text = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
                 "." + std::to_string(b[3]);
      }
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      r.text = std::to_string(static_cast<std::uint32_t>(*var->val.integer));
      break;
    case ASN_COUNTER64: {
      std::uint64_t value = (static_cast<std::uint64_t>(var->val.counter64->high) << 32) |
                            static_cast<std::uint32_t>(var->val.counter64->low);
      r.text = std::to_string(value);
      break;
    }
    case SNMP_NOSUCHOBJECT:
      r.text = "error: noSuchObject";
      r.isEndOfView = true;
      break;
    case SNMP_NOSUCHINSTANCE:
      r.text = "error: noSuchInstance";
      r.isEndOfView = true;
      break;
    case SNMP_ENDOFMIBVIEW:
      r.text = "error: endOfMibView";
      r.isEndOfView = true;
      break;
    case ASN_NULL:
      break;
    default:
      r.bytes.assign(reinterpret_cast<const char*>(var->val.string), var->val_len);
      r.text = hexText(r.bytes);
      break;
  }
}

bool setKey(const oid* hashProtocol, std::size_t hashLength, const std::string& password,
            u_char* key, size_t* keyLength) {
  *keyLength = USM_AUTH_KU_LEN;
  return generate_Ku(hashProtocol, static_cast<u_int>(hashLength),
                     reinterpret_cast<const u_char*>(password.data()), password.size(), key,
                     keyLength) == SNMPERR_SUCCESS;
}

bool isSameOid(const oid* a, std::size_t aLength, const oid* b, std::size_t bLength) {
  if (a == nullptr || b == nullptr) return aLength == 0 && bLength == 0;
  return snmp_oid_compare(a, aLength, b, bLength) == 0;
}

// True when `key` localised for the engine is what the user holds (a privacy key may be kept
// shortened or extended to its cipher's length: the common prefix counts).
bool isSameLocalKey(const netsnmp_session& settings, const netsnmp_session* opened,
                    const u_char* key, std::size_t keyLength, const u_char* held,
                    std::size_t heldLength, bool isPrefix) {
  u_char localised[SNMP_MAXBUF_SMALL];
  size_t localisedLength = sizeof localised;
  if (held == nullptr || heldLength == 0 ||
      generate_kul(settings.securityAuthProto, static_cast<u_int>(settings.securityAuthProtoLen),
                   opened->securityEngineID, opened->securityEngineIDLen, key, keyLength, localised,
                   &localisedLength) != SNMPERR_SUCCESS) {
    return false;
  }
  std::size_t length = isPrefix ? std::min(localisedLength, heldLength) : localisedLength;
  if (!isPrefix && localisedLength != heldLength) return false;
  return std::memcmp(localised, held, length) == 0;
}

// True when the process-wide USM user of the session's engine and name holds other protocols
// or keys than these settings.
bool isStaleUser(const netsnmp_session* opened, const netsnmp_session& settings) {
  usmUser* user =
      usm_get_user(opened->securityEngineID, opened->securityEngineIDLen, opened->securityName);
  if (user == nullptr) return false;
  const bool hasAuth = settings.securityLevel != SNMP_SEC_LEVEL_NOAUTH;
  const bool hasPriv = settings.securityLevel == SNMP_SEC_LEVEL_AUTHPRIV;
  if (hasAuth &&
      (!isSameOid(user->authProtocol, user->authProtocolLen, settings.securityAuthProto,
                  settings.securityAuthProtoLen) ||
       !isSameLocalKey(settings, opened, settings.securityAuthKey, settings.securityAuthKeyLen,
                       user->authKey, user->authKeyLen, false))) {
    return true;
  }
  if (hasPriv &&
      (!isSameOid(user->privProtocol, user->privProtocolLen, settings.securityPrivProto,
                  settings.securityPrivProtoLen) ||
       !isSameLocalKey(settings, opened, settings.securityPrivKey, settings.securityPrivKeyLen,
                       user->privKey, user->privKeyLen, true))) {
    return true;
  }
  return false;
}

// The file descriptors net-snmp reads a session's answers from, as its large set.
class ReadSet {
 public:
  explicit ReadSet(int fd) {
    netsnmp_large_fd_set_init(&set_, fd + 1);
    NETSNMP_LARGE_FD_SET(fd, &set_);
  }
  ~ReadSet() { netsnmp_large_fd_set_cleanup(&set_); }
  ReadSet(const ReadSet&) = delete;
  ReadSet& operator=(const ReadSet&) = delete;
  netsnmp_large_fd_set* get() { return &set_; }

 private:
  netsnmp_large_fd_set set_;
};

// What net-snmp's own synchronous exchange does with an answer, as the request's callback.
// The state has net-snmp's synch_state layout: the library itself clears `waiting` through the
// request's callback data when a report ends the retries.
int onAnswer(int operation, netsnmp_session* session, int requestId, netsnmp_pdu* pdu,
             void* magic) {
  auto* state = static_cast<synch_state*>(magic);
  if (requestId != state->reqid && pdu != nullptr && pdu->command != SNMP_MSG_REPORT) return 0;
  state->waiting = 0;
  if (operation == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu != nullptr) {
    if (pdu->command == SNMP_MSG_REPORT) {
      const int reportType = snmpv3_get_report_type(pdu);
      // A notInTimeWindow report makes the library resend the request; go on waiting.
      if (reportType == SNMPERR_NOT_IN_TIME_WINDOW) state->waiting = 1;
      state->pdu = nullptr;
      state->status = STAT_ERROR;
      session->s_snmp_errno = reportType;
    } else if (pdu->command == SNMP_MSG_RESPONSE) {
      state->pdu = snmp_clone_pdu(pdu);
      state->status = STAT_SUCCESS;
      session->s_snmp_errno = SNMPERR_SUCCESS;
    } else {
      state->status = STAT_ERROR;
      session->s_snmp_errno = SNMPERR_PROTOCOL;
      return 0;
    }
  } else if (operation == NETSNMP_CALLBACK_OP_TIMED_OUT) {
    state->pdu = nullptr;
    state->status = STAT_TIMEOUT;
    session->s_snmp_errno = SNMPERR_TIMEOUT;
  } else if (operation == NETSNMP_CALLBACK_OP_DISCONNECT) {
    state->pdu = nullptr;
    state->status = STAT_ERROR;
    session->s_snmp_errno = SNMPERR_ABORT;
  }
  return 1;
}

// Sends `pdu` (taken over) on the session and waits for its answer, its time-out and retries
// included. The library lock is held while net-snmp builds, sends, reads and parses (USM
// tables, engine times), never while waiting for the peer: a silent host costs its own
// time-out, not every other session's. Only the session's owner thread calls this.
// A stop of the thread (SnmpStopScope) ends the wait within kStopLookMs; the request then stays
// in the session, which may still call back into its state, so the state goes to `abandoned`,
// which the session keeps until it closes.
int exchange(void* session, netsnmp_pdu* pdu, netsnmp_pdu** answer,
             std::vector<std::shared_ptr<void>>& abandoned) {
  *answer = nullptr;
  const std::shared_ptr<synch_state> owned(new synch_state{}, [](synch_state* done) {
    if (done->pdu != nullptr) snmp_free_pdu(done->pdu);
    delete done;
  });
  synch_state& state = *owned;
  int fd = -1;
  {
    snmp::NetSnmpLock lock = snmp::NetSnmpLibrary::instance().lock();
    // Without the flag, net-snmp probes a version 3 engine it does not know inside the send,
    // waiting for the answer with the lock held; discovery is a request of its own here.
    snmp_sess_session(session)->flags |= SNMP_FLAGS_DONT_PROBE;
    state.reqid = snmp_sess_async_send(session, pdu, onAnswer, &state);
    if (state.reqid == 0) {
      snmp_free_pdu(pdu);
      return STAT_ERROR;
    }
    state.waiting = 1;
    if (netsnmp_transport* transport = snmp_sess_transport(session)) fd = transport->sock;
  }
  while (state.waiting != 0) {
    int timeoutMs = -1;
    {
      snmp::NetSnmpLock lock = snmp::NetSnmpLibrary::instance().lock();
      ReadSet unused(std::max(fd, 0));
      int numberOfFds = 0;
      // Asks for the time to the request's next retry or time-out (0 would cap it at zero).
      int block = 1;
      timeval timeout{};
      (void)snmp_sess_select_info2_flags(session, &numberOfFds, unused.get(), &timeout, &block,
                                         NETSNMP_SELECT_NOALARMS);
      if (block == 0) {
        timeoutMs = static_cast<int>(timeout.tv_sec * 1000 + (timeout.tv_usec + 999) / 1000);
      }
    }
    if (fd < 0 || timeoutMs < 0) {
      // No socket or no request in flight: nothing will ever answer.
      snmp::NetSnmpLock lock = snmp::NetSnmpLibrary::instance().lock();
      snmp_sess_timeout(session);
      if (state.waiting != 0) {
        state.waiting = 0;
        state.status = STAT_ERROR;
      }
      break;
    }
    if (SnmpStopScope::isThreadStopped()) {
      abandoned.push_back(owned);
      return STAT_TIMEOUT;
    }
    pollfd ready{fd, POLLIN, 0};
    const int count = ::poll(&ready, 1, std::min(timeoutMs, kStopLookMs));
    if (count < 0 && errno == EINTR) continue;
    snmp::NetSnmpLock lock = snmp::NetSnmpLibrary::instance().lock();
    if (count > 0) {
      ReadSet readable(fd);
      (void)snmp_sess_read2(session, readable.get());
    } else if (count == 0) {
      snmp_sess_timeout(session);
    } else {
      state.waiting = 0;
      state.status = STAT_ERROR;
    }
  }
  *answer = std::exchange(state.pdu, nullptr);
  return state.status;
}

// SNMPv3 engine discovery: a GetRequest without variables from the empty user at
// noAuthNoPriv, answered by a report that carries the engine's ID, which net-snmp stores in the
// session while it reads the report.
bool discoverEngine(void* session, std::vector<std::shared_ptr<void>>& abandoned) {
  netsnmp_pdu* probe = nullptr;
  {
    snmp::NetSnmpLock lock = snmp::NetSnmpLibrary::instance().lock();
    probe = snmp_pdu_create(SNMP_MSG_GET);
    probe->version = SNMP_VERSION_3;
    probe->securityName = strdup("");
    probe->securityNameLen = 0;
    probe->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    probe->securityModel = SNMP_SEC_MODEL_USM;
    if (usm_get_user(nullptr, 0, probe->securityName) == nullptr) {
      // The empty user the probe is sent as, once per process (as net-snmp's own probe does).
      auto* user = static_cast<usmUser*>(calloc(1, sizeof(usmUser)));
      user->name = strdup("");
      user->secName = strdup("");
      user->authProtocol = snmp_duplicate_objid(usmNoAuthProtocol, OID_LENGTH(usmNoAuthProtocol));
      user->authProtocolLen = OID_LENGTH(usmNoAuthProtocol);
      user->privProtocol = snmp_duplicate_objid(usmNoPrivProtocol, OID_LENGTH(usmNoPrivProtocol));
      user->privProtocolLen = OID_LENGTH(usmNoPrivProtocol);
      usm_add_user(user);
    }
  }
  netsnmp_pdu* answer = nullptr;
  (void)exchange(session, probe, &answer, abandoned);
  snmp::NetSnmpLock lock = snmp::NetSnmpLibrary::instance().lock();
  if (answer != nullptr) snmp_free_pdu(answer);
  return snmp_sess_session(session)->securityEngineIDLen != 0;
}

}  // namespace

std::string snmpValueForLog(const std::string& value) {
  if (value.size() <= kSnmpLoggedBytes) return value;
  return std::string(platform::utf8Prefix(value, kSnmpLoggedBytes)) + "... (" +
         std::to_string(value.size()) + " bytes)";
}

std::vector<std::uint32_t> oidComponents(const std::string& oid) {
  std::vector<std::uint32_t> parts;
  std::size_t i = !oid.empty() && oid[0] == '.' ? 1 : 0;
  while (i < oid.size()) {
    std::size_t end = oid.find('.', i);
    if (end == std::string::npos) end = oid.size();
    parts.push_back(
        static_cast<std::uint32_t>(std::strtoul(oid.substr(i, end - i).c_str(), nullptr, 10)));
    i = end + 1;
  }
  return parts;
}

bool isBelow(const std::vector<std::uint32_t>& oid, const std::vector<std::uint32_t>& base) {
  return oid.size() > base.size() && std::equal(base.begin(), base.end(), oid.begin());
}

std::string indexAfter(const std::vector<std::uint32_t>& oid, std::size_t baseLength) {
  std::string index;
  for (std::size_t i = baseLength; i < oid.size(); ++i) {
    if (!index.empty()) index += '.';
    index += std::to_string(oid[i]);
  }
  return index;
}

std::string snmpErrorStatusName(std::int32_t status) {
  static const char* const kNames[] = {"noError",
                                       "tooBig",
                                       "noSuchName",
                                       "badValue",
                                       "readOnly",
                                       "genErr",
                                       "noAccess",
                                       "wrongType",
                                       "wrongLength",
                                       "wrongEncoding",
                                       "wrongValue",
                                       "noCreation",
                                       "inconsistentValue",
                                       "resourceUnavailable",
                                       "commitFailed",
                                       "undoFailed",
                                       "authorizationError",
                                       "notWritable",
                                       "inconsistentName"};
  if (status >= 0 && static_cast<std::size_t>(status) < std::size(kNames)) return kNames[status];
  return "error " + std::to_string(status);
}

SnmpSession::SnmpSession(const std::string& host, std::int32_t version,
                         const snmp::SnmpUser& credentials, std::chrono::milliseconds timeout)
    : host_(host), version_(version) {
  snmp::NetSnmpLock lock = snmp::NetSnmpLibrary::instance().lock();
  netsnmp_session settings;
  snmp_sess_init(&settings);
  // Turning passwords into keys (a megabyte of hashing each) touches no library state: it runs
  // without the lock, so sessions of many hosts are opened side by side.
  lock.unlock();
  std::string peer = host;
  settings.peername = peer.data();
  settings.timeout = static_cast<long>(timeout.count()) * 1000;
  settings.retries = 0;  // the callers retry time-outs themselves
  std::string community = credentials.community;
  std::string user = credentials.community;
  std::string authPassword = credentials.authPassword.str();
  std::string privPassword = credentials.privPassword.str();
  bool isV3 = version >= 3;
  if (!isV3) {
    settings.version = version == 2 ? SNMP_VERSION_2c : SNMP_VERSION_1;
    settings.community = reinterpret_cast<u_char*>(community.data());
    settings.community_len = community.size();
  } else {
    settings.version = SNMP_VERSION_3;
    settings.securityModel = SNMP_SEC_MODEL_USM;
    settings.securityName = user.data();
    settings.securityNameLen = user.size();
    settings.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    // MD5 for algorithm 0, SHA-1 for any other value.
    const oid* authProtocol =
        credentials.authAlgorithm == 0 ? usmHMACMD5AuthProtocol : usmHMACSHA1AuthProtocol;
    std::size_t authLength = credentials.authAlgorithm == 0 ? OID_LENGTH(usmHMACMD5AuthProtocol)
                                                            : OID_LENGTH(usmHMACSHA1AuthProtocol);
    bool isKeyOk = true;
    if (!authPassword.empty()) {
      settings.securityLevel = SNMP_SEC_LEVEL_AUTHNOPRIV;
      settings.securityAuthProto = const_cast<oid*>(authProtocol);
      settings.securityAuthProtoLen = authLength;
      isKeyOk = setKey(authProtocol, authLength, authPassword, settings.securityAuthKey,
                       &settings.securityAuthKeyLen);
    }
    if (!privPassword.empty()) {
      settings.securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
      if (credentials.privAlgorithm == 0) {
        settings.securityPrivProto = const_cast<oid*>(usmDESPrivProtocol);
        settings.securityPrivProtoLen = OID_LENGTH(usmDESPrivProtocol);
      } else {
        // AES-128 for 1, and as this library's default for any other selector (3DES included,
        // which Debian's net-snmp does not offer).
        settings.securityPrivProto = const_cast<oid*>(usmAESPrivProtocol);
        settings.securityPrivProtoLen = OID_LENGTH(usmAESPrivProtocol);
      }
      // The privacy key is localised with the authentication hash.
      isKeyOk = isKeyOk && setKey(authProtocol, authLength, privPassword, settings.securityPrivKey,
                                  &settings.securityPrivKeyLen);
    }
    if (!isKeyOk) openError_ = "generate_Ku failed for user " + user;
  }

  lock.lock();
  if (isV3) settings.flags |= SNMP_FLAGS_DONT_PROBE;
  session_ = snmp_sess_open(&settings);
  if (session_ != nullptr && isV3) {
    // Discovery as a step of its own, so a failure can be retried and told apart from a
    // session that could not be opened at all; a session whose discovery failed still sends
    // its requests (and they fail visibly). The probe waits for its report without the
    // library lock, like every request.
    netsnmp_session* opened = snmp_sess_session(session_);
    lock.unlock();
    bool isDiscovered = discoverEngine(session_, abandoned_);
    if (!isDiscovered) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      isDiscovered = discoverEngine(session_, abandoned_);
    }
    lock.lock();
    if (isDiscovered) {
      // The session's flag still says "do not probe": this runs only the step after a probe,
      // which creates the session's USM user for the engine just found.
      auto* list = static_cast<struct session_list*>(session_);
      isDiscovered = snmpv3_engineID_probe(list, opened) != 0;
    }
    if (isDiscovered && isStaleUser(opened, settings)) {
      // net-snmp keeps one USM user per engine and name for the whole process and would go on
      // using the keys of the first session (a changed password would never apply): replace
      // it through the same discovery step that made it.
      usmUser* stale =
          usm_get_user(opened->securityEngineID, opened->securityEngineIDLen, opened->securityName);
      usm_remove_user(stale);  // returns the list, not the user
      usm_free_user(stale);
      opened->flags &= ~SNMP_FLAGS_USER_CREATED;
      isDiscovered = usm_create_user_from_session(opened) == SNMPERR_SUCCESS;
    }
    isConfigured_ = isDiscovered && openError_.empty();
  } else {
    isConfigured_ = session_ != nullptr && openError_.empty();
  }
  if (session_ == nullptr) {
    openError_ = std::string("snmp_sess_open ") + host + ": " + snmp_api_errstring(snmp_errno);
  }
  secureClear(authPassword);
  secureClear(privPassword);
  platform::wipeBytes(settings.securityAuthKey, sizeof settings.securityAuthKey);
  platform::wipeBytes(settings.securityPrivKey, sizeof settings.securityPrivKey);
}

SnmpSession::~SnmpSession() {
  if (session_ == nullptr) return;
  snmp::NetSnmpLock lock = snmp::NetSnmpLibrary::instance().lock();
  snmp_sess_close(session_);
  abandoned_.clear();
}

SnmpResponse SnmpSession::get(const std::string& oid) { return single(SnmpRequestKind::Get, oid); }
SnmpResponse SnmpSession::getNext(const std::string& oid) {
  return single(SnmpRequestKind::GetNext, oid);
}

SnmpResponse SnmpSession::single(SnmpRequestKind kind, const std::string& oid) {
  SnmpAnswer answer = send(kind, {oid});
  SnmpResponse response;
  if (!answer.isOk) {
    response.errorCode = answer.errorCode;
    response.errorText = std::move(answer.errorText);
    return response;
  }
  if (!answer.values.empty()) response = std::move(answer.values.front());
  response.isOk = true;
  response.errorStatus = answer.errorStatus;
  if (answer.errorStatus != 0) {
    // The value of an answer with an error-status means nothing.
    response.asnTag = 0;
    response.text.clear();
    response.bytes.clear();
    response.isEndOfView = false;
  }
  return response;
}

namespace {
thread_local SnmpStopScope* innermostStopScope = nullptr;
}  // namespace

SnmpStopScope::SnmpStopScope(std::function<bool()> isStopped)
    : isStopped_(std::move(isStopped)), outer_(innermostStopScope) {
  innermostStopScope = this;
}

SnmpStopScope::~SnmpStopScope() { innermostStopScope = outer_; }

bool SnmpStopScope::isThreadStopped() {
  for (const SnmpStopScope* scope = innermostStopScope; scope != nullptr; scope = scope->outer_) {
    if (scope->isStopped_()) return true;
  }
  return false;
}

SnmpAnswer SnmpSession::send(SnmpRequestKind kind, const std::vector<std::string>& oids,
                             int maxRepetitions) {
  SnmpAnswer result;
  if (SnmpStopScope::isThreadStopped()) {
    result.errorCode = kSnmpTimeoutError;
    result.errorText = "request to " + host_ + " not sent: stopped";
    return result;
  }
  if (session_ == nullptr) {
    result.errorCode = SNMPERR_GENERR;
    result.errorText = openError_;
    return result;
  }
  std::vector<std::vector<oid>> names(oids.size());
  for (std::size_t i = 0; i < oids.size(); ++i) {
    if (!parseNumericOid(oids[i], names[i])) {
      result.errorCode = SNMPERR_BAD_NAME;
      result.errorText = "not a numeric OID: " + oids[i];
      return result;
    }
  }
  const int pduType = kind == SnmpRequestKind::Get       ? SNMP_MSG_GET
                      : kind == SnmpRequestKind::GetNext ? SNMP_MSG_GETNEXT
                                                         : SNMP_MSG_GETBULK;
  netsnmp_pdu* answer = nullptr;
  int status = STAT_ERROR;
  {
    snmp::NetSnmpLock lock = snmp::NetSnmpLibrary::instance().lock();
    netsnmp_pdu* pdu = snmp_pdu_create(pduType);
    if (pduType == SNMP_MSG_GETBULK) {
      pdu->non_repeaters = 0;
      pdu->max_repetitions = std::max(1, maxRepetitions);
    }
    for (const auto& name : names) snmp_add_null_var(pdu, name.data(), name.size());
    lock.unlock();
    status = exchange(session_, pdu, &answer, abandoned_);
  }
  ++requestCount_;
  std::unique_ptr<netsnmp_pdu, void (*)(netsnmp_pdu*)> answerOwner(answer, snmp_free_pdu);
  if (status == STAT_TIMEOUT) {
    result.errorCode = kSnmpTimeoutError;
    result.errorText = "request to " + host_ +
                       (SnmpStopScope::isThreadStopped() ? " not answered: stopped" : " timed out");
    return result;
  }
  if (status != STAT_SUCCESS || answer == nullptr) {
    int libError = 0;
    int systemError = 0;
    char* text = nullptr;
    {
      snmp::NetSnmpLock lock = snmp::NetSnmpLibrary::instance().lock();
      snmp_sess_error(session_, &systemError, &libError, &text);
    }
    result.errorCode = libError != 0 ? libError : SNMPERR_GENERR;
    result.errorText = std::string("request to ") + host_ + ": " + (text ? text : "failed");
    std::free(text);
    return result;
  }
  result.isOk = true;
  result.errorStatus = static_cast<std::int32_t>(answer->errstat);
  result.errorIndex = static_cast<std::int32_t>(answer->errindex);
  for (const netsnmp_variable_list* var = answer->variables; var != nullptr;
       var = var->next_variable) {
    SnmpResponse value;
    value.isOk = true;
    value.errorStatus = result.errorStatus;
    value.oid = oidToText(var->name, var->name_length);
    renderValue(var, value);
    result.values.push_back(std::move(value));
  }
  return result;
}

std::vector<SnmpResponse> SnmpSession::getMany(const std::vector<std::string>& oids,
                                               std::size_t perRequest) {
  std::vector<SnmpResponse> result(oids.size());
  auto isTimeout = [](const SnmpResponse& r) {
    return !r.isOk && r.errorCode == kSnmpTimeoutError;
  };
  std::size_t chunk = std::max<std::size_t>(1, perRequest);
  std::size_t i = 0;
  bool isSilent = false;
  while (i < oids.size() && !isSilent) {
    const std::size_t count = std::min(chunk, oids.size() - i);
    SnmpAnswer answer;
    if (count > 1) {
      answer =
          send(SnmpRequestKind::Get,
               std::vector<std::string>(oids.begin() + static_cast<std::ptrdiff_t>(i),
                                        oids.begin() + static_cast<std::ptrdiff_t>(i + count)));
      if (answer.isOk && answer.errorStatus == kSnmpTooBig) {
        chunk = std::max<std::size_t>(1, count / 2);
        continue;
      }
    }
    if (count == 1 || (answer.isOk && (answer.errorStatus != 0 || answer.values.size() != count))) {
      // One bad variable fails a whole request (noSuchName in version 1, genErr): these values
      // are asked one by one, so each gets the answer it would get alone.
      for (std::size_t j = i; j < i + count && !isSilent; ++j) {
        result[j] = get(oids[j]);
        isSilent = isTimeout(result[j]);
      }
    } else if (!answer.isOk) {
      for (std::size_t j = i; j < i + count; ++j) {
        result[j].errorCode = answer.errorCode;
        result[j].errorText = answer.errorText;
      }
      isSilent = answer.errorCode == kSnmpTimeoutError;
    } else {
      for (std::size_t j = 0; j < count; ++j) result[i + j] = std::move(answer.values[j]);
    }
    i += count;
  }
  // A host that did not answer in time is not asked again in this call: the values not yet
  // asked fail with the same time-out instead of waiting out one each.
  for (SnmpResponse& r : result) {
    if (isSilent && !r.isOk && r.errorCode == 0) {
      r.errorCode = kSnmpTimeoutError;
      r.errorText = "request to " + host_ + " timed out";
    }
  }
  return result;
}

}  // namespace brellix::system::performance
