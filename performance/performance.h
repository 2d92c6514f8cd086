#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "performance/performance_base.h"
#include "performance/performance_counterspec.h"
#include "platform/status.h"

namespace brellix::logging {
class LoggingFile;
}

// The collector of a local performance counter ("Processor(_Total)\% Processor Time"): reads the
// raw data block of the counter's object at each refresh, keeps the previous and the current raw
// sample of every instance and turns each pair into a value by the counter's type (rates,
// percentages, elapsed times, raw counts).
//
// The raw block comes from a reader (platform/performance by default; tests hand in their own
// blocks). Every walk of a block checks its bounds: a short or inconsistent block fails the read,
// it is never read past its end.
//
// Owned by its counter and used by one thread at a time; nothing is locked.
namespace brellix::system::performance {

class Performance : public PerformanceBase {
 public:
  // Reads the raw block of the objects named by a decimal index text.
  using RawDataReader =
      std::function<platform::Result<std::vector<std::uint8_t>>(std::string_view)>;

  struct RawCounterSample {
    std::uint32_t counterType = 0;
    std::uint64_t value = 0;
    std::int64_t timeOrBase = 0;
    std::uint32_t multiCount = 0;
    std::int64_t frequency = 0;
  };
  struct SamplePair {
    bool hasFirstSample = false;
    RawCounterSample earlier;
    RawCounterSample later;
  };

  // `reader` and `processorCount` default to this machine's.
  Performance(const PerformanceCounterSpec& spec, std::uint32_t windowCapacity,
              std::int32_t monitoringIntervalSeconds, logging::LoggingFile* logger,
              RawDataReader reader = {}, std::uint16_t processorCount = 0,
              Clock clock = systemClock());

  std::vector<InstanceValue> getUpdatedValues(bool& error, bool returnValues) override;
  ValueUnit getValueUnit() const override { return valueUnit_; }
  bool isValid() const override { return isValid_; }

  // The value of a sample pair; `later` is null for a single sample.
  InstanceValue getCalculatedValue(const std::wstring& instance, const RawCounterSample& earlier,
                                   const RawCounterSample* later);
  bool percentageIsValid(double value);

  const std::map<std::wstring, SamplePair>& samplePairs() const { return samples_; }

 private:
  class BlockView;

  bool getRawPerformanceDataBlockFromRegistry();
  std::optional<std::size_t> getObjectPointer(std::uint32_t objectIndex) const;
  bool readCounterSamples();
  void buildInstanceList();
  std::optional<std::wstring> getInstanceName(std::size_t object, std::size_t instance);
  std::optional<std::size_t> findInstanceByName(std::size_t object, const std::wstring& name);
  std::optional<std::size_t> findCounterBlock(std::size_t object, const std::wstring& name);
  std::optional<std::size_t> findCounterDefinition(std::size_t object,
                                                   std::uint32_t counterIndex) const;
  bool readInstanceSample(SamplePair& pair, const std::wstring& name);
  bool readRawSample(std::size_t object, std::size_t counterDefinition, std::size_t counterBlock,
                     RawCounterSample& sample) const;
  bool ignoreThisIteration();
  void captureValueUnit(const InstanceValue& value);
  // One instance's step of a refresh; false when it yields no value.
  bool refreshInstance(const std::wstring& name, bool isIgnored, bool returnValues,
                       std::vector<InstanceValue>& result);
  bool isAllInstanceMode() const;

  void logText(std::string_view method, std::int32_t level, const std::wstring& instance,
               std::string_view text, std::string_view detail) const;
  void logValue(std::string_view method, std::int32_t level, const std::wstring& instance,
                std::string_view text, double value) const;

  PerformanceCounterSpec spec_;
  std::uint32_t objectIndex_ = 0;
  std::uint32_t counterIndex_ = 0;
  ValueUnit valueUnit_;
  bool isValid_ = false;
  std::map<std::wstring, SamplePair> samples_;
  std::vector<std::uint8_t> block_;
  bool hasBlock_ = false;
  std::int32_t monitoringIntervalSeconds_ = 0;
  std::int64_t lastCheck_ = 0;
  std::uint16_t processorCount_ = 1;
  RawDataReader reader_;
  // Instance names stored by the current read into the earlier slot (their first sample).
  std::unordered_set<std::wstring> firstSampleThisRead_;
  // Counter blocks of the instances as the last read listed them, by listed name.
  std::unordered_map<std::wstring, std::size_t> listedBlocks_;
  std::size_t listedObject_ = 0;
};

}  // namespace brellix::system::performance
