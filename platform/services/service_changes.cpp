/*
 * Builds service configurations and stores them in a ServiceDatabase only after the checks have
 * passed. A creation fills in defaults and a change overlays a stored copy; both then check the
 * fields, judge the program path with the account's uid and write last, so a refusal leaves the
 * database untouched. The account check stands apart from the field checks because a change that
 * leaves a service disabled tolerates an unknown account.
 */
#include "platform/services/service_changes.h"

#include <string>

#include "platform/accounts/account.h"
#include "platform/services/image_path.h"
#include "platform/shell_word.h"

namespace platform::services {

namespace {

// Everything validateServiceConfig checks but the account.
Status validateAllButAccount(const ServiceConfig& config) {
  // The first failing check decides the code: a bad name together with a bad start type gives 123,
  // not 87.
  if (std::string problem = serviceNameProblem(config.name); !problem.empty()) {
    return Status::error(win32::kInvalidName, problem);
  }
  // An empty display name passes: createService has replaced it by now, but a change may store
  // one.
  if (config.displayName.size() > kMaxServiceNameLength) {
    return Status::error(
        win32::kInvalidParameter,
        "the display name is longer than " + std::to_string(kMaxServiceNameLength) + " characters");
  }
  if (config.startType != kStartAutomatic && config.startType != kStartOnDemand &&
      config.startType != kStartDisabled) {
    return Status::error(win32::kInvalidParameter,
                         "start type " + std::to_string(config.startType) +
                             " is not one of 2 (automatic), 3 (on demand), 4 (disabled)");
  }
  // The whole value is compared, so a type with a further bit set, such as 0x110, is refused.
  if (config.serviceType != kTypeOwnProcess && config.serviceType != kTypeShareProcess) {
    return Status::error(win32::kInvalidParameter, "service type " +
                                                       std::to_string(config.serviceType) +
                                                       " is not a service process (0x10 or 0x20)");
  }
  // Split only to find errors; the words are dropped and the line is stored as given.
  if (auto argv = splitImagePath(config.imagePath); !argv) return argv.status();
  return Status::ok();
}

// The uid a service runs as, root's where its account is not known.
uid_t accountUidOf(const ServiceConfig& config) {
  // changeService calls this before it checks the account, so a failed look-up is not reported
  // here.
  auto account = accounts::resolveAccount(config.objectName);
  return account ? account->uid : 0;
}

}  // namespace

Status validateServiceConfig(const ServiceConfig& config) {
  if (Status valid = validateAllButAccount(config); !valid) return valid;
  if (auto account = accounts::resolveAccount(config.objectName); !account) return account.status();
  return Status::ok();
}

Status missingAccount(std::string_view name, const Status& resolved) {
  // Pasted as root, so shown as one shell word.
  const std::string shown = shellQuoted(name);
  // The look-up's own code is kept, so callers that test for it still match.
  return Status::error(
      resolved.code(),
      resolved.message() + "; the account of service \"" + std::string(name) +
          "\" must be one this machine has: cvsvc config " + shown +
          " --account USER (or LocalSystem for root) names another, cvsvc config " + shown +
          " --start disabled disables the service, cvsvc delete " + shown + " deletes it");
}

Status markedForDelete(std::string_view name) {
  return Status::error(win32::kServiceMarkedForDelete,
                       "service \"" + std::string(name) +
                           "\" is marked for deletion: it is removed once its process has ended");
}

Status disabledService(std::string_view name) {
  return Status::error(win32::kServiceDisabled,
                       "service \"" + std::string(name) +
                           "\" is disabled (its start type); cvsvc config with --start demand or "
                           "auto enables it");
}

Result<ServiceConfig> createService(ServiceDatabase& database, ServiceConfig config) {
  // Defaults come before validation, which resolves the account name, and are part of what is
  // stored and returned.
  if (config.displayName.empty()) config.displayName = config.name;
  if (config.objectName.empty()) config.objectName = std::string(kLocalSystemAccount);
  config.isMarkedForDelete = false;
  if (Status valid = validateServiceConfig(config); !valid) return valid;
  if (Status unquoted = unquotedProgramProblem(config.imagePath, accountUidOf(config)); !unquoted) {
    return unquoted;
  }
  // Looked up first because add would answer 1073 for this name too; a failed look-up falls
  // through to add.
  if (auto existing = database.find(config.name); existing && existing->isMarkedForDelete) {
    return markedForDelete(existing->name);
  }
  if (Status added = database.add(config); !added) return added;
  return config;
}

Result<ServiceConfig> changeService(ServiceDatabase& database, std::string_view name,
                                    const ConfigChange& change) {
  auto config = database.find(name);
  if (!config) return config.status();
  if (config->isMarkedForDelete) return markedForDelete(config->name);
  // Fields the change leaves unset keep their stored values; config is a copy until update.
  if (change.startType) config->startType = *change.startType;
  if (change.objectName) {
    config->objectName =
        change.objectName->empty() ? std::string(kLocalSystemAccount) : *change.objectName;
  }
  if (change.displayName) config->displayName = *change.displayName;
  if (change.imagePath) config->imagePath = *change.imagePath;
  if (change.description) config->description = *change.description;
  if (Status valid = validateAllButAccount(*config); !valid) return valid;
  // Only a new command line is judged: a service registered before can still be disabled.
  if (change.imagePath) {
    // The new account, if one was given, is already in config, so its uid is used.
    if (Status unquoted = unquotedProgramProblem(config->imagePath, accountUidOf(*config));
        !unquoted) {
      return unquoted;
    }
  }
  // A service whose account was deleted can still be disabled (or deleted): it need not be
  // given an account first that it will never run as.
  const bool isLeftDisabled = config->startType == kStartDisabled && !change.objectName;
  // With a deleted account, setting start type 4 alone is stored, while a new display name on a
  // type 3 service gets missingAccount. A change that itself names an unknown account is refused
  // even with type 4, with the plain look-up error.
  if (auto account = accounts::resolveAccount(config->objectName); !account && !isLeftDisabled) {
    return change.objectName ? account.status() : missingAccount(config->name, account.status());
  }
  // If the service was removed since the find, update answers 1060 instead of adding it again.
  if (Status updated = database.update(*config); !updated) return updated;
  return config;
}

}  // namespace platform::services
