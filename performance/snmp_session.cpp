#include "performance/snmp_session.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/string_helpers.h"
#include "platform/wipe.h"
#include "servicecore/net_snmp_library.h"

// Exported by libnetsnmp but not declared in its public headers.
extern "C" int snmpv3_engineID_probe(struct session_list* slp, netsnmp_session* in_session);

namespace brellix::system::performance {
namespace {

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
      r.bytes.assign(reinterpret_cast<const char*>(var->val.string), var->val_len);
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

}  // namespace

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

  if (isV3) settings.flags |= SNMP_FLAGS_DONT_PROBE;
  session_ = snmp_sess_open(&settings);
  if (session_ != nullptr && isV3) {
    // Discovery as a step of its own, so a failure can be retried and told apart from a
    // session that could not be opened at all; a session whose discovery failed still sends
    // its requests (and they fail visibly).
    netsnmp_session* opened = snmp_sess_session(session_);
    opened->flags &= ~SNMP_FLAGS_DONT_PROBE;
    auto* list = static_cast<struct session_list*>(session_);
    bool isDiscovered = snmpv3_engineID_probe(list, opened) != 0;
    if (!isDiscovered) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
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
}

SnmpResponse SnmpSession::get(const std::string& oid) { return request(SNMP_MSG_GET, oid); }
SnmpResponse SnmpSession::getNext(const std::string& oid) { return request(SNMP_MSG_GETNEXT, oid); }

SnmpResponse SnmpSession::request(int pduType, const std::string& oidText) {
  SnmpResponse response;
  if (session_ == nullptr) {
    response.errorCode = SNMPERR_GENERR;
    response.errorText = openError_;
    return response;
  }
  std::vector<oid> name;
  if (!parseNumericOid(oidText, name)) {
    response.errorCode = SNMPERR_BAD_NAME;
    response.errorText = "not a numeric OID: " + oidText;
    return response;
  }
  netsnmp_pdu* pdu = snmp_pdu_create(pduType);
  snmp_add_null_var(pdu, name.data(), name.size());
  netsnmp_pdu* answer = nullptr;
  int status = STAT_ERROR;
  {
    // Version 3 messages read and update the process-wide USM tables while they are built and
    // checked, so they hold the library lock. Versions 1 and 2c use only the session's own
    // state (besides net-snmp's statistics counters), and must not wait behind another host's
    // time-out: they run without it.
    snmp::NetSnmpLock lock(snmp::NetSnmpLibrary::instance().mutex(), std::defer_lock);
    if (version_ >= 3) lock.lock();
    status = snmp_sess_synch_response(session_, pdu, &answer);
  }
  std::unique_ptr<netsnmp_pdu, void (*)(netsnmp_pdu*)> answerOwner(answer, snmp_free_pdu);
  if (status == STAT_TIMEOUT) {
    response.errorCode = kSnmpTimeoutError;
    response.errorText = "request to " + host_ + " timed out";
    return response;
  }
  if (status != STAT_SUCCESS || answer == nullptr) {
    int libError = 0;
    int systemError = 0;
    char* text = nullptr;
    snmp_sess_error(session_, &systemError, &libError, &text);
    response.errorCode = libError != 0 ? libError : SNMPERR_GENERR;
    response.errorText = std::string("request to ") + host_ + ": " + (text ? text : "failed");
    std::free(text);
    return response;
  }
  response.isOk = true;
  response.errorStatus = static_cast<std::int32_t>(answer->errstat);
  if (answer->variables != nullptr) {
    response.oid = oidToText(answer->variables->name, answer->variables->name_length);
    if (response.errorStatus == 0) renderValue(answer->variables, response);
  }
  return response;
}

}  // namespace brellix::system::performance
