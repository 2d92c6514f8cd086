/*
 * Keeps a number as a tag plus 64 raw bits and converts, subtracts, divides and compares by
 * looking at the tag. The setters write tag and bits together, and the readers interpret the bits
 * by that tag, so a change to one without the other would misread the value. Integer results stay
 * integers as long as no double takes part, which keeps large counters exact.
 */
#include "performance/performance_data.h"

#include <bit>
#include <cmath>
#include <limits>

namespace brellix::system::performance {
namespace {

// x + 0.5 truncated toward zero as a signed 64-bit integer; out-of-range values saturate and
// NaN gives 0.
std::int64_t roundHalfUp(double x) {
  // Worked values: 2.5 gives 3.0 and so 3; -2.7 gives -2.2 and so -2, since the cut goes toward
  // zero.
  double y = x + 0.5;
  if (std::isnan(y)) return 0;
  // As a double this limit is 2^63, the first value that no longer fits. The bounds must be tested
  // before the cast, which is undefined for a value out of range.
  if (y >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (y <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(y);
}

}  // namespace

void PerformanceDataUnion::setUInt32(std::uint32_t v) {
  tag_ = kUInt32;
  bits_ = v;
}

void PerformanceDataUnion::setDouble(double x) {
  tag_ = kDouble;
  bits_ = std::bit_cast<std::uint64_t>(x);
}

void PerformanceDataUnion::setUInt64(std::uint64_t v) {
  tag_ = kUInt64;
  bits_ = v;
}

// The rounded number passes through a signed 64-bit integer, so tag 3 tops out at 2^63 - 1, and
// tag 1 keeps the low 32 bits.
void PerformanceDataUnion::setFromDouble(std::int16_t tag, double x) {
  if (tag == kUInt32) setUInt32(static_cast<std::uint32_t>(roundHalfUp(x)));
  if (tag == kUInt64) setUInt64(static_cast<std::uint64_t>(roundHalfUp(x)));
  if (tag == kDouble) setDouble(x);
}

double PerformanceDataUnion::asDouble() const {
  switch (tag_) {
    case kUInt32:
      return static_cast<double>(static_cast<std::uint32_t>(bits_));
    case kDouble:
      return std::bit_cast<double>(bits_);
    case kUInt64:
      return static_cast<double>(bits_);
    default:
      return 0;
  }
}

// A 64-bit value is cut to its low 32 bits, not saturated: 4294967297 reads as 1.
std::uint32_t PerformanceDataUnion::asUInt32() const {
  switch (tag_) {
    case kUInt32:
    case kUInt64:
      return static_cast<std::uint32_t>(bits_);
    case kDouble:
      return static_cast<std::uint32_t>(roundHalfUp(std::bit_cast<double>(bits_)));
    default:
      return 0;
  }
}

std::uint64_t PerformanceDataUnion::asUInt64() const {
  switch (tag_) {
    case kUInt32:
      return static_cast<std::uint32_t>(bits_);
    case kUInt64:
      return bits_;
    case kDouble:
      return static_cast<std::uint64_t>(roundHalfUp(std::bit_cast<double>(bits_)));
    default:
      return 0;
  }
}

// Unsigned wrap-around in 32 bits makes 5 - 4294967290 equal 11. An operand without a value counts
// as 0, and two of them give an unsigned 32-bit 0.
PerformanceDataUnion PerformanceDataUnion::difference(const PerformanceDataUnion& a,
                                                      const PerformanceDataUnion& b) {
  PerformanceDataUnion result;
  if (a.tag_ == kDouble || b.tag_ == kDouble) {
    result.setDouble(a.asDouble() - b.asDouble());
  } else if (a.tag_ == kUInt64 || b.tag_ == kUInt64) {
    result.setUInt64(a.asUInt64() - b.asUInt64());
  } else {
    result.setUInt32(a.asUInt32() - b.asUInt32());
  }
  return result;
}

PerformanceDataUnion PerformanceDataUnion::quotient(const PerformanceDataUnion& a,
                                                    std::uint64_t n) {
  PerformanceDataUnion result;
  result.tag_ = a.tag_;
  if (n == 0) {
    if (a.tag_ == kDouble) result.setDouble(0);
    return result;
  }
  // The division runs in 64 bits because n is 64 bits wide, so a large n is not shortened first.
  // Integers round down: 7 / 2 is 3.
  if (a.tag_ == kUInt32) result.setUInt32(static_cast<std::uint32_t>(a.asUInt32() / n));
  if (a.tag_ == kUInt64) result.setUInt64(a.asUInt64() / n);
  if (a.tag_ == kDouble) result.setDouble(a.asDouble() / static_cast<double>(n));
  return result;
}

void PerformanceDataUnion::divideBy(std::int16_t n) {
  if (n == 0) {
    // Zero bits also mean 0.0 when the tag is kDouble, so one assignment serves all tags.
    bits_ = 0;
    return;
  }
  if (tag_ == kDouble) setDouble(asDouble() / n);
  if (tag_ == kUInt32) {
    bits_ = static_cast<std::uint32_t>(bits_) / static_cast<std::uint32_t>(std::int32_t{n});
  }
  if (tag_ == kUInt64) bits_ /= static_cast<std::uint64_t>(std::int64_t{n});
}

// Equal integer tags are compared as integers, because doubles cannot tell neighbouring values
// above 2^53 apart. Mixed tags accept that loss.
bool PerformanceDataUnion::greaterOrEqual(const PerformanceDataUnion& a,
                                          const PerformanceDataUnion& b) {
  if (a.tag_ == kUInt32 && b.tag_ == kUInt32) return a.asUInt32() >= b.asUInt32();
  if (a.tag_ == kUInt64 && b.tag_ == kUInt64) return a.asUInt64() >= b.asUInt64();
  return a.asDouble() >= b.asDouble();
}

}  // namespace brellix::system::performance
