#pragma once

#include <cstdint>
#include <filesystem>

#include "performance/performance_base.h"
#include "performance/performance_counterspec.h"

// The collector of a custom counter: one machine figure ("[PhysicalMemory]" in MiB,
// "[CpuCountLogical]", "[CpuCountPhysical]"), a whole number, or a constant expression. The value
// is worked out once at construction and reported, for the empty instance name, at every
// refresh. Used by one thread at a time.
namespace brellix::system::performance {

class PerformanceCustom : public PerformanceBase {
 public:
  // `machineRoot` is where /proc and /sys are read (tests hand in a prepared tree).
  PerformanceCustom(const PerformanceCounterSpec& spec, std::uint32_t windowCapacity,
                    const std::filesystem::path& machineRoot = "/");

  std::vector<InstanceValue> getUpdatedValues(bool& error, bool returnValues) override;
  ValueUnit getValueUnit() const override { return {}; }
  bool isValid() const override { return dataType_ != 0; }

 private:
  PerformanceCounterSpec spec_;
  std::uint32_t physicalMemory_ = 0;
  std::uint32_t logicalProcessors_ = 0;
  std::uint32_t physicalProcessors_ = 0;
  std::uint32_t integerValue_ = 1;
  double expressionValue_ = 0;
};

}  // namespace brellix::system::performance
