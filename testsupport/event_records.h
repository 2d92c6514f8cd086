#pragma once

#include <cstdint>
#include <vector>

#include "foundation/paths.h"
#include "platform/eventlog/event_store.h"

namespace testsupport {

// The records of the "Application" log of the current CORVANE_ROOT with one of the event ids
// (all records when none is given), oldest first; none when the log does not exist yet.
inline std::vector<platform::eventlog::EventRecord> readEvents(
    std::vector<std::uint32_t> eventIds = {}) {
  namespace el = platform::eventlog;
  auto store = el::EventStore::open(brellix::paths::eventLogStoreFolder(), el::kApplicationLog,
                                    el::Access::kReadOnly);
  if (!store) return {};
  el::ReadFilter filter;
  filter.eventIds = std::move(eventIds);
  auto records = (*store)->read(filter);
  if (!records) return {};
  return std::move(*records);
}

}  // namespace testsupport
