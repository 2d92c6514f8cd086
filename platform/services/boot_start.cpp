#include "platform/services/boot_start.h"

#include <algorithm>

#include "platform/services/service_database.h"

namespace platform::services {
Result<BootStartReport> startAutomaticServices(
    ServiceManagerClient& client, std::chrono::milliseconds startWait,
    const std::function<void(std::string_view line)>& progress) {
  auto entries = client.list();
  if (!entries) return entries.status();
  std::vector<ServiceEntry> automatic;
  for (ServiceEntry& entry : *entries) {
    if (entry.config.startType != kStartAutomatic || entry.config.isMarkedForDelete) continue;
    if (entry.status.state != State::Stopped) continue;
    automatic.push_back(std::move(entry));
  }
  std::sort(automatic.begin(), automatic.end(), [](const ServiceEntry& a, const ServiceEntry& b) {
    return serviceKey(a.config.name) < serviceKey(b.config.name);
  });

  BootStartReport report;
  for (const ServiceEntry& entry : automatic) {
    const std::string& name = entry.config.name;
    progress("starting " + name);
    Status status = Status::ok();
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
      report.failed.push_back({name, status});
    }
  }
  return report;
}

}  // namespace platform::services
