#include "platform/eventlog/event_source.h"

#include <chrono>
#include <utility>

namespace platform::eventlog {

Result<std::unique_ptr<EventSource>> EventSource::open(const std::filesystem::path& directory,
                                                       std::string_view logName,
                                                       std::string source) {
  if (source.empty()) {
    return Status::error(win32::kInvalidParameter, "open event source: no source name");
  }
  auto store = EventStore::open(directory, logName, Access::kReadWrite);
  if (!store) {
    return Status::error(store.status().code(),
                         "open event source \"" + source + "\": " + store.status().message());
  }
  return std::unique_ptr<EventSource>(new EventSource(std::move(store).value(), std::move(source)));
}

EventSource::EventSource(std::unique_ptr<EventStore> store, std::string source)
    : store_(std::move(store)), source_(std::move(source)), computer_(localComputerName()) {}

Result<std::uint64_t> EventSource::report(std::uint16_t eventType, std::uint16_t category,
                                          std::uint32_t eventId, std::vector<std::string> strings,
                                          std::span<const std::uint8_t> data) {
  NewEvent event;
  event.timeGenerated = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  event.source = source_;
  event.computer = computer_;
  event.eventId = eventId;
  event.eventType = eventType;
  event.category = category;
  event.strings = std::move(strings);
  event.data = data;
  return store_->append(event);
}

Status EventSource::publishMessageTable(const MessageTable& table) {
  return store_->publishMessageTable(source_, table);
}

}  // namespace platform::eventlog
