#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/run_program.h"

namespace testsupport {

// Imports the demo configuration of cv_network_svc into the current CORVANE_ROOT (through
// cvreg, the file written into `folder`), with syslog over UDP and TCP on `port` and no limit of
// messages a minute.
inline void importDemoConfiguration(int port, const std::filesystem::path& folder) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) +
                   "/networkservices/demo/cv_network_svc_demo.reg");
  ASSERT_TRUE(in) << "demo configuration missing";
  std::stringstream text;
  text << in.rdbuf();
  std::string reg = text.str();
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(port));
  for (const char* name : {"port_udp", "port_tcp"}) {
    reg = std::regex_replace(reg, std::regex("\\n\"" + std::string(name) + "\"=[^\\n]*"),
                             "\n\"" + std::string(name) + "\"=dword:" + hex);
  }
  reg = std::regex_replace(reg, std::regex("\\n\"syslog_maxmessages\"=[^\\n]*"),
                           "\n\"syslog_maxmessages\"=dword:ffffffff");
  const std::filesystem::path file = folder / "configuration.reg";
  std::ofstream(file) << reg;
  const auto imported = runProgram({CVREG_PATH, "import", file.string()});
  ASSERT_EQ(imported.exitCode, 0) << imported.output;
}

// cvsvc on the service manager of the root at `root`.
inline ProgramResult runCvsvc(const std::string& root, std::vector<std::string> args) {
  args.insert(args.begin(), {CVSVC_PATH, "--root", root});
  return runProgram(args);
}

// cvreg on the current CORVANE_ROOT, which must succeed.
inline void runCvreg(std::vector<std::string> args) {
  args.insert(args.begin(), CVREG_PATH);
  const auto result = runProgram(args);
  ASSERT_EQ(result.exitCode, 0) << result.output;
}

}  // namespace testsupport
