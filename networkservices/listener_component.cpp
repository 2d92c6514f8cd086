/*
 * Runs a listener's loop on its own thread and leaves the test for work, the configuring and the
 * shutdown to the concrete listener. Each pass looks at the configuration first, then at the stop
 * flag, and then gives the thread to runEvents. A pass that finds no work or a stop request calls
 * shutdown and leaves the loop, after which the subscription taken at the start is given back.
 */
#include "networkservices/listener_component.h"

#include <optional>

#include "foundation/paths.h"
#include "platform/named_lock.h"
#include "servicecore/configuration_network_services.h"
#include "servicecore/logging_file.h"
#include "servicecore/network_services_timing.h"
#include "servicecore/text_utilities.h"

namespace brellix::corvane {

ListenerComponent::ListenerComponent(const daemon::ListenerContext& context, std::string component,
                                     std::string lockName)
    : context_(context), component_(std::move(component)), lockName_(std::move(lockName)) {}

ListenerComponent::~ListenerComponent() = default;

void ListenerComponent::log(std::int32_t level, const std::string& text) const {
  if (context_.textLog != nullptr) context_.textLog->log(component_, level, text);
}

void ListenerComponent::runEvents(std::chrono::milliseconds maxWait) {
  context_.control->waitForStop(maxWait);
}

void ListenerComponent::run() {
  configuration::ConfigurationCorvaneNetworkServices& configuration = settings();
  const ReceiverId subscriber = brellix::newUuid();
  configuration.addSubscriber(subscriber);

  // Held while the listener runs; a second instance is not refused.
  std::optional<platform::NamedLock> lock;
  if (auto created = platform::NamedLock::create(paths::namedLockFolder(), lockName_)) {
    lock.emplace(std::move(*created));
  } else {
    log(1, "Unable to create the lock " + lockName_ + ": " + created.status().toString());
  }

  bool isFirstPass = true;
  for (;;) {
    // A change seen before the configuration is ready stays unacknowledged, so a later pass finds
    // it again.
    const bool isChanged = !configuration.changeRecord().isCompletedBy(subscriber) &&
                           configuration.isConfigurationReady();
    if (isFirstPass || isChanged) {
      // Taken before the settings are read, so a change that arrives while they are applied is not
      // covered by the acknowledgement and brings another configure.
      const auto readAt = configuration.readThrough();
      if (!hasWork()) {
        log(2, "Our services are no longer needed");
        shutdown();
        (void)configuration.acknowledgeConfiguration(subscriber, readAt);
        break;
      }
      configure();
      (void)configuration.acknowledgeConfiguration(subscriber, readAt);
      // Comes only after the first configure; a listener without work from the start ends without
      // this call.
      if (isFirstPass) context_.control->markReady();
      isFirstPass = false;
    }
    if (context_.control->stopRequested) {
      log(2, "Shutting down");
      shutdown();
      break;
    }
    runEvents(timing::scaled(kPassInterval));
  }
  // The logic and the manager are members of the listener, released when the routine returns;
  // their workers have ended by now.
  log(1, "Destroy Logic");
  log(1, "Unsubscribe");
  configuration.removeSubscriber(subscriber);
  log(1, "Destroy main object");
  log(5, "Exiting");
}

}  // namespace brellix::corvane
