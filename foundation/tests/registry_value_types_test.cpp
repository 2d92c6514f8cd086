/*
 * Checks the registry value types from two sides: descriptors looked up by type number, which
 * convert between text and stored bytes, and typed values, which produce their own bytes. Table
 * rows run through shared expectations, with a trace that names the failing row. The last test
 * pins the order of the alternatives in the variant that carries read values. The tests share no
 * state.
 */
#include "foundation/registry_value_types.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "foundation/exceptions.h"

namespace brellix {
namespace {

TEST(RegistryValueTypes, FromTypeHandsOutOneDescriptorPerSupportedType) {
  struct Case {
    std::int32_t type;
    const char* name;
    std::uint32_t maxSize;
  };
  const std::vector<Case> cases = {{1, "REG_SZ", 4096},
                                   {2, "REG_EXPAND_SZ", 4096},
                                   {3, "REG_BINARY", 4096},
                                   {4, "REG_DWORD", 4},
                                   {7, "REG_MULTI_SZ", 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RegistryValueType& first = RegistryValueType::fromType(c.type);
    // Compares addresses, not contents: a lookup that built an equal but new descriptor for each
    // call would fail here.
    EXPECT_EQ(&first, &RegistryValueType::fromType(c.type));
    EXPECT_EQ(first.getName(), c.name);
    EXPECT_EQ(first.getType(), static_cast<std::uint32_t>(c.type));
    EXPECT_EQ(first.getMaxSize(), c.maxSize);
  }
  // These numbers must raise a different exception from the ones in the next loop, so callers can
  // tell an unsupported type from an invalid one.
  for (std::int32_t type : {0, 5, 6, 11}) {
    SCOPED_TRACE(type);
    EXPECT_THROW(RegistryValueType::fromType(type), exceptions::ExceptionUnsupportedOperation);
  }
  for (std::int32_t type : {8, 9, 10, 12, 0x12345, -1}) {
    SCOPED_TRACE(type);
    EXPECT_THROW(RegistryValueType::fromType(type), exceptions::ExceptionInvalidArgument);
  }
}

TEST(RegistryValueTypes, TypedValuesGiveTheRegistryByteForms) {
  struct Case {
    const char* what;
    std::shared_ptr<const RegistryDataT> value;
    std::uint32_t type;
    ByteVector bytes;
  };
  // Text is stored as UTF-16, low byte first, with a two-byte zero at the end. U+1D11E needs the
  // pair D834 DD1E, hence 34 D8 1E DD. A list ends each text with a zero and then adds one more,
  // so "a" and "b" take ten bytes and an empty list is just the last zero.
  const std::vector<Case> cases = {
      {"empty text", std::make_shared<RegSz>(L""), 1, {0, 0}},
      {"text", std::make_shared<RegSz>(L"abc"), 1, {'a', 0, 'b', 0, 'c', 0, 0, 0}},
      {"text beyond the BMP",
       std::make_shared<RegSz>(L"\U0001D11E"),
       1,
       {0x34, 0xD8, 0x1E, 0xDD, 0, 0}},
      {"Qt text", std::make_shared<RegSz>(QString("ä")), 1, {0xE4, 0, 0, 0}},
      {"expandable text kept unexpanded",
       std::make_shared<RegExpandSz>(L"%X%"),
       2,
       {'%', 0, 'X', 0, '%', 0, 0, 0}},
      {"bytes", std::make_shared<RegBinary>(ByteVector{1, 2, 255}), 3, {1, 2, 255}},
      {"number", std::make_shared<RegDword>(1), 4, {1, 0, 0, 0}},
      {"all bits", std::make_shared<RegDword>(0xFFFFFFFF), 4, {255, 255, 255, 255}},
      {"little-endian number", std::make_shared<RegLittleEndian>(0x01020304), 4, {4, 3, 2, 1}},
      {"empty list", std::make_shared<RegMultiSz>(), 7, {0, 0}},
      {"two texts",
       std::make_shared<RegMultiSz>(std::vector<std::wstring>{L"a", L"b"}),
       7,
       {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {"Qt list", std::make_shared<RegMultiSz>(QStringList{"a"}), 7, {'a', 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.value->getType(), c.type);
    EXPECT_EQ(c.value->toBytes(), c.bytes);
  }
}

TEST(RegistryValueTypes, DescriptorTextConversions) {
  const RegistryValueType& dword = RegistryValueType::fromType(4);
  EXPECT_EQ(dword.toText({255, 255, 255, 255}), "4294967295");
  // Negative input is accepted and wraps to 32 bits, but text output is unsigned, so "-1" would
  // read back as 4294967295.
  EXPECT_EQ(dword.toBytes("-1"), (ByteVector{255, 255, 255, 255}));
  // 514 is 2 * 256 + 2, so the two low bytes are both 2.
  EXPECT_EQ(dword.toBytes("514"), (ByteVector{2, 2, 0, 0}));
  // Unusable text gives an empty vector, not an exception: here a trailing letter, next a number
  // one above the 32-bit maximum.
  EXPECT_TRUE(dword.toBytes("12x").empty());
  EXPECT_TRUE(dword.toBytes("4294967296").empty());
  EXPECT_EQ(dword.toText({1, 2}), "");

  const RegistryValueType& sz = RegistryValueType::fromType(1);
  // Conversion ends at the first zero character, so the "c" behind it is dropped.
  EXPECT_EQ(sz.toText({'a', 0, 'b', 0, 0, 0, 'c', 0}), "ab");
  EXPECT_EQ(sz.toText({'a', 0, 'b', 0}), "ab") << "no zero: stops at the end of the bytes";
  // The odd last byte is half a character and is ignored.
  EXPECT_EQ(sz.toText({'a', 0, 'b'}), "a");
  EXPECT_EQ(sz.toBytes("ab"), (ByteVector{'a', 0, 'b', 0, 0, 0}));

  const RegistryValueType& binary = RegistryValueType::fromType(3);
  // Binary values have no text form in either direction; both conversions come back empty.
  EXPECT_TRUE(binary.toBytes("abc").empty());
  EXPECT_EQ(binary.toText({1, 2}), "");
}

TEST(RegistryValueTypes, ReadValuesSitAtTheirVariantIndex) {
  DataValue text = StringData("x");
  DataValue bytes = BinaryData({1});
  DataValue number = LongData(-1);
  EXPECT_EQ(text.which(), 0);
  EXPECT_EQ(bytes.which(), 1);
  EXPECT_EQ(number.which(), 2);
  EXPECT_EQ(boost::get<LongData>(number).getUnsignedValue(), 0xFFFFFFFFu);
  EXPECT_THROW(boost::get<LongData>(text), boost::bad_get);
  EXPECT_TRUE(boost::get<StringData>(text).getItems().empty());
  RegistryDataVariant read;
  // A default-constructed variant holds its first alternative, so an unfilled result looks like an
  // empty RegSz.
  EXPECT_EQ(read.which(), 0);
  EXPECT_TRUE(boost::get<RegSz>(read).getText().empty());
}

}  // namespace
}  // namespace brellix
