/*
 * Answers configuration reads from a snapshot of one registry key. open fetches the values once
 * and indexes them by folded name. The named getters look a value up through find, and most then
 * apply a type or size rule to its bytes, while the enumerations walk the values in stored order.
 * Copies of a ConfigKey share one State, whose destructor wipes the value bytes when the last copy
 * goes. Without a State the getters report failure and the enumerations return nothing, so callers
 * may read from a key that did not open.
 */
#include "agentconfig/config_key.h"

#include <algorithm>
#include <cstring>

#include "foundation/registry_store.h"
#include "foundation/string_helpers.h"
#include "platform/registry/encoding.h"
#include "platform/wipe.h"

namespace {

constexpr std::size_t kMaxEnumeratedText = 4095;

// Folds A to Z only, independent of the locale. Stored and requested names must go through this
// same function, or lookups would miss.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isStringType(std::uint32_t type) { return type == kRegSz || type == kRegExpandSz; }

// The bytes a narrow read of the value gives: strings as their 8-bit text with the terminator,
// other types as stored.
std::vector<std::uint8_t> narrowBytes(const platform::registry::Value& v) {
  // Text values are converted so that the size limits of the getters count 8-bit characters plus
  // one terminator: the text "12" becomes three bytes, '1', '2' and 0.
  if (!isStringType(v.type) && v.type != kRegMultiSz) return v.data;
  std::string text = platform::registry::decodeString(v.data);
  std::vector<std::uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

}  // namespace

ConfigKey::State::~State() {
  for (platform::registry::Value& v : values) {
    platform::wipeBytes(v.data.data(), v.data.size());
  }
}

ConfigKey ConfigKey::open(platform::registry::Root root, std::string_view path,
                          platform::Status* status) {
  ConfigKey result;
  auto key = brellix::openRegistryKey(root, path, brellix::registry_access::kRead);
  if (!key) {
    if (status != nullptr) *status = key.status();
    return result;
  }
  auto values = key->values();
  if (!values) {
    if (status != nullptr) *status = values.status();
    return result;
  }
  auto state = std::make_shared<State>();
  state->values = std::move(values.value());
  state->byName.reserve(state->values.size());
  for (std::size_t i = 0; i < state->values.size(); ++i) {
    // emplace keeps the first entry, so of two names that differ only in ASCII case the earlier
    // value answers lookups.
    state->byName.emplace(lowerAscii(state->values[i].name), i);
  }
  state->key = std::move(key.value());
  // The State is complete before it is handed over, as the key holds it as const from here on.
  result.state_ = std::move(state);
  result.path_ = std::string(path);
  if (status != nullptr) *status = platform::Status::ok();
  return result;
}

const platform::registry::Value* ConfigKey::find(std::string_view name) const {
  if (!state_) return nullptr;
  auto it = state_->byName.find(lowerAscii(name));
  return it == state_->byName.end() ? nullptr : &state_->values[it->second];
}

// Assembles the bytes with the lowest first: 0x10 0x27 gives 0x2710, which is 10000. Text is not
// parsed as a number: "12" is read as 0x31 0x32 0x00 and gives 12849. More than 4 bytes fail and
// leave `out` alone, while a value with no bytes gives 0.
bool ConfigKey::getDword(std::string_view name, std::uint32_t& out) const {
  const platform::registry::Value* v = find(name);
  if (v == nullptr) return false;
  std::vector<std::uint8_t> bytes = narrowBytes(*v);
  if (bytes.size() > 4) return false;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  out = value;
  return true;
}

bool ConfigKey::getInt(std::string_view name, std::int32_t& out) const {
  std::uint32_t value = 0;
  if (!getDword(name, value)) return false;
  out = static_cast<std::int32_t>(value);
  return true;
}

bool ConfigKey::getFlag(std::string_view name, std::int32_t& out) const {
  const platform::registry::Value* v = find(name);
  if (v == nullptr) return false;
  // Up to 4 bytes are read whatever the type; only the number 1 sets the flag.
  std::uint32_t value = 0;
  if (!getDword(name, value)) return false;
  // A text "1" does not set the flag, because its bytes read as 49.
  out = value == 1 ? 1 : 0;
  return true;
}

bool ConfigKey::getWord(std::string_view name, std::int16_t& out) const {
  std::uint32_t value = 0;
  const bool ok = getDword(name, value);
  // Higher bits are dropped: 70000 is returned as 4464.
  out = ok ? static_cast<std::int16_t>(value & 0xFFFF) : 0;
  return ok;
}

bool ConfigKey::getText(std::string_view name, std::size_t bufferBytes, std::string& out) const {
  out.clear();
  const platform::registry::Value* v = find(name);
  if (v == nullptr) return false;
  std::vector<std::uint8_t> bytes = narrowBytes(*v);
  // The terminator counts towards the limit, so a limit of 19 admits 18 characters. On this
  // failure `out` stays empty, unlike in getString.
  if (bytes.size() > bufferBytes) return false;
  // The text ends at the first zero byte, even when more bytes follow it.
  const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  out.assign(bytes.begin(), end);
  return true;
}

bool ConfigKey::getString(std::string_view name, std::string& out) const {
  const platform::registry::Value* v = find(name);
  if (v == nullptr) return false;
  std::vector<std::uint8_t> bytes = narrowBytes(*v);
  const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  out.assign(bytes.begin(), end);
  return true;
}

bool ConfigKey::getBinary(std::string_view name, std::size_t maxBytes,
                          std::vector<std::uint8_t>& out) const {
  out.clear();
  const platform::registry::Value* v = find(name);
  if (v == nullptr || v->type != kRegBinary || v->data.size() > maxBytes) return false;
  out = v->data;
  return true;
}

bool ConfigKey::getRaw(std::string_view name, std::size_t maxBytes,
                       std::vector<std::uint8_t>& out) const {
  out.clear();
  const platform::registry::Value* v = find(name);
  if (v == nullptr || v->data.size() > maxBytes) return false;
  out = v->data;
  return true;
}

bool ConfigKey::getMultiString(std::string_view name, std::vector<std::string>& out) const {
  out.clear();
  const platform::registry::Value* v = find(name);
  if (v == nullptr || v->type != kRegMultiSz) return false;
  out = platform::registry::decodeMultiString(v->data);
  return true;
}

std::vector<std::pair<std::string, std::string>> ConfigKey::stringValues(std::string_view pattern,
                                                                         int highestIndex) const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!state_) return out;
  const std::string lowerPattern = lowerAscii(pattern);
  // highestIndex is an inclusive position: 4 covers the first five values and -1 covers none. The
  // limit counts values of every type, so those skipped in the loop use up positions too.
  const std::size_t count =
      std::min(state_->values.size(), static_cast<std::size_t>(std::max(highestIndex + 1, 0)));
  for (std::size_t i = 0; i < count; ++i) {
    const platform::registry::Value& v = state_->values[i];
    if (!isStringType(v.type)) continue;
    if (!lowerPattern.empty() && !brellix::wildcardMatch(v.name, lowerPattern)) continue;
    std::string text = platform::registry::decodeString(v.data);
    if (text.size() > kMaxEnumeratedText) continue;
    out.emplace_back(v.name, std::move(text));
  }
  return out;
}

std::vector<std::pair<std::string, std::uint32_t>> ConfigKey::dwordValues(int highestIndex) const {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  if (!state_) return out;
  const std::size_t count =
      std::min(state_->values.size(), static_cast<std::size_t>(std::max(highestIndex + 1, 0)));
  for (std::size_t i = 0; i < count; ++i) {
    const platform::registry::Value& v = state_->values[i];
    if (v.type != kRegDword) continue;
    // A REG_DWORD whose bytes do not decode is left out rather than listed as 0.
    auto number = platform::registry::decodeDword(v.data);
    if (number) out.emplace_back(v.name, *number);
  }
  return out;
}

std::vector<std::string> ConfigKey::subkeyNames(std::size_t maxCount) const {
  std::vector<std::string> out;
  if (!state_) return out;
  // Subkey names come from the key held in the State, not from the values fetched by open. A
  // failed enumeration looks the same to the caller as a key without subkeys.
  auto names = state_->key.subkeyNames();
  if (!names) return out;
  for (std::string& n : names.value()) {
    if (out.size() >= maxCount) break;
    out.push_back(std::move(n));
  }
  return out;
}
