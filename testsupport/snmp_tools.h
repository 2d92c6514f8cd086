#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"

// The test MIB modules and net-snmp's command-line tools as peers of the SNMP tests.
namespace testsupport {

// The folder of the small MIB modules the tests load: SNMPv2-SMI (object identifiers only),
// SNMPv2-MIB (system group and trap objects) and CORVANE-TEST-MIB (enumerations, a table, a
// notification and an SMIv1 trap under enterprise 99999).
inline std::string testMibFolder() { return std::string(CORVANE_SOURCE_DIR) + "/testsupport/mibs"; }

inline std::vector<std::string> testMibFiles() {
  const std::string folder = testMibFolder();
  return {folder + "/SNMPv2-SMI.txt", folder + "/SNMPv2-MIB.txt", folder + "/CORVANE-TEST-MIB.txt"};
}

// Runs a net-snmp tool with the test MIB folder as its only MIB folder and its persistent and
// configuration folders in a temporary folder (so it writes nothing outside it).
inline ProgramResult runSnmpToolResult(const std::string& tool,
                                       const std::vector<std::string>& args) {
  TempDir state("snmp-tool");
  // Made in advance: the tools report creating it.
  std::filesystem::create_directory(state.path() / "cert_indexes");
  std::vector<std::string> argv = {"/usr/bin/env",
                                   "SNMP_PERSISTENT_DIR=" + state.str(),
                                   "SNMPCONFPATH=" + state.str(),
                                   "MIBDIRS=" + testMibFolder(),
                                   "MIBS=ALL",
                                   tool};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv);
}

// runSnmpToolResult, throwing when the tool does not exit with 0; returns its output without the
// final line feed.
inline std::string runSnmpTool(const std::string& tool, const std::vector<std::string>& args) {
  const ProgramResult result = runSnmpToolResult(tool, args);
  if (result.exitCode != 0) {
    throw std::runtime_error(tool + " failed (" + std::to_string(result.exitCode) +
                             "): " + result.output);
  }
  std::string output = result.output;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

// snmptranslate with the given options (for example "-Of") on one OID.
inline std::string snmptranslate(const std::string& option, const std::string& oid) {
  return runSnmpTool("snmptranslate", {option, oid});
}

}  // namespace testsupport
