#pragma once

#include <string>

#include "foundation/os_version_info.h"

// The operating system of a remote host, read from its SNMP system description (sysDescr): the
// family (Linux, FreeBSD, SunOS, ...) with the kernel release and the next word, the 64-bit
// flag and an architecture code (0 other, 1 PowerPC, 2 SPARC, 3 VMware ESX). A description of
// no known family becomes the product name as a whole. Read-only after construction.
namespace brellix::osversion {

class OsVersionInfoSnmp : public OsVersionInfoBase {
 public:
  static constexpr int kArchitectureOther = 0;
  static constexpr int kArchitecturePowerPc = 1;
  static constexpr int kArchitectureSparc = 2;
  static constexpr int kArchitectureVmwareEsx = 3;

  // `description` is not empty; one pair of enclosing double quotes is removed.
  explicit OsVersionInfoSnmp(const std::string& description);
  // Parses the description again; always true.
  bool detect() override;
  const std::string& description() const { return description_; }

 private:
  std::string description_;
};

}  // namespace brellix::osversion
