#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/eventlog/event_store.h"
#include "platform/status.h"

namespace platform::registry {
class Registry;
}
namespace platform::services {
class EventRelay;
}

namespace platform::eventlog {

// Sources register below this key of the machine root, as "<log>\<source>".
inline constexpr std::string_view kRegistrationKey =
    "SYSTEM\\CurrentControlSet\\Services\\Eventlog";

// A log's maximum size, kept as Windows keeps it: the value "MaxSize" (REG_DWORD, bytes) of the
// log's key below kRegistrationKey ("...\Eventlog\Application"). A missing or unreadable value
// gives kDefaultMaximumLogSize; smaller values than kMinimumLogSize are raised to it. Writers
// read it when they open the log.
inline constexpr std::string_view kMaximumSizeValue = "MaxSize";
inline constexpr std::uint64_t kDefaultMaximumLogSize = 20 * 1024 * 1024;
inline constexpr std::uint64_t kMinimumLogSize = 64 * 1024;
std::uint64_t configuredMaximumSize(registry::Registry& registry, std::string_view logName);
// The same, from the registry of the machine root whose "eventlog" folder is `storeDirectory`.
std::uint64_t configuredMaximumSize(const std::filesystem::path& storeDirectory,
                                    std::string_view logName);

// The log whose registration in `registry` holds `source` (names compare without regard to
// case); "Application" when no log does or the registrations cannot be read.
std::string findSourceLog(registry::Registry& registry, std::string_view source);

// A writer's handle on one event source: the log it writes into and the computer name its
// records carry. Opening fails cleanly when the store cannot be written, and is cheap: the
// process keeps one connection per log for all its sources. A process that is not root and may
// not write the store (it belongs to root and the log readers' group) writes through the service
// manager of the machine root when one runs, which accepts the records of the services it
// supervises (services::EventRelay). Safe to use from several threads.
class EventSource {
 public:
  // Opens `source` for writing into the log `logName` of the store in `directory`.
  static Result<std::unique_ptr<EventSource>> open(const std::filesystem::path& directory,
                                                   std::string_view logName, std::string source);

  const std::string& source() const { return source_; }
  const std::string& logName() const { return logName_; }

  // Writes one record stamped with the current time; returns its record number.
  Result<std::uint64_t> report(std::uint16_t eventType, std::uint16_t category,
                               std::uint32_t eventId, std::vector<std::string> strings,
                               std::span<const std::uint8_t> data);

  // One record of a batch.
  struct Report {
    std::uint16_t eventType = event_type::kInformation;
    std::uint16_t category = 0;
    std::uint32_t eventId = 0;
    std::vector<std::string> strings;
    std::vector<std::uint8_t> data;
  };

  // Writes `reports` stamped with the current time in one transaction, all or none (see
  // EventStore::appendBatch); returns the number of the first record. Through the service
  // manager the records go one by one, in order, up to the first refusal.
  Result<std::uint64_t> reportBatch(std::vector<Report>& reports);

  // Publishes the source's message table into its log (see EventStore::publishMessageTable).
  Status publishMessageTable(const MessageTable& table);

 private:
  EventSource(std::shared_ptr<EventStore> store, std::shared_ptr<services::EventRelay> relay,
              std::string logName, std::string source);

  Result<std::uint64_t> relayInOrder(const std::vector<NewEvent>& events);

  // One of the two: the log itself, shared with the process's other sources of the log, or the
  // relay through the service manager.
  std::shared_ptr<EventStore> store_;
  std::shared_ptr<services::EventRelay> relay_;
  std::string logName_;
  std::string source_;
  std::string computer_;
};

}  // namespace platform::eventlog
