#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/status.h"

// Where the machine state lives, and how the product's Windows-form paths become paths on this
// machine.
//
// Everything lives under one root, the environment variable CORVANE_ROOT (default
// /var/lib/corvane), read once per process:
//
//   $CORVANE_ROOT/corvane      the product folder ("%SYSTEMROOT%\SYSTEM32\corvane"), with
//                              "temp", "logs" and "secure"
//   $CORVANE_ROOT/windows      what "%SYSTEMROOT%" (and "%WINDIR%") expand to
//   $CORVANE_ROOT/registry     the registry store
//   $CORVANE_ROOT/eventlog     the event store
//   $CORVANE_ROOT/services     the service manager's state
//   $CORVANE_ROOT/credentials  the per-user keys of protected strings
//   $CORVANE_ROOT/locks        the lock files of named locks
//
// The product folder's Windows form in any letter case, under "system32" or "syswow64"
// ("%SYSTEMROOT%\SYSTEM32\corvane", "%systemroot%\system32\Corvane", ...), lands in the same
// product folder. Paths that the code builds by joining with "\" go through toNativePath before
// they reach the file system.
//
// All functions are safe to call from any thread.
namespace brellix::paths {

inline constexpr char kRootVariable[] = "CORVANE_ROOT";
inline constexpr char kDefaultRoot[] = "/var/lib/corvane";

// The absolute root, resolved from CORVANE_ROOT on first use.
std::filesystem::path corvaneRoot();

// For a program's main, before anything uses the root: an empty CORVANE_ROOT (a variable left
// unset in a script line) is a bad command line, said by name, not the machine's own root taken
// in its place. Returns exit status 2 once said; nothing when the variable is set or unset.
std::optional<int> refuseEmptyRoot(std::string_view program);

// Forgets the resolved root so that the next call reads CORVANE_ROOT again. For tests, which set
// a root of their own per test.
void resetCorvaneRoot();

std::filesystem::path productFolder();
std::filesystem::path productTempFolder();
std::filesystem::path productLogFolder();
std::filesystem::path productSecureFolder();
std::filesystem::path windowsFolder();
std::filesystem::path registryStoreFolder();
std::filesystem::path eventLogStoreFolder();
std::filesystem::path serviceManagerFolder();
std::filesystem::path credentialStoreFolder();
std::filesystem::path namedLockFolder();

// Creates the product folder with "temp", "logs" and "secure" (the last one readable by its
// owner only) where they are missing. Refused (5) as platform::PrivateFolder refuses: when any
// of them, or any folder above, is a link or may be written by another account.
platform::Status createProductFolders();

// For a service under an account of its own, which cannot make its folders in root's product
// folder: the step root takes for the first of `folders` that is missing (made the account's,
// with its mode, then the service started again), as "; root makes it ..."; empty under root or
// when none is missing.
std::string missingFolderStep(
    const std::vector<std::pair<std::filesystem::path, unsigned>>& folders);

// Expands "%NAME%" references the way Windows does: a name is looked up in the environment
// without regard to case, "%SYSTEMROOT%" and "%WINDIR%" always name windowsFolder(), and a
// reference to an unknown name is left as written. When the result is a path below
// windowsFolder(), it is translated: the product folder's Windows form becomes productFolder(),
// and "\" becomes "/" in the part after the root.
std::string expandEnvironmentVariables(std::string_view text);

// expandEnvironmentVariables, then every "\" becomes "/". Idempotent on native paths.
std::string toNativePath(std::string_view text);

}  // namespace brellix::paths
