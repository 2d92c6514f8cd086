/*
 * Turns a counter's raw samples into period averages and judges from them whether the value keeps
 * growing. Samples gather until a period is complete; their average then joins a bounded window,
 * and its comparison with the preceding average is stored as two flags. The growth, share and leak
 * figures are computed on demand from that window and those flags, so they change only when a
 * period closes. A separate summary reduces a list of values to three figures, and two helpers
 * convert text.
 */
#include "performance/statistics.h"

#include <algorithm>
#include <sstream>

namespace brellix::system::performance {

using exceptions::ExceptionInsufficientDataAvailable;

void LongTermStatistics::configure(const HistorySettings& settings) {
  interval_ = settings.interval;
  mode_ = settings.mode;
  points_ = settings.points;
}

std::int32_t LongTermStatistics::periodLength() const {
  std::int32_t length = 0;
  if (interval_ > 0) {
    if (mode_ == 0) length = 3600 / interval_;
    if (mode_ == 1) length = 60 / interval_;
  }
  if (mode_ == 2) length = interval_;
  // Integer division gives 360 for 10 seconds in mode 0, but 0 for 90 seconds in mode 1; the floor
  // of 1 keeps addSample from taking a remainder by zero.
  return length > 0 ? length : 1;
}

void LongTermStatistics::addSample(double value) {
  currentSamples_.push_back(value);
  ++sampleCount_;
  if (sampleCount_ % static_cast<std::uint32_t>(periodLength()) != 0) return;
  auto limit = static_cast<std::size_t>(std::max(points_, 0));
  // Room is made before the push, so even a limit of 0 leaves the newest average stored.
  if (periodAverages_.size() >= limit && !periodAverages_.empty()) periodAverages_.pop_front();
  if (riseFlags_.size() >= limit && !riseFlags_.empty()) riseFlags_.erase(riseFlags_.begin());
  if (noFallFlags_.size() >= limit && !noFallFlags_.empty()) {
    noFallFlags_.erase(noFallFlags_.begin());
  }
  double sum = 0;
  for (double sample : currentSamples_) sum += sample;
  periodAverages_.push_back(sum / static_cast<double>(currentSamples_.size()));
  // The first average has no predecessor and gets no flag; the comparisons read the last two
  // averages, so the push must come first.
  if (periodAverages_.size() >= 2) {
    riseFlags_.push_back(isRising() ? 1 : 0);
    noFallFlags_.push_back(isNotFalling() ? 1 : 0);
  }
  currentSamples_.clear();
}

bool LongTermStatistics::isRising() const {
  if (periodAverages_.size() < 2) throw ExceptionInsufficientDataAvailable();
  return periodAverages_.back() > periodAverages_[periodAverages_.size() - 2];
}

bool LongTermStatistics::isNotFalling() const {
  if (periodAverages_.size() < 2) throw ExceptionInsufficientDataAvailable();
  return periodAverages_.back() >= periodAverages_[periodAverages_.size() - 2];
}

double LongTermStatistics::getGrowth() const {
  if (periodAverages_.empty()) throw ExceptionInsufficientDataAvailable();
  double growth = periodAverages_.back() - periodAverages_.front();
  return growth > 0 ? growth : 0;
}

namespace {
double shareOfOnes(const std::vector<std::int32_t>& flags) {
  if (flags.empty()) return 0;
  auto ones = std::count(flags.begin(), flags.end(), 1);
  return static_cast<double>(ones) * 100.0 / static_cast<double>(flags.size());
}
}  // namespace

double LongTermStatistics::getRisingShare() const {
  if (periodAverages_.size() < 2) throw ExceptionInsufficientDataAvailable();
  return shareOfOnes(riseFlags_);
}

double LongTermStatistics::getNotFallingShare() const {
  if (periodAverages_.size() < 2) throw ExceptionInsufficientDataAvailable();
  return shareOfOnes(noFallFlags_);
}

LeakStatistics LongTermStatistics::getLeakStatistics(bool useNoFallFlags) const {
  std::size_t n = periodAverages_.size();
  if (n != static_cast<std::size_t>(std::max(points_, 0)) || n < 2) {
    throw ExceptionInsufficientDataAvailable();
  }
  LeakStatistics stats;
  stats.growth = getGrowth();
  stats.firstPeriodAverage = periodAverages_.front();
  stats.lastPeriodAverage = periodAverages_.back();
  if (stats.growth > 0) {
    // There are n - 1 steps between n averages: from 100 to 146 over 24 averages is 46 / 23 = 2
    // per period, or 2 percent.
    stats.growthPerPeriod =
        stats.growth / static_cast<double>(n - 1) / stats.firstPeriodAverage * 100.0;
  }
  const auto& flags = useNoFallFlags ? noFallFlags_ : riseFlags_;
  stats.risingPeriods = static_cast<std::int32_t>(std::count(flags.begin(), flags.end(), 1));
  stats.risingShare = useNoFallFlags ? getNotFallingShare() : getRisingShare();
  stats.periodAverages.assign(periodAverages_.begin(), periodAverages_.end());
  return stats;
}

void SampleSummary::clear() {
  values_.clear();
  minimum_ = mean_ = maximum_ = 0;
}

SummaryValues SampleSummary::getSummary(std::uint32_t count) {
  // The cut must precede the sort, while the end of the list still holds the latest values and not
  // the largest.
  if (values_.size() > count) values_.erase(values_.begin(), values_.end() - count);
  std::sort(values_.begin(), values_.end());
  std::size_t m = std::min<std::size_t>(count, values_.size());
  if (!values_.empty()) minimum_ = maximum_ = values_.front();
  for (std::size_t i = 1; i <= m; ++i) {
    double v = values_[i - 1];
    if (v < minimum_) minimum_ = v;
    if (v > maximum_) maximum_ = v;
    // Running mean: 2, 4, 9 gives 2, 3, 5. At i = 1 the step replaces whatever mean an earlier
    // call left.
    mean_ += (v - mean_) / static_cast<double>(i);
  }
  return {minimum_, mean_, maximum_};
}

std::string numberToString(double value) {
  std::ostringstream stream;
  // Six significant digits remain, so 1234567 becomes 1.23457e+06.
  stream << value;
  return stream.str();
}

std::string wideToNarrow(const std::wstring& text) {
  std::string result;
  result.reserve(text.size());
  // Distinct characters can merge: U+0141 becomes 0x41, the letter A.
  for (wchar_t c : text) result.push_back(static_cast<char>(static_cast<std::uint32_t>(c) & 0xFF));
  return result;
}

}  // namespace brellix::system::performance
