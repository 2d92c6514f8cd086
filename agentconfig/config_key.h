#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/registry/registry.h"

// One key of the agent configuration as the configuration reader sees it: opened for reading,
// its values fetched once and answered from memory, with the reading rules of the reader:
// numbers are up to 4 bytes of any type, a flag is set only for the number 1, a text read into a
// buffer of n bytes holds at most n-1 characters and a longer one counts as missing. A missing
// value leaves the caller's variable as it was unless a getter says otherwise.
class ConfigKey {
 public:
  ConfigKey() = default;  // not open: every read fails

  // Opens `path` below the root for reading; not open when that fails (`status` says why).
  static ConfigKey open(platform::registry::Root root, std::string_view path,
                        platform::Status* status = nullptr);

  bool isOpen() const { return state_ != nullptr; }
  const std::string& path() const { return path_; }

  bool hasValue(std::string_view name) const { return find(name) != nullptr; }
  // Up to 4 bytes of any type, as an unsigned number.
  bool getDword(std::string_view name, std::uint32_t& out) const;
  bool getInt(std::string_view name, std::int32_t& out) const;
  // 1 when the value is exactly the number 1, else 0; untouched when missing.
  bool getFlag(std::string_view name, std::int32_t& out) const;
  // The low 16 bits of the number; 0 when missing.
  bool getWord(std::string_view name, std::int16_t& out) const;
  // A text that fits a buffer of `bufferBytes` with its terminator; emptied when it does not.
  bool getText(std::string_view name, std::size_t bufferBytes, std::string& out) const;
  // A text of any length; untouched when missing.
  bool getString(std::string_view name, std::string& out) const;
  // The raw bytes of a REG_BINARY value of at most `maxBytes`; empty on failure.
  bool getBinary(std::string_view name, std::size_t maxBytes, std::vector<std::uint8_t>& out) const;
  // The raw bytes of a value of any type of at most `maxBytes`; empty on failure.
  bool getRaw(std::string_view name, std::size_t maxBytes, std::vector<std::uint8_t>& out) const;
  // The texts of a REG_MULTI_SZ value up to the first empty one.
  bool getMultiString(std::string_view name, std::vector<std::string>& out) const;

  // (name, text) of the REG_SZ and REG_EXPAND_SZ values among the first `highestIndex` + 1
  // values whose name matches the lower-case wildcard pattern (all when empty); texts longer
  // than 4,095 characters are skipped.
  std::vector<std::pair<std::string, std::string>> stringValues(std::string_view pattern,
                                                                int highestIndex) const;
  // (name, number) of the REG_DWORD values among the first `highestIndex` + 1 values.
  std::vector<std::pair<std::string, std::uint32_t>> dwordValues(int highestIndex) const;

  // Names of at most `maxCount` subkeys, in enumeration order.
  std::vector<std::string> subkeyNames(std::size_t maxCount) const;

 private:
  // The values as read; their bytes are cleared when the last copy goes, since stored
  // passwords pass through here too.
  struct State {
    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();
    std::vector<platform::registry::Value> values;
    std::unordered_map<std::string, std::size_t> byName;  // folded name -> index
    platform::registry::Key key;
  };
  const platform::registry::Value* find(std::string_view name) const;

  std::shared_ptr<const State> state_;
  std::string path_;
};

// The registry value type numbers the reader tests.
inline constexpr std::uint32_t kRegSz = platform::registry::kTypeSz;
inline constexpr std::uint32_t kRegExpandSz = platform::registry::kTypeExpandSz;
inline constexpr std::uint32_t kRegBinary = platform::registry::kTypeBinary;
inline constexpr std::uint32_t kRegDword = platform::registry::kTypeDword;
inline constexpr std::uint32_t kRegMultiSz = platform::registry::kTypeMultiSz;
