/*
 * Reads the up time through a performance query and returns it as a number of seconds. The first
 * call to getUptimeInSeconds tries to swap the English counter path for the localised one; after
 * that each call builds its own query, adds the counter, collects once and formats the value. A
 * step that fails stores its text in errorText_ and ends the call with 0.
 */
#include "agentconfig/system_uptime.h"

#include "platform/performance/performance.h"
#include "platform/visible_text.h"

namespace {

namespace perf = platform::performance;

constexpr std::uint32_t kSystemObjectIndex = 2;
constexpr std::uint32_t kSystemUpTimeCounterIndex = 674;
constexpr std::size_t kNameBufferSize = 128;
constexpr std::size_t kErrorTextSize = 128;

// The error texts fit the 128-character buffer they were designed with.
std::string boundedText(const std::string& text) {
  return platform::shortenText(text, kErrorTextSize - 1);
}

// Codes with the top bit set print as negative numbers: 0xC0000BB8 becomes -1073738824.
std::string signedStatus(std::uint32_t status) {
  return std::to_string(static_cast<std::int32_t>(status));
}

}  // namespace

SystemUptime::SystemUptime() : counterPath_("\\System\\System Up Time") {}

bool SystemUptime::loadPdhFunctions() {
  // The counters are part of this program: there is nothing to load.
  return true;
}

void SystemUptime::localizeCounterPath() {
  auto object = perf::lookupNameByIndex("", kSystemObjectIndex);
  auto counter = perf::lookupNameByIndex("", kSystemUpTimeCounterIndex);
  // Both names must be found and be shorter than 128 characters; otherwise the English path from
  // the constructor stays whole.
  if (object && counter && object->size() < kNameBufferSize && counter->size() < kNameBufferSize) {
    counterPath_ = "\\" + *object + "\\" + *counter;
  }
}

std::int32_t SystemUptime::getUptimeInSeconds() {
  if (!entryPointsLoaded_) {
    entryPointsLoaded_ = loadPdhFunctions();
    if (entryPointsLoaded_) localizeCounterPath();
  }
  if (!entryPointsLoaded_) return 0;
  perf::Query query;
  auto counter = query.addCounter(counterPath_);
  if (!counter) {
    errorText_ = boundedText("getUptimeInSeconds: Unable to query counter " + counterPath_ +
                             " due to error " + signedStatus(counter.status().code()) + "\n");
    return 0;
  }
  if (auto status = query.collect(); !status) {
    errorText_ = boundedText("getUptimeInSeconds: Unable to obtain query data due to error " +
                             signedStatus(status.code()) + "\n");
    return 0;
  }
  perf::CounterValue value;
  if (auto status =
          query.formattedValue(*counter, perf::kFormatLarge | perf::kFormatNoScale, &value);
      !status) {
    errorText_ = boundedText("getUptimeInSeconds: Unable to obtain query data due to error " +
                             signedStatus(status.code()) + "\n");
    return 0;
  }
  // Returns the low 32 bits; counts below 2^31 seconds, about 68 years, come through unchanged.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.largeValue & 0xFFFFFFFF));
}
