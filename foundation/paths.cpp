/*
 * Derives the product's folders from one root directory and translates Windows-style path texts
 * into native ones. The root comes from an environment variable or a default, is resolved on first
 * use and stays cached under a mutex until it is reset. The folder functions append a fixed name
 * to it. Translation first expands %NAME% references, then maps what lies below the Windows
 * folder, and last turns the remaining backslashes into slashes.
 */
#include "foundation/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/private_folder.h"

extern char** environ;

namespace brellix::paths {
namespace {

struct RootCache {
  std::mutex mutex;
  // Guarded by mutex.
  std::optional<std::filesystem::path> root;
};

// A local static is built on first use, so the cache also works when another static object's
// constructor asks for a path.
RootCache& rootCache() {
  static RootCache cache;
  return cache;
}

const char* rootVariable() { return std::getenv(kRootVariable); }

// Runs while corvaneRoot holds the cache mutex, so it must not call corvaneRoot or a folder
// function: the mutex is not recursive.
std::filesystem::path resolveRoot() {
  const char* value = rootVariable();
  std::filesystem::path root = (value != nullptr && *value != '\0') ? value : kDefaultRoot;
  std::error_code ec;
  // A relative root is tied to the working directory of the first call, so a later change of
  // directory does not move the folders.
  std::filesystem::path absolute = std::filesystem::absolute(root, ec);
  if (!ec) root = absolute;
  root = root.lexically_normal();
  // "/x/" normalises to "/x/"; drop the empty last element so joins and prefix tests agree.
  if (root.has_filename() || root == root.root_path()) return root;
  return root.parent_path();
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::optional<std::string> lookUpVariable(std::string_view name) {
  // These two names come from the root, even if the environment also defines them;
  // translateWindowsPath relies on that prefix.
  if (equalsIgnoreCase(name, "SYSTEMROOT") || equalsIgnoreCase(name, "WINDIR")) {
    return windowsFolder().string();
  }
  const std::string exact(name);
  if (const char* value = std::getenv(exact.c_str())) return std::string(value);
  // getenv matches case exactly, while Windows-style names ignore it. This walk finds PATH for
  // "Path"; with several candidates the first in the environment wins.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t equals = text.find('=');
    if (equals != std::string_view::npos && equalsIgnoreCase(text.substr(0, equals), name)) {
      return std::string(text.substr(equals + 1));
    }
  }
  return std::nullopt;
}

// The components of `text` split at "\" and "/", empty ones dropped.
std::vector<std::string_view> splitComponents(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = begin;
    while (end < text.size() && !isSeparator(text[end])) ++end;
    if (end > begin) parts.push_back(text.substr(begin, end - begin));
    // Steps past the separator. At the end of the text it makes begin larger than the size, which
    // ends the loop.
    begin = end + 1;
  }
  return parts;
}

std::string joinNative(std::string base, const std::vector<std::string_view>& parts,
                       std::size_t first, bool trailingSeparator) {
  for (std::size_t i = first; i < parts.size(); ++i) {
    // A base that already ends in "/", such as the root directory itself, gets no second one.
    if (base.empty() || base.back() != '/') base += '/';
    base.append(parts[i]);
  }
  if (trailingSeparator && (base.empty() || base.back() != '/')) base += '/';
  return base;
}

// Maps an expanded text below windowsFolder() to its native form; other texts are returned as
// they are.
std::string translateWindowsPath(std::string expanded) {
  const std::string windows = windowsFolder().string();
  if (expanded.compare(0, windows.size(), windows) != 0) return expanded;
  std::string_view rest = std::string_view(expanded).substr(windows.size());
  // The prefix must end at a component boundary: with /srv/c/windows as the folder,
  // /srv/c/windowsold is left as it is.
  if (!rest.empty() && !isSeparator(rest.front())) return expanded;

  std::vector<std::string_view> parts = splitComponents(rest);
  bool trailingSeparator = !rest.empty() && isSeparator(rest.back()) && !parts.empty();
  // The product's folder below system32 or syswow64 lives outside the Windows folder. With the
  // root /srv/c, "/srv/c/windows\System32\corvane\logs\" becomes "/srv/c/corvane/logs/"; the first
  // two parts are skipped and the final separator is kept.
  if (parts.size() >= 2 &&
      (equalsIgnoreCase(parts[0], "system32") || equalsIgnoreCase(parts[0], "syswow64")) &&
      equalsIgnoreCase(parts[1], "corvane")) {
    return joinNative(productFolder().string(), parts, 2, trailingSeparator);
  }
  return joinNative(windows, parts, 0, trailingSeparator);
}

}  // namespace

std::filesystem::path corvaneRoot() {
  RootCache& cache = rootCache();
  std::scoped_lock lock(cache.mutex);
  if (!cache.root) cache.root = resolveRoot();
  return *cache.root;
}

// Tells a variable set to an empty text from one that is not set. resolveRoot takes the default
// for both, so a program that wants to refuse the empty one has to call this itself.
std::optional<int> refuseEmptyRoot(std::string_view program) {
  const char* value = rootVariable();
  if (value == nullptr || *value != '\0') return std::nullopt;
  return platform::command_line::usageError(
      program,
      platform::command_line::problems::emptyVariable(kRootVariable, "a directory", kDefaultRoot));
}

// The next corvaneRoot call reads the variable again. Paths handed out earlier are copies and keep
// the old root.
void resetCorvaneRoot() {
  RootCache& cache = rootCache();
  std::scoped_lock lock(cache.mutex);
  cache.root.reset();
}

std::filesystem::path productFolder() { return corvaneRoot() / "corvane"; }
std::filesystem::path productTempFolder() { return productFolder() / "temp"; }
std::filesystem::path productLogFolder() { return productFolder() / "logs"; }
std::filesystem::path productSecureFolder() { return productFolder() / "secure"; }
std::filesystem::path windowsFolder() { return corvaneRoot() / "windows"; }
std::filesystem::path registryStoreFolder() { return corvaneRoot() / "registry"; }
std::filesystem::path eventLogStoreFolder() { return corvaneRoot() / "eventlog"; }
std::filesystem::path serviceManagerFolder() { return corvaneRoot() / "services"; }
std::filesystem::path credentialStoreFolder() { return corvaneRoot() / "credentials"; }
std::filesystem::path namedLockFolder() { return corvaneRoot() / "locks"; }

platform::Status createProductFolders() {
  // Opened folder by folder from "/" without following a link, each checked on its descriptor:
  // a parent someone else may write or swap refuses the whole product folder.
  auto product = platform::PrivateFolder::open(productFolder(), 0755);
  if (!product) return product.status();
  const std::pair<const char*, mode_t> folders[] = {
      {"temp", 0755}, {"logs", 0755}, {"secure", 0700}};
  // Stops at the first folder that fails and returns its status; folders opened or made before it
  // are left in place.
  for (const auto& [name, mode] : folders) {
    if (auto made = product->folder(name, mode); !made) return made.status();
  }
  return platform::Status::ok();
}

std::string missingFolderStep(
    const std::vector<std::pair<std::filesystem::path, unsigned>>& folders) {
  // The advice is for a service under another account, so root gets an empty text.
  if (::geteuid() == 0) return {};
  for (const auto& [folder, mode] : folders) {
    std::error_code ec;
    // A folder whose existence cannot be determined counts as missing, because exists() returns
    // false on an error. Only the first missing folder is named.
    if (folder.empty() || std::filesystem::exists(folder, ec)) continue;
    char modeText[8];
    // Four octal digits with leading zeros: mode 0750 is printed as "0750".
    std::snprintf(modeText, sizeof modeText, "%04o", mode);
    return "; root makes it the service account's, as the step for corvane's temp and logs of "
           "'A service under an account of its own' in docs/services.md does: install -d -o " +
           std::to_string(::geteuid()) + " -g " + std::to_string(::getegid()) + " -m " + modeText +
           " " + folder.string() + ", then start the service again";
  }
  return {};
}

// Works from left to right and does not expand inserted values again. An unknown name stays with
// both its percent signs, and an unclosed "%" is copied with the rest of the text.
std::string expandEnvironmentVariables(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find('%', pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    std::string_view name = text.substr(open + 1, close - open - 1);
    std::optional<std::string> value;
    if (!name.empty()) value = lookUpVariable(name);
    if (value) {
      out += *value;
      pos = close + 1;
    } else if (name.empty()) {
      // "%%": the first one is literal, the second may open a reference.
      out += '%';
      // Continues at the second "%", not after it: "%%TEMP%" gives a "%" followed by the value of
      // TEMP.
      pos = close;
    } else {
      out.append(text.substr(open, close - open + 1));
      // The closing "%" is used up and cannot open the next reference: in "100% of %HOME%" the
      // name read is " of ", so the whole text stays unchanged.
      pos = close + 1;
    }
  }
  return translateWindowsPath(std::move(out));
}

std::string toNativePath(std::string_view text) {
  std::string path = expandEnvironmentVariables(text);
  // Applies to every text, also one outside the Windows folder, which translateWindowsPath returns
  // with its backslashes.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace brellix::paths
