#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/test_setting.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

// For its lifetime, points CORVANE_CVSVCD (the service manager a client starts where none runs)
// at a program that only leaves a mark and fails: a test then sees whether the code it drove
// tried to start a manager. Only the tests' build reads the variable; in any other the tripwire
// refuses to be set rather than catch nothing.
class ManagerTripwire {
 public:
  ManagerTripwire() : dir_("corvane-tripwire"), env_("CORVANE_CVSVCD", program().string()) {
    if (!platform::testSettingsBuilt()) {
      throw std::runtime_error(
          "a manager tripwire needs the tests' build, which reads CORVANE_CVSVCD");
    }
    std::ofstream script(program());
    script << "#!/bin/sh\necho \"$@\" >> '" << mark().string() << "'\nexit 1\n";
    script.close();
    if (!script || ::chmod(program().c_str(), 0755) != 0) {
      throw std::runtime_error("cannot write " + program().string());
    }
  }

  bool isTripped() const { return std::filesystem::exists(mark()); }

 private:
  std::filesystem::path program() const { return dir_.path() / "cvsvcd"; }
  std::filesystem::path mark() const { return dir_.path() / "started"; }

  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace testsupport
