#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/eventlog/event_source.h"
#include "platform/eventlog/event_store.h"
#include "platform/private_folder.h"
#include "platform/services/service_manager_client.h"
#include "platform/services/wire.h"
#include "platform/status.h"

namespace platform::services {

// Event records of a service whose account may not write the event store. The store belongs to
// root and the log readers' group (0640/0750), so a service started by the service manager under
// an account of its own hands its records to that manager, which runs as root and writes them
// for the services it supervises (and for root), refusing every other process with 5.
//
// An EventRelay is one connection to the manager of the machine root that holds the store
// folder, as the sink of event sources. Safe to use from several threads (calls are serialised
// on the object).
class EventRelay : public eventlog::EventSink {
 public:
  // The relay for the store folder `storeDirectory` (the machine root's "eventlog" folder) and
  // the log `logName`; fails when the folder is not a machine root's store folder or no manager
  // runs for that root (it is never started for this).
  static Result<std::shared_ptr<EventRelay>> connect(const std::filesystem::path& storeDirectory,
                                                     std::string_view logName);

  // The manager's answer says whether the log answered the record as stored already.
  Result<std::uint64_t> append(const eventlog::NewEvent& event, bool* isRepeat) override;
  // The manager takes one record at a time: the batch is not one transaction there, and the
  // first refusal ends it, with `stored` telling how many went in before it.
  Result<std::uint64_t> appendBatch(std::span<const eventlog::NewEvent> events, std::size_t& stored,
                                    std::vector<std::size_t>* repeats) override;
  Status publishMessageTable(std::string_view source, const eventlog::MessageTable& table) override;
  // A connection that breaks after the manager read a record leaves its writer unsure whether
  // the log has it: the record is sent with an identity, so that sent again it is stored once.
  bool canLoseAnswers() const override { return true; }

 private:
  EventRelay(ServiceManagerClient client, std::string logName)
      : client_(std::move(client)), logName_(std::move(logName)) {}

  // One request and its reply; a failed exchange lets the relay go from the process's cache.
  // A connection that fails (the manager went, or answered nothing in time) fails with 109:
  // the record may or may not be in the log, and the next manager takes it again.
  Result<wire::Message> exchange(const wire::Message& request);

  std::mutex mutex_;
  // Guarded by mutex_.
  ServiceManagerClient client_;
  const std::string logName_;
};

// Opens `source` for writing into the log `logName` of the store in `directory`. A process that
// is not root and may not write the store writes through the service manager of the machine
// root when one runs, which accepts the records of the services it supervises. Relays are kept
// per log while they work; one that failed is let go, so the next source connects afresh.
// When the store is not this account's and no manager runs for the root, the open fails with
// 233 rather than the store's 5.
Result<std::unique_ptr<eventlog::EventSource>> openEventSource(
    const std::filesystem::path& directory, std::string_view logName, std::string source);

// Whether a write failed because the manager could not be reached (none runs, or it went during
// the exchange): refused for now, like a held log, as the next manager takes the records.
bool isRelayUnreachable(const Status& status);

// Whether a write failed after its record may have reached the manager (the connection broke
// on the way, 109): the record may be in the log, and only its identity makes a second write of
// it safe.
bool isAnswerLost(const Status& status);

// Whether the log itself refused a write for now (170: a reader holds it; 112: its disk is full).
bool isLogBusy(const Status& status);

// Whether a write was refused for the writer's rights (5: a source or log not the writer's, as
// far as the manager or the store knows now). That may pass: the manager reads a service's rights
// again after a second, and a source an import or a setup left out is registered again soon; a
// writer that keeps records keeps these too, and gives up on them once the refusal has lasted a
// while. As with isRefusedForGood, only the refusal of a write counts.
bool isRefusedForRights(const Status& status);

// Whether a record's write was refused for now (the log busy, or 109, 233: no manager to relay
// it), so that a later write may take it.
bool isRefusedForNow(const Status& status);

// Whether the write of a record was refused for good: the log or the manager answered that it
// will never take this record (87: more insertion strings than a log takes, or a record too
// large; 13: a record the manager cannot read). Only the refusal of a write counts: a log that
// cannot be opened refuses no record in particular.
bool isRefusedForGood(const Status& status);

// Where the writers of one account keep the records that the store or the manager refused for
// now, until a later write or start takes them: "eventlog-kept/<uid>" beside the store folder
// `storeDirectory`, 0700 and the account's own, inside a 0755 folder of root's. Only root makes
// an account's folder there, so no account can make another's first or take it.
std::filesystem::path keptRecordsFolder(const std::filesystem::path& storeDirectory, uid_t uid);

// Makes the folder of `uid` (root: for any account, moving aside what another account planted
// in its place or in place of the folder above it; another account: its own, where it owns the
// root). Granting an account the right to run services calls it.
Status prepareKeptRecordsFolder(const std::filesystem::path& storeDirectory, uid_t uid);

// The calling account's folder, checked as a PrivateFolder (made first where this account may).
// 5 naming how root makes it when it is missing and this account may not make it.
Result<PrivateFolder> openKeptRecordsFolder(const std::filesystem::path& storeDirectory);

namespace wire {

inline constexpr std::string_view kOpReportEvent = "reportevent";
// The answer's field that says a record was in the log already.
inline constexpr std::string_view kRepeatField = "repeat";
inline constexpr std::string_view kOpPublishMessages = "publishmessages";

// An event record as the manager receives it; `event.data` points into `data`.
struct RelayedEvent {
  std::string logName;
  eventlog::NewEvent event;
  std::vector<std::uint8_t> data;

  RelayedEvent() = default;
  RelayedEvent(const RelayedEvent&) = delete;
  RelayedEvent& operator=(const RelayedEvent&) = delete;
};

// The record's identity, when it has one, goes as the field "identity" (32 hex digits); a
// request without it (an older writer) is a record without one. The answer names the record's
// number ("record"), and "repeat" is "1" when the log held the record already.
Message eventRequest(std::string_view logName, const eventlog::NewEvent& event);
// Fails with 13 for a request that does not hold a whole record.
Status readEventRequest(const Message& request, RelayedEvent& out);

Message messageTableRequest(std::string_view logName, std::string_view source,
                            const eventlog::MessageTable& table);
Status readMessageTableRequest(const Message& request, std::string& logName, std::string& source,
                               eventlog::MessageTable& table);

}  // namespace wire
}  // namespace platform::services
