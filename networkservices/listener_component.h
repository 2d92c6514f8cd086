#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "servicecore/completed_item_list.h"
#include "servicecore/daemon_implementation.h"

namespace brellix::corvane {

// The frame every listener's thread routine shares: it subscribes to configuration changes,
// holds the listener's named lock while it runs, applies its settings on its first pass and
// after every change, and ends when its stop is requested or a change leaves it without work.
// A listener fills in the test for work and what it does with its settings.
//
// Runs on the listener's thread; the object lives on that thread's stack.
class ListenerComponent {
 public:
  static constexpr std::chrono::seconds kPassInterval{1};

  ListenerComponent(const daemon::ListenerContext& context, std::string component,
                    std::string lockName);
  virtual ~ListenerComponent();
  ListenerComponent(const ListenerComponent&) = delete;
  ListenerComponent& operator=(const ListenerComponent&) = delete;

  // The routine: returns when the listener has ended.
  void run();

 protected:
  // Whether the current settings give the listener work.
  virtual bool hasWork() const = 0;
  // Applies the current settings (on the first pass and after each change with work).
  virtual void configure() = 0;
  // Stops receiving and ends the listener's workers.
  virtual void shutdown() = 0;
  // The work of one pass between two looks at the configuration and the stop flag: by default a
  // wait for the stop; a receiver handles its network events here instead.
  virtual void runEvents(std::chrono::milliseconds maxWait);

  void log(std::int32_t level, const std::string& text) const;

  const daemon::ListenerContext& context() const { return context_; }
  configuration::ConfigurationCorvaneNetworkServices& settings() const {
    return *context_.configuration;
  }

 private:
  const daemon::ListenerContext context_;
  const std::string component_;
  const std::string lockName_;
};

}  // namespace brellix::corvane
