#pragma once

#include <cstdint>

namespace brellix::logging {

// The type of a report in the numbering report() takes; the store's event types number
// differently (toEventType maps them), so the two cannot be mixed.
enum class ReportType : std::uint16_t {
  Information = 0,
  Warning = 1,
  Error = 2,
  AuditFailure = 3,
  AuditSuccess = 4,
};

// A type held as a number, as the settings store it: 0 to 4 as numbered above, any other number
// Warning. The one way from a number to a type, so that report() never takes a bare number.
constexpr ReportType toReportType(std::int64_t number) {
  return number >= 0 && number <= 4 ? static_cast<ReportType>(number) : ReportType::Warning;
}

}  // namespace brellix::logging
