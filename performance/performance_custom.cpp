/*
 * Settles one constant when the collector is built and stores that same constant as a sample at
 * each refresh. The constructor picks the source from the spec's object name and
 * getUpdatedValues() repeats the same choice, so the two must be changed together.
 */
#include "performance/performance_custom.h"

#include "foundation/string_helpers.h"
#include "foundation/string_utilities.h"
#include "performance/cpu_info.h"
#include "performance/math_parser.h"

namespace brellix::system::performance {

PerformanceCustom::PerformanceCustom(const PerformanceCounterSpec& spec,
                                     std::uint32_t windowCapacity,
                                     const std::filesystem::path& machineRoot)
    : spec_(spec) {
  windowCapacity_ = windowCapacity;
  hardware::CpuInfo cpu(machineRoot);
  hardware::CpuInfoRecord record = cpu.query();
  physicalMemory_ = cpu.physicalMemoryMiB();
  logicalProcessors_ = record.logical;
  physicalProcessors_ = record.packages;

  const std::wstring& text = spec_.objectName();
  // A bracketed text other than these three is not parsed, so its value stays 0 and is reported as
  // a double.
  bool isName =
      text == L"[PhysicalMemory]" || text == L"[CpuCountLogical]" || text == L"[CpuCountPhysical]";
  if (isNumber(text)) {
    integerValue_ = static_cast<std::uint32_t>(wstringToInt(text));
  } else if (!(text.size() >= 1 && text.front() == L'[' && text.back() == L']')) {
    try {
      CMathParser parser;
      parser.SetExpression(toNarrow(text));
      expressionValue_ = parser.Evaluate();
    } catch (const CParserException&) {
      expressionValue_ = 0;  // a rejected expression counts as 0
    }
  }
  // Must agree with the setter getUpdatedValues() picks for the same text: an integer for names
  // and numbers, a double for the rest.
  dataType_ =
      (isName || isNumber(text)) ? PerformanceDataUnion::kUInt32 : PerformanceDataUnion::kDouble;
}

// The error flag is left as the caller set it, because nothing is read here that could fail. The
// sample is stored even when the caller does not want the values returned.
std::vector<InstanceValue> PerformanceCustom::getUpdatedValues(bool& /*error*/, bool returnValues) {
  const std::wstring& text = spec_.objectName();
  InstanceValue value;
  if (text == L"[PhysicalMemory]") {
    value.value.setUInt32(physicalMemory_);
  } else if (text == L"[CpuCountLogical]") {
    value.value.setUInt32(logicalProcessors_);
  } else if (text == L"[CpuCountPhysical]") {
    value.value.setUInt32(physicalProcessors_);
  } else if (isNumber(text)) {
    value.value.setUInt32(integerValue_);
  } else {
    value.value.setDouble(expressionValue_);
  }
  storeSample(value.instance, value.value);
  if (!returnValues) return {};
  return {value};
}

}  // namespace brellix::system::performance
