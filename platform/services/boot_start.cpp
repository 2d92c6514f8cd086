/*
 * Starts a machine's automatic services one after another through a manager client and collects
 * which ones ran and which did not. The client's list is filtered and sorted first, then each
 * service is started and waited for before the next is touched. A failure does not end the loop:
 * its status is kept beside a sentence built from a fresh status query, which decides whether the
 * service's own end or the manager's text explains it.
 */
#include "platform/services/boot_start.h"

#include <algorithm>

#include "platform/services/service_database.h"

namespace platform::services {
namespace {

std::string failureReason(const Status& status, const Result<ServiceStatus>& ended) {
  // A start that stopped before it ran fails with the code of its end, or 1062 for a clean one;
  // a start refused before its program ran is said in the manager's words.
  const bool isStoppedFirst =
      ended && ended->state == State::Stopped && ended->endCause != EndCause::StartRefused &&
      status.code() != win32::kServiceRequestTimeout &&
      (status.code() == win32::kServiceNotActive || status.code() == ended->win32ExitCode);
  // For example, a start that failed with 1062 while the service ended with win32ExitCode 5 passes
  // the test above, matches none of the special codes below and reads "stopped before it was
  // running (code 5)".
  if (isStoppedFirst) {
    if (ended->win32ExitCode == win32::kServiceSpecificError) {
      return "The service ended with exit code " + std::to_string(ended->serviceExitCode) +
             " before it was running.";
    }
    if (ended->win32ExitCode == win32::kServiceRequestTimeout) {
      return "The service did not report that it was running in time and was stopped (code " +
             std::to_string(win32::kServiceRequestTimeout) + ").";
    }
    if (ended->win32ExitCode == win32::kProcessAborted) {
      return "The service process ended unexpectedly (code " +
             std::to_string(win32::kProcessAborted) + ").";
    }
    if (ended->win32ExitCode == 0)
      return "The service ended with exit code 0 before it was running.";
    return "The service stopped before it was running (code " +
           std::to_string(ended->win32ExitCode) + ").";
  }
  // The manager's own texts are one clause in lower case; the error's number is the code alone.
  std::string text = status.message();
  // Only a trailing errno note is cut: "cannot connect (errno 2)" becomes "cannot connect", and
  // the status code is appended below instead.
  if (auto errnoAt = text.rfind(" (errno "); errnoAt != std::string::npos && text.back() == ')') {
    text.erase(errnoAt);
  }
  // Lower and upper case ASCII letters lie 32 apart, so 's' (115) becomes 'S' (83); other first
  // bytes stay as they are.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text + " (code " + std::to_string(status.code()) + ").";
}

}  // namespace

std::vector<ServiceEntry> automaticServicesToStart(std::vector<ServiceEntry> entries) {
  std::vector<ServiceEntry> automatic;
  for (ServiceEntry& entry : entries) {
    if (entry.config.startType != kStartAutomatic || entry.config.isMarkedForDelete) continue;
    if (entry.status.state != State::Stopped) continue;
    // `entries` was taken by value, so its elements can be moved out.
    automatic.push_back(std::move(entry));
  }
  std::sort(automatic.begin(), automatic.end(), [](const ServiceEntry& a, const ServiceEntry& b) {
    return serviceKey(a.config.name) < serviceKey(b.config.name);
  });
  return automatic;
}

Result<BootStartReport> startAutomaticServices(
    ServiceManagerClient& client, std::chrono::milliseconds startWait,
    const std::function<void(std::string_view line)>& progress) {
  auto entries = client.list();
  if (!entries) return entries.status();
  BootStartReport report;
  for (const ServiceEntry& entry : automaticServicesToStart(std::move(*entries))) {
    const std::string& name = entry.config.name;
    progress("starting " + name);
    Status status = Status::ok();
    // An accepted start is not yet a running service, so the wait's result decides as well.
    if (auto started = client.start(name); !started) {
      status = started.status();
    } else if (auto running = client.waitForState(name, State::Running, startWait); !running) {
      status = running.status();
    }
    if (status) {
      progress(name + " runs");
      report.started.push_back(name);
    } else {
      progress(name + " failed to start: " + status.toString());
      // Queried after the failure, to see how the service ended. If the query fails too, the
      // reason falls back to the manager's text.
      report.failed.push_back({name, status, failureReason(status, client.queryStatus(name))});
    }
  }
  return report;
}

}  // namespace platform::services
