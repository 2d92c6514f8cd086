#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "servicecore/completed_item_list.h"
#include "servicecore/daemon_implementation.h"
#include "servicecore/thread_event_log.h"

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
  // Names the listener's lines in the text log.
  const std::string& component() const { return component_; }

  const daemon::ListenerContext& context() const { return context_; }
  configuration::ConfigurationCorvaneNetworkServices& settings() const {
    return *context_.configuration;
  }

 private:
  const daemon::ListenerContext context_;
  const std::string component_;
  const std::string lockName_;
};

// The event-log worker of a listener's output: running while the output is on, replaced when
// the output's receiver id changes (a stopped worker cannot run again, so a new one is made),
// and stopped when the output goes off or the listener ends.
//
// Owned by a listener component and used on its thread only; the worker stops before anything
// declared before the slot goes.
template <typename Item>
class EventLogWorkerSlot {
 public:
  using Worker = ThreadEventLog<Item>;

  // `component` names the worker in the text log.
  EventLogWorkerSlot(const daemon::ListenerContext& context, std::string component)
      : queueManager_(context.queueManager),
        textLog_(context.textLog),
        component_(std::move(component)) {}
  ~EventLogWorkerSlot() { stop(); }
  EventLogWorkerSlot(const EventLogWorkerSlot&) = delete;
  EventLogWorkerSlot& operator=(const EventLogWorkerSlot&) = delete;

  // Brings the worker in line with the output's settings; `process` and `batch` are those of
  // ThreadEventLog and are used when a worker is made.
  void apply(bool isEnabled, const ReceiverId& receiver, typename Worker::Process process,
             typename Worker::BatchHooks batch = {}) {
    if (!isEnabled || (worker_ && worker_->receiver() != receiver)) stop();
    if (isEnabled && !worker_) {
      worker_ = std::make_unique<Worker>(queueManager_, receiver, std::move(process), textLog_,
                                         component_, std::move(batch));
      worker_->start();
    }
  }

  void stop() { worker_.reset(); }

  // The listener's shutdown: between the two lines `log` writes, the worker writes what is
  // queued for it (the listener has handed over all it received) and ends.
  void shutdown(const std::function<void(const std::string&)>& log,
                const std::string& waiting = "Waiting for worker threads to exit") {
    log(waiting);
    if (worker_) worker_->writeQueuedAtStop();
    stop();
    log("Worker threads exited");
  }

 private:
  const std::shared_ptr<QueueManager> queueManager_;
  logging::LoggingFile* const textLog_;
  const std::string component_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace brellix::corvane
