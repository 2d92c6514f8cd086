/*
 * Cuts a system description into product name, version and edition by word position, then sets the
 * 64-bit flag and architecture by searching the whole text. The constructor strips the quotes
 * before it calls detect, because a leading quote would stop the first word from matching a
 * family.
 */
#include "performance/os_version_info_snmp.h"

#include <array>

#include "foundation/string_utilities.h"

namespace brellix::osversion {
namespace {

constexpr std::array<const char*, 12> kFamilies = {
    "Linux",  "FreeBSD", "GNU/kFreeBSD", "OpenBSD", "NetBSD", "SunOS",
    "Darwin", "AIX",     "DragonFly",    "IRIX64",  "HP-UX",  "m0n0wall"};

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

OsVersionInfoSnmp::OsVersionInfoSnmp(const std::string& description) : description_(description) {
  if (description_.size() >= 2 && description_.front() == '"' && description_.back() == '"') {
    description_ = description_.substr(1, description_.size() - 2);
  }
  detect();
}

bool OsVersionInfoSnmp::detect() {
  std::vector<std::string> words = tokenize(description_, " ");
  bool isKnown = false;
  if (!words.empty()) {
    // The first word must match exactly, including case.
    for (const char* family : kFamilies) isKnown = isKnown || words[0] == family;
  }
  if (isKnown) {
    productName_ = words[0];
    // Linux web1 5.10.0 #1 gives version 5.10.0 and edition #1; the second word is skipped.
    if (words.size() >= 3) versionText_ = words[2];
    if (words.size() >= 4) {
      if (productName_ == "HP-UX" && words.size() >= 5) {
        edition_ = words[3] + " " + words[4];
      } else if (productName_ == "m0n0wall" && words.size() >= 6) {
        edition_ = words[4] + " " + words[5];
      } else {
        edition_ = words[3];
      }
    }
  } else {
    productName_ = description_;
  }
  if (contains(description_, "x86_64") || contains(description_, "amd64") ||
      contains(description_, "sparc64") || contains(description_, "ppc64")) {
    is64Bit_ = true;
  }
  if (contains(description_, "VMware ESX")) {
    // The first match wins, so VMware ESX outranks a processor name; with no match, architecture_
    // is left alone.
    architecture_ = kArchitectureVmwareEsx;
  } else if (contains(description_, "sparc")) {
    architecture_ = kArchitectureSparc;
  } else if (contains(description_, "powerpc") || contains(description_, "ppc64")) {
    architecture_ = kArchitecturePowerPc;
  }
  return true;
}

}  // namespace brellix::osversion
