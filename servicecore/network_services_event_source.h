#pragma once

#include <string>
#include <string_view>

#include "servicecore/network_services_constants.h"

namespace brellix::corvane {

// The event source of the network services, in the wide form the event-log writer takes.
struct EventSourceName {
  operator std::wstring() const {  // NOLINT(google-explicit-constructor)
    const std::string_view name = constants::kEventSourceName;
    return std::wstring(name.begin(), name.end());
  }
  operator std::u16string() const {  // NOLINT(google-explicit-constructor)
    const std::string_view name = constants::kEventSourceName;
    return std::u16string(name.begin(), name.end());
  }
};

inline EventSourceName eventSourceName() { return {}; }

}  // namespace brellix::corvane
