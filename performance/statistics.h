#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

// Statistics over the samples of one counter instance: hourly period averages with their rise
// flags and leak figures (LongTermStatistics), and minimum, mean and maximum of the most recent
// values of a list (SampleSummary). Plain values used by one thread at a time.
namespace brellix::exceptions {

// Too little data for the asked figure; the users catch it and treat the instance as not ready.
class ExceptionInsufficientDataAvailable : public std::logic_error {
 public:
  ExceptionInsufficientDataAvailable() : std::logic_error("") {}
};

}  // namespace brellix::exceptions

namespace brellix::system::performance {

// mode: 0 periods of one hour, 1 of one minute, 2 of `interval` samples.
struct HistorySettings {
  std::int32_t interval = 0;  // seconds between samples (samples per period in mode 2)
  std::int32_t mode = 0;
  std::int32_t points = 0;  // periods kept
  bool isValid() const { return interval > 0 && points >= 2; }
};

struct LeakStatistics {
  std::int32_t risingPeriods = 0;
  double risingShare = 0;      // percent of the flag list
  double growth = 0;           // last average - first, when positive
  double growthPerPeriod = 0;  // percent of the first average
  double firstPeriodAverage = 0;
  double lastPeriodAverage = 0;
  std::vector<double> periodAverages;  // oldest first
};

class LongTermStatistics {
 public:
  LongTermStatistics(std::int32_t interval = 10, std::int32_t mode = 0)
      : mode_(mode), interval_(interval) {}

  void configure(const HistorySettings& settings);
  void addSample(double value);

  // Each throws ExceptionInsufficientDataAvailable as its comment says.
  bool isRising() const;      // last two averages; fewer than two throw
  bool isNotFalling() const;  // last two averages; fewer than two throw
  double getGrowth() const;   // no average throws
  double getRisingShare() const;
  double getNotFallingShare() const;
  // Only a full window of `points` averages (at least two) answers.
  LeakStatistics getLeakStatistics(bool useNoFallFlags) const;

  std::uint32_t sampleCount() const { return sampleCount_; }
  const std::deque<double>& periodAverages() const { return periodAverages_; }
  // Samples per period; an interval that gives less than one sample per period counts each
  // sample as its own period.
  std::int32_t periodLength() const;

 private:
  std::int32_t mode_;
  std::int32_t interval_;
  std::int32_t points_ = 24;
  std::uint32_t sampleCount_ = 0;
  std::vector<std::int32_t> riseFlags_;
  std::vector<std::int32_t> noFallFlags_;
  std::vector<double> currentSamples_;
  std::deque<double> periodAverages_;
};

struct SummaryValues {
  double minimum = 0;
  double mean = 0;
  double maximum = 0;
};

class SampleSummary {
 public:
  SampleSummary() = default;
  explicit SampleSummary(std::vector<double> values) : values_(std::move(values)) {}
  template <typename Iterator>
  SampleSummary(Iterator first, Iterator last) : values_(first, last) {}
  explicit SampleSummary(const std::list<double>& values) : values_(values.begin(), values.end()) {}

  void add(double value) { values_.push_back(value); }
  void clear();
  // Keeps only the last `count` values, sorts them, and returns their minimum, mean and
  // maximum; with no values the previous figures. The summary works on its own copy of the
  // values, never on the caller's.
  SummaryValues getSummary(std::uint32_t count);
  const std::vector<double>& values() const { return values_; }

 private:
  std::vector<double> values_;
  double minimum_ = 0;
  double mean_ = 0;
  double maximum_ = 0;
};

// printf's %g with precision 6, as a default output stream writes a double.
std::string numberToString(double value);
// One byte per UTF-16 code unit (its low 8 bits); no code-page conversion.
std::string wideToNarrow(const std::wstring& text);

}  // namespace brellix::system::performance
