/*
 * Describes the operating system in two layers: fixed answers for version tests, and real facts
 * from uname and an os-release file. Both constructors run detect, which clears the facts, gathers
 * them anew and then sets the fixed fields. Two flags still depend on the machine: the 64-bit one
 * on uname's machine name, the Hyper-V one on a file below the Windows folder. The getters only
 * copy stored fields into records.
 */
#include "foundation/os_version_info.h"

#include <sys/utsname.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "foundation/paths.h"

namespace brellix::osversion {
namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isKeyCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The value after "=": quoted (with the shell's escapes inside double quotes) or bare.
std::optional<std::string> parseValue(std::string_view raw) {
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  if (raw.empty()) return std::string();
  const char quote = raw.front();
  if (quote != '"' && quote != '\'') return std::string(raw);
  std::string value;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    const char c = raw[i];
    // The closing quote must be the last character: "a"b is malformed and gives nullopt, while ""
    // gives an empty value.
    if (c == quote) return i + 1 == raw.size() ? std::optional<std::string>(value) : std::nullopt;
    // Inside double quotes a backslash makes the next character literal, so "a\"b" yields a"b.
    // Inside single quotes it is an ordinary character.
    if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
      value += raw[++i];
    } else {
      value += c;
    }
  }
  return std::nullopt;  // no closing quote
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  // An empty file gives an empty string, not nullopt, so it still ends the search in detect.
  text << file.rdbuf();
  return text.str();
}

}  // namespace

VersionRecord OsVersionInfoBase::getVersion() const {
  return VersionRecord{productName_, versionText_, edition_, servicePackMajor_, osLevel_};
}

PlatformRecord OsVersionInfoBase::getPlatform() const {
  return PlatformRecord{is64Bit_,          isServerCore_, isHyperVHost_,
                        isTerminalServer_, productType_,  architecture_};
}

std::map<std::string, std::string> parseOsRelease(std::string_view text) {
  std::map<std::string, std::string> fields;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    begin = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    std::string_view key = line.substr(0, equals);
    bool keyOk = true;
    // A blank is no key character, so "NAME =x" is skipped rather than stored under "NAME ".
    for (char c : key) keyOk = keyOk && isKeyCharacter(c);
    if (!keyOk) continue;
    if (std::optional<std::string> value = parseValue(line.substr(equals + 1))) {
      // A repeated key takes its last well-formed value; a malformed later line leaves the earlier
      // one in place.
      fields[std::string(key)] = std::move(*value);
    }
  }
  return fields;
}

bool isMachine64Bit(std::string_view machine) {
  return endsWith(machine, "64") || endsWith(machine, "64le") || endsWith(machine, "64be") ||
         machine == "s390x" || machine == "alpha";
}

// During construction the virtual call runs this class's detect, even when the object being built
// is of a derived class.
OsVersionInfo::OsVersionInfo() { detect(); }

OsVersionInfo::OsVersionInfo(std::filesystem::path osReleasePath)
    : osReleasePath_(std::move(osReleasePath)) {
  detect();
}

bool OsVersionInfo::detect() {
  // Starting from empty facts keeps a repeated call from mixing old values with new ones when
  // uname or the file cannot be read.
  facts_ = SystemFacts();
  utsname names{};
  if (::uname(&names) == 0) {
    facts_.kernelName = names.sysname;
    facts_.kernelRelease = names.release;
    facts_.kernelVersion = names.version;
    facts_.machine = names.machine;
    facts_.nodeName = names.nodename;
  }
  // A path given to the constructor is the only candidate, with no fallback to the system files;
  // an empty one counts as none given.
  const std::vector<std::filesystem::path> candidates =
      osReleasePath_.empty()
          ? std::vector<std::filesystem::path>{"/etc/os-release", "/usr/lib/os-release"}
          : std::vector<std::filesystem::path>{osReleasePath_};
  for (const std::filesystem::path& candidate : candidates) {
    if (std::optional<std::string> text = readFile(candidate)) {
      facts_.osReleasePath = candidate.string();
      facts_.osRelease = parseOsRelease(*text);
      break;
    }
  }

  // The newest release the levels know, as a server: the programs' version tests then take their
  // current path.
  productName_ = "Windows Server 2012 R2";
  versionText_.clear();
  edition_ = "Standard";
  servicePackMajor_ = 0;
  osLevel_ = kLevelWindowsServer2012R2;
  productType_ = kProductTypeServer;
  // Depends on the uname step above: if that failed, the machine name is empty and the flag is
  // false.
  is64Bit_ = isMachine64Bit(facts_.machine);
  isServerCore_ = false;
  isTerminalServer_ = false;
  std::error_code ec;
  // With the root /srv/c this looks for /srv/c/windows/system32/vmms.exe. Passing `ec` makes a
  // failed lookup count as absent instead of throwing.
  isHyperVHost_ =
      std::filesystem::exists(paths::toNativePath("%SYSTEMROOT%\\system32\\vmms.exe"), ec);
  return true;
}

}  // namespace brellix::osversion
