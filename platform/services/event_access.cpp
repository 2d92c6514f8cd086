/*
 * Tells whether records of one source can get into a log, by opening the source and, when access
 * is denied, by reading the rights the service manager would apply. The service's configuration
 * and registrations are consulted only for a process that is not root and names a service. Every
 * refusal carries the access-denied code and the same opening words.
 */
#include "platform/services/event_access.h"

#include <unistd.h>

#include "platform/eventlog/event_source.h"
#include "platform/services/relay_writer.h"
#include "platform/services/service_database.h"

namespace platform::services {

Status checkEventAccess(const std::filesystem::path& directory, std::string_view logName,
                        const std::string& source, std::string_view serviceName) {
  auto opened = eventlog::EventSource::open(directory, logName, source);
  if (opened || opened.status().code() != win32::kAccessDenied) return Status::ok();
  const std::string refused = "the event log " + (directory / logName).string() +
                              " cannot be written for the source \"" + source + "\": ";
  // Without a service name there are no rights to look up, so the store's own refusal stands.
  if (::geteuid() == 0 || serviceName.empty()) {
    return Status::error(win32::kAccessDenied, refused + opened.status().message());
  }
  // The manager's own rule, read from the same service database and registrations.
  const std::filesystem::path root = directory.parent_path();
  // For a `directory` of /srv/m/eventlog the root is /srv/m, and the registrations come from
  // /srv/m/registry.
  auto config = openServiceDatabase(root)->find(serviceName);
  if (!config) return Status::error(win32::kAccessDenied, refused + config.status().message());
  const WriterRights rights = WriterRights::read(root / "registry", *config);
  if (Status allowed = rights.allowsSource(source); !allowed) {
    return Status::error(win32::kAccessDenied, refused + allowed.message() +
                                                   " (add it to \"EventSources\" of the " +
                                                   "service's key, then start the service again)");
  }
  if (Status allowed = rights.allowsLog(std::string(logName)); !allowed) {
    return Status::error(win32::kAccessDenied, refused + allowed.message());
  }
  return Status::ok();
}

}  // namespace platform::services
