#pragma once

#include <string>
#include <string_view>

#include "servicecore/network_services_constants.h"

namespace brellix::corvane {

// The event source of the network services, in the wide form the event-log writer takes.
inline std::wstring eventSourceName() {
  const std::string_view name = constants::kEventSourceName;
  return std::wstring(name.begin(), name.end());
}

}  // namespace brellix::corvane
