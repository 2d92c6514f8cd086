#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

// The operating system the program runs on, as the programs compare it: a product name, an
// edition, a service-pack number and an ordinal OS level, plus platform flags.
//
// OsVersionInfo describes this machine as the newest release the levels below know, a 64-bit
// server, so every version test takes its current path; what the machine really runs (kernel and
// distribution) is in getSystemFacts(). Subclasses (such as the SNMP-based description of a
// remote host) fill the same fields. Objects detect once, in their constructor, and then only
// answer questions; they are safe to read from any thread.
namespace brellix::osversion {

// OS levels, in release order.
inline constexpr int kLevelWindowsNt351 = 0;
inline constexpr int kLevelWindowsNt4 = 1;
inline constexpr int kLevelWindows2000 = 2;
inline constexpr int kLevelWindowsXp = 3;
inline constexpr int kLevelWindowsServer2003 = 4;
inline constexpr int kLevelWindowsVista = 5;
inline constexpr int kLevelWindowsServer2008 = 6;
inline constexpr int kLevelWindows7 = 7;
inline constexpr int kLevelWindowsServer2008R2 = 8;
inline constexpr int kLevelWindows8 = 9;
inline constexpr int kLevelWindowsServer2012 = 10;
inline constexpr int kLevelWindows81 = 11;
inline constexpr int kLevelWindowsServer2012R2 = 12;

// Product types.
inline constexpr int kProductTypeWorkstation = 1;
inline constexpr int kProductTypeServer = 2;
inline constexpr int kProductTypeDomainController = 3;

struct VersionRecord {
  std::string productName;
  std::string versionText;
  std::string edition;
  int servicePackMajor = 0;
  int osLevel = 0;
};

struct PlatformRecord {
  bool is64Bit = false;
  bool isServerCore = false;
  bool isHyperVHost = false;
  bool isTerminalServer = false;
  int productType = 0;
  // Free for subclasses (the SNMP description keeps an architecture code here).
  int architecture = 0;
};

class OsVersionInfoBase {
 public:
  OsVersionInfoBase() = default;
  virtual ~OsVersionInfoBase() = default;

  virtual bool detect() = 0;

  VersionRecord getVersion() const;
  PlatformRecord getPlatform() const;
  bool isAtLeast(int level) const { return osLevel_ >= level; }

 protected:
  std::string productName_;
  std::string versionText_;
  std::string edition_;
  int servicePackMajor_ = 0;
  int osLevel_ = 0;
  bool is64Bit_ = false;
  bool isServerCore_ = false;
  bool isHyperVHost_ = false;
  bool isTerminalServer_ = false;
  int productType_ = 0;
  int architecture_ = 0;
};

// What the machine really runs: uname and os-release.
struct SystemFacts {
  std::string kernelName;     // uname sysname, e.g. "Linux"
  std::string kernelRelease;  // uname release
  std::string kernelVersion;  // uname version
  std::string machine;        // uname machine, e.g. "x86_64"
  std::string nodeName;       // uname nodename
  std::string osReleasePath;  // the os-release file read; empty when none could be read
  std::map<std::string, std::string> osRelease;  // its fields, e.g. "PRETTY_NAME"
};

// The fields of an os-release text: KEY=value lines, values optionally in single or double
// quotes with backslash escapes; comments and malformed lines are skipped.
std::map<std::string, std::string> parseOsRelease(std::string_view text);

// True for the machine names of 64-bit processor architectures.
bool isMachine64Bit(std::string_view machine);

class OsVersionInfo : public OsVersionInfoBase {
 public:
  // Reads /etc/os-release, or /usr/lib/os-release when that is missing.
  OsVersionInfo();
  // Reads the given os-release file (for tests).
  explicit OsVersionInfo(std::filesystem::path osReleasePath);

  // Always true.
  bool detect() override;

  const SystemFacts& getSystemFacts() const { return facts_; }

 private:
  std::filesystem::path osReleasePath_;
  SystemFacts facts_;
};

}  // namespace brellix::osversion
