#pragma once

#include <cstdint>
#include <string>

// The value a performance collector produces: nothing, an unsigned 32-bit or 64-bit integer, or
// a double, with the arithmetic the counters and alerts need. Plain value.
namespace brellix::system::performance {

class PerformanceDataType {
 public:
  virtual ~PerformanceDataType() = default;
};

class PerformanceDataUnion : public PerformanceDataType {
 public:
  static constexpr std::int16_t kNone = 0;
  static constexpr std::int16_t kUInt32 = 1;
  static constexpr std::int16_t kDouble = 2;
  static constexpr std::int16_t kUInt64 = 3;

  std::int16_t tag() const { return tag_; }
  bool hasValue() const { return tag_ != kNone; }

  void setUInt32(std::uint32_t v);
  void setDouble(double x);
  void setUInt64(std::uint64_t v);
  // Tags 1 and 3 round (x + 0.5 truncated toward zero); tag 2 stores x; others change nothing.
  void setFromDouble(std::int16_t tag, double x);

  double asDouble() const;
  std::uint32_t asUInt32() const;
  std::uint64_t asUInt64() const;

  // a - b with wrap-around in the widest integer tag, or as doubles when either is a double.
  static PerformanceDataUnion difference(const PerformanceDataUnion& a,
                                         const PerformanceDataUnion& b);
  // a / n in a's tag; n = 0 gives 0.
  static PerformanceDataUnion quotient(const PerformanceDataUnion& a, std::uint64_t n);
  // In place; n = 0 clears the value and keeps the tag.
  void divideBy(std::int16_t n);
  static bool greaterOrEqual(const PerformanceDataUnion& a, const PerformanceDataUnion& b);

 private:
  std::int16_t tag_ = kNone;
  std::uint64_t bits_ = 0;  // the integer, or the double's bytes
};

struct ValueUnit {
  std::wstring unit;
  bool flag1 = false;
  bool flag2 = false;
};

// One result of a refresh.
struct InstanceValue {
  std::wstring instance;  // empty for a counter without instances
  PerformanceDataUnion value;
  std::wstring unit;
  bool flag1 = false;
  bool flag2 = false;

  bool hasValue() const { return value.hasValue(); }
  std::int16_t dataType() const { return value.tag(); }
  double asDouble() const { return value.asDouble(); }
  void divideBy(std::int16_t n) { value.divideBy(n); }
  void setFirstUnitFlag(bool on) { flag1 = on; }
  ValueUnit valueUnit() const { return {unit, flag1, flag2}; }
};

// Minimum, mean and maximum over the averaging window, and the weekly trend baseline.
struct InstanceAverage {
  double minimum = 0;
  double mean = 0;
  double maximum = 0;
  double trendBaseline = 0;
  bool hasTrend = false;
};

}  // namespace brellix::system::performance
