#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace testsupport {

// `sleep 300` processes under a program name no other process on the machine has, so that
// tests looking processes up by name see only their own, even when tests run in parallel.
// The processes end with the object. The name is the prefix, the process id and a count, at
// most 15 characters (what the kernel keeps of a program's name).
class NamedSleepers {
 public:
  explicit NamedSleepers(const std::string& prefix) : dir_("sleepers") {
    static std::atomic<int> counter{0};
    name_ = prefix + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    if (name_.size() > 15) throw std::length_error("sleeper name too long: " + name_);
    // Sleepers of this name outlived a run that was killed and had our process id.
    endLeftovers();
    program_ = (dir_.path() / name_).string();
    std::filesystem::copy_file("/bin/sleep", program_);
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }

  // Starts one more and returns its process id once it sleeps.
  pid_t start() {
    children_.push_back(
        std::make_unique<RunningProgram>(std::vector<std::string>{program_, "300"}));
    pid_t pid = children_.back()->pid();
    if (!waitFor([&] { return stateOf(pid) == 'S'; })) {
      throw std::runtime_error("sleeper " + std::to_string(pid) + " did not start");
    }
    return pid;
  }

  const std::string& name() const { return name_; }

  // The one-letter scheduler state of a process ('?' when it is gone).
  static char stateOf(pid_t pid) {
    std::string text;
    try {
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      // A process that ends between the open and the read fails the read (ESRCH), which
      // libstdc++ throws from the stream buffer.
      return '?';
    }
    std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
  }

 private:
  void endLeftovers() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string name;
      try {
        std::ifstream comm(entry.path() / "comm");
        std::getline(comm, name);
      } catch (const std::ios_base::failure&) {
        continue;  // it ended meanwhile (see stateOf)
      }
      if (name == name_) (void)::kill(std::stoi(pid), SIGKILL);
    }
  }

  TempDir dir_;
  std::string name_;
  std::string program_;
  std::vector<std::unique_ptr<RunningProgram>> children_;
};

}  // namespace testsupport
