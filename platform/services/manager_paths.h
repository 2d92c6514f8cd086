#pragma once

#include <filesystem>

namespace platform::services {

// Files of the service manager of one machine root.
struct ManagerPaths {
  explicit ManagerPaths(const std::filesystem::path& root)
      : root(root),
        directory(root / "services"),
        socket(directory / "cvsvcd.sock"),
        lock(directory / "cvsvcd.lock"),
        log(directory / "cvsvcd.log"),
        output(directory / "output") {}

  std::filesystem::path root;
  std::filesystem::path directory;
  std::filesystem::path socket;  // requests of the client library
  std::filesystem::path lock;    // held by the one manager of the root
  std::filesystem::path log;     // the manager's own diagnostics when it runs in the background
  std::filesystem::path output;  // one file per service with what its process wrote
};

}  // namespace platform::services
