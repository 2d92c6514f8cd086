#pragma once

#include <filesystem>
#include <string_view>

#include "platform/services/service_database.h"
#include "platform/services/service_types.h"
#include "platform/status.h"

namespace platform::services {

// The changes of the service database that a service manager makes on its clients' requests,
// with their checks: one body for the manager and for a client that makes them while no manager
// runs (see OfflineServices), so that both refuse the same configurations with the same codes.

// Whether `config` may be stored: its name (123), display name, start and service type (87), its
// program's command line (161, 87) and its account (1057).
Status validateServiceConfig(const ServiceConfig& config);

// `resolved` (1057), the failed look-up of the account of the service `name`, with the steps that
// mend it: another account, or the service disabled or deleted.
Status missingAccount(std::string_view name, const Status& resolved);

// The account a start of `config` runs as, in the machine root `root`; refused with 1069 when
// this machine no longer has it, or when it lacks the right to log on as a service (LocalSystem
// needs none). The manager's start and a query say the same of it.
Result<accounts::Account> startAccount(const ServiceConfig& config,
                                       const std::filesystem::path& root);

// 1072 for a service that waits for its process to end before it is removed.
Status markedForDelete(std::string_view name);
// 1058 for a start of a disabled service, with the command that enables it.
Status disabledService(std::string_view name);

// Adds the service `config` with the defaults of a new one (its name as display name, the
// LocalSystem account); 1073 when one of its name exists, 1072 when that one awaits its removal.
// Returns the configuration stored.
Result<ServiceConfig> createService(ServiceDatabase& database, ServiceConfig config);

// Applies `change` to the stored service `name` (an empty account is LocalSystem); 1060 when there
// is none, 1072 when it awaits its removal. A service whose account this machine no longer has
// may be disabled, and changed while it stays disabled; any other change of it is refused with
// missingAccount. Returns the configuration stored.
Result<ServiceConfig> changeService(ServiceDatabase& database, std::string_view name,
                                    const ConfigChange& change);

}  // namespace platform::services
