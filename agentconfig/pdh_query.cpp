/*
 * Builds counter paths and reads a fixed list of counters through one query. The constructor adds
 * the counters and keeps each id with its format; getValues then collects a sample and reads the
 * values in that same order, twice if a counter needs it. A failed add or collect is thrown, while
 * the failure of a single value stays in that value's status.
 */
#include "agentconfig/pdh_query.h"

#include <cstdio>
#include <thread>
#include <utility>

#include "foundation/string_helpers.h"

namespace brellix::windows_specific::pdh {

namespace perf = platform::performance;

std::wstring buildCounterPath(const std::wstring& machine, const std::wstring& object,
                              const std::wstring& instance, std::optional<std::uint32_t> number,
                              std::uint32_t index, const std::wstring& counter) {
  std::wstring path;
  if (!machine.empty()) {
    if (machine.size() > 2 && machine.compare(0, 2, L"\\\\") == 0) {
      path = machine;
    } else {
      path = L"\\\\" + machine;
    }
  }
  path += L"\\" + object;
  // An instance or a number brings the parentheses: object Process with instance app, number 3 and
  // index 2 gives "\Process(app/3#2)", and number 3 alone gives "\Process(3)".
  const bool hasInstancePart = !instance.empty() || number.has_value();
  if (hasInstancePart) {
    path += L"(" + instance;
    if (!instance.empty() && number) path += L"/";
    if (number) path += std::to_wstring(*number);
  }
  if (index != 0) path += L"#" + std::to_wstring(index);
  if (hasInstancePart) path += L")";
  path += L"\\" + counter;
  return path;
}

ExceptionPDHWrapper::ExceptionPDHWrapper(std::uint32_t status)
    : ExceptionWin32Wrapper(NoDispatch{}, std::string(), static_cast<std::int32_t>(status)) {
  char hex[16];
  // The hex digits are lower-case and unpadded, so status 0x800 ends the message with
  // "PDH(0x800)".
  std::snprintf(hex, sizeof hex, "%x", status);
  pdhMessage_ = " " + perf::statusText(status) + " PDH(0x" + hex + ")";
}

class PdhRealTimeQuery::PdhRealTimeQuery_impl {
 public:
  ~PdhRealTimeQuery_impl() {
    for (const auto& [id, format] : counters) {
      // Removing a counter this query added cannot fail; the query goes with its owner anyway.
      (void)query->get().removeCounter(id);
    }
  }

  std::shared_ptr<PDHHQueryWrapper> query;
  std::vector<std::pair<perf::Query::CounterId, std::uint32_t>> counters;
  SleepFunction sleep;
};

PdhRealTimeQuery::PdhRealTimeQuery(const std::vector<PdhCounterSpec>& counters,
                                   SleepFunction sleep) {
  if (counters.empty()) throw exceptions::ExceptionInvalidArgument();
  // Copies of the query object share this state; the counters are removed when the last copy goes.
  impl_ = std::make_shared<PdhRealTimeQuery_impl>();
  impl_->query = std::make_shared<PDHHQueryWrapper>();
  impl_->sleep = sleep ? std::move(sleep) : [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
  };
  for (const auto& spec : counters) {
    std::string path = toNarrow(spec.path);
    // A path may come without its leading backslash: "Memory\Available Bytes" becomes
    // "\Memory\Available Bytes".
    if (path.empty() || path.front() != '\\') path.insert(path.begin(), '\\');
    auto id = impl_->query->get().addCounter(path);
    if (!id) throw ExceptionPDHWrapper(id.status().code());
    // Recorded only after a successful add, so if a later counter throws, the destructor removes
    // just those that were added.
    impl_->counters.emplace_back(*id, spec.format);
  }
}

std::vector<PdhFormattedValue> PdhRealTimeQuery::getValues() {
  std::vector<PdhFormattedValue> values;
  for (int pass = 0; pass < 2; ++pass) {
    if (auto status = impl_->query->get().collect(); !status) {
      throw ExceptionPDHWrapper(status.code());
    }
    // Drops what the first pass read before it broke off, so the result has one value per counter.
    values.clear();
    bool needsSecondPass = false;
    for (const auto& [id, format] : impl_->counters) {
      PdhFormattedValue value;
      platform::Status read = impl_->query->get().formattedValue(id, format, &value);
      // Only the first pass can ask for another. The second takes each value as it is, valid or
      // not, so a call pauses at most once.
      if (pass == 0 && read.code() == kPdhInvalidData && value.status != kPdhNoInstance) {
        needsSecondPass = true;
        break;
      }
      values.push_back(value);
    }
    if (!needsSecondPass) break;
    // Rate counters are computed from two samples.
    impl_->sleep(std::chrono::milliseconds(1000));
  }
  return values;
}

}  // namespace brellix::windows_specific::pdh
