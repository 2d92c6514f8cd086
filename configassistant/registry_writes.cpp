/*
 * Writes registry values one by one and collects a line of text for each failure instead of
 * stopping. The single-value writers hand the store's result to one checking method, which reads
 * the last error at once, before another call can replace it. Callers make their writes first and
 * then read the collected list, which grows over the life of the object and is not cleared between
 * calls.
 */
#include "configassistant/registry_writes.h"

#include "foundation/registry_store.h"

namespace brellix::wizard {

void RegistryWrites::check(int result, const std::string& key, const char* name) {
  if (result != 0) return;
  // A null name means the key itself failed, so the line names the key alone; otherwise it reads
  // key, backslash, value name.
  const QString target = name == nullptr ? QString::fromStdString(key)
                                         : QString::fromStdString(key) + QLatin1Char('\\') + name;
  // The store's reason, not only the text of its code: "Access is denied." alone hides a list
  // of protected keys that was not found, or a file this user may not write.
  failures_ << QStringLiteral("Unable to write %1: %2 (code %3)")
                   .arg(target, QString::fromStdString(registry_.GetLastErrorReason()))
                   .arg(registry_.GetLastErrorCode());
}

bool RegistryWrites::createKey(const std::string& key) {
  const int created = registry_.CreateKey(key.c_str());
  check(created, key, nullptr);
  return created != 0;
}

void RegistryWrites::dword(const std::string& key, const char* name, std::uint32_t value) {
  check(registry_.SetDwordValue(key.c_str(), name, value), key, name);
}

void RegistryWrites::dwords(const std::string& key,
                            std::initializer_list<std::pair<const char*, std::uint32_t>> values) {
  auto opened = brellix::openRegistryKey(brellix::RegistryRoot::LocalMachine, key,
                                         brellix::registry_access::kSetValue);
  // Without the key no value can be written, so four values give one line here, not four.
  if (!opened) {
    failures_ << QStringLiteral("Unable to open %1: %2")
                     .arg(QString::fromStdString(key),
                          QString::fromStdString(opened.status().toString()));
    return;
  }
  for (const auto& [name, value] : values) {
    // Each value is checked on its own: if "order" fails, "target_0" is still tried.
    check(registry_.SetDwordValue(*opened, name, value), key, name);
  }
}

void RegistryWrites::text(const std::string& key, const char* name, const std::string& value) {
  check(registry_.SetStringValue(key.c_str(), name, value.c_str()), key, name);
}

void RegistryWrites::multiString(const std::string& key, const char* name,
                                 const std::string& data) {
  // The size goes along because a multi-string separates its entries with zero characters, where a
  // plain C string would end.
  check(registry_.SetMultiStringValue(key.c_str(), name, data.data(),
                                      static_cast<std::uint32_t>(data.size())),
        key, name);
}

void RegistryWrites::binary(const std::string& key, const char* name, const std::uint8_t* data,
                            std::uint32_t size) {
  check(registry_.SetBinaryValue(key.c_str(), name, data, size), key, name);
}

}  // namespace brellix::wizard
