#pragma once

#include <cstdint>
#include <string>

namespace brellix::sql {

// What a query object asks its builder to write.
enum class QueryType : std::int16_t {
  Insert = 0,
  Update = 1,
  Select = 2,
  Statement = 3,  // the target is a complete statement written by our own code
  Delete = 4,
  RawSql = 5,  // setSqlText; no builder involved
  CreateTable = 6,
  AlterTable = 7,
  Grant = 8,
  AddForeignKeys = 9,
  CreateIndex = 10,
  DropIndex = 11,
  CreateDatabase = 12,
  CreateLogin = 13,
  CreateSequence = 14,
  CreateView = 15,
  SetRecoveryModel = 16,
};

// Which field of a QueryParameter holds its value, and how it is bound and fetched.
enum class ValueType : std::int16_t {
  Int32 = 0,
  Int32Ref = 1,
  UInt32 = 2,
  UInt32Ref = 3,
  TextRef = 4,
  Text = 5,
  TextResult = 6,
  WideText = 7,
  WideTextRef = 8,
  DateTime = 9,
  DateTimeRef = 10,
  Bool = 11,
  Double = 12,
  Int64 = 13,
};

// Bits of QueryParameter::flags.
enum ParameterFlag : std::uint16_t {
  Literal = 0x1,  // written into the SQL text
  Bind = 0x2,     // sent as a bound parameter; the text holds "?"
  Result = 0x4,   // a result column of a Select or Statement
  And = 0x8,
  Or = 0x10,
  Less = 0x20,
  LessOrEqual = 0x40,
  Greater = 0x80,
  GreaterOrEqual = 0x100,
  Like = 0x200,
  NotLike = 0x400,
  Unquoted = 0x800,  // a text literal written without quotes: only for texts our code built
};

inline constexpr std::uint16_t kConditionFlags = 0x7F8;  // And .. NotLike

struct SqlDateTime {
  std::int16_t year = 0;
  std::int16_t month = 0;  // 1-12
  std::int16_t day = 0;
  std::int16_t hour = 0;
  std::int16_t minute = 0;
  std::int16_t second = 0;

  friend bool operator==(const SqlDateTime&, const SqlDateTime&) = default;
};

// One value, result column or condition of a query. Texts are UTF-8; wide texts UTF-16.
// A *Ref field points at the caller's variable, which must outlive the query's close().
struct QueryParameter {
  // Flags without Literal or Bind get Bind.
  QueryParameter(std::string columnName, std::uint16_t parameterFlags);

  bool isCondition() const { return (flags & kConditionFlags) != 0; }

  std::uint16_t flags = 0;
  ValueType valueType = ValueType::Int32;
  std::uint16_t joiner = 0;  // conditions: 8 AND, 16 OR
  std::string name;
  std::string* textRef = nullptr;
  std::string text;
  std::u16string* wideTextRef = nullptr;
  std::u16string wideText;
  std::int32_t intValue = 0;
  std::int32_t* intRef = nullptr;
  std::int64_t int64Value = 0;
  std::uint32_t uintValue = 0;
  std::uint32_t* uintRef = nullptr;
  double doubleValue = 0;
  SqlDateTime* dateTimeRef = nullptr;
  SqlDateTime dateTime;
  bool boolValue = false;
  bool unquoted = false;
  // Sends SQL NULL instead of the value (bound or literal).
  bool isNull = false;
};

}  // namespace brellix::sql
