#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/exceptions.h"
#include "platform/performance/performance.h"

// Real-time queries over a fixed list of performance counters of this machine: build counter
// paths, read every counter once, and turn counter failures into exceptions. Counters of other
// machines cannot be read; adding one throws with kPdhNoMachine.
//
// A query object is used by one thread at a time.
namespace brellix::windows_specific::pdh {

inline constexpr std::uint32_t kPdhFormatLong = 0x100;
inline constexpr std::uint32_t kPdhInvalidData = platform::performance::kStatusInvalidData;
inline constexpr std::uint32_t kPdhNoInstance = platform::performance::kStatusNoInstance;
inline constexpr std::uint32_t kPdhNoMachine = platform::performance::kStatusNoMachine;

// One counter to query.
struct PdhCounterSpec {
  std::wstring path;
  std::uint32_t format = kPdhFormatLong;
};

// One value as read: its own status (0 for valid data) and the member its format asked for.
using PdhFormattedValue = platform::performance::CounterValue;

// \\machine\object(instance/number#index)\counter: an empty machine means this one; a machine
// given as \\name is used as it is; no number, index 0 and an empty instance leave their parts
// out.
std::wstring buildCounterPath(const std::wstring& machine, const std::wstring& object,
                              const std::wstring& instance, std::optional<std::uint32_t> number,
                              std::uint32_t index, const std::wstring& counter);

// A counter failure: the status as error code, and the message " <status text> PDH(0x<hex>)".
class ExceptionPDHWrapper : public ExceptionWin32Wrapper {
 public:
  explicit ExceptionPDHWrapper(std::uint32_t status);
  const char* what() const noexcept override { return pdhMessage_.c_str(); }

 private:
  std::string pdhMessage_;
};

// Owner of one query, shared by the objects that read through it; the query goes with the last.
class PDHHQueryWrapper {
 public:
  PDHHQueryWrapper() : query_(std::make_unique<platform::performance::Query>()) {}
  platform::performance::Query& get() { return *query_; }

 private:
  std::unique_ptr<platform::performance::Query> query_;
};

class PdhRealTimeQuery {
 public:
  using SleepFunction = std::function<void(std::chrono::milliseconds)>;

  // Adds every counter, in order. Throws exceptions::ExceptionInvalidArgument for an empty list
  // and ExceptionPDHWrapper when a counter cannot be added. `sleep` replaces the pause before
  // the second pass.
  explicit PdhRealTimeQuery(const std::vector<PdhCounterSpec>& counters,
                            SleepFunction sleep = nullptr);

  // One value per counter, in counter order, whatever each value's status. When the first pass
  // finds a counter without valid data yet (a rate counter after one sample) for any other
  // reason than a missing instance, it waits 1000 ms and reads everything once more. Throws
  // ExceptionPDHWrapper when the data cannot be collected.
  std::vector<PdhFormattedValue> getValues();

  class PdhRealTimeQuery_impl;

 private:
  std::shared_ptr<PdhRealTimeQuery_impl> impl_;
};

}  // namespace brellix::windows_specific::pdh
