/*
 * Answers questions about services from a running manager or, without one, from the files it
 * leaves on disk. Each public query hands ask() two callbacks, one for the manager and one for the
 * store; manager() decides which runs by returning a client, null or an error. The client is kept
 * in the reader between queries and dropped when a call shows that its manager has gone. The free
 * functions are the store side and need no reader.
 */
#include "platform/services/service_reader.h"

#include "platform/services/manager_paths.h"
#include "platform/services/service_database.h"
#include "platform/services/status_records.h"

namespace platform::services {

namespace {

// Whether a failed call means that the manager has gone meanwhile (it ended by idleness after
// the connection was made): asked again, the question goes to the next manager or the store.
bool isManagerGone(const Status& status) {
  return status.code() == win32::kBrokenPipe || status.code() == win32::kConnectionRefused ||
         status.code() == win32::kFileNotFound;
}

}  // namespace

Result<ServiceConfig> findStoredService(const std::filesystem::path& root, std::string_view name) {
  auto config = openServiceDatabase(root)->find(name);
  // A missing store holds no service.
  if (!config && (config.status().code() == win32::kFileNotFound ||
                  config.status().code() == win32::kPathNotFound)) {
    return serviceNotFound(name);
  }
  return config;
}

Result<ServiceStatus> lastRecordedEnd(const std::filesystem::path& root, const std::string& name) {
  // Two layers: a failed read is an error, while a service without a record gets the default
  // status, which is a stopped one.
  auto recorded = StatusRecords::read(ManagerPaths(root), serviceKey(name));
  if (!recorded) return recorded.status();
  return recorded->value_or(ServiceStatus{});
}

ServiceReader::ServiceReader(ClientOptions options) : options_(std::move(options)) {
  // Every connect uses these options, the second try in ask() included, so it must be cleared
  // before the first query.
  options_.startManager = false;
}

Result<ServiceManagerClient*> ServiceReader::manager() {
  // The pointer is borrowed from manager_ and ends with it, at the reset in ask() at the latest.
  if (manager_) return manager_.get();
  auto client = ServiceManagerClient::connect(options_);
  if (!client) {
    // Null is not kept, so the next query tries to connect again and finds a manager started
    // since.
    if (ServiceManagerClient::isNoManager(client.status())) {
      return static_cast<ServiceManagerClient*>(nullptr);
    }
    return client.status();
  }
  manager_ = std::make_unique<ServiceManagerClient>(std::move(*client));
  return manager_.get();
}

template <typename T>
Result<T> ServiceReader::ask(const std::function<Result<T>(ServiceManagerClient&)>& fromManager,
                             const std::function<Result<T>()>& fromStore) {
  // At most two rounds: if a kept connection fails with kBrokenPipe, round 0 drops it and round 1
  // connects anew or reads the store. A second such failure is returned to the caller.
  for (int attempt = 0;; ++attempt) {
    auto client = manager();
    if (!client) return client.status();
    if (*client == nullptr) return fromStore();
    auto answer = fromManager(**client);
    if (answer || attempt > 0 || !isManagerGone(answer.status())) return answer;
    manager_.reset();
  }
}

Result<ServiceStatus> ServiceReader::queryStatus(std::string_view name) {
  return ask<ServiceStatus>([&](ServiceManagerClient& client) { return client.queryStatus(name); },
                            [&]() -> Result<ServiceStatus> {
                              // Looked up first so that an unknown name is an error, not a stopped
                              // service; the record is then sought under the stored name.
                              auto config = findStoredService(options_.root, name);
                              if (!config) return config.status();
                              return lastRecordedEnd(options_.root, config->name);
                            });
}

Result<ServiceConfig> ServiceReader::queryConfig(std::string_view name) {
  return ask<ServiceConfig>([&](ServiceManagerClient& client) { return client.queryConfig(name); },
                            [&] { return findStoredService(options_.root, name); });
}

Result<std::vector<ServiceEntry>> ServiceReader::list() {
  return ask<std::vector<ServiceEntry>>(
      [](ServiceManagerClient& client) { return client.list(); },
      [&]() -> Result<std::vector<ServiceEntry>> {
        auto configs = openServiceDatabase(options_.root)->all();
        if (!configs) {
          const std::uint32_t code = configs.status().code();
          // No store yet: no service.
          if (code == win32::kFileNotFound || code == win32::kPathNotFound) {
            return std::vector<ServiceEntry>();
          }
          return configs.status();
        }
        std::vector<ServiceEntry> entries;
        for (auto& config : *configs) {
          auto status = lastRecordedEnd(options_.root, config.name);
          // One unreadable record fails the whole list.
          if (!status) return status.status();
          // The configuration is moved only after its name has served to find the record.
          entries.push_back({std::move(config), std::move(status).value()});
        }
        return entries;
      });
}

std::string protectedKeysRemedyFor(const std::filesystem::path& root, std::string_view name) {
  ClientOptions options;
  options.root = root;
  auto config = ServiceReader(std::move(options)).queryConfig(name);
  if (!config) {
    return "the service's key " + serviceRegistryKey(name) + " could not be read (" +
           config.status().toString() +
           "); a service under an account of its own reads the protected keys only once root "
           "marks it: " +
           protectedKeysMarkCommand(name) + ", then start it again";
  }
  return protectedKeysRemedy(*config);
}

}  // namespace platform::services
