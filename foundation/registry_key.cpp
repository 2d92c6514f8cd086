/*
 * Presents registry keys as data nodes: names go to the store as UTF-8, and its failures come back
 * as exceptions carrying the Win32 code, while the two existence checks just answer false. Each
 * operation first asks the node's KeyHolder for a handle, for reading or for writing, and then
 * works on that handle. Values being read pass through a typed variant and a visitor that reduces
 * them to text, number or binary data. Default-constructed nodes share one cached holder for the
 * machine root, so a write through one of them also changes the handle the others use.
 */
#include "foundation/registry_key.h"

#include <mutex>

#include "foundation/exceptions.h"
#include "foundation/paths.h"
#include "platform/registry/encoding.h"

namespace brellix {
namespace {

namespace store = platform::registry;

// Enumeration buffer of the registry model: 255 characters with the terminating zero.
constexpr std::size_t kMaxEnumeratedNameLength = 254;

// Never returns, so callers may dereference their result right after the check that leads here.
[[noreturn]] void raise(const char* context, const platform::Status& status) {
  throw windows_specific::ExceptionWin32Wrapper(context, static_cast<std::int32_t>(status.code()));
}

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }
QString qstring(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}
QString qstring(const std::wstring& text) { return QString::fromStdWString(text); }

// One overlong name fails the whole listing. Length is measured in UTF-16 units, not in the UTF-8
// bytes held here: 200 two-byte letters are 400 bytes but 200 units and pass, while 255 units
// throw.
QStringList checkedNames(const std::vector<std::string>& names) {
  QStringList list;
  for (const std::string& name : names) {
    if (store::utf16Length(name) > kMaxEnumeratedNameLength) {
      throw windows_specific::ExceptionWin32Wrapper(
          static_cast<std::int32_t>(platform::win32::kMoreData));
    }
    list.append(qstring(name));
  }
  return list;
}

// The first four bytes as a number; shorter data is padded with zeros.
std::uint32_t firstFourBytes(const ByteVector& data) {
  std::uint32_t value = 0;
  // Lowest byte first: the data 01 02 gives 0x0201, which is 513, and empty data gives 0.
  for (std::size_t i = 0; i < 4 && i < data.size(); ++i) value |= std::uint32_t(data[i]) << (8 * i);
  return value;
}

// The texts of multi-string data, up to the first empty one.
std::vector<std::wstring> multiStringTexts(const ByteVector& data) {
  std::vector<std::wstring> texts;
  for (const std::string& text : store::decodeMultiString(data)) {
    texts.push_back(QString::fromStdString(text).toStdWString());
  }
  return texts;
}

// Types other than 1 to 4 all end in the multi-string branch, so the type has to be checked before
// calling, as getValue does.
RegistryDataVariant toTyped(std::uint32_t type, const ByteVector& data) {
  switch (type) {
    case 1:
      return RegSz(fromRegistryString(data));
    case 2:
      return RegExpandSz(fromRegistryString(data));
    case 3:
      return RegBinary(data);
    case 4:
      return RegDword(firstFourBytes(data));
    default:
      return RegMultiSz(multiStringTexts(data));
  }
}

class ToDataValue : public boost::static_visitor<DataValue> {
 public:
  DataValue operator()(const RegSz& v) const { return StringData(qstring(v.getText())); }
  // Variables are expanded on reading, so callers get the result and not the stored text; writing
  // it back would lose the variable references.
  DataValue operator()(const RegExpandSz& v) const {
    return StringData(qstring(paths::expandEnvironmentVariables(utf8(qstring(v.getText())))));
  }
  DataValue operator()(const RegBinary& v) const { return BinaryData(v.getBytes()); }
  // The number becomes signed: a stored 0xFFFFFFFF is returned as -1.
  DataValue operator()(const RegDword& v) const {
    return LongData(static_cast<std::int32_t>(v.getValue()));
  }
  DataValue operator()(const RegLittleEndian& v) const {
    return LongData(static_cast<std::int32_t>(v.getValue()));
  }
  // The texts "a" and "b" become the single text "a;b"; an empty list gives an empty text.
  DataValue operator()(const RegMultiSz& v) const {
    QStringList texts;
    for (const std::wstring& text : v.getTexts()) texts.append(qstring(text));
    return StringData(texts.join(";"));
  }
};

}  // namespace

// Holds either an open handle or the error that explains why there is none. Both accessors return
// a copy of the handle, so the mutex covers only the choice or replacement of the handle, not the
// store call made with it afterwards.
class RegistryKey::KeyHolder {
 public:
  KeyHolder(RegistryHandle key, platform::Status openError)
      : key_(std::move(key)), openError_(std::move(openError)) {}

  // The key as it is open now (for reading unless a write has reopened it).
  platform::Result<RegistryHandle> forReading() {
    std::scoped_lock lock(mutex_);
    if (!key_.isOpen()) return openError_;
    return key_;
  }

  // The key opened for writing; reopens it once and keeps it so.
  platform::Result<RegistryHandle> forWriting() {
    std::scoped_lock lock(mutex_);
    if (!key_.isOpen()) return openError_;
    if (key_.access() != store::Access::Write) {
      // The empty name reopens this same key. If that fails, key_ keeps its read handle, so reads
      // go on working and the next write tries again.
      auto writable = key_.openSubkey("", store::Access::Write);
      if (!writable) return writable.status();
      key_ = *writable;
    }
    return key_;
  }

 private:
  std::mutex mutex_;
  // Guarded by mutex_.
  RegistryHandle key_;
  // Meaningful only while key_ is not open; holders built around an open key get an ok status.
  platform::Status openError_;
};

// The holder is rebuilt only when registryStore() returns a different store. Nodes created earlier
// keep their old holder, and with it the handle into the previous store.
std::shared_ptr<RegistryKey::KeyHolder> RegistryKey::getHklmRoot() {
  static std::mutex mutex;
  static std::shared_ptr<platform::registry::Registry> store;
  static std::shared_ptr<KeyHolder> root;
  std::shared_ptr<platform::registry::Registry> current = registryStore();
  std::scoped_lock lock(mutex);
  if (!root || store != current) {
    store = current;
    // The local variable named store does not hide the namespace alias here, because a name before
    // :: is looked up only among namespaces and types.
    auto hive = current->hive(store::Root::LocalMachine);
    auto key = hive ? (*hive)->rootKey(store::Access::Read)
                    : platform::Result<RegistryHandle>(hive.status());
    // A failed opening is cached too, not thrown: constructing a RegistryKey still succeeds and
    // the error appears on first use.
    root = key ? std::make_shared<KeyHolder>(*key, platform::Status::ok())
               : std::make_shared<KeyHolder>(RegistryHandle(), key.status());
  }
  return root;
}

RegistryKey::RegistryKey() : key_(getHklmRoot()), path_("HKLM") {}

RegistryKey::RegistryKey(std::shared_ptr<KeyHolder> key, QString path)
    : key_(std::move(key)), path_(std::move(path)) {}

RegistryKey::~RegistryKey() = default;

// False means "could not be opened for reading", which covers a missing key as well as any other
// failure.
bool RegistryKey::hasNode(const QString& name) const {
  auto key = key_->forReading();
  return key && key->openSubkey(utf8(name), store::Access::Read);
}

bool RegistryKey::hasValue(const QString& name) const {
  auto key = key_->forReading();
  return key && key->getValue(utf8(name));
}

std::shared_ptr<DataNode> RegistryKey::getNode(const QString& name) const {
  auto key = key_->forReading();
  if (!key) raise("RegOpenKeyExW", key.status());
  auto child = key->openSubkey(utf8(name), store::Access::Read);
  if (!child) raise("RegOpenKeyExW", child.status());
  return childNode(*child, name);
}

std::shared_ptr<DataNode> RegistryKey::createNode(const QString& name) {
  // An existing key is reported as an illegal state, not as a Win32 error, and before the parent
  // is reopened for writing.
  if (hasNode(name)) {
    throw exceptions::ExceptionIllegalState("Key: " + utf8(name) + " already exists");
  }
  auto key = key_->forWriting();
  if (!key) raise("RegCreateKey", key.status());
  // The child is opened for writing at once, so later writes through the returned node need no
  // reopening.
  auto child = key->createSubkey(utf8(name), store::Access::Write);
  if (!child) raise("RegCreateKey", child.status());
  return childNode(*child, name);
}

// Each child gets its own holder, so reopening it for writing leaves the parent's handle alone. A
// child "Software" of the root has the path "HKLM\Software".
std::shared_ptr<DataNode> RegistryKey::childNode(const RegistryHandle& key,
                                                 const QString& name) const {
  return std::make_shared<RegistryKey>(std::make_shared<KeyHolder>(key, platform::Status::ok()),
                                       path_ + "\\" + name);
}

DataValue RegistryKey::getValue(const QString& name) const {
  auto key = key_->forReading();
  if (!key) raise("RegQueryValueEx", key.status());
  auto value = key->getValue(utf8(name));
  if (!value) raise("RegQueryValueEx", value.status());
  // Unsupported types are refused before the data is looked at.
  RegistryValueType::fromType(static_cast<std::int32_t>(value->type));
  RegistryDataVariant typed = toTyped(value->type, value->data);
  return boost::apply_visitor(ToDataValue(), typed);
}

QStringList RegistryKey::getNodeNames() const {
  auto key = key_->forReading();
  if (!key)
    throw windows_specific::ExceptionWin32Wrapper(static_cast<std::int32_t>(key.status().code()));
  auto names = key->subkeyNames();
  if (!names) {
    throw windows_specific::ExceptionWin32Wrapper(static_cast<std::int32_t>(names.status().code()));
  }
  return checkedNames(*names);
}

QStringList RegistryKey::getValueNames() const {
  auto key = key_->forReading();
  if (!key)
    throw windows_specific::ExceptionWin32Wrapper(static_cast<std::int32_t>(key.status().code()));
  auto values = key->values();
  if (!values) {
    throw windows_specific::ExceptionWin32Wrapper(
        static_cast<std::int32_t>(values.status().code()));
  }
  // Values are fetched complete with their data, but only the names are kept.
  std::vector<std::string> names;
  for (const store::Value& value : *values) names.push_back(value.name);
  return checkedNames(names);
}

QString RegistryKey::getName() const { return path_; }

void RegistryKey::deleteValue(const QString& name) {
  auto key = key_->forWriting();
  if (!key) raise("RegDeleteValue", key.status());
  if (platform::Status s = key->deleteValue(utf8(name)); !s) raise("RegDeleteValue", s);
}

// Write access is needed on this key, the parent, not on the child being deleted.
void RegistryKey::deleteNode(const QString& name) {
  auto key = key_->forWriting();
  if (!key) raise("RegDeleteKey", key.status());
  if (platform::Status s = key->deleteSubkey(utf8(name)); !s) raise("RegDeleteKey", s);
}

void RegistryKey::setValue(const QString& name, const std::shared_ptr<const RegistryDataT>& data) {
  store(name, data.get());
}

void RegistryKey::setValue(const QString& name,
                           const boost::shared_ptr<const RegistryDataT>& data) {
  store(name, data.get());
}

// Null is refused before forWriting, so a bad call does not reopen the key. Type and bytes both
// come from the data object, and the pointer is used only during the call.
void RegistryKey::store(const QString& name, const RegistryDataT* data) {
  if (data == nullptr) throw exceptions::ExceptionInvalidArgument("setValue without a value");
  auto key = key_->forWriting();
  if (!key) raise("RegSetValueEx", key.status());
  if (platform::Status s = key->setValue(utf8(name), data->getType(), data->toBytes()); !s) {
    raise("RegSetValueEx", s);
  }
}

}  // namespace brellix
