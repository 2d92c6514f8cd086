#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/status.h"

// Registry files (.reg) in the two formats operators and programs exchange:
// "REGEDIT4" (8-bit text; string data in hex form is 8-bit too) and "Windows Registry Editor
// Version 5.00" (usually UTF-16LE with a byte-order mark; string data in hex form is UTF-16LE).
//
// Import reads the whole file before it changes anything, so a syntax error (code 13) or a key
// outside the permitted one (code 5) changes nothing and names the line. Changes are then applied
// in one transaction per hive: other processes see all of them or none.
namespace platform::registry {

enum class RegFormat { Regedit4, Version5 };

struct ImportTargets {
  std::shared_ptr<Hive> machine;      // for HKEY_LOCAL_MACHINE
  std::shared_ptr<Hive> currentUser;  // for HKEY_CURRENT_USER
  // Where a hive above is not given: opens it, called only once the whole file is read and
  // checked and only for a hive it changes, so that a refused file makes no store.
  std::function<Result<std::shared_ptr<Hive>>(Root)> open = {};
};

// A key line of a file: "[path]" opens (and creates) the key, "[-path]" deletes it.
struct KeyLine {
  Root root = Root::LocalMachine;
  std::string path;
  bool isDelete = false;
  std::size_t line = 0;
};

struct ImportOptions {
  // When set ("HKEY_LOCAL_MACHINE\Software\brellix\Corvane"), the file may change only this key
  // and what lies below it; any other key makes the whole import fail with code 5.
  std::optional<std::string> allowedKey;
  // Keys below HKEY_LOCAL_MACHINE deleted with all their subkeys before the file's changes, in
  // the same transaction: a file that fails to import leaves them in place.
  std::vector<std::string> deleteFirst;
  // Sees the file's key lines in order once the whole file is read, before anything changes;
  // an error refuses the whole import.
  std::function<Status(std::span<const KeyLine>)> checkKeys;
};

struct ImportSummary {
  std::size_t keysOpened = 0;
  std::size_t keysDeleted = 0;
  std::size_t valuesSet = 0;
  std::size_t valuesDeleted = 0;
};

// Imports the bytes of a .reg file. Messages begin with "line N: " where a line is at fault.
Result<ImportSummary> importRegData(std::span<const std::uint8_t> bytes,
                                    const ImportTargets& targets,
                                    const ImportOptions& options = {});
// The same for a file; messages begin with the file's path.
Result<ImportSummary> importRegFile(const std::filesystem::path& path, const ImportTargets& targets,
                                    const ImportOptions& options = {});

// The .reg form of `key` and everything below it, taken in one consistent read: Version5 as
// UTF-16LE with a byte-order mark, Regedit4 as UTF-8; CR LF line ends. Values keep their exact
// bytes: strings that are not plain text are written in hex form.
Result<std::vector<std::uint8_t>> exportRegData(const Key& key,
                                                RegFormat format = RegFormat::Version5);
// Writes the export to `path` (replacing it through a temporary file in the same folder).
Status exportRegFile(const Key& key, const std::filesystem::path& path,
                     RegFormat format = RegFormat::Version5);

}  // namespace platform::registry
