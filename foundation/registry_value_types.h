#pragma once

#include <QString>
#include <QStringList>
#include <boost/variant.hpp>
#include <cstdint>
#include <string>
#include <vector>

// Registry value types and typed values of the registry node model (foundation/registry_key.h):
// - RegistryValueType and its subclasses: one shared descriptor per value type the model handles,
//   handed out by RegistryValueType::fromType;
// - RegistryDataT and its subclasses: a value with its type, which produces the bytes the store
//   keeps (strings as UTF-16LE with a terminating zero); writes take one of these;
// - DataT and its subclasses: what a read hands to the caller, held in the DataValue variant.
// Wide strings hold one Unicode code point per character. The classes hold no shared state apart
// from the descriptors, which are immutable; all are safe to use from any thread.
namespace brellix {

using ByteVector = std::vector<std::uint8_t>;

class RegistryValueType {
 public:
  virtual ~RegistryValueType() = default;
  virtual const std::string& getName() const = 0;
  virtual std::uint32_t getType() const = 0;
  // Bytes to reserve for a first read of a value of this type.
  virtual std::uint32_t getMaxSize() const = 0;
  // 8-bit (UTF-8) text to the type's byte form.
  virtual ByteVector toBytes(const std::string& text) const = 0;
  virtual std::string toText(const ByteVector& bytes) const = 0;

  // The shared descriptor of a type code: 1 REG_SZ, 2 REG_EXPAND_SZ, 3 REG_BINARY, 4 REG_DWORD,
  // 7 REG_MULTI_SZ; the same object on every call. The codes 0, 5, 6 and 11 throw
  // exceptions::ExceptionUnsupportedOperation, every other code
  // exceptions::ExceptionInvalidArgument.
  static const RegistryValueType& fromType(std::int32_t type);
};

// The string types: the registry byte form of an 8-bit text, and the UTF-16LE text of bytes up
// to the first zero character (or the end of the bytes).
class RegistryValueType_AbstractString : public RegistryValueType {
 public:
  std::uint32_t getType() const override { return 1; }
  std::uint32_t getMaxSize() const override { return 4096; }
  ByteVector toBytes(const std::string& text) const override;
  std::string toText(const ByteVector& bytes) const override;
};

class RegistryValueType_SZ : public RegistryValueType_AbstractString {
 public:
  const std::string& getName() const override;
};

class RegistryValueType_ExpandSZ : public RegistryValueType_AbstractString {
 public:
  const std::string& getName() const override;
  std::uint32_t getType() const override { return 2; }
};

class RegistryValueType_MultiSZ : public RegistryValueType_AbstractString {
 public:
  const std::string& getName() const override;
  std::uint32_t getType() const override { return 7; }
};

// Signed decimal text to four bytes (least significant first) and four bytes to unsigned decimal
// text. A text that is not a whole decimal number in the 32-bit range gives no bytes, as does
// toText for a length other than four.
class RegistryValueType_DWORD : public RegistryValueType {
 public:
  const std::string& getName() const override;
  std::uint32_t getType() const override { return 4; }
  std::uint32_t getMaxSize() const override { return 4; }
  ByteVector toBytes(const std::string& text) const override;
  std::string toText(const ByteVector& bytes) const override;
};

// No text conversions: toBytes gives no bytes and toText an empty text.
class RegistryValueType_Binary : public RegistryValueType {
 public:
  const std::string& getName() const override;
  std::uint32_t getType() const override { return 3; }
  std::uint32_t getMaxSize() const override { return 4096; }
  ByteVector toBytes(const std::string&) const override { return {}; }
  std::string toText(const ByteVector&) const override { return {}; }
};

// A value with its type, owned through a shared pointer to its concrete class (the destructor is
// not virtual and not public here, so the base cannot delete it).
class RegistryDataT {
 public:
  virtual std::uint32_t getType() const = 0;
  // The bytes the store keeps for the value.
  virtual ByteVector toBytes() const = 0;

 protected:
  RegistryDataT() = default;
  RegistryDataT(const RegistryDataT&) = default;
  RegistryDataT& operator=(const RegistryDataT&) = default;
  ~RegistryDataT() = default;
};

class RegSz : public RegistryDataT {
 public:
  explicit RegSz(std::wstring text = {}) : text_(std::move(text)) {}
  explicit RegSz(const QString& text) : text_(text.toStdWString()) {}
  std::uint32_t getType() const override { return 1; }
  ByteVector toBytes() const override;
  const std::wstring& getText() const { return text_; }

 private:
  std::wstring text_;
};

// The text as stored, not expanded.
class RegExpandSz : public RegistryDataT {
 public:
  explicit RegExpandSz(std::wstring text = {}) : text_(std::move(text)) {}
  explicit RegExpandSz(const QString& text) : text_(text.toStdWString()) {}
  std::uint32_t getType() const override { return 2; }
  ByteVector toBytes() const override;
  const std::wstring& getText() const { return text_; }

 private:
  std::wstring text_;
};

class RegBinary : public RegistryDataT {
 public:
  explicit RegBinary(ByteVector bytes = {}) : bytes_(std::move(bytes)) {}
  std::uint32_t getType() const override { return 3; }
  ByteVector toBytes() const override { return bytes_; }
  const ByteVector& getBytes() const { return bytes_; }

 private:
  ByteVector bytes_;
};

class RegDword : public RegistryDataT {
 public:
  explicit RegDword(std::uint32_t value = 0) : value_(value) {}
  std::uint32_t getType() const override { return 4; }
  ByteVector toBytes() const override;
  std::uint32_t getValue() const { return value_; }

 private:
  std::uint32_t value_;
};

class RegLittleEndian : public RegistryDataT {
 public:
  explicit RegLittleEndian(std::uint32_t value = 0) : value_(value) {}
  std::uint32_t getType() const override { return 4; }
  ByteVector toBytes() const override;
  std::uint32_t getValue() const { return value_; }

 private:
  std::uint32_t value_;
};

class RegMultiSz : public RegistryDataT {
 public:
  explicit RegMultiSz(std::vector<std::wstring> texts = {}) : texts_(std::move(texts)) {}
  explicit RegMultiSz(const QStringList& texts);
  std::uint32_t getType() const override { return 7; }
  // Each text and a zero character, then one more zero character.
  ByteVector toBytes() const override;
  const std::vector<std::wstring>& getTexts() const { return texts_; }

 private:
  std::vector<std::wstring> texts_;
};

// The value just read, before it is handed to the caller; starts out as an empty RegSz.
using RegistryDataVariant =
    boost::variant<RegSz, RegExpandSz, RegBinary, RegDword, RegLittleEndian, RegMultiSz>;

// What a read hands to the caller.
class DataT {
 public:
  // Unused by the programs: always an empty list.
  virtual std::vector<std::wstring> getItems() const { return {}; }

 protected:
  DataT() = default;
  DataT(const DataT&) = default;
  DataT& operator=(const DataT&) = default;
  ~DataT() = default;
};

class StringData : public DataT {
 public:
  explicit StringData(QString text = {}) : text_(std::move(text)) {}
  const QString& getText() const { return text_; }

 private:
  QString text_;
};

class BinaryData : public DataT {
 public:
  explicit BinaryData(ByteVector bytes = {}) : bytes_(std::move(bytes)) {}
  const ByteVector& getBytes() const { return bytes_; }

 private:
  ByteVector bytes_;
};

class LongData : public DataT {
 public:
  explicit LongData(std::int32_t value = 0) : value_(value) {}
  // The number as the programs compare it (signed), and its 32 bits.
  std::int32_t getValue() const { return value_; }
  std::uint32_t getUnsignedValue() const { return static_cast<std::uint32_t>(value_); }

 private:
  std::int32_t value_;
};

// Index 0 StringData, 1 BinaryData, 2 LongData; boost::get of another class throws
// boost::bad_get.
using DataValue = boost::variant<StringData, BinaryData, LongData>;

// The registry byte form of a text: each UTF-16 code unit low byte first, then two zero bytes.
ByteVector toRegistryString(const std::wstring& text);
// The text of UTF-16LE bytes up to the first zero character or the end of the bytes.
std::wstring fromRegistryString(const ByteVector& bytes);

}  // namespace brellix
