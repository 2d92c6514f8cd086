#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform::services {

// Files of the service manager of one machine root.
struct ManagerPaths {
  explicit ManagerPaths(const std::filesystem::path& root)
      : root(root),
        directory(root / "services"),
        socket(directory / "cvsvcd.sock"),
        lock(directory / "cvsvcd.lock"),
        log(directory / "cvsvcd.log"),
        output(directory / "output"),
        status(directory / "status") {}

  std::filesystem::path root;
  std::filesystem::path directory;
  std::filesystem::path socket;  // requests of the client library
  std::filesystem::path lock;    // held by the one manager of the root
  std::filesystem::path log;     // the manager's own diagnostics when it runs in the background
  std::filesystem::path output;  // one file per service with what its process wrote
  std::filesystem::path status;  // one file per service with how its process last ended

  // The file in `output` of the service whose key (lower-case name) is `key`; the previous
  // run's has ".1" appended.
  static std::string outputFileName(std::string_view key) { return std::string(key) + ".log"; }
  // The file in `status` of the service whose key is `key`.
  static std::string statusFileName(std::string_view key) { return std::string(key) + ".status"; }
};

}  // namespace platform::services
