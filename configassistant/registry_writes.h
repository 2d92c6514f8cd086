#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "foundation/registry.h"

namespace brellix::wizard {

// The apply step's registry writes under HKEY_LOCAL_MACHINE, each one checked: a write that
// fails is noted with its key, value and the store's reason, and the writes that follow still
// run, so one run reports every value that is missing. GUI thread only.
class RegistryWrites {
 public:
  // Opens the key, creating it (and the keys above it) when missing.
  bool createKey(const std::string& key);
  bool keyExists(const std::string& key) { return registry_.KeyExists(key.c_str()) != 0; }
  void dword(const std::string& key, const char* name, std::uint32_t value);
  // The values in one key, opened once.
  void dwords(const std::string& key,
              std::initializer_list<std::pair<const char*, std::uint32_t>> values);
  void text(const std::string& key, const char* name, const std::string& value);
  void multiString(const std::string& key, const char* name, const std::string& data);
  void binary(const std::string& key, const char* name, const std::uint8_t* data,
              std::uint32_t size);
  // Notes a failure that is not a registry write (a read the writes depend on).
  void fail(const QString& text) { failures_ << text; }

  // One text per failed write, in order.
  const QStringList& failures() const { return failures_; }
  CRegistry& registry() { return registry_; }

 private:
  // Notes the registry's last error for `name` in `key`, when `result` is 0.
  void check(int result, const std::string& key, const char* name);

  CRegistry registry_;
  QStringList failures_;
};

}  // namespace brellix::wizard
