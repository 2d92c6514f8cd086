/*
 * Reads, writes, lists and deletes registry keys and values for callers that use narrow text,
 * fixed buffers and plain integer results, over a store that keeps text as UTF-16. Methods given a
 * subkey open it below root_ through Open with the rights they need, and many then hand the key to
 * an overload that works on an open handle. Data passes through narrowData on the way out and
 * wideData or the store's encoders on the way in. A failure is left in the object as a code, a
 * short text and a fuller reason, to be read before a later call clears it. Writers expect the key
 * to exist; CreateKey makes one.
 */
#include "foundation/registry.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/exceptions.h"
#include "foundation/string_helpers.h"
#include "foundation/string_utilities.h"
#include "platform/name_lookup.h"
#include "platform/registry/encoding.h"

namespace {

namespace store = platform::registry;
namespace access = brellix::registry_access;
using platform::win32::kInvalidData;
using platform::win32::kInvalidParameter;
using platform::win32::kMoreData;

// CountSubKeys stops here, so a result of 512 means at least that many subkeys.
constexpr std::uint32_t kMaxCountedSubkeys = 512;
// The name limits count bytes without the terminating NUL. A longer key name ends EnumSubKeys,
// while a value that exceeds its limits is left out and the value enumeration goes on.
constexpr std::size_t kMaxEnumeratedKeyName = 255;
constexpr std::size_t kMaxDwordValueName = 511;
constexpr std::size_t kMaxStringValueName = 1023;
constexpr std::size_t kMaxStringValueText = 4095;

bool isStringType(std::uint32_t type) {
  return type == store::kTypeSz || type == store::kTypeExpandSz || type == store::kTypeMultiSz;
}

// The data as the narrow registry calls hand it out: string types as UTF-8, NULs kept; other
// types as stored.
std::vector<std::uint8_t> narrowData(const store::Value& value) {
  if (!isStringType(value.type)) return value.data;
  // Size checks made on this result count converted bytes, not stored ones: "abc" with its NUL is
  // eight bytes in the store and four here.
  std::string text = store::utf16ToUtf8(store::bytesToUtf16(value.data));
  return {text.begin(), text.end()};
}

// Narrow text (NULs kept) to the store's UTF-16 bytes.
std::vector<std::uint8_t> wideData(std::string_view text) {
  return store::utf16ToBytes(store::utf8ToUtf16(text));
}

// A size of 0 must write nothing, because size - 1 would wrap round to a huge limit.
void copyText(char* buffer, std::size_t size, const std::string& text) {
  if (size > 0) brellix::copyBounded(text, buffer, size - 1);
}

// Changes the letters a to z and nothing else, whatever the locale, so the bytes of a multi-byte
// UTF-8 character pass through untouched.
std::string upperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The needed size goes into the message alone; no reader returns it to its caller as a number.
platform::Status tooLong(const char* name, std::size_t needed, std::size_t size) {
  return platform::Status::error(kMoreData, std::string("value \"") + name + "\" needs " +
                                                std::to_string(needed) + " bytes, the buffer has " +
                                                std::to_string(size));
}

platform::Status notANumber(const char* name, const store::Value& value) {
  return platform::Status::error(kInvalidData, std::string("value \"") + name + "\" of type " +
                                                   std::to_string(value.type) + " and " +
                                                   std::to_string(value.data.size()) +
                                                   " bytes is not a 32-bit number");
}

// The number of a value read by GetDwordValue: a REG_DWORD or a four-byte REG_BINARY.
platform::Result<std::uint32_t> numberOf(const char* name, const store::Value& value) {
  // Size is tested before type, so an eight-byte value of whatever type reports kMoreData, while a
  // two-byte binary value reports kInvalidData.
  if (value.data.size() > 4) return tooLong(name, value.data.size(), 4);
  // The type matters even at four bytes: a string of one character and its NUL also takes four
  // bytes in UTF-16, and it must not be read as a number.
  if ((value.type != store::kTypeDword && value.type != store::kTypeBinary) ||
      value.data.size() != 4) {
    return notANumber(name, value);
  }
  // The check for exactly four bytes above is what allows the result to be dereferenced without a
  // test.
  return *store::decodeDword(value.data);
}

}  // namespace

CRegistry::CRegistry() : CRegistry(brellix::RegistryRoot::LocalMachine) {}

CRegistry::CRegistry(brellix::RegistryRoot root) : root_(root) {
  // Must run before InitMachineNames, because it empties the name buffers which that call fills.
  ClearBuffers();
  InitMachineNames(machineName_, sizeof machineName_, fullyQualifiedMachineName_,
                   sizeof fullyQualifiedMachineName_);
  local_ = 1;
  // The platform is always 64-bit, so the probe of the 32-bit view's marker key that would also
  // set the flag is not needed.
  DetectPlatform();
}

CRegistry::~CRegistry() = default;

// Fills both names with a leading double backslash. The short name is the host name up to its
// first dot in capitals, so host "node7.lan" gives "\\NODE7". The full name comes from the
// resolver and keeps its letter case; without a usable one, the short name is repeated. Returns 1
// even when the host name cannot be read.
int CRegistry::InitMachineNames(char* name, std::uint32_t nameSize, char* fullyQualifiedName,
                                std::uint32_t fullyQualifiedSize) {
  // The buffer starts zeroed and gethostname is told one byte less than its size, so a name cut
  // short still ends in a NUL.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string shortName(host);
  shortName = shortName.substr(0, shortName.find('.'));
  copyText(name, nameSize, "\\\\" + upperAscii(shortName));

  // The resolver's name when it answers in time; the plain host name says nothing more.
  std::string fullName = host[0] != '\0' ? platform::ownCanonicalName() : std::string();
  if (fullName == host) fullName.clear();
  if (fullName.empty()) {
    // Copies from the caller's buffer, so the short name has to be written first.
    copyText(fullyQualifiedName, fullyQualifiedSize, name);
  } else {
    copyText(fullyQualifiedName, fullyQualifiedSize, "\\\\" + fullName);
  }
  return 1;
}

// With isNt4_ at 0, ReadMultiString hands out the bytes of narrowData without a further
// conversion.
void CRegistry::DetectPlatform() {
  isNt4_ = 0;
  // The system reports itself as a current 64-bit release.
  is64Bit_ = 1;
}

void CRegistry::ClearBuffers() {
  machineName_[0] = '\0';
  fullyQualifiedMachineName_[0] = '\0';
  configuredLocalName_[0] = '\0';
  ClearError();
}

void CRegistry::ClearError() {
  lastErrorText_[0] = '\0';
  lastErrorCode_ = 0;
  lastErrorReason_.clear();
  std::memset(workBuffer_, 0, sizeof workBuffer_);
}

// The fixed buffer may cut the text short; lastErrorReason_ keeps all of it.
void CRegistry::SetErrorText(std::uint32_t code, const std::string& text) {
  lastErrorCode_ = code;
  copyText(lastErrorText_, sizeof lastErrorText_, text);
  lastErrorReason_ = text;
}

// Leaves two levels of detail: lastErrorText_ gets the general text for the code, and
// lastErrorReason_ gets the status's own message when there is one. The order matters, since
// SetErrorText overwrites the reason as well.
void CRegistry::SetError(const platform::Status& status) {
  SetErrorText(status.code(), brellix::errorCodeToString(status.code()));
  if (!status.message().empty()) lastErrorReason_ = status.message();
}

// A null subkey opens the root itself. The failure is recorded here, so callers can simply return
// 0 when the result is empty.
platform::Result<brellix::RegistryHandle> CRegistry::Open(const char* subkey,
                                                          std::uint32_t accessMask) {
  auto key =
      brellix::registryStore()->openKey(root_, subkey ? subkey : "", access::fromMask(accessMask));
  if (!key) SetError(key.status());
  return key;
}

// --- readers -------------------------------------------------------------------------------

int CRegistry::GetBoolValue(const char* subkey, const char* name, int& out,
                            std::uint32_t extraAccess) {
  ClearError();
  auto key = Open(subkey, access::kRead | extraAccess);
  return key ? GetBoolValue(*key, name, out) : 0;
}

// A failed read leaves out as it was, so a caller can put its default there beforehand.
int CRegistry::GetBoolValue(const brellix::RegistryHandle& key, const char* name, int& out) {
  ClearError();
  auto value = key.getValue(name);
  if (!value) {
    SetError(value.status());
    return 0;
  }
  std::vector<std::uint8_t> data = narrowData(*value);
  if (data.size() > 4) {
    SetError(tooLong(name, data.size(), 4));
    return 0;
  }
  // Exactly 1 counts as true; a stored 2 gives 0.
  out = store::decodeDword(data) == 1u ? 1 : 0;
  return 1;
}

int CRegistry::GetDwordValue(const char* subkey, const char* name, std::uint32_t& out) {
  ClearError();
  auto key = Open(subkey, access::kRead);
  return key ? GetDwordValue(*key, name, out) : 0;
}

// Accepts what numberOf accepts, a REG_DWORD or four bytes of REG_BINARY, and leaves out unchanged
// on failure.
int CRegistry::GetDwordValue(const brellix::RegistryHandle& key, const char* name,
                             std::uint32_t& out) {
  ClearError();
  auto value = key.getValue(name);
  if (!value) {
    SetError(value.status());
    return 0;
  }
  auto number = numberOf(name, *value);
  if (!number) {
    SetError(number.status());
    return 0;
  }
  out = *number;
  return 1;
}

int CRegistry::GetWordValue(const brellix::RegistryHandle& key, const char* name,
                            std::uint16_t& out) {
  std::uint32_t value = 0;
  int ok = GetDwordValue(key, name, value);
  // Keeps the low 16 bits without reporting a loss: 0x12345 comes back as 0x2345. Unlike
  // GetDwordValue, a failure sets out to 0.
  out = ok ? static_cast<std::uint16_t>(value & 0xFFFF) : 0;
  return ok;
}

int CRegistry::GetStringValue(const char* subkey, const char* name, char* buffer,
                              std::uint32_t bufferSize, std::uint32_t extraAccess) {
  ClearError();
  // Emptied before the key is opened, so a caller that ignores the result finds an empty string
  // instead of old contents. A buffer of size 0 is not touched.
  if (bufferSize >= 1) buffer[0] = '\0';
  auto key = Open(subkey, access::kRead | extraAccess);
  return key ? GetStringValue(*key, name, buffer, bufferSize) : 0;
}

int CRegistry::GetStringValue(const brellix::RegistryHandle& key, const char* name, char* buffer,
                              std::uint32_t bufferSize) {
  ClearError();
  if (bufferSize >= 1) buffer[0] = '\0';
  auto value = key.getValue(name);
  if (!value) {
    SetError(value.status());
    return 0;
  }
  std::vector<std::uint8_t> data = narrowData(*value);
  // The text must fit with a terminating NUL, whether or not the stored data has one.
  const bool terminated = !data.empty() && data.back() == 0;
  // Three stored characters without a NUL need 4 bytes, and the same three with one also need 4.
  // Empty data needs 1, for the terminator.
  const std::size_t needed = data.size() + (terminated ? 0 : 1);
  if (needed > bufferSize) {
    SetError(tooLong(name, needed, bufferSize));
    return 0;
  }
  std::memcpy(buffer, data.data(), data.size());
  // Writes the missing terminator, or rewrites the one just copied; needed is at least 1, so the
  // index cannot go below 0.
  buffer[needed - 1] = '\0';
  return 1;
}

// Takes text of whatever length but ends it at the first NUL, so a multi-string yields its first
// string. On failure out keeps its old contents.
int CRegistry::GetStringValue(const brellix::RegistryHandle& key, const char* name,
                              std::string& out) {
  auto value = key.getValue(name);
  if (!value) {
    SetError(value.status());
    return 0;
  }
  std::vector<std::uint8_t> data = narrowData(*value);
  auto end = std::find(data.begin(), data.end(), 0);
  out.assign(data.begin(), end);
  return 1;
}

// Returns the number of bytes copied. An empty value also gives 0, and then the last error code is
// still 0, which tells it from a failure.
std::uint32_t CRegistry::GetBinaryValue(const brellix::RegistryHandle& key, const char* name,
                                        std::uint8_t* buffer, std::uint32_t bufferSize) {
  ClearError();
  auto value = key.getValue(name);
  if (!value) {
    SetError(value.status());
    return 0;
  }
  if (value->type != store::kTypeBinary) {
    SetError(platform::Status::error(kInvalidData, "not a binary value"));
    return 0;
  }
  if (value->data.size() > bufferSize) {
    SetError(tooLong(name, value->data.size(), bufferSize));
    return 0;
  }
  std::copy(value->data.begin(), value->data.end(), buffer);
  return static_cast<std::uint32_t>(value->data.size());
}

// On entry size is the capacity of buffer, and on return the number of bytes copied. It becomes 0
// on failure, so set it again before a retry. An empty value returns 0 as well.
int CRegistry::GetBinaryValue(const char* subkey, const char* name, std::uint8_t* buffer,
                              std::uint32_t& size) {
  ClearError();
  auto key = Open(subkey, access::kQueryValue);
  size = key ? GetBinaryValue(*key, name, buffer, size) : 0;
  return size != 0 ? 1 : 0;
}

int CRegistry::GetMultiStringValue(const char* subkey, const char* name, char* buffer,
                                   std::uint32_t& size) {
  ClearError();
  auto key = Open(subkey, access::kQueryValue);
  std::uint32_t written = 0;
  int ok = key ? ReadMultiString(*key, name, buffer, size, written) : 0;
  // Changed on success alone; after a failure size still holds the capacity, unlike in
  // GetBinaryValue.
  if (ok) size = written;
  return ok;
}

int CRegistry::GetMultiStringValue(const brellix::RegistryHandle& key, const char* name,
                                   char* buffer, std::uint32_t bufferSize) {
  ClearError();
  std::uint32_t written = 0;
  return ReadMultiString(key, name, buffer, bufferSize, written);
}

// Copies the strings with the NULs between them and adds no terminator of its own. The type and
// size are checked first, so a failure leaves buffer and written untouched. Both callers clear the
// error before they come here.
int CRegistry::ReadMultiString(const brellix::RegistryHandle& key, const char* name, char* buffer,
                               std::uint32_t bufferSize, std::uint32_t& written) {
  auto value = key.getValue(name);
  if (!value) {
    SetError(value.status());
    return 0;
  }
  if (value->type != store::kTypeMultiSz) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "Retrieved value is not of REG_MULTI_SZ type but instead of type %u.",
                  value->type);
    // Puts the sentence in both the short text and the reason, where SetError would give the short
    // text the general wording for the code.
    SetErrorText(kInvalidData, text);
    return 0;
  }
  std::vector<std::uint8_t> data = narrowData(*value);
  if (data.size() > bufferSize) {
    SetError(tooLong(name, data.size(), bufferSize));
    return 0;
  }
  std::copy(data.begin(), data.end(), buffer);
  written = static_cast<std::uint32_t>(data.size());
  if (isNt4_) ConvertWideToAnsi(buffer, bufferSize, written);
  return 1;
}

// A 0 means that the key could not be opened for querying, which is not necessarily that it is
// missing; the last error tells which.
int CRegistry::KeyExists(const char* subkey) {
  ClearError();
  return Open(subkey, access::kQueryValue) ? 1 : 0;
}

std::uint32_t CRegistry::CountSubKeys(const char* subkey) {
  ClearError();
  auto key = Open(subkey, access::kEnumerateSubKeys);
  if (!key) return 0;
  std::uint32_t count = 0;
  while (count < kMaxCountedSubkeys) {
    auto name = key->subkeyAt(count);
    if (!name) {
      // The status that ends the list is recorded even when it just means that no subkey is left.
      // Callers should therefore go by the count, not by the last error.
      SetError(name.status());
      break;
    }
    ++count;
  }
  return count;
}

// --- writers -------------------------------------------------------------------------------

int CRegistry::SetBoolValue(const char* subkey, const char* name, int value) {
  // Mirrors GetBoolValue: 1 is stored as 1, and other values, such as 2 or -1, as 0.
  return SetDwordValue(subkey, name, value == 1 ? 1u : 0u);
}

int CRegistry::SetDwordValue(const char* subkey, const char* name, std::uint32_t value) {
  ClearError();
  auto key = Open(subkey, access::kSetValue);
  return key ? SetDwordValue(*key, name, value) : 0;
}

int CRegistry::SetDwordValue(const brellix::RegistryHandle& key, const char* name,
                             std::uint32_t value) {
  ClearError();
  platform::Status s = key.setValue(name, store::kTypeDword, store::encodeDword(value));
  if (!s) SetError(s);
  return s ? 1 : 0;
}

// A null text is stored as an empty string. The type is stored as given and does not change how
// the text is encoded.
int CRegistry::SetStringValue(const char* subkey, const char* name, const char* text,
                              std::uint32_t type) {
  ClearError();
  auto key = Open(subkey, access::kSetValue);
  if (!key) return 0;
  platform::Status s = key->setValue(name, type, store::encodeString(text ? text : ""));
  if (!s) SetError(s);
  return s ? 1 : 0;
}

int CRegistry::SetStringValue(const char* subkey, const char* name, const char* text) {
  return SetStringValue(subkey, name, text, store::kTypeSz);
}

int CRegistry::SetStringValue(const brellix::RegistryHandle& key, const char* name,
                              const char* text) {
  ClearError();
  platform::Status s = key.setValue(name, store::kTypeSz, store::encodeString(text ? text : ""));
  if (!s) SetError(s);
  return s ? 1 : 0;
}

// The caller supplies the NUL after each string and the closing one, all counted in byteCount,
// since nothing is added here. The strings "a" and "b" are passed as 5 bytes and stored as 10.
int CRegistry::SetMultiStringValue(const char* subkey, const char* name, const char* data,
                                   std::uint32_t byteCount) {
  ClearError();
  auto key = Open(subkey, access::kSetValue);
  if (!key) return 0;
  platform::Status s =
      key->setValue(name, store::kTypeMultiSz, wideData(std::string_view(data, byteCount)));
  if (!s) SetError(s);
  return s ? 1 : 0;
}

int CRegistry::SetBinaryValue(const char* subkey, const char* name, const std::uint8_t* data,
                              std::uint32_t byteCount) {
  ClearError();
  auto key = Open(subkey, access::kSetValue);
  return key ? SetBinaryValue(*key, name, data, byteCount) : 0;
}

int CRegistry::SetBinaryValue(const brellix::RegistryHandle& key, const char* name,
                              const std::uint8_t* data, std::uint32_t byteCount) {
  ClearError();
  platform::Status s =
      key.setValue(name, store::kTypeBinary, std::span<const std::uint8_t>(data, byteCount));
  if (!s) SetError(s);
  return s ? 1 : 0;
}

int CRegistry::CreateKey(const char* subkey) {
  ClearError();
  // Asks the store directly instead of through Open, because a missing key is an expected case
  // here and must not leave an error behind when the creation then succeeds.
  if (brellix::registryStore()->openKey(root_, subkey ? subkey : "", store::Access::Read)) {
    return 1;
  }
  auto created =
      brellix::registryStore()->createKey(root_, subkey ? subkey : "", store::Access::Read);
  if (!created) SetError(created.status());
  return created ? 1 : 0;
}

int CRegistry::DeleteValue(const char* subkey, const char* name) {
  ClearError();
  // A value of a key that does not exist is gone already. Looking first writes nothing, where an
  // open for writing makes a machine store that does not exist yet.
  if (!Open(subkey, access::kQueryValue)) return 0;
  auto key = Open(subkey, access::kQueryValue | access::kSetValue);
  if (!key) return 0;
  platform::Status s = key->deleteValue(name);
  if (!s) SetError(s);
  return s ? 1 : 0;
}

int CRegistry::DeleteKeyTree(const char* subkey) {
  ClearError();
  std::string path = subkey ? subkey : "";
  // Catches a null or empty subkey as well as one made up of nothing but backslashes.
  if (path.find_first_not_of('\\') == std::string::npos) {
    // That would be the root itself.
    SetError(platform::Status::error(kInvalidParameter, "no key to delete"));
    return 0;
  }
  if (!Open(subkey, access::kQueryValue)) return 0;  // as for DeleteValue
  auto key = Open(subkey, access::kEnumerateSubKeys | access::kSetValue | access::kQueryValue);
  if (!key) return 0;
  // The deletion goes through a separate write handle on the root of the key's hive; the handle
  // opened above supplies the hive and the path within it.
  auto root = key->hive()->rootKey(store::Access::Write);
  platform::Status s = root ? root->deleteTree(key->path()) : root.status();
  if (!s) SetError(s);
  return s ? 1 : 0;
}

// --- enumerations --------------------------------------------------------------------------

std::vector<std::string> CRegistry::EnumSubKeys(const char* subkey, std::uint32_t maxCount,
                                                std::uint32_t extraAccess) {
  std::vector<std::string> names;
  ClearError();
  auto key = Open(subkey, access::kEnumerateSubKeys | extraAccess);
  if (!key) return names;
  // Stops at maxCount with the error clear. If the list ends sooner, the status that ended it
  // stays as the last error, so a complete listing can leave one too.
  for (std::uint32_t i = 0; names.size() < maxCount; ++i) {
    auto name = key->subkeyAt(i);
    if (!name) {
      SetError(name.status());
      break;
    }
    if (name->size() > kMaxEnumeratedKeyName) {
      // Counts the NUL on both sides: a name of 300 bytes is reported as needing 301 where the
      // buffer has 256. The names gathered so far are still returned.
      SetError(tooLong(name->c_str(), name->size() + 1, kMaxEnumeratedKeyName + 1));
      break;
    }
    names.push_back(std::move(*name));
  }
  return names;
}

namespace {

// Visits the values at indices 0 to `highestIndex` of `subkey` whose names match `pattern` (all
// when it is empty), in enumeration order. The value enumerations leave the error text alone.
template <typename Visit>
void forEachMatchingValue(brellix::RegistryRoot root, const char* subkey,
                          std::uint32_t highestIndex, const std::string& pattern, Visit visit) {
  // Opened without CRegistry's Open, as there is no object here to record an error in. A key that
  // cannot be opened therefore looks the same as one without matching values.
  auto key = brellix::registryStore()->openKey(root, subkey ? subkey : "", store::Access::Read);
  if (!key) return;
  const std::string lowered = brellix::toLowerCopy(pattern);
  // The bound is inclusive and counts the values looked at, not the matches: a highestIndex of 9
  // examines at most ten values, however few of them fit the pattern.
  for (std::uint32_t i = 0; i <= highestIndex; ++i) {
    auto value = key->valueAt(i);
    if (!value) break;
    if (!pattern.empty() && !brellix::wildcardMatch(value->name, lowered)) continue;
    visit(*value);
  }
}

}  // namespace

// Stricter than GetDwordValue: a four-byte REG_BINARY is left out here.
std::vector<std::pair<std::string, std::uint32_t>> CRegistry::EnumDwordValues(
    const char* subkey, std::uint32_t highestIndex, const std::string& pattern) {
  std::vector<std::pair<std::string, std::uint32_t>> found;
  forEachMatchingValue(root_, subkey, highestIndex, pattern, [&](const store::Value& value) {
    // Names and data that would not fit the enumeration buffers are stepped over.
    if (value.name.size() <= kMaxDwordValueName && value.type == store::kTypeDword &&
        value.data.size() == 4) {
      found.emplace_back(value.name, *store::decodeDword(value.data));
    }
  });
  return found;
}

std::vector<std::pair<std::string, std::string>> CRegistry::EnumStringValues(
    const char* subkey, std::uint32_t highestIndex, const std::string& pattern) {
  std::vector<std::pair<std::string, std::string>> found;
  forEachMatchingValue(root_, subkey, highestIndex, pattern, [&](const store::Value& value) {
    // Multi-strings are left out, though isStringType counts them as text.
    if (value.type != store::kTypeSz && value.type != store::kTypeExpandSz) return;
    std::vector<std::uint8_t> data = narrowData(value);
    std::string text(data.begin(), std::find(data.begin(), data.end(), 0));
    // The text is measured after it was cut at its first NUL. A pair that is too long is dropped
    // whole, never shortened.
    if (value.name.size() <= kMaxStringValueName && text.size() <= kMaxStringValueText) {
      found.emplace_back(value.name, std::move(text));
    }
  });
  return found;
}

void CRegistry::ConvertWideToAnsi(char* buffer, std::uint32_t bufferSize, std::uint32_t byteCount) {
  // The input is copied out first because the result goes over the same buffer. Two ASCII
  // characters held in four bytes end up as two bytes followed by two zeros, and a result longer
  // than the buffer is cut at bufferSize.
  std::vector<std::uint8_t> wide(buffer, buffer + std::min(byteCount, bufferSize));
  std::memset(buffer, 0, std::min(byteCount, bufferSize));
  std::string narrow = store::utf16ToUtf8(store::bytesToUtf16(wide));
  std::memcpy(buffer, narrow.data(), std::min<std::size_t>(narrow.size(), bufferSize));
}
